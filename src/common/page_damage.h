// Rows of a tile page that should have landed in the stack but could not be
// read: a short file, an offset past its end, a strip or TIFF tile that
// libtiff fails to decode, a file that changed after it was checked.
// Collected while stitching, reported at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct PageDamage {
    size_t tile = 0;       // index into the tile list
    int64_t page = 0;      // from 0 within the tile
    uint64_t rows = 0;     // landing rows not read whole
    bool changed = false;  // the file is no longer the one checked: read as it is now
};

using DamageList = std::vector<PageDamage>;
