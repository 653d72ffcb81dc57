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
#include <sys/types.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "mosaic/stitch_steps.h"

namespace {

// A ring of two bands up to this size, else of one.
constexpr uint64_t kLargestRingBytes = uint64_t{128} << 20;
// As many pages per sweep as their rings fit in this, as the stitch on one
// thread does with its bands; one at least, and a few dozen at most.
constexpr uint64_t kRingBudgetBytes = uint64_t{64} << 20;
constexpr uint64_t kMostSweepPages = 32;
// Each thread has its own decode buffer, up to a 32 MiB strip: past this
// many, more processors would cost more memory than they save time.
constexpr int kMostThreads = 16;

struct Ring {
    ZeroedMemory memory;
    int64_t capacityRows = 0;
    int64_t flushed = 0;   // ring rows handed on; their memory is zero
    int32_t inFlight = 0;  // tiles handed out that place into it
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
    // Decodes and places a unit's pages; takes and returns the lock.
    void runUnit(size_t unit, TileHandles& handles, DecodeBuffer& decode,
                 std::unique_lock<std::mutex>& lock);
    Ring& ringOf(const Sweep& sweep, int32_t page) {
        return rings_[static_cast<size_t>(page - sweep.firstPage)];
    }
    int64_t finalRow(Sweep& sweep);
    bool flushReady(std::unique_lock<std::mutex>& lock);
    bool flushRows(Ring& ring, int32_t page, int64_t pageStart, int64_t from, int64_t to);
    bool dispatch();
    bool growRing(Ring& ring, int64_t rows);

    const StitchPlan& plan_;
    const TileList& tiles_;
    StitchMemory& memory_;
    const bool pagesInOrder_;
    const BandSink& sink_;
    const PagesDone& pagesDone_;

    std::unique_ptr<Ring[]> rings_;
    size_t ringCount_ = 0;  // the pages of a sweep
    std::vector<Sweep> sweeps_;
    std::vector<Unit> units_;

