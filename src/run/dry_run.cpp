/*
 * Builds the dry-run listing as one string and writes it to standard output in one go. The listing
 * holds the stack's size and bytes, then the BigTIFF size or the OME-Zarr levels and buffers when
 * that output was chosen, then a memory estimate for stitching. After that come one line per
 * planned tile, a drawn grid for grid-placed plans, and the positions text when there is one. Each
 * helper returns its text ending in a newline, and the pieces are appended in that order.
 */
#include "run/dry_run.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/console.h"
#include "mosaic/mosaic_geometry.h"
#include "mosaic/stitch_rings.h"
#include "mosaic/tile_landing.h"
#include "mosaic/tile_sources.h"
#include "platform/usable_cpus.h"
#include "run/refusal_reasons.h"
#include "stack/stack_format.h"

namespace {

// Larger grids are listed tile by tile but not drawn.
constexpr int32_t kLargestDrawnSide = 100;

// plural(1, "page", "pages") gives "1 page", while 0 and 2 take the plural word.
std::string plural(int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Only this order lets a cell number read straight off as x = cell % x_size, y = cell / x_size in
// placeText; any other start corner, direction or snake falls back to the tile's grid cell.
bool defaultOrder(const GridOrder& order) {
    return order.start == StartCorner::kBottomRight && order.by == GridDirection::kRows &&
           !order.snake;
}

// Where the tile lies: its grid cell as x_pos, y_pos for the default order,
// else counted from the top-left in the tiles' frame; or its origin in the
// mosaic, with positions.
std::string placeText(const StitchPlan& plan, const TilePlan& tile) {
    // A positioned plan places tiles by origin, so the origin is shown instead of a cell.
    if (plan.positioned) {
        return "at (" + std::to_string(tile.origin.x) + ", " + std::to_string(tile.origin.y) + ")";
    }
    if (defaultOrder(plan.order)) {
        const GridSettings& grid = plan.grid;
        // With x_size 3, cell 7 is x 1, y 2.
        const int64_t xPos = static_cast<int64_t>(tile.cell) % grid.x_size;
        const int64_t yPos = static_cast<int64_t>(tile.cell) / grid.x_size;
        return "cell (" + std::to_string(xPos) + ", " + std::to_string(yPos) + ")";
    }
    return "column " + std::to_string(tile.gridCell.column) + ", row " +
           std::to_string(tile.gridCell.row) + " from the top-left";
}

std::string tileLine(const std::string& prefix, const TileList& tiles, const StitchPlan& plan,
                     const TilePlan& tile) {
    // The size and the landing both come from the first page only, so tile.pages must not be
    // empty.
    const PagePlan& first = tile.pages.front();
    std::string line = "tile " + std::to_string(tile.cell) + ": " + placeText(plan, tile) + ", " +
                       tiles[tile.cell].substr(prefix.size()) + ", " +
                       std::to_string(first.header.width) + " x " +
                       std::to_string(first.header.height) + ", " +
                       plural(static_cast<int64_t>(tile.pages.size()), "page", "pages");
    const PageLanding landing =
        tilePageLanding(plan, tile, first.header.width, first.header.height);
    // A tile whose first page lands nowhere in the stack is still listed, marked as outside.
    if (landing.empty()) {
        return line + ", outside the stack\n";
    }
    const StackRect rect = landingStackRect(landing);
    // The rect's end row and column are one past the last, so an end row of 512 prints as rows 0
    // to 511.
    return line + ", stack rows " + std::to_string(rect.firstRow) + " to " +
           std::to_string(rect.endRow - 1) + ", columns " + std::to_string(rect.firstColumn) +
           " to " + std::to_string(rect.endColumn - 1) + "\n";
}

// The grid's cells as they land in the stack, its top row first: each cell
// turned as the stack is, on a grid of cells.
std::string gridMap(const StitchPlan& plan, size_t tilesPlaced) {
    const GridSettings& grid = plan.grid;
    // A side over 100 cells gives one summary line instead of a drawing.
    if (grid.x_size > kLargestDrawnSide || grid.y_size > kLargestDrawnSide) {
        return "grid: " + std::to_string(grid.x_size) + " x " + std::to_string(grid.y_size) +
               " cells, too many to draw\n";
    }
    // The column width is the digit count of the largest tile number; the max keeps 0 tiles from
    // wrapping below zero, so 12 tiles give width 2 ("11") and 0 tiles give width 1.
    const size_t width = std::to_string(std::max<size_t>(tilesPlaced, 1) - 1).size();
    const StackSize cells = turnedStackSize(plan.turn, grid.x_size, grid.y_size);
    // The marks take the turned shape so they are indexed by stack row and column; cells with no
    // tile keep ".".
    std::vector<std::string> marks(static_cast<size_t>(cells.width * cells.length), ".");
    const int64_t count = int64_t{grid.x_size} * grid.y_size;
    // Tile number n goes to the n-th cell in the plan's order, mapped first to its column and row
    // and then to where the turn puts it; only the first tilesPlaced cells get a number.
    for (int64_t n = 0; n < count && static_cast<size_t>(n) < tilesPlaced; ++n) {
        GridCell cell;
        gridCell(plan.order, grid.x_size, grid.y_size, n, cell);
        const StackPosition at =
            stackPosition(plan.turn, grid.x_size, grid.y_size, cell.column, cell.row);
        marks[static_cast<size_t>(at.row * cells.width + at.column)] = std::to_string(n);
    }
    std::string map =
        "grid as it lands in the stack (tile numbers, the stack's top row first; . no tile):\n";
    for (int64_t r = 0; r < cells.length; ++r) {
        std::string row = " ";
        for (int64_t c = 0; c < cells.width; ++c) {
            const std::string& mark = marks[static_cast<size_t>(r * cells.width + c)];
            // Marks are right-aligned to the width, and none is wider, since every number is below
            // tilesPlaced.
            row += " " + std::string(width - mark.size(), ' ') + mark;
        }
        map += row + "\n";
    }
    return map;
}

// The store's chunk bytes by level and in all, and what its writer holds
// with the pages the stitch keeps open at once.
std::string zarrLines(const StitchPlan& plan, const StitchMemory& memory,
                      const ZarrLayout& layout) {
    std::string lines;
    uint64_t total = 0;
    for (int32_t level = 0; level < layout.levels; ++level) {
        const ZarrLevel shape = zarrLevel(layout, level);
        // Level bytes are summed before any compression; with zstd the total says so.
        const uint64_t bytes = zarrLevelChunkBytes(layout, level);
        total += bytes;
        lines +=
            "ome-zarr level " + std::to_string(level) + ": " + std::to_string(shape.width) +
            " wide, " + std::to_string(shape.height) + " long, " +
            plural(layout.pages * shape.chunkRowCount * shape.chunkColumnCount, "chunk", "chunks") +
            " of " + std::to_string(layout.chunkRows) + " x " +
            std::to_string(layout.chunkColumns) + ", " +
            plural(static_cast<int64_t>(bytes), "byte", "bytes") + "\n";
    }
    lines +=
        "ome-zarr store: " + plural(static_cast<int64_t>(total), "byte", "bytes") + " of chunks" +
        (layout.compression == ZarrCompression::kZstd ? " before zstd compresses them" : "") + "\n";
    const RingShape rings =
        ringShape(std::max<int64_t>(memory.bandRows, 1), stackRowBytes(plan), plan.pageCount,
                  stitchThreads(plan, memory.workers) > 1, false);
    const int64_t openPages = static_cast<int64_t>(rings.rings);
    const int threads = zarrWriteThreads(layout, usableCpus());
    lines += "ome-zarr buffers: about " +
             readableBytes(zarrBufferBytes(layout, openPages, threads)) + " for " +
             plural(openPages, "page", "pages") + " open at once, " +
             plural(threads, "write thread", "write threads") + "\n";
    return lines;
}

}  // namespace

void printDryRun(const std::string& prefix, const TileList& tiles, const StitchPlan& plan,
                 const StitchMemory& memory, const std::string& positions,
                 const DryRunOutput& output) {
    // Laid out from size and page count alone, this gives the byte count on the stack line;
    // BigTIFF is laid out again with its metadata.
    const StackLayout layout =
        computeStackLayout(plan.stackWidth, plan.stackLength, plan.pageCount);
    std::string listing = "dry run: nothing is written\n";
    listing += "stack: " + std::to_string(plan.stackWidth) + " wide, " +
               std::to_string(plan.stackLength) + " long, " +
               plural(plan.pageCount, "page", "pages") + ", " +
               plural(static_cast<int64_t>(layout.fileSize), "byte", "bytes") + "\n";
    if (output.format == OutputFormat::kBigTiff) {
        const StackLayout bigTiff = computeStackLayout(plan.stackWidth, plan.stackLength,
                                                       plan.pageCount, kBigTiff, output.metadata);
        listing +=
            "bigtiff: " + plural(static_cast<int64_t>(bigTiff.fileSize), "byte", "bytes") + "\n";
    } else if (output.format == OutputFormat::kOmeZarr) {
        listing += zarrLines(plan, memory, output.zarr);
    }
    const int threads = stitchThreads(plan, memory.workers);
    listing += "memory: about " + readableBytes(stitchBandBytes(plan, memory)) +
               " of stack rows, " + plural(threads, "thread", "threads") +
               " decoding with a strip or TIFF tile each\n";
    for (const TilePlan& tile : plan.tiles) {
        listing += tileLine(prefix, tiles, plan, tile);
    }
    // Positioned plans and empty plans get no grid drawing.
    if (!plan.tiles.empty() && !plan.positioned) {
        listing += gridMap(plan, plan.tiles.size());
    }
    if (!positions.empty()) {
        listing += "positions, as --positions-out writes them:\n" + positions;
    }
    sayBytes(stdout, listing);
}
