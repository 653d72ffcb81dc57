#include "run/find_tiles.h"

#include <algorithm>
#include <vector>

#include "platform/directory_entries.h"

bool findTiles(const std::string& prefix, TileList& tiles, int* error) {
    tiles.clear();
    std::vector<std::string> names;
    if (!matchingEntryNames(prefix, kTilePattern, names, error)) {
        return false;
    }
    for (const std::string& name : names) {
        tiles.push_back(prefix + name);
    }
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned char: B.tif < a.tif, t10.tif < t2.tif, a.tif < a.tiff.
    std::sort(tiles.begin(), tiles.end());
    return true;
}
