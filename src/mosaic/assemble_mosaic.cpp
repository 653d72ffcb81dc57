#include "mosaic/assemble_mosaic.h"

#include <tiffio.h>

#include <cstdio>

#include "common/console.h"
#include "common/exit_status.h"
#include "mosaic/mosaic_geometry.h"
#include "mosaic/open_tile.h"
#include "mosaic/read_page.h"
#include "mosaic/tiff_handle.h"

namespace {

constexpr int64_t kMaxPageCount = 2147483647;

struct PageFormat {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The four tags, read afresh for every page; prints the failure message.
int testPageFormat(TIFF* tif, PageFormat& format) {
    format = PageFormat{};
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &format.width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &format.height) ||
        !TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample)) {
        say(stdout, "%s", message::kTileTag);
        return kStatusUsageOrUnsupported;
    }
    // Grey images may leave SamplesPerPixel out (TIFF 6.0 requires it for
    // RGB only) and then have one; Pillow writes 16-bit grey tiles that way.
    if (!TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel)) {
        samplesPerPixel = 1;
    }
    if (bitsPerSample != 16) {
        say(stdout, message::kBitsPerSample, bitsPerSample);
        return kStatusUsageOrUnsupported;
    }
    if (samplesPerPixel != 1) {
        say(stdout, message::kSamplesPerPixel, samplesPerPixel);
        return kStatusUsageOrUnsupported;
    }
    return kStatusSuccess;
}

// Pages of the first tile: the first is current after opening, then every
// further directory libtiff can read. Leaves the first page current.
int64_t countPages(TIFF* tif) {
    int64_t pages = 1;
    while (TIFFReadDirectory(tif) && pages < kMaxPageCount + 1) {
        ++pages;
    }
    TIFFSetDirectory(tif, 0);
    return pages;
}

// Fixes the stack's dimensions from the first page of the first tile and
// creates it; prints the failure message.
int createStack(const GridSettings& grid, const PageFormat& first, int64_t pageCount,
                StackBuffer& stack) {
    const MosaicExtent extent = mosaicExtent(grid, first.width, first.height);
    if (!stackSizeSupported(extent) || pageCount > kMaxPageCount) {
        say(stdout, "%s", message::kStackSize);
        return kStatusUsageOrUnsupported;
    }
    // The turn: the mosaic's width runs down the stack's rows.
    stack.stackWidth = static_cast<int32_t>(extent.mosaicHeight);
    stack.stackLength = static_cast<int32_t>(extent.mosaicWidth);
    stack.pageCount = static_cast<int32_t>(pageCount);
    const uint64_t samples = static_cast<uint64_t>(stack.pageSamples()) * pageCount;
    if (samples > SIZE_MAX / sizeof(uint16_t) || !stack.memory.allocate(samples * 2)) {
        say(stderr, "%s", message::kOutOfMemory);
        return kStatusOutOfMemory;
    }
    return kStatusSuccess;
}

}  // namespace

int assembleMosaic(const GridSettings& grid, const TileList& tiles, StackBuffer& stack,
                   DamageList& damage) {
    stack = StackBuffer{};
    damage.clear();
    if (tiles.empty()) {
        return kStatusSuccess;
    }
    const TiffWarningsOff warningsOff;
    const uint64_t cells = uint64_t(grid.x_size) * uint64_t(grid.y_size);
    bool haveStack = false;
    int64_t pageCount = 0;
    DecodeBuffer buffer;

    for (uint64_t cell = 0; cell < cells && cell < tiles.size(); ++cell) {
        const std::string& path = tiles[cell];
        say(stdout, "%s", message::kProgressPrefix);
        sayBytes(stdout, path);
        sayBytes(stdout, "\n");

        const TiffHandle tif = openTile(path);
        if (!tif) {
            say(stdout, "%s", message::kOpenTile);
            return kStatusCannotOpenTile;
        }
        if (pageCount == 0) {
            pageCount = countPages(tif.get());
        }
        const int64_t xPos = static_cast<int64_t>(cell % uint64_t(grid.x_size));
        const int64_t yPos = static_cast<int64_t>(cell / uint64_t(grid.x_size));

        int64_t page = 0;
        do {
            PageFormat format;
            if (const int status = testPageFormat(tif.get(), format); status != kStatusSuccess) {
                return status;
            }
            if (!haveStack) {
                if (const int status = createStack(grid, format, pageCount, stack);
                    status != kStatusSuccess) {
                    return status;
                }
                haveStack = true;
            }
            // Pages beyond the first tile's count have no place in the stack.
            if (page < stack.pageCount) {
                PageTarget target;
                target.stackPage = stack.samples() + page * stack.pageSamples();
                target.stackWidth = stack.stackWidth;
                target.landing = pageLanding(grid, xPos, yPos, format.width, format.height,
                                             stack.stackWidth, stack.stackLength);
                const PageRead read =
                    readAndPlacePage(tif.get(), format.width, format.height, target, buffer);
                if (!read.memoryOk) {
                    say(stderr, "%s", message::kOutOfMemory);
                    return kStatusOutOfMemory;
                }
                if (read.damagedRows > 0) {
                    damage.push_back({static_cast<size_t>(cell), page, read.damagedRows});
                }
            }
            ++page;
        } while (TIFFReadDirectory(tif.get()));
    }
    return kStatusSuccess;
}
