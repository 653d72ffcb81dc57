#include "run/run_quiltra.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/exit_status.h"
#include "common/grid_settings.h"
#include "common/page_damage.h"
#include "common/tile_list.h"
#include "mosaic/check_ahead.h"
#include "mosaic/check_tiles.h"
#include "mosaic/mosaic_geometry.h"
#include "mosaic/open_tile.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/stitch_stall.h"
#include "mosaic/tiff_handle.h"
#include "platform/open_descriptors.h"
#include "platform/output_file.h"
#include "platform/usable_cpus.h"
#include "run/argument_number.h"
#include "run/cluster_modes.h"
#include "run/damage_report.h"
#include "run/dry_run.h"
#include "run/find_tiles.h"
#include "run/help_text.h"
#include "run/montage_description.h"
#include "run/natural_order.h"
#include "run/output_options.h"
#include "run/positions_run.h"
#include "run/progress_line.h"
#include "run/refusal_reasons.h"
#include "run/run_options.h"
#include "run/run_warnings.h"
#include "run/stitch_into.h"
#include "run/tile_pixel_size.h"
#include "run/write_zarr_store.h"
#include "stack/channel_pages.h"
#include "stack/stack_format.h"
#include "stack/stack_writer.h"
#include "stack/zarr_store.h"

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

// The messages of a tile that cannot be stitched, and the status.
int reportTileProblem(const std::string& path, const TileCheck& check) {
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
    explainTileRefusal(path, check);
    return tileProblemStatus(check.problem);
}

// Threads that check tiles ahead: opening and reading directories waits on
// the file system more than on a processor, and a few threads keep it busy.
constexpr int kMostCheckThreads = 16;

// Tile `cell` after the first: checked ahead by `ahead` while it runs, its
// held libtiff reports printed now; on the calling thread as ever when it is
// not, and when the tile ran short of descriptors or memory ahead of its
// turn: then alone (`ahead` stopped for the rest of the pass), so that the
// threads cost no tile its place.
TileCheck checkInTurn(const TileList& tiles, size_t cell, StitchPlan& plan, StitchMemory& memory,
                      CheckAhead* ahead) {
    if (ahead == nullptr || !ahead->running()) {
        return checkTile(tiles[cell], cell, plan, memory);
    }
    TileCheckedAhead taken;
    ahead->take(cell, taken);
    if (taken.checked.shortOfResources) {
        taken = TileCheckedAhead();
        ahead->stop();
        return checkTile(tiles[cell], cell, plan, memory);
    }
    printHeldReports(taken.reports);
    if (taken.checked.check.problem == TileProblem::kNone) {
        takeCheckedTile(taken.checked, plan, memory);
    }
    return taken.checked.check;
}

