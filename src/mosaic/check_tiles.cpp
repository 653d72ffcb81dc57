#include "mosaic/check_tiles.h"

#include <sys/stat.h>
#include <tiffio.h>

#include "common/exit_status.h"
#include "mosaic/mosaic_geometry.h"
#include "mosaic/open_tile.h"
#include "mosaic/page_chain.h"
#include "mosaic/page_header.h"
#include "mosaic/tile_landing.h"
#include "stack/stack_format.h"

namespace {

TileCheck refused(TileProblem problem, int value) {
    TileCheck check;
    check.problem = problem;
    check.value = value;
    return check;
}

struct PageFormat {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The tags, read afresh for every page.
TileCheck testPageFormat(TIFF* tif, PageFormat& format) {
    format = PageFormat{};
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &format.width)) {
        return refused(TileProblem::kMissingTag, TIFFTAG_IMAGEWIDTH);
    }
    if (!TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &format.height)) {
        return refused(TileProblem::kMissingTag, TIFFTAG_IMAGELENGTH);
    }
    if (!TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample)) {
        return refused(TileProblem::kMissingTag, TIFFTAG_BITSPERSAMPLE);
    }
    // Grey images may leave SamplesPerPixel out (TIFF 6.0 requires it for
    // RGB only) and then have one; Pillow writes 16-bit grey tiles that way.
    if (!TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel)) {
        samplesPerPixel = 1;
    }
    if (bitsPerSample != 16) {
        return refused(TileProblem::kBitsPerSample, bitsPerSample);
    }
    if (samplesPerPixel != 1) {
        return refused(TileProblem::kSamplesPerPixel, samplesPerPixel);
    }
    return {};
}

// Pages of the first tile: the first is current after opening, then every
// further directory libtiff can read. Leaves the first page current.
int64_t countPages(TIFF* tif) {
    int64_t pages = 1;
    while (TIFFReadDirectory(tif) && pages < kClassicTiff.maxPageCount + 1) {
        ++pages;
    }
    TIFFSetDirectory(tif, 0);
    return pages;
}

}  // namespace

TileCheck fixStack(int64_t mosaicWidth, int64_t mosaicHeight, int64_t pageCount, StitchPlan& plan) {
    const StackSize size = turnedStackSize(plan.turn, mosaicWidth, mosaicHeight);
    if (!stackSizeSupported(size.width, size.length, pageCount, kClassicTiff)) {
        TileCheck check = refused(TileProblem::kStackSize, 0);
        check.stackWidth = size.width;
        check.stackLength = size.length;
        check.pageCount = pageCount;
        return check;
    }
    plan.stackWidth = static_cast<int32_t>(size.width);
    plan.stackLength = static_cast<int32_t>(size.length);
    plan.pageCount = static_cast<int32_t>(pageCount);
    plan.firstPage = 0;
    plan.endPage = plan.pageCount;
    plan.haveStack = true;
    return {};
}

bool pageFormatAccepted(TIFF* tif, uint32_t& width, uint32_t& height) {
    PageFormat format;
    const bool accepted = testPageFormat(tif, format).problem == TileProblem::kNone;
    width = format.width;
    height = format.height;
    return accepted;
}

int tileProblemStatus(TileProblem problem) {
    switch (problem) {
        case TileProblem::kNone:
            return kStatusSuccess;
        case TileProblem::kCannotOpen:
            return kStatusCannotOpenTile;
        case TileProblem::kNoMemory:
            return kStatusOutOfMemory;
        case TileProblem::kMissingTag:
        case TileProblem::kBitsPerSample:
        case TileProblem::kSamplesPerPixel:
        case TileProblem::kStackSize:
            break;
    }
    return kStatusUsageOrUnsupported;
}

