/*
 * Halves a row by keeping each pair's larger sample and merges two rows sample by sample, so each
 * 2 x 2 block reduces to its maximum.
 */
#include "stack/zarr_pyramid.h"

#include <algorithm>

void halveRow(const uint16_t* row, int64_t width, uint16_t* out) {
    const int64_t pairs = width / 2;
    for (int64_t i = 0; i < pairs; ++i) {
        out[i] = std::max(row[2 * i], row[2 * i + 1]);
    }
    if (width % 2 != 0) {
        out[pairs] = row[width - 1];
    }
}

void keepLarger(uint16_t* into, const uint16_t* other, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        into[i] = std::max(into[i], other[i]);
    }
}
