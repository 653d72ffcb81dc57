// The OME-Zarr writer fed as the stitch feeds it: bands of any height, pages
// interleaved, each page's rows ascending. Every chunk file of every level
// is compared with a model (level n + 1 the 2 x 2 maximum of level n, worked
// out here sample by sample), and the store must hold nothing else. Then the
// output directory: made beside its name, replacing only an earlier output.
#include "stack/zarr_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "stack/zarr_metadata.h"
#include "support/run_tool.h"

namespace fs = std::filesystem;

namespace {

struct Plane {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint16_t> samples;
    uint16_t at(int64_t x, int64_t y) const { return samples[y * width + x]; }
};

using Level = std::vector<Plane>;  // by page

// Fills every page with the low 16 bits of a Mersenne Twister seeded with `seed`, so a given seed
// always yields the same stack and a failing case reruns identically.
Level randomStack(int64_t width, int64_t height, int64_t pages, uint32_t seed) {
    std::mt19937 random(seed);
    Level stack(pages);
    for (Plane& plane : stack) {
        plane.width = width;
        plane.height = height;
        plane.samples.resize(width * height);
        for (uint16_t& s : plane.samples) {
            s = static_cast<uint16_t>(random());
        }
    }
    return stack;
}

// Builds the next level's model. Each output sample is the largest of the up to four samples in
// its 2 x 2 block, and odd sides round up. Example: width 37 gives 19, and column 18 covers only
// column 36 of the level above. Starting `largest` at 0 is exact because samples are unsigned.
Level halvedModel(const Level& above) {
    Level below;
    for (const Plane& plane : above) {
        Plane half;
        half.width = (plane.width + 1) / 2;
        half.height = (plane.height + 1) / 2;
        half.samples.resize(half.width * half.height);
        for (int64_t y = 0; y < half.height; ++y) {
            for (int64_t x = 0; x < half.width; ++x) {
                uint16_t largest = 0;
                for (int64_t dy = 0; dy < 2; ++dy) {
                    for (int64_t dx = 0; dx < 2; ++dx) {
                        if (2 * x + dx < plane.width && 2 * y + dy < plane.height) {
                            largest = std::max(largest, plane.at(2 * x + dx, 2 * y + dy));
                        }
                    }
                }
                half.samples[y * half.width + x] = largest;
            }
        }
        below.push_back(std::move(half));
    }
    return below;
}

// Each page cut into bands of random heights, handed over with the pages
// interleaved at random, as several pages of one sweep are.
bool feedInBands(ZarrWriter& writer, const Level& stack, int64_t maxBand, uint32_t seed) {
    // `nextRow` holds, per page, the first row not yet handed over. `open` lists the pages that
    // still have rows, so the loop ends once every page has been fed whole.
    std::mt19937 random(seed);
    std::vector<int64_t> nextRow(stack.size(), 0);
    std::vector<size_t> open(stack.size());
    for (size_t p = 0; p < open.size(); ++p) {
        open[p] = p;
    }
    while (!open.empty()) {
        // Any unfinished page may come next, so pages interleave in any order while each page's
        // own rows still arrive ascending.
        const size_t pick = random() % open.size();
        const size_t page = open[pick];
        const Plane& plane = stack[page];
        // A band is 1 to maxBand rows, clipped to what is left. Example: height 29, nextRow 25 and
        // maxBand 11 give at most 4 rows, so a page's last band may be shorter.
        const int64_t rows =
            std::min<int64_t>(1 + random() % maxBand, plane.height - nextRow[page]);
        // Samples are row-major and contiguous, so row nextRow of the page starts nextRow * width
        // samples in.
        if (!writer.writeRows(static_cast<int64_t>(page), nextRow[page],
                              plane.samples.data() + nextRow[page] * plane.width, rows)) {
            ADD_FAILURE() << writer.reason();
            return false;
        }
        nextRow[page] += rows;
        if (nextRow[page] == plane.height) {
            open.erase(open.begin() + static_cast<long>(pick));
        }
    }
    return true;
}

// Every chunk file must decode to a full chunkRows x chunkColumns block of 2-byte samples.
// Uncompressed files are checked by size and copied in native byte order. Zstd files are
// decompressed into a buffer of exactly that size, and a size mismatch or error code fails the
// test.
std::vector<uint16_t> readChunk(const std::string& path, const ZarrLayout& layout) {
    const std::string bytes = readWholeFile(path);
    const size_t expected = static_cast<size_t>(layout.chunkRows * layout.chunkColumns) * 2;
    std::vector<uint16_t> samples(expected / 2);
    if (layout.compression == ZarrCompression::kNone) {
        EXPECT_EQ(bytes.size(), expected) << path;
        // Copying at most `expected` bytes keeps a wrong-sized file from overrunning `samples`,
        // and any missing tail stays zero.
        std::memcpy(samples.data(), bytes.data(), std::min(bytes.size(), expected));
    } else {
        const size_t got = ZSTD_decompress(samples.data(), expected, bytes.data(), bytes.size());
        EXPECT_EQ(got, expected) << path << ": " << ZSTD_getErrorName(got);
    }
    return samples;
}

// Every file under `root`, relative to it.
std::set<std::string> filesUnder(const std::string& root) {
    std::set<std::string> files;
    // Only non-directories are counted, and paths are relative to `root`, so they compare directly
    // with chunk keys and the metadata names.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            files.insert(fs::relative(entry.path(), root).string());
        }
    }
    return files;
}

