// The sweep plan: which tile pages each sweep places, in which order, over a
// page range of the plan. A range must give its pages exactly the rows the
// whole run gives them, and nothing to any other page.
#include "mosaic/sweep_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "mosaic/mosaic_geometry.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/stitch_plan.h"

namespace {

// A 3 x 2 grid of 10-page tiles of 20 x 16, with one tile a page wider from
// page 5 on and one tile of only 6 pages.
StitchPlan tenPagePlan() {
    StitchPlan plan;
    plan.grid.x_size = 3;
    plan.grid.y_size = 2;
    plan.grid.overlap = 10;
    const MosaicExtent extent = mosaicExtent(plan.grid, 20, 16);
    plan.stackWidth = static_cast<int32_t>(extent.mosaicHeight);
    plan.stackLength = static_cast<int32_t>(extent.mosaicWidth);
    plan.pageCount = 10;
    plan.firstPage = 0;
    plan.endPage = 10;
    plan.haveStack = true;
    for (size_t cell = 0; cell < 6; ++cell) {
        TilePlan tile;
        tile.cell = cell;
        const int pages = cell == 2 ? 6 : 10;
        for (int p = 0; p < pages; ++p) {
            PagePlan page;
            page.header.width = cell == 4 && p >= 5 ? 24 : 20;
            page.header.height = 16;
            tile.pages.push_back(page);
        }
        plan.tiles.push_back(tile);
    }
    return plan;
}

// Per page, its tile pages: the tile and the stack rows and landing of each.
// Sorted: a unit comes at the first row of all its pages in the sweep, so the
// order within a page follows which pages are swept together, and the larger
// sample wins in any order.
using Placement = std::tuple<size_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>;
using PagePlacements = std::map<int32_t, std::vector<Placement>>;

PagePlacements placements(const SweepPlan& sweeps) {
    PagePlacements result;
    for (const Unit& unit : sweeps.units) {
        for (const PageStep& page : unit.step->pages) {
            const PageLanding& l = page.landing;
            result[page.page].emplace_back(unit.step->planIndex, page.firstRow, page.endRow,
                                           l.topRow, l.leftColumn, l.rowBegin, l.columnBegin);
        }
    }
    for (auto& [page, list] : result) {
        std::sort(list.begin(), list.end());
    }
    return result;
}

TEST(SweepPlan, ARangeGivesItsPagesTheRowsOfTheWholeRun) {
    StitchPlan plan = tenPagePlan();
    const PagePlacements whole = placements(planSweeps(plan, 3));
    ASSERT_EQ(whole.size(), 10u);
    EXPECT_EQ(whole.at(7).size(), 5u) << "the 6-page tile has no page 7";
    plan.firstPage = 3;
    plan.endPage = 7;
    for (const int32_t pagesPerSweep : {1, 3, 4, 10}) {
        const PagePlacements part = placements(planSweeps(plan, pagesPerSweep));
        ASSERT_EQ(part.size(), 4u) << pagesPerSweep;
        for (int32_t page = 3; page < 7; ++page) {
            EXPECT_EQ(part.at(page), whole.at(page)) << "page " << page << ", " << pagesPerSweep;
        }
    }
}

TEST(SweepPlan, SweepsCoverTheRangeInOrder) {
    const struct {
        int32_t firstPage, endPage, pagesPerSweep;
        std::vector<std::pair<int32_t, int32_t>> sweeps;
    } cases[] = {
        {0, 10, 3, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {3, 7, 3, {{3, 6}, {6, 7}}},
        {3, 7, 32, {{3, 7}}},
        {9, 10, 1, {{9, 10}}},
        {4, 4, 2, {}},
        {8, 12, 4, {{8, 10}}},  // a range past the stack's pages stops at its end
    };
    for (const auto& c : cases) {
        StitchPlan plan = tenPagePlan();
        plan.firstPage = c.firstPage;
        plan.endPage = c.endPage;
        const SweepPlan sweeps = planSweeps(plan, c.pagesPerSweep);
        std::vector<std::pair<int32_t, int32_t>> got;
        size_t units = 0;
        for (size_t k = 0; k < sweeps.sweeps.size(); ++k) {
            const Sweep& sweep = sweeps.sweeps[k];
            got.emplace_back(sweep.firstPage, sweep.endPage);
            EXPECT_EQ(sweep.firstRingRow, static_cast<int64_t>(k) * plan.stackLength);
            ASSERT_EQ(sweep.firstUnit, units);
            for (size_t i = 0; i < sweep.steps.size(); ++i) {
                const Unit& unit = sweeps.units[units + i];
                EXPECT_EQ(unit.sweep, k);
                EXPECT_EQ(unit.step, &sweep.steps[i]);
                if (i > 0) {
                    EXPECT_LE(sweep.steps[i - 1].firstRow, sweep.steps[i].firstRow);
                }
                for (const PageStep& page : sweep.steps[i].pages) {
                    EXPECT_GE(page.page, sweep.firstPage);
                    EXPECT_LT(page.page, sweep.endPage);
                    EXPECT_GE(page.firstRow, sweep.steps[i].firstRow);
                }
            }
            units += sweep.steps.size();
        }
        EXPECT_EQ(got, c.sweeps) << c.firstPage << ".." << c.endPage;
        EXPECT_EQ(sweeps.units.size(), units);
    }
}

}  // namespace

// The decoding threads: all that are wanted where strips are small, fewer
// (never below half) where each would hold a large compressed strip.
TEST(StitchThreads, LargeCompressedStripsTakeFewerThreads) {
    struct Case {
        uint32_t width;
        uint64_t rowsPerStrip;
        bool compressed;
        bool plain;
        int workers;
        int threads;
    };
    const Case cases[] = {
        {2048, 2048, false, true, 8, 8},  // plain strips are read in small pieces
        {2048, 16, true, false, 8, 8},    // deflate in 16-row strips
        // 8 MiB LZW strips, 16 MiB a thread: seven workers hold them, the
        // calling thread leaves them to the workers
        {2048, 2048, true, false, 8, 8},
        {2048, 2048, true, false, 9, 8},
        {2048, 3072, true, false, 6, 4},  // 24 MiB a thread, the calling one among them
        {2048, 2048, true, false, 2, 2},  // within the budget anyway
        {4096, 4096, true, false, 8, 4},  // 32 MiB strips: half
        {4096, 4096, true, false, 1, 1},
        {2048, 2048, true, false, 40, 8},  // half of the most threads
        {256, 256, false, false, 40, 16},  // and never past the most threads
    };
    for (const Case& c : cases) {
        StitchPlan plan;
        TilePlan tile;
        PagePlan page;
        page.header.width = c.width;
        page.header.height = static_cast<uint32_t>(c.rowsPerStrip);
        page.header.rowsPerStrip = c.rowsPerStrip;
        page.header.compressed = c.compressed;
        page.header.plainStrips = c.plain;
        page.header.reader = PageReader::kWholeStrips;
        tile.pages.push_back(page);
        plan.tiles.push_back(tile);
        EXPECT_EQ(stitchThreads(plan, c.workers), c.threads)
            << c.width << " x " << c.rowsPerStrip << (c.compressed ? " compressed" : "") << ", "
            << c.workers << " wanted";
    }
}
