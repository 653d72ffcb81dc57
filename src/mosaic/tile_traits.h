// What the check pass learns of a tile beyond what the stitch needs: the
// format of a refused page, and for a tile taken up the facts that point at
// a likely mistake (another size, reduced-resolution pages, SubIFDs, signed
// or floating-point samples). The run turns them into messages.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <vector>

struct PageTraits {
    bool haveBitsPerSample = false;
    uint16_t bitsPerSample = 0;
    uint16_t samplesPerPixel = 1;
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    bool havePhotometric = false;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t planarConfig = PLANARCONFIG_CONTIG;
};

struct TileTraits {
    uint32_t width = 0;  // of its first page
    uint32_t height = 0;
    int64_t pages = 0;                  // in its chain of directories
    bool chainBroken = false;           // the chain broke: pages is what could be read
    std::vector<int64_t> reducedPages;  // from 0: NewSubfileType marks a reduced-resolution image
    bool subIfds = false;
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;  // the first page's that is not unsigned, if any
};

// The current directory's format tags, with the TIFF defaults where absent.
PageTraits readPageTraits(TIFF* tif);

// Adds the current directory, page `page` of the tile (from 0).
void noteTilePage(TIFF* tif, int64_t page, uint32_t width, uint32_t height, TileTraits& traits);
