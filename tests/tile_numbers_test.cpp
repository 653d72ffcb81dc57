// The tile numbers that quiltra-montage --mark draws into its synthetic
// specimen: one box per grid cell, centred on it, the digits upright in the
// tiles' own frame; and, stitched, where the README says the tiles land, turned
// a quarter turn counter-clockwise.
#include "tile_numbers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/stack_check.h"

#ifndef QUILTRA_MONTAGE_BINARY
#error "QUILTRA_MONTAGE_BINARY must name the montage generator"
#endif

namespace {

constexpr uint16_t kUntouched = 1234;
constexpr uint16_t kStroke = 65535;
constexpr uint16_t kBox = 0;

// The digit 7 as the font draws it, upright: a bar on top, the stem leaning
// to the left at the foot. Neither symmetric nor its own mirror image.
const std::vector<std::string> kSeven = {"#####", "....#", "...#.", "..#..",
                                         ".#...", ".#...", ".#..."};

struct Rect {
    int64_t left = 0;
    int64_t top = 0;
    int64_t width = 0;
    int64_t height = 0;
};

// The specimen of a whole montage, with only the numbers drawn.
struct Specimen {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint16_t> samples;
    uint16_t at(int64_t x, int64_t y) const { return samples[static_cast<size_t>(y * width + x)]; }
};

// Draws each row in pieces of `piece` samples (0: the whole row at once).
Specimen drawSpecimen(const TileNumbers& n, int64_t piece) {
    Specimen s;
    s.width = n.tileWidth + n.stepX * (n.gridX - 1);
    s.height = n.tileHeight + n.stepY * (n.gridY - 1);
    s.samples.assign(static_cast<size_t>(s.width * s.height), kUntouched);
    for (int64_t y = 0; y < s.height; ++y) {
        for (int64_t x = 0; x<s.width; x += piece> 0 ? piece : s.width) {
            const int64_t count = std::min(piece > 0 ? piece : s.width, s.width - x);
            drawTileNumbers(n, x, y, s.samples.data() + y * s.width + x,
                            static_cast<size_t>(count));
        }
    }
    return s;
}

// Tile t's box in the specimen: centred on the tile's area, one font pixel of
// margin around digits of 5 x 7 font pixels, one apart.
Rect numberBox(const TileNumbers& n, int64_t t) {
    const int64_t digits = static_cast<int64_t>(std::to_string(t).size());
    Rect box;
    box.width = (6 * digits + 1) * n.scale;
    box.height = 9 * n.scale;
    // Tile 0 shows the bottom-right corner of the specimen; the next tile of
    // a grid row lies stepX further left, the next grid row stepY higher.
    const int64_t areaLeft = n.stepX * (n.gridX - 1 - t % n.gridX);
    const int64_t areaTop = n.stepY * (n.gridY - 1 - t / n.gridX);
    box.left = areaLeft + n.tileWidth / 2 - box.width / 2;
    box.top = areaTop + n.tileHeight / 2 - box.height / 2;
    return box;
}

struct Geometry {
    int64_t gridX, gridY, width, height, overlap, scale;
};

TEST(TileNumbers, OneWholeBoxPerCellWhateverTheOverlap) {
    const Geometry cases[] = {
        {4, 3, 256, 256, 10, 12},  // the demo
        {3, 2, 120, 90, 0, 5},     // abutting tiles
        {5, 2, 200, 150, 60, 3},   // neighbours' numbers reach into each tile
        {12, 1, 300, 40, 33, 1},   // two-digit numbers, the smallest font
        {2, 2, 30, 17, 0, 0},      // too small for a number: nothing drawn
    };
    for (const Geometry& g : cases) {
        SCOPED_TRACE(std::to_string(g.gridX) + "x" + std::to_string(g.gridY) + " of " +
                     std::to_string(g.width) + "x" + std::to_string(g.height) + ", overlap " +
                     std::to_string(g.overlap));
        const TileNumbers n = tileNumbers(g.gridX, g.gridY, g.width, g.height, g.overlap);
        ASSERT_EQ(n.scale, g.scale);
        const Specimen whole = drawSpecimen(n, 0);
        // A number belongs to the specimen, not to a tile: cut anywhere, the
        // same samples.
        for (const int64_t piece : {1, 37}) {
            EXPECT_EQ(drawSpecimen(n, piece).samples, whole.samples) << "in pieces of " << piece;
        }
        std::vector<uint16_t> rest = whole.samples;
        for (int64_t t = 0; t < g.gridX * g.gridY && n.scale > 0; ++t) {
            const Rect box = numberBox(n, t);
            for (int64_t y = box.top; y < box.top + box.height; ++y) {
                for (int64_t x = box.left; x < box.left + box.width; ++x) {
                    const uint16_t v = whole.at(x, y);
                    ASSERT_TRUE(v == kStroke || v == kBox)
                        << "tile " << t << ": " << v << " at " << x << "," << y;
                    rest[static_cast<size_t>(y * whole.width + x)] = kUntouched;
                }
            }
            // The margin is box, not stroke.
            EXPECT_EQ(whole.at(box.left, box.top), kBox) << "tile " << t;
            EXPECT_EQ(whole.at(box.left + box.width - 1, box.top + box.height - 1), kBox);
        }
        EXPECT_EQ(rest, std::vector<uint16_t>(rest.size(), kUntouched))
            << "something drawn outside the boxes";
    }
}

// The centre of font pixel (column c, row r) of the number's digit d.
uint16_t fontPixel(const Specimen& s, const Rect& box, int64_t scale, int64_t d, int64_t c,
                   int64_t r) {
    return s.at(box.left + (1 + 6 * d + c) * scale + scale / 2,
                box.top + (1 + r) * scale + scale / 2);
}

TEST(TileNumbers, DigitsStandUprightInTheTilesFrame) {
    const TileNumbers n = tileNumbers(4, 3, 256, 256, 10);
    const Specimen s = drawSpecimen(n, 0);
    const Rect seven = numberBox(n, 7);
    for (int64_t r = 0; r < 7; ++r) {
        for (int64_t c = 0; c < 5; ++c) {
            EXPECT_EQ(fontPixel(s, seven, n.scale, 0, c, r) == kStroke,
                      kSeven[static_cast<size_t>(r)][static_cast<size_t>(c)] == '#')
                << "font pixel " << c << "," << r;
        }
    }
    // Tile 10: a 1 left of a 0, each with its own box column between.
    const Rect ten = numberBox(n, 10);
    EXPECT_EQ(fontPixel(s, ten, n.scale, 0, 2, 0), kStroke);  // the 1's stem, top
    EXPECT_EQ(fontPixel(s, ten, n.scale, 0, 0, 0), kBox);
    EXPECT_EQ(fontPixel(s, ten, n.scale, 1, 0, 0), kBox);  // the 0's round top
    EXPECT_EQ(fontPixel(s, ten, n.scale, 1, 1, 0), kStroke);
    EXPECT_EQ(fontPixel(s, ten, n.scale, 1, 0, 3), kStroke);
}

TEST(TileNumbers, StitchedAsTheReadmeShowsThem) {
    // 4 x 2 tiles of 120 x 90, overlap 10: steps 108 and 81.
    TempDir dir;
    const ToolRun made =
        runProgram({QUILTRA_MONTAGE_BINARY, dir.file("tiles"), "--grid", "4", "2", "--tile", "120",
                    "90", "--pages", "2", "--overlap", "10", "--mark"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find(", numbered"), std::string::npos) << made.out;
    const ToolRun run = runTool({dir.file("stack.tif"), dir.file("tiles")});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    bool ok = false;
    const StackImage stack = readStackFile(dir.file("stack.tif"), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(stack.width, 90 + 81);
    ASSERT_EQ(stack.length, 120 + 3 * 108);
    const TileNumbers n = tileNumbers(4, 2, 120, 90, 10);
    ASSERT_EQ(n.scale, 4);
    for (int64_t t = 0; t < 8; ++t) {
        // In the stack tile 0 lies in the top-right corner, the tiles of a
        // grid row follow downward and the grid rows leftward; each tile's
        // first row is the left column of its area, its first column the
        // bottom row.
        const int64_t areaTop = 108 * (t % 4);
        const int64_t areaLeft = stack.width - 90 - 81 * (t / 4);
        // The box inside the tile, as in the tile file: centred, upright.
        const int64_t boxLeft = 60 - 7 * 4 / 2;
        const int64_t boxTop = 45 - 9 * 4 / 2;
        auto inStack = [&](int64_t l, int64_t k) {
            const int64_t row = areaTop + 120 - 1 - l;
            const int64_t column = areaLeft + k;
            return stack.pages[1][static_cast<size_t>(row * stack.width + column)];
        };
        SCOPED_TRACE("tile " + std::to_string(t));
        EXPECT_EQ(inStack(boxLeft, boxTop), kBox);
        EXPECT_EQ(inStack(boxLeft + 27, boxTop + 35), kBox);
        if (t == 7) {
            for (int64_t r = 0; r < 7; ++r) {
                for (int64_t c = 0; c < 5; ++c) {
                    EXPECT_EQ(inStack(boxLeft + 4 + 4 * c + 2, boxTop + 4 + 4 * r + 2) == kStroke,
                              kSeven[static_cast<size_t>(r)][static_cast<size_t>(c)] == '#')
                        << "font pixel " << c << "," << r;
                }
            }
            // Turned: the 7's bar is a column of strokes on the left of its
            // box in the stack, the top of the digit pointing left.
            const int64_t barColumn = areaLeft + boxTop + 4 + 2;
            for (int64_t row = areaTop + 119 - (boxLeft + 4); row > areaTop + 119 - (boxLeft + 24);
                 --row) {
                EXPECT_EQ(stack.pages[0][static_cast<size_t>(row * stack.width + barColumn)],
                          kStroke)
                    << "stack row " << row;
            }
        }
    }
}

}  // namespace
