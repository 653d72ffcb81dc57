// Tile discovery: every entry of the input directory whose name contains
// ".tif" (any letter case), as full paths sorted by unsigned byte comparison.
#pragma once

#include <string>

#include "common/tile_list.h"

inline constexpr char kTilePattern[] = "*.tif*";

TileList findTiles(const std::string& prefix);
