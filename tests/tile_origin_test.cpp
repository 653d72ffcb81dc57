// Grid origins from the pitch rule, and the four turns: the default against
// the original rule, each turn of one asymmetric image written out by hand.
#include "mosaic/tile_origin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "mosaic/grid_order.h"

namespace {

// Each case's expected origin is the cell index times the pitch, (100 - overlap) * size / 100
// truncated toward zero. With overlap 25 and width 4 the pitch is 75 * 4 / 100 = 3, so column 3
// starts at 9; with overlap -50 the pitch exceeds the tile and leaves gaps.
TEST(TileOrigin, GridOriginsFollowThePitchRule) {
    const struct {
        int32_t overlap;
        int64_t width, height;
        GridCell cell;
        int64_t x, y;
    } cases[] = {
        {25, 4, 3, {1, 1}, 3, 2},  // 75 * 4 / 100 = 3, 75 * 3 / 100 = 2 (truncated)
        {25, 4, 3, {0, 0}, 0, 0},
        {25, 4, 3, {3, 2}, 9, 4},
        {0, 4, 3, {1, 1}, 4, 3},    // abutting
        {100, 4, 3, {5, 7}, 0, 0},  // every tile on the same area
        {-50, 4, 3, {1, 1}, 6, 4},  // gaps
        {10, 1000, 7, {2, 3}, 1800, 18},
        {101, 150, 50, {1, 1}, -1, 0},  // -150 / 100 truncates toward zero
    };
    for (const auto& c : cases) {
        // Cell {5, 7} lies outside this 4 x 4 grid and still gets an origin, so here the grid's
        // size does not bound the cell.
        const GridSettings grid{4, 4, c.overlap};
        const TileOrigin origin = gridTileOrigin(grid, c.cell, c.width, c.height);
        EXPECT_EQ(origin.x, c.x) << "overlap " << c.overlap << ", column " << c.cell.column;
        EXPECT_EQ(origin.y, c.y) << "overlap " << c.overlap << ", row " << c.cell.row;
    }
    // Far past any stack, but no overflow.
    const GridSettings wild{2, 2, std::numeric_limits<int32_t>::min()};
    // With overlap at the int32 minimum, 100 - overlap is 2147483748; times a width of 2^40 and a
    // cell index of 2^40 that passes int64, so the expected result is the saturated maximum, not a
    // wrapped value.
    const TileOrigin far = gridTileOrigin(wild, GridCell{int64_t{1} << 40, int64_t{1} << 40},
                                          int64_t{1} << 40, int64_t{1} << 40);
    EXPECT_EQ(far.x, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(far.y, std::numeric_limits<int64_t>::max());
}

// The worked example of the original rule: a 2 x 2 grid, overlap 25, tiles 4
// wide and 3 high; each tile's four corners, tile (column, row) to stack
// (row, column).
TEST(TileOrigin, DefaultOrderAndTurnGiveTheOriginalPlacement) {
    const GridSettings grid{2, 2, 25};
    // The union of the four tiles: x origins 0 and 3 plus width 4 give 7, and y origins 0 and 2
    // plus height 3 give 5.
    const int64_t mosaicWidth = 7;
    const int64_t mosaicHeight = 5;
    // A quarter turn swaps the axes, so the stack is 5 wide (the mosaic's height) and 7 long.
    const StackSize size = turnedStackSize(Turn::kCounterClockwise, mosaicWidth, mosaicHeight);
    EXPECT_EQ(size.width, 5);
    EXPECT_EQ(size.length, 7);
    const struct {
        int64_t row, column;
    } corners[4][4] = {
        {{3, 2}, {0, 2}, {3, 4}, {0, 4}},
        {{6, 2}, {3, 2}, {6, 4}, {3, 4}},
        {{3, 0}, {0, 0}, {3, 2}, {0, 2}},
        {{6, 0}, {3, 0}, {6, 2}, {3, 2}},
    };
    // Offsets to each tile's first and last sample in x and y, which are width - 1 and height - 1
    // rather than the width and height.
    const int64_t tileCorners[4][2] = {{0, 0}, {3, 0}, {0, 2}, {3, 2}};  // (l, k)
    for (int n = 0; n < 4; ++n) {
        GridCell cell;
        // Read back from the expected corners, the default order puts tile 0 at cell (1, 1), tile
        // 1 at (0, 1), tile 2 at (1, 0) and tile 3 at (0, 0).
        ASSERT_TRUE(gridCell(GridOrder{}, grid.x_size, grid.y_size, n, cell));
        const TileOrigin origin = gridTileOrigin(grid, cell, 4, 3);
        for (int corner = 0; corner < 4; ++corner) {
            // For tile 0's first corner, the mosaic point (3, 2) goes to row 7 - 1 - 3 = 3 and
            // column 2, which matches the table.
            const StackPosition at =
                stackPosition(Turn::kCounterClockwise, mosaicWidth, mosaicHeight,
                              origin.x + tileCorners[corner][0], origin.y + tileCorners[corner][1]);
            EXPECT_EQ(at.row, corners[n][corner].row) << "tile " << n << " corner " << corner;
            EXPECT_EQ(at.column, corners[n][corner].column) << "tile " << n << " corner " << corner;
        }
    }
}

// Every point of every mosaic up to 6 x 6 is checked against the closed form row = width - 1 - x,
// column = y.
TEST(TileOrigin, CounterClockwiseIsTheOriginalTurn) {
    for (int64_t width = 1; width <= 6; ++width) {
        for (int64_t height = 1; height <= 6; ++height) {
            const StackSize size = turnedStackSize(Turn::kCounterClockwise, width, height);
            EXPECT_EQ(size.width, height);
            EXPECT_EQ(size.length, width);
            for (int64_t x = 0; x < width; ++x) {
                for (int64_t y = 0; y < height; ++y) {
                    const StackPosition at =
                        stackPosition(Turn::kCounterClockwise, width, height, x, y);
                    EXPECT_EQ(at.row, width - 1 - x);
                    EXPECT_EQ(at.column, y);
                }
            }
        }
    }
}

// A mosaic 3 wide and 2 high, every sample different:
//   1 2 3
//   4 5 6
TEST(TileOrigin, FourTurnsOfAnAsymmetricImage) {
    const int64_t width = 3;
    const int64_t height = 2;
    const int mosaic[2][3] = {{1, 2, 3}, {4, 5, 6}};
    const struct {
        Turn turn;
        int64_t stackWidth, stackLength;
        std::vector<int> stack;  // row by row
    } cases[] = {
        {Turn::kNone,
         3,
         2,
         {1, 2, 3,  //
          4, 5, 6}},
        {Turn::kCounterClockwise,
         2,
         3,
         {3, 6,  //
          2, 5,  //
          1, 4}},
        {Turn::kClockwise,
         2,
         3,
         {4, 1,  //
          5, 2,  //
          6, 3}},
        {Turn::kHalf,
         3,
         2,
         {6, 5, 4,  //
          3, 2, 1}},
    };
    for (const auto& c : cases) {
        const StackSize size = turnedStackSize(c.turn, width, height);
        ASSERT_EQ(size.width, c.stackWidth) << turnName(c.turn);
        ASSERT_EQ(size.length, c.stackLength) << turnName(c.turn);
        // Slots start at 0, which no sample holds, so a turn that sent two samples to one slot
        // would leave a zero and fail the comparison.
        std::vector<int> stack(static_cast<size_t>(size.width * size.length), 0);
        for (int64_t y = 0; y < height; ++y) {
            for (int64_t x = 0; x < width; ++x) {
                const StackPosition at = stackPosition(c.turn, width, height, x, y);
                // The range checks come before the write, so a position outside the stack stops
                // the case instead of indexing past the vector.
                ASSERT_GE(at.row, 0) << turnName(c.turn);
                ASSERT_LT(at.row, size.length) << turnName(c.turn);
                ASSERT_GE(at.column, 0) << turnName(c.turn);
                ASSERT_LT(at.column, size.width) << turnName(c.turn);
                // Row-major placement, matching the row-by-row layout of each expected stack.
                stack[static_cast<size_t>(at.row * size.width + at.column)] = mosaic[y][x];
            }
        }
        EXPECT_EQ(stack, c.stack) << turnName(c.turn);
    }
}

TEST(TileOrigin, TurnOptionValues) {
    const struct {
        const char* text;
        Turn turn;
    } turns[] = {{"ccw", Turn::kCounterClockwise},
                 {"none", Turn::kNone},
                 {"cw", Turn::kClockwise},
                 {"180", Turn::kHalf}};
    for (const auto& t : turns) {
        // Starts from a value other than the expected one, so a pass shows that parseTurn wrote
        // the result.
        Turn parsed = t.turn == Turn::kNone ? Turn::kHalf : Turn::kNone;
        EXPECT_TRUE(parseTurn(t.text, parsed)) << t.text;
        EXPECT_EQ(parsed, t.turn) << t.text;
        // turnName gives back exactly the text that parseTurn accepts, so names round-trip.
        EXPECT_STREQ(turnName(t.turn), t.text);
    }
    // Matching is exact: there is no case folding, no trimming and no degree spelling, and the
    // empty string is refused.
    for (const char* bad : {"", "CCW", "90", "-90", "270", "left", "none "}) {
        Turn parsed = Turn::kClockwise;
        EXPECT_FALSE(parseTurn(bad, parsed)) << bad;
        // A refused text leaves the output untouched.
        EXPECT_EQ(parsed, Turn::kClockwise) << bad;
    }
}

}  // namespace