namespace {

// The check of one tile. `plan` is read only; `fixing` and `memory` are
// given for the first tile, whose first page fixes the stack (the plan is
// `fixing` itself then) and reserves the stitch's memory, and null for a
// later one. `held` as openTile takes it.
void inspectTile(const std::string& path, size_t cell, const StitchPlan& plan, StitchPlan* fixing,
                 StitchMemory* memory, HeldReports* held, CheckedTile& checked) {
    TileCheck& passed = checked.check;
    TilePlan& tile = checked.tile;
    OpenError error;
    checked.tif = openTile(path, &error, held);
    TIFF* tif = checked.tif.get();
    if (tif == nullptr) {
        passed.problem =
            openShortOfMemory(error) ? TileProblem::kNoMemory : TileProblem::kCannotOpen;
        passed.whyNotOpened = openErrorReason(error);
        checked.shortOfResources = openShortOfDescriptors(error);
        return;
    }
    // libtiff ends a page walk the same way when memory runs short as at the
    // last page: the handle tells which, and a shortage is never fewer pages.
    clearTileMemoryShort(tif);
    // With positions the first tile counts the pages, and the stack waits
    // for every tile's size.
    const bool counted = plan.haveStack || plan.pageCount > 0;
    const bool fixesStack = plan.positioned ? !counted : !plan.haveStack;
    const int64_t pageCount = counted ? plan.pageCount : countPages(tif);
    if (tileMemoryShort(tif)) {
        passed.problem = TileProblem::kNoMemory;
        return;
    }
    tile.cell = cell;
    if (!plan.positioned) {
        gridCell(plan.order, plan.grid.x_size, plan.grid.y_size, static_cast<int64_t>(cell),
                 tile.gridCell);
    }
    struct stat st;
    if (fstat(TIFFFileno(tif), &st) == 0) {
        tile.checked = fileIdentity(st);
    }
    int64_t page = 0;
    do {
        PageFormat format;
        if (TileCheck check = testPageFormat(tif, format); check.problem != TileProblem::kNone) {
            check.page = page;
            check.pageTraits = readPageTraits(tif);
            passed = check;
            return;
        }
        noteTilePage(tif, page, format.width, format.height, passed.traits);
        if (fixesStack && page == 0) {
            if (fixing == nullptr || memory == nullptr) {
                // A later tile's check never fixes the stack.
                passed = refused(TileProblem::kStackSize, 0);
                return;
            }
            if (plan.positioned) {
                // At most one past the most a stack holds: fixStack refuses it.
                fixing->pageCount = static_cast<int32_t>(pageCount);
            } else {
                const MosaicExtent extent = mosaicExtent(plan.grid, format.width, format.height);
                if (TileCheck check =
                        fixStack(extent.mosaicWidth, extent.mosaicHeight, pageCount, *fixing);
                    check.problem != TileProblem::kNone) {
                    passed = check;
                    return;
                }
                if (!reserveStitchMemory(
                        plan, pageStackRows(plan.turn, format.width, format.height), *memory)) {
                    passed = refused(TileProblem::kNoMemory, 0);
                    return;
                }
            }
        }
        if (page < plan.pageCount) {
            // Pages beyond the first tile's count have no place in the stack.
            const PageHeader header = readPageHeader(tif, format.width, format.height);
            tile.pages.push_back({TIFFCurrentDirOffset(tif), header, plainRunOffset(tif, header)});
        }
        ++page;
    } while (readNextPage(tif, page, tile.chain));
    passed.traits.chainBroken = tile.chain.fault != ChainFault::kNone;
    if (tileMemoryShort(tif)) {
        passed.problem = TileProblem::kNoMemory;
    }
}

}  // namespace

bool laterTilesCheckable(const StitchPlan& plan) {
    return plan.haveStack || (plan.positioned && plan.pageCount > 0);
}

void checkLaterTile(const std::string& path, size_t cell, const StitchPlan& plan, bool keepOpen,
                    HeldReports& held, CheckedTile& checked) {
    inspectTile(path, cell, plan, nullptr, nullptr, &held, checked);
    // Only the first tile's check reserves memory: a later one short of it
    // ran short reading the file.
    checked.shortOfResources =
        checked.shortOfResources || checked.check.problem == TileProblem::kNoMemory;
    if (checked.tif) {
        stopHoldingReports(checked.tif.get());
        if (!keepOpen || checked.check.problem != TileProblem::kNone) {
            checked.tif.reset();
        }
    }
}

void takeCheckedTile(CheckedTile& checked, StitchPlan& plan, StitchMemory& memory) {
    plan.tiles.push_back(std::move(checked.tile));
    if (checked.tif && memory.openTiles.size() + 1 == plan.tiles.size() &&
        memory.openTiles.size() < keepOpenTiles()) {
        memory.openTiles.push_back(std::move(checked.tif));
    }
    checked.tif.reset();
}

TileCheck checkTile(const std::string& path, size_t cell, StitchPlan& plan, StitchMemory& memory) {
    CheckedTile checked;
    inspectTile(path, cell, plan, &plan, &memory, nullptr, checked);
    if (checked.check.problem == TileProblem::kNone) {
        takeCheckedTile(checked, plan, memory);
    }
    return checked.check;
}
