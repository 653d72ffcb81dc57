// Places a decoded rectangle of a tile page into its stack page, turned a
// quarter turn, keeping the larger sample (compared unsigned) where tiles
// overlap. Each tile column becomes one stack row, so the rectangle is
// transposed in small blocks: every stack row receives contiguous runs of
// samples instead of one scattered sample per tile row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mosaic/mosaic_geometry.h"

// A decoded rectangle of a tile page: tile rows [firstRow, firstRow + rows),
// columns [firstColumn, firstColumn + columns); sample (column l, row k) at
// samples[(k - firstRow) * stride + (l - firstColumn)].
struct DecodedRect {
    const uint16_t* samples = nullptr;
    size_t stride = 0;
    int64_t firstRow = 0;
    int64_t rows = 0;
    int64_t firstColumn = 0;
    int64_t columns = 0;
};

// `stackPage` is the first sample of the stack page, `stackWidth` its samples
// per row. Only the part of `rect` inside the landing is placed.
void placeRect(uint16_t* stackPage, int64_t stackWidth, const PageLanding& landing,
               const DecodedRect& rect);
