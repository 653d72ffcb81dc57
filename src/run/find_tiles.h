// Tile discovery: every entry of the input directory whose name contains
// ".tif" (any letter case), as full paths sorted by unsigned byte comparison.
#pragma once

#include <string>

#include "common/tile_list.h"

inline constexpr char kTilePattern[] = "*.tif*";

// False when the directory does not exist, is no directory or cannot be
// listed; then `error`, when given, holds the errno.
bool findTiles(const std::string& prefix, TileList& tiles, int* error = nullptr);
