// The check pass reads the tiles after the first on several threads but
// reports them one after the other: on 1, 2, 3 or all processors, and with
// few descriptors, a run prints the same bytes on standard output and error
// in the same order (libtiff's reports included), ends with the same status
// and makes the same stack as on one. A refused tile's messages follow its
// own progress line, and no later tile is named.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/raw_tiff.h"
#include "support/run_tool.h"
#include "support/stack_check.h"

#ifndef QUILTRA_STALLED_BINARY
#error "QUILTRA_STALLED_BINARY must name the tool built with the stall hook"
#endif

namespace {

// 8 x 5 tiles: more than the threads' window ahead on 2 processors.
constexpr size_t kColumns = 8;
constexpr size_t kRows = 5;
constexpr uint32_t kWidth = 12;
constexpr uint32_t kHeight = 10;
constexpr size_t kPages = 3;

struct Launch {
    std::string binary = QUILTRA_BINARY;
    size_t cpus = 0;       // the first this many the test may use; 0: all of them
    rlim_t nofile = 0;     // 0: the limit as it is
    int stallThreads = 0;  // the stalled build's thread count; 0: its processors
};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::string stack;
};

// Where the stack goes: memory when there is a tmpfs, where removing and
// syncing it cost nothing however busy the disk.
std::string stackPathIn(const TempDir& dir) {
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) {
        return "/dev/shm/quiltra-check-order-" + std::to_string(getpid()) + ".tif";
    }
    return dir.file("out.tif");
}

// The tool on `in`, run from `dir` with none of the test's descriptors and
// the processors and descriptor limit `launch` gives.
Outcome run(const TempDir& dir, const Launch& launch) {
    const std::string stackPath = stackPathIn(dir);
    unlink(stackPath.c_str());
    IsolatedRun how;
    how.cpus = launch.cpus;
    if (launch.nofile > 0) {
        how.resource = RLIMIT_NOFILE;
        how.limit = launch.nofile;
    }
    if (launch.stallThreads > 0) {
        how.environment.emplace_back("QUILTRA_STALL_THREADS", std::to_string(launch.stallThreads));
    }
    const ToolRun ran = runIsolated(
        dir.path(),
        {launch.binary, stackPath, "in", std::to_string(kColumns), std::to_string(kRows), "10"},
        how);
    Outcome outcome;
    outcome.status = ran.status;
    outcome.out = ran.out;
    outcome.err = ran.err;
    outcome.stack = fileExists(stackPath) ? readWholeFile(stackPath) : "(none)";
    unlink(stackPath.c_str());
    return outcome;
}

void expectSame(const Outcome& got, const Outcome& serial) {
    EXPECT_EQ(got.status, serial.status);
    EXPECT_EQ(got.out, serial.out);
    EXPECT_EQ(got.err, serial.err);
    EXPECT_TRUE(got.stack == serial.stack) << "another stack";
}

std::string tilePath(const TempDir& dir, size_t tile) {
    char name[32];
    std::snprintf(name, sizeof name, "in/t%02zu.tif", tile);
    return dir.file(name);
}

std::vector<RawPage> rawPages(const TilePages& pages) {
    std::vector<RawPage> raw;
    for (const TilePage& page : pages) {
        raw.push_back(rawGreyPage(page.width, page.height, page.samples));
    }
    return raw;
}

// The tile with one tag of its second page set; dropped with type 0.
void retag(const TempDir& dir, size_t tile, const TilePages& pages, uint16_t tag, uint16_t type,
           uint32_t value) {
    std::vector<RawPage> raw = rawPages(pages);
    if (type == 0) {
        dropTag(raw[1], tag);
    } else {
        setTag(raw[1], tag, type, value);
    }
    writeWholeFile(tilePath(dir, tile), rawTiff(raw));
}

// The tile cut at its second directory: libtiff reports the chain's break
// and the tile is stitched with one page.
void cutChain(const TempDir& dir, size_t tile, const TilePages& pages) {
    std::vector<RawPage> one = rawPages(pages);
    const size_t firstPageBytes = rawTiff({one[0]}).size();
    const std::string bytes = rawTiff(one);
    writeWholeFile(tilePath(dir, tile), bytes.substr(0, firstPageBytes));
}

struct Spoil {
    const char* name;
    std::function<void(const TempDir&, const std::vector<TilePages>&)> apply;
};

