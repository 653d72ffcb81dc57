// Each tile's number drawn into the synthetic specimen, upright in the tiles'
// own frame and centred on its grid cell, so that the order of the tiles and
// the quarter turn of a stitched stack can be seen in any viewer.
#pragma once

#include <cstddef>
#include <cstdint>

struct TileNumbers {
    int64_t gridX = 0;
    int64_t gridY = 0;
    int64_t tileWidth = 0;
    int64_t tileHeight = 0;
    int64_t stepX = 0;
    int64_t stepY = 0;
    // Side of one font pixel in samples; 0 when the pitch is too small for a
    // readable number, and nothing is drawn.
    int64_t scale = 0;
};

// The numbers of a montage cut as quiltra-montage cuts it: tile n at grid
// cell (n % gridX, n / gridX), neighbours `overlap` percent apart.
TileNumbers tileNumbers(int64_t gridX, int64_t gridY, int64_t tileWidth, int64_t tileHeight,
                        int64_t overlap);

// Overwrites row[i], the specimen sample at column x + i of row y, for i <
// count where a number lies: 65535 on its strokes, 0 on the box around them.
void drawTileNumbers(const TileNumbers& numbers, int64_t x, int64_t y, uint16_t* row, size_t count);
