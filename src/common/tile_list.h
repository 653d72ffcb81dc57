// Full paths of the tile files (directory prefix + entry name), in the order
// the tiles fill the grid cells.
#pragma once

#include <string>
#include <vector>

using TileList = std::vector<std::string>;
