// The plan of a stack made by several processes (--plan, --part, --finish):
// a hidden directory beside OUTPUT, ".NAME.plan", holding
//   plan       the fingerprint of the run and everything a part needs to
//              stitch its pages without checking the tiles again: the
//              settings, the tile list with each tile's identity and page
//              directories, the number of parts and the block size
//   staging    the stack, at its full size, header and directories written
//   store      for ome-zarr, instead: the store with its metadata, each
//              part's chunk files added as it runs (stack/zarr_parts.h)
//   part-K     part K's completion record (part_record.h)
// The fingerprint is the XXH3 of the plan's text after its first line: the
// settings, the options that change the stack, every tile with its size,
// modification time and identity, and the program's version, so that a
// record made for another plan is never taken for this one's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/tile_list.h"
#include "mosaic/stitch_plan.h"
#include "stack/stack_format.h"
#include "stack/zarr_layout.h"

struct StackPlan {
    std::string fingerprint;  // 16 hex digits
    int32_t parts = 0;
    uint64_t blockSize = 0;  // the staging file's: no two parts write in one
    TileList tiles;
    StitchPlan stitch;  // all pages: [0, pageCount)
    // The stack's format and what it states.
    bool bigTiff = false;
    int32_t channels = 0;
    bool havePixelSize = false;
    double pixelValue = 0;
    std::string ngffUnit;
    std::string imagejUnit;
    uint16_t resolutionUnit = 1;
    // An OME-Zarr store instead of a TIFF stack, and its shape.
    bool zarr = false;
    int64_t chunkRows = 0;
    int64_t chunkColumns = 0;
    int32_t levels = 0;
    bool zstd = false;
    int32_t zstdLevel = 0;

    // The layout every step computes alike; the metadata's units point into
    // this plan.
    StackLayout layout() const;
    std::optional<PixelSize> pixelSize() const;
    void setMetadata(const StackMetadata& metadata);
    // The store's layout, its units pointing into this plan; for `zarr`.
    ZarrLayout zarrLayout() const;
    void setZarrLayout(const ZarrLayout& layout);
};

std::string planDirectory(const std::string& outputPath);
std::string planFilePath(const std::string& planDirectory);
std::string stagingPath(const std::string& planDirectory);
std::string storePath(const std::string& planDirectory);
std::string recordPath(const std::string& planDirectory, int32_t part);

// Part `part`'s pages [first, end): the page count split as evenly as can be.
void partPages(int32_t pageCount, int32_t parts, int32_t part, int32_t& first, int32_t& end);

// Fills in the fingerprint and returns the plan file's text.
std::string encodePlan(StackPlan& plan);
// False when the text is no plan of this program's version, or damaged.
bool decodePlan(const std::string& text, StackPlan& plan);
