/*
 * Re-reads the open tile's pages from its first directory on, testing each as the check pass does,
 * then matches a planned page only to the page now at its index, and only when both sizes agree.
 */
#include "mosaic/recheck_tile.h"

#include "mosaic/check_tiles.h"
#include "mosaic/page_header.h"

std::vector<PagePlan> pagesAsTheyAre(TIFF* tif, size_t wanted) {
    std::vector<PagePlan> pages;
    if (wanted == 0 || !TIFFSetDirectory(tif, 0)) {
        return pages;
    }
    do {
        PagePlan page;
        page.directoryOffset = TIFFCurrentDirOffset(tif);
        uint32_t width = 0;
        uint32_t height = 0;
        // A refused page is still pushed, unfilled, so indexes stay aligned with the planned
        // pages.
        if (pageFormatAccepted(tif, width, height)) {
            page.header = readPageHeader(tif, width, height);
            page.plainOffset = plainRunOffset(tif, page.header);
        }
        pages.push_back(page);
    } while (pages.size() < wanted && TIFFReadDirectory(tif));
    return pages;
}

const PagePlan* pageInPlaceOf(const std::vector<PagePlan>& now, size_t page,
                              const PagePlan& planned) {
    // Width 0 marks a refused page, which never matches, even a planned page of size 0.
    if (page >= now.size() || now[page].header.width == 0 ||
        now[page].header.width != planned.header.width ||
        now[page].header.height != planned.header.height) {
        return nullptr;
    }
    return &now[page];
}
