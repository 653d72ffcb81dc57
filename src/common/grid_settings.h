// The montage grid: tiles per grid row, grid rows, and the percent of a tile
// shared with its neighbour. Filled from the command line or the montage
// description file; all 0 until something assigns them.
#pragma once

#include <cstdint>

struct GridSettings {
    int32_t x_size = 0;
    int32_t y_size = 0;
    int32_t overlap = 0;
};
