/*
 * Parses and names the two grid-order option values, and turns a tile's place in the list into its
 * grid cell counted from the top-left. One name table serves both parseStartCorner and
 * startCornerName. gridCell first finds the line and the place along it from the start corner,
 * then mirrors the result for corners on the right or bottom.
 */
#include "mosaic/grid_order.h"

namespace {

struct CornerName {
    StartCorner corner;
    const char* name;
};

// Each corner has exactly one name here, so parsing a name and naming a corner round-trip.
constexpr CornerName kCornerNames[] = {
    {StartCorner::kTopLeft, "top-left"},
    {StartCorner::kTopRight, "top-right"},
    {StartCorner::kBottomLeft, "bottom-left"},
    {StartCorner::kBottomRight, "bottom-right"},
};

bool startsRight(StartCorner corner) {
    return corner == StartCorner::kTopRight || corner == StartCorner::kBottomRight;
}

bool startsBottom(StartCorner corner) {
    return corner == StartCorner::kBottomLeft || corner == StartCorner::kBottomRight;
}

}  // namespace

bool parseStartCorner(std::string_view text, StartCorner& out) {
    for (const CornerName& entry : kCornerNames) {
        if (text == entry.name) {
            out = entry.corner;
            return true;
        }
    }
    return false;
}

bool parseGridDirection(std::string_view text, GridDirection& out) {
    if (text == "rows") {
        out = GridDirection::kRows;
        return true;
    }
    if (text == "columns") {
        out = GridDirection::kColumns;
        return true;
    }
    return false;
}

const char* startCornerName(StartCorner corner) {
    for (const CornerName& entry : kCornerNames) {
        if (entry.corner == corner) {
            return entry.name;
        }
    }
    // Reached only for a value outside the table.
    return "?";
}

const char* gridDirectionName(GridDirection direction) {
    return direction == GridDirection::kRows ? "rows" : "columns";
}

bool gridCell(const GridOrder& order, int32_t xSize, int32_t ySize, int64_t n, GridCell& cell) {
    // The product is taken in int64_t, so two int32_t sizes cannot overflow it.
    if (xSize < 1 || ySize < 1 || n < 0 || n >= int64_t{xSize} * ySize) {
        return false;
    }
    // First counted from the start corner: `line` is the grid row (or
    // column) the tile is in, `along` its place along that line.
    const bool byRows = order.by == GridDirection::kRows;
    const int64_t lineLength = byRows ? xSize : ySize;
    const int64_t line = n / lineLength;
    int64_t along = n % lineLength;
    if (order.snake && line % 2 == 1) {
        along = lineLength - 1 - along;
    }
    const int64_t columnFromStart = byRows ? along : line;
    const int64_t rowFromStart = byRows ? line : along;
    // Then turned round to count from the top-left.
    cell.column = startsRight(order.start) ? xSize - 1 - columnFromStart : columnFromStart;
    cell.row = startsBottom(order.start) ? ySize - 1 - rowFromStart : rowFromStart;
    return true;
}
