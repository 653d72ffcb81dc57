/*
 * Turns bands of stitched rows into an OME-Zarr store. begin checks the layout and output path,
 * builds per-level and per-page state, opens the hidden directory, writes the metadata and starts
 * the write threads; openPart reuses begin on a store that already exists. writeRows feeds level 0
 * to acceptRows, which cuts rows at chunk-row edges, writes or gathers them, and sends each
 * through passDown, whose halved pairs feed the level below. finish waits for the threads,
 * requires each page in range to be complete at every level, and commits the directory.
 */
#include "stack/zarr_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "platform/usable_cpus.h"
#include "stack/zarr_metadata.h"
#include "stack/zarr_pyramid.h"

namespace {

// Lanes for level 0's chunks, the calling thread's among them.
constexpr int kDirectLanes = 2;

// A root `.zattrs` larger than this is no metadata Quiltra wrote.
constexpr size_t kMaxAttributesBytes = size_t{1} << 20;

// Reads a whole regular file of at most kMaxAttributesBytes; O_NOFOLLOW refuses a symbolic link,
// and O_NONBLOCK keeps open from waiting on a FIFO placed there.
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
        // An end of file before st_size bytes (the file shrank) or a read error stops the loop;
        // the text is cut to what was read and the call still returns true.
        if (got <= 0) {
            break;
        }
        have += static_cast<size_t>(got);
    }
    close(fd);
    text.resize(have);
    return true;
}

}  // namespace

bool zarrOutputReplaceable(const std::string& path, std::string& reason) {
    // Trailing slashes are dropped so that lstat sees a symbolic link itself: "out/" would resolve
    // the link to its target directory.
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
    // A missing, unreadable, non-regular or over-large .zattrs counts as unmarked, like one
    // without the marker key.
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

// Group and root attributes come first, then each level's directory, named by its number, with its
// .zarray; the first failure stops and leaves what was already written.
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
    writers_.reset();  // no thread writes into the store once it goes
    // open_ stays true until finish succeeds, so an unfinished store of its own is abandoned here;
    // a part's store is never touched.
    if (open_ && partStore_.empty()) {
        abandonOutputDirectory(directory_);
    }
}

ZarrOpen ZarrWriter::begin() {
    // A repeated begin first ends the previous run: its threads are stopped, an unfinished store
    // of its own is abandoned, and all per-page state is rebuilt below.
    writers_.reset();
    if (open_ && partStore_.empty()) {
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
            // Each level's row buffer holds one halved row: width 7 gives halvedLength 4, three
            // pairs and the lone last sample.
            halved_.emplace_back(static_cast<size_t>(halvedLength(shapes_.back().width)));
        }
        // Every page's state restarts at nextRow 0 on every level, even for a part.
        pages_.assign(static_cast<size_t>(layout_.levels),
                      std::vector<PageLevel>(static_cast<size_t>(layout_.pages)));
        // A row of chunkColumns zeros is the most padding any edge chunk row needs, so one shared
        // row serves every lane.
        zeroRow_.assign(static_cast<size_t>(layout_.chunkColumns), 0);
        lanes_.reset();
        // A band written into chunk files costs more than the stack's one
        // write of it (a piece per row of each chunk, the padding): from two
        // processors on, a lane shares it with the calling thread.
        if (zarrLevelDirect(layout_, 0) && shapes_[0].chunkColumnCount > 1 && usableCpus() > 1) {
            lanes_.reset(new WriteLanes(kDirectLanes));
        }
        lane_.assign(static_cast<size_t>(lanes_ ? lanes_->lanes() : 1), Lane{});
        for (Lane& lane : lane_) {
            // A band never crosses a chunk row, so it has at most chunkRows rows of two pieces
            // each (data and padding): 2 x chunkRows pieces.
            lane.pieces.reserve(static_cast<size_t>(2 * layout_.chunkRows));
        }
    } catch (const std::bad_alloc&) {
        reason_ = "out of memory for the chunk buffers";
        outOfMemory_ = true;
        return ZarrOpen::kCannotCreate;
    }
    // A part writes straight into the plan's store: no hidden directory is made, no metadata is
    // written, and the store is never abandoned.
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
    if (const int threads = zarrWriteThreads(layout_, usableCpus()); threads > 0) {
        writers_.reset(new (std::nothrow) ZarrChunkWriters(layout_, directory_.hiddenPath));
        if (!writers_ || !writers_->start(threads)) {
            writers_.reset();
            if (partStore_.empty()) {
                abandonOutputDirectory(directory_);  // a part's store is the plan's
            }
            open_ = false;
            reason_ = layout_.compression == ZarrCompression::kZstd
                          ? "out of memory for the zstd compressor"
                          : "out of memory for the chunk buffers";
            outOfMemory_ = true;
            return ZarrOpen::kCannotCreate;
        }
    }
    return ZarrOpen::kOk;
}

