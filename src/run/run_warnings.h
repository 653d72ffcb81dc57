// Warnings on likely mistakes: printed on standard error, the status
// unchanged, each kind at most once a run with a count and the first few
// names. Those about the command line and the description file are printed
// once the settings are settled, those about the directory once the tiles
// are found (before the first tile is checked), and those about the tiles'
// contents gathered during the check pass and printed when it ends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/grid_settings.h"
#include "common/tile_list.h"
#include "mosaic/tile_traits.h"
#include "run/montage_description.h"
#include "run/natural_order.h"

// The first few of `names`, then how many more: "a.tif, b.tif, c.tif and 4 more".
std::string listNames(const std::vector<std::string>& names);

// `positionals` as given after the options: OUTPUT INPUTDIR and the rest.
void warnAboutSettings(const std::vector<std::string>& positionals, const DescriptionRead& read,
                       const std::string& prefix);

// Names that natural order would take otherwise (in byte order only), names
// that are not plainly tiles, more or fewer tiles than grid cells (for a
// usable grid).
void warnAboutTiles(const std::string& prefix, const TileList& tiles, const GridSettings& grid,
                    NameOrder order);

// Gathered in the check pass, tile by tile in grid order.
struct TileWarnings {
    TileTraits first;
    std::vector<std::string> otherSize;
    std::vector<std::string> reducedPages;
    std::vector<std::string> subIfds;
    std::vector<std::string> sampleFormat;
};

void noteTileTraits(const std::string& name, const TileTraits& traits, TileWarnings& warnings);
void printTileWarnings(const std::string& prefix, const TileWarnings& warnings);

// The order t1, t2, ..., t10 that names with numbers in them are meant in:
// digit runs compare as numbers, everything else as bytes. Exposed for tests.
bool numericNameLess(const std::string& a, const std::string& b);
