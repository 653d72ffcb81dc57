// The one scheduler of the stitch, with 0 to N worker threads besides the
// calling one. The calling thread runs the sweeps: it hands units (a tile's
// pages of a sweep, sweep_plan.h) out in order while their rows fit their
// rings (stitch_rings.h), hands on every ring row as soon as it is final,
// and decodes a unit itself when there is nothing to hand on. Workers only
// decode, place and clear. With no workers the calling thread decodes every
// unit in order and hands on what is final between them.
//
// Writing is what the calling thread is there for. With workers it decodes a
// unit itself only while they are kept busy, as they are on compressed
// tiles, and then hands on final rows between its placements: where writing
// is slower than decoding (a disk, a large stack) every moment it spends
// decoding would hold the writes back; with many workers it leaves them the
// units that decode in one long call. Rows it has handed on are cleared for
// their next pass round the ring by whichever thread is free, workers first.
//
// Tiles of one grid column overlap in stack columns, neighbouring columns in
// stack rows, so placements into the same columns of one ring take turns
// (decoding does not); side by side, they place at once.
//
// Which thread calls what:
// - the calling thread alone runs `run`, `flushReady`, `flushRows`,
//   `dispatch` and growRing, and calls the sink and the progress callback,
//   never with `mutex_` held; it also runs units (`runUnit`, writing
//   between placements when there are workers) and clears rings;
// - workers run `workerLoop`: they run units and clear rings, nothing else;
// - a unit's placements (the readers' rectangles, through the sink that
//   `runUnit` makes) hold its ring's `placing`, and nothing else.
//
// Which lock guards what: every member below says; `mutex_` guards the
// scheduling state and the rings' counters, a ring's `placing` its rows
// that tiles still place into (a lock per stripe of columns, one held at a
// time). `mutex_` is never taken while `placing` is
// held. Final rows are read (sink) and cleared without locks, since no unit
// out reaches them.
//
// The two waits and what wakes them (every wait has its predicate):
// - a worker waits on `workReady_` until `stop_`, a queued unit, or a ring
//   with handed-on rows nobody clears; notified where a unit is queued, where
//   rows are handed on, where a clearing ends with more rows to clear, and
//   at the stop;
// - the calling thread waits on `unitDone_` until a worker has finished
//   something (`workerEvents_` moved on from what it saw before it last
//   looked at the state) or the run failed; notified wherever a worker bumps
//   `workerEvents_`. The count is taken at the top of each turn of the loop,
//   so a unit finished while this thread has let go of the lock (to write,
//   report progress, clear or decode) is never slept through. Without
//   workers it never waits: a turn that finds nothing else runs a unit.
#include "mosaic/stitch_scheduler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "mosaic/clear_rows.h"
#include "mosaic/read_page.h"
#include "mosaic/stitch_rings.h"
#include "mosaic/stitch_stall.h"
#include "mosaic/sweep_plan.h"
#include "mosaic/tile_sources.h"

namespace {

// Workers waiting for this share of their time or more have decoding to
// spare: then the calling thread only writes.
constexpr double kSpareDecoding = 0.1;

using Clock = std::chrono::steady_clock;

class StitchScheduler {
public:
    StitchScheduler(const StitchPlan& plan, const TileList& tiles, StitchMemory& memory,
                    bool pagesInOrder, const BandSink& sink, const PagesDone& pagesDone)
        : plan_(plan),
          tiles_(tiles),
          memory_(memory),
          pagesInOrder_(pagesInOrder),
          sink_(sink),
          pagesDone_(pagesDone) {}

    StitchStatus run(DamageList& damage);

private:
    // False when not even one ring of a band can be had.
    bool makeRings(bool workers);
    void workerLoop();
    // Decodes and places a unit's pages; takes and returns the lock. With
    // `writing` (the calling thread, beside workers) final rows are handed
    // on between its placements.
    void runUnit(size_t unit, TileHandles& handles, DecodeBuffer& decode,
                 std::unique_lock<std::mutex>& lock, bool writing);
    // A ring with handed-on rows that nobody clears yet, or null.
    Ring* ringToClear();
    // Clears a ring's handed-on rows unless another thread is at it; takes
    // and returns the lock.
    void clearRing(Ring& ring, std::unique_lock<std::mutex>& lock);
    Ring& ringOf(const Sweep& sweep, int32_t page) {
        return rings_[static_cast<size_t>(page - sweep.firstPage)];
    }
    int64_t finalRow(size_t sweep);
    bool workersToSpare() const;
    bool unitLeftToWorkers(size_t unit) const;
    bool flushReady(std::unique_lock<std::mutex>& lock);
    bool flushRows(Ring& ring, int32_t page, int64_t pageStart, int64_t from, int64_t to);
    bool dispatch(std::unique_lock<std::mutex>& lock);

