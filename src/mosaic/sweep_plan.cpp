/*
 * Cuts the plan's page range into sweeps, orders each sweep's tiles by first stack row, then lists
 * every sweep's steps as units. Pages point into the plan and units point into the steps, so the
 * plan must outlive the result, and a copy of the result would still point at the original's
 * steps.
 */
#include "mosaic/sweep_plan.h"

#include <algorithm>

#include "mosaic/tile_landing.h"

std::vector<TileStep> sweepOrder(const StitchPlan& plan, int32_t firstPage, int32_t endPage) {
    std::vector<TileStep> steps;
    for (size_t t = 0; t < plan.tiles.size(); ++t) {
        const TilePlan& tile = plan.tiles[t];
        TileStep step;
        step.planIndex = t;
        // Starts at stackLength and is lowered to the least first row of the pages kept.
        step.firstRow = plan.stackLength;
        const int32_t pages = static_cast<int32_t>(tile.pages.size());
        // A tile with fewer pages than the sweep's end gives only the pages it has, and a tile
        // none of whose pages land is dropped below.
        for (int32_t p = firstPage; p < std::min(endPage, pages); ++p) {
            PageStep page;
            page.page = p;
            page.plan = &tile.pages[static_cast<size_t>(p)];
            page.landing =
                tilePageLanding(plan, tile, page.plan->header.width, page.plan->header.height);
            if (page.landing.empty()) {
                continue;
            }
            // In every turn a page covers a run of whole stack rows.
            const StackRect rect = landingStackRect(page.landing);
            page.firstRow = rect.firstRow;
            page.endRow = rect.endRow;
            step.firstRow = std::min(step.firstRow, page.firstRow);
            step.pages.push_back(page);
        }
        if (!step.pages.empty()) {
            steps.push_back(std::move(step));
        }
    }
    // Stable, so tiles with the same first row keep plan order.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const TileStep& a, const TileStep& b) { return a.firstRow < b.firstRow; });
    return steps;
}

SweepPlan planSweeps(const StitchPlan& plan, int32_t pagesPerSweep) {
    SweepPlan result;
    // Zero or negative counts act as 1, and 64 bits keep first + step from overflowing. With pages
    // [0, 5) and 2 per sweep the sweeps are [0, 2), [2, 4) and [4, 5), with ring rows starting at
    // 0, L and 2L for stackLength L.
    const int64_t step = std::max(pagesPerSweep, 1);
    const int64_t endPage = std::min(plan.endPage, plan.pageCount);
    for (int64_t first = std::max(plan.firstPage, 0); first < endPage; first += step) {
        Sweep sweep;
        sweep.firstPage = static_cast<int32_t>(first);
        sweep.endPage = static_cast<int32_t>(std::min<int64_t>(first + step, endPage));
        sweep.firstRingRow = static_cast<int64_t>(result.sweeps.size()) * plan.stackLength;
        sweep.steps = sweepOrder(plan, sweep.firstPage, sweep.endPage);
        result.sweeps.push_back(std::move(sweep));
    }
    // Units point into the steps: made once the sweeps no longer move.
    for (size_t k = 0; k < result.sweeps.size(); ++k) {
        result.sweeps[k].firstUnit = result.units.size();
        for (const TileStep& step : result.sweeps[k].steps) {
            result.units.push_back({k, &step});
        }
    }
    return result;
}