// Lists one level only, files and directories alike, so the tests see any stray sibling such as a
// working directory left beside the output.
std::set<std::string> namesIn(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The store at `root` holds the metadata and exactly the model's chunks.
void expectStore(const std::string& root, const ZarrLayout& layout, const Level& stack) {
    // The set is compared for equality at the end, so both a missing chunk and a stale extra file
    // fail the test.
    std::set<std::string> expectedFiles = {".zgroup", ".zattrs"};
    Level level = stack;
    for (int32_t n = 0; n < layout.levels; ++n) {
        SCOPED_TRACE("level " + std::to_string(n));
        expectedFiles.insert(std::to_string(n) + "/.zarray");
        // The writer's own level arithmetic must agree with the model's halved size before any
        // chunk is compared against it.
        const ZarrLevel shape = zarrLevel(layout, n);
        ASSERT_EQ(shape.width, level[0].width);
        ASSERT_EQ(shape.height, level[0].height);
        for (int64_t page = 0; page < layout.pages; ++page) {
            for (int64_t cy = 0; cy < shape.chunkRowCount; ++cy) {
                for (int64_t cx = 0; cx < shape.chunkColumnCount; ++cx) {
                    const std::string key = zarrChunkKey(layout, n, page, cy, cx);
                    expectedFiles.insert(key);
                    const std::vector<uint16_t> chunk = readChunk(root + "/" + key, layout);
                    // Mismatches are counted rather than checked sample by sample, so a bad chunk
                    // reports one count under its key.
                    int64_t wrong = 0;
                    for (int64_t r = 0; r < layout.chunkRows; ++r) {
                        for (int64_t c = 0; c < layout.chunkColumns; ++c) {
                            const int64_t y = cy * layout.chunkRows + r;
                            const int64_t x = cx * layout.chunkColumns + c;
                            // Edge chunks are full-size, padded with the fill value.
                            const uint16_t want = x < shape.width && y < shape.height
                                                      ? level[page].at(x, y)
                                                      : uint16_t{0};
                            wrong += chunk[r * layout.chunkColumns + c] != want;
                        }
                    }
                    EXPECT_EQ(wrong, 0) << key;
                }
            }
        }
        // Each level's model comes from the one just checked, matching the rule that level n + 1
        // is the maximum of level n.
        level = halvedModel(level);
    }
    EXPECT_EQ(filesUnder(root), expectedFiles);
}

struct StoreCase {
    const char* name;
    int64_t width, height, pages, channels, chunkRows, chunkColumns;
    int32_t levels;
    ZarrCompression compression;
    int64_t maxBand;
};

TEST(ZarrStore, ChunksOfEveryLevelEqualTheModel) {
    const StoreCase cases[] = {
        {"odd size, 2 pages, 3 levels", 37, 29, 2, 0, 8, 16, 3, ZarrCompression::kNone, 11},
        {"rows one at a time", 37, 29, 2, 0, 8, 16, 3, ZarrCompression::kNone, 1},
        {"zstd, 3 channels of 2 z", 50, 21, 6, 3, 7, 9, 4, ZarrCompression::kZstd, 20},
        {"one chunk larger than the stack, down to 1 x 1", 5, 3, 1, 0, 1024, 1024, 4,
         ZarrCompression::kNone, 2},
        {"one column", 1, 40, 3, 0, 16, 1, 6, ZarrCompression::kZstd, 9},
        {"one row", 33, 1, 2, 0, 1, 4, 7, ZarrCompression::kNone, 1},
        {"chunks dividing evenly", 64, 32, 4, 2, 16, 16, 2, ZarrCompression::kNone, 40},
    };
    // Pre-incremented per case, so each case gets its own stack. The same value then drives that
    // case's band order.
    uint32_t seed = 1;
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZarrLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.pages = c.pages;
        layout.channels = c.channels;
        layout.chunkRows = c.chunkRows;
        layout.chunkColumns = c.chunkColumns;
        layout.levels = c.levels;
        layout.compression = c.compression;
        const Level stack = randomStack(c.width, c.height, c.pages, ++seed);
        // A fresh directory per case lets the last check require that out.zarr is the only thing
        // in it.
        TempDir dir;
        const std::string out = dir.file("out.zarr");
        {
            // The writer is scoped so that it is destroyed before the store is inspected. Anything
            // it leaves behind after destruction would show in the checks below.
            ZarrWriter writer(out, layout);
            ASSERT_EQ(writer.begin(), ZarrOpen::kOk) << writer.reason();
            ASSERT_TRUE(feedInBands(writer, stack, c.maxBand, seed));
            ASSERT_TRUE(writer.finish()) << writer.reason();
        }
        expectStore(out, layout, stack);
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.zarr"});
    }
}

