// The threads that write an OME-Zarr store's gathered chunk rows (every
// level but an uncompressed level 0, zarr_layout.h): the store's writer
// hands a finished chunk row over and goes on with the stitch while the
// threads cut it into chunks, compress them and write each chunk file.
// Memory stays bounded: at most zarrChunkRowsInFlight chunk rows of a level
// are handed over and not yet written, and handing one more waits for room.
// Buffers come back for the next chunk rows of the same level.
//
// Which thread calls what: the store's writer alone calls every public
// member; the threads only take chunks, write them and give the buffers
// back. `mutex_` guards what the members below say; it is never held while
// a chunk is copied, compressed or written, nor across a call out of this
// file. With no thread to be had, handing a chunk row over writes it on the
// caller.
//
// A failed write ends the work: the first failure's reason is kept, the
// chunks not yet written are dropped, and every later call says false.
#pragma once

#include <sys/uio.h>
#include <zstd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stack/zarr_layout.h"

class ZarrChunkWriters {
public:
    // The chunks go into the store at `root` (the hidden directory).
    ZarrChunkWriters(const ZarrLayout& layout, std::string root);
    ~ZarrChunkWriters();  // stops the threads; chunks not yet written are dropped
    ZarrChunkWriters(const ZarrChunkWriters&) = delete;
    ZarrChunkWriters& operator=(const ZarrChunkWriters&) = delete;

    // Starts up to `threads` threads (fewer when no more can be had, none at
    // all leaving the writes to `hand`). False, out of memory, when the
    // threads' buffers or compressors cannot be had.
    bool start(int threads);

    // A buffer for a chunk row of `level`: one given back, or an empty one.
    std::vector<uint16_t> takeBuffer(int32_t level);

    // Chunk row `chunkRow` of a page at `level`: `rows` rows of the level's
    // width in `samples`, which is taken. Waits while the level's chunk rows
    // in flight are at their bound. False once any write has failed.
    bool hand(int32_t level, int64_t page, int64_t chunkRow, int64_t rows,
              std::vector<uint16_t>&& samples);

    // Waits until every chunk handed over is written; false when any failed.
    bool drain();
    // False once any write has failed; does not wait.
    bool ok();

    // The first failure, once a call said false: "what: why" naming the
    // chunk, and whether it was for want of memory.
    void failure(std::string& reason, bool& outOfMemory);

private:
    struct ChunkRow {
        int32_t level = 0;
        int64_t page = 0;
        int64_t chunkRow = 0;
        int64_t rows = 0;
        std::vector<uint16_t> samples;
        int64_t chunksLeft = 0;  // guarded by `mutex_`
    };
    struct Chunk {
        ChunkRow* row = nullptr;
        int64_t column = 0;
    };
    // One thread's own (the caller's when there is none).
    struct Scratch {
        std::vector<uint16_t> chunk;
        std::vector<unsigned char> compressed;
        std::vector<struct iovec> pieces;
        ZSTD_CCtx* zstd = nullptr;
    };

    bool makeScratch(Scratch& scratch);
    void threadLoop(size_t index);
    // Writes one chunk; false with the reason. No lock held.
    bool writeChunk(const Chunk& chunk, Scratch& scratch, std::string& reason,
                    bool& outOfMemory) const;
    // Writes a chunk without `mutex_` (none once the writers have failed),
    // records a failure and counts it done; takes and returns the lock.
    void runChunk(const Chunk& chunk, Scratch& scratch, std::unique_lock<std::mutex>& lock);
    // A chunk is written (or dropped): its row's buffer goes back once every
    // chunk of the row is. Takes `mutex_` held.
    void chunkDone(const Chunk& chunk);
    void fail(const std::string& reason, bool outOfMemory);  // takes `mutex_` held

    // Fixed before the threads start; read by every thread without a lock.
    const ZarrLayout layout_;
    const std::string root_;
    std::vector<ZarrLevel> shapes_;
    std::vector<int64_t> bound_;     // by level: chunk rows in flight at most
    std::vector<uint16_t> zeroRow_;  // padding of edge chunks
    std::vector<Scratch> scratch_;   // by thread; element 0 the caller's without threads

    std::mutex mutex_;
    // Threads wait on `work_` for a chunk or the stop; notified where chunks
    // are queued and at the stop. The caller waits on `room_` until its
    // level has room (hand), nothing is in flight (drain), or a write
    // failed; notified wherever a chunk row is done and at a failure.
    std::condition_variable work_;
    std::condition_variable room_;
    // Guarded by `mutex_`:
    std::list<ChunkRow> rows_;                               // handed over, not every chunk written
    std::deque<Chunk> queue_;                                // chunks no thread has taken
    std::vector<int64_t> inFlight_;                          // by level: chunk rows in rows_
    std::vector<std::vector<std::vector<uint16_t>>> spare_;  // by level: buffers given back
    bool failed_ = false;
    std::string reason_;
    bool outOfMemory_ = false;
    bool stop_ = false;

    // Started and joined by the caller alone.
    std::vector<std::thread> threads_;
};
