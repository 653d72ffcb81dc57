// The check pass: opens each tile taken up, tests the format of every page,
// and records in the plan what the stitch pass needs. The first page of the
// first tile fixes the stack's size and page count, and the stitch's working
// memory is reserved then. Prints nothing: the caller reports what it returns.
#pragma once

#include <tiffio.h>

#include <string>

#include "mosaic/open_tile.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/stitch_plan.h"
#include "mosaic/tile_traits.h"

enum class TileProblem {
    kNone,
    kCannotOpen,       // no regular file, or no TIFF libtiff can read
    kMissingTag,       // ImageWidth, ImageLength or BitsPerSample; `value` is the tag
    kBitsPerSample,    // not 16; `value` is what the page has
    kSamplesPerPixel,  // not 1; `value` is what the page has
    kStackSize,        // the stack would not fit a classic TIFF
    kNoMemory,         // the stitch's working memory cannot be had
};

struct TileCheck {
    TileProblem problem = TileProblem::kNone;
    int value = 0;
    // For the messages: the refused page (from 0) and its format, why a tile
    // cannot be opened, the stack that would not fit; of a tile taken up,
    // what it holds.
    int64_t page = 0;
    PageTraits pageTraits;
    std::string whyNotOpened;
    int64_t stackWidth = 0;
    int64_t stackLength = 0;
    int64_t pageCount = 0;
    TileTraits traits;
};

// The exit status a run ends with for the problem.
int tileProblemStatus(TileProblem problem);

// Whether the current page of an open tile is one the check pass accepts;
// its size when it is. Prints nothing.
bool pageFormatAccepted(TIFF* tif, uint32_t& width, uint32_t& height);

// Fixes the stack's size (the mosaic turned as the plan says) and page count;
// refused when it would not fit a classic TIFF. The check pass calls it on
// the first page of the first tile; with positions the caller does, once
// every tile's size is known.
TileCheck fixStack(int64_t mosaicWidth, int64_t mosaicHeight, int64_t pageCount, StitchPlan& plan);

// `cell` is the tile's index in the list; in the grid, its number.
TileCheck checkTile(const std::string& path, size_t cell, StitchPlan& plan, StitchMemory& memory);

// A tile checked but not yet taken into the plan.
struct CheckedTile {
    TileCheck check;
    TilePlan tile;
    TiffHandle tif;  // of a tile that passed, when it was to be kept open
    // The check failed for want of descriptors or memory, not for the file.
    bool shortOfResources = false;
};

// True once the first tile has fixed what every later one is checked against.
bool laterTilesCheckable(const StitchPlan& plan);

// checkTile for a tile after the first (laterTilesCheckable), changing
// nothing but `checked`: distinct tiles may be checked on distinct threads.
// The tile's handle is kept only with `keepOpen`; libtiff's reports about the
// tile go to `held` (openTile), and the handle no longer holds them when it
// returns.
void checkLaterTile(const std::string& path, size_t cell, const StitchPlan& plan, bool keepOpen,
                    HeldReports& held, CheckedTile& checked);

// Takes a tile that passed into the plan, as checkTile does: its handle is
// kept for the stitch while the first keepOpenTiles() of the plan are.
void takeCheckedTile(CheckedTile& checked, StitchPlan& plan, StitchMemory& memory);
