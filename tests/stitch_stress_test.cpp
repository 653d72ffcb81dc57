// The threaded stitch under stress: montages that reach the scheduler's
// corners, each stitched many times on 3 threads and on as many as the
// machine has, by a build of the tool whose calling thread stalls at random
// where it lets go of its lock. Every run must end, with the bytes, the
// status and the messages of the same stitch on one thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/run_tool.h"
#include "support/stack_check.h"

#ifndef QUILTRA_STALLED_BINARY
#error "QUILTRA_STALLED_BINARY must name the tool built with the stall hook"
#endif

namespace {

// Runs of each case on each thread count. Small montages take milliseconds;
// the hang this guards against came within a few dozen stalled runs. The
// sanitizers make each run ten times slower, and its timing another.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRuns = 25;
#else
constexpr int kRuns = 60;
#endif
// A run of these montages takes well under a second even under the
// sanitizers: one that has not ended by then never will.
constexpr auto kHung = std::chrono::seconds(60);

struct Outcome {
    bool ended = false;
    int status = -1;
    std::string out;
    std::string err;
    std::string stack;  // the output file, or what came through the FIFO
};

std::string readAll(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

// Drains a non-blocking FIFO that the tool writes into, until the tool has
// ended and nothing more comes; reading keeps the tool from blocking.
void drainFifo(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<size_t>(got));
            continue;
        }
        return;  // 0: no writer now; EAGAIN: nothing yet
    }
}

