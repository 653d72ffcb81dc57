#include "platform/write_behind.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

constexpr uint64_t kAlign = 4096;

// Two buffers for each write in flight: one being written while the
// caller fills the other.
constexpr int kBuffersPerThread = 2;

}  // namespace

WriteBehind::WriteBehind(int cachedFd, int directFd, int threads)
    : cachedFd_(cachedFd), directFd_(directFd) {
    const size_t count = static_cast<size_t>(std::max(threads, 1) * kBuffersPerThread);
    for (size_t i = 0; i < count; ++i) {
        buffers_.emplace_back(
            static_cast<unsigned char*>(std::aligned_alloc(kAlign, uncachedBlockBytes())),
            &std::free);
        if (!buffers_.back()) {
            buffers_.clear();
            return;
        }
        free_.push_back(buffers_.back().get());
    }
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
    queued_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

bool WriteBehind::writeBlock(const Block& block) {
    uint64_t done = 0;
    bool cached = false;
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

void WriteBehind::writerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) {
            return;  // drained before, or the output is abandoned
        }
        const Block block = queue_.front();
        queue_.pop_front();
        ++writing_;
        lock.unlock();
        const bool ok = writeBlock(block);
        const int error = ok ? 0 : errno;
        lock.lock();
        --writing_;
        if (!ok && error_ == 0) {
            error_ = error != 0 ? error : EIO;
        }
        free_.push_back(block.buffer);
        freed_.notify_all();
    }
}

bool WriteBehind::submit(const unsigned char* bytes, uint64_t count, uint64_t offset) {
    const uint64_t blockBytes = uncachedBlockBytes();
    for (uint64_t at = 0; at < count;) {
        const uint64_t chunk = std::min(count - at, blockBytes);
        unsigned char* buffer = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            freed_.wait(lock, [this] { return !free_.empty() || error_ != 0; });
            if (error_ != 0) {
                errno = error_;
                return false;
            }
            buffer = free_.back();
            free_.pop_back();
        }
        std::memcpy(buffer, bytes + at, static_cast<size_t>(chunk));
        {
            std::lock_guard<std::mutex> hold(mutex_);
            queue_.push_back({buffer, chunk, offset + at});
        }
        queued_.notify_one();
        at += chunk;
    }
    return true;
}

bool WriteBehind::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return (queue_.empty() && writing_ == 0) || error_ != 0; });
    if (error_ != 0) {
        errno = error_;
        return false;
    }
    return true;
}
