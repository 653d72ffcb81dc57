#include "mosaic/stitch_pages.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "mosaic/clear_rows.h"
#include "mosaic/stitch_steps.h"
#include "platform/open_descriptors.h"

namespace {

// Bands of several pages are made in one sweep up to this much memory.
constexpr uint64_t kBandBudgetBytes = uint64_t{64} << 20;
// Tiles kept open from the check pass on, fewer where descriptors are scarce.
constexpr int64_t kMostOpenTiles = 256;
constexpr int64_t kSpareDescriptors = 32;

uint64_t rowBytes(const StitchPlan& plan) {
    return stackRowBytes(plan);
}

bool allocateBand(StackBand& band, int64_t rows, uint64_t bytesPerRow) {
    if (!allocateRows(band.memory, rows, bytesPerRow)) {
        return false;
    }
    band.capacityRows = rows;
    band.firstRow = band.endRow = 0;
    return true;
}

uint16_t* bandRow(StackBand& band, int64_t row, int64_t stackWidth) {
    return static_cast<uint16_t*>(band.memory.data()) + (row - band.firstRow) * stackWidth;
}

// Makes room for the rows up to `endRow`, keeping what the band holds.
bool extendBand(StackBand& band, int64_t endRow, const StitchPlan& plan) {
    if (endRow <= band.endRow) {
        return true;
    }
    if (endRow - band.firstRow > band.capacityRows) {
        StackBand larger;
        const int64_t live = band.endRow - band.firstRow;
        if (!allocateBand(larger, std::max(endRow - band.firstRow, band.capacityRows * 3 / 2),
                          rowBytes(plan))) {
            return false;
        }
        if (live > 0) {
            std::memcpy(larger.memory.data(), band.memory.data(),
                        static_cast<size_t>(live) * rowBytes(plan));
        }
        larger.firstRow = band.firstRow;
        larger.endRow = band.endRow;
        band = std::move(larger);
    }
    band.endRow = endRow;
    return true;
}

// Hands on the rows above `finalRow`: what the band holds, then zeros for
// rows that no tile reached. The rows still open move to the front.
bool flushBand(StackBand& band, int32_t page, int64_t finalRow, const StitchPlan& plan,
               const BandSink& sink) {
    const uint64_t bytesPerRow = rowBytes(plan);
    const int64_t held = std::min(finalRow, band.endRow) - band.firstRow;
    if (held > 0) {
        if (!sink(page, band.firstRow, bandRow(band, band.firstRow, plan.stackWidth), held)) {
            return false;
        }
        const int64_t live = band.endRow - band.firstRow;
        auto* base = static_cast<unsigned char*>(band.memory.data());
        const size_t kept = static_cast<size_t>(live - held) * bytesPerRow;
        std::memmove(base, base + static_cast<size_t>(held) * bytesPerRow, kept);
        clearRows(base + kept, static_cast<size_t>(held) * bytesPerRow);
        band.firstRow += held;
    }
    // Past what it holds the band is all zeros: they serve for the gap.
    if (finalRow > band.endRow) {
        band.firstRow = band.endRow;
        while (band.firstRow < finalRow) {
            const int64_t rows = std::min(finalRow - band.firstRow, band.capacityRows);
            if (!sink(page, band.firstRow, static_cast<const uint16_t*>(band.memory.data()),
                      rows)) {
                return false;
            }
            band.firstRow += rows;
        }
        band.endRow = band.firstRow;
    }
    return true;
}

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

StitchStatus stitchPagesOrFail(const StitchPlan& plan, const TileList& tiles, StitchMemory& memory,
                               bool pagesInOrder, const BandSink& sink, const PagesDone& pagesDone,
                               DamageList& damage);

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

bool reserveStitchMemory(const StitchPlan& plan, uint32_t firstPageWidth, StitchMemory& memory) {
    memory.bandRows = std::max<int64_t>(1, std::min<int64_t>(firstPageWidth, plan.stackLength));
    memory.bands.clear();
    memory.bands.emplace_back();
    return allocateBand(memory.bands.front(), memory.bandRows, rowBytes(plan));
}

StitchStatus stitchPages(const StitchPlan& plan, const TileList& tiles, StitchMemory& memory,
                         bool pagesInOrder, const BandSink& sink, const PagesDone& pagesDone,
                         DamageList& damage) {
    damage.clear();
    if (plan.pageCount <= 0 || plan.stackWidth <= 0 || plan.stackLength <= 0 ||
        memory.bands.empty()) {
        return StitchStatus::kDone;
    }
    if (!fitDescriptors(memory)) {
        return StitchStatus::kNoDescriptors;
    }
    // The containers of the plan's steps, the damage list and the like are
    // small, but memory may be short for them too.
    try {
        return stitchPagesOrFail(plan, tiles, memory, pagesInOrder, sink, pagesDone, damage);
    } catch (const std::bad_alloc&) {
        return StitchStatus::kNoMemory;
    }
}

namespace {

StitchStatus stitchPagesOrFail(const StitchPlan& plan, const TileList& tiles, StitchMemory& memory,
                               bool pagesInOrder, const BandSink& sink, const PagesDone& pagesDone,
                               DamageList& damage) {
    StitchStatus status = StitchStatus::kDone;
    if (memory.workers > 1 &&
        stitchPagesInParallel(plan, tiles, memory, pagesInOrder, sink, pagesDone, damage, status)) {
        return status;
    }
    // As many pages per sweep as fit the budget; a sink that needs the pages
    // in order gets one at a time.
    int32_t sweepPages = 1;
    if (!pagesInOrder) {
        const uint64_t bandBytes = static_cast<uint64_t>(memory.bandRows) * rowBytes(plan);
        sweepPages = static_cast<int32_t>(
            std::clamp<uint64_t>(kBandBudgetBytes / std::max<uint64_t>(bandBytes, 1), 1,
                                 static_cast<uint64_t>(plan.pageCount)));
    }
    while (memory.bands.size() < static_cast<size_t>(sweepPages)) {
        memory.bands.emplace_back();
        if (!allocateBand(memory.bands.back(), memory.bandRows, rowBytes(plan))) {
            memory.bands.pop_back();  // fewer pages per sweep, then
            break;
        }
    }
    sweepPages = static_cast<int32_t>(std::min(memory.bands.size(), size_t(sweepPages)));

    TileHandles handles(tiles, plan, memory.openTiles);
    for (int32_t firstPage = 0; firstPage < plan.pageCount; firstPage += sweepPages) {
        const int32_t endPage = static_cast<int32_t>(
            std::min<int64_t>(int64_t{firstPage} + sweepPages, plan.pageCount));
        for (int32_t p = firstPage; p < endPage; ++p) {
            StackBand& band = memory.bands[static_cast<size_t>(p - firstPage)];
            band.firstRow = band.endRow = 0;
        }
        const std::vector<TileStep> steps = sweepOrder(plan, firstPage, endPage);
        for (size_t s = 0; s <= steps.size(); ++s) {
            if (s < steps.size()) {
                const TileStep& step = steps[s];
                const TileSource source = handles.get(step.planIndex);
                bool buffered = false;
                for (const PageStep& page : step.pages) {
                    StackBand& band = memory.bands[static_cast<size_t>(page.page - firstPage)];
                    if (!extendBand(band, page.endRow, plan)) {
                        return StitchStatus::kNoMemory;
                    }
                    RingTarget target;
                    target.stackPage = static_cast<uint16_t*>(band.memory.data());
                    target.stackWidth = plan.stackWidth;
                    target.landing = page.landing;
                    target.landing.topRow -= band.firstRow;  // rows relative to the band
                    const RectSink sink = [&target](const DecodedRect& rect) {
                        placeIntoRing(target, rect);
                    };
                    if (const StitchStatus placed =
                            placeTilePage(source, plan.tiles[step.planIndex].cell, page, sink,
                                          memory.decode, damage, buffered);
                        placed != StitchStatus::kDone) {
                        return placed;
                    }
                }
                handles.release(step.planIndex, buffered);
            }
            // No later tile reaches above the next one's first row.
            const int64_t finalRow =
                s + 1 < steps.size() ? steps[s + 1].firstRow : int64_t{plan.stackLength};
            for (int32_t p = firstPage; p < endPage; ++p) {
                if (!flushBand(memory.bands[static_cast<size_t>(p - firstPage)], p, finalRow, plan,
                               sink)) {
                    return StitchStatus::kSinkFailed;
                }
            }
        }
        if (pagesDone) {
            pagesDone(endPage);
        }
    }
    std::sort(damage.begin(), damage.end(), [](const PageDamage& a, const PageDamage& b) {
        return a.tile != b.tile ? a.tile < b.tile : a.page < b.page;
    });
    return StitchStatus::kDone;
}

}  // namespace