// The check pass: a progress line before each tile's check is reported, the
// tiles in grid order until the grid is full or the list ends. Warnings about
// the tiles' contents are printed when it ends, also when a tile ends it.
int checkTiles(const std::string& prefix, const TileList& tiles, StitchPlan& plan,
               StitchMemory& memory, bool quiet) {
    TileWarnings warnings;
    // A positions file takes every tile it lists.
    const uint64_t cells = plan.positioned
                               ? uint64_t{tiles.size()}
                               : uint64_t(plan.grid.x_size) * uint64_t(plan.grid.y_size);
    const size_t end = static_cast<size_t>(std::min<uint64_t>(cells, tiles.size()));
    // Started once the first tile has passed; stopped, its tiles dropped,
    // when the pass returns.
    std::unique_ptr<CheckAhead> ahead;
    for (size_t cell = 0; cell < end; ++cell) {
        // One write per line: a reader sees it whole, and hundreds of tiles
        // cost hundreds of writes, not three times as many.
        sayBytes(stdout, std::string(message::kProgressPrefix) + tiles[cell] + "\n");
        const TileCheck check = checkInTurn(tiles, cell, plan, memory, ahead.get());
        if (check.problem != TileProblem::kNone) {
            ahead.reset();
            if (!quiet) {
                printTileWarnings(prefix, warnings);
            }
            return reportTileProblem(tiles[cell], check);
        }
        noteTileTraits(tiles[cell].substr(prefix.size()), check.traits, warnings);
        const int threads = std::min(memory.workers, kMostCheckThreads);
        if (cell == 0 && end > 2 && threads > 1 && laterTilesCheckable(plan)) {
            try {
                ahead = std::make_unique<CheckAhead>(tiles, 1, end, plan, threads);
            } catch (const std::bad_alloc&) {
                // The pass goes on one tile at a time, as without threads.
            }
        }
    }
    ahead.reset();
    if (!quiet) {
        printTileWarnings(prefix, warnings);
    }
    return kStatusSuccess;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// "error on write output", and on standard error why.
int reportOutputFailure(const std::string& outputPath, const StackWriter& writer, bool noRoom) {
    say(stdout, "%s", message::kOutputWrite);
    const int error = writer.error();
    if (noRoom) {
        struct statvfs vfs;
        const std::string directory =
            directoryOf(writer.target().empty() ? outputPath : writer.target());
        const std::string freeRoom =
            statvfs(directory.c_str(), &vfs) == 0
                ? readableBytes(uint64_t(vfs.f_bavail) * std::max<uint64_t>(vfs.f_frsize, 1))
                : std::string("unknown room");
        say(stderr, reason::kOutputNoRoom, outputPath.c_str(),
            // Only these say more than "no space"; the room check sets no errno.
            std::strerror(error == EFBIG || error == EDQUOT ? error : ENOSPC),
            readableBytes(writer.layout().fileSize).c_str(), freeRoom.c_str());
    } else {
        say(stderr, reason::kOutputFailed, outputPath.c_str(),
            error != 0 ? std::strerror(error) : "the write failed");
    }
    return kStatusOutputFailed;
}

StackMetadata stackMetadataOf(const OutputChoice& choice) {
    StackMetadata metadata;
    metadata.channels = choice.channels;
    metadata.pixelSize = choice.pixelSize;
    return metadata;
}

// The stitch pass into the output, page by page and band by band.
int writeStack(const std::string& outputPath, const TileList& tiles, const StitchPlan& plan,
               const OutputChoice& choice, StitchMemory& memory, bool quiet, DamageList& damage) {
    const StackLayout layout = computeStackLayout(
        plan.stackWidth, plan.stackLength, plan.pageCount,
        choice.format == OutputFormat::kBigTiff ? kBigTiff : kClassicTiff, stackMetadataOf(choice));
    StackWriter writer(outputPath, layout);
    if (const StackWrite begun = writer.begin(); begun != StackWrite::kOk) {
        return reportOutputFailure(outputPath, writer, begun == StackWrite::kNoRoom);
    }
    const StitchStatus stitched = stitchInto(writer, plan, tiles, memory, writer.writesInOrder(),
                                             layout.bytesPerPage, quiet, damage);
    if (const int status = reportStitchShortage(stitched); status != kStatusSuccess) {
        return status;
    }
    if (stitched != StitchStatus::kDone || !writer.finish()) {
        return reportOutputFailure(outputPath, writer, writer.error() == ENOSPC);
    }
    if (!layout.allIfdsFit && layout.pageCount >= 2) {
        say(stderr, message::kOnlyFirstIfd, layout.pageCount);
    }
    return kStatusSuccess;
}

ZarrLayout zarrLayoutOf(const StitchPlan& plan, const OutputChoice& choice) {
    ZarrLayout layout;
    layout.width = plan.stackWidth;
    layout.height = plan.stackLength;
    layout.pages = plan.pageCount;
    layout.channels = choice.channels;
    layout.chunkRows = choice.chunkRows;
    layout.chunkColumns = choice.chunkColumns;
    layout.levels = choice.levels;
    layout.compression = choice.compression;
    layout.pixelSize = choice.pixelSize;
    return layout;
}

// What the output options need of the checked tiles: the channels must make
// whole z steps, the pixel size of `tiles` is read from the first tile, and
// an OME-Zarr store's shape must be one it can have. Refusals are status 1.
int settleOutputChoice(const TileList& tiles, const StitchPlan& plan, OutputChoice& choice) {
    if (std::string reason;
        choice.channels > 0 && !checkChannelPages(plan.pageCount, choice.channels, reason)) {
        say(stderr, "quiltra: --channels %d: %s\n", choice.channels, reason.c_str());
        return kStatusUsageOrUnsupported;
    }
    if (choice.pixelSizeFromTiles && !tiles.empty()) {
        PixelSize size;
        if (std::string reason; !readTilePixelSize(tiles.front(), size, reason)) {
            say(stderr, "quiltra: %s: --pixel-size tiles: %s\n", tiles.front().c_str(),
                reason.c_str());
            return kStatusUsageOrUnsupported;
        }
        choice.pixelSize = size;
    }
    if (std::string reason; choice.format == OutputFormat::kOmeZarr &&
                            !checkZarrLayout(zarrLayoutOf(plan, choice), reason)) {
        say(stderr, "quiltra: ome-zarr: %s\n", reason.c_str());
        return kStatusUsageOrUnsupported;
    }
    return kStatusSuccess;
}

}  // namespace

