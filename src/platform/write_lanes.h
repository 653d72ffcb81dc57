// Threads that write the pieces of one request at once, each piece to its own
// offsets: the copy into the page cache or tmpfs is then not one thread's,
// and past the cache several writes are in flight at once. The calling
// thread is lane 0 and works too; it returns once every piece is written.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Writes piece `index` on lane `lane`; false (errno set) when it failed.
using LanePiece = std::function<bool(int lane, size_t index)>;

class WriteLanes {
public:
    // `lanes` in all, the caller's included; fewer when threads cannot be had.
    explicit WriteLanes(int lanes);
    ~WriteLanes();
    WriteLanes(const WriteLanes&) = delete;
    WriteLanes& operator=(const WriteLanes&) = delete;

    int lanes() const { return static_cast<int>(threads_.size()) + 1; }
    // Every piece of [0, pieces), spread over the lanes; false with the
    // errno of a failed one when any failed. One caller at a time.
    bool run(size_t pieces, const LanePiece& piece);

private:
    void laneLoop(int lane);
    // Takes pieces until none is left; takes and returns the lock.
    void takePieces(int lane, std::unique_lock<std::mutex>& lock);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    // Lanes wait on `ready_` for a request with pieces left (or the stop);
    // the caller waits on `done_` until every piece is taken and none is
    // still being written.
    std::condition_variable ready_;
    std::condition_variable done_;
    // Guarded by `mutex_`:
    const LanePiece* piece_ = nullptr;  // the request's, while it runs
    size_t pieces_ = 0;
    size_t next_ = 0;
    size_t busy_ = 0;  // pieces being written
    int error_ = 0;    // errno of the first failed piece
    bool failed_ = false;
    bool stop_ = false;
};
