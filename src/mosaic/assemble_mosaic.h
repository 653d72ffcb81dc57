// Mosaic assembly: reads every page of the tiles through libtiff, tests its
// format and places its samples in the StackBuffer, turned a quarter turn,
// the larger sample winning where tiles overlap. The stack is created at the
// first page of the first tile, sized by it and the first tile's page count.
#pragma once

#include "common/grid_settings.h"
#include "common/page_damage.h"
#include "common/stack_buffer.h"
#include "common/tile_list.h"

// The grid must be usable (usableGrid). Returns kStatusSuccess with `stack`
// filled (no buffer and all dimensions 0 when the list is empty) and the
// pages that could not be read whole in `damage`, or, after printing its
// message, a failure status.
int assembleMosaic(const GridSettings& grid, const TileList& tiles, StackBuffer& stack,
                   DamageList& damage);
