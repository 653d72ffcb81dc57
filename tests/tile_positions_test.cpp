// Tile configurations: what is read from Fiji's format and how positions
// round, every refusal with its line, the union of the tiles' areas, and the
// written text read back.
#include "run/tile_positions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace {

using namespace std::string_literals;

// Parses text that must be accepted. On failure it reports the error's line and reason along with
// the whole text, and it returns whatever tiles were collected.
std::vector<TilePosition> parsed(const std::string& text) {
    std::vector<TilePosition> tiles;
    PositionsError error;
    EXPECT_TRUE(parseTilePositions(text, tiles, error))
        << "line " << error.line << ": " << error.reason << "\n"
        << text;
    return tiles;
}

// Parses text that must be refused and hands back the error, so the caller can check its line and
// reason.
PositionsError refusal(const std::string& text) {
    std::vector<TilePosition> tiles;
    PositionsError error;
    EXPECT_FALSE(parseTilePositions(text, tiles, error)) << text;
    return error;
}

TEST(TilePositions, ReadsFijiFiles) {
    // As Fiji writes them, then with the liberties its reader allows: no
    // spaces, tabs, CR LF and lone CR line ends, a byte order mark.
    const std::string text =
        "\xEF\xBB\xBF# Define the number of dimensions we are working on\r\n"
        "dim=2\r\n"
        "\r\n"
        "# Define the image coordinates\r"
        "tile_1.tif; ; (0.0, 0.0)\n"
        "  tile_2.tif;;(461.6,-3.2)  \n"
        "\ttile 3.tif ;\t; ( 1e3 , +2.5E1 )\n"
        "dim.tif; ; (-7, 8)";
    const std::vector<TilePosition> tiles = parsed(text);
    ASSERT_EQ(tiles.size(), 4u);
    const struct {
        const char* name;
        int64_t x, y, line;
    } expected[] = {{"tile_1.tif", 0, 0, 5},
                    {"tile_2.tif", 462, -3, 6},
                    {"tile 3.tif", 1000, 25, 7},
                    {"dim.tif", -7, 8, 8}};
    // Positions round to whole samples, 461.6 to 462 and -3.2 to -3. Surrounding spaces and tabs
    // are dropped, but the space inside tile 3.tif is kept.
    for (size_t n = 0; n < tiles.size(); ++n) {
        EXPECT_EQ(tiles[n].name, expected[n].name);
        EXPECT_EQ(tiles[n].x, expected[n].x) << expected[n].name;
        EXPECT_EQ(tiles[n].y, expected[n].y) << expected[n].name;
        EXPECT_EQ(tiles[n].line, expected[n].line) << expected[n].name;
    }
    // Other key = value lines, such as multiseries = false, are accepted and add no tile.
    EXPECT_EQ(parsed("dim = 2\nmultiseries = false\na; ; (1, 2)\n").size(), 1u);
}

// Double.parseDouble's decimal forms, then Math.round: halves up.
TEST(TilePositions, CoordinatesRoundToTheNearestSample) {
    // Halves round up, so -0.5 gives 0 and -2.5 gives -2. 0.49999999999999994 gives 0 even though
    // adding 0.5 to it in double arithmetic yields 1.0. Java's f, F, d and D suffixes are
    // accepted, and 2147483647.5 rounds past the int32 range to 2147483648.
    const struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"7", 7},
        {"+3", 3},
        {"0.5", 1},
        {"-0.5", 0},
        {"2.5", 3},
        {"-2.5", -2},
        {"1.4999", 1},
        {"-1.5001", -2},
        {"0.49999999999999994", 0},
        {".5", 1},
        {"5.", 5},
        {"1e3", 1000},
        {"1.5E-1", 0},
        {"-12.5e+1", -125},
        {"3f", 3},
        {"3.7D", 4},
        {"2d", 2},
        {"1e-400", 0},  // underflows to 0, as in Java
        {"00012", 12},
        {"2147483647.5", 2147483648},
        {"-9007199254740992", -9007199254740992},
    };
    for (const auto& c : cases) {
        const std::vector<TilePosition> tiles =
            parsed("dim = 2\na.tif; ; (" + std::string(c.text) + ", 0)\n");
        ASSERT_EQ(tiles.size(), 1u) << c.text;
        EXPECT_EQ(tiles[0].x, c.value) << c.text;
    }
}

