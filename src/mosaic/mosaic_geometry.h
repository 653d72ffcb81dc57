// Where tiles land: pitches, the mosaic's extent and the stack position of a
// tile page, all in 64-bit arithmetic that saturates instead of overflowing
// (a saturated value is always far outside any stack).
//
// In the tiles' own orientation (x along a row, y down a page) the first tile
// sits at the bottom-right of the mosaic and later tiles step left, then up.
// The stack is the mosaic turned a quarter turn counter-clockwise: mosaic x
// becomes stack row (stackLength - 1 - x) and mosaic y becomes stack column.
#pragma once

#include <cstdint>

#include "common/grid_settings.h"
#include "mosaic/tile_origin.h"

// Settings that keep every sample inside the stack.
bool usableGrid(const GridSettings& grid);

// (100 - overlap) * tileSize / 100, truncated toward zero.
int64_t tilePitch(int32_t overlap, int64_t tileSize);

struct MosaicExtent {
    int64_t mosaicWidth = 0;   // becomes the stack's length (rows per page)
    int64_t mosaicHeight = 0;  // becomes the stack's width (samples per row)
};

// Fixed from the first page of the first tile.
MosaicExtent mosaicExtent(const GridSettings& grid, int64_t tileWidth, int64_t tileHeight);

// The part of one tile page that lands inside the stack, and where. topRow
// and leftColumn are the stack row and column of tile sample (0, 0), which
// may lie outside the stack; tile column l, row k lands, by the turn, in
//   ccw   row topRow - l, column leftColumn + k
//   none  row topRow + k, column leftColumn + l
//   cw    row topRow + l, column leftColumn - k
//   180   row topRow - k, column leftColumn - l
struct PageLanding {
    Turn turn = Turn::kCounterClockwise;
    int64_t topRow = 0;
    int64_t leftColumn = 0;
    int64_t columnBegin = 0;  // tile columns [columnBegin, columnEnd) land
    int64_t columnEnd = 0;
    int64_t rowBegin = 0;  // tile rows [rowBegin, rowEnd) land
    int64_t rowEnd = 0;

    bool empty() const { return columnBegin >= columnEnd || rowBegin >= rowEnd; }
};

// Grid cell (xPos, yPos) of a usable grid, for a page of the given size placed
// with the pitch of its own size, clipped to a stack of stackWidth x stackLength.
PageLanding pageLanding(const GridSettings& grid, int64_t xPos, int64_t yPos, int64_t tileWidth,
                        int64_t tileHeight, int64_t stackWidth, int64_t stackLength);

// A page of the given size with its top-left sample at `origin` in a mosaic
// of mosaicWidth x mosaicHeight, turned into the stack as `turn` says, and
// clipped to it. An origin far outside (saturated) lands nowhere.
PageLanding turnedLanding(Turn turn, const TileOrigin& origin, int64_t tileWidth,
                          int64_t tileHeight, int64_t mosaicWidth, int64_t mosaicHeight);

// The stack rows [firstRow, endRow) and columns [firstColumn, endColumn) a
// landing that is not empty covers: in every turn a whole rectangle.
struct StackRect {
    int64_t firstRow = 0;
    int64_t endRow = 0;
    int64_t firstColumn = 0;
    int64_t endColumn = 0;
};

StackRect landingStackRect(const PageLanding& landing);

// The landing cut in two at stack row `row`: `before` lands in the rows
// above it, `after` in it and below. Either may be empty.
void splitLandingAtRow(const PageLanding& landing, int64_t row, PageLanding& before,
                       PageLanding& after);

// The landing cut in two at stack column `column`: `before` lands in the
// columns left of it, `after` in it and right of it. Either may be empty.
void splitLandingAtColumn(const PageLanding& landing, int64_t column, PageLanding& before,
                          PageLanding& after);
