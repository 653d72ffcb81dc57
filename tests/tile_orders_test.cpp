// Grid orders, name orders, turns and positions files, end to end: tiles cut
// from one asymmetric image (a gradient with a mark) in the order asked, and
// the stitched stack compared with the image turned as asked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/stack_check.h"

namespace {

// 3 x 2 tiles of 37 x 29 sharing 10 %: steps of 33 and 26, a 103 x 55 mosaic.
constexpr int kX = 3;
constexpr int kY = 2;
constexpr uint32_t kTileWidth = 37;
constexpr uint32_t kTileHeight = 29;
// The tool's step truncates: 90 % of 37 is 33.3, taken as 33; 90 % of 29 is 26.1, taken as 26.
constexpr int64_t kStepX = 33;
constexpr int64_t kStepY = 26;
constexpr int64_t kWidth = kTileWidth + kStepX * (kX - 1);
constexpr int64_t kHeight = kTileHeight + kStepY * (kY - 1);
constexpr int kPages = 2;

// A gradient that differs along x and y and from page to page, with a bright
// mark near the top-left: any flip, turn or swapped tile shows.
uint16_t imageSample(int64_t x, int64_t y, int page) {
    // The mark covers x 3..6 and y 2..3, inside the top-left tile's area alone. No gradient sample
    // reaches 65535: the largest is 100 + 3 * 102 + 211 * 54 + 7000 = 18800.
    if (x >= 3 && x < 7 && y >= 2 && y < 4) {
        return 65535;
    }
    // Within a page no two positions share a value. 3x + 211y = 3x' + 211y' needs x - x' to be a
    // multiple of 211, and x stays below 103. So a sample landing anywhere but its own place shows
    // up.
    return static_cast<uint16_t>(100 + 3 * x + 211 * y + 7000 * page);
}

TilePage cutPage(int64_t x0, int64_t y0, uint32_t width, uint32_t height, int page) {
    // Filled row by row, k the row and l the column: the samples[k * width + l] layout the stack
    // models read.
    TilePage tile{width, height, {}};
    for (int64_t k = 0; k < height; ++k) {
        for (int64_t l = 0; l < width; ++l) {
            tile.samples.push_back(imageSample(x0 + l, y0 + k, page));
        }
    }
    return tile;
}

TilePages cutTile(int64_t x0, int64_t y0, uint32_t width = kTileWidth,
                  uint32_t height = kTileHeight) {
    TilePages pages;
    for (int p = 0; p < kPages; ++p) {
        // Every page is cut from the same place and differs only by the gradient's page term.
        pages.push_back(cutPage(x0, y0, width, height, p));
    }
    return pages;
}

// The image turned: stack row r, column c of each page.
StackImage turnedImage(const std::string& turn) {
    // Any turn string other than the three named, "none" included, leaves x = c and y = r: the
    // image as it lies.
    const bool quarter = turn == "ccw" || turn == "cw";
    StackImage image;
    image.width = quarter ? kHeight : kWidth;
    image.length = quarter ? kWidth : kHeight;
    for (int p = 0; p < kPages; ++p) {
        std::vector<uint16_t> page;
        for (int64_t r = 0; r < image.length; ++r) {
            for (int64_t c = 0; c < image.width; ++c) {
                int64_t x = c;
                int64_t y = r;
                if (turn == "ccw") {
                    // For example, stack row 0, column 0 holds image sample (102, 0).
                    x = kWidth - 1 - r;  // the right edge on top
                    y = c;
                } else if (turn == "cw") {
                    x = r;  // the left edge on top, the top edge on the right
                    // Stack row 0, column 0 holds image sample (0, 54), the bottom-left corner.
                    y = kHeight - 1 - c;
                } else if (turn == "180") {
                    x = kWidth - 1 - c;
                    y = kHeight - 1 - r;
                }
                page.push_back(imageSample(x, y, p));
            }
        }
        image.pages.push_back(page);
    }
    return image;
}

void expectStack(const std::string& path, const StackImage& expected, const std::string& what) {
    bool ok = false;
    const StackImage got = readStackFile(path, ok);
    // The ASSERTs end only this helper. Sizes are checked first so that the page comparisons run
    // on matching shapes.
    ASSERT_TRUE(ok) << what;
    ASSERT_EQ(got.width, expected.width) << what;
    ASSERT_EQ(got.length, expected.length) << what;
    ASSERT_EQ(got.pages.size(), expected.pages.size()) << what;
    for (size_t p = 0; p < got.pages.size(); ++p) {
        // Each page is compared as a whole vector, so a mismatch gives one message naming the
        // page.
        EXPECT_EQ(got.pages[p], expected.pages[p]) << what << ", page " << p;
    }
}

// Writes tile n of `numbers` (the tile number in each cell, the tiles' frame,
// row 0 on top) as t<n>.tif, cut from the image where its cell lies.
void writeOrderedTiles(const std::string& dir, const std::vector<int>& numbers) {
    for (int row = 0; row < kY; ++row) {
        for (int column = 0; column < kX; ++column) {
            // The file name comes from `numbers`, but the cut is always taken from the cell's own
            // place. Only the name carries the order under test, so a tool that takes the order
            // wrongly puts some tile in the wrong cell.
            const int n = numbers[static_cast<size_t>(row * kX + column)];
            ASSERT_TRUE(writeTileFile(dir + "/t" + std::to_string(n) + ".tif",
                                      cutTile(column * kStepX, row * kStepY), {}));
        }
    }
}

// The grid settings go last: X 3, Y 2 and overlap 10, after the output and input paths.
std::vector<std::string> withGrid(std::vector<std::string> args) {
    for (const char* setting : {"3", "2", "10"}) {
        args.emplace_back(setting);
    }
    return args;
}

struct OrderCase {
    std::vector<std::string> options;
    std::vector<int> numbers;  // 3 x 2, row 0 on top
};

TEST(GridOrders, EachOfTheSixteenOrdersRebuildsTheImage) {
    // Read each row of numbers as the grid, row 0 on top. For example, --start top-right with
    // --snake numbers the top row 0, 1, 2 from the right and the bottom row 3, 4, 5 back from the
    // left, giving {2, 1, 0, 3, 4, 5}. --by columns counts down a column first, so top-left puts 0
    // and 1 in the left column.
    const std::vector<OrderCase> cases = {
        {{"--start", "top-left"}, {0, 1, 2, 3, 4, 5}},
        {{"--start", "top-right"}, {2, 1, 0, 5, 4, 3}},
        {{"--start", "bottom-left"}, {3, 4, 5, 0, 1, 2}},
        {{"--start", "bottom-right"}, {5, 4, 3, 2, 1, 0}},
        {{"--start", "top-left", "--by", "columns"}, {0, 2, 4, 1, 3, 5}},
        {{"--start", "top-right", "--by", "columns"}, {4, 2, 0, 5, 3, 1}},
        {{"--start", "bottom-left", "--by", "columns"}, {1, 3, 5, 0, 2, 4}},
        {{"--start", "bottom-right", "--by", "columns"}, {5, 3, 1, 4, 2, 0}},
        {{"--start", "top-left", "--snake"}, {0, 1, 2, 5, 4, 3}},
        {{"--start", "top-right", "--snake"}, {2, 1, 0, 3, 4, 5}},
        {{"--start", "bottom-left", "--snake"}, {5, 4, 3, 0, 1, 2}},
        {{"--start", "bottom-right", "--snake"}, {3, 4, 5, 2, 1, 0}},
        {{"--start", "top-left", "--by", "columns", "--snake"}, {0, 3, 4, 1, 2, 5}},
        {{"--start", "top-right", "--by", "columns", "--snake"}, {4, 3, 0, 5, 2, 1}},
        {{"--start", "bottom-left", "--by", "columns", "--snake"}, {1, 2, 5, 0, 3, 4}},
        {{"--start", "bottom-right", "--by", "columns", "--snake"}, {5, 2, 1, 4, 3, 0}},
    };
    // With --turn none, all sixteen orders must give this same image; only the tile file names
    // differ between cases.
    const StackImage unturned = turnedImage("none");
    for (const OrderCase& c : cases) {
        std::string what;
        for (const std::string& option : c.options) {
            what += option + " ";
        }
        // A fresh directory per case keeps one case's tiles from mixing with another's.
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
        writeOrderedTiles(dir.file("in"), c.numbers);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--turn", "none", dir.file("out.tif"), dir.file("in")});
        const ToolRun run = runTool(withGrid(args));
        ASSERT_EQ(run.status, 0) << what << run.err;
        // The first line of standard output is the settings line. If no newline is found, the
        // whole output is compared.
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "X=3, Y=2, overlap=10") << what;
        expectStack(dir.file("out.tif"), unturned, what);
    }
}

