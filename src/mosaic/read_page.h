// Decodes the current page of an open tile and hands what lands in the stack
// to a sink, as rectangles of the tile page.
// Strips are decoded whole when they are small, otherwise in blocks of rows;
// TIFF tiles one at a time. Only rows and tiles that land are decoded at all.
// Whatever libtiff fails to deliver contributes nothing and is counted.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "mosaic/mosaic_geometry.h"
#include "mosaic/page_header.h"
#include "mosaic/place_block.h"

// Decode memory kept from page to page, so a run allocates it once.
struct DecodeBuffer {
    std::unique_ptr<uint16_t[]> samples;
    size_t capacity = 0;  // in samples

    // False when the memory cannot be had.
    bool reserve(uint64_t sampleCount);
};

// Takes the page's decoded rectangles one after the other, as they are
// decoded; a rectangle's samples are only valid during the call. What it does
// with them (and whatever lock that takes) is the caller's: a reader only
// decodes.
using RectSink = std::function<void(const DecodedRect&)>;

struct PageRead {
    bool memoryOk = true;      // false when decode memory cannot be had
    uint64_t damagedRows = 0;  // landing rows that could not be read whole
};

// Reads a page of `width` x `height` samples stored as they are,
// row after row, from `offset` on in the open file `fd`, whose size was
// `fileBytes` when it was opened (see plainRunOffset): no libtiff call.
PageRead readPlainRun(int fd, uint64_t offset, uint64_t fileBytes, uint32_t width, uint32_t height,
                      const PageLanding& landing, const RectSink& sink, DecodeBuffer& buffer);

// What a thread holds while it decodes a page with this header: its decode
// buffer and, for compressed data, libtiff's copy of the raw strip or tile.
uint64_t pageDecodeBytes(const PageHeader& header);

// Decodes the current page of `tif`, whose header is `header`, with the
// reader picked for it. Only the rows and columns of `landing` are wanted.
// The page's directory must have been read since anything of it was last
// decoded on `tif` (takeOverPredictor).
PageRead readPage(TIFF* tif, const PageHeader& header, const PageLanding& landing,
                  const RectSink& sink, DecodeBuffer& buffer);
