// The standard-error line beside each refusal's fixed message: which file,
// which page, what it is and what is accepted, with the OS's own words
// where there are some.
#pragma once

#include <cstdint>
#include <string>

#include "common/grid_settings.h"
#include "mosaic/check_tiles.h"
#include "mosaic/tile_traits.h"
#include "run/montage_description.h"

// "8-bit unsigned integer, 3 samples per pixel (RGB, planar)".
std::string describePage(const PageTraits& page);

// A tile the check pass refused (not for lack of memory: that message
// stands alone).
void explainTileRefusal(const std::string& path, const TileCheck& check);

// Settings that usableGrid refuses. `fromArguments` when the command line
// gave all three; otherwise `read` says which file, if any, gave them.
void explainGridRefusal(const GridSettings& grid, bool fromArguments, const DescriptionRead& read,
                        const std::string& prefix);

// "12.5 MiB", "816 bytes".
std::string readableBytes(uint64_t bytes);
