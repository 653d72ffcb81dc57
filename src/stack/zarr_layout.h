// The shape of an OME-Zarr output (OME-NGFF 0.4 on Zarr v2): one array per
// pyramid level, each (c,) z, y, x of 16-bit samples cut into chunks of one
// plane of chunkRows x chunkColumns; level n + 1 has ceil(1/2) of level n's
// rows and columns, z is never reduced. Everything about a level, a chunk or
// a chunk file's name is derived here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stack/pixel_size.h"

enum class ZarrCompression { kNone, kZstd };

struct ZarrLayout {
    int64_t width = 0;     // x: samples in a stack row
    int64_t height = 0;    // y: rows in a page
    int64_t pages = 0;     // channels x z
    int64_t channels = 0;  // 0: no c axis; otherwise pages are C channels interleaved per z
    int64_t chunkRows = 1024;
    int64_t chunkColumns = 1024;
    int32_t levels = 1;  // level 0 included
    ZarrCompression compression = ZarrCompression::kNone;
    int zstdLevel = 3;
    std::optional<PixelSize> pixelSize;  // of x and y at level 0
    std::optional<PixelSize> zStep;      // without it z's scale is 1, with no unit
};

namespace zarr_layout {
// Dimension separator of the chunk keys: OME-NGFF 0.4 asks for "/", and both
// python3-zarr 2.x and GDAL's Zarr driver read it from `.zarray`.
inline constexpr char kSeparator = '/';
inline constexpr int kMinZstdLevel = 1;
inline constexpr int kMaxZstdLevel = 22;
// A chunk is held whole in memory and compressed in one call.
inline constexpr int64_t kMaxChunkSamples = int64_t{1} << 28;
}  // namespace zarr_layout

struct ZarrLevel {
    int64_t width = 0;
    int64_t height = 0;
    int64_t chunkRowCount = 0;     // chunks down a plane
    int64_t chunkColumnCount = 0;  // chunks across a plane
};

ZarrLevel zarrLevel(const ZarrLayout& layout, int32_t level);

// How many levels there are until both dimensions are 1, that one included.
int32_t zarrLevelLimit(int64_t width, int64_t height);

// Whether the layout can be written; false with the reason otherwise.
bool checkZarrLayout(const ZarrLayout& layout, std::string& reason);

// The chunk file of a page's chunk, relative to the store: "LEVEL/[C/]Z/Y/X".
std::string zarrChunkKey(const ZarrLayout& layout, int32_t level, int64_t page, int64_t chunkRow,
                         int64_t chunkColumn);
// The directory holding a row of a page's chunks: "LEVEL/[C/]Z/Y".
std::string zarrChunkRowDirectory(const ZarrLayout& layout, int32_t level, int64_t page,
                                  int64_t chunkRow);

// What the writer holds at most while `openPages` pages are open at once:
// one chunk row of each open page per level, the rows waiting for their
// pair below, and one chunk with its compressed copy.
uint64_t zarrBufferBytes(const ZarrLayout& layout, int64_t openPages);
