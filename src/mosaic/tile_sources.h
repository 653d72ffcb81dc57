// The stitch's tiles: opening them (kept or passing, through libtiff or
// not), and decoding one tile page of an open tile. Internal to the stitch.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/page_damage.h"
#include "common/tile_list.h"
#include "mosaic/mosaic_geometry.h"
#include "mosaic/read_page.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/stitch_plan.h"
#include "mosaic/sweep_plan.h"
#include "mosaic/tiff_handle.h"

// An open tile: through libtiff, or, for a tile whose pages are all plain
// runs, its descriptor alone, which is all those pages need.
struct TileSource {
    TIFF* tif = nullptr;     // null when libtiff has no handle on it
    int fd = -1;             // -1 when the tile can no longer be opened
    uint64_t fileBytes = 0;  // its size when it was opened
    bool checked = false;    // the file the check pass read, as it read it
    // Not checked: the pages of the file as it is now (recheck_tile.h).
    std::vector<PagePlan> pagesNow;
    // Not kDone when the tile could not be opened for want of memory or
    // descriptors: the run's resources, not the tile's damage.
    StitchStatus shortage = StitchStatus::kDone;
};

// Open tiles: those the check pass left open stay open, the others are
// opened for their step and closed after it, so descriptors stay bounded.
// Each thread has its own; a kept tile is used by one thread at a time.
class TileHandles {
public:
    TileHandles(const TileList& tiles, const StitchPlan& plan, std::vector<TiffHandle>& kept)
        : tiles_(tiles), plan_(plan), kept_(kept) {}
    ~TileHandles() { closePassingFd(); }
    TileHandles(const TileHandles&) = delete;
    TileHandles& operator=(const TileHandles&) = delete;

    TileSource get(size_t planIndex);
    // Done with the tile for this sweep. A tile whose compressed data libtiff
    // buffers is closed even when kept, so that memory does not add up over
    // the tiles held open.
    void release(size_t planIndex, bool buffered) {
        passing_.reset();
        closePassingFd();
        if (buffered && planIndex < kept_.size()) {
            kept_[planIndex].reset();
        }
    }

private:
    // The checked file itself, opened without libtiff; -1 when it is gone or
    // another file has taken its name.
    int openPlain(size_t planIndex, uint64_t& fileBytes, int& openError);
    // Whether the open file `fd` is the one the check pass read, unchanged;
    // its size goes to `fileBytes` when it is.
    bool isChecked(size_t planIndex, int fd, uint64_t* fileBytes = nullptr) const;
    // Whether the tile's path still names that file, unchanged.
    bool pathIsChecked(size_t planIndex) const;
    void closePassingFd();

    const TileList& tiles_;
    const StitchPlan& plan_;
    std::vector<TiffHandle>& kept_;
    TiffHandle passing_;
    int passingFd_ = -1;
};

// Decodes one page of an open tile with the reader the plan gives it (a tile
// replaced since the check pass: see headerToRead) and hands its rectangles
// to `sink`; damage goes to `damage`, and `buffered` is set when libtiff
// buffered the page's compressed data. kNoMemory when decode memory cannot
// be had (libtiff's included), kNoDescriptors when the tile could not be
// opened for want of descriptors; neither is damage.
StitchStatus placeTilePage(const TileSource& source, size_t cell, const PageStep& page,
                           const RectSink& sink, DecodeBuffer& decode, DamageList& damage,
                           bool& buffered);
