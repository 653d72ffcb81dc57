#include "run/find_tiles.h"

#include <algorithm>

#include "platform/directory_entries.h"

TileList findTiles(const std::string& prefix) {
    TileList tiles;
    for (const std::string& name : matchingEntryNames(prefix, kTilePattern)) {
        tiles.push_back(prefix + name);
    }
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned char: B.tif < a.tif, t10.tif < t2.tif, a.tif < a.tiff.
    std::sort(tiles.begin(), tiles.end());
    return tiles;
}
