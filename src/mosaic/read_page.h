// Decodes the current page of an open tile and places what lands in the stack
// (or in a band of it).
// Strips are decoded whole when they are small, otherwise in blocks of rows;
// TIFF tiles one at a time. Only rows and tiles that land are decoded at all.
// Whatever libtiff fails to deliver contributes nothing and is counted.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "mosaic/mosaic_geometry.h"
#include "mosaic/page_header.h"

// Decode memory kept from page to page, so a run allocates it once.
struct DecodeBuffer {
    std::unique_ptr<uint16_t[]> samples;
    size_t capacity = 0;  // in samples

    // False when the memory cannot be had.
    bool reserve(uint64_t sampleCount);
};

// Where the page goes: its stack page and the part of it that lands. The
// stack page may be a ring of `ringRows` rows, where the tile columns below
// `wrapColumn` have wrapped round to its start: they land ringRows rows
// higher than the landing says. Where several threads place into the same
// rows, `placing` is held for each placement. `afterPlacing`, when set, runs
// after each placement, outside `placing`: the thread that also writes the
// stack hands on final rows there instead of holding them for a whole page.
struct PageTarget {
    uint16_t* stackPage = nullptr;
    int64_t stackWidth = 0;
    PageLanding landing;
    int64_t wrapColumn = 0;
    int64_t ringRows = 0;
    std::mutex* placing = nullptr;
    const std::function<void()>* afterPlacing = nullptr;
};

struct PageRead {
    bool memoryOk = true;      // false when decode memory cannot be had
    uint64_t damagedRows = 0;  // landing rows that could not be read whole
};

// Reads and places a page of `width` x `height` samples stored as they are,
// row after row, from `offset` on in the open file `fd`, whose size was
// `fileBytes` when it was opened (see plainRunOffset): no libtiff call.
PageRead readPlainRun(int fd, uint64_t offset, uint64_t fileBytes, uint32_t width, uint32_t height,
                      const PageTarget& target, DecodeBuffer& buffer);

// Decodes the current page of `tif`, whose header is `header`, with the
// reader picked for it.
PageRead readAndPlacePage(TIFF* tif, const PageHeader& header, const PageTarget& target,
                          DecodeBuffer& buffer);
