// Writes past the page cache that run behind the caller: the bytes are
// copied into one of a few aligned buffers, each written (O_DIRECT) by a
// thread of its own once full, so the caller goes back to making the stack
// while the disk takes the last blocks, and the disk always has writes to
// go on with. The caller waits only when every buffer is still on its way
// out. A failed write is reported by a later write or by drain, with its
// errno.
//
// Writes that follow on from the last one fill the same buffer, so a stack
// written band after band goes out in whole blocks whatever a band's length.
// Only where a write starts elsewhere, and at the drain, is a partial page
// at the end of a run written through the cache, on the caller's thread: a
// buffered write waits for the file's lock while direct writes are in
// flight, so one per band held the stitch up for most of a long run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_writes.h"

class WriteBehind {
public:
    // Writes through `directFd` (O_DIRECT) and, where the file system
    // refuses a block that way, through `cachedFd`; `threads` writes in
    // flight. Check started() after construction.
    WriteBehind(int cachedFd, int directFd, int threads);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Whether its buffers and threads could be had.
    bool started() const { return !threads_.empty(); }
    // Writes [offset, offset + count), any offset and length; each byte of
    // the file is written once, since the blocks go out in any order. False
    // (errno set) when this or an earlier write failed.
    bool write(const unsigned char* bytes, uint64_t count, uint64_t offset);
    // Hands on what is buffered and waits until every block is written;
    // false (errno set) when one failed.
    bool drain();

private:
    struct Block {
        unsigned char* buffer = nullptr;
        uint64_t bytes = 0;
        uint64_t offset = 0;
    };
    void writerLoop();
    bool writeBlock(const Block& block);
    // A free buffer, waiting for one; false (errno set) after a failed block.
    bool takeBuffer(unsigned char*& buffer);
    void queueBlock(unsigned char* buffer, uint64_t bytes, uint64_t offset);
    // Queues the whole pages of the buffer being filled and writes its
    // partial last page through the cache.
    bool handOnFilling();

    int cachedFd_;
    int directFd_;
    // The caller's own, never touched by the writers: the buffer being
    // filled (null when none), the file offset of its first byte (a
    // multiple of 4096) and how many bytes it holds.
    unsigned char* filling_ = nullptr;
    uint64_t fillingOffset_ = 0;
    uint64_t filled_ = 0;
    std::vector<Staging> buffers_;  // fixed once the threads start
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    // Writers wait on `queued_` for a block or the stop; the caller waits on
    // `freed_` for a free buffer, or for none in flight (drain).
    std::condition_variable queued_;
    std::condition_variable freed_;
    // Guarded by `mutex_`:
    std::vector<unsigned char*> free_;
    std::deque<Block> queue_;
    size_t writing_ = 0;
    int error_ = 0;  // errno of the first failed block
    bool stop_ = false;
};
