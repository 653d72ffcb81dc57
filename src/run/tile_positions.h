// Tile positions in the text format of Fiji's tile configurations
// (TileConfiguration.txt and .registered.txt): read for --positions, written
// for --positions-out and --dry-run.
//
//   # comments and blank lines anywhere
//   dim = 2
//   tile-a.tif; ; (0, 0)
//   tile-b.tif; ; (461.5, -3.25)
//
// Reading:
// - Lines end at LF, CR LF or a lone CR (line numbers count all three, as
//   Java's readLine does); a UTF-8 byte order mark before the first line is
//   skipped. Each line is trimmed of bytes up to and including space, as
//   Java's String.trim does, and spaces around every field are optional.
// - "dim = 2" must come once, before the first tile. "dim = 3", and any tile
//   with three coordinates, is refused: the tool stitches planes only.
//   "multiseries = false" is taken; "multiseries = true" and a series number
//   in the middle field are refused: every tile is a whole file.
// - A line with a ';' is a tile line, whatever it begins with, so a tile may
//   be called "dim.tif". Its name is a file directly inside INPUTDIR: names
//   with '/' (absolute names, subdirectories, "..") are refused, since the
//   configuration may come from anywhere and must not reach outside the
//   input; so are ".", "..", and names with a zero byte. Any other bytes are
//   taken as they are, and the name need not match "*.tif*". Each name once.
// - A coordinate is a decimal number as Java's Double.parseDouble reads it:
//   optional sign, digits with an optional point (".5" and "5." too), an
//   optional exponent, an optional type letter (f, F, d, D). NaN, Infinity,
//   overflowing numbers and hexadecimal ones are refused. It is rounded to
//   the nearest sample, halves up as Java's Math.round (2.5 to 3, -2.5 to
//   -2), and may be relative to any origin; a magnitude above 2^53, where
//   doubles no longer hold every sample, is refused.
// - The x positions, and the y positions, may span at most 2147483647
//   samples, the most a stack dimension can be; the exact check, with each
//   tile's size, is mosaicExtentOf below.
// - Errors name the line (from 1), or line 0 for the file as a whole, and
//   the first error ends the reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mosaic/tile_origin.h"

struct TilePosition {
    std::string name;  // inside INPUTDIR, without any directory
    int64_t x = 0;     // mosaic position of the tile's top-left sample, in samples
    int64_t y = 0;
    int64_t line = 0;  // the line that listed it, from 1; 0 when not read from a file
};

struct PositionsError {
    int64_t line = 0;  // 0: the file as a whole
    std::string reason;
};

// The most samples a stack dimension may hold (a signed 32-bit count).
inline constexpr int64_t kLargestMosaicSide = 2147483647;

// The tiles in the order listed. False with `error` filled on the first
// fault; `tiles` is then unspecified.
bool parseTilePositions(std::string_view text, std::vector<TilePosition>& tiles,
                        PositionsError& error);

// The same for a file; a file that cannot be read, or is over 256 MiB, is an
// error of line 0.
bool readTilePositionsFile(const std::string& path, std::vector<TilePosition>& tiles,
                           PositionsError& error);

// The stderr line for an error: "quiltra: PATH: line N: REASON\n", or
// without the line for line 0.
std::string positionsErrorMessage(const std::string& path, const PositionsError& error);

struct TileSize {
    int64_t width = 0;
    int64_t height = 0;
};

// The union of the tiles' areas, tile n covering sizes[n] at its position.
// The mosaic is shifted so that the union starts at (0, 0): a tile lands at
// (x - minX, y - minY). A tile with no samples covers nothing and plays no
// part.
struct PositionsExtent {
    int64_t minX = 0;
    int64_t minY = 0;
    int64_t mosaicWidth = 0;
    int64_t mosaicHeight = 0;
};

// False when the union is wider or higher than kLargestMosaicSide (or its
// edges overflow), with the error on the line of the tile that pushed it
// past: of the two tiles holding the far edges, the one listed later.
// `sizes` must hold one entry per tile.
bool mosaicExtentOf(const std::vector<TilePosition>& tiles, const std::vector<TileSize>& sizes,
                    PositionsExtent& extent, PositionsError& error);

// A tile's origin in the shifted mosaic.
TileOrigin shiftedOrigin(const TilePosition& tile, const PositionsExtent& extent);

// Writing. A header comment gives the turn and the stack's size, then
// "dim = 2" and one "name; ; (x, y)" line per tile, positions as integers,
// so that reading the text back gives the same names and positions.
struct PositionsHeader {
    Turn turn = Turn::kCounterClockwise;
    int64_t stackWidth = 0;
    int64_t stackLength = 0;
};

// Whether a name survives the round trip: not empty, no '/', ';', line end
// or zero byte, no byte up to space at either end, not "." or "..", and not
// starting with '#'.
bool writableTileName(std::string_view name);

// False, with `unwritable` set to the first name that would not read back,
// when a name is not writable; `text` is then unspecified.
bool formatTilePositions(const PositionsHeader& header, const std::vector<TilePosition>& tiles,
                         std::string& text, std::string& unwritable);
