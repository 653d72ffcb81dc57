#include "mosaic/check_ahead.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "mosaic/stitch_stall.h"
#include "platform/open_descriptors.h"

namespace {

// Tiles checked ahead per thread: enough that a slow tile (a cold cache, a
// long chain of pages) does not leave the others idle, few enough that the
// window's plans and handles stay small.
constexpr size_t kWindowPerThread = 8;

// Descriptors the table has room for beyond the check pass's own.
constexpr int64_t kSpareDescriptors = 16;

StitchPlan withoutTiles(const StitchPlan& plan) {
    StitchPlan copy = plan;
    copy.tiles.clear();
    copy.tiles.shrink_to_fit();
    return copy;
}

}  // namespace

CheckAhead::CheckAhead(const TileList& tiles, size_t first, size_t end, const StitchPlan& plan,
                       int threads)
    : tiles_(tiles),
      first_(first),
      end_(end),
      plan_(withoutTiles(plan)),
      keepOpen_(keepOpenTiles()),
      nextClaim_(first),
      nextTake_(first) {
    if (threads < 2 || first >= end) {
        return;
    }
    const size_t count = std::min<size_t>(static_cast<size_t>(threads), end - first);
    // Room in the table for the kept tiles and one tile a thread, beside
    // those open now.
    growDescriptorTable(descriptorRoom().open +
                        static_cast<int64_t>(std::min(keepOpen_, end) + count) + kSpareDescriptors);
    try {
        slots_.resize(std::min(count * kWindowPerThread, end - first));
        // The calling thread checks tiles too while it waits.
        workers_.reserve(count - 1);
        for (size_t i = 0; i + 1 < count; ++i) {
            workers_.emplace_back([this] { work(); });
        }
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
        // Fewer threads than wanted, or none: those started do the work.
    }
    if (slots_.empty()) {
        stop();
    }
}

CheckAhead::~CheckAhead() {
    stop();
}

bool CheckAhead::claimable() const {
    return !stopping_ && nextClaim_ < end_ && nextClaim_ < nextTake_ + slots_.size();
}

void CheckAhead::checkNext(std::unique_lock<std::mutex>& lock) {
    const size_t cell = nextClaim_++;
    Slot& slot = slotOf(cell);
    lock.unlock();
    stallCallingThread();
    TileCheckedAhead& result = slot.result;
    try {
        checkLaterTile(tiles_[cell], cell, plan_, cell < keepOpen_, result.reports, result.checked);
    } catch (const std::bad_alloc&) {
        // The calling thread checks it again, alone.
        result.checked.tif.reset();
        result.checked.shortOfResources = true;
    }
    lock.lock();
    slot.done = true;
    if (cell == awaited_) {
        ready_.notify_one();
    }
}

void CheckAhead::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        room_.wait(lock, [this] { return stopping_ || nextClaim_ >= end_ || claimable(); });
        if (!claimable()) {
            return;
        }
        checkNext(lock);
    }
}

void CheckAhead::take(size_t cell, TileCheckedAhead& taken) {
    Slot& slot = slotOf(cell);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Rather than sleep, the calling thread checks a tile of the window
        // itself: one wake-up fewer per tile, and one thread less to start.
        while (!slot.done) {
            if (claimable()) {
                checkNext(lock);
                continue;
            }
            awaited_ = cell;
            ready_.wait(lock);
        }
        awaited_ = kNoCell;
    }
    // Done: no worker touches the slot until the window moves past it.
    taken = std::move(slot.result);
    slot.result = TileCheckedAhead();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        slot.done = false;
        nextTake_ = cell + 1;
    }
    // One more cell fits the window: one worker can claim it.
    room_.notify_one();
    stallCallingThread();
}

void CheckAhead::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
    slots_.clear();
}
