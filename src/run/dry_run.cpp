#include "run/dry_run.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/console.h"
#include "mosaic/mosaic_geometry.h"
#include "mosaic/tile_sources.h"
#include "run/refusal_reasons.h"
#include "stack/stack_format.h"

namespace {

// Larger grids are listed tile by tile but not drawn.
constexpr int32_t kLargestDrawnSide = 100;

std::string plural(int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string tileLine(const std::string& prefix, const TileList& tiles, const StitchPlan& plan,
                     const TilePlan& tile) {
    const GridSettings& grid = plan.grid;
    const int64_t xPos = static_cast<int64_t>(tile.cell) % grid.x_size;
    const int64_t yPos = static_cast<int64_t>(tile.cell) / grid.x_size;
    const PagePlan& first = tile.pages.front();
    std::string line =
        "tile " + std::to_string(tile.cell) + ": cell (" + std::to_string(xPos) + ", " +
        std::to_string(yPos) + "), " + tiles[tile.cell].substr(prefix.size()) + ", " +
        std::to_string(first.header.width) + " x " + std::to_string(first.header.height) + ", " +
        plural(static_cast<int64_t>(tile.pages.size()), "page", "pages");
    const PageLanding landing = pageLanding(grid, xPos, yPos, first.header.width,
                                            first.header.height, plan.stackWidth, plan.stackLength);
    if (landing.empty()) {
        return line + ", outside the stack\n";
    }
    return line + ", stack rows " + std::to_string(landing.topRow - (landing.columnEnd - 1)) +
           " to " + std::to_string(landing.topRow - landing.columnBegin) + ", columns " +
           std::to_string(landing.leftColumn + landing.rowBegin) + " to " +
           std::to_string(landing.leftColumn + landing.rowEnd - 1) + "\n";
}

// The stack's top row of cells first: grid column x runs down the stack,
// grid row y from the right edge leftward.
std::string gridMap(const GridSettings& grid, size_t tilesPlaced) {
    if (grid.x_size > kLargestDrawnSide || grid.y_size > kLargestDrawnSide) {
        return "grid: " + std::to_string(grid.x_size) + " x " + std::to_string(grid.y_size) +
               " cells, too many to draw\n";
    }
    const size_t width = std::to_string(std::max<size_t>(tilesPlaced, 1) - 1).size();
    std::string map =
        "grid as it lands in the stack (tile numbers, the stack's top row first; . no tile):\n";
    for (int32_t x = 0; x < grid.x_size; ++x) {
        std::string row = " ";
        for (int32_t y = grid.y_size - 1; y >= 0; --y) {
            const size_t cell =
                static_cast<size_t>(y) * static_cast<size_t>(grid.x_size) + static_cast<size_t>(x);
            const std::string mark = cell < tilesPlaced ? std::to_string(cell) : ".";
            row += " " + std::string(width - mark.size(), ' ') + mark;
        }
        map += row + "\n";
    }
    return map;
}

}  // namespace

void printDryRun(const std::string& prefix, const TileList& tiles, const StitchPlan& plan,
                 const StitchMemory& memory) {
    const StackLayout layout =
        computeStackLayout(plan.stackWidth, plan.stackLength, plan.pageCount);
    std::string listing = "dry run: nothing is written\n";
    listing += "stack: " + std::to_string(plan.stackWidth) + " wide, " +
               std::to_string(plan.stackLength) + " long, " +
               plural(plan.pageCount, "page", "pages") + ", " +
               plural(static_cast<int64_t>(layout.fileSize), "byte", "bytes") + "\n";
    const int threads = stitchThreads(memory.workers);
    listing += "memory: about " + readableBytes(stitchBandBytes(plan, memory)) +
               " of stack rows, " + plural(threads, "thread", "threads") +
               " decoding with a strip or TIFF tile each\n";
    for (const TilePlan& tile : plan.tiles) {
        listing += tileLine(prefix, tiles, plan, tile);
    }
    if (!plan.tiles.empty()) {
        listing += gridMap(plan.grid, plan.tiles.size());
    }
    sayBytes(stdout, listing);
}
