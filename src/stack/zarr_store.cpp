#include "stack/zarr_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "stack/zarr_metadata.h"
#include "stack/zarr_pyramid.h"

namespace {

// A root `.zattrs` larger than this is no metadata Quiltra wrote.
constexpr size_t kMaxAttributesBytes = size_t{1} << 20;

bool readSmallFile(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxAttributesBytes) {
        close(fd);
        return false;
    }
    text.assign(static_cast<size_t>(st.st_size), '\0');
    size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = read(fd, &text[have], text.size() - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        have += static_cast<size_t>(got);
    }
    close(fd);
    text.resize(have);
    return true;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kLittleEndianHost = false;
#else
constexpr bool kLittleEndianHost = true;
#endif

// Chunk files hold little-endian samples, whatever this machine's order.
void toLittleEndian(uint16_t* samples, size_t count) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<uint16_t>((samples[i] >> 8) | (samples[i] << 8));
    }
#else
    (void)samples;
    (void)count;
#endif
}

}  // namespace

bool zarrOutputReplaceable(const std::string& path, std::string& reason) {
    const std::string target = withoutTrailingSlashes(path);
    struct stat st;
    if (lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        reason = std::string("cannot replace: ") + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        reason = "cannot replace: a symbolic link, not an earlier Quiltra output";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = "cannot replace: not a directory, so not an earlier Quiltra output";
        return false;
    }
    std::string attributes;
    if (!readSmallFile(target + "/" + zarr_metadata::kAttributesFile, attributes) ||
        !hasQuiltraMarker(attributes)) {
        reason = std::string(
                     "cannot replace: a directory that is not an earlier Quiltra output "
                     "(no \"") +
                 zarr_metadata::kMarkerKey + "\" key in its " + zarr_metadata::kAttributesFile +
                 ")";
        return false;
    }
    return true;
}

bool writeZarrMetadata(const std::string& root, const ZarrLayout& layout, std::string& reason) {
    const std::string group = zarrGroupJson();
    const std::string attributes = zarrAttributesJson(layout);
    if (!writeWholeFileAtomically(root, zarr_metadata::kGroupFile, group.data(), group.size(),
                                  reason) ||
        !writeWholeFileAtomically(root, zarr_metadata::kAttributesFile, attributes.data(),
                                  attributes.size(), reason)) {
        return false;
    }
    for (int32_t level = 0; level < layout.levels; ++level) {
        const std::string name = std::to_string(level);
        const std::string array = zarrArrayJson(layout, level);
        if (!makeDirectories(root, name, reason) ||
            !writeWholeFileAtomically(root, name + "/" + zarr_metadata::kArrayFile, array.data(),
                                      array.size(), reason)) {
            return false;
        }
    }
    return true;
}

ZarrWriter::ZarrWriter(std::string outputPath, const ZarrLayout& layout)
    : outputPath_(std::move(outputPath)), layout_(layout) {}

ZarrWriter::~ZarrWriter() {
    if (open_ && partStore_.empty()) {
        abandonOutputDirectory(directory_);
    }
    ZSTD_freeCCtx(zstd_);
}

ZarrOpen ZarrWriter::begin() {
    if (open_) {
        abandonOutputDirectory(directory_);
        open_ = false;
    }
    reason_.clear();
    outOfMemory_ = false;
    if (!checkZarrLayout(layout_, reason_)) {
        return ZarrOpen::kInvalid;
    }
    if (partStore_.empty() && !zarrOutputReplaceable(outputPath_, reason_)) {
        return ZarrOpen::kRefused;
    }
    if (partStore_.empty()) {
        firstPage_ = 0;
        endPage_ = layout_.pages;
    }
    try {
        shapes_.clear();
        halved_.clear();
        for (int32_t level = 0; level < layout_.levels; ++level) {
            shapes_.push_back(zarrLevel(layout_, level));
            halved_.emplace_back(static_cast<size_t>(halvedLength(shapes_.back().width)));
        }
        pages_.assign(static_cast<size_t>(layout_.levels),
                      std::vector<PageLevel>(static_cast<size_t>(layout_.pages)));
        const size_t chunkSamples = static_cast<size_t>(layout_.chunkRows * layout_.chunkColumns);
        chunk_.assign(chunkSamples, 0);
        zeroRow_.assign(static_cast<size_t>(layout_.chunkColumns), 0);
        pieces_.reserve(static_cast<size_t>(2 * layout_.chunkRows));
        if (layout_.compression == ZarrCompression::kZstd) {
            compressed_.resize(ZSTD_compressBound(chunkSamples * sizeof(uint16_t)));
        }
    } catch (const std::bad_alloc&) {
        reason_ = "out of memory for the chunk buffers";
        outOfMemory_ = true;
        return ZarrOpen::kCannotCreate;
    }
    if (layout_.compression == ZarrCompression::kZstd && zstd_ == nullptr) {
        zstd_ = ZSTD_createCCtx();
        if (zstd_ == nullptr) {
            reason_ = "out of memory for the zstd compressor";
            outOfMemory_ = true;
            return ZarrOpen::kCannotCreate;
        }
    }
    if (!partStore_.empty()) {
        directory_.target = withoutTrailingSlashes(outputPath_);
        directory_.hiddenPath = partStore_;
    } else if (!openOutputDirectory(outputPath_, directory_, reason_)) {
        return ZarrOpen::kCannotCreate;
    }
    open_ = true;
    if (partStore_.empty() && !writeMetadata()) {
        abandonOutputDirectory(directory_);
        open_ = false;
        return ZarrOpen::kCannotCreate;
    }
    return ZarrOpen::kOk;
}