namespace {

int runQuiltraOrThrow(int argc, char** argv);

int runPartOrFinish(RunOptions& options) {
    std::vector<std::string>& positionals = options.positionals;
    if (options.finish && positionals.size() == 2 && positionals[1] == "--verify") {
        options.verify = true;
        positionals.pop_back();
    }
    int32_t part = 0;
    const char* problem = nullptr;
    if (!options.part.empty() && options.finish) {
        problem = "--part and --finish: one or the other";
    } else if (!options.part.empty() && !readPartNumber(options.part, part)) {
        problem = "--part: K is a part number from 0";
    } else if (!options.planParts.empty() || options.dryRun ||
               (options.verify && !options.finish)) {
        problem = "--part and --finish take no --plan, --dry-run or (--part) --verify";
    } else if (positionals.size() != 1) {
        problem = "--part and --finish take OUTPUT alone";
    }
    if (problem != nullptr) {
        say(stdout, "%s", message::kUsage);
        say(stderr, reason::kBadOption, problem);
        return kStatusUsageOrUnsupported;
    }
    return options.finish ? finishStack(positionals[0], options.verify)
                          : runStackPart(positionals[0], part, options.quiet);
}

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

    RunOptions options;
    std::string badOption;
    const OptionsRead read = readRunOptions(argc, argv, options, badOption);
    if (read == OptionsRead::kOk && (options.help || options.version)) {
        return answerInformationRequest(options.help ? kHelpRequest : kVersionRequest);
    }
    // A part or the finish of a stack made in parts: OUTPUT alone, and for
    // the finish --verify after it as well as before.
    if (read == OptionsRead::kOk && (!options.part.empty() || options.finish)) {
        return runPartOrFinish(options);
    }
    // Fewer than two arguments get the usage line alone, as they always have.
    if (argc < 3) {
        say(stdout, "%s", message::kUsage);
        return kStatusUsageOrUnsupported;
    }
    if (read != OptionsRead::kOk || options.positionals.size() < 2) {
        say(stdout, "%s", message::kUsage);
        if (read != OptionsRead::kOk) {
            say(stderr, reason::kBadOption, badOption.c_str());
        } else {
            say(stderr, "%s", reason::kTooFewPositionals);
        }
        return kStatusUsageOrUnsupported;
    }
    int32_t planParts = 0;
    if (!options.planParts.empty() &&
        (!readPartNumber(options.planParts, planParts) || planParts < 1 || options.dryRun)) {
        say(stdout, "%s", message::kUsage);
        say(stderr, reason::kBadOption,
            options.dryRun
                ? "--plan: not with --dry-run"
                : ("--plan " + options.planParts + ": the parts must be 1 or more").c_str());
        return kStatusUsageOrUnsupported;
    }
    OutputChoice choice;
    if (std::string problem; !readOutputChoice(options, choice, problem)) {
        say(stderr, "quiltra: %s\n", problem.c_str());
        return kStatusUsageOrUnsupported;
    }
    const std::vector<std::string>& positionals = options.positionals;
    const bool quiet = options.quiet;
    const std::string& outputPath = positionals[0];
    const std::string prefix = directoryPrefix(positionals[1]);

    const bool positioned = !options.positions.empty();
    GridSettings grid;
    DescriptionRead description;
    const bool settingsFromArguments = positionals.size() >= 5;
    if (settingsFromArguments) {
        readArgumentNumber(positionals[2].c_str(), grid.x_size);
        readArgumentNumber(positionals[3].c_str(), grid.y_size);
        readArgumentNumber(positionals[4].c_str(), grid.overlap);
    } else if (!positioned) {
        description = readMontageDescription(prefix, grid);
    }
    say(stdout, message::kSettings, grid.x_size, grid.y_size, grid.overlap);
    if (!quiet && !positioned) {
        warnAboutSettings(positionals, description, prefix);
    }

