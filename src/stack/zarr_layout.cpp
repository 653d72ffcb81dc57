/*
 * Derives everything about a store's shape from a ZarrLayout: each level's size and chunk counts,
 * the chunk keys and their directories, whether the layout is valid, which levels are written
 * directly, and how many threads and bytes of buffers the writer needs. Each level is the one
 * above halved with rounding up, repeated from level 0, so a level's shape costs a loop over the
 * levels above it. checkZarrLayout is meant to run first: the other functions assume positive
 * chunk sizes and a level count within zarrLevelLimit. zarrBufferBytes combines zarrLevel,
 * zarrLevelDirect and zarrChunkRowsInFlight into one budget.
 */
#include "stack/zarr_layout.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateCCtxSize_usingCParams
#include <zstd.h>

#include <algorithm>

#include "stack/channel_pages.h"

namespace {

// Upper bound on zarrWriteThreads, whatever processor count is passed in.
constexpr int kMostWriteThreads = 8;

// Half rounded up: 5 gives 2 + 1 = 3 and 1 gives 1, so a positive dimension never reaches 0.
int64_t halved(int64_t n) {
    return n / 2 + n % 2;
}

// Ceiling division: 2500 samples over chunks of 1024 gives 2 + 1 = 3 chunks, while 2048 gives
// exactly 2.
int64_t chunksOver(int64_t length, int64_t chunk) {
    return length / chunk + (length % chunk != 0);
}

// Builds "LEVEL/C/Z" by splitting the page with channelPlaneOf when there is a c axis, otherwise
// "LEVEL/PAGE"; the chunk-row and chunk keys extend it.
std::string planePrefix(const ZarrLayout& layout, int32_t level, int64_t page) {
    std::string key = std::to_string(level) + zarr_layout::kSeparator;
    if (layout.channels > 0) {
        const ChannelPlane plane = channelPlaneOf(page, layout.channels);
        key += std::to_string(plane.channel) + zarr_layout::kSeparator + std::to_string(plane.z);
    } else {
        key += std::to_string(page);
    }
    return key;
}

}  // namespace

// Example: width 5000 at level 2 halves to 2500 and then 1250, and with 1024-column chunks it
// spans ceil(1250 / 1024) = 2 chunk columns.
ZarrLevel zarrLevel(const ZarrLayout& layout, int32_t level) {
    ZarrLevel shape;
    shape.width = layout.width;
    shape.height = layout.height;
    for (int32_t n = 0; n < level; ++n) {
        shape.width = halved(shape.width);
        shape.height = halved(shape.height);
    }
    shape.chunkRowCount = chunksOver(shape.height, layout.chunkRows);
    shape.chunkColumnCount = chunksOver(shape.width, layout.chunkColumns);
    return shape;
}

// A 5 x 3 stack goes 3 x 2, 2 x 1, 1 x 1, giving 4 levels; a 1 x 1 stack has just 1.
int32_t zarrLevelLimit(int64_t width, int64_t height) {
    int32_t levels = 1;
    while (width > 1 || height > 1) {
        width = halved(width);
        height = halved(height);
        ++levels;
    }
    return levels;
}

bool checkZarrLayout(const ZarrLayout& layout, std::string& reason) {
    if (layout.width < 1 || layout.height < 1 || layout.pages < 1) {
        reason = "the stack is empty";
        return false;
    }
    if (layout.channels != 0 && !checkChannelPages(layout.pages, layout.channels, reason)) {
        return false;
    }
    // Comparing chunkRows with kMaxChunkSamples / chunkColumns caps the product without computing
    // it, so it cannot overflow, and the check that chunkColumns is at least 1 runs first, so the
    // division never sees zero.
    if (layout.chunkRows < 1 || layout.chunkColumns < 1 ||
        layout.chunkRows > zarr_layout::kMaxChunkSamples / layout.chunkColumns) {
        reason = "a chunk must hold at least 1 and at most " +
                 std::to_string(zarr_layout::kMaxChunkSamples) + " samples";
        return false;
    }
    const int32_t limit = zarrLevelLimit(layout.width, layout.height);
    if (layout.levels < 1 || layout.levels > limit) {
        reason =
            "this stack has from 1 to " + std::to_string(limit) + " levels: the last one is 1 x 1";
        return false;
    }
    // The zstd level is only checked when the store is compressed; an uncompressed store ignores
    // it.
    if (layout.compression == ZarrCompression::kZstd &&
        (layout.zstdLevel < zarr_layout::kMinZstdLevel ||
         layout.zstdLevel > zarr_layout::kMaxZstdLevel)) {
        reason = "the zstd level runs from " + std::to_string(zarr_layout::kMinZstdLevel) + " to " +
                 std::to_string(zarr_layout::kMaxZstdLevel);
        return false;
    }
    return true;
}

