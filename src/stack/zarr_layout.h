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

// Level 0 of an uncompressed store on a little-endian host goes from the
// stitch's rows straight into its chunk files, band by band, with no buffer;
// every other level, and level 0 compressed, is gathered a chunk row at a time
// and handed to the write threads (zarr_chunk_writers.h).
bool zarrLevelDirect(const ZarrLayout& layout, int32_t level);

// The write threads a store is given on a machine of `cpus` processors: none
// when no level is gathered, otherwise one per processor, at most 8.
int zarrWriteThreads(const ZarrLayout& layout, int cpus);

// How many chunk rows of a gathered level may wait for the write threads or
// be written at once: at level 0 enough chunks for every thread while the
// next chunk row fills, one at each level below.
int64_t zarrChunkRowsInFlight(const ZarrLayout& layout, int32_t level, int writeThreads);

// What the writer holds at most while `openPages` pages are open at once
// with `writeThreads` write threads: for every gathered level one chunk row
// of each open page and those in flight, the rows waiting for their pair
// below, and each thread's chunk, compressed copy and compressor.
uint64_t zarrBufferBytes(const ZarrLayout& layout, int64_t openPages, int writeThreads);

// The bytes of a level's chunk files, uncompressed: every chunk full-size.
uint64_t zarrLevelChunkBytes(const ZarrLayout& layout, int32_t level);
