#include "mosaic/place_block.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The rectangle clipped to the landing, as offsets into the source.
struct Clip {
    int64_t rowBegin, rowEnd;        // tile rows
    int64_t columnBegin, columnEnd;  // tile columns
    bool empty() const { return rowBegin >= rowEnd || columnBegin >= columnEnd; }
};

Clip clipToLanding(const PageLanding& landing, const DecodedRect& rect) {
    Clip c;
    c.rowBegin = std::max(rect.firstRow, landing.rowBegin);
    c.rowEnd = std::min(rect.firstRow + rect.rows, landing.rowEnd);
    c.columnBegin = std::max(rect.firstColumn, landing.columnBegin);
    c.columnEnd = std::min(rect.firstColumn + rect.columns, landing.columnEnd);
    return c;
}

inline const uint16_t* sourceAt(const DecodedRect& rect, int64_t row, int64_t column) {
    return rect.samples + static_cast<size_t>(row - rect.firstRow) * rect.stride +
           static_cast<size_t>(column - rect.firstColumn);
}

inline uint16_t* stackAt(uint16_t* stackPage, int64_t stackWidth, const PageLanding& landing,
                         int64_t row, int64_t column) {
    return stackPage + (landing.topRow - column) * stackWidth + (landing.leftColumn + row);
}

inline void maxInto(uint16_t* dst, uint16_t sample) { *dst = std::max(*dst, sample); }

// Scalar placement of the clipped area [rows) x [columns).
void placeScalar(uint16_t* stackPage, int64_t stackWidth, const PageLanding& landing,
                 const DecodedRect& rect, int64_t rowBegin, int64_t rowEnd, int64_t columnBegin,
                 int64_t columnEnd) {
    for (int64_t l = columnBegin; l < columnEnd; ++l) {
        uint16_t* dst = stackAt(stackPage, stackWidth, landing, rowBegin, l);
        const uint16_t* src = sourceAt(rect, rowBegin, l);
        for (int64_t k = rowBegin; k < rowEnd; ++k) {
            maxInto(dst++, *src);
            src += rect.stride;
        }
    }
}

#if defined(__SSE2__)

// Unsigned 16-bit max from SSE2: b + saturating(a - b).
inline __m128i maxU16(__m128i a, __m128i b) { return _mm_adds_epu16(_mm_subs_epu16(a, b), b); }

// 8 tile rows x 8 tile columns: transpose, then each tile column goes to its
// stack row as 8 contiguous samples.
inline void place8x8(uint16_t* dst, int64_t stackWidth, const uint16_t* src, size_t stride) {
    const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 0 * stride));
    const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 1 * stride));
    const __m128i s2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * stride));
    const __m128i s3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * stride));
    const __m128i s4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * stride));
    const __m128i s5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 5 * stride));
    const __m128i s6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 6 * stride));
    const __m128i s7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 7 * stride));

    const __m128i t0 = _mm_unpacklo_epi16(s0, s1);
    const __m128i t1 = _mm_unpackhi_epi16(s0, s1);
    const __m128i t2 = _mm_unpacklo_epi16(s2, s3);
    const __m128i t3 = _mm_unpackhi_epi16(s2, s3);
    const __m128i t4 = _mm_unpacklo_epi16(s4, s5);
    const __m128i t5 = _mm_unpackhi_epi16(s4, s5);
    const __m128i t6 = _mm_unpacklo_epi16(s6, s7);
    const __m128i t7 = _mm_unpackhi_epi16(s6, s7);

    const __m128i u0 = _mm_unpacklo_epi32(t0, t2);
    const __m128i u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3);
    const __m128i u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6);
    const __m128i u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7);
    const __m128i u7 = _mm_unpackhi_epi32(t5, t7);

    const __m128i columns[8] = {
        _mm_unpacklo_epi64(u0, u4), _mm_unpackhi_epi64(u0, u4), _mm_unpacklo_epi64(u1, u5),
        _mm_unpackhi_epi64(u1, u5), _mm_unpacklo_epi64(u2, u6), _mm_unpackhi_epi64(u2, u6),
        _mm_unpacklo_epi64(u3, u7), _mm_unpackhi_epi64(u3, u7),
    };
    // Tile column j lands one stack row above column j - 1.
    for (int j = 0; j < 8; ++j) {
        __m128i* row = reinterpret_cast<__m128i*>(dst - j * stackWidth);
        _mm_storeu_si128(row, maxU16(columns[j], _mm_loadu_si128(row)));
    }
}

#endif

}  // namespace

void placeRect(uint16_t* stackPage, int64_t stackWidth, const PageLanding& landing,
               const DecodedRect& rect) {
    const Clip c = clipToLanding(landing, rect);
    if (c.empty()) {
        return;
    }
#if defined(__SSE2__)
    const int64_t rowsFull = c.rowBegin + (c.rowEnd - c.rowBegin) / 8 * 8;
    const int64_t columnsFull = c.columnBegin + (c.columnEnd - c.columnBegin) / 8 * 8;
    // Groups of 8 tile columns (8 stack rows) outside, so each group of stack
    // rows is filled left to right in one sweep down the tile rows.
    for (int64_t l = c.columnBegin; l < columnsFull; l += 8) {
        for (int64_t k = c.rowBegin; k < rowsFull; k += 8) {
            place8x8(stackAt(stackPage, stackWidth, landing, k, l), stackWidth,
                     sourceAt(rect, k, l), rect.stride);
        }
    }
    placeScalar(stackPage, stackWidth, landing, rect, rowsFull, c.rowEnd, c.columnBegin,
                c.columnEnd);
    placeScalar(stackPage, stackWidth, landing, rect, c.rowBegin, rowsFull, columnsFull,
                c.columnEnd);
#else
    placeScalar(stackPage, stackWidth, landing, rect, c.rowBegin, c.rowEnd, c.columnBegin,
                c.columnEnd);
#endif
}