ZarrOpen ZarrWriter::openPart(const std::string& storePath, int64_t firstPage, int64_t endPage) {
    partStore_ = storePath;
    firstPage_ = firstPage;
    endPage_ = endPage;
    return begin();
}

bool ZarrWriter::writeMetadata() {
    return writeZarrMetadata(directory_.hiddenPath, layout_, reason_);
}

bool ZarrWriter::writeRows(int64_t page, int64_t firstRow, const uint16_t* samples, int64_t rows) {
    reason_.clear();
    outOfMemory_ = false;
    if (!open_) {
        reason_ = "the store is not open";
        return false;
    }
    if (page < 0 || page >= layout_.pages || rows < 0 || firstRow < 0 ||
        firstRow != pages_[0][static_cast<size_t>(page)].nextRow ||
        rows > layout_.height - firstRow) {
        reason_ = "rows of page " + std::to_string(page) + " out of order";
        return false;
    }
    try {
        return acceptRows(0, page, samples, rows);
    } catch (const std::bad_alloc&) {
        reason_ = "out of memory for the chunk buffers";
        outOfMemory_ = true;
        return false;
    }
}

bool ZarrWriter::acceptRows(int32_t level, int64_t page, const uint16_t* samples, int64_t rows) {
    const ZarrLevel& shape = shapes_[static_cast<size_t>(level)];
    PageLevel& open = pages_[static_cast<size_t>(level)][static_cast<size_t>(page)];
    const int64_t width = shape.width;
    const bool lastLevel = level + 1 == layout_.levels;
    int64_t done = 0;
    while (done < rows) {
        const int64_t row = open.nextRow;
        const int64_t chunkRow = row / layout_.chunkRows;
        const int64_t chunkStart = chunkRow * layout_.chunkRows;
        const int64_t chunkEnd = std::min(chunkStart + layout_.chunkRows, shape.height);
        const int64_t take = std::min(rows - done, chunkEnd - row);
        const uint16_t* from = samples + done * width;
        // A band that holds a whole chunk row is written from where it lies.
        const bool whole = row == chunkStart && take == chunkEnd - chunkStart;
        if (!whole) {
            if (open.chunkRow.empty()) {
                open.chunkRow.resize(
                    static_cast<size_t>(std::min(layout_.chunkRows, shape.height) * width));
            }
            std::memcpy(open.chunkRow.data() + (row - chunkStart) * width, from,
                        static_cast<size_t>(take * width) * sizeof(uint16_t));
        }
        if (!lastLevel) {
            for (int64_t n = 0; n < take; ++n) {
                if (!passDown(level, page, row + n, from + n * width)) {
                    return false;
                }
            }
        }
        open.nextRow += take;
        done += take;
        if (open.nextRow == chunkEnd) {
            if (!writeChunkRow(level, page, chunkRow, chunkEnd - chunkStart,
                               whole ? from : open.chunkRow.data())) {
                return false;
            }
            if (chunkEnd == shape.height) {
                std::vector<uint16_t>().swap(open.chunkRow);
            }
        }
    }
    return true;
}

bool ZarrWriter::passDown(int32_t level, int64_t page, int64_t row, const uint16_t* samples) {
    const ZarrLevel& shape = shapes_[static_cast<size_t>(level)];
    PageLevel& open = pages_[static_cast<size_t>(level)][static_cast<size_t>(page)];
    std::vector<uint16_t>& half = halved_[static_cast<size_t>(level)];
    const bool lastRow = row == shape.height - 1;
    if (row % 2 == 0 && !lastRow) {
        if (open.waiting.empty()) {
            open.waiting.resize(half.size());
        }
        halveRow(samples, shape.width, open.waiting.data());
        return true;
    }
    halveRow(samples, shape.width, half.data());
    if (row % 2 != 0) {
        keepLarger(half.data(), open.waiting.data(), static_cast<int64_t>(half.size()));
    }
    if (lastRow) {
        std::vector<uint16_t>().swap(open.waiting);
    }
    return acceptRows(level + 1, page, half.data(), 1);
}

