/*
 * Turns a positions file into a run's tiles and origins, and writes the positions of a made run
 * back out as text. loadPositions reads the file and checks each named tile on disk. After the
 * check pass, placePositionedTiles gives each planned tile its origin from its listed position and
 * first page's size, then fits the stack and reserves the stitch's memory. positionsText lists
 * each planned tile's origin under its name relative to the prefix, and writePositionsFile puts
 * that text in place as one file.
 */
#include "run/positions_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/console.h"
#include "common/exit_status.h"
#include "mosaic/check_tiles.h"
#include "mosaic/tile_landing.h"
#include "platform/output_file.h"
#include "run/refusal_reasons.h"

bool loadPositions(const std::string& path, const std::string& prefix,
                   std::vector<TilePosition>& positions, TileList& tiles) {
    PositionsError error;
    if (!readTilePositionsFile(path, positions, error)) {
        sayBytes(stderr, positionsErrorMessage(path, error));
        return false;
    }
    // Emptied first so that the list holds only this file's tiles, in its order; a failure partway
    // leaves the tiles listed before the bad one.
    tiles.clear();
    for (const TilePosition& tile : positions) {
        const std::string full = prefix + tile.name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            // A second stat picks the reason: its errno when the path cannot be statted at all,
            // otherwise the path exists but is a directory, device or the like.
            const std::string why = stat(full.c_str(), &st) != 0
                                        ? std::string(std::strerror(errno))
                                        : std::string("not a regular file");
            sayBytes(stderr, positionsErrorMessage(path, {tile.line, "tile " + full + ": " + why}));
            return false;
        }
        tiles.push_back(full);
    }
    return true;
}

namespace {

// Of the tiles that hold the union's four edges, the line of the one listed
// last: the tile that made the stack too large.
int64_t farthestTileLine(const std::vector<TilePosition>& positions,
                         const std::vector<TileSize>& sizes) {
    // Indexes of the tiles with the least x, the least y, the greatest right edge and the greatest
    // bottom edge. The strict comparisons keep the earliest tile on a tie. Needs a non-empty list
    // and one size per position.
    size_t left = 0, top = 0, right = 0, bottom = 0;
    for (size_t n = 1; n < positions.size(); ++n) {
        if (positions[n].x < positions[left].x) {
            left = n;
        }
        if (positions[n].y < positions[top].y) {
            top = n;
        }
        if (positions[n].x + sizes[n].width > positions[right].x + sizes[right].width) {
            right = n;
        }
        if (positions[n].y + sizes[n].height > positions[bottom].y + sizes[bottom].height) {
            bottom = n;
        }
    }
    // Example: left and top at tile 0, bottom at tile 1, right at tile 2 gives index 2, so tile
    // 2's line is named.
    return positions[std::max({left, top, right, bottom})].line;
}

}  // namespace

int placePositionedTiles(const std::string& path, const TileList& tiles,
                         const std::vector<TilePosition>& positions, StitchPlan& plan,
                         StitchMemory& memory) {
    // No tile taken: there is nothing to place, fit or reserve.
    if (plan.tiles.empty()) {
        return kStatusSuccess;
    }
    std::vector<TileSize> sizes;
    // Each tile's area is its first page's size, in plan order.
    for (const TilePlan& tile : plan.tiles) {
        const PageHeader& first = tile.pages.front().header;
        sizes.push_back({first.width, first.height});
    }
    PositionsExtent extent;
    PositionsError error;
    if (!mosaicExtentOf(positions, sizes, extent, error)) {
        sayBytes(stderr, positionsErrorMessage(path, error));
        return kStatusUsageOrUnsupported;
    }
    for (TilePlan& tile : plan.tiles) {
        // Each tile's listed position, found by its cell, is shifted by the union's extent.
        tile.origin = shiftedOrigin(positions[tile.cell], extent);
    }
    // The union's size and the page count decide the stack. A refusal names the first planned
    // tile's path and the line of the tile listed last among those on the union's edges.
    const TileCheck check = fixStack(extent.mosaicWidth, extent.mosaicHeight, plan.pageCount, plan);
    if (check.problem != TileProblem::kNone) {
        say(stdout, "%s", message::kStackSize);
        explainTileRefusal(tiles[plan.tiles.front().cell], check);
        sayBytes(stderr,
                 positionsErrorMessage(path, {farthestTileLine(positions, sizes),
                                              "the tiles' union would not fit a classic TIFF"}));
        return kStatusUsageOrUnsupported;
    }
    // The stitch's first band is sized from the first planned tile's first page.
    if (!reserveStitchMemory(plan, pageStackRows(plan.turn, sizes[0].width, sizes[0].height),
                             memory)) {
        say(stderr, "%s", message::kOutOfMemory);
        return kStatusOutOfMemory;
    }
    return kStatusSuccess;
}

bool positionsText(const std::string& prefix, const TileList& tiles, const StitchPlan& plan,
                   std::string& text) {
    std::vector<TilePosition> listed;
    for (const TilePlan& tile : plan.tiles) {
        const PageHeader& first = tile.pages.front().header;
        const TileOrigin origin = tilePageOrigin(plan, tile, first.width, first.height);
        // The name is the tile's path with the run's prefix taken off. The line is 0 because these
        // positions come from no file.
        listed.push_back({tiles[tile.cell].substr(prefix.size()), origin.x, origin.y, 0});
    }
    PositionsHeader header;
    header.turn = plan.turn;
    header.stackWidth = plan.stackWidth;
    header.stackLength = plan.stackLength;
    std::string unwritable;
    if (!formatTilePositions(header, listed, text, unwritable)) {
        // The prefix is put back so that the message names the path as the input holds it.
        say(stderr, "quiltra: %s: a positions file cannot name this tile\n",
            (prefix + unwritable).c_str());
        return false;
    }
    return true;
}

bool writePositionsFile(const std::string& path, const std::string& text) {
    OutputFile out;
    const OutputOpen opened = openOutput(path, text.size(), out);
    if (opened != OutputOpen::kOpened) {
        say(stderr, "quiltra: %s: cannot write the positions: %s\n", path.c_str(),
            std::strerror(errno != 0 ? errno : EIO));
        return false;
    }
    if (!writeOutputAt(out, text.data(), text.size(), 0)) {
        // errno is taken before abandonOutput, whose own calls could change it. EIO is reported
        // when a failure set no errno.
        const int error = errno;
        abandonOutput(out);
        say(stderr, "quiltra: %s: cannot write the positions: %s\n", path.c_str(),
            std::strerror(error != 0 ? error : EIO));
        return false;
    }
    // The text is put in place at the path only when the commit succeeds.
    if (!commitOutput(out)) {
        say(stderr, "quiltra: %s: cannot write the positions: %s\n", path.c_str(),
            std::strerror(errno != 0 ? errno : EIO));
        return false;
    }
    return true;
}
