// Every output is made the same way: the stitch hands its final rows to the
// output's writer while the live progress line follows the pages done.
#pragma once

#include <cstdint>

#include "common/page_damage.h"
#include "common/tile_list.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/stitch_plan.h"
#include "run/progress_line.h"

// Stitches the plan's pages into `writer`, anything with
// writeRows(page, firstRow, samples, rows).
template <typename Writer>
StitchStatus stitchInto(Writer& writer, const StitchPlan& plan, const TileList& tiles,
                        StitchMemory& memory, bool pagesInOrder, uint64_t pageBytes, bool quiet,
                        DamageList& damage) {
    ProgressLine progress(plan.firstPage, plan.endPage, pageBytes, !quiet);
    const StitchStatus stitched = stitchPages(
        plan, tiles, memory, pagesInOrder,
        [&writer](int32_t page, int64_t firstRow, const uint16_t* samples, int64_t rows) {
            return writer.writeRows(page, firstRow, samples, rows);
        },
        [&progress](int32_t done) { progress.pagesDone(done); }, damage);
    progress.erase();
    return stitched;
}

// A stitch that ran short of memory or descriptors: its message, and the
// status the run ends with; 0 for any other outcome.
int reportStitchShortage(StitchStatus stitched);
