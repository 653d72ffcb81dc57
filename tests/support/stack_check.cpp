/*
 * Builds reference stacks one sample at a time, to compare with what the tool writes, and reads a
 * written stack back through libtiff. It also makes seeded random tiles and writes them as tile
 * files. expectedStack places tiles by grid cell and expectedPositionedStack at given positions.
 * Both take page count and extent from the first tile and keep the larger sample where tiles
 * overlap. randomTiles and writeTiles produce the input, the tool and a model turn it into stacks,
 * and readStackFile brings the tool's stack back for the comparison.
 */
#include "support/stack_check.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <random>

StackImage expectedStack(const GridSettings& grid, const std::vector<TilePages>& tiles) {
    StackImage stack;
    if (tiles.empty()) {
        return stack;
    }
    const TilePage& first = tiles[0][0];
    // The step truncates, just as the tool must: with 20-wide tiles and overlap 10 it is 90 * 20 /
    // 100 = 18, so three tiles across give 20 + 18 * 2 = 56 mosaic columns. The stack is the
    // mosaic turned, so its width is the mosaic height and its length the mosaic width.
    const int64_t mosaicWidth =
        first.width + (100 - grid.overlap) * int64_t{first.width} / 100 * (grid.x_size - 1);
    const int64_t mosaicHeight =
        first.height + (100 - grid.overlap) * int64_t{first.height} / 100 * (grid.y_size - 1);
    stack.width = mosaicHeight;
    stack.length = mosaicWidth;
    stack.pages.assign(tiles[0].size(),
                       std::vector<uint16_t>(static_cast<size_t>(mosaicWidth * mosaicHeight), 0));
    // Tiles past x_size * y_size cells are ignored. Tile n sits in grid column n % x_size and grid
    // row n / x_size.
    const size_t cells = static_cast<size_t>(grid.x_size) * static_cast<size_t>(grid.y_size);
    for (size_t n = 0; n < tiles.size() && n < cells; ++n) {
        const int64_t xPos = static_cast<int64_t>(n) % grid.x_size;
        const int64_t yPos = static_cast<int64_t>(n) / grid.x_size;
        for (size_t p = 0; p < tiles[n].size() && p < stack.pages.size(); ++p) {
            const TilePage& t = tiles[n][p];
            // Steps come from each page's own size, so a page wider than the first tile's shifts
            // where that page lands.
            const int64_t stepX = (100 - grid.overlap) * int64_t{t.width} / 100;
            const int64_t stepY = (100 - grid.overlap) * int64_t{t.height} / 100;
            for (int64_t k = 0; k < t.height; ++k) {
                for (int64_t l = 0; l < t.width; ++l) {
                    // Tile 0 lies at the far right and bottom of the mosaic, with later tiles
                    // stepping left and up. In the 56-column example tile 0 covers x 36..55, which
                    // r = 55 - x puts on stack rows 19..0. The mosaic's right edge becomes the
                    // stack's top, and its y becomes the stack column.
                    const int64_t x = stepX * (grid.x_size - 1 - xPos) + l;
                    const int64_t y = stepY * (grid.y_size - 1 - yPos) + k;
                    const int64_t r = mosaicWidth - 1 - x;
                    // Samples outside the extent fixed by the first tile (from larger later pages)
                    // are skipped instead of indexed out of range.
                    if (r < 0 || r >= stack.length || y < 0 || y >= stack.width) {
                        continue;
                    }
                    uint16_t& e = stack.pages[p][static_cast<size_t>(r * stack.width + y)];
                    // Keeping the larger sample makes the result independent of the order in which
                    // tiles are placed.
                    e = std::max(e, t.samples[static_cast<size_t>(k * t.width + l)]);
                }
            }
        }
    }
    return stack;
}

