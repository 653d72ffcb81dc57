/*
 * Turns the raw option strings of RunOptions into an OutputChoice, checking each value in a fixed
 * order and stopping at the first one it cannot take. The format is settled first, because the
 * chunk, compression and levels options are refused for any format other than ome-zarr. Each count
 * goes through readCount, which accepts only a whole decimal number inside the option's own range.
 */
#include "run/output_options.h"

#include <string_view>

#include "run/ascii_number.h"

namespace {

// A whole decimal number from 1 to `most`, nothing around it.
bool readCount(std::string_view text, int64_t most, int64_t& value) {
    // A leading digit is required before scanning, so an empty text, a sign or a leading space is
    // refused outright.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    const DecimalPrefix number = scanDecimalPrefix(text, 0);
    // An end short of the text's size means trailing bytes, so "512x" is refused while "512" gives
    // 512. The bounds are 1 to `most`: "0" fails, and "65537" fails for a chunk side.
    if (!number.found || number.end != text.size() || number.magnitude < 1 ||
        number.magnitude > uint64_t(most)) {
        return false;
    }
    value = static_cast<int64_t>(number.magnitude);
    return true;
}

constexpr int64_t kMostChunkSide = 65536;
constexpr int64_t kMostLevels = 64;
constexpr int64_t kMostChannels = 2147483647;

bool readChunk(const std::string& text, OutputChoice& choice) {
    // The split is at the first x or X. "256x512" gives 256 rows and 512 columns, while
    // "256x512x1" fails because its second part, "512x1", has trailing text.
    const size_t by = text.find_first_of("xX");
    if (by == std::string::npos) {
        int64_t side = 0;
        if (!readCount(text, kMostChunkSide, side)) {
            return false;
        }
        // A single number N gives a square N x N chunk.
        choice.chunkRows = choice.chunkColumns = side;
        return true;
    }
    const std::string_view all(text);
    // If the first part is accepted and the second refused, chunkRows has already been written. On
    // a false return the choice therefore holds partial values, and only the return value can be
    // relied on.
    return readCount(all.substr(0, by), kMostChunkSide, choice.chunkRows) &&
           readCount(all.substr(by + 1), kMostChunkSide, choice.chunkColumns);
}

}  // namespace

bool readOutputChoice(const RunOptions& options, OutputChoice& choice, std::string& problem) {
    // The choice is reset first, so every option that was not given keeps its default: 1024x1024
    // chunks, no compression, one level, and channels 0.
    choice = OutputChoice{};
    if (options.format) {
        if (*options.format == "imagej") {
            choice.format = OutputFormat::kImagej;
        } else if (*options.format == "bigtiff") {
            choice.format = OutputFormat::kBigTiff;
        } else if (*options.format == "ome-zarr") {
            choice.format = OutputFormat::kOmeZarr;
        } else {
            problem = "--format " + *options.format + ": use imagej, bigtiff or ome-zarr";
            return false;
        }
    }
    const bool zarr = choice.format == OutputFormat::kOmeZarr;
    // `given` points at an optional, and *given tests whether the option was given at all. For
    // example, "--chunk 256" without "--format ome-zarr" is refused here, before its value is even
    // read.
    for (const auto& [given, name] :
         {std::pair{&options.chunk, "--chunk"}, std::pair{&options.compression, "--compression"},
          std::pair{&options.levels, "--levels"}}) {
        if (*given && !zarr) {
            problem = std::string(name) + ": only for --format ome-zarr";
            return false;
        }
    }
    if (options.chunk && !readChunk(*options.chunk, choice)) {
        problem =
            "--chunk " + *options.chunk + ": use ROWSxCOLUMNS or N (N x N), each from 1 to 65536";
        return false;
    }
    if (options.compression) {
        if (*options.compression == "none") {
            choice.compression = ZarrCompression::kNone;
        } else if (*options.compression == "zstd") {
            choice.compression = ZarrCompression::kZstd;
        } else {
            problem = "--compression " + *options.compression + ": use none or zstd";
            return false;
        }
    }
    // The limit of 64 guarantees that the cast to int32_t cannot overflow.
    if (int64_t levels = 0; options.levels) {
        if (!readCount(*options.levels, kMostLevels, levels)) {
            problem = "--levels " + *options.levels + ": use a number from 1 to 64";
            return false;
        }
        choice.levels = static_cast<int32_t>(levels);
    }
    if (options.pixelSize) {
        // "tiles" only sets the flag and leaves pixelSize empty. Any other text must parse as a
        // size, and the parser's reason is added to the message.
        if (*options.pixelSize == "tiles") {
            choice.pixelSizeFromTiles = true;
        } else {
            PixelSize size;
            std::string why;
            if (!parsePixelSize(*options.pixelSize, size, why)) {
                problem = "--pixel-size " + *options.pixelSize + ": " + why;
                return false;
            }
            choice.pixelSize = size;
        }
    }
    // The upper bound is INT32_MAX, so any accepted count fits the int32_t cast. A count of 0 can
    // never be accepted, which keeps 0 free to mean that the option was not given.
    if (int64_t channels = 0; options.channels) {
        if (!readCount(*options.channels, kMostChannels, channels)) {
            problem = "--channels " + *options.channels + ": use a whole number of 1 or more";
            return false;
        }
        choice.channels = static_cast<int32_t>(channels);
    }
    return true;
}