// The range is set before begin, which keeps it for a part and resets it to all pages only for a
// store of its own.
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
    // A page's rows must continue exactly from its level-0 nextRow; the subtraction avoids
    // overflowing a sum. Height 10, next row 8 and 3 rows are refused.
    if (page < 0 || page >= layout_.pages || rows < 0 || firstRow < 0 ||
        firstRow != pages_[0][static_cast<size_t>(page)].nextRow ||
        rows > layout_.height - firstRow) {
        reason_ = "rows of page " + std::to_string(page) + " out of order";
        return false;
    }
    if (writers_ && !writers_->ok()) {
        return takeWriterFailure();
    }
    try {
        return acceptRows(0, page, samples, rows);
    } catch (const std::bad_alloc&) {
        reason_ = "out of memory for the chunk buffers";
        outOfMemory_ = true;
        return false;
    }
}

bool ZarrWriter::takeWriterFailure() {
    writers_->failure(reason_, outOfMemory_);
    return false;
}

// Takes rows of one page at one level, split at chunk-row edges, and halves each row down to the
// next level, recursively. With chunkRows 4, nextRow 2 and 5 rows: 2 rows end chunk row 0, then 3
// begin chunk row 1.
bool ZarrWriter::acceptRows(int32_t level, int64_t page, const uint16_t* samples, int64_t rows) {
    const ZarrLevel& shape = shapes_[static_cast<size_t>(level)];
    PageLevel& open = pages_[static_cast<size_t>(level)][static_cast<size_t>(page)];
    const int64_t width = shape.width;
    const bool lastLevel = level + 1 == layout_.levels;
    const bool direct = zarrLevelDirect(layout_, level);
    int64_t done = 0;
    while (done < rows) {
        const int64_t row = open.nextRow;
        const int64_t chunkRow = row / layout_.chunkRows;
        const int64_t chunkStart = chunkRow * layout_.chunkRows;
        // The level's last chunk row may be short: height 10 with chunkRows 4 ends the third chunk
        // row at row 10, not 12.
        const int64_t chunkEnd = std::min(chunkStart + layout_.chunkRows, shape.height);
        const int64_t take = std::min(rows - done, chunkEnd - row);
        const uint16_t* from = samples + done * width;
        if (direct) {
            if (!writeDirect(page, chunkRow, row - chunkStart, take, from,
                             row + take == chunkEnd)) {
                return false;
            }
        } else {
            if (open.chunkRow.empty()) {
                // A buffer is taken for each new chunk row and sized for a full one, or for the
                // whole level if that is shorter; hand is told the number of rows actually filled.
                open.chunkRow = writers_->takeBuffer(level);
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
        if (!direct && open.nextRow == chunkEnd) {
            // The chunk row's directory is made here, on the calling thread, before its buffer
            // goes to the threads that write its files.
            if (!makeDirectories(directory_.hiddenPath,
                                 zarrChunkRowDirectory(layout_, level, page, chunkRow), reason_)) {
                return false;
            }
            if (!writers_->hand(level, page, chunkRow, chunkEnd - chunkStart,
                                std::move(open.chunkRow))) {
                return takeWriterFailure();
            }
            open.chunkRow.clear();  // moved from: the next chunk row takes a buffer anew
        }
    }
    return true;
}

// Even rows wait, halved, in the page's waiting row; the odd row after is halved and merged with
// it into one row of the next level. A last row that is even goes down alone: height 5 gives rows
// 0+1, 2+3 and 4, which is halvedLength(5) = 3.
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
        // Swapping with an empty vector releases the waiting row's memory once the page is done at
        // this level.
        std::vector<uint16_t>().swap(open.waiting);
    }
    return acceptRows(level + 1, page, half.data(), 1);
}