    TileList tiles;
    std::vector<TilePosition> positions;
    if (positioned) {
        if (!loadPositions(options.positions, prefix, positions, tiles)) {
            return kStatusUsageOrUnsupported;
        }
    } else {
        int listError = 0;
        if (!findTiles(prefix, tiles, &listError)) {
            say(stdout, "%s", message::kInputDirectory);
            say(stderr, reason::kInputDirectory,
                positionals[1].empty() ? "." : positionals[1].c_str(), std::strerror(listError));
            return kStatusCannotOpenInput;
        }
        if (options.nameOrder != NameOrder::kBytes) {
            sortTiles(tiles, options.nameOrder);
        }
        if (!tiles.empty() && !usableGrid(grid)) {
            say(stdout, "%s", message::kUnsupportedGrid);
            explainGridRefusal(grid, settingsFromArguments, description, prefix);
            return kStatusUsageOrUnsupported;
        }
        if (!quiet && usableGrid(grid)) {
            warnAboutTiles(prefix, tiles, grid, options.nameOrder);
        }
    }
    if (const std::string* tile = tileAtOutput(outputPath, tiles)) {
        say(stdout, "%s", message::kOutputWrite);
        say(stderr, message::kOutputIsTile, outputPath.c_str(), tile->c_str());
        return kStatusOutputFailed;
    }
    if (std::string reason; choice.format == OutputFormat::kOmeZarr
                                ? !zarrOutputReplaceable(outputPath, reason)
                                : !outputReplaceable(outputPath, reason)) {
        say(stdout, "%s", message::kOutputWrite);
        say(stderr, message::kOutputRefused, outputPath.c_str(), reason.c_str());
        return kStatusOutputFailed;
    }
    if (!options.positionsOut.empty()) {
        if (const std::string* tile = tileAtOutput(options.positionsOut, tiles)) {
            say(stdout, "%s", message::kOutputWrite);
            say(stderr, message::kOutputIsTile, options.positionsOut.c_str(), tile->c_str());
            return kStatusOutputFailed;
        }
        if (std::string reason; !outputReplaceable(options.positionsOut, reason)) {
            say(stdout, "%s", message::kOutputWrite);
            say(stderr, message::kOutputRefused, options.positionsOut.c_str(), reason.c_str());
            return kStatusOutputFailed;
        }
    }

    // libtiff's warnings (unknown tags and the like) are no concern of a
    // stitch; its errors still reach standard error.
    const TiffWarningsOff warningsOff;
    StitchPlan plan;
    plan.grid = grid;
    plan.order = options.order;
    plan.turn = options.turn;
    plan.positioned = positioned;
    StitchMemory memory;
    // One decoding thread per processor the run may use.
    memory.workers = stallThreads(usableCpus());
    if (const int status = checkTiles(prefix, tiles, plan, memory, quiet);
        status != kStatusSuccess) {
        return status;
    }
    if (positioned) {
        if (const int status =
                placePositionedTiles(options.positions, tiles, positions, plan, memory);
            status != kStatusSuccess) {
            return status;
        }
    }
    if (const int status = settleOutputChoice(tiles, plan, choice); status != kStatusSuccess) {
        return status;
    }
    // Made before the stack, so that a name it cannot hold stops the run
    // before anything is written.
    std::string placed;
    const bool listPositions = positioned || !options.positionsOut.empty();
    if (listPositions && !positionsText(prefix, tiles, plan, placed)) {
        return kStatusUsageOrUnsupported;
    }
    if (options.dryRun) {
        printDryRun(prefix, tiles, plan, memory, placed,
                    {choice.format, stackMetadataOf(choice), zarrLayoutOf(plan, choice)});
        return kStatusSuccess;
    }
    if (planParts > 0) {
        const int status = writeStackPlan(outputPath, tiles, plan, stackMetadataOf(choice),
                                          choice.format == OutputFormat::kBigTiff,
                                          choice.format == OutputFormat::kOmeZarr
                                              ? std::optional(zarrLayoutOf(plan, choice))
                                              : std::nullopt,
                                          planParts);
        if (status == kStatusSuccess && !options.positionsOut.empty() &&
            !writePositionsFile(options.positionsOut, placed)) {
            return kStatusOutputFailed;
        }
        return status;
    }
    DamageList damage;
    const int status = choice.format == OutputFormat::kOmeZarr
                           ? writeZarrStore(outputPath, tiles, plan, zarrLayoutOf(plan, choice),
                                            memory, quiet, damage)
                           : writeStack(outputPath, tiles, plan, choice, memory, quiet, damage);
    if (status != kStatusSuccess) {
        return status;
    }
    const bool damaged = reportDamage(tiles, plan, damage);
    if (!options.positionsOut.empty() && !writePositionsFile(options.positionsOut, placed)) {
        return kStatusOutputFailed;
    }
    return damaged ? kStatusDamagedTiles : kStatusSuccess;
}

}  // namespace
