// The report of what could not be read, on standard error after the stack
// is written: tile by tile in grid order, each damaged page, then the pages
// a broken page chain lost, then a word when the file changed after the
// check pass.
#pragma once

#include "common/page_damage.h"
#include "common/tile_list.h"
#include "mosaic/stitch_plan.h"

// `damage` in tile order, then page order. True when anything was reported.
bool reportDamage(const TileList& tiles, const StitchPlan& plan, const DamageList& damage);
