/*
 * Runs O_DIRECT writes on background threads. write() copies each contiguous run into page-aligned
 * buffers, queues every full buffer, and writer threads pwrite the queued buffers while the caller
 * goes on filling the next. Buffers move between free_, filling_ and queue_: filling_ belongs to
 * the caller alone, and the rest are guarded by mutex_. Unaligned heads and partial tails go
 * through the cached descriptor on the caller's thread. A writer's first error is kept in error_
 * and returned by the next write, takeBuffer or drain. The destructor stops the writers without
 * emptying the queue, so kept data needs drain() first.
 */
#include "platform/write_behind.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

// O_DIRECT writes are aligned to this: the buffers, their file offsets and the lengths sent past
// the cache are all multiples of it.
constexpr uint64_t kAlign = 4096;

// Two buffers for each write in flight: one being written while the
// caller fills the other.
constexpr int kBuffersPerThread = 2;

}  // namespace

WriteBehind::WriteBehind(int cachedFd, int directFd, int threads)
    : cachedFd_(cachedFd), directFd_(directFd) {
    // With threads 3 there are six buffers. A threads value below 1 is taken as 1, so there are
    // always at least two buffers.
    const size_t count = static_cast<size_t>(std::max(threads, 1) * kBuffersPerThread);
    for (size_t i = 0; i < count; ++i) {
        buffers_.emplace_back(
            static_cast<unsigned char*>(std::aligned_alloc(kAlign, uncachedBlockBytes())),
            &std::free);
        // A failed allocation empties buffers_ and returns before any thread starts, so started()
        // reports false.
        if (!buffers_.back()) {
            buffers_.clear();
            return;
        }
        free_.push_back(buffers_.back().get());
    }
    // Every buffer is already in free_ before any writer can run, and buffers_ stays fixed from
    // here on.
    for (int t = 0; t < std::max(threads, 1); ++t) {
        try {
            threads_.emplace_back([this] { writerLoop(); });
        } catch (const std::system_error&) {
            break;  // fewer writes in flight, then
        }
    }
}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    // notify_all lets every waiting writer see stop_. A writer that is in the middle of a pwrite
    // finishes it before join returns, but blocks still in the queue are dropped.
    queued_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

bool WriteBehind::writeBlock(const Block& block) {
    uint64_t done = 0;
    bool cached = false;
    // For example, suppose a 1 MiB block's direct pwrite returns 6000 bytes, which is not a
    // multiple of 4096. done then becomes 6000, and the remaining bytes go out through cachedFd_
    // from offset+6000.
    while (done < block.bytes) {
        const int fd = cached ? cachedFd_ : directFd_;
        const ssize_t written = pwrite(fd, block.buffer + done, block.bytes - done,
                                       static_cast<off_t>(block.offset + done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (!cached && ((written < 0 && errno == EINVAL) ||
                        (written > 0 && static_cast<uint64_t>(written) % kAlign != 0))) {
            // The file system will not take it past the cache, or stopped
            // inside a block: the cache takes the rest.
            done += written > 0 ? static_cast<uint64_t>(written) : 0;
            cached = true;
            continue;
        }
        // A zero-byte write is turned into EIO, so the caller always gets a nonzero errno with
        // false.
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<uint64_t>(written);
    }
    return true;
}

// mutex_ is held except while a block is being written, so the queue, the counters and free_
// change only under the lock.
void WriteBehind::writerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) {
            return;  // drained before, or the output is abandoned
        }
        const Block block = queue_.front();
        queue_.pop_front();
        // writing_ counts the blocks taken off the queue but not yet written. drain waits for this
        // to reach zero as well as for an empty queue, because an empty queue alone would miss the
        // blocks in flight.
        ++writing_;
        lock.unlock();
        const bool ok = writeBlock(block);
        // errno is read straight after the write, before any other call can change it.
        const int error = ok ? 0 : errno;
        lock.lock();
        --writing_;
        // Only the first failure is kept; later errors are dropped.
        if (!ok && error_ == 0) {
            error_ = error != 0 ? error : EIO;
        }
        // The buffer returns to free_ even after a failure. freed_ wakes both takeBuffer and
        // drain.
        free_.push_back(block.buffer);
        freed_.notify_all();
    }
}