TEST(CheckPassOrder, AnyProcessorCountSaysAndMakesWhatOneDoes) {
    const std::vector<Spoil> spoils = {
        {"no fault", [](const TempDir&, const std::vector<TilePages>&) {}},
        {"not a TIFF file",
         [](const TempDir& d, const std::vector<TilePages>&) {
             writeWholeFile(tilePath(d, 17), "plain text");
         }},
        {"a directory named like a tile",
         [](const TempDir& d, const std::vector<TilePages>&) {
             unlink(tilePath(d, 17).c_str());
             mkdir(tilePath(d, 17).c_str(), 0755);
         }},
        {"a missing BitsPerSample tag",
         [](const TempDir& d, const std::vector<TilePages>& t) {
             retag(d, 17, t[17], kBitsPerSample, 0, 0);
         }},
        {"8-bit samples",
         [](const TempDir& d, const std::vector<TilePages>& t) {
             retag(d, 17, t[17], kBitsPerSample, kShort, 8);
         }},
        {"3 samples per pixel",
         [](const TempDir& d, const std::vector<TilePages>& t) {
             std::vector<RawPage> raw = rawPages(t[17]);
             setTag(raw[1], kSamplesPerPixel, kShort, 3);
             setTag(raw[1], kPhotometric, kShort, 2);
             writeWholeFile(tilePath(d, 17), rawTiff(raw));
         }},
        {"libtiff cannot read the first directory",
         [](const TempDir& d, const std::vector<TilePages>&) {
             writeWholeFile(tilePath(d, 17), std::string("II*\0\x08\0\0\0", 8));
         }},
        {"broken page chains, libtiff's reports in tile order",
         [](const TempDir& d, const std::vector<TilePages>& t) {
             for (const size_t tile : {3, 4, 17, 30, 39}) {
                 cutChain(d, tile, t[tile]);
             }
         }},
        {"broken chains, then a refused tile",
         [](const TempDir& d, const std::vector<TilePages>& t) {
             cutChain(d, 5, t[5]);
             cutChain(d, 16, t[16]);
             retag(d, 17, t[17], kBitsPerSample, kShort, 8);
             cutChain(d, 18, t[18]);
         }},
        {"tiles of another size and page count",
         [](const TempDir& d, const std::vector<TilePages>&) {
             mkdir(d.file("in/x").c_str(), 0755);
             writeTiles(d.file("in/x"), randomTiles(1, kWidth + 3, kHeight - 2, 1, 77));
             rename(d.file("in/x/t00.tif").c_str(), tilePath(d, 17).c_str());
             writeTiles(d.file("in/x"), randomTiles(1, kWidth, kHeight, kPages + 2, 78));
             rename(d.file("in/x/t00.tif").c_str(), tilePath(d, 25).c_str());
             rmdir(d.file("in/x").c_str());
         }},
    };
    for (const Spoil& spoil : spoils) {
        SCOPED_TRACE(spoil.name);
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
        const std::vector<TilePages> tiles =
            randomTiles(kColumns * kRows, kWidth, kHeight, kPages, 11);
        writeTiles(dir.file("in"), tiles);
        spoil.apply(dir, tiles);
        Launch one;
        one.cpus = 1;
        const Outcome serial = run(dir, one);
        ASSERT_NE(serial.status, 126);
        for (const size_t cpus : {size_t{2}, size_t{3}, size_t{0}}) {
            SCOPED_TRACE(cpus == 0 ? "all processors" : std::to_string(cpus) + " processors");
            Launch some;
            some.cpus = cpus;
            expectSame(run(dir, some), serial);
        }
        // Threads that stall at random where they hand a tile on.
        for (int repeat = 0; repeat < 5; ++repeat) {
            SCOPED_TRACE("stalled, 7 threads");
            Launch stalled;
            stalled.binary = QUILTRA_STALLED_BINARY;
            stalled.stallThreads = 7;
            expectSame(run(dir, stalled), serial);
        }
    }
}

// Descriptors too few for the threads' tiles: a tile that could not be
// opened ahead for want of them is checked again alone in its turn, so the
// run says and makes what it does on one processor, success or refusal.
TEST(CheckPassOrder, FewDescriptorsGiveTheOneProcessorResult) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
    const std::vector<TilePages> tiles = randomTiles(kColumns * kRows, kWidth, kHeight, kPages, 5);
    writeTiles(dir.file("in"), tiles);
    cutChain(dir, 9, tiles[9]);
    for (const rlim_t nofile : {5, 6, 7, 9, 12, 40}) {
        SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(nofile));
        Launch one;
        one.cpus = 1;
        one.nofile = nofile;
        const Outcome serial = run(dir, one);
        Launch all;
        all.nofile = nofile;
        expectSame(run(dir, all), serial);
        Launch stalled;
        stalled.binary = QUILTRA_STALLED_BINARY;
        stalled.nofile = nofile;
        stalled.stallThreads = 7;
        expectSame(run(dir, stalled), serial);
    }
}

}  // namespace
