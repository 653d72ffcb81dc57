// The stitch on several threads. The calling thread runs the sweep: it hands
// tiles out in the sequential order, hands on every band row as soon as it is
// final, and decodes a tile itself when there is nothing to hand on. Worker
// threads only decode and place.
//
// Each page of a sweep has a ring of band rows, and the ring runs on from
// that page into the same place's page of the next sweep: row r of sweep k
// is the ring's row k * stackLength + r, and lives in ring row (that) %
// capacity. So rows that are final leave without moving the others, threads
// place into the open rows while the final ones are written, and the next
// page's first tiles decode while the last rows of this one are written. A
// tile is handed out only when its rows fit the ring of each of its pages.
// Tiles of one grid column overlap in stack columns, neighbouring columns in
// stack rows, so placements into one ring take turns (decoding does not).
// A ring holds two bands where it can, so that the next grid column's tiles
// decode while the last of a column still does.
//
// Writing is what the calling thread is there for. It decodes a tile itself
// only while the workers are kept busy, as they are on compressed tiles, and
// then hands on final rows between its placements: where writing is slower
// than decoding (a disk, a large stack) every moment it spends decoding
// would hold the writes back. Rows it has handed on are cleared for their
// next pass round the ring by whichever thread is free, workers first.
//
// Threads and locks. The calling thread runs `run`: it alone calls the sink
// and the progress callback (never with `mutex_` held), hands units out,
// flushes and grows rings. Workers run `workerLoop`: they decode units and
// clear rings. Every shared member below names what guards it. The two
// waits and what wakes them:
// - a worker waits on `workReady_` until `stop_`, a queued unit, or a ring
//   with handed-on rows nobody clears; notified where a unit is queued, where
//   rows are handed on, where a clearing ends with more rows to clear, and
//   at the stop;
// - the calling thread waits on `unitDone_` until a worker has finished
//   something (`workerEvents_` moved on from what it saw before it last
//   looked at the state) or the run failed; notified wherever a worker bumps
//   `workerEvents_`. The count is taken at the top of each turn of the loop,
//   so a unit finished while this thread has let go of the lock (to write,
//   report progress, clear or decode) is never slept through.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "mosaic/clear_rows.h"
#include "mosaic/stitch_stall.h"
#include "mosaic/stitch_steps.h"

namespace {

// A ring of two bands up to this size, else of one. A sweep of one page may
// have a ring of up to kMostRingBands bands within it: where each band is a
// few large tiles, decoding then runs grid columns ahead of the writes
// instead of waiting for each band to leave in turn.
constexpr uint64_t kLargestRingBytes = uint64_t{128} << 20;
constexpr int64_t kMostRingBands = 4;
// As many pages per sweep as their rings fit in this, as the stitch on one
// thread does with its bands; one at least, and a few dozen at most.
constexpr uint64_t kRingBudgetBytes = uint64_t{64} << 20;
constexpr uint64_t kMostSweepPages = 32;
// Each thread has its own decode buffer, up to a 32 MiB strip: past this
// many, more processors would cost more memory than they save time.
constexpr int kMostThreads = 16;
// Workers waiting for this share of their time or more have decoding to
// spare: then the calling thread only writes.
constexpr double kSpareDecoding = 0.1;

using Clock = std::chrono::steady_clock;

// `memory` and `capacityRows` change only in growRing, under the stitch's
// mutex while no unit of the ring is out and nobody clears it: a unit's
// thread reads them without the lock while it is out. The samples: rows
// that tiles still place into are written under `placing`; final rows
// [cleared, flushed) are read by the calling thread (the sink) and then
// zeroed by the one thread that set `clearing`, both without locks, since
// no unit out reaches them. The counters are guarded by the stitch's mutex.
struct Ring {
    ZeroedMemory memory;
    int64_t capacityRows = 0;
    int64_t flushed = 0;    // ring rows handed on
    int64_t cleared = 0;    // of those, the ones whose memory is zero again
    bool clearing = false;  // a thread is clearing [cleared, flushed)
    int32_t inFlight = 0;   // tiles handed out that place into it
    std::mutex placing;
};

bool allocateRing(Ring& ring, int64_t rows, uint64_t bytesPerRow) {
    if (!allocateRows(ring.memory, rows, bytesPerRow)) {
        return false;
    }
    ring.capacityRows = rows;
    return true;
}

uint16_t* ringRow(const Ring& ring, int64_t row, int64_t stackWidth) {
    return static_cast<uint16_t*>(ring.memory.data()) + (row % ring.capacityRows) * stackWidth;
}

// Zeroes ring rows [from, to), at most one pass round the ring.
void zeroRingRows(const Ring& ring, int64_t from, int64_t to, int64_t stackWidth,
                  uint64_t bytesPerRow) {
    while (from < to) {
        const int64_t rows = std::min(to - from, ring.capacityRows - from % ring.capacityRows);
        clearRows(ringRow(ring, from, stackWidth), static_cast<size_t>(rows * bytesPerRow));
        from += rows;
    }
}

struct Sweep {
    int32_t firstPage = 0;
    int32_t endPage = 0;
    int64_t firstRingRow = 0;  // where its pages start in their rings
    std::vector<TileStep> steps;
    size_t firstUnit = 0;        // its tiles' units, in step order
    size_t firstIncomplete = 0;  // the first of them not placed yet
};

struct Unit {
    size_t sweep = 0;
    const TileStep* step = nullptr;
    bool done = false;
};

class ParallelStitch {
public:
    ParallelStitch(const StitchPlan& plan, const TileList& tiles, StitchMemory& memory,
                   bool pagesInOrder, const BandSink& sink, const PagesDone& pagesDone)
        : plan_(plan),
          tiles_(tiles),
          memory_(memory),
          pagesInOrder_(pagesInOrder),
          sink_(sink),
          pagesDone_(pagesDone) {}

