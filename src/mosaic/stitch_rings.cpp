#include "mosaic/stitch_rings.h"

#include <algorithm>
#include <cstring>

#include "mosaic/clear_rows.h"

namespace {

// As many pages per sweep as their rings fit in this; with workers a few
// dozen at most.
constexpr uint64_t kRingBudgetBytes = uint64_t{64} << 20;
constexpr uint64_t kMostSweepPages = 32;
// With workers, a ring of two bands up to this size, else of one; a sweep
// of one page may have a ring of up to kMostRingBands bands within it:
// where each band is a few large tiles, decoding then runs grid columns
// ahead of the writes instead of waiting for each band to leave in turn.
constexpr uint64_t kLargestRingBytes = uint64_t{128} << 20;
constexpr int64_t kMostRingBands = 4;

bool allocateRing(Ring& ring, int64_t rows, uint64_t bytesPerRow) {
    uint64_t bytes = 0;
    if (rows < 1 || __builtin_mul_overflow(static_cast<uint64_t>(rows), bytesPerRow, &bytes) ||
        bytes > SIZE_MAX || !ring.memory.allocate(static_cast<size_t>(bytes))) {
        return false;
    }
    ring.capacityRows = rows;
    return true;
}

}  // namespace

RingShape ringShape(int64_t bandRows, uint64_t bytesPerRow, int32_t pageCount, bool workers,
                    bool pagesInOrder) {
    bandRows = std::max<int64_t>(bandRows, 1);
    const uint64_t bandBytes = static_cast<uint64_t>(bandRows) * std::max<uint64_t>(bytesPerRow, 1);
    const uint64_t pages = static_cast<uint64_t>(std::max(pageCount, 1));
    int64_t bands = workers && bandBytes <= kLargestRingBytes / 2 ? 2 : 1;
    uint64_t wanted =
        std::clamp<uint64_t>(kRingBudgetBytes / (static_cast<uint64_t>(bands) * bandBytes), 1,
                             workers ? std::min(kMostSweepPages, pages) : pages);
    if (pagesInOrder) {
        wanted = 1;
    }
    if (workers && wanted == 1) {
        bands = std::clamp<int64_t>(static_cast<int64_t>(kLargestRingBytes / bandBytes), bands,
                                    kMostRingBands);
    }
    return {static_cast<size_t>(wanted), bands * bandRows};
}

size_t allocateRings(std::unique_ptr<Ring[]>& rings, const RingShape& shape, int64_t bandRows,
                     uint64_t bytesPerRow) {
    rings = std::make_unique<Ring[]>(shape.rings);
    size_t count = 0;
    while (count < shape.rings && allocateRing(rings[count], shape.rows, bytesPerRow)) {
        ++count;
    }
    // Short of memory, one ring of fewer bands, down to one, still lets
    // tiles decode while rows are written.
    int64_t rows = shape.rows;
    while (count == 0 && rows > bandRows) {
        rows = std::max(bandRows, rows / 2);
        count = allocateRing(rings[0], rows, bytesPerRow) ? 1 : 0;
    }
    return count;
}

bool growRing(Ring& ring, int64_t neededRows, int64_t stackWidth, int64_t stackLength,
              uint64_t bytesPerRow) {
    Ring larger;
    const int64_t rows =
        std::max(neededRows, std::min<int64_t>(ring.capacityRows * 3 / 2, stackLength));
    if (!allocateRing(larger, rows, bytesPerRow)) {
        return false;
    }
    larger.origin = ring.origin;
    for (int64_t row = ring.flushed; row < ring.flushed + ring.capacityRows; ++row) {
        std::memcpy(ringRow(larger, row, stackWidth), ringRow(ring, row, stackWidth),
                    static_cast<size_t>(bytesPerRow));
    }
    ring.memory = std::move(larger.memory);
    ring.capacityRows = rows;
    return true;
}

