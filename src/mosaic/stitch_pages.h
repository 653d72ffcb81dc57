// The stitch pass: makes the stack's pages from the planned tiles in bands of
// stack rows and hands each band on as soon as no later tile can touch it.
//
// With the quarter turn a tile covers a run of whole stack rows, so within a
// page the tiles are placed in order of their first stack row: grid column k
// covers rows [k * stepX, k * stepX + tileWidth), and once it is placed every
// row above the next column's first is final. A band holds the rows still
// open, about one tile's width of them, whatever the number of pages, grid
// columns or rows. Several pages are made in one sweep when their bands fit
// the budget, so that each tile is opened once per sweep, not once per page.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/page_damage.h"
#include "common/tile_list.h"
#include "mosaic/read_page.h"
#include "mosaic/stitch_plan.h"
#include "mosaic/tiff_handle.h"
#include "platform/zeroed_memory.h"

// The open rows [firstRow, endRow) of one page, zero where nothing has landed
// yet; memory past them is zero too.
struct StackBand {
    ZeroedMemory memory;
    int64_t capacityRows = 0;
    int64_t firstRow = 0;
    int64_t endRow = 0;
};

// What the stitch works with: the bands, the decode buffer, and the tiles
// the check pass leaves open for it (the first few of the plan, as many as
// keepOpenTiles allows), so that they are not opened twice. With more than
// one worker the tiles are decoded on that many threads, the calling one
// among them, and bands are handed on while later tiles decode.
struct StitchMemory {
    int workers = 1;
    int64_t bandRows = 0;  // each band's rows to start with
    std::vector<StackBand> bands;
    DecodeBuffer decode;
    std::vector<TiffHandle> openTiles;  // by plan index
};

// How many tiles stay open from the check pass on: a few hundred at most,
// fewer where the process may open fewer files.
size_t keepOpenTiles();

// The first band, one tile's width of stack rows as the first page of the
// first tile has it (later tiles may need more, and get it); false when it
// cannot be had. Called once the plan's stack is fixed.
bool reserveStitchMemory(const StitchPlan& plan, uint32_t firstPageWidth, StitchMemory& memory);

// The bands' memory the stitch will take for a regular output file, with
// `memory.workers` threads: what --dry-run reports. Decode buffers come on top.
uint64_t stitchBandBytes(const StitchPlan& plan, const StitchMemory& memory);

// Takes the final rows [firstRow, firstRow + rows) of a page; false when they
// cannot be written. Within a page rows come in ascending order; with
// `pagesInOrder` the pages come one after the other too.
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