    std::mutex mutex_;
    std::condition_variable workReady_;  // a unit queued, or stop
    std::condition_variable unitDone_;
    std::deque<size_t> queue_;
    size_t next_ = 0;                 // the next unit to hand out
    std::vector<char> tileBusy_;      // by plan index: a unit of it is out
    std::vector<char> pageComplete_;  // every row handed on
    int32_t pagesComplete_ = 0;       // pages [0, pagesComplete_) are complete
    StitchStatus failure_ = StitchStatus::kDone;
    bool stop_ = false;
    DamageList damage_;
};

bool ParallelStitch::makeRings() {
    const uint64_t bytesPerRow = std::max<uint64_t>(stackRowBytes(plan_), 1);
    const int64_t bandRows = std::max<int64_t>(memory_.bandRows, 1);
    int64_t rows = 2 * bandRows;
    if (static_cast<uint64_t>(rows) * bytesPerRow > kLargestRingBytes) {
        rows = bandRows;
    }
    const uint64_t ringBytes = static_cast<uint64_t>(rows) * bytesPerRow;
    uint64_t wanted =
        std::clamp<uint64_t>(kRingBudgetBytes / ringBytes, 1,
                             std::min(kMostSweepPages, static_cast<uint64_t>(plan_.pageCount)));
    if (pagesInOrder_) {
        wanted = 1;
    }
    rings_ = std::make_unique<Ring[]>(static_cast<size_t>(wanted));
    ringCount_ = 0;
    while (ringCount_ < wanted && allocateRing(rings_[ringCount_], rows, bytesPerRow)) {
        ++ringCount_;
    }
    // Short of memory, one band-sized ring still lets tiles decode while
    // rows are written.
    if (ringCount_ == 0 && rows > bandRows) {
        ringCount_ = allocateRing(rings_[0], bandRows, bytesPerRow) ? 1 : 0;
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

// Hands on ring rows [from, to), the page's rows from `pageStart` on, and
// clears them. Past what the ring holds the rows are zeros, as the cleared
// ring is.
bool ParallelStitch::flushRows(Ring& ring, int32_t page, int64_t pageStart, int64_t from,
                               int64_t to) {
    const uint64_t bytesPerRow = stackRowBytes(plan_);
    const int64_t held = std::min(to, from + ring.capacityRows);
    while (from < to) {
        const int64_t slot = from % ring.capacityRows;
        const int64_t rows = std::min(to - from, ring.capacityRows - slot);
        uint16_t* samples = ringRow(ring, from, plan_.stackWidth);
        if (!sink_(page, from - pageStart, samples, rows)) {
            return false;
        }
        if (from < held) {
            std::memset(samples, 0, static_cast<size_t>(std::min(rows, held - from) * bytesPerRow));
        }
        from += rows;
    }
    return true;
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
            const int64_t from = ring.flushed;
            lock.unlock();
            const bool ok = flushRows(ring, page, sweep.firstRingRow, from, final);
            lock.lock();
            if (!ok) {
                failure_ = StitchStatus::kSinkFailed;
                return any;
            }
            ring.flushed = final;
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
bool ParallelStitch::dispatch() {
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
            if (endRow - ring.flushed > ring.capacityRows) {
                fits = false;
                // Only rows of tiles placed before are held: more rows, then.
                if (ring.inFlight == 0 && ring.flushed == sweep.firstRingRow + finalRow(sweep)) {
                    if (!growRing(ring, endRow - ring.flushed)) {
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
                             std::unique_lock<std::mutex>& lock) {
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
    bool memoryOk = true;
    bool buffered = false;
    TIFF* tif = handles.get(step.planIndex);
    for (size_t i = 0; i < step.pages.size() && memoryOk; ++i) {
        const PageStep& page = step.pages[i];
        const Ring& ring = *rings[i];
        PageTarget target;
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
        target.placing = &rings[i]->placing;
        memoryOk = placeTilePage(tif, plan_.tiles[step.planIndex].cell, page, target, decode,
                                 damage, buffered);
    }
    handles.release(step.planIndex, buffered);
    lock.lock();
    unit.done = true;
    tileBusy_[step.planIndex] = 0;
    for (Ring* ring : rings) {
        --ring->inFlight;
    }
    damage_.insert(damage_.end(), damage.begin(), damage.end());
    if (!memoryOk) {
        failure_ = StitchStatus::kNoMemory;
    }
}

void ParallelStitch::workerLoop() {
    TileHandles handles(tiles_, plan_, memory_.openTiles);
    DecodeBuffer decode;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        workReady_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) {
            return;
        }
        const size_t unit = queue_.front();
        queue_.pop_front();
        runUnit(unit, handles, decode, lock);
        unitDone_.notify_one();
    }
}

StitchStatus ParallelStitch::run(DamageList& damage) {
    planSweeps();
    tileBusy_.assign(plan_.tiles.size(), 0);
    pageComplete_.assign(static_cast<size_t>(plan_.pageCount), 0);

    std::vector<std::thread> workers;
    for (int w = 1; w < std::min(memory_.workers, kMostThreads); ++w) {
        try {
            workers.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error&) {
            break;  // fewer threads, then; this one decodes too
        }
    }
    TileHandles handles(tiles_, plan_, memory_.openTiles);
    int32_t reported = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (failure_ == StitchStatus::kDone && pagesComplete_ < plan_.pageCount) {
        bool progressed = flushReady(lock);
        if (pagesDone_ && pagesComplete_ > reported) {
            reported = pagesComplete_;
            lock.unlock();
            pagesDone_(reported);
            lock.lock();
        }
        progressed = dispatch() || progressed;
        if (!progressed && !queue_.empty()) {
            const size_t unit = queue_.front();
            queue_.pop_front();
            runUnit(unit, handles, memory_.decode, lock);
            progressed = true;
        }
        if (!progressed && failure_ == StitchStatus::kDone) {
            unitDone_.wait(lock);
        }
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
