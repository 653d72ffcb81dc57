// Name orders for the tile list: byte order, the default (std::string's
// compare, bytes as unsigned char: t10.tif before t2.tif), and natural order
// for --sort natural, where a run of ASCII digits compares as the number it
// writes (t2.tif before t10.tif).
//
// Natural order in full, so that it is total and the same on every machine:
// 1. Both names are cut into pieces: each maximal run of digits is one piece,
//    every other byte a piece of its own. Pieces compare in turn: two digit
//    runs by their value (of any length, no overflow), two bytes as unsigned
//    char, a digit run and a byte by the run's first digit against the byte.
//    A name that runs out of pieces first comes first.
// 2. Names equal so far differ only in leading zeros: at the first digit run
//    where the zeros differ, fewer zeros come first (t1 before t01 before t001).
// 3. Nothing else can tie; byte order decides whatever is left, so only equal
//    names are equal.
// Digits are ASCII only; letter case counts as in byte order (B before a).
#pragma once

#include <string>
#include <string_view>

#include "common/tile_list.h"

enum class NameOrder { kBytes, kNatural };

// The --sort values "bytes" and "natural". False (and `out` unchanged) otherwise.
bool parseNameOrder(std::string_view text, NameOrder& out);

// Strict weak order (in fact total) for std::sort: true when a comes before b.
bool naturalLess(std::string_view a, std::string_view b);

// Sorts the tiles, full paths and all (the directory prefix is the same for
// every tile, so only the names decide).
void sortTiles(TileList& tiles, NameOrder order);

// Whether the two orders would list the tiles differently, and the first
// pair (in byte order) that natural order turns round: the grounds for a
// warning that --sort natural would change the mosaic.
struct OrderDifference {
    bool differs = false;
    std::string firstInBytes;    // comes first in byte order ...
    std::string firstInNatural;  // ... but this one first in natural order
};

OrderDifference compareNameOrders(const TileList& tiles);
