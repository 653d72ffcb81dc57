// One stack made by several processes: --plan N writes the plan beside
// OUTPUT once the tiles are checked, --part K stitches range K into the
// staging file (or the chunk files of its pages into the OME-Zarr store),
// --finish puts the stack in OUTPUT's place (stack_plan.h).
// The tool never starts the parts itself: Slurm, GNU parallel or a user does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/tile_list.h"
#include "mosaic/stitch_plan.h"
#include "stack/stack_format.h"
#include "stack/zarr_layout.h"

// A part count or number as given on the command line: decimal digits only,
// at most INT32_MAX.
bool readPartNumber(const std::string& text, int32_t& number);

// After a check pass that passed: the plan in `parts` ranges, of an
// OME-Zarr store when `zarr` is given. A status.
int writeStackPlan(const std::string& outputPath, const TileList& tiles, const StitchPlan& checked,
                   const StackMetadata& metadata, bool bigTiff,
                   const std::optional<ZarrLayout>& zarr, int32_t parts);

int runStackPart(const std::string& outputPath, int32_t part, bool quiet);

int finishStack(const std::string& outputPath, bool verify);
