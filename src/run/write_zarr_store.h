// The stitch pass into an OME-Zarr store (--format ome-zarr): the store's
// writer is the stitch's sink, taking each page's final rows in order on the
// stitch's calling thread.
#pragma once

#include <string>

#include "common/page_damage.h"
#include "common/tile_list.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/stitch_plan.h"
#include "stack/zarr_layout.h"

// The status of the run so far: success, or the messages of a failure
// printed and its status.
int writeZarrStore(const std::string& outputPath, const TileList& tiles, const StitchPlan& plan,
                   const ZarrLayout& layout, StitchMemory& memory, bool quiet, DamageList& damage);