// The band's rows of each chunk go out where they lie, one piece per row and
// one of zeros for each padding, at their place in the chunk's file; rows
// past the stack's edge are the file's zero tail.
bool ZarrWriter::writeDirect(int64_t page, int64_t chunkRow, int64_t rowInChunk, int64_t rows,
                             const uint16_t* samples, bool last) {
    // The directory is made only with the band that starts the chunk row; later bands of that
    // chunk row find it there.
    const std::string directory = zarrChunkRowDirectory(layout_, 0, page, chunkRow);
    if (rowInChunk == 0 && !makeDirectories(directory_.hiddenPath, directory, reason_)) {
        return false;
    }
    const uint64_t rowBytes = static_cast<uint64_t>(layout_.chunkColumns) * sizeof(uint16_t);
    ChunkWrite write;
    // The band lands at its row's byte offset: chunkColumns 256 and rowInChunk 3 give offset 1536;
    // fileBytes always covers chunkRows full rows.
    write.offset = static_cast<uint64_t>(rowInChunk) * rowBytes;
    write.first = rowInChunk == 0;
    write.last = last;
    write.fileBytes = static_cast<uint64_t>(layout_.chunkRows) * rowBytes;
    const int64_t columns = shapes_[0].chunkColumnCount;
    // Alone, the calling thread writes the columns in order, stops at the first failure and takes
    // lane 0's reason.
    if (!lanes_) {
        for (int64_t column = 0; column < columns; ++column) {
            if (!writeDirectChunk(0, directory, column, rows, samples, write)) {
                reason_ = lane_[0].reason;
                outOfMemory_ = lane_[0].outOfMemory;
                lane_[0] = Lane{};
                return false;
            }
        }
        return true;
    }
    // The lane index selects the Lane whose pieces and reason a call uses, so calls on different
    // lanes share no buffers.
    const bool written = lanes_->run(static_cast<size_t>(columns), [&](int lane, size_t column) {
        return writeDirectChunk(static_cast<size_t>(lane), directory, static_cast<int64_t>(column),
                                rows, samples, write);
    });
    if (!written) {
        // The first lane in order that has a reason supplies it; every lane is then cleared, so no
        // old failure shows up on a later band.
        for (Lane& lane : lane_) {
            if (!lane.reason.empty()) {
                reason_ = lane.reason;
                outOfMemory_ = lane.outOfMemory;
                break;
            }
        }
    }
    for (Lane& lane : lane_) {
        lane.reason.clear();
        lane.outOfMemory = false;
    }
    return written;
}

// Builds one iovec list for a chunk: for each band row, the stack row's columns from firstColumn,
// clipped at the width, then zeros up to chunkColumns. Width 600, chunkColumns 256, column 2: 176
// bytes of data and 336 of zeros per row.
bool ZarrWriter::writeDirectChunk(size_t lane, const std::string& directory, int64_t column,
                                  int64_t rows, const uint16_t* samples, const ChunkWrite& write) {
    Lane& mine = lane_[lane];
    const int64_t width = shapes_[0].width;
    const int64_t firstColumn = column * layout_.chunkColumns;
    const size_t rowBytes = static_cast<size_t>(layout_.chunkColumns) * sizeof(uint16_t);
    const size_t dataBytes =
        static_cast<size_t>(std::min(layout_.chunkColumns, width - firstColumn)) * sizeof(uint16_t);
    void* zeros = zeroRow_.data();
    try {
        mine.pieces.clear();
        for (int64_t r = 0; r < rows; ++r) {
            mine.pieces.push_back(
                {const_cast<uint16_t*>(samples + r * width + firstColumn), dataBytes});
            if (dataBytes < rowBytes) {
                mine.pieces.push_back({zeros, rowBytes - dataBytes});
            }
        }
        const std::string key = directory + zarr_layout::kSeparator + std::to_string(column);
        return writeChunkFile(directory_.hiddenPath, key, mine.pieces.data(), mine.pieces.size(),
                              write, mine.reason);
    } catch (const std::bad_alloc&) {
        // On a lane no exception may leave the piece.
        mine.reason = "out of memory for the chunk buffers";
        mine.outOfMemory = true;
        return false;
    }
}

// The write threads are drained first, so every gathered chunk is written, or its failure seen,
// before completeness is judged.
bool ZarrWriter::finish() {
    reason_.clear();
    outOfMemory_ = false;
    if (!open_) {
        reason_ = "the store is not open";
        return false;
    }
    if (writers_ && !writers_->drain()) {
        return takeWriterFailure();
    }
    for (int32_t level = 0; level < layout_.levels; ++level) {
        const int64_t height = shapes_[static_cast<size_t>(level)].height;
        // Every page in [firstPage_, endPage_) must have reached its height at every level; on
        // failure the store stays open.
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
    // The output path is checked again, since something may have appeared there since begin; on
    // failure open_ stays true, so the destructor abandons the hidden directory.
    if (!zarrOutputReplaceable(outputPath_, reason_) ||
        !commitOutputDirectory(directory_, reason_)) {
        return false;
    }
    open_ = false;
    return true;
}
