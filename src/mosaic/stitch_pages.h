// The stitch pass: makes the stack's pages from the planned tiles and hands
// their rows on as soon as no later tile can touch them.
//
// With the quarter turn a tile covers a run of whole stack rows, so within a
// page the tiles are placed in order of their first stack row (sweep_plan.h),
// and a page's open rows, about one tile's width of them whatever the number
// of pages, grid columns or rows, are held in a ring (stitch_rings.h).
// Several pages are made in one sweep when their rings fit the budget, so
// that each tile is opened once per sweep, not once per page. One scheduler
// (stitch_scheduler.cpp) runs it on the calling thread alone or with worker
// threads besides; the bytes are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/page_damage.h"
#include "common/tile_list.h"
#include "mosaic/read_page.h"
#include "mosaic/stitch_plan.h"
#include "mosaic/tiff_handle.h"
#include "platform/zeroed_memory.h"

// What the stitch works with: its threads, the decode buffer of the calling
// thread, and the tiles the check pass leaves open for it (the first few of
// the plan, as many as keepOpenTiles allows), so that they are not opened
// twice. `reserved` is a band of one tile's width, had in the check pass so
// that a stack the stitch cannot make is refused before the output is
// touched; the stitch lets go of it as it makes its rings.
struct StitchMemory {
    int workers = 1;       // decoding threads, the calling one among them
    int64_t bandRows = 0;  // a band: one tile's width of stack rows
    ZeroedMemory reserved;
    DecodeBuffer decode;
    std::vector<TiffHandle> openTiles;  // by plan index
};

// How many tiles stay open from the check pass on: a few hundred at most,
// fewer where the process may open fewer files.
size_t keepOpenTiles();

// The first band, the stack rows the first page of the first tile covers
// (its width with a quarter turn, its height without; later tiles may need
// more, and get it); false when it cannot be had. Called once the plan's
// stack is fixed.
bool reserveStitchMemory(const StitchPlan& plan, int64_t firstPageRows, StitchMemory& memory);

// The rings' memory the stitch will take for a regular output file, with
// `memory.workers` threads: what --dry-run reports. Decode buffers come on top.
uint64_t stitchBandBytes(const StitchPlan& plan, const StitchMemory& memory);

// Whether the calling thread, beside `workers` workers, leaves them the
// units with a page that holds `decodeBytes` (pageDecodeBytes) while it
// decodes: those that decode in one long call, during which it would write
// no row.
bool leftToWorkers(size_t workers, uint64_t decodeBytes);

// How many threads the stitch runs for `workers` wanted, the calling one
// among them: fewer, down to half, where those that decode would hold so
// large a strip or TIFF tile each that together they would pass the
// decoding budget. The calling thread counts among them unless it leaves
// such pages to the workers.
int stitchThreads(const StitchPlan& plan, int workers);

// Takes the final rows [firstRow, firstRow + rows) of a page of the plan's
// range; false when they cannot be written. Within a page rows come in
// ascending order; with `pagesInOrder` the pages come one after the other
// too. PagesDone gets `pagesDone` when pages [plan.firstPage, pagesDone)
// are complete.
using BandSink =
    std::function<bool(int32_t page, int64_t firstRow, const uint16_t* samples, int64_t rows)>;
using PagesDone = std::function<void(int32_t pagesDone)>;

// kNoDescriptors: a tile could not be opened for want of file descriptors,
// even after the stitch made do with fewer threads and kept tiles.
enum class StitchStatus { kDone, kNoMemory, kNoDescriptors, kSinkFailed };

// Damage is listed in tile order, then page order.
StitchStatus stitchPages(const StitchPlan& plan, const TileList& tiles, StitchMemory& memory,
                         bool pagesInOrder, const BandSink& sink, const PagesDone& pagesDone,
                         DamageList& damage);
