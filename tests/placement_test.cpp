// The quarter turn and the larger-sample rule: the blocked placement against
// a plain one-sample-at-a-time placement written from the grid formulas, on
// random geometries, plus the pitch and extent arithmetic.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mosaic/mosaic_geometry.h"
#include "mosaic/place_block.h"
#include "stack/stack_format.h"
#include "support/stack_check.h"

namespace {

using Tile = TilePage;

// Holds one output page with `length` rows of `width` samples, the same layout the reference stack
// returns.
struct Stack {
    int64_t width = 0, length = 0;
    std::vector<uint16_t> samples;
};

// Wraps each tile as a single-page TilePages so that expectedStack, the grid-formula placement,
// builds a one-page stack. Only page 0 is kept.
Stack referenceStack(const GridSettings& grid, const std::vector<Tile>& tiles) {
    std::vector<TilePages> pages;
    for (const Tile& t : tiles) {
        pages.push_back({t});
    }
    const StackImage image = expectedStack(grid, pages);
    return Stack{image.width, image.length, image.pages[0]};
}

// The production path, feeding each tile as rectangles of rectW x rectH.
Stack blockedStack(const GridSettings& grid, const std::vector<Tile>& tiles, int64_t rectW,
                   int64_t rectH) {
    Stack stack;
    // The extent comes from the first tile's size alone. Tiles that differ from it still land by
    // their own size in pageLanding below, and parts that fall outside are clipped.
    const MosaicExtent extent = mosaicExtent(grid, tiles[0].width, tiles[0].height);
    // The quarter turn makes the stack's width the mosaic's height and its length the mosaic's
    // width. It must match the reference, or every comparison fails on size.
    stack.width = extent.mosaicHeight;
    stack.length = extent.mosaicWidth;
    // The stack starts zero-filled, so samples that no tile covers stay 0, just as in the
    // reference.
    stack.samples.assign(static_cast<size_t>(stack.width * stack.length), 0);
    for (size_t n = 0; n < tiles.size(); ++n) {
        const Tile& t = tiles[n];
        // Tiles fill the grid row by row. For example, with x_size 3, tile 4 lands at column 1,
        // row 1. When there are fewer tiles than cells, the last cells stay empty.
        const int64_t xPos = static_cast<int64_t>(n) % grid.x_size;
        const int64_t yPos = static_cast<int64_t>(n) / grid.x_size;
        const PageLanding landing =
            pageLanding(grid, xPos, yPos, t.width, t.height, stack.width, stack.length);
        const int64_t width = t.width;
        const int64_t height = t.height;
        for (int64_t y = 0; y < height; y += rectH) {
            for (int64_t x = 0; x < width; x += rectW) {
                DecodedRect rect;
                // Points at the rectangle's first sample inside the tile, with the full tile width
                // as the stride. The rectangle is therefore read in place and never copied.
                rect.samples = t.samples.data() + y * int64_t{t.width} + x;
                rect.stride = static_cast<size_t>(t.width);
                rect.firstRow = y;
                // The last rectangle in each direction is clipped at the tile edge. For example,
                // height 10 with rectH 4 feeds bands of 4, 4 and 2 rows.
                rect.rows = std::min(rectH, height - y);
                rect.firstColumn = x;
                rect.columns = std::min(rectW, width - x);
                // Each piece is placed on its own into the shared stack, so the result must not
                // depend on how the tile was cut up.
                placeRect(stack.samples.data(), stack.width, landing, rect);
            }
        }
    }
    return stack;
}

TEST(Placement, BlockedMatchesReferenceOnRandomGeometries) {
    // The fixed seed makes every round reproducible, and the round number printed on failure
    // identifies it.
    std::mt19937 random(20261216);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    const int overlaps[] = {0, 100, -50, 10, 25, 99, -3};
    for (int round = 0; round < 300; ++round) {
        GridSettings grid;
        grid.x_size = pick(1, 4);
        grid.y_size = pick(1, 4);
        // The first seven rounds always try the listed overlaps (0, 100, negative and odd
        // percentages) before the random ones start.
        grid.overlap = round < 7 ? overlaps[round] : pick(-60, 100);
        const int cells = grid.x_size * grid.y_size;
        const int tileCount = pick(1, cells);
        const int64_t width = pick(1, 40);
        const int64_t height = pick(1, 40);
        std::vector<Tile> tiles;
        for (int n = 0; n < tileCount; ++n) {
            Tile t;
            // Later tiles sometimes smaller or larger than the first: larger ones clip.
            const bool odd = n > 0 && pick(0, 3) == 0;
            t.width = static_cast<uint32_t>(odd ? pick(1, 50) : width);
            t.height = static_cast<uint32_t>(odd ? pick(1, 50) : height);
            t.samples.resize(size_t{t.width} * t.height);
            for (uint16_t& s : t.samples) {
                s = static_cast<uint16_t>(pick(0, 65535));
            }
            tiles.push_back(std::move(t));
        }
        const Stack expected = referenceStack(grid, tiles);
        // Half the rounds feed whole rows, since 1 << 20 is wider than any tile here, which is at
        // most 50. The rest feed narrow pieces of 1 to 24 columns. rectH can exceed the tile
        // height, so sometimes a single band covers the tile.
        const int64_t rectW = pick(0, 1) ? 1 << 20 : pick(1, 24);
        const int64_t rectH = pick(1, 70);
        const Stack actual = blockedStack(grid, tiles, rectW, rectH);
        ASSERT_EQ(actual.width, expected.width);
        ASSERT_EQ(actual.length, expected.length);
        ASSERT_EQ(actual.samples, expected.samples)
            << "round " << round << ": grid " << grid.x_size << "x" << grid.y_size << " overlap "
            << grid.overlap << " tile " << width << "x" << height << " rect " << rectW << "x"
            << rectH;
    }
}

// With overlap 100, both 1x1 tiles land on the same sample. The larger value wins in either order.
// As signed 16-bit values, 0x8000 would be the smaller, so this shows the comparison is unsigned.
TEST(Placement, LargerSampleWinsComparedUnsigned) {
    GridSettings grid{2, 1, 100};
    std::vector<Tile> tiles = {{1, 1, {0x7FFF}}, {1, 1, {0x8000}}};
    EXPECT_EQ(blockedStack(grid, tiles, 8, 8).samples, std::vector<uint16_t>{0x8000});
    std::swap(tiles[0], tiles[1]);
    EXPECT_EQ(blockedStack(grid, tiles, 8, 8).samples, std::vector<uint16_t>{0x8000});
}

TEST(Geometry, PitchAndExtent) {
    const struct {
        int32_t overlap;
        int64_t tile;
        int64_t pitch;
    } pitches[] = {{25, 4, 3}, {25, 3, 2}, {0, 7, 7}, {100, 9, 0}, {-50, 4, 6}, {10, 512, 460}};
    for (const auto& c : pitches) {
        EXPECT_EQ(tilePitch(c.overlap, c.tile), c.pitch) << c.overlap << "% of " << c.tile;
    }
    // Each side is (count - 1) * pitch + tile. Width is 4 * 460 + 512 = 2352, and height is 3 *
    // 460 + 512 = 1892.
    const MosaicExtent example = mosaicExtent(GridSettings{5, 4, 10}, 512, 512);
    EXPECT_EQ(example.mosaicWidth, 2352);
    EXPECT_EQ(example.mosaicHeight, 1892);
    // The pitches are 6 across and 4 down, so width is 6 + 4 = 10 and height is 4 + 3 = 7.
    const MosaicExtent negative = mosaicExtent(GridSettings{2, 2, -50}, 4, 3);
    EXPECT_EQ(negative.mosaicWidth, 10);
    EXPECT_EQ(negative.mosaicHeight, 7);
}

// The rows show that a side may reach 2147483647 and that a page must stay below 2^31 samples.
// 46340 squared is 2147395600, which is accepted, while 46341 squared is 2147488281, which is
// refused. The extreme row expects the extent arithmetic to saturate rather than wrap, so it is
// still refused.
TEST(Geometry, StackSizeLimits) {
    const struct {
        GridSettings grid;
        int64_t width, height;
        bool supported;
    } cases[] = {
        {{1, 1, 0}, 46340, 46340, true},   // 2147395600 samples
        {{1, 1, 0}, 46341, 46341, false},  // 2147488281 samples
        {{1, 1, 0}, 2147483647, 1, true},
        {{1, 1, 0}, 2147483648, 1, false},
        {{2147483647, 1, 0}, 2, 1, false},  // width beyond 32 bits
        {{2147483647, 2147483647, -2147483647 - 1}, 4294967295, 4294967295, false},  // saturates
        {{3, 3, 100}, 1000, 1000, true},
    };
    for (const auto& c : cases) {
        const MosaicExtent extent = mosaicExtent(c.grid, c.width, c.height);
        // The turn: the mosaic's height is the stack's width.
        EXPECT_EQ(stackSizeSupported(extent.mosaicHeight, extent.mosaicWidth, 1), c.supported)
            << c.width << "x" << c.height;
    }
}

}  // namespace

