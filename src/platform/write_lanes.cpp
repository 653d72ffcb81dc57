/*
 * Spreads one request's pieces over a fixed set of threads plus the caller. run() publishes the
 * piece function and the piece count under mutex_. The lanes and the caller each claim the next
 * index through next_, and run() waits until every index is claimed and busy_ is back to zero. The
 * errno of the first failed piece is kept and returned.
 */
#include "platform/write_lanes.h"

#include <cerrno>
#include <system_error>

WriteLanes::WriteLanes(int lanes) {
    // The caller is lane 0, so threads start for lanes 1 to lanes-1. A lanes value of 1 or less
    // starts none.
    for (int lane = 1; lane < lanes; ++lane) {
        try {
            threads_.emplace_back([this, lane] { laneLoop(lane); });
        } catch (const std::system_error&) {
            break;  // fewer lanes, then
        }
    }
}

WriteLanes::~WriteLanes() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void WriteLanes::takePieces(int lane, std::unique_lock<std::mutex>& lock) {
    while (piece_ != nullptr && next_ < pieces_) {
        const size_t index = next_++;
        ++busy_;
        const LanePiece& piece = *piece_;
        lock.unlock();
        const bool ok = piece(lane, index);
        // errno is read right after the piece runs, before relocking.
        const int error = errno;
        lock.lock();
        --busy_;
        if (!ok && !failed_) {
            failed_ = true;
            error_ = error;
        }
    }
    // Only a lane that leaves busy_ at zero wakes run(), whose wait also needs every index to be
    // claimed.
    if (busy_ == 0) {
        done_.notify_all();
    }
}

void WriteLanes::laneLoop(int lane) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return stop_ || (piece_ != nullptr && next_ < pieces_); });
        if (stop_) {
            return;
        }
        takePieces(lane, lock);
    }
}

bool WriteLanes::run(size_t pieces, const LanePiece& piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    piece_ = &piece;
    pieces_ = pieces;
    next_ = 0;
    failed_ = false;
    error_ = 0;
    // With a single piece the caller takes it alone, and no lane is woken.
    if (pieces > 1) {
        ready_.notify_all();
    }
    takePieces(0, lock);
    done_.wait(lock, [this] { return next_ >= pieces_ && busy_ == 0; });
    // piece_ points at the caller's function, so it is cleared before run() returns.
    piece_ = nullptr;
    if (failed_) {
        errno = error_;
        return false;
    }
    return true;
}