TEST(GridOrders, EachTurnIsTheImageTurnedAndTheDefaultIsTheQuarterTurnLeft) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
    writeOrderedTiles(dir.file("in"), {0, 1, 2, 3, 4, 5});
    // One set of tiles, numbered top-left by rows, serves all four turns.
    for (const std::string turn : {"ccw", "none", "cw", "180"}) {
        const ToolRun run = runTool(withGrid(
            {"--start", "top-left", "--turn", turn, dir.file(turn + ".tif"), dir.file("in")}));
        ASSERT_EQ(run.status, 0) << turn << run.err;
        expectStack(dir.file(turn + ".tif"), turnedImage(turn), turn);
    }
    // Without options: bottom-right rows and the counter-clockwise turn.
    TempDir old;
    ASSERT_EQ(mkdir(old.file("in").c_str(), 0755), 0);
    // The default order starts at the bottom-right by rows, so file 0 is cut from the bottom-right
    // cell.
    writeOrderedTiles(old.file("in"), {5, 4, 3, 2, 1, 0});
    const ToolRun run = runTool(withGrid({old.file("out.tif"), old.file("in")}));
    ASSERT_EQ(run.status, 0) << run.err;
    expectStack(old.file("out.tif"), turnedImage("ccw"), "the default");
}

// Large enough for the placers' whole blocks, their edges, and rings that
// wrap: random tiles of odd sizes on a grid, each turn against the model
// turned by hand from the unturned stack.
TEST(GridOrders, TurnsAgreeWithTheUnturnedStackOnLargeRandomTiles) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
    // Twelve tiles of 203 x 97 with two pages each, seed 5, go on a 4 x 3 grid with overlap 13.
    writeTiles(dir.file("in"), randomTiles(12, 203, 97, 2, 5));
    auto stitch = [&](const std::string& turn) {
        const ToolRun run =
            runTool({"--turn", turn, dir.file(turn + ".tif"), dir.file("in"), "4", "3", "13"});
        // These use EXPECT, not ASSERT, because gtest's ASSERT macros need a function returning
        // void and the lambda returns the stack.
        EXPECT_EQ(run.status, 0) << turn << run.err;
        bool ok = false;
        StackImage stack = readStackFile(dir.file(turn + ".tif"), ok);
        EXPECT_TRUE(ok) << turn;
        return stack;
    };
    const StackImage none = stitch("none");
    ASSERT_FALSE(none.pages.empty());
    const int64_t w = none.width;
    const int64_t h = none.length;
    for (const std::string turn : {"ccw", "cw", "180"}) {
        const StackImage got = stitch(turn);
        ASSERT_EQ(got.pages.size(), none.pages.size());
        for (size_t p = 0; p < got.pages.size(); ++p) {
            size_t wrong = 0;
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t x = 0; x < w; ++x) {
                    int64_t r = 0;
                    int64_t c = 0;
                    if (turn == "ccw") {
                        // This mirrors turnedImage. Unturned sample (x, y) goes to row w - 1 - x,
                        // column y for ccw; row x, column h - 1 - y for cw; and row h - 1 - y,
                        // column w - 1 - x for 180.
                        r = w - 1 - x, c = y;
                    } else if (turn == "cw") {
                        r = x, c = h - 1 - y;
                    } else {
                        r = h - 1 - y, c = w - 1 - x;
                    }
                    // Counting mismatches gives one failure message per page instead of one per
                    // sample.
                    wrong += got.pages[p][static_cast<size_t>(r * got.width + c)] !=
                             none.pages[p][static_cast<size_t>(y * w + x)];
                }
            }
            EXPECT_EQ(wrong, 0u) << turn << ", page " << p;
        }
    }
    // The default turn is ccw: the very same bytes.
    const ToolRun run = runTool({dir.file("default.tif"), dir.file("in"), "4", "3", "13"});
    ASSERT_EQ(run.status, 0);
    // The whole files are compared, so the default and an explicit ccw must match byte for byte,
    // not just sample for sample.
    EXPECT_EQ(readWholeFile(dir.file("default.tif")), readWholeFile(dir.file("ccw.tif")));
}

