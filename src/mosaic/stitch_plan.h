// What the check pass learns of the tiles and the stitch pass needs: the
// stack's dimensions, and for every tile taken up its grid cell and, for each
// of its pages that has a place in the stack, where libtiff finds the page,
// its header and the reader that decodes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/grid_settings.h"
#include "mosaic/grid_order.h"
#include "mosaic/page_header.h"
#include "mosaic/tile_origin.h"
#include "platform/file_identity.h"

struct PagePlan {
    uint64_t directoryOffset = 0;  // for TIFFSetSubDirectory: no walk from the first page
    // Its size and the reader picked for it: the stitch does not pick again.
    PageHeader header;
    // Nonzero when the page's samples are stored as they are, row after
    // row, from this offset on: then they are read without libtiff.
    uint64_t plainOffset = 0;
};

// How a tile's chain of pages broke: libtiff could not go on from the last
// page read, though its directory does not end the chain.
enum class ChainFault {
    kNone,            // the chain ends where the last page says it does
    kNextPastEnd,     // the next directory lies past the end of the file
    kNextCut,         // the next directory runs past the end of the file
    kNextUnreadable,  // the next directory is in the file, but libtiff cannot read it
    kLastCut,         // the file ends inside the last page's directory
};

struct ChainBreak {
    ChainFault fault = ChainFault::kNone;
    int64_t pagesRead = 0;
    uint64_t at = 0;  // the next directory's offset; for kLastCut, the last page's
    uint64_t fileBytes = 0;
};

struct TilePlan {
    size_t cell = 0;  // index into the tile list (and, in the grid, its number)
    // Where it lies: its grid cell, or with a positions file its origin in the
    // mosaic (shifted so that the union starts at (0, 0)).
    GridCell gridCell;
    TileOrigin origin;
    std::vector<PagePlan> pages;
    // The file that was checked, so that one put in its place since, or the
    // same one rewritten, is not read as if it were.
    FileIdentity checked;
    ChainBreak chain;
};

struct StitchPlan {
    GridSettings grid;
    GridOrder order;
    Turn turn = Turn::kCounterClockwise;
    bool positioned = false;  // origins from a positions file, not the grid
    bool haveStack = false;   // fixed by the first page of the first tile
    int32_t stackWidth = 0;   // the mosaic turned as `turn` says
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

// The mosaic's size before the turn.
inline int64_t mosaicWidthOf(const StitchPlan& plan) {
    return plan.turn == Turn::kCounterClockwise || plan.turn == Turn::kClockwise ? plan.stackLength
                                                                                 : plan.stackWidth;
}

inline int64_t mosaicHeightOf(const StitchPlan& plan) {
    return plan.turn == Turn::kCounterClockwise || plan.turn == Turn::kClockwise ? plan.stackWidth
                                                                                 : plan.stackLength;
}