    // False when not even one ring of a band can be had.
    bool makeRings();
    StitchStatus run(DamageList& damage);

private:
    void planSweeps();
    void workerLoop();
    // Decodes and places a unit's pages; takes and returns the lock. The
    // calling thread hands on final rows between its placements.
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
    int64_t finalRow(Sweep& sweep);
    bool workersToSpare() const;
    bool flushReady(std::unique_lock<std::mutex>& lock);
    bool flushRows(Ring& ring, int32_t page, int64_t pageStart, int64_t from, int64_t to);
    bool dispatch(std::unique_lock<std::mutex>& lock);
    bool growRing(Ring& ring, int64_t rows);

    const StitchPlan& plan_;
    const TileList& tiles_;
    StitchMemory& memory_;
    const bool pagesInOrder_;
    // Called by the calling thread only, without `mutex_`.
    const BandSink& sink_;
    const PagesDone& pagesDone_;

    // Made before the workers start; see Ring for its members.
    std::unique_ptr<Ring[]> rings_;
    size_t ringCount_ = 0;  // the pages of a sweep; fixed before the workers start
    // Their shape is fixed before the workers start; `Unit::done` and
    // `Sweep::firstIncomplete` are guarded by `mutex_`.
    std::vector<Sweep> sweeps_;
    std::vector<Unit> units_;

