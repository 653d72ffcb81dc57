#include "mosaic/stitch_pages.h"

#include <sys/resource.h>

#include <algorithm>
#include <new>

#include "mosaic/read_page.h"
#include "mosaic/stitch_rings.h"
#include "mosaic/stitch_scheduler.h"
#include "platform/open_descriptors.h"

namespace {

// Tiles kept open from the check pass on, fewer where descriptors are scarce.
constexpr int64_t kMostOpenTiles = 256;
constexpr int64_t kSpareDescriptors = 32;
// Each thread has its own decode buffer: past this many threads, more
// processors would cost more memory than they save time.
constexpr int kMostThreads = 16;
// What the decoding threads may hold together beside the rings and the
// rest: with 8 MiB LZW strips (16 MiB a thread) 7 of them, and the run
// stays within 256 MiB. Which thread decodes what never changes a byte.
constexpr uint64_t kDecodeBudgetBytes = uint64_t{112} << 20;
// With this many workers or more, the calling thread leaves them the units
// whose pages decode in one long call (a whole compressed strip of 2 MiB or
// more, with libtiff's raw copy): while it is in such a call no row is
// written, and its share of the decoding, a seventh or less, no longer makes
// up for that. Measured on whole 8 MiB LZW strips, as against decoding them
// too: 0.93 of the time with 6 workers on 7 and 8 CPUs, the same with 5,
// and 1.17 and 1.67 times as long with 3 and 1.
constexpr size_t kWorkersForLongUnits = 6;
constexpr uint64_t kLongDecodeBytes = uint64_t{4} << 20;

// Each decoding thread opens one tile at a time besides the kept ones. Where
// the process may open fewer files than that, kept tiles are closed first
// (a thread saves more than a tile opened once less), then the stitch runs
// on fewer threads. False when not even one tile could be opened.
bool fitDescriptors(StitchMemory& memory) {
    int64_t free = descriptorRoom().free();
    const int64_t wanted = std::max(memory.workers, 1);
    for (size_t k = memory.openTiles.size(); k > 0 && free < wanted; --k) {
        if (memory.openTiles[k - 1]) {
            memory.openTiles[k - 1].reset();
            ++free;
        }
    }
    if (free < 1) {
        return false;
    }
    memory.workers = static_cast<int>(std::min(free, wanted));
    return true;
}

}  // namespace

size_t keepOpenTiles() {
    // The limit is the process's, set before it starts: read it once.
    static const size_t kept = [] {
        int64_t most = kMostOpenTiles;
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            most =
                std::min<int64_t>(most, static_cast<int64_t>(limit.rlim_cur) - kSpareDescriptors);
        }
        return static_cast<size_t>(std::max<int64_t>(most, 0));
    }();
    return kept;
}

bool reserveStitchMemory(const StitchPlan& plan, int64_t firstPageRows, StitchMemory& memory) {
    memory.bandRows = std::max<int64_t>(1, std::min<int64_t>(firstPageRows, plan.stackLength));
    uint64_t bytes = 0;
    return !__builtin_mul_overflow(static_cast<uint64_t>(memory.bandRows), stackRowBytes(plan),
                                   &bytes) &&
           bytes <= SIZE_MAX && memory.reserved.allocate(static_cast<size_t>(bytes));
}

bool leftToWorkers(size_t workers, uint64_t decodeBytes) {
    return workers >= kWorkersForLongUnits && decodeBytes >= kLongDecodeBytes;
}

int stitchThreads(const StitchPlan& plan, int workers) {
    const int wanted = std::clamp(workers, 1, kMostThreads);
    uint64_t largest = 1;
    for (const TilePlan& tile : plan.tiles) {
        for (const PagePlan& page : tile.pages) {
            largest = std::max(largest, pageDecodeBytes(page.header));
        }
    }
    // The threads that hold such a page at once: the calling thread holds
    // none when it leaves them to the workers (and less than
    // kLongDecodeBytes of any other).
    const auto decoding = [largest](int threads) {
        const bool callerLeaves = leftToWorkers(static_cast<size_t>(threads - 1), largest);
        return static_cast<uint64_t>(callerLeaves ? threads - 1 : threads);
    };
    // Never below half: strips that large are rare, and the time they take
    // to decode is the run's.
    int threads = wanted;
    while (threads > (wanted + 1) / 2 && decoding(threads) * largest > kDecodeBudgetBytes) {
        --threads;
    }
    return threads;
}

uint64_t stitchBandBytes(const StitchPlan& plan, const StitchMemory& memory) {
    if (plan.pageCount <= 0 || plan.stackWidth <= 0 || plan.stackLength <= 0) {
        return 0;
    }
    const int64_t bandRows = std::max<int64_t>(memory.bandRows, 1);
    const uint64_t bytesPerRow = stackRowBytes(plan);
    const RingShape shape = ringShape(bandRows, bytesPerRow, plan.pageCount,
                                      stitchThreads(plan, memory.workers) > 1, false);
    return static_cast<uint64_t>(shape.rings) * static_cast<uint64_t>(shape.rows) * bytesPerRow;
}

StitchStatus stitchPages(const StitchPlan& plan, const TileList& tiles, StitchMemory& memory,
                         bool pagesInOrder, const BandSink& sink, const PagesDone& pagesDone,
                         DamageList& damage) {
    damage.clear();
    if (plan.firstPage < 0 || plan.endPage > plan.pageCount || plan.firstPage >= plan.endPage ||
        plan.stackWidth <= 0 || plan.stackLength <= 0 || memory.bandRows <= 0) {
        return StitchStatus::kDone;
    }
    if (!fitDescriptors(memory)) {
        return StitchStatus::kNoDescriptors;
    }
    // The containers of the plan's steps, the damage list and the like are
    // small, but memory may be short for them too.
    try {
        return runStitch(plan, tiles, memory, pagesInOrder, sink, pagesDone, damage);
    } catch (const std::bad_alloc&) {
        return StitchStatus::kNoMemory;
    }
}