// 9 x 7 samples in 4 x 4 chunks gives 3 x 2 chunks at level 0. Level 1 is 5 x 4, which is 2 x 1
// chunks.
ZarrLayout tinyLayout() {
    ZarrLayout layout;
    layout.width = 9;
    layout.height = 7;
    layout.pages = 2;
    layout.chunkRows = 4;
    layout.chunkColumns = 4;
    layout.levels = 2;
    return layout;
}

bool writeWhole(const std::string& out, const ZarrLayout& layout, const Level& stack) {
    ZarrWriter writer(out, layout);
    // Short-circuits, so feeding and finishing are skipped once a step fails. The bands are at
    // most 3 rows with a fixed order seed of 7.
    return writer.begin() == ZarrOpen::kOk && feedInBands(writer, stack, 3, 7) && writer.finish();
}

TEST(ZarrStore, ReplacesAnEarlierOutputWhole) {
    TempDir dir;
    const std::string out = dir.file("out.zarr");
    const ZarrLayout layout = tinyLayout();
    ASSERT_TRUE(writeWhole(out, layout, randomStack(9, 7, 2, 1)));
    // A file the writer never made. Replacing the output whole means it must vanish, which the
    // exact file set in expectStore checks.
    writeWholeFile(out + "/notes.txt", "left inside by hand");

    ZarrLayout smaller = layout;
    // The narrower level 0 has fewer chunk columns than before, so merging into the earlier store
    // rather than replacing it would leave extra chunk files.
    smaller.width = 5;
    smaller.levels = 3;
    const Level stack = randomStack(5, 7, 2, 2);
    ASSERT_TRUE(writeWhole(out + "/", smaller, stack));  // a trailing slash names it too
    expectStore(out, smaller, stack);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.zarr"});
}

TEST(ZarrStore, RefusesAnythingButAnEarlierOutput) {
    // Each case puts something at `out` that is not a replaceable earlier output. The checks then
    // require the refusal to leave the whole temporary directory, including the earlier output,
    // unchanged.
    const struct {
        const char* name;
        void (*make)(const std::string& out, const std::string& earlier);
        const char* reasonPart;
    } cases[] = {
        {"a directory of other files",
         [](const std::string& out, const std::string&) {
             mkdir(out.c_str(), 0755);
             writeWholeFile(out + "/data.bin", "precious");
         },
         "not an earlier Quiltra output (no \"quiltra\" key in its .zattrs)"},
        {"a Zarr group of another writer",
         [](const std::string& out, const std::string&) {
             mkdir(out.c_str(), 0755);
             writeWholeFile(out + "/.zgroup", "{\"zarr_format\": 2}");
             // The word appears only as a value, not as a key, so this is refused just like a
             // store with no such word.
             writeWholeFile(out + "/.zattrs", "{\"multiscales\": [{\"name\": \"quiltra\"}]}");
         },
         "no \"quiltra\" key"},
        {"a .zattrs that is a directory",
         [](const std::string& out, const std::string&) {
             mkdir(out.c_str(), 0755);
             // `.zattrs` exists but cannot be read as a file.
             mkdir((out + "/.zattrs").c_str(), 0755);
         },
         "no \"quiltra\" key"},
        {"a regular file",
         [](const std::string& out, const std::string&) { writeWholeFile(out, "a stack"); },
         "not a directory"},
        {"a symbolic link to an earlier output",
         [](const std::string& out, const std::string& earlier) {
             // Even a link to a genuine earlier output is refused, so a replacement never follows
             // the link into the store it names.
             ASSERT_EQ(symlink(earlier.c_str(), out.c_str()), 0);
         },
         "a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string earlier = dir.file("earlier.zarr");
        ASSERT_TRUE(writeWhole(earlier, tinyLayout(), randomStack(9, 7, 2, 1)));
        const std::string out = dir.file("out");
        c.make(out, earlier);
        const std::set<std::string> before = filesUnder(dir.path());
        const std::string earlierAttributes = readWholeFile(earlier + "/.zattrs");

        std::string reason;
        // The standalone check and begin() must agree on every case.
        EXPECT_FALSE(zarrOutputReplaceable(out, reason));
        ZarrWriter writer(out, tinyLayout());
        EXPECT_EQ(writer.begin(), ZarrOpen::kRefused);
        EXPECT_NE(writer.reason().find(c.reasonPart), std::string::npos) << writer.reason();
        // rfind at position 0 matches only a prefix.
        EXPECT_EQ(writer.reason().rfind("cannot replace: ", 0), 0u) << writer.reason();
        EXPECT_EQ(filesUnder(dir.path()), before);
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"earlier.zarr", "out"}));
        EXPECT_EQ(readWholeFile(earlier + "/.zattrs"), earlierAttributes);
    }
}

