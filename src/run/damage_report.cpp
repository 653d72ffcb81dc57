/*
 * Prints to standard error what could not be read, tile by tile in the plan's order: the damaged
 * pages listed for the tile, then the pages lost where its page chain broke, then a note when any
 * listed page was marked changed. One cursor walks the damage list beside the plan's tiles, so the
 * list must be sorted by tile and then by page.
 */
#include "run/damage_report.h"

#include <cstdio>
#include <string>

#include "common/console.h"
#include "common/exit_status.h"

namespace {

using ull = unsigned long long;

// Formats the fault's message into a 256-byte buffer, so longer text is cut short; kNone gives an
// empty reason.
std::string chainReason(const ChainBreak& chain) {
    char text[256];
    switch (chain.fault) {
        case ChainFault::kNone:
            return "";
        case ChainFault::kNextPastEnd:
            std::snprintf(text, sizeof text, message::kNextPastEnd, ull(chain.at),
                          ull(chain.fileBytes));
            break;
        case ChainFault::kNextCut:
            std::snprintf(text, sizeof text, message::kNextCut, ull(chain.at),
                          ull(chain.fileBytes));
            break;
        case ChainFault::kNextUnreadable:
            std::snprintf(text, sizeof text, message::kNextUnreadable, ull(chain.at));
            break;
        case ChainFault::kLastCut:
            std::snprintf(text, sizeof text, message::kLastCut,
                          static_cast<long long>(chain.pagesRead), ull(chain.at),
                          ull(chain.fileBytes));
            break;
    }
    return text;
}

// The stack pages from the break on are missing; past the page count there
// is none, and the line says where the chain broke.
void reportChainBreak(const std::string& path, const TilePlan& tile, bool first,
                      int32_t pageCount) {
    const ChainBreak& chain = tile.chain;
    std::string reason = chainReason(chain);
    // pagesRead pages came through, so the first lost page, counted from 1, is one more. With 3
    // read of 10, pages 4 to 10 are reported; with 9 read of 10, only page 10; with 10 read, no
    // page is lost and only the break is told.
    const long long firstLost = chain.pagesRead + 1;
    if (firstLost < pageCount) {
        say(stderr, message::kMissingPages, path.c_str(), firstLost,
            static_cast<long long>(pageCount), reason.c_str());
    } else if (firstLost == pageCount) {
        say(stderr, message::kMissingPage, path.c_str(), firstLost, reason.c_str());
    } else {
        // Only the plan's first tile adds the stack's page count, so the count is said once.
        if (first) {
            char pages[64];
            std::snprintf(pages, sizeof pages, message::kStackPages,
                          static_cast<long long>(pageCount));
            reason += pages;
        }
        say(stderr, message::kChainBreaks, path.c_str(), static_cast<long long>(chain.pagesRead),
            reason.c_str());
    }
}

}  // namespace

bool reportDamage(const TileList& tiles, const StitchPlan& plan, const DamageList& damage) {
    bool any = false;
    size_t next = 0;  // into `damage`
    for (size_t t = 0; t < plan.tiles.size(); ++t) {
        const TilePlan& tile = plan.tiles[t];
        const std::string& path = tiles[tile.cell];
        bool changed = false;
        // Takes every entry up to this tile's cell, so an entry for a smaller cell that has no
        // tile in the plan is still printed here, under its own path; pages print counted from 1.
        for (; next < damage.size() && damage[next].tile <= tile.cell; ++next) {
            const PageDamage& d = damage[next];
            say(stderr, message::kDamagedPage, tiles[d.tile].c_str(),
                static_cast<long long>(d.page + 1), ull(d.rows));
            changed = changed || d.changed;
            any = true;
        }
        if (tile.chain.fault != ChainFault::kNone) {
            reportChainBreak(path, tile, t == 0, plan.pageCount);
            any = true;
        }
        if (changed) {
            say(stderr, message::kTileChanged, path.c_str());
        }
    }
    return any;
}
