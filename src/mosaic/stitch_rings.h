// Ring memory of the stitch: how many rings and rows a stitch gets (the one
// memory budget), how a ring grows, and where a tile page lands in one.
//
// Each page of a sweep has a ring of stack rows, and the ring runs on from
// that page into the same place's page of the next sweep (see Sweep): ring
// row R lives in slot (R - origin) % capacityRows. Rows that are final leave
// without moving the others, and a ring is cleared behind them for its next
// pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "mosaic/mosaic_geometry.h"
#include "mosaic/place_block.h"
#include "platform/zeroed_memory.h"

// The members are guarded as the scheduler's rules say (stitch_scheduler.cpp):
// `memory`, `capacityRows` and `origin` change only in growRing and
// rebaseRing, while no unit of the ring is out and nobody clears it; rows that tiles still place
// into are written under `placing`, the lock of each stripe of stack columns written (one at a
// time, see placeIntoRing); final rows [cleared, flushed) are read by the sink and then
// zeroed by the one thread that set `clearing`, without locks; the counters are the scheduler's,
// under its mutex.
struct Ring {
    ZeroedMemory memory;
    int64_t capacityRows = 0;
    int64_t origin = 0;     // the ring row in slot 0
    int64_t reached = 0;    // the end of the rows units handed out place into
    int64_t flushed = 0;    // ring rows handed on
    int64_t cleared = 0;    // of those, the ones whose memory is zero again
    bool clearing = false;  // a thread is clearing [cleared, flushed)
    int32_t inFlight = 0;   // units handed out that place into it
    // Tiles side by side in a band touch each other's columns only where
    // they overlap: a lock for each stripe of columns lets them place at once.
    std::array<std::mutex, 32> placing;
};

// The stack columns each lock of `Ring::placing` covers: the stack's width
// shared out, in whole 64-column steps and never narrower than 256, so that
// the kernels' 8 x 8 blocks seldom break at a stripe's edge.
int64_t placingStripeColumns(int64_t stackWidth);

struct RingShape {
    size_t rings = 1;  // pages per sweep
    int64_t rows = 1;  // each ring's rows
};

// The rings a stitch starts with, for bands of `bandRows` rows (one tile's
// width) of `bytesPerRow`: as many pages per sweep as their rings fit in a
// budget, one when the sink needs the pages in order. With worker threads
// a ring holds two bands where it can, so that the next grid column
// decodes while the last of a column still does, and a sweep of one page up
// to four; without, one band, as a sweep needs no more when its units are
// placed one after the other.
RingShape ringShape(int64_t bandRows, uint64_t bytesPerRow, int32_t pageCount, bool workers,
                    bool pagesInOrder);

// Allocates rings for `shape`, as many as can be had; short of memory, one
// ring of fewer rows, down to `bandRows`. The rings had; 0 when not even one.
size_t allocateRings(std::unique_ptr<Ring[]>& rings, const RingShape& shape, int64_t bandRows,
                     uint64_t bytesPerRow);

// The growth rule: a ring that cannot take a unit whose rows all before it
// have left open grows to at least `neededRows`, and by half at least (up
// to the page's length), keeping what it holds in place. False when the
// memory cannot be had.
bool growRing(Ring& ring, int64_t neededRows, int64_t stackWidth, int64_t stackLength,
              uint64_t bytesPerRow);

// With no unit of the ring out and its handed-on rows cleared: moves the
// open rows [flushed, reached) to the ring's start, so that the next units
// place without wrapping round it (a placement that wraps is split in two,
// and narrow pieces turn slowly). Nothing moves when they are there already
// or wrap round themselves.
void rebaseRing(Ring& ring, uint64_t bytesPerRow);

int64_t ringSlot(const Ring& ring, int64_t row);
uint16_t* ringRow(const Ring& ring, int64_t row, int64_t stackWidth);

// Zeroes ring rows [from, to), at most one pass round the ring.
void zeroRingRows(const Ring& ring, int64_t from, int64_t to, int64_t stackWidth,
                  uint64_t bytesPerRow);

// Where a tile page goes in its ring: the ring's memory and the page's
// landing, relative to the ring's pass that holds the page's first row; the
// part that lands at or below ring row `ringRows` has wrapped round to the
// ring's start and lands `ringRows` rows higher than the landing says.
struct RingTarget {
    uint16_t* stackPage = nullptr;
    int64_t stackWidth = 0;
    PageLanding landing;
    int64_t ringRows = 0;
};

// For a page whose rows [firstRingRow, ...) start at ring row `firstRingRow`
// and whose first stack row is `firstRow`.
RingTarget ringTarget(const Ring& ring, const PageLanding& landing, int64_t firstRingRow,
                      int64_t firstRow, int64_t stackWidth);

// Places the part of `rect` that lands, taking the lock of each stripe of
// columns it writes in turn (never two at once); `mutex_` of the scheduler
// must not be held.
void placeIntoRing(Ring& ring, const RingTarget& target, const DecodedRect& rect);