TEST(NameOrder, NaturalSortTakesNumbersByValue) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("bare").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("padded").c_str(), 0755), 0);
    // The same tile n is written as t<n+1>.tif in both directories, bare and zero-padded.
    const std::vector<TilePages> tiles = randomTiles(12, 16, 12, 1, 9);
    for (size_t n = 0; n < tiles.size(); ++n) {
        const std::string bare = "t" + std::to_string(n + 1) + ".tif";
        const std::string padded = (n + 1 < 10 ? "t0" : "t") + std::to_string(n + 1) + ".tif";
        ASSERT_TRUE(writeTileFile(dir.file("bare/" + bare), tiles[n], {}));
        ASSERT_TRUE(writeTileFile(dir.file("padded/" + padded), tiles[n], {}));
    }
    // Padded names t01..t12 order the same whether compared as bytes or by value, so this run
    // without --sort is the reference.
    const ToolRun padded = runTool({dir.file("padded.tif"), dir.file("padded"), "4", "3", "0"});
    const ToolRun natural =
        runTool({"--sort", "natural", dir.file("natural.tif"), dir.file("bare"), "4", "3", "0"});
    const ToolRun bytes =
        runTool({"--sort", "bytes", dir.file("bytes.tif"), dir.file("bare"), "4", "3", "0"});
    ASSERT_EQ(padded.status, 0);
    ASSERT_EQ(natural.status, 0) << natural.err;
    ASSERT_EQ(bytes.status, 0);
    EXPECT_EQ(readWholeFile(dir.file("natural.tif")), readWholeFile(dir.file("padded.tif")));
    // By bytes the bare names run t1, t10, t11, t12, t2, ..., so tiles land in other cells and the
    // stack differs.
    EXPECT_NE(readWholeFile(dir.file("bytes.tif")), readWholeFile(dir.file("padded.tif")));
    // The process lines follow the order taken; the warning goes with --sort natural.
    EXPECT_NE(natural.out.find("bare/t2.tif\nprocess..."), std::string::npos) << natural.out;
    // t9 must be listed before t10.
    EXPECT_LT(natural.out.find("bare/t9.tif"), natural.out.find("bare/t10.tif"));
    EXPECT_EQ(natural.err, "");
    EXPECT_NE(bytes.err.find("--sort natural"), std::string::npos) << bytes.err;
}

