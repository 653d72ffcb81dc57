#include "run/run_quiltra.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "common/console.h"
#include "common/exit_status.h"
#include "common/grid_settings.h"
#include "common/page_damage.h"
#include "common/stack_buffer.h"
#include "common/tile_list.h"
#include "mosaic/assemble_mosaic.h"
#include "mosaic/mosaic_geometry.h"
#include "platform/output_file.h"
#include "run/argument_number.h"
#include "run/find_tiles.h"
#include "run/montage_description.h"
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

}  // namespace

int runQuiltra(int argc, char** argv) {
    // A reader that goes away (quiltra ... | head -1) costs its messages, not
    // the stack: writes to it fail quietly instead of killing the run.
    signal(SIGPIPE, SIG_IGN);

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

    StackBuffer stack;
    DamageList damage;
    if (const int status = assembleMosaic(grid, tiles, stack, damage); status != kStatusSuccess) {
        return status;
    }

    const StackLayout layout =
        computeStackLayout(stack.stackWidth, stack.stackLength, stack.pageCount);
    if (writeStackFile(outputPath, layout, stack.samples()) != StackWrite::kOk) {
        say(stdout, "%s", message::kOutputWrite);
        return kStatusOutputFailed;
    }
    reportDamage(tiles, damage);
    return damage.empty() ? kStatusSuccess : kStatusDamagedTiles;
}