TEST(TilePositions, RefusesWithTheLine) {
    const std::string head = "# tiles\ndim = 2\n";  // the tile line below is line 3
    const struct {
        std::string text;
        int64_t line;
        const char* reason;  // a part of it
    } cases[] = {
        {"a.tif; ; (1, 2)\n", 1, "no \"dim = 2\" line before the first tile"},
        {"# 3-D\ndim = 3\na.tif; ; (1, 2, 3)\n", 2, "3-D tile configurations"},
        {"dim = 1\n", 1, "only dim = 2"},
        {"dim = two\n", 1, "expected \"dim = 2\""},
        {"dim = 2\ndim = 2\n", 2, "a second \"dim\" line"},
        {head + "a.tif; ; (1, 2, 3)\n", 3, "a 3-D position"},
        {head + "a.tif; ; (1)\n", 3, "expected the position as \"(x, y)\""},
        {head + "a.tif; ; 1, 2\n", 3, "expected the position as \"(x, y)\""},
        {head + "a.tif; ; (1, 2\n", 3, "expected the position as \"(x, y)\""},
        {head + "a.tif; (1, 2)\n", 3, "expected \"name; ; (x, y)\""},
        {head + "a.tif; ; (1, 2); x\n", 3, "expected \"name; ; (x, y)\""},
        {head + "a.tif; 0; (1, 2)\n", 3, "series numbers are not supported"},
        {head + "; ; (1, 2)\n", 3, "names no tile"},
        {head + "sub/a.tif; ; (1, 2)\n", 3, "without '/'"},
        {head + "/data/a.tif; ; (1, 2)\n", 3, "without '/'"},
        {head + "../a.tif; ; (1, 2)\n", 3, "without '/'"},
        {head + "..; ; (1, 2)\n", 3, "not a file name"},
        {head + "a\0b.tif; ; (1, 2)\n"s, 3, "zero byte"},
        {head + "a.tif; ; (1, 2)\nb.tif; ; (3, 4)\na.tif; ; (5, 6)\n", 5,
         "tile \"a.tif\" is listed twice (first on line 3)"},
        {head + "a.tif; ; (NaN, 2)\n", 3, "\"NaN\" is not a finite number"},
        {head + "a.tif; ; (1, -Infinity)\n", 3, "\"-Infinity\" is not a finite number"},
        {head + "a.tif; ; (1e400, 2)\n", 3, "\"1e400\" is not a finite number"},
        {head + "a.tif; ; (0x10, 2)\n", 3, "\"0x10\" is not a number"},
        {head + "a.tif; ; (inf, 2)\n", 3, "\"inf\" is not a number"},
        {head + "a.tif; ; (1.2.3, 2)\n", 3, "is not a number"},
        {head + "a.tif; ; (1e, 2)\n", 3, "is not a number"},
        {head + "a.tif; ; (., 2)\n", 3, "is not a number"},
        {head + "a.tif; ; (+, 2)\n", 3, "is not a number"},
        {head + "a.tif; ; (1 2, 3)\n", 3, "is not a number"},
        {head + "a.tif; ; (, 2)\n", 3, "\"\" is not a number"},
        {head + "a.tif; ; (1ff, 2)\n", 3, "is not a number"},
        {head + "a.tif; ; (9.1e15, 2)\n", 3, "too far from the origin"},
        {head + "hello\n", 3, "expected \"dim = 2\" or a tile"},
        {head + "multiseries = true\n", 3, "multiseries files are not supported"},
        {"dim = 2\r\n\r# c\ra; ; (1, x)\n", 4, "\"x\" is not a number"},
        // Farther apart than a stack can be: the later tile is named.
        {head + "a.tif; ; (-1073741824, 0)\nb.tif; ; (1073741824, 0)\n", 4,
         "tile \"b.tif\" lies 2147483648 samples in x from tile \"a.tif\""},
        {head + "a.tif; ; (0, 5)\nb.tif; ; (0, -2147483643)\nc.tif; ; (0, 0)\n", 4,
         "tile \"b.tif\" lies 2147483648 samples in y from tile \"a.tif\""},
        {head, 0, "lists no tiles"},
        {"", 0, "lists no tiles"},
    };
    for (const auto& c : cases) {
        const PositionsError error = refusal(c.text);
        EXPECT_EQ(error.line, c.line) << c.text;
        // Matches by substring, so only the listed fragment has to appear in the reason.
        EXPECT_NE(error.reason.find(c.reason), std::string::npos)
            << c.text << "gave: " << error.reason;
    }
    // Just within: 2147483647 samples apart.
    EXPECT_EQ(parsed(head + "a.tif; ; (-1073741824, 0)\nb.tif; ; (1073741823, 0)\n").size(), 2u);
}

TEST(TilePositions, MessagesNameTheFileAndLine) {
    EXPECT_EQ(positionsErrorMessage("conf/tiles.txt", PositionsError{12, "a 3-D position"}),
              "quiltra: conf/tiles.txt: line 12: a 3-D position\n");
    EXPECT_EQ(positionsErrorMessage("tiles.txt", PositionsError{0, "lists no tiles"}),
              "quiltra: tiles.txt: lists no tiles\n");
}