void rebaseRing(Ring& ring, uint64_t bytesPerRow) {
    const int64_t live = std::max<int64_t>(ring.reached - ring.flushed, 0);
    const int64_t from = ringSlot(ring, ring.flushed);
    if (from == 0 || from + live > ring.capacityRows) {
        return;
    }
    // Every other slot is zero: rows handed on are cleared, later ones
    // untouched.
    auto* base = static_cast<unsigned char*>(ring.memory.data());
    std::memmove(base, base + static_cast<size_t>(from) * bytesPerRow,
                 static_cast<size_t>(live) * bytesPerRow);
    const int64_t vacated = std::max(live, from);
    clearRows(base + static_cast<size_t>(vacated) * bytesPerRow,
              static_cast<size_t>(from + live - vacated) * bytesPerRow);
    ring.origin = ring.flushed;
}

int64_t ringSlot(const Ring& ring, int64_t row) {
    return (row - ring.origin) % ring.capacityRows;
}

uint16_t* ringRow(const Ring& ring, int64_t row, int64_t stackWidth) {
    return static_cast<uint16_t*>(ring.memory.data()) + ringSlot(ring, row) * stackWidth;
}

void zeroRingRows(const Ring& ring, int64_t from, int64_t to, int64_t stackWidth,
                  uint64_t bytesPerRow) {
    while (from < to) {
        const int64_t rows = std::min(to - from, ring.capacityRows - ringSlot(ring, from));
        clearRows(ringRow(ring, from, stackWidth), static_cast<size_t>(rows * bytesPerRow));
        from += rows;
    }
}

RingTarget ringTarget(const Ring& ring, const PageLanding& landing, int64_t firstRingRow,
                      int64_t firstRow, int64_t stackWidth) {
    RingTarget target;
    target.stackPage = static_cast<uint16_t*>(ring.memory.data());
    target.stackWidth = stackWidth;
    target.landing = landing;
    const int64_t first = firstRingRow + firstRow;
    const int64_t base = first - ringSlot(ring, first);
    target.landing.topRow += firstRingRow - base;
    target.ringRows = ring.capacityRows;
    return target;
}

namespace {

// The landing's part in ring rows below `ringRows` is placed `ringRows`
// higher: it has wrapped round to the ring's start.
void placeWrapping(const RingTarget& target, const PageLanding& landing, const DecodedRect& rect) {
    if (landingStackRect(landing).endRow <= target.ringRows) {
        placeRect(target.stackPage, target.stackWidth, landing, rect);
        return;
    }
    PageLanding rest;
    PageLanding wrapped;
    splitLandingAtRow(landing, target.ringRows, rest, wrapped);
    wrapped.topRow -= target.ringRows;
    placeRect(target.stackPage, target.stackWidth, wrapped, rect);
    placeRect(target.stackPage, target.stackWidth, rest, rect);
}

}  // namespace

int64_t placingStripeColumns(int64_t stackWidth) {
    constexpr int64_t kStripes = std::tuple_size<decltype(Ring::placing)>::value;
    const int64_t share = (stackWidth + kStripes - 1) / kStripes;
    return std::max<int64_t>(256, (share + 63) / 64 * 64);
}

void placeIntoRing(Ring& ring, const RingTarget& target, const DecodedRect& rect) {
    // Only what the rectangle reaches: its tile rows and columns.
    PageLanding reach = target.landing;
    reach.rowBegin = std::max(reach.rowBegin, rect.firstRow);
    reach.rowEnd = std::min(reach.rowEnd, rect.firstRow + rect.rows);
    reach.columnBegin = std::max(reach.columnBegin, rect.firstColumn);
    reach.columnEnd = std::min(reach.columnEnd, rect.firstColumn + rect.columns);
    if (reach.empty()) {
        return;
    }
    const StackRect columns = landingStackRect(reach);
    const int64_t stripeColumns = placingStripeColumns(target.stackWidth);
    const int64_t lastStripe = static_cast<int64_t>(ring.placing.size()) - 1;
    PageLanding rest = reach;
    for (int64_t stripe = columns.firstColumn / stripeColumns;
         !rest.empty() && stripe <= std::min((columns.endColumn - 1) / stripeColumns, lastStripe);
         ++stripe) {
        PageLanding piece = rest;
        if (stripe < lastStripe) {
            splitLandingAtColumn(rest, (stripe + 1) * stripeColumns, piece, rest);
        } else {
            rest = PageLanding{};
        }
        if (piece.empty()) {
            continue;
        }
        std::lock_guard<std::mutex> hold(ring.placing[static_cast<size_t>(stripe)]);
        placeWrapping(target, piece, rect);
    }
}
