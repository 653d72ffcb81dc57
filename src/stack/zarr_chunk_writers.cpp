/*
 * Turns chunk rows into chunk files on a pool of threads, one file per chunk column. A chunk row
 * is a full-width band of up to chunkRows rows of one page at one level. hand queues a row's
 * chunks and blocks while that level already has its bound of unfinished rows. Each chunk is
 * written by runChunk outside the lock, and the row's last chunkDone returns its buffer to spare_
 * for takeBuffer and frees room. The queue, rows, counts, spare buffers and failure flag are
 * guarded by mutex_, and the first failure stops further writes. start must run before hand, and
 * drain waits until every row is done or one has failed.
 */
#include "stack/zarr_chunk_writers.h"

#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "stack/zarr_chunk_file.h"

namespace {

constexpr char kNoMemory[] = "out of memory for the chunk buffers";

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kLittleEndianHost = false;
#else
constexpr bool kLittleEndianHost = true;
#endif

// Chunk files hold little-endian samples, whatever this machine's order.
void toLittleEndian(uint16_t* samples, size_t count) {
    if (!kLittleEndianHost) {
        for (size_t i = 0; i < count; ++i) {
            samples[i] = static_cast<uint16_t>((samples[i] >> 8) | (samples[i] << 8));
        }
    }
}

}  // namespace

ZarrChunkWriters::ZarrChunkWriters(const ZarrLayout& layout, std::string root)
    : layout_(layout), root_(std::move(root)) {}

ZarrChunkWriters::~ZarrChunkWriters() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    work_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    for (Scratch& scratch : scratch_) {
        ZSTD_freeCCtx(scratch.zstd);
    }
}

// pieces needs at most two entries per row: the samples and a zero pad. With zstd, each scratch
// gets a whole-chunk buffer and an output of ZSTD_compressBound size, so compression never runs
// short of room. Uncompressed on a little-endian host, chunks are sent straight from the row and
// need no buffer.
bool ZarrChunkWriters::makeScratch(Scratch& scratch) {
    const size_t chunkSamples = static_cast<size_t>(layout_.chunkRows * layout_.chunkColumns);
    scratch.pieces.reserve(static_cast<size_t>(2 * layout_.chunkRows));
    if (layout_.compression == ZarrCompression::kZstd) {
        scratch.chunk.assign(chunkSamples, 0);
        scratch.compressed.resize(ZSTD_compressBound(chunkSamples * sizeof(uint16_t)));
        scratch.zstd = ZSTD_createCCtx();
        return scratch.zstd != nullptr;
    }
    if (!kLittleEndianHost) {
        scratch.chunk.assign(chunkSamples, 0);
    }
    return true;
}

