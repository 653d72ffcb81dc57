// One page's header, read once from the current directory of an open tile,
// and the one reader picked for it.
#pragma once

#include <tiffio.h>

#include <cstdint>

enum class PageReader {
    kWholeStrips,     // strips small enough to decode whole
    kScanlineBlocks,  // larger strips, decoded row by row into blocks
    kTiffTiles,       // a page stored as TIFF tiles, decoded tile by tile
};

struct PageHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    PageReader reader = PageReader::kWholeStrips;
    uint64_t rowsPerStrip = 0;   // strips: at least 1, at most the height
    bool plainStrips = false;    // strips that are the file's bytes as they are
    bool compressed = false;     // libtiff keeps a buffer of its raw data while open
    uint32_t tiffTileWidth = 0;  // TIFF tiles: 0 when libtiff gives none
    uint32_t tiffTileLength = 0;
    uint64_t fileBytes = 0;  // the most there can be when fstat cannot tell
};

PageHeader readPageHeader(TIFF* tif, uint32_t width, uint32_t height);

// Where the samples of the current page start when they are one run of the
// file's bytes: plain strips, every one of them there, stored one after the
// other from the first row on. 0 for any other page.
uint64_t plainRunOffset(TIFF* tif, const PageHeader& header);
