// Writes 16-bit grey TIFF tiles through libtiff in any of the encodings the
// tool reads. Used by the montage generator, the tests and the fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class TileCompression { kNone, kLzw, kLzwPredictor, kPackBits, kDeflate, kDeflatePredictor };

struct TileEncoding {
    TileCompression compression = TileCompression::kNone;
    bool bigEndian = false;
    bool bigTiff = false;
    uint32_t tileSize = 0;      // > 0: pages stored as TIFF tiles of this size (multiple of 16)
    uint32_t rowsPerStrip = 0;  // 0: one strip per page
    // Strips of the rows libtiff picks by default (TIFFDefaultStripSize: about
    // 8 KiB each), as tiffcp and many acquisition programs write them;
    // overrides rowsPerStrip.
    bool libtiffStrips = false;
    // Strips written last first, so the file holds them in the reverse of
    // their order (tests: a page that is not one run of its rows).
    bool stripsLastFirst = false;
};

// One page: width * height samples, row after row.
struct TilePage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint16_t> samples;
};

// Returns false (after libtiff has reported why) when the file cannot be written.
bool writeTileFile(const std::string& path, const std::vector<TilePage>& pages,
                   const TileEncoding& encoding);

// Parses "none", "lzw", "lzw-predictor", "packbits", "deflate", "deflate-predictor".
bool parseTileCompression(const std::string& name, TileCompression& compression);

// The name parseTileCompression accepts for the value.
const char* tileCompressionName(TileCompression compression);