bool ZarrChunkWriters::start(int threads) {
    try {
        for (int32_t level = 0; level < layout_.levels; ++level) {
            shapes_.push_back(zarrLevel(layout_, level));
            bound_.push_back(zarrChunkRowsInFlight(layout_, level, threads));
        }
        inFlight_.assign(static_cast<size_t>(layout_.levels), 0);
        spare_.resize(static_cast<size_t>(layout_.levels));
        zeroRow_.assign(static_cast<size_t>(layout_.chunkColumns), 0);
        // At least one scratch is made, because with no threads the caller writes with
        // scratch_[0].
        scratch_.resize(static_cast<size_t>(std::max(threads, 1)));
        for (Scratch& scratch : scratch_) {
            if (!makeScratch(scratch)) {
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int n = 0; n < threads; ++n) {
        try {
            threads_.emplace_back(&ZarrChunkWriters::threadLoop, this, static_cast<size_t>(n));
        } catch (const std::system_error&) {
            break;  // the ones started do the work; with none the caller does
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    return true;
}

// Returns an empty vector when no buffer of that level has been freed yet; chunkDone puts buffers
// back when a row's last chunk is done.
std::vector<uint16_t> ZarrChunkWriters::takeBuffer(int32_t level) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<uint16_t>>& spare = spare_[static_cast<size_t>(level)];
    if (spare.empty()) {
        return {};
    }
    std::vector<uint16_t> buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
}

bool ZarrChunkWriters::hand(int32_t level, int64_t page, int64_t chunkRow, int64_t rows,
                            std::vector<uint16_t>&& samples) {
    const size_t at = static_cast<size_t>(level);
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits while the level already has bound_ unfinished rows. failed_ also ends the wait,
    // because a failure empties the queue and the rows whose chunks were dropped never finish.
    room_.wait(lock, [this, at] { return failed_ || inFlight_[at] < bound_[at]; });
    if (failed_) {
        return false;
    }
    std::vector<Chunk> chunks;
    try {
        rows_.push_back(ChunkRow{level, page, chunkRow, rows, std::move(samples), 0});
        ChunkRow* row = &rows_.back();
        ++inFlight_[at];
        chunks.reserve(static_cast<size_t>(shapes_[at].chunkColumnCount));
        for (int64_t column = 0; column < shapes_[at].chunkColumnCount; ++column) {
            chunks.push_back({row, column});
        }
        // Each Chunk points at its row in rows_, so the row must stay where it is until chunkDone
        // removes it after its last chunk.
        if (!threads_.empty()) {
            for (const Chunk& chunk : chunks) {
                queue_.push_back(chunk);
                ++row->chunksLeft;
            }
        } else {
            row->chunksLeft = static_cast<int64_t>(chunks.size());
        }
    } catch (const std::bad_alloc&) {
        fail(kNoMemory, true);
        return false;
    }
    if (!threads_.empty()) {
        lock.unlock();
        work_.notify_all();
        return true;
    }
    // No thread to be had: the caller writes, with the first scratch.
    for (const Chunk& chunk : chunks) {
        runChunk(chunk, scratch_[0], lock);
    }
    return !failed_;
}

bool ZarrChunkWriters::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    // failed_ ends the wait as well, since rows whose chunks were dropped from the queue never
    // leave rows_.
    room_.wait(lock, [this] { return failed_ || rows_.empty(); });
    return !failed_;
}

bool ZarrChunkWriters::ok() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !failed_;
}

void ZarrChunkWriters::failure(std::string& reason, bool& outOfMemory) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reason = reason_;
    outOfMemory = outOfMemory_;
}

// Called with mutex_ held. Only the first failure's reason and memory flag are kept; the queue is
// emptied so no further chunk starts, and the threads waiting in hand and drain are woken.
void ZarrChunkWriters::fail(const std::string& reason, bool outOfMemory) {
    if (!failed_) {
        failed_ = true;
        reason_ = reason;
        outOfMemory_ = outOfMemory;
        queue_.clear();
        room_.notify_all();
    }
}

void ZarrChunkWriters::chunkDone(const Chunk& chunk) {
    ChunkRow* row = chunk.row;
    // Called with mutex_ held after every chunk, whether written, failed or skipped. When a row's
    // count reaches 0, its buffer is offered for reuse, its level gets room for one more row, and
    // the row leaves rows_.
    if (--row->chunksLeft > 0) {
        return;
    }
    const size_t at = static_cast<size_t>(row->level);
    try {
        spare_[at].push_back(std::move(row->samples));
    } catch (const std::bad_alloc&) {
        // The buffer goes with its row: the next chunk row makes a new one.
    }
    --inFlight_[at];
    rows_.remove_if([row](const ChunkRow& r) { return &r == row; });
    room_.notify_all();
}

void ZarrChunkWriters::threadLoop(size_t index) {
    Scratch& scratch = scratch_[index];
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // The destructor clears the queue when it sets stop_, so a thread returns at its next wake
        // without writing queued chunks.
        if (queue_.empty()) {
            return;
        }
        const Chunk chunk = queue_.front();
        queue_.pop_front();
        runChunk(chunk, scratch, lock);
    }
}

void ZarrChunkWriters::runChunk(const Chunk& chunk, Scratch& scratch,
                                std::unique_lock<std::mutex>& lock) {
    // failed_ is read under the lock. After a failure the chunk is not written, but it still goes
    // through chunkDone so its row's count reaches 0.
    const bool skip = failed_;
    // The write runs without mutex_, so the threads write chunks in parallel.
    lock.unlock();
    std::string reason;
    bool outOfMemory = false;
    bool written = true;
    if (!skip) {
        try {
            written = writeChunk(chunk, scratch, reason, outOfMemory);
        } catch (const std::bad_alloc&) {
            written = false;
            reason = kNoMemory;
            outOfMemory = true;
        }
    }
    lock.lock();
    if (!written) {
        fail(reason, outOfMemory);
    }
    chunkDone(chunk);
}