TEST(TilePositions, ReadsFiles) {
    TempDir dir;
    // The tiles are listed out of name order, to show they come back in file order.
    writeWholeFile(dir.file("TileConfiguration.txt"),
                   "dim = 2\nb.tif; ; (4, 0)\na.tif; ; (0, 0)\n");
    std::vector<TilePosition> tiles;
    PositionsError error;
    ASSERT_TRUE(readTilePositionsFile(dir.file("TileConfiguration.txt"), tiles, error))
        << error.reason;
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(tiles[0].name, "b.tif");
    EXPECT_EQ(tiles[1].name, "a.tif");

    EXPECT_FALSE(readTilePositionsFile(dir.file("missing.txt"), tiles, error));
    EXPECT_EQ(error.line, 0);
    EXPECT_NE(error.reason.find("cannot open"), std::string::npos) << error.reason;
    EXPECT_FALSE(readTilePositionsFile(dir.path(), tiles, error));
    EXPECT_EQ(error.line, 0);
    EXPECT_NE(error.reason.find("cannot read"), std::string::npos) << error.reason;
}

// Builds tiles named t0.tif, t1.tif and so on at the given positions, so the refusals below can be
// checked for tile names and lines.
std::vector<TilePosition> placed(const std::vector<std::pair<int64_t, int64_t>>& xy) {
    std::vector<TilePosition> tiles;
    for (size_t n = 0; n < xy.size(); ++n) {
        tiles.push_back(TilePosition{"t" + std::to_string(n) + ".tif", xy[n].first, xy[n].second,
                                     static_cast<int64_t>(n) + 3});
    }
    return tiles;
}

// The extent is the bounding box of the tiles that hold samples. In the gap and overlap case, x
// reaches 10 + 2 = 12 and y reaches 1 + 5 = 6, so the box is 12 x 6 from (0, 0).
TEST(TilePositions, UnionOfTheTilesAreas) {
    const struct {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> xy;
        std::vector<TileSize> sizes;
        PositionsExtent extent;
    } cases[] = {
        // The original grid's worked example: 2 x 2, overlap 25, tiles 4 x 3.
        {"grid", {{3, 2}, {0, 2}, {3, 0}, {0, 0}}, {{4, 3}, {4, 3}, {4, 3}, {4, 3}}, {0, 0, 7, 5}},
        {"shifted", {{-10, 100}, {-6, 102}}, {{4, 3}, {4, 3}}, {-10, 100, 8, 5}},
        {"gap and overlap", {{0, 0}, {10, 0}, {2, 1}}, {{4, 3}, {2, 2}, {5, 5}}, {0, 0, 12, 6}},
        {"inside another", {{0, 0}, {1, 1}}, {{10, 10}, {2, 2}}, {0, 0, 10, 10}},
        {"empty tiles cover nothing",
         {{-50, -50}, {5, 5}, {7, 90}},
         {{0, 9}, {3, 3}, {4, 0}},
         {5, 5, 3, 3}},
        {"no samples at all", {{-50, -50}}, {{0, 0}}, {0, 0, 0, 0}},
        {"largest", {{-5, 0}, {2147483640, 0}}, {{1, 1}, {2, 1}}, {-5, 0, 2147483647, 1}},
    };
    // A tile with zero width or height adds nothing, and when every tile is empty the extent is
    // all zeros. The largest case spans -5 to 2147483640 + 2 = 2147483642, which is 2147483647
    // wide.
    for (const auto& c : cases) {
        PositionsExtent extent;
        PositionsError error;
        ASSERT_TRUE(mosaicExtentOf(placed(c.xy), c.sizes, extent, error))
            << c.what << ": " << error.reason;
        EXPECT_EQ(extent.minX, c.extent.minX) << c.what;
        EXPECT_EQ(extent.minY, c.extent.minY) << c.what;
        EXPECT_EQ(extent.mosaicWidth, c.extent.mosaicWidth) << c.what;
        EXPECT_EQ(extent.mosaicHeight, c.extent.mosaicHeight) << c.what;
    }
    const std::vector<TilePosition> tiles = placed({{-10, 100}, {-6, 102}});
    const PositionsExtent extent{-10, 100, 8, 5};
    // shiftedOrigin subtracts the extent's minimum: (-6, 102) minus (-10, 100) is (4, 2).
    EXPECT_EQ(shiftedOrigin(tiles[0], extent).x, 0);
    EXPECT_EQ(shiftedOrigin(tiles[0], extent).y, 0);
    EXPECT_EQ(shiftedOrigin(tiles[1], extent).x, 4);
    EXPECT_EQ(shiftedOrigin(tiles[1], extent).y, 2);
}

