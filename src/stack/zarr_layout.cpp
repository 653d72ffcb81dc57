#include "stack/zarr_layout.h"

#include "stack/channel_pages.h"

namespace {

int64_t halved(int64_t n) {
    return n / 2 + n % 2;
}

int64_t chunksOver(int64_t length, int64_t chunk) {
    return length / chunk + (length % chunk != 0);
}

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

uint64_t zarrBufferBytes(const ZarrLayout& layout, int64_t openPages) {
    uint64_t samplesPerPage = 0;
    for (int32_t level = 0; level < layout.levels; ++level) {
        const ZarrLevel shape = zarrLevel(layout, level);
        const int64_t rows = shape.height < layout.chunkRows ? shape.height : layout.chunkRows;
        samplesPerPage += static_cast<uint64_t>(rows) * static_cast<uint64_t>(shape.width);
        if (level + 1 < layout.levels) {
            samplesPerPage += static_cast<uint64_t>(halved(shape.width));
        }
    }
    const uint64_t chunk = static_cast<uint64_t>(layout.chunkRows * layout.chunkColumns) * 2;
    // zstd's bound on a compressed chunk is a little over the chunk itself.
    const uint64_t compressed =
        layout.compression == ZarrCompression::kZstd ? chunk + chunk / 128 + 1024 : 0;
    return samplesPerPage * 2 * static_cast<uint64_t>(openPages) + chunk + compressed;
}
