#include "tile_numbers.h"

#include <algorithm>
#include <string>

namespace {

// A 5 x 7 font of the ten digits, one byte per row, bit 4 the leftmost.
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kAdvance = kGlyphWidth + 1;
constexpr uint8_t kDigits[10][kGlyphHeight] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
};

int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// A number's box: one font pixel of margin around its digits.
int64_t boxWidth(int64_t digits, int64_t scale) {
    return (digits * kAdvance - 1 + 2) * scale;
}

int64_t boxHeight(int64_t scale) {
    return (kGlyphHeight + 2) * scale;
}

}  // namespace

TileNumbers tileNumbers(int64_t gridX, int64_t gridY, int64_t tileWidth, int64_t tileHeight,
                        int64_t overlap) {
    TileNumbers numbers{gridX,
                        gridY,
                        tileWidth,
                        tileHeight,
                        (100 - overlap) * tileWidth / 100,
                        (100 - overlap) * tileHeight / 100,
                        0};
    const auto digits = static_cast<int64_t>(std::to_string(gridX * gridY - 1).size());
    // Half the pitch high and three quarters of it wide at most, so that
    // neighbouring numbers keep apart whatever the overlap.
    numbers.scale =
        std::min(numbers.stepY / 2 / boxHeight(1), numbers.stepX * 3 / 4 / boxWidth(digits, 1));
    return numbers;
}

void drawTileNumbers(const TileNumbers& numbers, int64_t x, int64_t y, uint16_t* row,
                     size_t count) {
    const int64_t s = numbers.scale;
    if (s <= 0 || count == 0) {
        return;
    }
    const int64_t height = boxHeight(s);
    // Grid row yp's cell starts at stepY * (gridY - 1 - yp), as the tiles are
    // cut; its box is centred on the cell and lies within its pitch, so at
    // most the cells next to the nearest one can reach this row.
    const int64_t nearRow = floorDiv(y - numbers.tileHeight / 2, numbers.stepY);
    const int64_t end = x + static_cast<int64_t>(count);
    for (int64_t r = nearRow - 1; r <= nearRow + 1; ++r) {
        const int64_t yp = numbers.gridY - 1 - r;
        if (yp < 0 || yp >= numbers.gridY) {
            continue;
        }
        const int64_t top = numbers.stepY * r + numbers.tileHeight / 2 - height / 2;
        if (y < top || y >= top + height) {
            continue;
        }
        const int64_t glyphRow = (y - top) / s - 1;
        const int64_t first = floorDiv(x - numbers.tileWidth / 2, numbers.stepX) - 1;
        const int64_t last = floorDiv(end - numbers.tileWidth / 2, numbers.stepX) + 1;
        for (int64_t c = std::max<int64_t>(first, 0); c <= std::min(last, numbers.gridX - 1); ++c) {
            const int64_t xp = numbers.gridX - 1 - c;
            const std::string text = std::to_string(yp * numbers.gridX + xp);
            const int64_t width = boxWidth(static_cast<int64_t>(text.size()), s);
            const int64_t left = numbers.stepX * c + numbers.tileWidth / 2 - width / 2;
            for (int64_t at = std::max(left, x); at < std::min(left + width, end); ++at) {
                const int64_t glyphColumn = (at - left) / s - 1;
                bool stroke = false;
                if (glyphRow >= 0 && glyphRow < kGlyphHeight && glyphColumn >= 0 &&
                    glyphColumn % kAdvance < kGlyphWidth) {
                    const auto digit = static_cast<size_t>(
                        text[static_cast<size_t>(glyphColumn / kAdvance)] - '0');
                    const int bit = kGlyphWidth - 1 - static_cast<int>(glyphColumn % kAdvance);
                    stroke = (kDigits[digit][glyphRow] >> bit & 1) != 0;
                }
                row[at - x] = stroke ? 65535 : 0;
            }
        }
    }
}