// Waits while every buffer is queued or being written. An earlier failure also ends the wait, so
// the caller stops producing.
bool WriteBehind::takeBuffer(unsigned char*& buffer) {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return !free_.empty() || error_ != 0; });
    if (error_ != 0) {
        errno = error_;
        return false;
    }
    buffer = free_.back();
    free_.pop_back();
    return true;
}

void WriteBehind::queueBlock(unsigned char* buffer, uint64_t bytes, uint64_t offset) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        queue_.push_back({buffer, bytes, offset});
    }
    queued_.notify_one();
}

bool WriteBehind::handOnFilling() {
    if (filling_ == nullptr) {
        return true;
    }
    // For example, with filled_ at 10000, whole is 8192. Bytes 8192 to 9999 go through the cache
    // at fillingOffset_+8192, and the first 8192 bytes are queued for the direct writers.
    const uint64_t whole = filled_ / kAlign * kAlign;
    const bool ok = filled_ == whole || writeAllAt(cachedFd_, filling_ + whole, filled_ - whole,
                                                   fillingOffset_ + whole, false);
    // With no whole page to queue, the buffer goes straight back to free_ rather than into the
    // queue as an empty block.
    if (whole > 0) {
        queueBlock(filling_, whole, fillingOffset_);
    } else {
        std::lock_guard<std::mutex> hold(mutex_);
        free_.push_back(filling_);
    }
    filling_ = nullptr;
    filled_ = 0;
    return ok;
}

bool WriteBehind::write(const unsigned char* bytes, uint64_t count, uint64_t offset) {
    // A write that does not continue the current run hands that run on first, so a buffer always
    // covers one contiguous stretch starting at fillingOffset_.
    if (filling_ != nullptr && offset != fillingOffset_ + filled_ && !handOnFilling()) {
        return false;
    }
    const uint64_t blockBytes = uncachedBlockBytes();
    while (count > 0) {
        if (filling_ == nullptr) {
            // A run starts here: its partial first page through the cache.
            const uint64_t head = std::min(count, (kAlign - offset % kAlign) % kAlign);
            if (head > 0) {
                if (!writeAllAt(cachedFd_, bytes, head, offset, false)) {
                    return false;
                }
                bytes += head;
                count -= head;
                offset += head;
                continue;
            }
            // A buffer is only taken at an aligned offset, which keeps fillingOffset_ a multiple
            // of 4096.
            if (!takeBuffer(filling_)) {
                return false;
            }
            fillingOffset_ = offset;
            filled_ = 0;
        }
        const uint64_t taken = std::min(count, blockBytes - filled_);
        std::memcpy(filling_ + filled_, bytes, static_cast<size_t>(taken));
        filled_ += taken;
        bytes += taken;
        count -= taken;
        offset += taken;
        // A full buffer is queued at once. A partial one stays in filling_ for the next contiguous
        // write or for drain.
        if (filled_ == blockBytes) {
            queueBlock(filling_, filled_, fillingOffset_);
            filling_ = nullptr;
        }
    }
    // Reports a writer's failure on any earlier block, not only on blocks from this call.
    std::lock_guard<std::mutex> hold(mutex_);
    if (error_ != 0) {
        errno = error_;
        return false;
    }
    return true;
}

// The partial buffer is handed on first. Then the caller waits for an empty queue with nothing in
// flight, or for the first error.
bool WriteBehind::drain() {
    if (!handOnFilling()) {
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return (queue_.empty() && writing_ == 0) || error_ != 0; });
    if (error_ != 0) {
        errno = error_;
        return false;
    }
    return true;
}
