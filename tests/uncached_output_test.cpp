// A stack far larger than memory is written past the page cache in whole
// blocks, with partial pages through the cache where a run of writes
// starts and ends. Whatever mix a run's writes make, and however many threads share
// each write, the file must hold exactly their bytes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/file_writes.h"
#include "platform/output_file.h"
#include "support/run_tool.h"

namespace {

struct Piece {
    uint64_t offset;
    uint64_t bytes;
};

std::string randomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

}  // namespace

namespace {

// A header, then the rows of two pages in bands of odd lengths, the pages
// taking turns as pages of one sweep do; then the trailing directories.
std::vector<Piece> pagesTakingTurns(uint64_t size) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    const uint64_t page = 134 + 12 * kMiB - 3;
    std::vector<Piece> pieces = {{0, 134}};
    const uint64_t bands[] = {3 * kMiB + 17, 1, 5 * kMiB, kMiB + 4095, 2 * kMiB - 1};
    uint64_t done[2] = {134, page};
    for (const uint64_t band : bands) {
        for (int p = 0; p < 2; ++p) {
            pieces.push_back({done[p], band});
            done[p] += band;
        }
    }
    const uint64_t pageEnd[2] = {page, 134 + 2 * (page - 134)};
    for (int p = 0; p < 2; ++p) {
        pieces.push_back({done[p], pageEnd[p] - done[p]});
    }
    pieces.push_back({pageEnd[1], size - pageEnd[1]});
    return pieces;
}

// A header, then one page's bands one after the other, as a stack of large
// pages is written: lengths that end inside a page, on a page boundary, on
// a block boundary and past several blocks.
std::vector<Piece> bandAfterBand(uint64_t size) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    std::vector<Piece> pieces = {{0, 170}};
    const uint64_t bands[] = {
        3926, 4096 - 170 - 3926 + 4096, 17 * kMiB + 1, 1, 4095, 16 * kMiB, 3 * kMiB - 7};
    uint64_t at = 170;
    for (const uint64_t band : bands) {
        pieces.push_back({at, band});
        at += band;
    }
    pieces.push_back({at, size - at});
    return pieces;
}

}  // namespace

TEST(UncachedOutput, HoldsExactlyWhatWasWritten) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    constexpr uint64_t kSize = 40 * kMiB + 5000;
    const std::string content = randomBytes(kSize, 7);
    const struct {
        const char* name;
        std::vector<Piece> pieces;
    } layouts[] = {{"pages taking turns", pagesTakingTurns(kSize)},
                   {"band after band", bandAfterBand(kSize)}};
    for (const auto& layout : layouts) {
        for (const int lanes : {1, 2, 3}) {
            for (const bool uncached : {true, false}) {
                SCOPED_TRACE(std::string(layout.name) + ", " + (uncached ? "uncached" : "cached") +
                             ", lanes " + std::to_string(lanes));
                setUncachedFrom(uncached ? 1 : UINT64_MAX);
                setWriteLanes(lanes);
                TempDir dir;
                OutputFile out;
                ASSERT_EQ(openOutput(dir.file("stack.tif"), kSize, out), OutputOpen::kOpened);
                if (uncached && out.uncached.fd < 0) {
                    std::printf("note: %s takes no uncached writes; only the cached path ran\n",
                                dir.path().c_str());
                }
                for (const Piece& piece : layout.pieces) {
                    ASSERT_TRUE(writeOutputAt(out, content.data() + piece.offset, piece.bytes,
                                              piece.offset))
                        << piece.offset;
                }
                ASSERT_TRUE(commitOutput(out));
                EXPECT_TRUE(readWholeFile(dir.file("stack.tif")) == content);
            }
        }
    }
    setUncachedFrom(UINT64_MAX);
    setWriteLanes(0);
}

// A write that fails after it was handed to the threads behind (the file
// may grow no further: EFBIG) fails the commit, and nothing is put in place.
TEST(UncachedOutput, AFailedWriteBehindFailsTheCommit) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    constexpr uint64_t kSize = 40 * kMiB;
    const std::string content = randomBytes(kSize, 11);
    TempDir dir;
    const std::string target = dir.file("stack.tif");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setUncachedFrom(1);
        setWriteLanes(2);
        OutputFile out;
        if (openOutput(target, kSize, out) != OutputOpen::kOpened || !out.behind) {
            _exit(77);  // no uncached writes here: nothing to show
        }
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {8 * kMiB, 8 * kMiB};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Whole pages only, so that every byte goes behind and none of the
        // partial pages through the cache meets the limit first.
        bool written = true;
        for (uint64_t at = 0; at < kSize && written; at += 4 * kMiB) {
            written = writeOutputAt(out, content.data() + at, 4 * kMiB, at);
        }
        const bool committed = written && commitOutput(out);
        if (!written) {
            abandonOutput(out);
        }
        struct stat st;
        _exit(!committed && stat(target.c_str(), &st) != 0 && errno == ENOENT ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << dir.path() << " takes no uncached writes";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the commit passed, or left a file";
}
