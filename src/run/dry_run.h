// --dry-run: after the check pass, instead of the stitch, a listing on
// standard output of the stack that would be written, the memory it would
// take, each tile's place, and a small map of the grid as it lands in the
// stack, so that the order and the turn can be checked before a long run.
// With positions there is no grid to draw; `positions`, when not empty, is
// the text --positions-out would write, listed last.
#pragma once

#include <string>

#include "common/tile_list.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/stitch_plan.h"

void printDryRun(const std::string& prefix, const TileList& tiles, const StitchPlan& plan,
                 const StitchMemory& memory, const std::string& positions);
