// What a stitched stack should hold, computed one sample at a time from the
// grid rules, and what a stack file holds, read back through libtiff.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/grid_settings.h"
#include "tile_writer.h"

using TilePages = std::vector<TilePage>;

struct StackImage {
    int64_t width = 0;   // samples per row
    int64_t length = 0;  // rows per page
    std::vector<std::vector<uint16_t>> pages;
    std::string description;
};

// Pages and extent fixed by the first tile; a later tile's extra pages and
// samples outside the stack are dropped.
StackImage expectedStack(const GridSettings& grid, const std::vector<TilePages>& tiles);

// The stack of tiles placed at positions (top-left samples, any origin),
// each its first page's size: the union of their areas shifted to (0, 0),
// the larger sample where they overlap, then turned a quarter turn
// counter-clockwise (`turned`) or left as it lies. Pages from the first tile.
struct TileAt {
    int64_t x = 0;
    int64_t y = 0;
};

StackImage expectedPositionedStack(const std::vector<TileAt>& at,
                                   const std::vector<TilePages>& tiles, bool turned);

// Every page of a stack file as libtiff decodes it; `ok` false when it cannot.
StackImage readStackFile(const std::string& path, bool& ok);

// A page of the given size with pseudo-random samples (top bit set in many).
TilePage randomPage(uint32_t width, uint32_t height, uint32_t seed);

// `count` tiles of `pages` random pages each, every page seeded apart.
std::vector<TilePages> randomTiles(size_t count, uint32_t width, uint32_t height, size_t pages,
                                   uint32_t seed = 0);

// Writes tiles t00.tif, t01.tif, ... into `dir`; fails the test when libtiff cannot.
void writeTiles(const std::string& dir, const std::vector<TilePages>& tiles,
                const TileEncoding& encoding = {});