    // Read by every thread, written by none.
    const StitchPlan& plan_;
    const TileList& tiles_;
    // `memory_.decode` is the calling thread's; `memory_.openTiles` entries
    // are used by the one thread running a unit of that tile (`tileBusy_`
    // lets out one unit of a tile at a time), through its own TileHandles.
    StitchMemory& memory_;
    const bool pagesInOrder_;
    // Without workers the calling thread moves a ring's open rows to its
    // start before each grid column, as nothing else needs it meanwhile:
    // its placements then do not wrap. Fixed before the workers start.
    bool rebase_ = false;
    // Called by the calling thread only, without `mutex_`.
    const BandSink& sink_;
    const PagesDone& pagesDone_;

    // Made before the workers start; see Ring for its members.
    std::unique_ptr<Ring[]> rings_;
    size_t ringCount_ = 0;  // the pages of a sweep; fixed before the workers start
    // Fixed before the workers start; read by every thread without a lock.
    SweepPlan sweeps_;

    std::mutex mutex_;
    std::condition_variable workReady_;  // see the top of the file
    std::condition_variable unitDone_;
    // Guarded by `mutex_`:
    std::vector<char> placed_;             // by unit: all its pages placed
    std::vector<size_t> firstIncomplete_;  // by sweep: its first unit not placed
    std::deque<size_t> queue_;
    size_t next_ = 0;                 // the next unit to hand out
    std::vector<char> tileBusy_;      // by plan index: a unit of it is out
    std::vector<char> pageComplete_;  // by page from plan_.firstPage: every row handed on
    int32_t pagesComplete_ = 0;       // pages [plan_.firstPage, pagesComplete_) are complete
    StitchStatus failure_ = StitchStatus::kDone;
    bool stop_ = false;
    DamageList damage_;
    uint64_t workerEvents_ = 0;  // units and clearings that workers have finished
    Clock::time_point started_;
    size_t workerCount_ = 0;
    Clock::duration workersWaited_{};  // the workers' time without work, summed
    // Set before the workers start; called by the calling thread only.
    std::function<void()> flushBetweenPlacements_;
};

bool StitchScheduler::makeRings(bool workers) {
    const uint64_t bytesPerRow = std::max<uint64_t>(stackRowBytes(plan_), 1);
    const int64_t bandRows = std::max<int64_t>(memory_.bandRows, 1);
    // The band the check pass had makes room for the rings.
    memory_.reserved = ZeroedMemory();
    const RingShape shape =
        ringShape(bandRows, bytesPerRow, plan_.endPage - plan_.firstPage, workers, pagesInOrder_);
    ringCount_ = allocateRings(rings_, shape, bandRows, bytesPerRow);
    return ringCount_ > 0;
}

// No unit still to place reaches above the first row of the first of them.
int64_t StitchScheduler::finalRow(size_t k) {
    const Sweep& sweep = sweeps_.sweeps[k];
    const size_t end = sweep.firstUnit + sweep.steps.size();
    size_t& first = firstIncomplete_[k];
    while (first < end && placed_[first]) {
        ++first;
    }
    return first < end ? sweeps_.units[first].step->firstRow : int64_t{plan_.stackLength};
}

// Hands on ring rows [from, to), the page's rows from `pageStart` on; their
// slots must hold this pass round the ring. Rows past one pass are a gap no
// tile reached: then the first pass is cleared as it goes, and the rest go
// out from the zeros it leaves.
bool StitchScheduler::flushRows(Ring& ring, int32_t page, int64_t pageStart, int64_t from,
                                int64_t to) {
    const uint64_t bytesPerRow = stackRowBytes(plan_);
    const bool gap = to - from > ring.capacityRows;
    const int64_t held = from + ring.capacityRows;
    while (from < to) {
        const int64_t slot = ringSlot(ring, from);
        const int64_t rows = std::min(to - from, ring.capacityRows - slot);
        uint16_t* samples = ringRow(ring, from, plan_.stackWidth);
        if (!sink_(page, from - pageStart, samples, rows)) {
            return false;
        }
        if (gap && from < held) {
            clearRows(samples, static_cast<size_t>(std::min(rows, held - from) * bytesPerRow));
        }
        from += rows;
    }
    return true;
}

Ring* StitchScheduler::ringToClear() {
    for (size_t j = 0; j < ringCount_; ++j) {
        if (rings_[j].cleared < rings_[j].flushed && !rings_[j].clearing) {
            return &rings_[j];
        }
    }
    return nullptr;
}

void StitchScheduler::clearRing(Ring& ring, std::unique_lock<std::mutex>& lock) {
    const int64_t from = ring.cleared;
    const int64_t to = ring.flushed;
    if (from >= to || ring.clearing) {
        return;
    }
    ring.clearing = true;
    lock.unlock();
    zeroRingRows(ring, from, to, plan_.stackWidth, stackRowBytes(plan_));
    lock.lock();
    ring.cleared = to;
    ring.clearing = false;
    if (ring.cleared < ring.flushed) {
        workReady_.notify_one();  // rows handed on meanwhile
    }
}

// Every row that has become final, ring by ring, and on into the next
// sweep's page where this one's is complete. True when anything was.
bool StitchScheduler::flushReady(std::unique_lock<std::mutex>& lock) {
    bool any = false;
    const int64_t length = plan_.stackLength;
    for (size_t j = 0; j < ringCount_ && failure_ == StitchStatus::kDone; ++j) {
        Ring& ring = rings_[j];
        for (;;) {
            const size_t k = static_cast<size_t>(ring.flushed / length);
            if (k >= sweeps_.sweeps.size()) {
                break;
            }
            const Sweep& sweep = sweeps_.sweeps[k];
            const int32_t page = sweep.firstPage + static_cast<int32_t>(j);
            if (page >= sweep.endPage) {
                break;  // the last sweep has fewer pages
            }
            const int64_t final = sweep.firstRingRow + finalRow(k);
            if (final <= ring.flushed) {
                break;
            }
            if (final > ring.cleared + ring.capacityRows) {
                // Rows past this pass round the ring: its memory has to be
                // zero first. A worker clearing it wakes this thread.
                if (ring.clearing) {
                    break;
                }
                clearRing(ring, lock);
            }
            const int64_t from = ring.flushed;
            lock.unlock();
            const bool ok = flushRows(ring, page, sweep.firstRingRow, from, final);
            lock.lock();
            if (!ok) {
                failure_ = StitchStatus::kSinkFailed;
                return any;
            }
            ring.flushed = final;
            if (final - from > ring.capacityRows) {
                ring.cleared = final;  // a gap leaves the ring cleared
            } else {
                workReady_.notify_one();
            }
            any = true;
            if (final == sweep.firstRingRow + length) {
                pageComplete_[static_cast<size_t>(page - plan_.firstPage)] = 1;
                while (pagesComplete_ < plan_.endPage &&
                       pageComplete_[static_cast<size_t>(pagesComplete_ - plan_.firstPage)]) {
                    ++pagesComplete_;
                }
            }
        }
    }
    return any;
}

// Hands out units in order while their rows fit; true when any was. A ring
// that holds only rows of units placed before is cleared for the next one,
// and grown when that is not enough.
bool StitchScheduler::dispatch(std::unique_lock<std::mutex>& lock) {
    bool any = false;
    while (next_ < sweeps_.units.size() && failure_ == StitchStatus::kDone) {
        const Unit& unit = sweeps_.units[next_];
        const Sweep& sweep = sweeps_.sweeps[unit.sweep];
        if (tileBusy_[unit.step->planIndex]) {
            break;
        }
        bool fits = true;
        for (const PageStep& page : unit.step->pages) {
            Ring& ring = ringOf(sweep, page.page);
            const int64_t endRow = sweep.firstRingRow + page.endRow;
            const bool idle = ring.inFlight == 0 && !ring.clearing &&
                              ring.flushed == sweep.firstRingRow + finalRow(unit.sweep);
            if (idle && rebase_) {
                clearRing(ring, lock);
                rebaseRing(ring, stackRowBytes(plan_));
            }
            if (endRow - ring.cleared <= ring.capacityRows) {
                continue;
            }
            if (!idle) {
                fits = false;
                break;
            }
            clearRing(ring, lock);
            if (endRow - ring.cleared > ring.capacityRows &&
                !growRing(ring, endRow - ring.flushed, plan_.stackWidth, plan_.stackLength,
                          stackRowBytes(plan_))) {
                failure_ = StitchStatus::kNoMemory;
                return true;
            }
            any = true;
        }
        if (!fits) {
            break;
        }
        tileBusy_[unit.step->planIndex] = 1;
        for (const PageStep& page : unit.step->pages) {
            Ring& ring = ringOf(sweep, page.page);
            ++ring.inFlight;
            ring.reached = std::max(ring.reached, sweep.firstRingRow + page.endRow);
        }
        queue_.push_back(next_++);
        workReady_.notify_one();
        any = true;
    }
    return any;
}

void StitchScheduler::runUnit(size_t index, TileHandles& handles, DecodeBuffer& decode,
                              std::unique_lock<std::mutex>& lock, bool writing) {
    const Unit& unit = sweeps_.units[index];
    const TileStep& step = *unit.step;
    const Sweep& sweep = sweeps_.sweeps[unit.sweep];
    // A ring's memory and size change only while no unit of it is out.
    std::vector<Ring*> rings;
    for (const PageStep& page : step.pages) {
        rings.push_back(&ringOf(sweep, page.page));
    }
    lock.unlock();
    DamageList damage;
    StitchStatus placed = StitchStatus::kDone;
    bool buffered = false;
    const TileSource source = handles.get(step.planIndex);
    for (size_t i = 0; i < step.pages.size() && placed == StitchStatus::kDone; ++i) {
        const PageStep& page = step.pages[i];
        Ring& ring = *rings[i];
        const RingTarget target =
            ringTarget(ring, page.landing, sweep.firstRingRow, page.firstRow, plan_.stackWidth);
        const RectSink sink = [this, &target, &ring, writing](const DecodedRect& rect) {
            placeIntoRing(ring, target, rect);
            if (writing) {
                flushBetweenPlacements_();
            }
        };
        placed = placeTilePage(source, plan_.tiles[step.planIndex].cell, page, sink, decode, damage,
                               buffered);
    }
    handles.release(step.planIndex, buffered);
    lock.lock();
    placed_[index] = 1;
    tileBusy_[step.planIndex] = 0;
    for (Ring* ring : rings) {
        --ring->inFlight;
    }
    damage_.insert(damage_.end(), damage.begin(), damage.end());
    if (placed != StitchStatus::kDone && failure_ == StitchStatus::kDone) {
        failure_ = placed;
    }
}

void StitchScheduler::workerLoop() {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    try {
        TileHandles handles(tiles_, plan_, memory_.openTiles);
        DecodeBuffer decode;
        lock.lock();
        for (;;) {
            const Clock::time_point waiting = Clock::now();
            workReady_.wait(
                lock, [this] { return stop_ || !queue_.empty() || ringToClear() != nullptr; });
            workersWaited_ += Clock::now() - waiting;
            if (stop_) {
                return;
            }
            // Cleared rows let the next units out, so they come first.
            if (Ring* ring = ringToClear()) {
                clearRing(*ring, lock);
            } else {
                const size_t unit = queue_.front();
                queue_.pop_front();
                runUnit(unit, handles, decode, lock, false);
            }
            ++workerEvents_;
            unitDone_.notify_one();
        }
    } catch (const std::bad_alloc&) {
        // The unit it held never ends: the run stops short of memory.
        if (!lock.owns_lock()) {
            lock.lock();
        }
        if (failure_ == StitchStatus::kDone) {
            failure_ = StitchStatus::kNoMemory;
        }
        ++workerEvents_;
        unitDone_.notify_one();
    }
}

bool StitchScheduler::workersToSpare() const {
    const double waited = std::chrono::duration<double>(workersWaited_).count();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    return workerCount_ > 0 && waited >= kSpareDecoding * elapsed * double(workerCount_);
}

bool StitchScheduler::unitLeftToWorkers(size_t unit) const {
    for (const PageStep& page : sweeps_.units[unit].step->pages) {
        if (page.plan != nullptr &&
            leftToWorkers(workerCount_, pageDecodeBytes(page.plan->header))) {
            return true;
        }
    }
    return false;
}

StitchStatus StitchScheduler::run(DamageList& damage) {
    const int threads = stitchThreads(plan_, memory_.workers);
    if (!makeRings(threads > 1)) {
        return StitchStatus::kNoMemory;
    }
    rebase_ = threads == 1;
    sweeps_ = planSweeps(plan_, static_cast<int32_t>(ringCount_));
    placed_.assign(sweeps_.units.size(), 0);
    firstIncomplete_.clear();
    for (const Sweep& sweep : sweeps_.sweeps) {
        firstIncomplete_.push_back(sweep.firstUnit);
    }
    tileBusy_.assign(plan_.tiles.size(), 0);
    pageComplete_.assign(static_cast<size_t>(plan_.endPage - plan_.firstPage), 0);
    pagesComplete_ = plan_.firstPage;
    flushBetweenPlacements_ = [this] {
        stallCallingThread();
        std::unique_lock<std::mutex> lock(mutex_);
        flushReady(lock);
        dispatch(lock);
    };

    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads));
    for (int w = 1; w < threads; ++w) {
        try {
            workers.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error&) {
            break;  // fewer threads, then; this one decodes too
        }
    }
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    try {
        TileHandles handles(tiles_, plan_, memory_.openTiles);
        int32_t reported = plan_.firstPage;
        lock.lock();
        workerCount_ = workers.size();
        started_ = Clock::now();
        while (failure_ == StitchStatus::kDone && pagesComplete_ < plan_.endPage) {
            // What the workers had finished when this thread last looked.
            const uint64_t seen = workerEvents_;
            bool progressed = flushReady(lock);
            if (pagesDone_ && pagesComplete_ > reported) {
                reported = pagesComplete_;
                lock.unlock();
                stallCallingThread();
                pagesDone_(reported);
                lock.lock();
            }
            progressed = dispatch(lock) || progressed;
            if (!progressed) {
                if (Ring* ring = ringToClear()) {
                    clearRing(*ring, lock);
                    progressed = true;
                }
            }
            if (!progressed && !queue_.empty() && !workersToSpare() &&
                !unitLeftToWorkers(queue_.front())) {
                const size_t unit = queue_.front();
                queue_.pop_front();
                runUnit(unit, handles, memory_.decode, lock, workerCount_ > 0);
                progressed = true;
            }
            if (!progressed) {
#ifdef QUILTRA_STALL_HOOK
                lock.unlock();
                stallCallingThread();
                lock.lock();
#endif
                unitDone_.wait(lock, [this, seen] {
                    return workerEvents_ != seen || failure_ != StitchStatus::kDone;
                });
            }
        }
    } catch (const std::bad_alloc&) {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        if (failure_ == StitchStatus::kDone) {
            failure_ = StitchStatus::kNoMemory;
        }
    }
    if (!lock.owns_lock()) {
        lock.lock();
    }
    stop_ = true;
    lock.unlock();
    workReady_.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
    damage = std::move(damage_);
    std::sort(damage.begin(), damage.end(), [](const PageDamage& a, const PageDamage& b) {
        return a.tile != b.tile ? a.tile < b.tile : a.page < b.page;
    });
    return failure_;
}

}  // namespace

StitchStatus runStitch(const StitchPlan& plan, const TileList& tiles, StitchMemory& memory,
                       bool pagesInOrder, const BandSink& sink, const PagesDone& pagesDone,
                       DamageList& damage) {
    StitchScheduler scheduler(plan, tiles, memory, pagesInOrder, sink, pagesDone);
    return scheduler.run(damage);
}
