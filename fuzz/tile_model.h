// The fuzz targets' own account of what the tool should make of a tile: its
// pages as libtiff decodes them one row or one TIFF tile at a time, and the
// stack that the grid rules give for them, computed one sample at a time.
// Kept apart from src/ on purpose, so that a fault there shows as a
// difference instead of being shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/grid_settings.h"

// libtiff prints nothing while the targets run; its reports are only counted.
void quietTiff();

// What the directories of a tile claim, read the way the tool walks them.
struct TileFacts {
    bool opened = false;
    int64_t pages = 0;     // directories read, stopping one past the cap
    bool formatOk = true;  // every page: the four tags, 16 bits, 1 sample
    uint32_t firstWidth = 0;
    uint32_t firstHeight = 0;
    uint64_t allPageSamples = 0;      // claimed samples of all pages together
    uint64_t allPageRows = 0;         // and rows
    uint64_t allStriles = 0;          // strips or TIFF tiles of all pages
    uint64_t widestRow = 0;           // claimed samples in the longest row
    uint64_t largestTileSamples = 0;  // claimed samples in one TIFF tile (tiled pages)
};

TileFacts readTileFacts(const std::string& path, int64_t pageCap);

struct ModelPage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint16_t> samples;  // row after row
};

// Every page decoded; false when libtiff fails or reports an error anywhere.
bool decodeTile(const std::string& path, std::vector<ModelPage>& pages);

struct ModelStack {
    int64_t width = 0;   // samples per row
    int64_t length = 0;  // rows per page
    int64_t pageCount = 0;
    std::vector<uint16_t> samples;
};

// The stack of `grid` with `tileCount` tiles listed, each holding `pages`, and
// `pageCount` pages taken from the first. False when the stack would not fit
// a classic TIFF.
bool modelStack(const GridSettings& grid, uint64_t tileCount, const std::vector<ModelPage>& pages,
                int64_t pageCount, ModelStack& stack);