// A positions file in Fiji's format; `lines` follow "dim = 2".
std::string positionsFile(const std::vector<std::string>& lines) {
    std::string text = "# Define the number of dimensions we are working on\ndim = 2\n\n";
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(Positions, TheDefaultGridsPositionsGiveTheSameBytes) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
    writeTiles(dir.file("in"), randomTiles(6, 37, 29, 2, 3));
    // Tile n at x_pos n % 3, y_pos n / 3 from the bottom-right, from another
    // origin and with fractions that round back.
    std::vector<std::string> lines;
    for (int n = 0; n < 6; ++n) {
        // Tile 0 gets x = 2 * 33 - 1000 = -934 and y = 26 + 500 = 526, written as "-934.4" and
        // "525.5". The grid's bytes come out only if these round to -934 and 526. The shift by
        // (-1000, 500) must not matter, since placement is relative to the union.
        const int64_t x = (kX - 1 - n % kX) * kStepX - 1000;
        const int64_t y = (kY - 1 - n / kX) * kStepY + 500;
        lines.push_back("t0" + std::to_string(n) + ".tif; ; (" + std::to_string(x) + ".4, " +
                        std::to_string(y - 1) + ".5)");
    }
    writeWholeFile(dir.file("tiles.txt"), positionsFile(lines));
    const ToolRun grid = runTool(withGrid({dir.file("grid.tif"), dir.file("in")}));
    // Neither run names a turn, so both take the default. The grid run's default bottom-right
    // order is what the positions reproduce.
    const ToolRun file =
        runTool({"--positions", dir.file("tiles.txt"), dir.file("file.tif"), dir.file("in")});
    ASSERT_EQ(grid.status, 0) << grid.err;
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(readWholeFile(dir.file("file.tif")), readWholeFile(dir.file("grid.tif")));
    // The settings line, then a process line per tile, as without positions.
    EXPECT_EQ(file.out.substr(0, file.out.find('\n')), "X=0, Y=0, overlap=0");
    // Everything after the first line must match.
    EXPECT_EQ(file.out.substr(file.out.find('\n')), grid.out.substr(grid.out.find('\n')));
}

