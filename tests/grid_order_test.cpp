// The sixteen grid orders on a 3 x 2 grid, written out by hand, the default
// against the original rule, and the option values.
#include "mosaic/grid_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// 3 x 2 makes the number of columns differ from the number of rows, so an order that swapped them
// would fail.
constexpr int32_t kX = 3;
constexpr int32_t kY = 2;

using Layout = int[kY][kX];  // tile number per cell, row 0 on top, as the tiles lie

// One of the sixteen orders: the corner tile 0 sits in, whether numbers run along rows or columns,
// whether every other line runs back, and the cell each tile number must land in.
struct OrderCase {
    StartCorner start;
    GridDirection by;
    bool snake;
    Layout expected;
};

constexpr StartCorner TL = StartCorner::kTopLeft;
constexpr StartCorner TR = StartCorner::kTopRight;
constexpr StartCorner BL = StartCorner::kBottomLeft;
constexpr StartCorner BR = StartCorner::kBottomRight;
constexpr GridDirection kRows = GridDirection::kRows;
constexpr GridDirection kColumns = GridDirection::kColumns;

// clang-format off
const OrderCase kOrders[] = {
    {TL, kRows, false,    {{0, 1, 2},
                           {3, 4, 5}}},
    {TR, kRows, false,    {{2, 1, 0},
                           {5, 4, 3}}},
    {BL, kRows, false,    {{3, 4, 5},
                           {0, 1, 2}}},
    {BR, kRows, false,    {{5, 4, 3},
                           {2, 1, 0}}},
    {TL, kRows, true,     {{0, 1, 2},
                           {5, 4, 3}}},
    {TR, kRows, true,     {{2, 1, 0},
                           {3, 4, 5}}},
    {BL, kRows, true,     {{5, 4, 3},
                           {0, 1, 2}}},
    {BR, kRows, true,     {{3, 4, 5},
                           {2, 1, 0}}},
    {TL, kColumns, false, {{0, 2, 4},
                           {1, 3, 5}}},
    {TR, kColumns, false, {{4, 2, 0},
                           {5, 3, 1}}},
    {BL, kColumns, false, {{1, 3, 5},
                           {0, 2, 4}}},
    {BR, kColumns, false, {{5, 3, 1},
                           {4, 2, 0}}},
    {TL, kColumns, true,  {{0, 3, 4},
                           {1, 2, 5}}},
    {TR, kColumns, true,  {{4, 3, 0},
                           {5, 2, 1}}},
    {BL, kColumns, true,  {{1, 2, 5},
                           {0, 3, 4}}},
    {BR, kColumns, true,  {{5, 2, 1},
                           {4, 3, 0}}},
};
// clang-format on

std::string describe(const OrderCase& c) {
    // Builds the label for failure messages from the tool's own names, so the option text for each
    // order is exercised as well.
    return std::string(startCornerName(c.start)) + " " + gridDirectionName(c.by) +
           (c.snake ? " snake" : "");
}

// For every order, each tile number from 0 to 5 must land inside the grid, in a cell no other
// number has taken, and in the cell the table gives. The number one past the last tile must be
// refused.
TEST(GridOrder, SixteenOrdersOnThreeByTwo) {
    for (const OrderCase& c : kOrders) {
        const GridOrder order{c.start, c.by, c.snake};
        // -1 marks a cell as not yet filled, since tile numbers start at 0.
        Layout got = {{-1, -1, -1}, {-1, -1, -1}};
        for (int n = 0; n < kX * kY; ++n) {
            GridCell cell;
            ASSERT_TRUE(gridCell(order, kX, kY, n, cell)) << describe(c) << " tile " << n;
            ASSERT_GE(cell.column, 0);
            ASSERT_LT(cell.column, kX);
            ASSERT_GE(cell.row, 0);
            ASSERT_LT(cell.row, kY);
            EXPECT_EQ(got[cell.row][cell.column], -1) << describe(c) << ": a cell filled twice";
            got[cell.row][cell.column] = n;
        }
        for (int row = 0; row < kY; ++row) {
            for (int column = 0; column < kX; ++column) {
                EXPECT_EQ(got[row][column], c.expected[row][column])
                    << describe(c) << ", row " << row << ", column " << column;
            }
        }
        GridCell cell;
        EXPECT_FALSE(gridCell(order, kX, kY, kX * kY, cell)) << describe(c);
    }
}

