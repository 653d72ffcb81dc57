#include "run/run_quiltra.h"

#include <cstdio>
#include <string>

#include "common/console.h"
#include "common/exit_status.h"
#include "common/grid_settings.h"
#include "common/stack_buffer.h"
#include "common/tile_list.h"
#include "mosaic/assemble_mosaic.h"
#include "run/argument_number.h"
#include "run/find_tiles.h"
#include "run/help_text.h"
#include "run/montage_description.h"
#include "stack/stack_writer.h"

namespace {

std::string directoryPrefix(const std::string& directory) {
    // An empty argument means the current directory, never the root.
    if (directory.empty() || directory.back() == '/') {
        return directory;
    }
    return directory + '/';
}

// Settings the assembly can place inside the stack; anything else would put
// samples outside it.
bool usableGrid(const GridSettings& grid) {
    return grid.x_size >= 1 && grid.y_size >= 1 && grid.overlap <= 100;
}

}  // namespace

int runQuiltra(int argc, char** argv) {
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

    const TileList tiles = findTiles(prefix);
    if (!tiles.empty() && !usableGrid(grid)) {
        say(stdout, "%s", message::kUnsupportedGrid);
        return kStatusUsageOrUnsupported;
    }

    StackBuffer stack;
    if (const int status = assembleMosaic(grid, tiles, stack); status != kStatusSuccess) {
        return status;
    }

    StackWriter writer(outputPath, stack.samples(), stack.stackWidth, stack.stackLength,
                       stack.pageCount);
    if (!writer.writeFile()) {
        say(stdout, "%s", message::kOutputWrite);
        return kStatusOutputFailed;
    }
    return kStatusSuccess;
}
