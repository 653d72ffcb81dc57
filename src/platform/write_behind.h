// Writes past the page cache that run behind the caller: each block is
// copied into one of a few aligned buffers and written (O_DIRECT) by a
// thread of its own, so the caller goes back to making the stack while the
// disk takes the last blocks, and the disk always has writes to go on with.
// The caller waits only when every buffer is still on its way out. A failed
// write is reported by the next submit or by drain, with its errno.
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
    // Queues [offset, offset + count), both multiples of 4096, in blocks.
    // False (errno set) when this or an earlier write failed.
    bool submit(const unsigned char* bytes, uint64_t count, uint64_t offset);
    // Waits until every queued block is written; false (errno set) when one
    // failed.
    bool drain();

private:
    struct Block {
        unsigned char* buffer = nullptr;
        uint64_t bytes = 0;
        uint64_t offset = 0;
    };
    void writerLoop();
    bool writeBlock(const Block& block);

    int cachedFd_;
    int directFd_;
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
