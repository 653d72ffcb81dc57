// quiltra-write-reference: writes BYTES bytes to OUTPUT front to back in
// chunks of one reused, resident buffer (64 MiB unless --chunk says otherwise)
// and closes it: what it costs just to put a stack of that size on this disk.
// The benchmark times the stitcher against it on stacks larger than memory.
//
//   quiltra-write-reference OUTPUT BYTES [--chunk MIB] [--fsync] [--direct]
//                           [--inflight N]
//
// --fsync also waits for the data to reach the disk before closing, for
// comparison with a writer that syncs its output. --direct writes past the
// page cache (O_DIRECT), as the stitcher writes stacks larger than half the
// memory: what the disk itself takes. --inflight N keeps N writes in flight
// at once (N threads, each with its own buffer, taking the next chunk in
// turn and writing it at its own offset with pwrite), as the stitcher does
// past the cache.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage() {
    std::fputs(
        "usage: quiltra-write-reference OUTPUT BYTES [--chunk MIB] [--fsync] [--direct]"
        " [--inflight N]\n",
        stderr);
    return 2;
}

bool parseCount(const char* text, uint64_t low, uint64_t high, uint64_t& value) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) {
        return false;
    }
    value = v;
    return true;
}

using Buffer = std::unique_ptr<unsigned char, decltype(&std::free)>;

// Aligned for O_DIRECT, which wants whole blocks from aligned memory.
constexpr size_t kBlock = 4096;

// Written once before the first write, so every write copies resident pages
// rather than the kernel's zero page.
Buffer residentBuffer(size_t bytes) {
    Buffer buffer(static_cast<unsigned char*>(std::aligned_alloc(kBlock, bytes)), &std::free);
    for (size_t i = 0; buffer && i < bytes; ++i) {
        buffer.get()[i] = static_cast<unsigned char>(i * 7);
    }
    return buffer;
}

// [offset, offset + count) from `buffer` with pwrite; a partial last block
// past the cache goes through a second, cached descriptor.
bool writeChunk(int fd, int cachedFd, const unsigned char* buffer, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        const size_t want = count - done;
        const bool whole = want % kBlock == 0;
        const ssize_t n =
            pwrite(whole ? fd : cachedFd, buffer + done, want, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The chunks shared out between `inflight` threads, the next to whichever is
// free.
bool writeInFlight(const char* output, int fd, uint64_t total, size_t chunk, uint64_t inflight) {
    const int cachedFd = open(output, O_WRONLY | O_CLOEXEC);
    if (cachedFd < 0) {
        return false;
    }
    const uint64_t chunks = (total + chunk - 1) / chunk;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<Buffer> buffers;
    for (uint64_t i = 0; i < inflight; ++i) {
        buffers.push_back(residentBuffer(chunk));
        if (!buffers.back()) {
            close(cachedFd);
            return false;
        }
    }
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < inflight; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i = next++; i < chunks && !failed; i = next++) {
                const uint64_t offset = i * chunk;
                const size_t count = static_cast<size_t>(std::min<uint64_t>(chunk, total - offset));
                if (!writeChunk(fd, cachedFd, buffers[t].get(), count, offset)) {
                    failed = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const int saved = errno;
    close(cachedFd);
    errno = saved;
    return !failed;
}

}  // namespace

int main(int argc, char** argv) {
    const char* output = nullptr;
    const char* bytesText = nullptr;
    uint64_t chunkMib = 64;
    bool sync = false;
    bool direct = false;
    uint64_t inflight = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--chunk") {
            if (!parseCount(i + 1 < argc ? argv[++i] : nullptr, 1, 1024, chunkMib)) {
                return usage();
            }
        } else if (arg == "--fsync") {
            sync = true;
        } else if (arg == "--inflight") {
            if (!parseCount(i + 1 < argc ? argv[++i] : nullptr, 1, 64, inflight)) {
                return usage();
            }
        } else if (arg == "--direct") {
            direct = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else if (output == nullptr) {
            output = argv[i];
        } else if (bytesText == nullptr) {
            bytesText = argv[i];
        } else {
            return usage();
        }
    }
    uint64_t total = 0;
    if (output == nullptr || !parseCount(bytesText, 1, UINT64_MAX / 2, total)) {
        return usage();
    }
    const size_t chunk = static_cast<size_t>(chunkMib) << 20;
    Buffer buffer = residentBuffer(inflight > 0 ? 0 : chunk);
    if (inflight == 0 && !buffer) {
        std::fputs("quiltra-write-reference: no memory for the buffer\n", stderr);
        return 1;
    }
    const int fd =
        open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (direct ? O_DIRECT : 0), 0666);
    if (fd < 0) {
        std::fprintf(stderr, "quiltra-write-reference: cannot create %s: %s\n", output,
                     std::strerror(errno));
        return 1;
    }
    if (inflight > 0) {
        if (!writeInFlight(output, fd, total, chunk, inflight)) {
            std::fprintf(stderr, "quiltra-write-reference: cannot write %s: %s\n", output,
                         std::strerror(errno));
            close(fd);
            return 1;
        }
    }
    uint64_t left = inflight > 0 ? 0 : total;
    size_t at = 0;  // a short write resumes inside the chunk
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk - at));
        if (direct && (want % kBlock != 0 || at % kBlock != 0)) {
            // The last partial block goes through the cache.
            direct = false;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT);
        }
        const ssize_t n = write(fd, buffer.get() + at, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::fprintf(stderr, "quiltra-write-reference: cannot write %s: %s\n", output,
                         n < 0 ? std::strerror(errno) : "no progress");
            close(fd);
            return 1;
        }
        left -= static_cast<uint64_t>(n);
        at = (at + static_cast<size_t>(n)) % chunk;
    }
    if ((sync && fsync(fd) != 0) || close(fd) != 0) {
        std::fprintf(stderr, "quiltra-write-reference: cannot finish %s: %s\n", output,
                     std::strerror(errno));
        return 1;
    }
    std::printf("written_bytes %" PRIu64 "\n", total);
    return 0;
}