TEST(Positions, IrregularOverlappingAndGappedTilesMatchTheModel) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
    // Sizes that differ, one tile inside another, a gap, negative positions.
    const std::vector<TilePages> tiles = {
        {randomPage(40, 30, 1), randomPage(40, 30, 2)},
        {randomPage(25, 50, 3), randomPage(25, 50, 4)},
        {randomPage(10, 8, 5), randomPage(10, 8, 6)},
        {randomPage(33, 17, 7)},  // one page fewer: its second page stays empty
        {randomPage(64, 9, 8), randomPage(64, 9, 9), randomPage(64, 9, 10)},
    };
    // The union runs from x -20 to 70 + 33 = 103 and from y -15 to 60 + 9 = 69: 123 x 84. Tile 2
    // (10 x 8 at 5, 5) lies wholly inside tile 0. Tile 4's third page is dropped, since pages come
    // from the first tile.
    const std::vector<TileAt> at = {{0, 0}, {-20, 12}, {5, 5}, {70, -15}, {-7, 60}};
    std::vector<std::string> lines;
    for (size_t n = 0; n < tiles.size(); ++n) {
        ASSERT_TRUE(writeTileFile(dir.file("in/p" + std::to_string(n) + ".tif"), tiles[n], {}));
        lines.push_back("p" + std::to_string(n) + ".tif ; ; ( " + std::to_string(at[n].x) + " , " +
                        std::to_string(at[n].y) + " )");
    }
    writeWholeFile(dir.file("tiles.txt"), positionsFile(lines));
    for (const bool turned : {true, false}) {
        const std::string what = turned ? "ccw" : "none";
        const ToolRun run =
            runTool({"--positions", dir.file("tiles.txt"), "--turn", what, "--positions-out",
                     dir.file(what + ".txt"), dir.file(what + ".tif"), dir.file("in")});
        ASSERT_EQ(run.status, 0) << what << run.err;
        expectStack(dir.file(what + ".tif"), expectedPositionedStack(at, tiles, turned), what);
        // Read back, the positions written give the stack once more.
        const ToolRun again = runTool({"--positions", dir.file(what + ".txt"), "--turn", what,
                                       dir.file(what + "-again.tif"), dir.file("in")});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(readWholeFile(dir.file(what + "-again.tif")),
                  readWholeFile(dir.file(what + ".tif")));
    }
    const std::string written = readWholeFile(dir.file("ccw.txt"));
    // Turned, the width is the union's height, 84, and the length its width, 123.
    EXPECT_NE(written.find("turn = ccw, stack width = 84, stack length = 123"), std::string::npos)
        << written;
    // Written positions are relative to the union's top-left, in the tiles' frame, even for ccw.
    // p1 at (-20, 12) less the minima (-20, -15) gives (0, 27).
    EXPECT_NE(written.find("p1.tif; ; (0, 27)"), std::string::npos) << written;
}

TEST(Positions, PositionsOutOfAGridRunReadBackGiveTheSameStack) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
    writeTiles(dir.file("in"), randomTiles(6, 37, 29, 2, 4));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{},
          {"--start", "top-left", "--snake", "--turn", "cw"},
          {"--by", "columns", "--turn", "180"}}) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--positions-out", dir.file("placed.txt"), dir.file("grid.tif"),
                                 dir.file("in")});
        const ToolRun grid = runTool(withGrid(args));
        ASSERT_EQ(grid.status, 0) << grid.err;
        // --turn closes each non-empty option list, so its value is the last option. With no
        // options the default ccw applies.
        const std::string turn = options.size() >= 2 ? options.back() : "ccw";
        const ToolRun back = runTool({"--positions", dir.file("placed.txt"), "--turn", turn,
                                      dir.file("back.tif"), dir.file("in")});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(readWholeFile(dir.file("back.tif")), readWholeFile(dir.file("grid.tif"))) << turn;
        // --dry-run lists the same positions and writes nothing.
        std::vector<std::string> dry = options;
        dry.insert(dry.end(), {"--dry-run", "--positions-out", dir.file("dry.txt"),
                               dir.file("dry.tif"), dir.file("in")});
        const ToolRun listed = runTool(withGrid(dry));
        ASSERT_EQ(listed.status, 0);
        // The dry run prints the positions on standard output, and placed.txt's whole text must
        // appear there.
        EXPECT_NE(listed.out.find(readWholeFile(dir.file("placed.txt"))), std::string::npos);
        EXPECT_FALSE(fileExists(dir.file("dry.txt")));
        EXPECT_FALSE(fileExists(dir.file("dry.tif")));
    }
}