TEST(ZarrStore, FinishChecksTheTargetAgain) {
    TempDir dir;
    const std::string out = dir.file("out.zarr");
    {
        ZarrWriter writer(out, tinyLayout());
        ASSERT_EQ(writer.begin(), ZarrOpen::kOk);
        ASSERT_TRUE(feedInBands(writer, randomStack(9, 7, 2, 3), 5, 1));
        // The target appears only after begin() succeeded, so only the check made at finish() can
        // see it.
        mkdir(out.c_str(), 0755);  // someone else's directory, made meanwhile
        writeWholeFile(out + "/theirs", "x");
        EXPECT_FALSE(writer.finish());
        EXPECT_NE(writer.reason().find("not an earlier Quiltra output"), std::string::npos)
            << writer.reason();
    }
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.zarr"});
    // The other directory keeps exactly its own file and nothing is written into it.
    EXPECT_EQ(filesUnder(out), std::set<std::string>{"theirs"});
}

TEST(ZarrStore, AWriterNotFinishedLeavesNothing) {
    TempDir dir;
    const std::string out = dir.file("out.zarr");
    const Level stack = randomStack(9, 7, 2, 4);
    {
        ZarrWriter writer(out, tinyLayout());
        ASSERT_EQ(writer.begin(), ZarrOpen::kOk);
        ASSERT_TRUE(writer.writeRows(0, 0, stack[0].samples.data(), 7));
        // Page 1 gets only 5 of its 7 rows.
        ASSERT_TRUE(writer.writeRows(1, 0, stack[1].samples.data(), 5));
        EXPECT_FALSE(writer.finish());
        EXPECT_EQ(writer.reason(), "page 1 is not complete");
        // While the writer lives, its work sits in one other entry. out.zarr does not exist yet.
        EXPECT_EQ(namesIn(dir.path()).size(), 1u);  // the hidden directory alone
    }
    // Destroying an unfinished writer removes that entry too.
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(ZarrStore, RowsOutOfOrderAreRefused) {
    const struct {
        const char* name;
        int64_t page, firstRow, rows;
    } cases[] = {
        {"a gap", 0, 3, 1},        {"rows again", 1, 0, 1},       {"past the last row", 0, 2, 6},
        {"no such page", 2, 0, 1}, {"a negative page", -1, 0, 1}, {"negative rows", 0, 2, -1},
    };
    const Level stack = randomStack(9, 7, 2, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each case gets a fresh writer and directory, so it starts from the same accepted state.
        ZarrWriter writer(dir.file("out.zarr"), tinyLayout());
        ASSERT_EQ(writer.begin(), ZarrOpen::kOk);
        // After these calls, page 0 expects row 2 and page 1 expects row 1. Each case breaks that.
        // A gap asks for row 3; past the last row asks for rows 2 to 7 of a 7-row page.
        ASSERT_TRUE(writer.writeRows(0, 0, stack[0].samples.data(), 2));
        ASSERT_TRUE(writer.writeRows(1, 0, stack[1].samples.data(), 1));
        EXPECT_FALSE(writer.writeRows(c.page, c.firstRow, stack[0].samples.data(), c.rows));
        EXPECT_NE(writer.reason().find("out of order"), std::string::npos) << writer.reason();
    }
}

TEST(ZarrStore, OpenFailuresSayWhy) {
    TempDir dir;
    ZarrWriter missingParent(dir.file("no/such/out.zarr"), tinyLayout());
    EXPECT_EQ(missingParent.begin(), ZarrOpen::kCannotCreate);
    // The message names the parent directory that is missing and the system error text.
    EXPECT_NE(missingParent.reason().find(dir.file("no/such")), std::string::npos)
        << missingParent.reason();
    EXPECT_NE(missingParent.reason().find("No such file or directory"), std::string::npos)
        << missingParent.reason();

    ZarrLayout invalid = tinyLayout();
    invalid.channels = 3;
    ZarrWriter writer(dir.file("out.zarr"), invalid);
    EXPECT_EQ(writer.begin(), ZarrOpen::kInvalid);
    EXPECT_EQ(writer.reason(), "the stack's 2 pages do not divide into 3 channels");
    // A layout refused as invalid creates nothing at all.
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

}  // namespace
