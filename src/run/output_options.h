// What the output options ask for: the format (--format), the OME-Zarr
// store's chunks, compression and levels (--chunk, --compression, --levels),
// the pixel size (--pixel-size) and the channels (--channels). Read before
// any work, so that a bad value changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "run/run_options.h"
#include "stack/pixel_size.h"
#include "stack/zarr_layout.h"

enum class OutputFormat { kImagej, kBigTiff, kOmeZarr };

struct OutputChoice {
    OutputFormat format = OutputFormat::kImagej;
    int64_t chunkRows = 1024;
    int64_t chunkColumns = 1024;
    ZarrCompression compression = ZarrCompression::kNone;
    int32_t levels = 1;
    bool pixelSizeFromTiles = false;  // --pixel-size tiles: read once the tiles are checked
    std::optional<PixelSize> pixelSize;
    int32_t channels = 0;  // 0: not given
};

// False with "OPTION: why" in `problem` for a value it cannot take.
bool readOutputChoice(const RunOptions& options, OutputChoice& choice, std::string& problem);
