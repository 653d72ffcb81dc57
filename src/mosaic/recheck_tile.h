// A tile that is no longer the file the check pass read (replaced, rewritten
// in place, cut short): its pages as they are now, tested as the check pass
// tests them, so that only pages that pass are placed.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <vector>

#include "mosaic/stitch_plan.h"

// The first `wanted` pages of the open tile, or fewer where its chain ends;
// a page the check pass would refuse has width and height 0.
std::vector<PagePlan> pagesAsTheyAre(TIFF* tif, size_t wanted);

// The page of `now` that takes the place of the planned page `page`, or null
// when there is none of its size.
const PagePlan* pageInPlaceOf(const std::vector<PagePlan>& now, size_t page,
                              const PagePlan& planned);