StackImage expectedPositionedStack(const std::vector<TileAt>& at,
                                   const std::vector<TilePages>& tiles, bool turned) {
    StackImage stack;
    if (tiles.empty()) {
        return stack;
    }
    // The union covers each tile's first page only. `at` needs at least one entry per tile.
    int64_t minX = INT64_MAX, minY = INT64_MAX, maxX = INT64_MIN, maxY = INT64_MIN;
    for (size_t n = 0; n < tiles.size(); ++n) {
        minX = std::min(minX, at[n].x);
        minY = std::min(minY, at[n].y);
        maxX = std::max(maxX, at[n].x + int64_t{tiles[n][0].width});
        maxY = std::max(maxY, at[n].y + int64_t{tiles[n][0].height});
    }
    const int64_t mosaicWidth = maxX - minX;
    const int64_t mosaicHeight = maxY - minY;
    stack.width = turned ? mosaicHeight : mosaicWidth;
    stack.length = turned ? mosaicWidth : mosaicHeight;
    stack.pages.assign(tiles[0].size(),
                       std::vector<uint16_t>(static_cast<size_t>(mosaicWidth * mosaicHeight), 0));
    for (size_t n = 0; n < tiles.size(); ++n) {
        for (size_t p = 0; p < tiles[n].size() && p < stack.pages.size(); ++p) {
            const TilePage& t = tiles[n][p];
            for (int64_t k = 0; k < t.height; ++k) {
                for (int64_t l = 0; l < t.width; ++l) {
                    // Subtracting the minima keeps every x and y non-negative, so only the far
                    // edges need a check, for later pages larger than the first.
                    const int64_t x = at[n].x - minX + l;
                    const int64_t y = at[n].y - minY + k;
                    if (x >= mosaicWidth || y >= mosaicHeight) {
                        continue;
                    }
                    // Turned, mosaic column x becomes stack row mosaicWidth - 1 - x and mosaic row
                    // y the stack column, as in expectedStack. Otherwise row y, column x.
                    const int64_t r = turned ? mosaicWidth - 1 - x : y;
                    const int64_t c = turned ? y : x;
                    uint16_t& e = stack.pages[p][static_cast<size_t>(r * stack.width + c)];
                    e = std::max(e, t.samples[static_cast<size_t>(k * t.width + l)]);
                }
            }
        }
    }
    return stack;
}

StackImage readStackFile(const std::string& path, bool& ok) {
    StackImage stack;
    ok = false;
    // The stack's description carries no NUL (its count says so); libtiff warns.
    const TIFFErrorHandler warnings = TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    TIFFSetWarningHandler(warnings);
    if (tif == nullptr) {
        return stack;
    }
    char* description = nullptr;
    // The description is taken from the first directory only.
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description)) {
        stack.description = description;
    }
    bool good = true;
    do {
        uint32_t width = 0, length = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
        // Overwritten for each directory, so the stack reports the last page's size.
        stack.width = width;
        stack.length = length;
        std::vector<uint16_t> page(size_t{width} * length);
        for (uint32_t row = 0; row < length && good; ++row) {
            // A failed scanline stops the loop. The partly read page is still appended, but `ok`
            // comes back false.
            good = TIFFReadScanline(tif, page.data() + size_t{row} * width, row, 0) >= 0;
        }
        stack.pages.push_back(std::move(page));
    } while (good && TIFFReadDirectory(tif));
    TIFFClose(tif);
    ok = good;
    return stack;
}

TilePage randomPage(uint32_t width, uint32_t height, uint32_t seed) {
    TilePage page;
    page.width = width;
    page.height = height;
    // The same seed gives the same samples on every run. Each 32-bit output keeps only its low 16
    // bits.
    std::mt19937 random(seed);
    page.samples.resize(size_t{width} * height);
    for (uint16_t& s : page.samples) {
        s = static_cast<uint16_t>(random());
    }
    return page;
}

void writeTiles(const std::string& dir, const std::vector<TilePages>& tiles,
                const TileEncoding& encoding) {
    for (size_t n = 0; n < tiles.size(); ++n) {
        char name[32];
        // %02zu pads to two digits: tile 7 becomes t07.tif, and tile 100 becomes t100.tif.
        std::snprintf(name, sizeof name, "/t%02zu.tif", n);
        // ASSERT_TRUE leaves writeTiles at the first file that fails, so later tiles stay
        // unwritten.
        ASSERT_TRUE(writeTileFile(dir + name, tiles[n], encoding)) << name;
    }
}

std::vector<TilePages> randomTiles(size_t count, uint32_t width, uint32_t height, size_t pages,
                                   uint32_t seed) {
    std::vector<TilePages> tiles(count);
    for (size_t n = 0; n < count; ++n) {
        for (size_t p = 0; p < pages; ++p) {
            // Tile n, page p is seeded with seed + 100n + p, so seeds stay apart while each tile
            // has fewer than 100 pages.
            tiles[n].push_back(
                randomPage(width, height, seed + static_cast<uint32_t>(n * 100 + p)));
        }
    }
    return tiles;
}