    std::mutex mutex_;
    std::condition_variable workReady_;  // see the top of the file
    std::condition_variable unitDone_;
    // Guarded by `mutex_`:
    std::deque<size_t> queue_;
    size_t next_ = 0;                 // the next unit to hand out
    std::vector<char> tileBusy_;      // by plan index: a unit of it is out
    std::vector<char> pageComplete_;  // every row handed on
    int32_t pagesComplete_ = 0;       // pages [0, pagesComplete_) are complete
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

bool ParallelStitch::makeRings() {
    const uint64_t bytesPerRow = std::max<uint64_t>(stackRowBytes(plan_), 1);
    const int64_t bandRows = std::max<int64_t>(memory_.bandRows, 1);
    const uint64_t bandBytes = static_cast<uint64_t>(bandRows) * bytesPerRow;
    int64_t bands = bandBytes <= kLargestRingBytes / 2 ? 2 : 1;
    uint64_t wanted =
        std::clamp<uint64_t>(kRingBudgetBytes / (static_cast<uint64_t>(bands) * bandBytes), 1,
                             std::min(kMostSweepPages, static_cast<uint64_t>(plan_.pageCount)));
    if (pagesInOrder_) {
        wanted = 1;
    }
    if (wanted == 1) {
        bands = std::clamp<int64_t>(static_cast<int64_t>(kLargestRingBytes / bandBytes), bands,
                                    kMostRingBands);
    }
    int64_t rows = bands * bandRows;
    rings_ = std::make_unique<Ring[]>(static_cast<size_t>(wanted));
    ringCount_ = 0;
    while (ringCount_ < wanted && allocateRing(rings_[ringCount_], rows, bytesPerRow)) {
        ++ringCount_;
    }
    // Short of memory, one ring of fewer bands, down to one, still lets
    // tiles decode while rows are written.
    while (ringCount_ == 0 && rows > bandRows) {
        rows = std::max(bandRows, rows / 2);
        ringCount_ = allocateRing(rings_[0], rows, bytesPerRow) ? 1 : 0;
    }
    return ringCount_ > 0;
}

void ParallelStitch::planSweeps() {
    const int32_t sweepPages = static_cast<int32_t>(ringCount_);
    for (int32_t firstPage = 0; firstPage < plan_.pageCount; firstPage += sweepPages) {
        Sweep sweep;
        sweep.firstPage = firstPage;
        sweep.endPage = static_cast<int32_t>(
            std::min<int64_t>(int64_t{firstPage} + sweepPages, plan_.pageCount));
        sweep.firstRingRow = static_cast<int64_t>(sweeps_.size()) * plan_.stackLength;
        sweep.steps = sweepOrder(plan_, sweep.firstPage, sweep.endPage);
        sweeps_.push_back(std::move(sweep));
    }
    for (size_t k = 0; k < sweeps_.size(); ++k) {
        sweeps_[k].firstUnit = sweeps_[k].firstIncomplete = units_.size();
        for (const TileStep& step : sweeps_[k].steps) {
            units_.push_back({k, &step, false});
        }
    }
}

// No tile still to place reaches above the first row of the first of them.
int64_t ParallelStitch::finalRow(Sweep& sweep) {
    const size_t end = sweep.firstUnit + sweep.steps.size();
    while (sweep.firstIncomplete < end && units_[sweep.firstIncomplete].done) {
        ++sweep.firstIncomplete;
    }
    return sweep.firstIncomplete < end ? units_[sweep.firstIncomplete].step->firstRow
                                       : int64_t{plan_.stackLength};
}

// Hands on ring rows [from, to), the page's rows from `pageStart` on; their
// slots must hold this pass round the ring. Rows past one pass are a gap no
// tile reached: then the first pass is cleared as it goes, and the rest go
// out from the zeros it leaves.
bool ParallelStitch::flushRows(Ring& ring, int32_t page, int64_t pageStart, int64_t from,
                               int64_t to) {
    const uint64_t bytesPerRow = stackRowBytes(plan_);
    const bool gap = to - from > ring.capacityRows;
    const int64_t held = from + ring.capacityRows;
    while (from < to) {
        const int64_t slot = from % ring.capacityRows;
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

Ring* ParallelStitch::ringToClear() {
    for (size_t j = 0; j < ringCount_; ++j) {
        if (rings_[j].cleared < rings_[j].flushed && !rings_[j].clearing) {
            return &rings_[j];
        }
    }
    return nullptr;
}

void ParallelStitch::clearRing(Ring& ring, std::unique_lock<std::mutex>& lock) {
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
bool ParallelStitch::flushReady(std::unique_lock<std::mutex>& lock) {
    bool any = false;
    const int64_t length = plan_.stackLength;
    for (size_t j = 0; j < ringCount_ && failure_ == StitchStatus::kDone; ++j) {
        Ring& ring = rings_[j];
        for (;;) {
            const size_t k = static_cast<size_t>(ring.flushed / length);
            if (k >= sweeps_.size()) {
                break;
            }
            Sweep& sweep = sweeps_[k];
            const int32_t page = sweep.firstPage + static_cast<int32_t>(j);
            if (page >= sweep.endPage) {
                break;  // the last sweep has fewer pages
            }
            const int64_t final = sweep.firstRingRow + finalRow(sweep);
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
                pageComplete_[static_cast<size_t>(page)] = 1;
                while (pagesComplete_ < plan_.pageCount &&
                       pageComplete_[static_cast<size_t>(pagesComplete_)]) {
                    ++pagesComplete_;
                }
            }
        }
    }
    return any;
}

// A ring that cannot take a tile whose rows all the others before it have
// left open: larger, with what it holds kept in place.
bool ParallelStitch::growRing(Ring& ring, int64_t rows) {
    Ring larger;
    const uint64_t bytesPerRow = stackRowBytes(plan_);
    rows = std::max(rows, std::min<int64_t>(ring.capacityRows * 3 / 2, plan_.stackLength));
    if (!allocateRing(larger, rows, bytesPerRow)) {
        return false;
    }
    for (int64_t row = ring.flushed; row < ring.flushed + ring.capacityRows; ++row) {
        std::memcpy(ringRow(larger, row, plan_.stackWidth), ringRow(ring, row, plan_.stackWidth),
                    static_cast<size_t>(bytesPerRow));
    }
    ring.memory = std::move(larger.memory);
    ring.capacityRows = rows;
    return true;
}

// Hands out units in order while their rows fit; true when any was.
bool ParallelStitch::dispatch(std::unique_lock<std::mutex>& lock) {
    bool any = false;
    while (next_ < units_.size() && failure_ == StitchStatus::kDone) {
        const Unit& unit = units_[next_];
        Sweep& sweep = sweeps_[unit.sweep];
        if (tileBusy_[unit.step->planIndex]) {
            break;
        }
        bool fits = true;
        for (const PageStep& page : unit.step->pages) {
            Ring& ring = ringOf(sweep, page.page);
            const int64_t endRow = sweep.firstRingRow + page.endRow;
            if (endRow - ring.cleared > ring.capacityRows) {
                fits = false;
                // Only rows of tiles placed before are held: cleared rows,
                // or more rows, then.
                if (ring.inFlight == 0 && !ring.clearing &&
                    ring.flushed == sweep.firstRingRow + finalRow(sweep)) {
                    clearRing(ring, lock);
                    if (endRow - ring.cleared > ring.capacityRows &&
                        !growRing(ring, endRow - ring.flushed)) {
                        failure_ = StitchStatus::kNoMemory;
                    }
                    any = true;
                }
                break;
            }
        }
        if (!fits) {
            break;
        }
        tileBusy_[unit.step->planIndex] = 1;
        for (const PageStep& page : unit.step->pages) {
            ++ringOf(sweep, page.page).inFlight;
        }
        queue_.push_back(next_++);
        workReady_.notify_one();
        any = true;
    }
    return any;
}

void ParallelStitch::runUnit(size_t index, TileHandles& handles, DecodeBuffer& decode,
                             std::unique_lock<std::mutex>& lock, bool writing) {
    Unit& unit = units_[index];
    const TileStep& step = *unit.step;
    const Sweep& sweep = sweeps_[unit.sweep];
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
        const Ring& ring = *rings[i];
        RingTarget target;
        target.stackPage = static_cast<uint16_t*>(ring.memory.data());
        target.stackWidth = plan_.stackWidth;
        target.landing = page.landing;
        // Rows relative to the ring's pass that holds the page's first row;
        // the columns whose rows lie past its end wrap to its start.
        const int64_t firstRow = sweep.firstRingRow + page.firstRow;
        const int64_t base = firstRow - firstRow % ring.capacityRows;
        target.landing.topRow += sweep.firstRingRow - base;
        target.ringRows = ring.capacityRows;
        target.wrapColumn = target.landing.topRow - ring.capacityRows + 1;
        std::mutex& placing = rings[i]->placing;
        // The calling thread also writes: it hands on final rows after each
        // placement instead of holding them for a whole tile page.
        const RectSink sink = [this, &target, &placing, writing](const DecodedRect& rect) {
            {
                std::lock_guard<std::mutex> hold(placing);
                placeIntoRing(target, rect);
            }
            if (writing) {
                flushBetweenPlacements_();
            }
        };
        placed = placeTilePage(source, plan_.tiles[step.planIndex].cell, page, sink, decode, damage,
                               buffered);
    }
    handles.release(step.planIndex, buffered);
    lock.lock();
    unit.done = true;
    tileBusy_[step.planIndex] = 0;
    for (Ring* ring : rings) {
        --ring->inFlight;
    }
    damage_.insert(damage_.end(), damage.begin(), damage.end());
    if (placed != StitchStatus::kDone && failure_ == StitchStatus::kDone) {
        failure_ = placed;
    }
}

void ParallelStitch::workerLoop() {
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
            // Cleared rows let the next tiles out, so they come first.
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

bool ParallelStitch::workersToSpare() const {
    const double waited = std::chrono::duration<double>(workersWaited_).count();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    return workerCount_ > 0 && waited >= kSpareDecoding * elapsed * double(workerCount_);
}

StitchStatus ParallelStitch::run(DamageList& damage) {
    planSweeps();
    tileBusy_.assign(plan_.tiles.size(), 0);
    pageComplete_.assign(static_cast<size_t>(plan_.pageCount), 0);
    flushBetweenPlacements_ = [this] {
        stallCallingThread();
        std::unique_lock<std::mutex> lock(mutex_);
        flushReady(lock);
        dispatch(lock);
    };

    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(std::max(memory_.workers, 1)));
    for (int w = 1; w < std::min(memory_.workers, kMostThreads); ++w) {
        try {
            workers.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error&) {
            break;  // fewer threads, then; this one decodes too
        }
    }
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    try {
        TileHandles handles(tiles_, plan_, memory_.openTiles);
        int32_t reported = 0;
        lock.lock();
        workerCount_ = workers.size();
        started_ = Clock::now();
        while (failure_ == StitchStatus::kDone && pagesComplete_ < plan_.pageCount) {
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
            if (!progressed && !queue_.empty() && !workersToSpare()) {
                const size_t unit = queue_.front();
                queue_.pop_front();
                runUnit(unit, handles, memory_.decode, lock, true);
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

bool stitchPagesInParallel(const StitchPlan& plan, const TileList& tiles, StitchMemory& memory,
                           bool pagesInOrder, const BandSink& sink, const PagesDone& pagesDone,
                           DamageList& damage, StitchStatus& status) {
    ParallelStitch stitch(plan, tiles, memory, pagesInOrder, sink, pagesDone);
    if (!stitch.makeRings()) {
        return false;
    }
    status = stitch.run(damage);
    return true;
}