std::string zarrChunkRowDirectory(const ZarrLayout& layout, int32_t level, int64_t page,
                                  int64_t chunkRow) {
    return planePrefix(layout, level, page) + zarr_layout::kSeparator + std::to_string(chunkRow);
}

std::string zarrChunkKey(const ZarrLayout& layout, int32_t level, int64_t page, int64_t chunkRow,
                         int64_t chunkColumn) {
    return zarrChunkRowDirectory(layout, level, page, chunkRow) + zarr_layout::kSeparator +
           std::to_string(chunkColumn);
}

// A big-endian host gathers every level, because its samples have to be turned round before they
// go into a chunk file.
bool zarrLevelDirect(const ZarrLayout& layout, int32_t level) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    (void)layout;
    (void)level;
    return false;
#else
    return level == 0 && layout.compression == ZarrCompression::kNone;
#endif
}

// Negative or zero cpus still give 1 thread; 0 threads only when the single level is written
// directly.
int zarrWriteThreads(const ZarrLayout& layout, int cpus) {
    if (layout.levels == 1 && zarrLevelDirect(layout, 0)) {
        return 0;
    }
    return std::clamp(cpus, 1, kMostWriteThreads);
}

int64_t zarrChunkRowsInFlight(const ZarrLayout& layout, int32_t level, int writeThreads) {
    if (level > 0) {
        return 1;  // a quarter of the level above, or less: written before the next one is due
    }
    const int64_t columns = zarrLevel(layout, level).chunkColumnCount;
    // Level 0 holds one filling chunk row plus enough rows for every thread: 8 threads over 3
    // chunk columns gives 1 + (8 + 2) / 3 = 4; with no threads it counts as 1.
    return 1 + (std::max(writeThreads, 1) + columns - 1) / columns;
}

uint64_t zarrBufferBytes(const ZarrLayout& layout, int64_t openPages, int writeThreads) {
    const uint64_t pages = static_cast<uint64_t>(std::max<int64_t>(openPages, 0));
    uint64_t samples = 0;
    for (int32_t level = 0; level < layout.levels; ++level) {
        const ZarrLevel shape = zarrLevel(layout, level);
        if (!zarrLevelDirect(layout, level)) {
            // A level shorter than a chunk row holds only its own height: a 300-row level with
            // chunkRows 1024 holds 300 rows.
            const uint64_t chunkRow =
                static_cast<uint64_t>(std::min(shape.height, layout.chunkRows)) *
                static_cast<uint64_t>(shape.width);
            const uint64_t inFlight =
                static_cast<uint64_t>(zarrChunkRowsInFlight(layout, level, writeThreads));
            samples += (pages + inFlight) * chunkRow;
        }
        if (level + 1 < layout.levels) {
            // Each open page's row waiting for its pair, and the halved row.
            samples += (pages + 1) * static_cast<uint64_t>(halved(shape.width));
        }
    }
    // Bytes of one full-size chunk of 16-bit samples, the size each thread's scratch buffers are
    // measured by.
    const uint64_t chunk = static_cast<uint64_t>(layout.chunkRows * layout.chunkColumns) * 2;
    // The padding of an edge chunk's rows.
    uint64_t bytes = samples * 2 + static_cast<uint64_t>(layout.chunkColumns) * 2;
    uint64_t perThread = 0;
    if (layout.compression == ZarrCompression::kZstd) {
        // Each zstd thread holds a raw chunk, the worst-case compressed size from
        // ZSTD_compressBound, and a compressor context estimated for this level and source size.
        perThread = chunk + ZSTD_compressBound(chunk) +
                    ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(layout.zstdLevel, chunk, 0));
    } else if (!zarrLevelDirect(layout, 0)) {
        perThread = chunk;  // a big-endian host turns the samples round in a chunk of its own
    }
    // Negative writeThreads count as none.
    bytes += perThread * static_cast<uint64_t>(std::max(writeThreads, 0));
    return bytes;
}

// Counts every page's chunks at full chunk size, so padded edge chunks count whole.
uint64_t zarrLevelChunkBytes(const ZarrLayout& layout, int32_t level) {
    const ZarrLevel shape = zarrLevel(layout, level);
    return static_cast<uint64_t>(layout.pages) * static_cast<uint64_t>(shape.chunkRowCount) *
           static_cast<uint64_t>(shape.chunkColumnCount) *
           static_cast<uint64_t>(layout.chunkRows * layout.chunkColumns) * 2;
}
