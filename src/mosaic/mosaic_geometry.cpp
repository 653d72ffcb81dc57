#include "mosaic/mosaic_geometry.h"

#include <algorithm>
#include <limits>

namespace {

int64_t saturate(bool overflowed, int64_t value, bool negative) {
    if (!overflowed) {
        return value;
    }
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t mulSat(int64_t a, int64_t b) {
    int64_t r = 0;
    const bool overflowed = __builtin_mul_overflow(a, b, &r);
    return saturate(overflowed, r, (a < 0) != (b < 0));
}

int64_t addSat(int64_t a, int64_t b) {
    int64_t r = 0;
    const bool overflowed = __builtin_add_overflow(a, b, &r);
    return saturate(overflowed, r, a < 0);
}

}  // namespace

bool usableGrid(const GridSettings& grid) {
    return grid.x_size >= 1 && grid.y_size >= 1 && grid.overlap <= 100;
}

int64_t tilePitch(int32_t overlap, int64_t tileSize) {
    // C++ division truncates toward zero, as the pitch rule wants (75 * 3 / 100 = 2).
    return mulSat(int64_t{100} - overlap, tileSize) / 100;
}

MosaicExtent mosaicExtent(const GridSettings& grid, int64_t tileWidth, int64_t tileHeight) {
    MosaicExtent extent;
    extent.mosaicWidth =
        addSat(tileWidth, mulSat(tilePitch(grid.overlap, tileWidth), int64_t{grid.x_size} - 1));
    extent.mosaicHeight =
        addSat(tileHeight, mulSat(tilePitch(grid.overlap, tileHeight), int64_t{grid.y_size} - 1));
    return extent;
}

PageLanding pageLanding(const GridSettings& grid, int64_t xPos, int64_t yPos, int64_t tileWidth,
                        int64_t tileHeight, int64_t stackWidth, int64_t stackLength) {
    // With a usable grid both origins are >= 0, so nothing lands left of or
    // above the stack; only the far edges clip.
    const int64_t xOrigin = mulSat(tilePitch(grid.overlap, tileWidth), grid.x_size - 1 - xPos);
    const int64_t yOrigin = mulSat(tilePitch(grid.overlap, tileHeight), grid.y_size - 1 - yPos);
    PageLanding landing;
    landing.topRow = stackLength - 1 - xOrigin;
    landing.leftColumn = yOrigin;
    landing.columnEnd = std::clamp<int64_t>(stackLength - xOrigin, 0, tileWidth);
    landing.rowEnd = std::clamp<int64_t>(stackWidth - yOrigin, 0, tileHeight);
    return landing;
}

PageLanding turnedLanding(Turn turn, const TileOrigin& origin, int64_t tileWidth,
                          int64_t tileHeight, int64_t mosaicWidth, int64_t mosaicHeight) {
    PageLanding landing;
    landing.turn = turn;
    // Tile columns [begin, end) fall inside [0, mosaicWidth); likewise rows.
    const auto clip = [](int64_t at, int64_t size, int64_t side, int64_t& begin, int64_t& end) {
        if (at >= side || at <= -size || size <= 0) {
            begin = end = 0;
            return;
        }
        begin = at < 0 ? -at : 0;
        end = std::min(size, side - at);
    };
    clip(origin.x, tileWidth, mosaicWidth, landing.columnBegin, landing.columnEnd);
    clip(origin.y, tileHeight, mosaicHeight, landing.rowBegin, landing.rowEnd);
    if (landing.empty()) {
        return PageLanding{turn, 0, 0, 0, 0, 0, 0};
    }
    // Both origins are now within a tile's size of the mosaic: no overflow.
    const StackPosition at = stackPosition(turn, mosaicWidth, mosaicHeight, origin.x, origin.y);
    landing.topRow = at.row;
    landing.leftColumn = at.column;
    return landing;
}

StackRect landingStackRect(const PageLanding& l) {
    StackRect r;
    switch (l.turn) {
        case Turn::kCounterClockwise:
            r = {l.topRow - l.columnEnd + 1, l.topRow - l.columnBegin + 1,
                 l.leftColumn + l.rowBegin, l.leftColumn + l.rowEnd};
            break;
        case Turn::kNone:
            r = {l.topRow + l.rowBegin, l.topRow + l.rowEnd, l.leftColumn + l.columnBegin,
                 l.leftColumn + l.columnEnd};
            break;
        case Turn::kClockwise:
            r = {l.topRow + l.columnBegin, l.topRow + l.columnEnd, l.leftColumn - l.rowEnd + 1,
                 l.leftColumn - l.rowBegin + 1};
            break;
        case Turn::kHalf:
            r = {l.topRow - l.rowEnd + 1, l.topRow - l.rowBegin + 1, l.leftColumn - l.columnEnd + 1,
                 l.leftColumn - l.columnBegin + 1};
            break;
    }
    return r;
}

void splitLandingAtRow(const PageLanding& landing, int64_t row, PageLanding& before,
                       PageLanding& after) {
    before = landing;
    after = landing;
    // The tile index whose stack row is `row`, along the axis that runs down
    // the stack; those on one side of it land before, the others after.
    switch (landing.turn) {
        case Turn::kCounterClockwise: {  // row topRow - l: l > topRow - row lands before
            const int64_t cut = landing.topRow - row + 1;
            before.columnBegin = std::max(before.columnBegin, cut);
            after.columnEnd = std::min(after.columnEnd, cut);
            break;
        }
        case Turn::kNone: {  // row topRow + k
            const int64_t cut = row - landing.topRow;
            before.rowEnd = std::min(before.rowEnd, cut);
            after.rowBegin = std::max(after.rowBegin, cut);
            break;
        }
        case Turn::kClockwise: {  // row topRow + l
            const int64_t cut = row - landing.topRow;
            before.columnEnd = std::min(before.columnEnd, cut);
            after.columnBegin = std::max(after.columnBegin, cut);
            break;
        }
        case Turn::kHalf: {  // row topRow - k
            const int64_t cut = landing.topRow - row + 1;
            before.rowBegin = std::max(before.rowBegin, cut);
            after.rowEnd = std::min(after.rowEnd, cut);
            break;
        }
    }
}

void splitLandingAtColumn(const PageLanding& landing, int64_t column, PageLanding& before,
                          PageLanding& after) {
    before = landing;
    after = landing;
    // As for rows, along the tile axis that runs across the stack.
    switch (landing.turn) {
        case Turn::kCounterClockwise: {  // column leftColumn + k
            const int64_t cut = column - landing.leftColumn;
            before.rowEnd = std::min(before.rowEnd, cut);
            after.rowBegin = std::max(after.rowBegin, cut);
            break;
        }
        case Turn::kNone: {  // column leftColumn + l
            const int64_t cut = column - landing.leftColumn;
            before.columnEnd = std::min(before.columnEnd, cut);
            after.columnBegin = std::max(after.columnBegin, cut);
            break;
        }
        case Turn::kClockwise: {  // column leftColumn - k: k > leftColumn - column lands before
            const int64_t cut = landing.leftColumn - column + 1;
            before.rowBegin = std::max(before.rowBegin, cut);
            after.rowEnd = std::min(after.rowEnd, cut);
            break;
        }
        case Turn::kHalf: {  // column leftColumn - l
            const int64_t cut = landing.leftColumn - column + 1;
            before.columnBegin = std::max(before.columnBegin, cut);
            after.columnEnd = std::min(after.columnEnd, cut);
            break;
        }
    }
}
