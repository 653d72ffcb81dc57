// Where a tile's top-left sample lies in the mosaic, and how the mosaic is
// turned into the stack.
//
// The mosaic is in the tiles' own frame: x along a TIFF row, y down the page,
// (0, 0) its top-left sample. A tile placed at origin (x0, y0) puts its sample
// in column l and row k at mosaic (x0 + l, y0 + k). The stack is the mosaic
// turned as --turn asks; the default, a quarter turn counter-clockwise, is the
// tool's original rule: the mosaic's right edge becomes the stack's top row
// and its top edge the stack's left column.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/grid_settings.h"
#include "mosaic/grid_order.h"

struct TileOrigin {
    int64_t x = 0;  // mosaic column of the tile's sample (0, 0)
    int64_t y = 0;  // mosaic row of it
};

// The origin of grid cell (column, row), counted from the top-left, for a
// tile page of the given size: (stepX * column, stepY * row), each step the
// pitch of that size ((100 - overlap) * size / 100, truncated toward zero; see
// mosaic_geometry.h). Saturates instead of overflowing, so a result past any
// stack stays past it.
TileOrigin gridTileOrigin(const GridSettings& grid, const GridCell& cell, int64_t tileWidth,
                          int64_t tileHeight);

enum class Turn {
    kCounterClockwise,  // "ccw", the default
    kNone,              // "none": the stack is the mosaic as it lies
    kClockwise,         // "cw"
    kHalf,              // "180"
};

// The option values "ccw", "none", "cw", "180". False (and `out` unchanged)
// for anything else.
bool parseTurn(std::string_view text, Turn& out);
const char* turnName(Turn turn);

struct StackSize {
    int64_t width = 0;   // samples per stack row (ImageWidth)
    int64_t length = 0;  // stack rows per page (ImageLength)
};

// A quarter turn either way swaps the mosaic's width and height.
StackSize turnedStackSize(Turn turn, int64_t mosaicWidth, int64_t mosaicHeight);

// The turn as an affine map, so a placer can walk a tile's rows without a
// call per sample: mosaic (x, y) lands in stack row
// rowAtOrigin + rowPerX * x + rowPerY * y and stack column
// columnAtOrigin + columnPerX * x + columnPerY * y. Each "per" is -1, 0 or 1.
struct StackAxes {
    int64_t rowAtOrigin = 0;
    int64_t rowPerX = 0;
    int64_t rowPerY = 0;
    int64_t columnAtOrigin = 0;
    int64_t columnPerX = 0;
    int64_t columnPerY = 0;
};

StackAxes stackAxes(Turn turn, int64_t mosaicWidth, int64_t mosaicHeight);

struct StackPosition {
    int64_t row = 0;
    int64_t column = 0;
};

// Where mosaic sample (x, y), 0 <= x < mosaicWidth and 0 <= y < mosaicHeight,
// lands in the stack of a mosaic of the given size. For ccw:
// row = mosaicWidth - 1 - x, column = y.
StackPosition stackPosition(Turn turn, int64_t mosaicWidth, int64_t mosaicHeight, int64_t x,
                            int64_t y);
