// The parts of a run that a positions file changes, and --positions-out:
// the tiles the file lists, their origins once the check pass knows their
// sizes, and the positions of the run made, as text and as a file.
#pragma once

#include <string>
#include <vector>

#include "common/tile_list.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/stitch_plan.h"
#include "run/tile_positions.h"

// Reads the file and lists its tiles (prefix + name, in the file's order).
// False, with the stderr line printed, when the file cannot be read or
// parsed, or a tile it names is not a regular file in the input.
bool loadPositions(const std::string& path, const std::string& prefix,
                   std::vector<TilePosition>& positions, TileList& tiles);

// After the check pass: every tile's origin in the union of the tiles'
// areas (each its first page's size), then the stack and the stitch's first
// band. The exit status; the messages are printed.
int placePositionedTiles(const std::string& path, const TileList& tiles,
                         const std::vector<TilePosition>& positions, StitchPlan& plan,
                         StitchMemory& memory);

// Each taken tile's origin (of its first page) before the turn, in the
// positions file format with the turn and stack size in a header comment.
// False, with the stderr line printed, when a name would not read back.
bool positionsText(const std::string& prefix, const TileList& tiles, const StitchPlan& plan,
                   std::string& text);

// Writes the text as a new file put in place when whole; false, with the
// stderr line printed, when it cannot be.
bool writePositionsFile(const std::string& path, const std::string& text);
