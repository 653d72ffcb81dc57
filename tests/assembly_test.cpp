// Stitching end to end: the real binary on tiles written by libtiff, its
// output read back through libtiff and compared with the grid rules.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "support/raw_tiff.h"
#include "support/run_tool.h"
#include "support/stack_check.h"

namespace {

struct Stitched {
    ToolRun run;
    StackImage stack;
    std::string bytes;
};

Stitched stitch(const std::vector<TilePages>& tiles, const GridSettings& grid,
                const TileEncoding& encoding = {}) {
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    writeTiles(dir.file("in"), tiles, encoding);
    Stitched s;
    s.run = runTool({dir.file("out.tif"), dir.file("in"), std::to_string(grid.x_size),
                     std::to_string(grid.y_size), std::to_string(grid.overlap)});
    bool ok = false;
    s.stack = readStackFile(dir.file("out.tif"), ok);
    EXPECT_TRUE(ok) << "libtiff reads the stack";
    s.bytes = readWholeFile(dir.file("out.tif"));
    return s;
}

void expectStack(const Stitched& s, const StackImage& expected) {
    EXPECT_EQ(s.run.status, 0) << s.run.out << s.run.err;
    ASSERT_EQ(s.stack.width, expected.width);
    ASSERT_EQ(s.stack.length, expected.length);
    ASSERT_EQ(s.stack.pages.size(), expected.pages.size());
    for (size_t p = 0; p < expected.pages.size(); ++p) {
        EXPECT_EQ(s.stack.pages[p], expected.pages[p]) << "page " << p;
    }
    const std::string n = std::to_string(expected.pages.size());
    EXPECT_EQ(s.stack.description, "ImageJ=(null)\nimages=" + n + "\nslices=" + n + "\n");
}

TilePage filledPage(uint32_t width, uint32_t height, uint16_t value) {
    return TilePage{width, height, std::vector<uint16_t>(size_t{width} * height, value)};
}

TEST(Assembly, WorkedExampleTwoByTwo) {
    // Four 4 x 3 tiles, overlap 25: each tile's corners named by their value.
    std::vector<TilePages> tiles;
    for (uint16_t n = 0; n < 4; ++n) {
        TilePage page = filledPage(4, 3, static_cast<uint16_t>(10 * (n + 1)));
        page.samples[0] = static_cast<uint16_t>(1000 + n);   // column 0, row 0
        page.samples[3] = static_cast<uint16_t>(2000 + n);   // column 3, row 0
        page.samples[8] = static_cast<uint16_t>(3000 + n);   // column 0, row 2
        page.samples[11] = static_cast<uint16_t>(4000 + n);  // column 3, row 2
        tiles.push_back({page});
    }
    const Stitched s = stitch(tiles, {2, 2, 25});
    ASSERT_EQ(s.stack.width, 5);
    ASSERT_EQ(s.stack.length, 7);
    const std::vector<uint16_t>& st = s.stack.pages[0];
    auto at = [&](int row, int column) { return st[static_cast<size_t>(row * 5 + column)]; };
    // Corners that no other tile covers keep their own value.
    EXPECT_EQ(at(6, 4), 3001);  // 2nd tile (0,2) -> (6,4)
    EXPECT_EQ(at(6, 0), 1003);  // 4th tile (0,0) -> (6,0)
    EXPECT_EQ(at(0, 0), 2002);  // 3rd tile (3,0) -> (0,0)
    EXPECT_EQ(at(0, 4), 4000);  // 1st tile (3,2) -> (0,4)
    EXPECT_EQ(at(3, 2), 4003);  // all four meet: the largest wins
    expectStack(s, expectedStack({2, 2, 25}, tiles));
    EXPECT_EQ(s.bytes.size(), 166u + 70u);
    EXPECT_EQ(s.run.out.substr(0, 21), "X=2, Y=2, overlap=25\n");
}

TEST(Assembly, GridsAndOverlaps) {
    const struct {
        const char* name;
        GridSettings grid;
        size_t tiles;
        uint32_t width, height;
        size_t pages;
        int64_t stackWidth, stackLength;
    } cases[] = {
        {"single tile turned", {1, 1, 33}, 1, 5, 3, 2, 3, 5},
        {"overlap 0 abuts", {2, 2, 0}, 4, 4, 3, 1, 6, 8},
        {"overlap 100 stacks", {3, 2, 100}, 6, 4, 3, 2, 3, 4},
        {"negative overlap leaves gaps", {2, 2, -50}, 4, 4, 3, 1, 7, 10},
        {"fewer tiles than cells", {3, 3, 10}, 4, 10, 10, 2, 28, 28},
        {"wide strips of 3 by 1", {3, 1, 20}, 3, 17, 9, 3, 9, 43},
        {"odd sizes beyond the 8-sample blocks", {2, 3, 7}, 6, 37, 29, 2, 81, 71},
        // The stack is made in bands of rows; these put band edges everywhere
        // a fault would show.
        {"bands at overlap 0", {3, 2, 0}, 6, 11, 7, 2, 14, 33},
        {"bands at overlap 50", {3, 2, 50}, 6, 11, 7, 2, 10, 21},
        {"bands at overlap 99", {4, 2, 99}, 8, 150, 7, 2, 7, 153},
        {"bands at overlap 100", {3, 2, 100}, 6, 11, 7, 2, 7, 11},
        {"bands at negative overlap", {3, 2, -30}, 6, 11, 7, 2, 16, 39},
        {"gaps wider than two bands", {3, 2, -250}, 6, 11, 7, 2, 31, 87},
        {"bands of one column", {1, 3, 20}, 3, 11, 7, 2, 17, 11},
        {"bands of one row", {4, 1, 20}, 4, 11, 7, 2, 7, 35},
        {"pages of one row", {3, 2, 20}, 6, 9, 1, 2, 1, 23},
        {"pages of one column", {3, 2, 20}, 6, 1, 9, 2, 16, 1},
        {"many pages in a sweep", {3, 2, 10}, 6, 5, 4, 70, 7, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TilePages> tiles = randomTiles(c.tiles, c.width, c.height, c.pages);
        const Stitched s = stitch(tiles, c.grid);
        EXPECT_EQ(s.stack.width, c.stackWidth);
        EXPECT_EQ(s.stack.length, c.stackLength);
        expectStack(s, expectedStack(c.grid, tiles));
    }
}

// Later tiles of another size move the band edges; each stack also goes
// through a FIFO, which takes the pages strictly one after the other.
TEST(Assembly, BandsOfOddTilesAndThroughAFifo) {
    const struct {
        const char* name;
        size_t tile;
        uint32_t width, height;
    } odd[] = {
        {"a later tile larger", 2, 23, 15},
        {"a later tile smaller", 4, 5, 3},
        {"the last tile larger", 5, 30, 30},
    };
    for (const auto& c : odd) {
        SCOPED_TRACE(c.name);
        std::vector<TilePages> tiles = randomTiles(6, 11, 7, 2);
        tiles[c.tile] = {randomPage(c.width, c.height, 500), randomPage(c.width, c.height, 501)};
        const GridSettings grid{3, 2, 20};
        const Stitched s = stitch(tiles, grid);
        expectStack(s, expectedStack(grid, tiles));

        // The same stack through a FIFO, read by cat while the tool writes.
        TempDir dir;
        mkdir(dir.file("in").c_str(), 0755);
        writeTiles(dir.file("in"), tiles);
        ASSERT_EQ(mkfifo(dir.file("out.fifo").c_str(), 0644), 0);
        const ToolRun run =
            runProgram({"/bin/sh", "-c",
                        "cat \"$1\" > \"$2\" & \"$0\" \"$1\" \"$3\" 3 2 20; s=$?; wait; exit $s",
                        QUILTRA_BINARY, dir.file("out.fifo"), dir.file("got.tif"), dir.file("in")});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(readWholeFile(dir.file("got.tif")), s.bytes);
    }
}

TEST(Assembly, EveryEncodingGivesTheSameStack) {
    const std::vector<TilePages> tiles = randomTiles(4, 45, 37, 3);
    const GridSettings grid{2, 2, 10};
    const std::string plain = stitch(tiles, grid).bytes;
    ASSERT_FALSE(plain.empty());
    const struct {
        const char* name;
        TileEncoding encoding;
    } cases[] = {
        {"big-endian", {TileCompression::kNone, true, false, 0, 0}},
        {"BigTIFF", {TileCompression::kNone, false, true, 0, 0}},
        {"big-endian BigTIFF", {TileCompression::kNone, true, true, 0, 0}},
        {"LZW with predictor", {TileCompression::kLzwPredictor, false, false, 0, 0}},
        {"big-endian LZW with predictor", {TileCompression::kLzwPredictor, true, false, 0, 5}},
        {"LZW", {TileCompression::kLzw, false, false, 0, 0}},
        {"PackBits", {TileCompression::kPackBits, false, false, 0, 0}},
        {"deflate", {TileCompression::kDeflate, false, false, 0, 0}},
        {"deflate with predictor in 3-row strips",
         {TileCompression::kDeflatePredictor, false, false, 0, 3}},
        {"big-endian tiled 16 x 16 deflate with predictor",
         {TileCompression::kDeflatePredictor, true, false, 16, 0}},
        {"strips of 4 rows", {TileCompression::kNone, false, false, 0, 4}},
        {"strips of 1 row", {TileCompression::kNone, false, false, 0, 1}},
        {"strips of 4 rows stored last first",
         {TileCompression::kNone, false, false, 0, 4, false, true}},
        {"tiled 16 x 16", {TileCompression::kNone, false, false, 16, 0}},
        {"tiled 32 x 32 LZW", {TileCompression::kLzwPredictor, false, false, 32, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stitch(tiles, grid, c.encoding).bytes, plain) << c.name;
    }
}

// The first processor this process may run on, for taskset; -1 without it.
int oneProcessor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (access("/usr/bin/taskset", X_OK) != 0 || sched_getaffinity(0, sizeof set, &set) != 0) {
        return -1;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            return cpu;
        }
    }
    return -1;
}

// The tool's own lines of standard error: libtiff's reports come from
// whichever thread decodes and may come in any order.
std::string toolLines(const std::string& err) {
    std::istringstream in(err);
    std::string line;
    std::string lines;
    while (std::getline(in, line)) {
        if (line.rfind("quiltra: ", 0) == 0) {
            lines += line + "\n";
        }
    }
    return lines;
}

// A run confined to one processor stitches on one thread; a normal run
// decodes on one per processor. Both make the same bytes and say the same,
// damage included, into a file and into a FIFO.
TEST(Assembly, OneProcessorOrSeveralMakeTheSameStack) {
    const int cpu = oneProcessor();
    if (cpu < 0) {
        GTEST_SKIP() << "taskset is not there";
    }
    const TileEncoding smallLzwStrips{TileCompression::kLzwPredictor, false, false, 0, 2};
    const struct {
        const char* name;
        GridSettings grid;
        size_t tiles;
        uint32_t width, height;
        size_t pages;
        TileEncoding encoding;
        std::vector<size_t> damaged;  // tiles with a run of bytes overwritten
    } cases[] = {
        {"columns and pages in 2-row LZW strips", {4, 3, 15}, 12, 150, 90, 5, smallLzwStrips, {}},
        {"TIFF tiles, gaps between columns",
         {3, 2, -10},
         6,
         64,
         48,
         4,
         {TileCompression::kLzwPredictor, false, false, 16, 0},
         {}},
        {"more threads than tiles",
         {1, 1, 0},
         1,
         70,
         50,
         6,
         {TileCompression::kNone, false, false, 0, 3},
         {}},
        {"two tiles", {2, 1, 30}, 2, 40, 30, 3, {}, {}},
        {"damaged tiles", {3, 3, 20}, 9, 120, 80, 4, smallLzwStrips, {4, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TilePages> tiles = randomTiles(c.tiles, c.width, c.height, c.pages);
        TempDir dir;
        mkdir(dir.file("in").c_str(), 0755);
        writeTiles(dir.file("in"), tiles, c.encoding);
        for (const size_t tile : c.damaged) {
            char name[32];
            std::snprintf(name, sizeof name, "in/t%02zu.tif", tile);
            std::string bytes = readWholeFile(dir.file(name));
            // Strips of the first page, well before its directory.
            const ptrdiff_t from = static_cast<ptrdiff_t>(bytes.size() / 10);
            std::fill(bytes.begin() + from, bytes.begin() + from + 500, '\xff');
            writeWholeFile(dir.file(name), bytes);
        }
        const std::vector<std::string> settings = {std::to_string(c.grid.x_size),
                                                   std::to_string(c.grid.y_size),
                                                   std::to_string(c.grid.overlap)};
        std::vector<std::string> normal = {dir.file("normal.tif"), dir.file("in")};
        normal.insert(normal.end(), settings.begin(), settings.end());
        const ToolRun many = runTool(normal);
        std::vector<std::string> confined = {"/usr/bin/taskset",  "-c",
                                             std::to_string(cpu), QUILTRA_BINARY,
                                             dir.file("one.tif"), dir.file("in")};
        confined.insert(confined.end(), settings.begin(), settings.end());
        const ToolRun one = runProgram(confined);
        EXPECT_EQ(many.status, c.damaged.empty() ? 0 : 5) << many.out << many.err;
        EXPECT_EQ(one.status, many.status);
        EXPECT_EQ(one.out, many.out);
        EXPECT_EQ(toolLines(one.err), toolLines(many.err));
        const std::string bytes = readWholeFile(dir.file("normal.tif"));
        EXPECT_EQ(readWholeFile(dir.file("one.tif")), bytes);
        if (c.damaged.empty()) {
            bool ok = false;
            Stitched s;
            s.run = many;
            s.stack = readStackFile(dir.file("normal.tif"), ok);
            ASSERT_TRUE(ok);
            expectStack(s, expectedStack(c.grid, tiles));
        }
        // Pages strictly one after the other, read by cat as they come.
        ASSERT_EQ(mkfifo(dir.file("out.fifo").c_str(), 0644), 0);
        const ToolRun fifo =
            runProgram({"/bin/sh", "-c",
                        "cat \"$1\" > \"$2\" & \"$0\" \"$1\" \"$3\" $4 $5 $6; s=$?; wait; exit $s",
                        QUILTRA_BINARY, dir.file("out.fifo"), dir.file("fifo.tif"), dir.file("in"),
                        settings[0], settings[1], settings[2]});
        EXPECT_EQ(fifo.status, many.status) << fifo.err;
        EXPECT_EQ(readWholeFile(dir.file("fifo.tif")), bytes);
    }
}

TEST(Assembly, LaterTilesThatDifferFromTheFirst) {
    // A smaller second tile is placed with its own pitch: 3 wide, 7 long,
    // stack row 4 stays 0.
    {
        const std::vector<TilePages> tiles = {{filledPage(4, 3, 5)}, {filledPage(2, 2, 9)}};
        const Stitched s = stitch(tiles, {2, 1, 25});
        expectStack(s, expectedStack({2, 1, 25}, tiles));
        const std::vector<uint16_t> row4(s.stack.pages[0].begin() + 12,
                                         s.stack.pages[0].begin() + 15);
        EXPECT_EQ(row4, std::vector<uint16_t>(3, 0));
        EXPECT_EQ(s.stack.pages[0][5 * 3 + 0], 9);
    }
    // Larger later tiles, more and fewer pages: clipped, extra pages dropped.
    {
        std::vector<TilePages> tiles = randomTiles(3, 20, 10, 2);
        tiles[1].push_back(randomPage(20, 10, 77));  // a third page: no place for it
        tiles[1][0] = randomPage(60, 40, 78);        // larger than the first
        tiles[2].pop_back();                         // one page only
        const Stitched s = stitch(tiles, {3, 1, 50});
        expectStack(s, expectedStack({3, 1, 50}, tiles));
    }
}

TEST(Assembly, MoreTilesThanCellsAreNeverOpened) {
    std::vector<TilePages> tiles = randomTiles(2, 6, 4, 1);
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    writeTiles(dir.file("in"), tiles);
    writeWholeFile(dir.file("in/t99.tif"), "not a tiff at all");
    const ToolRun run = runTool({dir.file("out.tif"), dir.file("in"), "2", "1", "0"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("t99"), std::string::npos);
}

TEST(Assembly, UndeliverableRowsStayZeroAndAreNamed) {
    // A tile whose strip lies beyond the end of the file, next to a good one;
    // and a page claiming far more rows than the file holds, of which only
    // the two that the file does hold land. The stack is still written, the
    // damaged page named, and the status says so.
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    RawPage good = rawGreyPage(2, 2, {5, 6, 7, 8});
    RawPage lost = rawGreyPage(2, 2, {9, 9, 9, 9});
    setTag(lost, 273, 4, 1u << 30);  // strip far past the end of the file
    RawPage tall = rawGreyPage(2, 2, {3, 3, 3, 3});
    setTag(tall, 257, 4, 2000000);
    setTag(tall, 278, 4, 2000000);
    writeWholeFile(dir.file("in/a.tif"), rawTiff({good}));
    writeWholeFile(dir.file("in/b.tif"), rawTiff({lost}));
    writeWholeFile(dir.file("in/c.tif"), rawTiff({tall}));
    const ToolRun run = runTool({dir.file("out.tif"), dir.file("in"), "3", "1", "0"});
    EXPECT_EQ(run.status, 5) << run.out << run.err;
    EXPECT_EQ(withoutWarnings(run.err),
              "quiltra: " + dir.file("in/b.tif") + ": page 1: 2 rows could not be read\n");
    bool ok = false;
    const StackImage stack = readStackFile(dir.file("out.tif"), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(stack.width, 2);
    ASSERT_EQ(stack.length, 6);
    // Tile a lands in stack rows 0..1, b (lost) in 2..3, c in 4..5.
    const std::vector<uint16_t> expected = {6, 8, 5, 7, 0, 0, 0, 0, 3, 3, 3, 3};
    EXPECT_EQ(stack.pages[0], expected);
}

TEST(Assembly, TilesWithoutSamplesPerPixelCountAsGrey) {
    // The same 2 x 2 montage of 3-page tiles written with and without the
    // tag, in both byte orders, must give the same stack, byte for byte.
    const GridSettings grid{2, 2, 20};
    const std::vector<TilePages> tiles = randomTiles(4, 7, 5, 3);
    std::string reference;
    for (const bool bigEndian : {false, true}) {
        for (const bool withTag : {true, false}) {
            SCOPED_TRACE(std::string(bigEndian ? "big" : "little") + "-endian, " +
                         (withTag ? "with" : "without") + " SamplesPerPixel");
            TempDir dir;
            mkdir(dir.file("in").c_str(), 0755);
            for (size_t n = 0; n < tiles.size(); ++n) {
                std::vector<RawPage> pages;
                for (const TilePage& page : tiles[n]) {
                    pages.push_back(rawGreyPage(page.width, page.height, page.samples));
                    if (!withTag) {
                        dropTag(pages.back(), 277);
                    }
                }
                writeWholeFile(dir.file("in/t" + std::to_string(n) + ".tif"),
                               rawTiff(pages, bigEndian));
            }
            const ToolRun run = runTool({dir.file("out.tif"), dir.file("in"), "2", "2", "20"});
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_EQ(run.out.find("error"), std::string::npos) << run.out;
            const std::string bytes = readWholeFile(dir.file("out.tif"));
            if (reference.empty()) {
                reference = bytes;
                bool ok = false;
                const StackImage stack = readStackFile(dir.file("out.tif"), ok);
                ASSERT_TRUE(ok);
                EXPECT_EQ(stack.pages, expectedStack(grid, tiles).pages);
            }
            EXPECT_EQ(bytes, reference);
        }
    }
}

// A tile the stitch pass opens afresh (the descriptor limit keeps only the
// first one open) and that another file has replaced since the check pass is
// read as the file that is there now, through libtiff: the replacement holds
// the same number of bytes, its strips stored in the reverse order, so
// reading it where the checked file had its rows would swap them. The run
// waits for a reader of its FIFO output, which is when the tile is replaced.
TEST(Assembly, TileReplacedAfterTheCheckIsReadAsItIsNow) {
    if (access("/proc/self/syscall", R_OK) != 0) {
        GTEST_SKIP() << "no /proc/PID/syscall to see the run wait";
    }
#if !defined(__x86_64__)
    GTEST_SKIP() << "the wait is recognised by the x86-64 number of openat";
#endif
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    std::vector<TilePages> tiles = randomTiles(2, 6, 4, 1);
    writeTiles(dir.file("in"), tiles);
    const TilePages replacement = {randomPage(6, 4, 4242)};
    ASSERT_TRUE(writeTileFile(dir.file("new.tif"), replacement,
                              {TileCompression::kNone, false, false, 0, 2, false, true}));
    ASSERT_EQ(mkfifo(dir.file("out.fifo").c_str(), 0644), 0);
    const ToolRun run =
        runProgram({"/bin/sh", "-c",
                    "ulimit -n 33 && { \"$0\" \"$1\" \"$2\" 2 1 0 & pid=$!; i=0;"
                    " until read -r call rest < /proc/$pid/syscall && [ \"$call\" = 257 ]; do"
                    "   i=$((i + 1)); [ $i -lt 3000 ] || exit 99; sleep 0.01; done;"
                    " mv \"$3\" \"$2/t01.tif\" && cat \"$1\" > \"$4\"; wait $pid; }",
                    QUILTRA_BINARY, dir.file("out.fifo"), dir.file("in"), dir.file("new.tif"),
                    dir.file("got.tif")});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    bool ok = false;
    const StackImage stack = readStackFile(dir.file("got.tif"), ok);
    ASSERT_TRUE(ok);
    tiles[1] = replacement;
    EXPECT_EQ(stack.pages, expectedStack({2, 1, 0}, tiles).pages);
}

TEST(Assembly, ThousandsOfTilesUnderADescriptorLimit) {
    // 2500 tiles with the process allowed 64 open files: tiles stay open
    // only as many as the limit leaves room for.
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    const GridSettings grid{50, 50, 10};
    const std::vector<TilePages> tiles = randomTiles(2500, 4, 3, 2);
    for (size_t n = 0; n < tiles.size(); ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "in/t%04zu.tif", n);
        ASSERT_TRUE(writeTileFile(dir.file(name), tiles[n], {}));
    }
    const ToolRun run =
        runProgram({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\"", QUILTRA_BINARY,
                    dir.file("out.tif"), dir.file("in"), "50", "50", "10"});
    EXPECT_EQ(run.status, 0) << run.err;
    bool ok = false;
    const StackImage stack = readStackFile(dir.file("out.tif"), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(stack.pages, expectedStack(grid, tiles).pages);
}

}  // namespace
