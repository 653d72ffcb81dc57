// The sweeps of a stitch and their units. A sweep makes a run of pages
// together; within it each tile is one unit that places all of its pages
// of the sweep, and units come in order of their first stack row: with the
// quarter turn grid column k covers stack rows [k * stepX, k * stepX +
// tileWidth), and in every turn, or with positions, a tile covers a run of
// whole stack rows, so once the units before one are placed every row above
// its first is final.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mosaic/mosaic_geometry.h"
#include "mosaic/stitch_plan.h"

// One tile page's place in a sweep.
struct PageStep {
    int32_t page = 0;
    const PagePlan* plan = nullptr;
    PageLanding landing;
    int64_t firstRow = 0;  // the stack rows it covers
    int64_t endRow = 0;
};

// One tile's pages in a sweep, placed together.
struct TileStep {
    size_t planIndex = 0;
    int64_t firstRow = 0;  // the first stack row any of its pages covers
    std::vector<PageStep> pages;
};

// The tiles with pages in [firstPage, endPage) that land, in order of their
// first stack row (grid order among equals).
std::vector<TileStep> sweepOrder(const StitchPlan& plan, int32_t firstPage, int32_t endPage);

// The pages [firstPage, endPage) made together. Page p of the sweep is kept
// in ring p - firstPage, which runs on from one sweep into the next: row r
// of sweep k is that ring's row k * stackLength + r.
struct Sweep {
    int32_t firstPage = 0;
    int32_t endPage = 0;
    int64_t firstRingRow = 0;  // where its pages start in their rings
    std::vector<TileStep> steps;
    size_t firstUnit = 0;  // its steps' units, in step order
};

struct Unit {
    size_t sweep = 0;
    const TileStep* step = nullptr;  // into its sweep's steps
};

struct SweepPlan {
    std::vector<Sweep> sweeps;
    std::vector<Unit> units;  // every sweep's, sweep after sweep
};

// The plan's page range [firstPage, endPage) (within its pages), in sweeps of
// `pagesPerSweep` pages (at least 1).
SweepPlan planSweeps(const StitchPlan& plan, int32_t pagesPerSweep);
