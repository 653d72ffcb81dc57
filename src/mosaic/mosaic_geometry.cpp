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
