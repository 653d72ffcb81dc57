#include "mosaic/check_tiles.h"

#include <sys/stat.h>
#include <tiffio.h>

#include "common/exit_status.h"
#include "mosaic/mosaic_geometry.h"
#include "mosaic/open_tile.h"
#include "mosaic/page_header.h"
#include "stack/stack_format.h"

namespace {

struct PageFormat {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The tags, read afresh for every page.
TileCheck testPageFormat(TIFF* tif, PageFormat& format) {
    format = PageFormat{};
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &format.width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &format.height) ||
        !TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample)) {
        return {TileProblem::kMissingTag, 0};
    }
    // Grey images may leave SamplesPerPixel out (TIFF 6.0 requires it for
    // RGB only) and then have one; Pillow writes 16-bit grey tiles that way.
    if (!TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel)) {
        samplesPerPixel = 1;
    }
    if (bitsPerSample != 16) {
        return {TileProblem::kBitsPerSample, bitsPerSample};
    }
    if (samplesPerPixel != 1) {
        return {TileProblem::kSamplesPerPixel, samplesPerPixel};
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

// Fixes the stack from the first page of the first tile.
TileCheck fixStack(const PageFormat& first, int64_t pageCount, StitchPlan& plan) {
    const MosaicExtent extent = mosaicExtent(plan.grid, first.width, first.height);
    // The turn: the mosaic's width runs down the stack's rows.
    if (!stackSizeSupported(extent.mosaicHeight, extent.mosaicWidth, pageCount, kClassicTiff)) {
        return {TileProblem::kStackSize, 0};
    }
    plan.stackWidth = static_cast<int32_t>(extent.mosaicHeight);
    plan.stackLength = static_cast<int32_t>(extent.mosaicWidth);
    plan.pageCount = static_cast<int32_t>(pageCount);
    plan.firstPage = 0;
    plan.endPage = plan.pageCount;
    plan.haveStack = true;
    return {};
}

}  // namespace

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

TileCheck checkTile(const std::string& path, size_t cell, StitchPlan& plan, StitchMemory& memory) {
    OpenError error;
    TiffHandle tif = openTile(path, &error);
    if (!tif) {
        return {openShortOfMemory(error) ? TileProblem::kNoMemory : TileProblem::kCannotOpen, 0};
    }
    // libtiff ends a page walk the same way when memory runs short as at the
    // last page: the handle tells which, and a shortage is never fewer pages.
    clearTileMemoryShort(tif.get());
    const int64_t pageCount = plan.haveStack ? plan.pageCount : countPages(tif.get());
    if (tileMemoryShort(tif.get())) {
        return {TileProblem::kNoMemory, 0};
    }
    TilePlan tile;
    tile.cell = cell;
    struct stat st;
    if (fstat(TIFFFileno(tif.get()), &st) == 0) {
        tile.device = st.st_dev;
        tile.inode = st.st_ino;
    }
    int64_t page = 0;
    do {
        PageFormat format;
        if (const TileCheck check = testPageFormat(tif.get(), format);
            check.problem != TileProblem::kNone) {
            return check;
        }
        if (!plan.haveStack) {
            if (const TileCheck check = fixStack(format, pageCount, plan);
                check.problem != TileProblem::kNone) {
                return check;
            }
            if (!reserveStitchMemory(plan, format.width, memory)) {
                return {TileProblem::kNoMemory, 0};
            }
        }
        if (page < plan.pageCount) {
            // Pages beyond the first tile's count have no place in the stack.
            const PageHeader header = readPageHeader(tif.get(), format.width, format.height);
            tile.pages.push_back(
                {TIFFCurrentDirOffset(tif.get()), header, plainRunOffset(tif.get(), header)});
        }
        ++page;
    } while (TIFFReadDirectory(tif.get()));
    if (tileMemoryShort(tif.get())) {
        return {TileProblem::kNoMemory, 0};
    }
    plan.tiles.push_back(std::move(tile));
    if (memory.openTiles.size() + 1 == plan.tiles.size() &&
        memory.openTiles.size() < keepOpenTiles()) {
        memory.openTiles.push_back(std::move(tif));
    }
    return {};
}
