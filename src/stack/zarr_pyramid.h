// The 2x reduction from one pyramid level to the next: every sample the
// largest of the 2 x 2 it covers, fewer at an odd edge, which agrees with
// the fusion (the larger sample wins where tiles overlap).
#pragma once

#include <cstdint>

inline int64_t halvedLength(int64_t n) {
    return n / 2 + n % 2;
}

// out[i] = max(row[2i], row[2i + 1]); at an odd end the last sample alone.
void halveRow(const uint16_t* row, int64_t width, uint16_t* out);

// into[i] = max(into[i], other[i]).
void keepLarger(uint16_t* into, const uint16_t* other, int64_t count);