TEST(Positions, BadFilesAreRefusedNamingTheLineAndWriteNothing) {
    struct BadCase {
        const char* what;
        std::vector<std::string> lines;  // after "dim = 2" on line 2 and a blank line 3
        const char* line;                // ": line N:"
    };
    const std::vector<BadCase> cases = {
        {"a missing tile", {"a.tif; ; (0, 0)", "gone.tif; ; (10, 0)"}, ": line 5: "},
        {"a line that does not parse", {"a.tif; ; (0, 0)", "b.tif; ; (1, two)"}, ": line 5: "},
        {"a duplicate name",
         {"a.tif; ; (0, 0)", "b.tif; ; (3, 0)", "a.tif; ; (9, 0)"},
         ": line 6: "},
        {"a 3-D line", {"a.tif; ; (0, 0, 0)"}, ": line 4: "},
        {"a position beyond the classic TIFF",
         {"a.tif; ; (0, 0)", "b.tif; ; (3000000000, 0)"},
         ": line 5: "},
        {"a union wider than a stack side",
         {"a.tif; ; (-2147483645, 0)", "b.tif; ; (0, 0)"},
         ": line 5: "},
        {"a union past the classic TIFF's bytes",
         {"b.tif; ; (0, 0)", "a.tif; ; (60000, 60000)"},
         ": line 5: "},
    };
    for (const BadCase& c : cases) {
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
        // Both tiles are 8 x 8 with one page; gone.tif is never written.
        ASSERT_TRUE(writeTileFile(dir.file("in/a.tif"), {randomPage(8, 8, 1)}, {}));
        ASSERT_TRUE(writeTileFile(dir.file("in/b.tif"), {randomPage(8, 8, 2)}, {}));
        writeWholeFile(dir.file("tiles.txt"), positionsFile(c.lines));
        const ToolRun run = runTool({"--positions", dir.file("tiles.txt"), "--positions-out",
                                     dir.file("placed.txt"), dir.file("out.tif"), dir.file("in")});
        EXPECT_EQ(run.status, 1) << c.what;
        // The message must name the positions file after "quiltra: ", then the line.
        EXPECT_NE(run.err.find("quiltra: " + dir.file("tiles.txt") + c.line), std::string::npos)
            << c.what << ": " << run.err;
        // A refused file leaves neither the stack nor the positions output behind.
        EXPECT_FALSE(fileExists(dir.file("out.tif"))) << c.what;
        EXPECT_FALSE(fileExists(dir.file("placed.txt"))) << c.what;
    }
}

TEST(OrderOptions, UnknownValuesAreUsageErrors) {
    TempDir dir;
    // These are a value without meaning, a partial corner, a trailing comma, the wrong case, a
    // value given to a flag, and an empty path.
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--turn", "left"},
                                                    {"--start", "top"},
                                                    {"--by", "rows,"},
                                                    {"--sort", "Natural"},
                                                    {"--snake=yes"},
                                                    {"--positions", ""}}) {
        std::vector<std::string> args = options;
        // The empty scratch directory serves as the input; out.tif must never appear.
        args.insert(args.end(), {dir.file("out.tif"), dir.path()});
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 1) << options[0];
        // For "--snake=yes" only "--snake" is sought; options without '=' are sought whole.
        EXPECT_NE(run.err.find(options[0].substr(0, options[0].find('='))), std::string::npos)
            << run.err;
        EXPECT_FALSE(fileExists(dir.file("out.tif")));
    }
}

}  // namespace
