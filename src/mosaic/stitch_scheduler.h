// The one scheduler of the stitch; see stitch_scheduler.cpp for its rules.
// Internal to the stitch: stitchPages calls it.
#pragma once

#include "common/page_damage.h"
#include "common/tile_list.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/stitch_plan.h"

// The stitch on `memory.workers` threads (the calling one among them, so 1
// runs no worker thread at all), with stitchPages' contract.
StitchStatus runStitch(const StitchPlan& plan, const TileList& tiles, StitchMemory& memory,
                       bool pagesInOrder, const BandSink& sink, const PagesDone& pagesDone,
                       DamageList& damage);
