// What the check pass learns of the tiles and the stitch pass needs: the
// stack's dimensions, and for every tile taken up its grid cell and, for each
// of its pages that has a place in the stack, where libtiff finds the page,
// its header and the reader that decodes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/grid_settings.h"
#include "mosaic/page_header.h"

struct PagePlan {
    uint64_t directoryOffset = 0;  // for TIFFSetSubDirectory: no walk from the first page
    // Its size and the reader picked for it: the stitch does not pick again.
    PageHeader header;
    // Nonzero when the page's samples are stored as they are, row after
    // row, from this offset on: then they are read without libtiff.
    uint64_t plainOffset = 0;
};

struct TilePlan {
    size_t cell = 0;  // index into the tile list and grid cell
    std::vector<PagePlan> pages;
    // The file that was checked, so that one put in its place since is not
    // read as if it were.
    uint64_t device = 0;
    uint64_t inode = 0;
};

struct StitchPlan {
    GridSettings grid;
    bool haveStack = false;  // fixed by the first page of the first tile
    int32_t stackWidth = 0;  // the mosaic's height: the stack is turned
    int32_t stackLength = 0;
    int32_t pageCount = 0;
    // The pages this run makes, [firstPage, endPage) of the stack's: all of
    // them unless the run is one part of a stack made by several.
    int32_t firstPage = 0;
    int32_t endPage = 0;
    std::vector<TilePlan> tiles;
};

// Bytes per stack row.
inline uint64_t stackRowBytes(const StitchPlan& plan) {
    return uint64_t{static_cast<uint32_t>(plan.stackWidth)} * 2;
}