// The stalled tool with `threads` decoding threads; killed after kHung.
Outcome runStalled(const std::vector<std::string>& args, int threads, const std::string& output,
                   bool fifo) {
    char outName[] = "/tmp/quiltra-stress-out-XXXXXX";
    char errName[] = "/tmp/quiltra-stress-err-XXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    int fifoFd = -1;
    if (fifo) {
        unlink(output.c_str());
        if (mkfifo(output.c_str(), 0644) != 0) {
            ADD_FAILURE() << "mkfifo " << output;
        }
        // Open before the tool starts, so its open for writing does not wait.
        fifoFd = open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    std::vector<std::string> argv = {QUILTRA_STALLED_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    const std::string threadCount = std::to_string(threads);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("QUILTRA_STALL_THREADS", threadCount.c_str(), 1);
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + kHung;
    int wstatus = 0;
    for (;;) {
        if (fifoFd >= 0) {
            drainFifo(fifoFd, outcome.stack);
        }
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) {
            outcome.ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        if (fifoFd >= 0) {
            pollfd p{fifoFd, POLLIN, 0};
            poll(&p, 1, 1);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (fifoFd >= 0) {
        drainFifo(fifoFd, outcome.stack);
        close(fifoFd);
    } else {
        outcome.stack = readWholeFile(output);
    }
    if (outcome.ended) {
        outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    lseek(outFd, 0, SEEK_SET);
    lseek(errFd, 0, SEEK_SET);
    outcome.out = readAll(outFd);
    outcome.err = readAll(errFd);
    close(outFd);
    close(errFd);
    unlink(outName);
    unlink(errName);
    return outcome;
}

// The tool's own lines on standard error; libtiff's reports come as each
// thread meets them, so only these are compared.
std::vector<std::string> toolLines(const std::string& err) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < err.size()) {
        size_t end = err.find('\n', from);
        end = end == std::string::npos ? err.size() : end;
        const std::string line = err.substr(from, end - from);
        if (line.rfind("quiltra: ", 0) == 0) {
            lines.push_back(line);
        }
        from = end + 1;
    }
    return lines;
}

struct StressCase {
    const char* name;
    GridSettings grid;
    size_t tiles;
    uint32_t width, height;
    size_t pages;
    TileEncoding encoding;
    bool damaged;  // a run of bytes overwritten in the strips of two tiles
    bool fifo;     // the output is a FIFO: pages strictly in order
};

void PrintTo(const StressCase& c, std::ostream* os) {
    *os << c.name;
}

class StitchStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(StitchStress, EveryRunEndsWithTheOneThreadStack) {
    const StressCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
    const std::vector<TilePages> tiles = randomTiles(c.tiles, c.width, c.height, c.pages, 7);
    writeTiles(dir.file("in"), tiles, c.encoding);
    if (c.damaged) {
        for (const size_t tile : {size_t{1}, c.tiles / 2}) {
            char name[32];
            std::snprintf(name, sizeof name, "in/t%02zu.tif", tile);
            std::string bytes = readWholeFile(dir.file(name));
            // Strips of the early pages, well before their directories.
            const size_t from = bytes.size() / 8;
            const size_t count = std::min<size_t>(64, bytes.size() - from);
            std::fill(bytes.begin() + static_cast<ptrdiff_t>(from),
                      bytes.begin() + static_cast<ptrdiff_t>(from + count), '\xff');
            writeWholeFile(dir.file(name), bytes);
        }
    }
    const std::string output = dir.file("out.tif");
    const std::vector<std::string> args = {output, dir.file("in"), std::to_string(c.grid.x_size),
                                           std::to_string(c.grid.y_size),
                                           std::to_string(c.grid.overlap)};
    const Outcome one = runStalled(args, 1, output, false);
    ASSERT_TRUE(one.ended) << "the one-thread stitch hung";
    ASSERT_EQ(one.status, c.damaged ? 5 : 0) << one.out << one.err;
    if (!c.damaged) {
        bool ok = false;
        const StackImage stack = readStackFile(output, ok);
        ASSERT_TRUE(ok);
        const StackImage expected = expectedStack(c.grid, tiles);
        ASSERT_EQ(stack.width, expected.width);
        ASSERT_EQ(stack.length, expected.length);
        ASSERT_TRUE(stack.pages == expected.pages) << "the one-thread stack is not the model's";
    }
    const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> threadCounts = {3};
    if (cpus != 3) {
        threadCounts.push_back(cpus);
    }
    for (const int threads : threadCounts) {
        for (int run = 0; run < kRuns; ++run) {
            const Outcome many = runStalled(args, threads, output, c.fifo);
            ASSERT_TRUE(many.ended) << "run " << run << " on " << threads << " threads hung";
            ASSERT_EQ(many.status, one.status) << "run " << run << " on " << threads << " threads\n"
                                               << many.err;
            ASSERT_EQ(many.out, one.out);
            ASSERT_EQ(toolLines(many.err), toolLines(one.err));
            ASSERT_TRUE(many.stack == one.stack)
                << "run " << run << " on " << threads << " threads: other bytes";
        }
    }
}

const TileEncoding kPlain{};
const TileEncoding kSmallLzwStrips{TileCompression::kLzwPredictor, false, false, 0, 2};
const TileEncoding kLzwTiffTiles{TileCompression::kLzwPredictor, false, false, 16, 0};
// One strip a page, decoded in one call of over 2 MiB: on 7 threads or more
// the calling thread leaves these to the workers.
const TileEncoding kLongLzwStrips{TileCompression::kLzwPredictor, false, false, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Corners, StitchStress,
    ::testing::Values(
        StressCase{"tiny tiles, many pages", {5, 3, 75}, 15, 3, 3, 36, kPlain, false, false},
        StressCase{"tiny tiles into a FIFO", {5, 3, 75}, 15, 3, 3, 36, kPlain, false, true},
        StressCase{"one-sample tiles", {4, 3, 0}, 12, 1, 1, 40, kSmallLzwStrips, false, false},
        StressCase{"gaps wider than two bands", {1, 6, -250}, 6, 18, 20, 33, kPlain, false, false},
        StressCase{"damage in the middle of a sweep",
                   {3, 3, 20},
                   9,
                   40,
                   30,
                   12,
                   kSmallLzwStrips,
                   true,
                   false},
        StressCase{"wide tiles into a FIFO", {1, 4, 10}, 4, 475, 40, 3, kPlain, false, true},
        StressCase{"TIFF tiles in columns", {4, 2, 30}, 8, 48, 40, 6, kLzwTiffTiles, false, false},
        StressCase{"strips decoded in one long call",
                   {2, 2, 10},
                   4,
                   1100,
                   1000,
                   1,
                   kLongLzwStrips,
                   false,
                   false}),
    [](const ::testing::TestParamInfo<StressCase>& info) {
        std::string name = info.param.name;
        std::replace_if(
            name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
        return name;
    });

}  // namespace