bool ZarrChunkWriters::writeChunk(const Chunk& chunk, Scratch& scratch, std::string& reason,
                                  bool& outOfMemory) const {
    const ChunkRow& row = *chunk.row;
    const ZarrLevel& shape = shapes_[static_cast<size_t>(row.level)];
    // Example: width 1000, chunkColumns 256, column 3 gives firstColumn 768 and columns min(256,
    // 232) = 232. Each row then sends 464 bytes of samples and 48 bytes of zeros to make 512.
    const int64_t firstColumn = chunk.column * layout_.chunkColumns;
    const int64_t columns = std::min(layout_.chunkColumns, shape.width - firstColumn);
    const std::string key = zarrChunkKey(layout_, row.level, row.page, row.chunkRow, chunk.column);
    const size_t chunkSamples = static_cast<size_t>(layout_.chunkRows * layout_.chunkColumns);
    const uint16_t* first = row.samples.data() + firstColumn;
    ChunkWrite whole;
    // A full chunk's uncompressed size, even at an edge: rows and columns past the image are
    // zeros.
    whole.fileBytes = chunkSamples * sizeof(uint16_t);
    if (layout_.compression == ZarrCompression::kNone && kLittleEndianHost) {
        // The samples go out from the chunk row as they lie, a piece per
        // row and one of zeros for each padding; rows past the edge are the
        // file's zero tail.
        scratch.pieces.clear();
        const size_t rowBytes = static_cast<size_t>(layout_.chunkColumns) * sizeof(uint16_t);
        const size_t dataBytes = static_cast<size_t>(columns) * sizeof(uint16_t);
        void* zeros = const_cast<uint16_t*>(zeroRow_.data());
        for (int64_t r = 0; r < row.rows; ++r) {
            scratch.pieces.push_back({const_cast<uint16_t*>(first + r * shape.width), dataBytes});
            if (dataBytes < rowBytes) {
                scratch.pieces.push_back({zeros, rowBytes - dataBytes});
            }
        }
        return writeChunkFile(root_, key, scratch.pieces.data(), scratch.pieces.size(), whole,
                              reason);
    }
    std::vector<uint16_t>& samples = scratch.chunk;
    // Zeroing is needed only for an edge chunk, because a full chunk overwrites every sample of
    // the reused buffer.
    if (row.rows < layout_.chunkRows || columns < layout_.chunkColumns) {
        std::fill(samples.begin(), samples.end(), uint16_t{0});
    }
    for (int64_t r = 0; r < row.rows; ++r) {
        // Rows lie shape.width samples apart in the chunk row and chunkColumns apart in the chunk
        // buffer.
        std::memcpy(samples.data() + r * layout_.chunkColumns, first + r * shape.width,
                    static_cast<size_t>(columns) * sizeof(uint16_t));
    }
    toLittleEndian(samples.data(), samples.size());
    struct iovec piece;
    if (layout_.compression == ZarrCompression::kNone) {
        piece = {samples.data(), whole.fileBytes};
    } else {
        const size_t packed =
            ZSTD_compressCCtx(scratch.zstd, scratch.compressed.data(), scratch.compressed.size(),
                              samples.data(), whole.fileBytes, layout_.zstdLevel);
        if (ZSTD_isError(packed)) {
            reason = "cannot compress " + key + ": " + ZSTD_getErrorName(packed);
            // Only zstd's allocation error counts as out of memory; any other error is a plain
            // failure.
            outOfMemory = ZSTD_getErrorCode(packed) == ZSTD_error_memory_allocation;
            return false;
        }
        piece = {scratch.compressed.data(), packed};
        // A compressed chunk's file is exactly its packed bytes, so the write adds no padding.
        whole.fileBytes = packed;
    }
    return writeChunkFile(root_, key, &piece, 1, whole, reason);
}
