/*
 * Turns grid cells into mosaic origins and mosaic coordinates into stack coordinates for each of
 * the four turns, with one name table shared by parsing and printing the turn option.
 */
#include "mosaic/tile_origin.h"

#include <limits>

#include "mosaic/mosaic_geometry.h"

namespace {

int64_t multiplySaturated(int64_t a, int64_t b) {
    int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) {
        return product;
    }
    // On overflow the sign of the true product picks the limit: differing signs saturate to the
    // minimum, equal signs to the maximum.
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
}

struct TurnName {
    Turn turn;
    const char* name;
};

// Both lookups scan this table, so a turn missing from it prints as "?" and its name is not
// accepted.
constexpr TurnName kTurnNames[] = {
    {Turn::kCounterClockwise, "ccw"},
    {Turn::kNone, "none"},
    {Turn::kClockwise, "cw"},
    {Turn::kHalf, "180"},
};

bool isQuarterTurn(Turn turn) {
    return turn == Turn::kCounterClockwise || turn == Turn::kClockwise;
}

}  // namespace

TileOrigin gridTileOrigin(const GridSettings& grid, const GridCell& cell, int64_t tileWidth,
                          int64_t tileHeight) {
    TileOrigin origin;
    // For example, a pitch of 90 and column 3 give x = 270.
    origin.x = multiplySaturated(tilePitch(grid.overlap, tileWidth), cell.column);
    origin.y = multiplySaturated(tilePitch(grid.overlap, tileHeight), cell.row);
    return origin;
}

bool parseTurn(std::string_view text, Turn& out) {
    for (const TurnName& entry : kTurnNames) {
        if (text == entry.name) {
            out = entry.turn;
            return true;
        }
    }
    return false;
}

const char* turnName(Turn turn) {
    for (const TurnName& entry : kTurnNames) {
        if (entry.turn == turn) {
            return entry.name;
        }
    }
    return "?";
}

StackSize turnedStackSize(Turn turn, int64_t mosaicWidth, int64_t mosaicHeight) {
    if (isQuarterTurn(turn)) {
        // The stack width is then the mosaic height, and the stack length is its width.
        return StackSize{mosaicHeight, mosaicWidth};
    }
    return StackSize{mosaicWidth, mosaicHeight};
}

StackAxes stackAxes(Turn turn, int64_t mosaicWidth, int64_t mosaicHeight) {
    StackAxes axes;
    switch (turn) {
        case Turn::kCounterClockwise:
            // The right edge goes to the top: x counts rows up from the bottom.
            axes.rowAtOrigin = mosaicWidth - 1;
            axes.rowPerX = -1;
            axes.columnPerY = 1;
            break;
        case Turn::kNone:
            axes.rowPerY = 1;
            axes.columnPerX = 1;
            break;
        case Turn::kClockwise:
            // The top edge goes to the right: y counts columns in from the right.
            axes.rowPerX = 1;
            // So row = x and column = mosaicHeight - 1 - y; with mosaicHeight 8, y = 0 lands in
            // column 7.
            axes.columnAtOrigin = mosaicHeight - 1;
            axes.columnPerY = -1;
            break;
        case Turn::kHalf:
            // A half turn maps (x, y) to row mosaicHeight - 1 - y and column mosaicWidth - 1 - x.
            axes.rowAtOrigin = mosaicHeight - 1;
            axes.rowPerY = -1;
            axes.columnAtOrigin = mosaicWidth - 1;
            axes.columnPerX = -1;
            break;
    }
    return axes;
}

StackPosition stackPosition(Turn turn, int64_t mosaicWidth, int64_t mosaicHeight, int64_t x,
                            int64_t y) {
    const StackAxes axes = stackAxes(turn, mosaicWidth, mosaicHeight);
    StackPosition position;
    // There is no range check: samples outside the mosaic give rows and columns outside the stack.
    position.row = axes.rowAtOrigin + axes.rowPerX * x + axes.rowPerY * y;
    position.column = axes.columnAtOrigin + axes.columnPerX * x + axes.columnPerY * y;
    return position;
}
