#include "run/run_quiltra.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <new>
#include <string>

#include "common/console.h"
#include "common/exit_status.h"
#include "common/grid_settings.h"
#include "common/page_damage.h"
#include "common/tile_list.h"
#include "mosaic/check_tiles.h"
#include "mosaic/mosaic_geometry.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/stitch_stall.h"
#include "mosaic/tiff_handle.h"
#include "platform/open_descriptors.h"
#include "platform/output_file.h"
#include "platform/usable_cpus.h"
#include "run/argument_number.h"
#include "run/find_tiles.h"
#include "run/help_text.h"
#include "run/montage_description.h"
#include "run/progress_line.h"
#include "stack/stack_format.h"
#include "stack/stack_writer.h"

namespace {

std::string directoryPrefix(const std::string& directory) {
    // An empty argument means the current directory, never the root.
    if (directory.empty() || directory.back() == '/') {
        return directory;
    }
    return directory + '/';
}

// The tile that the output would overwrite, or null. Checked on every entry
// of the list, taken or not: all of them are the user's input.
const std::string* tileAtOutput(const std::string& outputPath, const TileList& tiles) {
    dev_t device = 0;
    ino_t inode = 0;
    if (!outputIdentity(outputPath, device, inode)) {
        return nullptr;
    }
    for (const std::string& tile : tiles) {
        struct stat st;
        if (stat(tile.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
            return &tile;
        }
    }
    return nullptr;
}

void reportDamage(const TileList& tiles, const DamageList& damage) {
    for (const PageDamage& d : damage) {
        say(stderr, message::kDamagedPage, tiles[d.tile].c_str(),
            static_cast<long long>(d.page + 1), static_cast<unsigned long long>(d.rows));
    }
}

// The message of a tile that cannot be stitched, and the status.
int reportTileProblem(const TileCheck& check) {
    switch (check.problem) {
        case TileProblem::kNone:
            break;
        case TileProblem::kCannotOpen:
            say(stdout, "%s", message::kOpenTile);
            break;
        case TileProblem::kMissingTag:
            say(stdout, "%s", message::kTileTag);
            break;
        case TileProblem::kBitsPerSample:
            say(stdout, message::kBitsPerSample, check.value);
            break;
        case TileProblem::kSamplesPerPixel:
            say(stdout, message::kSamplesPerPixel, check.value);
            break;
        case TileProblem::kStackSize:
            say(stdout, "%s", message::kStackSize);
            break;
        case TileProblem::kNoMemory:
            say(stderr, "%s", message::kOutOfMemory);
            break;
    }
    return tileProblemStatus(check.problem);
}

// The check pass: a progress line before each tile is opened, the tiles in
// grid order until the grid is full or the list ends.
int checkTiles(const TileList& tiles, StitchPlan& plan, StitchMemory& memory) {
    const uint64_t cells = uint64_t(plan.grid.x_size) * uint64_t(plan.grid.y_size);
    for (size_t cell = 0; cell < cells && cell < tiles.size(); ++cell) {
        // One write per line: a reader sees it whole, and hundreds of tiles
        // cost hundreds of writes, not three times as many.
        sayBytes(stdout, std::string(message::kProgressPrefix) + tiles[cell] + "\n");
        if (const int status = reportTileProblem(checkTile(tiles[cell], cell, plan, memory));
            status != kStatusSuccess) {
            return status;
        }
    }
    return kStatusSuccess;
}

// The stitch pass into the output, page by page and band by band.
int writeStack(const std::string& outputPath, const TileList& tiles, const StitchPlan& plan,
               StitchMemory& memory, DamageList& damage) {
    const StackLayout layout =
        computeStackLayout(plan.stackWidth, plan.stackLength, plan.pageCount, kClassicTiff);
    StackWriter writer(outputPath, layout);
    if (writer.begin() != StackWrite::kOk) {
        say(stdout, "%s", message::kOutputWrite);
        return kStatusOutputFailed;
    }
    ProgressLine progress(plan.firstPage, plan.endPage, layout.bytesPerPage);
    const StitchStatus stitched = stitchPages(
        plan, tiles, memory, writer.writesInOrder(),
        [&writer](int32_t page, int64_t firstRow, const uint16_t* samples, int64_t rows) {
            return writer.writeRows(page, firstRow, samples, rows);
        },
        [&progress](int32_t done) { progress.pagesDone(done); }, damage);
    progress.erase();
    if (stitched == StitchStatus::kNoMemory) {
        say(stderr, "%s", message::kOutOfMemory);
        return kStatusOutOfMemory;
    }
    if (stitched == StitchStatus::kNoDescriptors) {
        const DescriptorRoom room = descriptorRoom();
        say(stderr, message::kTooFewDescriptors, static_cast<long long>(room.limit),
            static_cast<long long>(room.open));
        return kStatusCannotOpenInput;
    }
    if (stitched != StitchStatus::kDone || !writer.finish()) {
        say(stdout, "%s", message::kOutputWrite);
        return kStatusOutputFailed;
    }
    if (!layout.allIfdsFit && layout.pageCount >= 2) {
        say(stderr, message::kOnlyFirstIfd, layout.pageCount);
    }
    return kStatusSuccess;
}

}  // namespace

namespace {

int runQuiltraOrThrow(int argc, char** argv);

}  // namespace

int runQuiltra(int argc, char** argv) {
    // Any allocation of the run's own that fails ends it here, where the
    // output's staging file has already gone with the unwinding.
    try {
        return runQuiltraOrThrow(argc, argv);
    } catch (const std::bad_alloc&) {
        say(stderr, "%s", message::kOutOfMemory);
        return kStatusOutOfMemory;
    }
}

namespace {

int runQuiltraOrThrow(int argc, char** argv) {
    // A reader that goes away (quiltra ... | head -1) costs its messages, not
    // the stack: writes to it fail quietly instead of killing the run.
    signal(SIGPIPE, SIG_IGN);

    if (isInformationRequest(argc, argv)) {
        return answerInformationRequest(argv[1]);
    }
    if (argc < 3) {
        say(stdout, "%s", message::kUsage);
        return kStatusUsageOrUnsupported;
    }
    const std::string outputPath = argv[1];
    const std::string prefix = directoryPrefix(argv[2]);

    GridSettings grid;
    if (argc >= 6) {
        readArgumentNumber(argv[3], grid.x_size);
        readArgumentNumber(argv[4], grid.y_size);
        readArgumentNumber(argv[5], grid.overlap);
    } else {
        readMontageDescription(prefix, grid);
    }
    say(stdout, message::kSettings, grid.x_size, grid.y_size, grid.overlap);

    TileList tiles;
    if (!findTiles(prefix, tiles)) {
        say(stdout, "%s", message::kInputDirectory);
        return kStatusCannotOpenInput;
    }
    if (!tiles.empty() && !usableGrid(grid)) {
        say(stdout, "%s", message::kUnsupportedGrid);
        return kStatusUsageOrUnsupported;
    }
    if (const std::string* tile = tileAtOutput(outputPath, tiles)) {
        say(stdout, "%s", message::kOutputWrite);
        say(stderr, message::kOutputIsTile, outputPath.c_str(), tile->c_str());
        return kStatusOutputFailed;
    }

    // libtiff's warnings (unknown tags and the like) are no concern of a
    // stitch; its errors still reach standard error.
    const TiffWarningsOff warningsOff;
    StitchPlan plan;
    plan.grid = grid;
    StitchMemory memory;
    // One decoding thread per processor the run may use.
    memory.workers = stallThreads(usableCpus());
    if (const int status = checkTiles(tiles, plan, memory); status != kStatusSuccess) {
        return status;
    }
    DamageList damage;
    if (const int status = writeStack(outputPath, tiles, plan, memory, damage);
        status != kStatusSuccess) {
        return status;
    }
    reportDamage(tiles, damage);
    return damage.empty() ? kStatusSuccess : kStatusDamagedTiles;
}

}  // namespace