TEST(TilePositions, RefusesAMosaicNoStackCanHold) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const struct {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> xy;
        std::vector<TileSize> sizes;
        int64_t line;  // tile n is on line n + 3
        const char* reason;
    } cases[] = {
        {"one too wide",
         {{-5, 0}, {2147483640, 0}},
         {{1, 1}, {3, 1}},
         4,
         "tile \"t1.tif\" makes the mosaic 2147483648 samples wide"},
        {"the later extreme is named",
         {{2147483640, 0}, {0, 0}, {-5, 0}},
         {{3, 1}, {1, 1}, {1, 1}},
         5,
         "tile \"t2.tif\" makes the mosaic 2147483648 samples wide"},
        {"one tile alone",
         {{0, 0}},
         {{1, 2147483648}},
         3,
         "tile \"t0.tif\" makes the mosaic 2147483648 samples high"},
        {"edges past 64 bits", {{kMax - 1, 0}}, {{10, 1}}, 3, "reaches past any stack"},
        {"span past 64 bits",
         {{std::numeric_limits<int64_t>::min(), 0}, {kMax - 1, 0}},
         {{1, 1}, {1, 1}},
         4,
         "makes the mosaic too wide"},
    };
    // The last two cases push the arithmetic past int64 itself: kMax - 1 plus width 10 cannot be
    // an edge, and a span from the int64 minimum to kMax - 1 cannot be a width. Both are refused
    // with their own reasons rather than wrapping.
    for (const auto& c : cases) {
        PositionsExtent extent;
        PositionsError error;
        EXPECT_FALSE(mosaicExtentOf(placed(c.xy), c.sizes, extent, error)) << c.what;
        EXPECT_EQ(error.line, c.line) << c.what;
        EXPECT_NE(error.reason.find(c.reason), std::string::npos)
            << c.what << " gave: " << error.reason;
    }
}

// The written text starts with two comment lines naming the turn and the stack's width and length
// before the dim line. Parsing it returns the same names and positions in the same order.
TEST(TilePositions, WrittenTextReadsBack) {
    // Names with spaces, commas, parentheses, UTF-8 bytes or a # after the first character are all
    // written, and a position at the int32 maximum is kept.
    const std::vector<TilePosition> tiles = {
        {"tile_1.tif", 3, 2, 0},       {"dim.tif", 0, 2, 0},
        {"a b, (c).tif", 3, 0, 0},     {"\xc3\xa9t\xc3\xa9.tif", 0, 0, 0},
        {"x#1.tif", 2147483647, 0, 0},
    };
    std::string text;
    std::string unwritable;
    ASSERT_TRUE(
        formatTilePositions(PositionsHeader{Turn::kClockwise, 5, 7}, tiles, text, unwritable));
    EXPECT_EQ(text.substr(0, text.find("dim = 2\n")),
              "# Tile positions from quiltra, in samples, in the tiles' own frame (before the "
              "turn)\n"
              "# turn = cw, stack width = 5, stack length = 7\n");
    EXPECT_NE(text.find("\ntile_1.tif; ; (3, 2)\n"), std::string::npos) << text;
    const std::vector<TilePosition> back = parsed(text);
    ASSERT_EQ(back.size(), tiles.size());
    for (size_t n = 0; n < tiles.size(); ++n) {
        EXPECT_EQ(back[n].name, tiles[n].name);
        EXPECT_EQ(back[n].x, tiles[n].x) << tiles[n].name;
        EXPECT_EQ(back[n].y, tiles[n].y) << tiles[n].name;
    }

    // These names are refused: a ; separator, a line break, leading or trailing whitespace, a
    // leading #, a /, the empty name, . and .., and a zero byte.
    for (const std::string& name : {"a;b.tif"s, "a\nb.tif"s, "a\rb.tif"s, " a.tif"s, "a.tif\t"s,
                                    "#a.tif"s, "d/a.tif"s, ""s, "."s, ".."s, "a\0b"s}) {
        EXPECT_FALSE(writableTileName(name)) << name;
        // Cleared so that the name checked below comes from this call alone.
        unwritable.clear();
        // The good name comes first, so the reported name shows that formatTilePositions gives the
        // offending tile, not the first one.
        EXPECT_FALSE(formatTilePositions(PositionsHeader{}, {{"ok.tif", 0, 0, 0}, {name, 1, 1, 0}},
                                         text, unwritable))
            << name;
        EXPECT_EQ(unwritable, name);
    }
}

}  // namespace
