// Where a page of a planned tile lands in the plan's stack: its origin from
// the grid (with the pitch of the page's own size) or from the positions
// file, then the plan's turn.
#pragma once

#include <cstdint>

#include "mosaic/mosaic_geometry.h"
#include "mosaic/stitch_plan.h"

TileOrigin tilePageOrigin(const StitchPlan& plan, const TilePlan& tile, int64_t pageWidth,
                          int64_t pageHeight);

PageLanding tilePageLanding(const StitchPlan& plan, const TilePlan& tile, int64_t pageWidth,
                            int64_t pageHeight);

// The stack rows a band must hold for a page of this size: its width with a
// quarter turn, its height without.
int64_t pageStackRows(Turn turn, int64_t pageWidth, int64_t pageHeight);