// Tile n at x_pos = n % X, y_pos = n / X, counted from the bottom-right.
TEST(GridOrder, DefaultIsTheOriginalRule) {
    // A default-built GridOrder must place tiles as bottom-right, by rows, no snake. For example,
    // on 3 x 2, tile 4 lands in column 3 - 1 - 4 % 3 = 1 and row 2 - 1 - 4 / 3 = 0, which matches
    // that row of the table.
    const GridOrder order;
    for (int32_t x = 1; x <= 5; ++x) {
        for (int32_t y = 1; y <= 5; ++y) {
            // n is 64-bit because gridCell takes tile numbers of that width.
            for (int64_t n = 0; n < x * y; ++n) {
                GridCell cell;
                ASSERT_TRUE(gridCell(order, x, y, n, cell));
                EXPECT_EQ(cell.column, x - 1 - n % x) << x << "x" << y << " tile " << n;
                EXPECT_EQ(cell.row, y - 1 - n / x) << x << "x" << y << " tile " << n;
            }
        }
    }
}

// A negative tile number, one past the last tile, and a grid with a zero or negative size all
// leave the tile without a cell.
TEST(GridOrder, TilesWithoutACell) {
    const GridOrder order{StartCorner::kTopLeft, GridDirection::kColumns, true};
    GridCell cell;
    EXPECT_FALSE(gridCell(order, 3, 2, -1, cell));
    EXPECT_FALSE(gridCell(order, 3, 2, 6, cell));
    EXPECT_FALSE(gridCell(order, 0, 2, 0, cell));
    EXPECT_FALSE(gridCell(order, 3, -1, 0, cell));
    EXPECT_FALSE(gridCell(order, INT32_MIN, INT32_MIN, 0, cell));
    // The largest grid, its last tile: no 32-bit product on the way.
    const int64_t last = int64_t{INT32_MAX} * INT32_MAX - 1;
    ASSERT_TRUE(gridCell(order, INT32_MAX, INT32_MAX, last, cell));
    // INT32_MAX columns, an odd count, so the last one runs down like the first.
    EXPECT_EQ(cell.column, INT32_MAX - 1);
    // Starting top-left, columns run downward, so the last tile of that last column reaches the
    // bottom row, INT32_MAX - 1.
    EXPECT_EQ(cell.row, INT32_MAX - 1);
    EXPECT_FALSE(gridCell(order, INT32_MAX, INT32_MAX, last + 1, cell));
}

TEST(GridOrder, OptionValues) {
    const struct {
        const char* text;
        StartCorner corner;
    } corners[] = {{"top-left", TL}, {"top-right", TR}, {"bottom-left", BL}, {"bottom-right", BR}};
    for (const auto& c : corners) {
        // Starts from a corner other than the expected one, so a parse that did not write its
        // output would fail.
        StartCorner parsed = c.corner == TL ? BR : TL;
        EXPECT_TRUE(parseStartCorner(c.text, parsed)) << c.text;
        EXPECT_EQ(parsed, c.corner) << c.text;
        EXPECT_STREQ(startCornerName(c.corner), c.text);
    }
    GridDirection direction = kColumns;
    EXPECT_TRUE(parseGridDirection("rows", direction));
    EXPECT_EQ(direction, kRows);
    EXPECT_TRUE(parseGridDirection("columns", direction));
    EXPECT_EQ(direction, kColumns);

    // Only the exact lowercase hyphenated words are accepted: no other case, no other separator,
    // no trailing blank. A refusal leaves the output as it was.
    for (const char* bad : {"", "Top-Left", "top_left", "topleft", "top-left ", "left-top"}) {
        StartCorner parsed = TR;
        EXPECT_FALSE(parseStartCorner(bad, parsed)) << bad;
        EXPECT_EQ(parsed, TR) << bad;
    }
    // The same holds for the direction: singular, capitalised or abbreviated forms and a trailing
    // newline are all refused, and the output is left unchanged.
    for (const char* bad : {"", "row", "Rows", "cols", "columns\n"}) {
        GridDirection parsed = kColumns;
        EXPECT_FALSE(parseGridDirection(bad, parsed)) << bad;
        EXPECT_EQ(parsed, kColumns) << bad;
    }
}

}  // namespace
