// --dry-run: after the check pass, instead of the stitch, a listing on
// standard output of the stack that would be written, the memory it would
// take, each tile's place, and a small map of the grid as it lands in the
// stack, so that the order and the turn can be checked before a long run.
// With positions there is no grid to draw; `positions`, when not empty, is
// the text --positions-out would write, listed last. A BigTIFF adds its
// file's size, an OME-Zarr store the bytes of each level's chunks and the
// memory its writer holds.
#pragma once

#include <string>

#include "common/tile_list.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/stitch_plan.h"
#include "run/output_options.h"
#include "stack/stack_format.h"
#include "stack/zarr_layout.h"

// The output a real run would make: its format, the stack's metadata (for
// the BigTIFF's size) and the store's layout (for ome-zarr).
struct DryRunOutput {
    OutputFormat format = OutputFormat::kImagej;
    StackMetadata metadata;
    ZarrLayout zarr;
};

void printDryRun(const std::string& prefix, const TileList& tiles, const StitchPlan& plan,
                 const StitchMemory& memory, const std::string& positions,
                 const DryRunOutput& output);
