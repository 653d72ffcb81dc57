/*
 * Places a tile page in the stack: its origin first, then the plan's turn applied within the whole
 * mosaic's size.
 */
#include "mosaic/tile_landing.h"

TileOrigin tilePageOrigin(const StitchPlan& plan, const TilePlan& tile, int64_t pageWidth,
                          int64_t pageHeight) {
    if (plan.positioned) {
        // Positioned origins ignore the page size, while grid origins scale with it.
        return tile.origin;
    }
    return gridTileOrigin(plan.grid, tile.gridCell, pageWidth, pageHeight);
}

PageLanding tilePageLanding(const StitchPlan& plan, const TilePlan& tile, int64_t pageWidth,
                            int64_t pageHeight) {
    return turnedLanding(plan.turn, tilePageOrigin(plan, tile, pageWidth, pageHeight), pageWidth,
                         pageHeight, mosaicWidthOf(plan), mosaicHeightOf(plan));
}

int64_t pageStackRows(Turn turn, int64_t pageWidth, int64_t pageHeight) {
    // A quarter turn makes page columns into stack rows.
    return turn == Turn::kCounterClockwise || turn == Turn::kClockwise ? pageWidth : pageHeight;
}
