#include "mosaic/stitch_pages.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "mosaic/mosaic_geometry.h"
#include "mosaic/open_tile.h"

namespace {

// Bands of several pages are made in one sweep up to this much memory.
constexpr uint64_t kBandBudgetBytes = uint64_t{64} << 20;
// Tiles kept open from the check pass on, fewer where descriptors are scarce.
constexpr int64_t kMostOpenTiles = 256;
constexpr int64_t kSpareDescriptors = 32;

constexpr uint64_t kBytesPerSample = 2;

uint64_t rowBytes(const StitchPlan& plan) {
    return uint64_t{static_cast<uint32_t>(plan.stackWidth)} * kBytesPerSample;
}

bool allocateBand(StackBand& band, int64_t rows, uint64_t bytesPerRow) {
    uint64_t bytes = 0;
    if (rows < 1 || __builtin_mul_overflow(static_cast<uint64_t>(rows), bytesPerRow, &bytes) ||
        bytes > SIZE_MAX || !band.memory.allocate(static_cast<size_t>(bytes))) {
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
        std::memset(base + kept, 0, static_cast<size_t>(held) * bytesPerRow);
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

// One tile page's place in a sweep.
struct PageStep {
    int32_t page = 0;
    const PagePlan* plan = nullptr;
    PageLanding landing;
    int64_t firstRow = 0;  // the stack rows it covers
    int64_t endRow = 0;
};

// One tile's pages in a sweep, placed together.
struct TileStep {
    size_t planIndex = 0;
    int64_t firstRow = 0;  // the first stack row any of its pages covers
    std::vector<PageStep> pages;
};

std::vector<TileStep> sweepOrder(const StitchPlan& plan, int32_t firstPage, int32_t endPage) {
    std::vector<TileStep> steps;
    const GridSettings& grid = plan.grid;
    for (size_t t = 0; t < plan.tiles.size(); ++t) {
        const TilePlan& tile = plan.tiles[t];
        const int64_t xPos = static_cast<int64_t>(tile.cell % static_cast<size_t>(grid.x_size));
        const int64_t yPos = static_cast<int64_t>(tile.cell / static_cast<size_t>(grid.x_size));
        TileStep step;
        step.planIndex = t;
        step.firstRow = plan.stackLength;
        const int32_t pages = static_cast<int32_t>(tile.pages.size());
        for (int32_t p = firstPage; p < std::min(endPage, pages); ++p) {
            PageStep page;
            page.page = p;
            page.plan = &tile.pages[static_cast<size_t>(p)];
            page.landing = pageLanding(grid, xPos, yPos, page.plan->width, page.plan->height,
                                       plan.stackWidth, plan.stackLength);
            if (page.landing.empty()) {
                continue;
            }
            // Tile column l lands in stack row topRow - l.
            page.firstRow = page.landing.topRow - page.landing.columnEnd + 1;
            page.endRow = page.landing.topRow - page.landing.columnBegin + 1;
            step.firstRow = std::min(step.firstRow, page.firstRow);
            step.pages.push_back(page);
        }
        if (!step.pages.empty()) {
            steps.push_back(std::move(step));
        }
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const TileStep& a, const TileStep& b) { return a.firstRow < b.firstRow; });
    return steps;
}

// Open tiles: those the check pass left open stay open, the others are
// opened for their step and closed after it, so descriptors stay bounded.
class TileHandles {
public:
    TileHandles(const TileList& tiles, const StitchPlan& plan, std::vector<TiffHandle>& kept)
        : tiles_(tiles), plan_(plan), kept_(kept) {}

    // Null when the tile can no longer be opened.
    TIFF* get(size_t planIndex) {
        const std::string& path = tiles_[plan_.tiles[planIndex].cell];
        if (planIndex < kept_.size()) {
            if (!kept_[planIndex]) {
                kept_[planIndex] = openTile(path);
            }
            return kept_[planIndex].get();
        }
        passing_ = openTile(path);
        return passing_.get();
    }

    // Done with the tile for this sweep. A tile whose compressed data libtiff
    // buffers is closed even when kept, so that memory does not add up over
    // the tiles held open.
    void release(size_t planIndex, bool buffered) {
        passing_.reset();
        if (buffered && planIndex < kept_.size()) {
            kept_[planIndex].reset();
        }
    }

private:
    const TileList& tiles_;
    const StitchPlan& plan_;
    std::vector<TiffHandle>& kept_;
    TiffHandle passing_;
};

// The page of an open tile as planned; false when it is no longer there or
// no longer the same.
bool selectPage(TIFF* tif, const PagePlan& page) {
    if (tif == nullptr || !TIFFSetSubDirectory(tif, page.directoryOffset)) {
        return false;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    return TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) &&
           TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) && width == page.width &&
           height == page.height;
}

uint64_t landingRowCount(const PageLanding& landing) {
    return static_cast<uint64_t>(landing.rowEnd - landing.rowBegin);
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
                TIFF* tif = handles.get(step.planIndex);
                bool buffered = false;
                for (const PageStep& page : step.pages) {
                    StackBand& band = memory.bands[static_cast<size_t>(page.page - firstPage)];
                    if (!extendBand(band, page.endRow, plan)) {
                        return StitchStatus::kNoMemory;
                    }
                    const size_t cell = plan.tiles[step.planIndex].cell;
                    if (!selectPage(tif, *page.plan)) {
                        damage.push_back({cell, page.page, landingRowCount(page.landing)});
                        continue;
                    }
                    PageTarget target;
                    target.stackPage = static_cast<uint16_t*>(band.memory.data());
                    target.stackWidth = plan.stackWidth;
                    target.landing = page.landing;
                    target.landing.topRow -= band.firstRow;  // rows relative to the band
                    const PageHeader header =
                        readPageHeader(tif, page.plan->width, page.plan->height);
                    buffered = buffered || header.compressed;
                    const PageRead read = readAndPlacePage(tif, header, target, memory.decode);
                    if (!read.memoryOk) {
                        return StitchStatus::kNoMemory;
                    }
                    if (read.damagedRows > 0) {
                        damage.push_back({cell, page.page, read.damagedRows});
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
