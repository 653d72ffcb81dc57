// One large synthetic grey image that montage tiles are cut from: concentric
// rings (shifted per page), a slow diagonal swell and a faint line every 64
// samples. Smooth enough that a misplaced tile or a seam shows at a glance.
#pragma once

#include <cstddef>
#include <cstdint>

// Sample at column x, row y of page `page`; defined for every argument and the
// same on every platform. Covers 0..65535.
uint16_t montageSample(int64_t x, int64_t y, int32_t page);

// Sets rows[p][i] = montageSample(x + i, y, firstPage + p) for i < count and
// p < pageCount. Much cheaper than sample by sample: the parts every page
// shares are worked out once per position.
void montageRows(int64_t x, int64_t y, int32_t firstPage, int32_t pageCount, uint16_t* const* rows,
                 size_t count);
