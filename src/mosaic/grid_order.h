// The order in which the listed tiles fill the grid: the corner that tile 0
// shows, whether the tiles run along grid rows or down grid columns, and
// whether every other row or column runs back (a snake).
//
// All of it is in the tiles' own frame: x along a TIFF row (left to right),
// y down the page (top to bottom). The grid always has xSize cells per grid
// row and ySize grid rows, whichever way the tiles run, so a user's X and Y
// mean the same in every order. The default (bottom-right, rows, no snake) is
// the tool's original rule: tile n fills x_pos = n % X, y_pos = n / X counted
// from the bottom-right, that is column X-1-x_pos and row Y-1-y_pos from the
// top-left.
//
// The orders of two common stitchers, each one combination here:
//
// Fiji type         order         MIST origin  numbering              --start       --by     snake
// ----------------  ------------  -----------  ---------------------  ------------  -------  -----
// row-by-row        Right & Down  Upper Left   Horizontal Combing     top-left      rows     -
// row-by-row        Left & Down   Upper Right  Horizontal Combing     top-right     rows     -
// row-by-row        Right & Up    Lower Left   Horizontal Combing     bottom-left   rows     -
// row-by-row        Left & Up     Lower Right  Horizontal Combing     bottom-right  rows     -
// column-by-column  Down & Right  Upper Left   Vertical Combing       top-left      columns  -
// column-by-column  Down & Left   Upper Right  Vertical Combing       top-right     columns  -
// column-by-column  Up & Right    Lower Left   Vertical Combing       bottom-left   columns  -
// column-by-column  Up & Left     Lower Right  Vertical Combing       bottom-right  columns  -
// snake by rows     Right & Down  Upper Left   Horizontal Continuous  top-left      rows     yes
// snake by rows     Left & Down   Upper Right  Horizontal Continuous  top-right     rows     yes
// snake by rows     Right & Up    Lower Left   Horizontal Continuous  bottom-left   rows     yes
// snake by rows     Left & Up     Lower Right  Horizontal Continuous  bottom-right  rows     yes
// snake by columns  Down & Right  Upper Left   Vertical Continuous    top-left      columns  yes
// snake by columns  Down & Left   Upper Right  Vertical Continuous    top-right     columns  yes
// snake by columns  Up & Right    Lower Left   Vertical Continuous    bottom-left   columns  yes
// snake by columns  Up & Left     Lower Right  Vertical Continuous    bottom-right  columns  yes
//
// (row-by-row, Left & Up is the default.)
//
// Both count their grid size as tiles per row (Fiji's "grid size x", MIST's
// grid width) and rows (grid size y, grid height), as X_SIZE and Y_SIZE here,
// and both draw the tiles as they lie in the file, unturned: their picture is
// this tool's with --turn none. MIST's row-column file names (r and c in the
// name) are no order; a positions file covers them.
//
// Examples on a 3 x 2 grid, the tile number in each cell as seen in the tiles'
// frame (row 0 on top):
//
//   top-left rows      0 1 2     top-left rows snake      0 1 2
//                      3 4 5                              5 4 3
//   bottom-right rows  5 4 3     top-left columns         0 2 4
//   (the default)      2 1 0                              1 3 5
//   top-left columns snake  0 3 4
//                           1 2 5
#pragma once

#include <cstdint>
#include <string_view>

enum class StartCorner { kTopLeft, kTopRight, kBottomLeft, kBottomRight };

enum class GridDirection { kRows, kColumns };

struct GridOrder {
    StartCorner start = StartCorner::kBottomRight;
    GridDirection by = GridDirection::kRows;
    bool snake = false;  // the first row (or column) runs away from start, the next back
};

// The option values: "top-left", "top-right", "bottom-left", "bottom-right";
// "rows", "columns". Exact, lower case. False (and `out` unchanged) otherwise.
bool parseStartCorner(std::string_view text, StartCorner& out);
bool parseGridDirection(std::string_view text, GridDirection& out);

// The option value that names it.
const char* startCornerName(StartCorner corner);
const char* gridDirectionName(GridDirection direction);

// A grid cell counted from the top-left in the tiles' frame.
struct GridCell {
    int64_t column = 0;  // from the left, 0 to xSize - 1
    int64_t row = 0;     // from the top, 0 to ySize - 1
};

// The cell that tile `n` of the list fills on a grid of xSize x ySize. False
// when the grid has no cell for it (n < 0, n >= xSize * ySize, or a size
// below 1): such tiles are not taken.
bool gridCell(const GridOrder& order, int32_t xSize, int32_t ySize, int64_t n, GridCell& cell);
