// Decodes the current page of an open tile and places what lands in the stack.
// Strips are decoded whole when they are small, otherwise in blocks of rows;
// TIFF tiles one at a time. Only rows and tiles that land are decoded at all.
// Whatever libtiff fails to deliver contributes nothing and is counted.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <memory>

#include "mosaic/mosaic_geometry.h"

// Decode memory kept from page to page, so a run allocates it once.
struct DecodeBuffer {
    std::unique_ptr<uint16_t[]> samples;
    size_t capacity = 0;  // in samples

    // False when the memory cannot be had.
    bool reserve(uint64_t sampleCount);
};

// Where the page goes: its stack page and the part of it that lands.
struct PageTarget {
    uint16_t* stackPage = nullptr;
    int64_t stackWidth = 0;
    PageLanding landing;
};

struct PageRead {
    bool memoryOk = true;      // false when decode memory cannot be had
    uint64_t damagedRows = 0;  // landing rows that could not be read whole
};

PageRead readAndPlacePage(TIFF* tif, uint32_t tileWidth, uint32_t tileHeight,
                          const PageTarget& target, DecodeBuffer& buffer);