// Placing a landing cut at any stack column, piece by piece, gives what the
// whole landing gives, in every turn; the pieces keep to their side of the cut.
TEST(Placement, LandingCutAtAColumnPlacesTheSame) {
    std::mt19937 random(20261217);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    // round % 4 cycles through the four turns, so each turn gets 100 rounds.
    const Turn turns[] = {Turn::kCounterClockwise, Turn::kNone, Turn::kClockwise, Turn::kHalf};
    for (int round = 0; round < 400; ++round) {
        const Turn turn = turns[round % 4];
        const int64_t tileWidth = pick(1, 40);
        const int64_t tileHeight = pick(1, 40);
        const int64_t mosaicWidth = pick(1, 60);
        const int64_t mosaicHeight = pick(1, 60);
        // Origins can be negative or lie beyond the mosaic, so the landing clips on any side.
        const TileOrigin origin{pick(-20, 50), pick(-20, 50)};
        const PageLanding landing =
            turnedLanding(turn, origin, tileWidth, tileHeight, mosaicWidth, mosaicHeight);
        const bool quarter = turn == Turn::kCounterClockwise || turn == Turn::kClockwise;
        // Quarter turns swap the mosaic's sides for the stack's, while no turn and a half turn
        // keep them.
        const int64_t stackWidth = quarter ? mosaicHeight : mosaicWidth;
        const int64_t stackLength = quarter ? mosaicWidth : mosaicHeight;
        std::vector<uint16_t> samples(static_cast<size_t>(tileWidth * tileHeight));
        for (uint16_t& s : samples) {
            // Samples start at 1, so every placed sample differs from the zero fill, and a missed
            // or doubled write shows in the comparison.
            s = static_cast<uint16_t>(pick(1, 65535));
        }
        DecodedRect rect;
        // A random sub-rectangle of at least one row and one column that ends inside the tile.
        rect.firstRow = pick(0, static_cast<int>(tileHeight) - 1);
        rect.rows = pick(1, static_cast<int>(tileHeight - rect.firstRow));
        rect.firstColumn = pick(0, static_cast<int>(tileWidth) - 1);
        rect.columns = pick(1, static_cast<int>(tileWidth - rect.firstColumn));
        rect.stride = static_cast<size_t>(tileWidth);
        rect.samples = samples.data() + rect.firstRow * tileWidth + rect.firstColumn;
        const size_t stackSamples = static_cast<size_t>(stackWidth * stackLength);
        std::vector<uint16_t> whole(stackSamples, 0);
        std::vector<uint16_t> cut(stackSamples, 0);
        placeRect(whole.data(), stackWidth, landing, rect);
        // The cut can fall up to 5 columns outside the stack on either side, which covers cuts
        // that leave one half empty.
        const int64_t column = pick(-5, static_cast<int>(stackWidth) + 5);
        PageLanding left;
        PageLanding right;
        splitLandingAtColumn(landing, column, left, right);
        if (!left.empty()) {
            // endColumn must not pass the cut, so it is one past the last column used.
            EXPECT_LE(landingStackRect(left).endColumn, column) << "round " << round;
        }
        if (!right.empty()) {
            EXPECT_GE(landingStackRect(right).firstColumn, column) << "round " << round;
        }
        // Placing both halves into a fresh zero buffer must give the same result as the single
        // whole placement.
        placeRect(cut.data(), stackWidth, left, rect);
        placeRect(cut.data(), stackWidth, right, rect);
        ASSERT_EQ(cut, whole) << "round " << round << " turn " << static_cast<int>(turn)
                              << " cut at column " << column;
    }
}
