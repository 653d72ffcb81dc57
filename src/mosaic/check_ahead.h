// The check pass's later tiles, checked on several threads at once in a
// bounded window ahead of the tile the calling thread reports, and handed to
// it strictly in tile order with libtiff's reports about each held for its
// turn. Only tiles after the first: the first fixes what the rest are checked
// against (laterTilesCheckable).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/tile_list.h"
#include "mosaic/check_tiles.h"
#include "mosaic/open_tile.h"
#include "mosaic/stitch_plan.h"

struct TileCheckedAhead {
    CheckedTile checked;
    HeldReports reports;  // libtiff's, in the order it made them
};

class CheckAhead {
public:
    // Checks tiles [first, end) of `tiles` against a copy of `plan`, on up to
    // `threads` threads, the calling one among them (in take). `tiles` must
    // stay as it is while any are running.
    CheckAhead(const TileList& tiles, size_t first, size_t end, const StitchPlan& plan,
               int threads);
    // Stops: see stop().
    ~CheckAhead();
    CheckAhead(const CheckAhead&) = delete;
    CheckAhead& operator=(const CheckAhead&) = delete;

    // False when no thread could be started, or once stopped: the caller
    // checks the rest itself.
    bool running() const { return !workers_.empty(); }

    // Tile `cell`'s check, waited for. Cells are taken one after the other
    // from `first`, while running.
    void take(size_t cell, TileCheckedAhead& taken);

    // Ends the threads once their current tiles are checked and drops every
    // tile checked ahead, its handle closed. Called on the calling thread.
    void stop();

private:
    struct Slot {
        TileCheckedAhead result;  // written by the worker that claimed the cell until `done`
        bool done = false;        // guarded by mutex_
    };

    static constexpr size_t kNoCell = SIZE_MAX;

    // With mutex_ held: whether a cell may be claimed now.
    bool claimable() const;
    // With `lock` on mutex_ held and a cell claimable: checks it, the lock
    // let go meanwhile.
    void checkNext(std::unique_lock<std::mutex>& lock);
    void work();
    Slot& slotOf(size_t cell) { return slots_[(cell - first_) % slots_.size()]; }

    // Read only while threads run.
    const TileList& tiles_;
    const size_t first_;
    const size_t end_;
    const StitchPlan plan_;  // without its tiles
    const size_t keepOpen_;  // cells below it keep their handles for the stitch

    std::mutex mutex_;
    std::condition_variable ready_;  // a slot is done; the caller waits on it
    std::condition_variable room_;   // the window moved on, or stopping; workers wait on it
    size_t nextClaim_;               // guarded by mutex_: the next cell to be checked
    size_t nextTake_;                // guarded by mutex_: the next cell the caller takes
    bool stopping_ = false;          // guarded by mutex_
    size_t awaited_ = kNoCell;       // guarded by mutex_: the cell the caller sleeps for
    // One per cell of the window [nextTake_, nextTake_ + size): the slots'
    // `done` flags guarded by mutex_, each result owned by the worker that
    // claimed its cell until `done` and then by the caller.
    std::vector<Slot> slots_;
    std::vector<std::thread> workers_;  // started and joined by the calling thread only
};