bool ZarrWriter::writeChunkRow(int32_t level, int64_t page, int64_t chunkRow, int64_t rows,
                               const uint16_t* source) {
    const ZarrLevel& shape = shapes_[static_cast<size_t>(level)];
    const std::string directory = zarrChunkRowDirectory(layout_, level, page, chunkRow);
    if (!makeDirectories(directory_.hiddenPath, directory, reason_)) {
        return false;
    }
    for (int64_t column = 0; column < shape.chunkColumnCount; ++column) {
        const int64_t firstColumn = column * layout_.chunkColumns;
        const int64_t columns = std::min(layout_.chunkColumns, shape.width - firstColumn);
        const std::string key = directory + zarr_layout::kSeparator + std::to_string(column);
        if (layout_.compression == ZarrCompression::kNone && kLittleEndianHost) {
            if (!writeChunkInPlace(key, source + firstColumn, shape.width, rows, columns)) {
                return false;
            }
            continue;
        }
        if (rows < layout_.chunkRows || columns < layout_.chunkColumns) {
            std::fill(chunk_.begin(), chunk_.end(), uint16_t{0});
        }
        for (int64_t r = 0; r < rows; ++r) {
            std::memcpy(chunk_.data() + r * layout_.chunkColumns,
                        source + r * shape.width + firstColumn,
                        static_cast<size_t>(columns) * sizeof(uint16_t));
        }
        if (!writeChunk(key)) {
            return false;
        }
    }
    return true;
}

// Uncompressed samples go out from the chunk row as they lie, one piece per
// row and one of zeros for each padding, rather than copied into a chunk.
bool ZarrWriter::writeChunkInPlace(const std::string& key, const uint16_t* first, int64_t rowStride,
                                   int64_t rows, int64_t columns) {
    pieces_.clear();
    const size_t rowBytes = static_cast<size_t>(layout_.chunkColumns) * sizeof(uint16_t);
    const size_t dataBytes = static_cast<size_t>(columns) * sizeof(uint16_t);
    void* zeros = zeroRow_.data();
    for (int64_t r = 0; r < rows; ++r) {
        pieces_.push_back({const_cast<uint16_t*>(first + r * rowStride), dataBytes});
        if (dataBytes < rowBytes) {
            pieces_.push_back({zeros, rowBytes - dataBytes});
        }
    }
    for (int64_t r = rows; r < layout_.chunkRows; ++r) {
        pieces_.push_back({zeros, rowBytes});
    }
    return writeWholeFileAtomically(directory_.hiddenPath, key, pieces_.data(), pieces_.size(),
                                    reason_);
}

bool ZarrWriter::writeChunk(const std::string& key) {
    const uint16_t* samples = chunk_.data();
    toLittleEndian(chunk_.data(), chunk_.size());
    const size_t bytes = chunk_.size() * sizeof(uint16_t);
    if (layout_.compression == ZarrCompression::kNone) {
        return writeWholeFileAtomically(directory_.hiddenPath, key, samples, bytes, reason_);
    }
    const size_t packed = ZSTD_compressCCtx(zstd_, compressed_.data(), compressed_.size(), samples,
                                            bytes, layout_.zstdLevel);
    if (ZSTD_isError(packed)) {
        reason_ = "cannot compress " + key + ": " + ZSTD_getErrorName(packed);
        outOfMemory_ = ZSTD_getErrorCode(packed) == ZSTD_error_memory_allocation;
        return false;
    }
    return writeWholeFileAtomically(directory_.hiddenPath, key, compressed_.data(), packed,
                                    reason_);
}

bool ZarrWriter::finish() {
    reason_.clear();
    outOfMemory_ = false;
    if (!open_) {
        reason_ = "the store is not open";
        return false;
    }
    for (int32_t level = 0; level < layout_.levels; ++level) {
        const int64_t height = shapes_[static_cast<size_t>(level)].height;
        for (int64_t page = firstPage_; page < endPage_; ++page) {
            if (pages_[static_cast<size_t>(level)][static_cast<size_t>(page)].nextRow != height) {
                reason_ = "page " + std::to_string(page) + " is not complete";
                return false;
            }
        }
    }
    if (!partStore_.empty()) {
        open_ = false;
        return true;
    }
    if (!zarrOutputReplaceable(outputPath_, reason_) ||
        !commitOutputDirectory(directory_, reason_)) {
        return false;
    }
    open_ = false;
    return true;
}
