// How much a second thread adds on this machine: the same work done by one
// thread, then split over two, for independent multiplies that keep a core's
// one multiplier busy, for a chain of dependent multiplies that leaves it
// mostly idle, and for copying memory. Two cores give about 2 on the first
// two; two hardware threads of one core (as a virtual machine's two CPUs may
// be) give about 1 on the first and about 2 on the second. Copies depend on
// the memory the two share. The stitcher's uncompressed workloads are copies
// and turns, which compete for a core's units as the first does; decoding
// LZW or deflate is chains of dependent steps, as in the second.
//
// Prints "speedup multiply A latency L memory M", medians of five.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kSteps = 200'000'000;
constexpr size_t kCopyBytes = size_t{64} << 20;  // per thread, well past the caches
constexpr int kCopies = 6;
constexpr int kRounds = 5;

volatile uint64_t gSink;

void multiply(uint64_t steps) {
    uint64_t a = 1;
    for (uint64_t i = 0; i < steps; ++i) {
        a += i * i;
    }
    gSink = a;
}

void latency(uint64_t steps) {
    uint64_t x = 1;
    for (uint64_t i = 0; i < steps / 4; ++i) {
        x = x * 3 + 1;
    }
    gSink = x;
}

void copying(std::vector<unsigned char>& from, std::vector<unsigned char>& to, int times) {
    for (int i = 0; i < times; ++i) {
        std::memcpy(to.data(), from.data(), from.size());
        from.swap(to);
    }
    gSink = to[to.size() / 2];
}

// Seconds for `work(share)` on `threads` threads, each with its share.
template <typename Work>
double timed(int threads, Work work) {
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> others;
    for (int t = 1; t < threads; ++t) {
        others.emplace_back([&work, t] { work(t); });
    }
    work(0);
    for (std::thread& other : others) {
        other.join();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename Work>
double speedup(Work work) {
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        const double one = timed(1, [&work](int) { work(0, 1); });
        const double two = timed(2, [&work](int t) { work(t, 2); });
        ratios.push_back(one / two);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

}  // namespace

int main() {
    const double a = speedup([](int, int threads) { multiply(kSteps / threads); });
    const double l = speedup([](int, int threads) { latency(kSteps / threads); });
    // Each thread its own buffers, touched before timing.
    std::vector<std::vector<unsigned char>> buffers(4, std::vector<unsigned char>(kCopyBytes, 1));
    const double m = speedup([&buffers](int t, int threads) {
        copying(buffers[2 * t], buffers[2 * t + 1], kCopies * 2 / threads);
    });
    std::printf("speedup multiply %.2f latency %.2f memory %.2f\n", a, l, m);
    return 0;
}
