#include "mosaic/place_block.h"

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Machines with AVX2 get 16 x 16 blocks, chosen at run time so the build stays
// baseline x86-64.
#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUILTRA_AVX2_DISPATCH 1
#include <immintrin.h>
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

inline void maxInto(uint16_t* dst, uint16_t sample) {
    *dst = std::max(*dst, sample);
}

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
inline __m128i maxU16(__m128i a, __m128i b) {
    return _mm_adds_epu16(_mm_subs_epu16(a, b), b);
}

// The stack rows are written as many short runs at once, more than the
// hardware prefetcher follows: ask for each row's next lines ahead of the
// blocks. Integer arithmetic, since the address may lie past the stack and a
// prefetch never faults.
inline void prefetchAhead(const void* row) {
    constexpr uintptr_t kAheadBytes = 128;
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(row) + kAheadBytes),
                 _MM_HINT_T0);
}

// The 8 x 8 block of samples from `src`, rows `stride` apart, transposed:
// columns[j] holds tile column j, top row first.
inline void transpose8x8(const uint16_t* src, size_t stride, __m128i columns[8]) {
    __m128i s[8];
    for (int i = 0; i < 8; ++i) {
        s[i] = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(src + static_cast<size_t>(i) * stride));
    }
    const __m128i t0 = _mm_unpacklo_epi16(s[0], s[1]);
    const __m128i t1 = _mm_unpackhi_epi16(s[0], s[1]);
    const __m128i t2 = _mm_unpacklo_epi16(s[2], s[3]);
    const __m128i t3 = _mm_unpackhi_epi16(s[2], s[3]);
    const __m128i t4 = _mm_unpacklo_epi16(s[4], s[5]);
    const __m128i t5 = _mm_unpackhi_epi16(s[4], s[5]);
    const __m128i t6 = _mm_unpacklo_epi16(s[6], s[7]);
    const __m128i t7 = _mm_unpackhi_epi16(s[6], s[7]);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2);
    const __m128i u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3);
    const __m128i u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6);
    const __m128i u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7);
    const __m128i u7 = _mm_unpackhi_epi32(t5, t7);
    columns[0] = _mm_unpacklo_epi64(u0, u4);
    columns[1] = _mm_unpackhi_epi64(u0, u4);
    columns[2] = _mm_unpacklo_epi64(u1, u5);
    columns[3] = _mm_unpackhi_epi64(u1, u5);
    columns[4] = _mm_unpacklo_epi64(u2, u6);
    columns[5] = _mm_unpackhi_epi64(u2, u6);
    columns[6] = _mm_unpacklo_epi64(u3, u7);
    columns[7] = _mm_unpackhi_epi64(u3, u7);
}

// 8 tile rows x 8 tile columns: transpose, then each tile column goes to its
// stack row as 8 contiguous samples.
inline void place8x8(uint16_t* dst, int64_t stackWidth, const uint16_t* src, size_t stride) {
    __m128i columns[8];
    transpose8x8(src, stride, columns);
    // Tile column j lands one stack row above column j - 1.
    for (int j = 0; j < 8; ++j) {
        __m128i* row = reinterpret_cast<__m128i*>(dst - j * stackWidth);
        prefetchAhead(row);
        _mm_storeu_si128(row, maxU16(columns[j], _mm_loadu_si128(row)));
    }
}

// The clipped area in whole blocks of `side` x `side`, visited in groups of
// kGroupColumns tile columns: each group sweeps down the tile rows, so every
// source line is used whole while it is in cache (rows of a power-of-two
// width share few cache sets) and each of the group's stack rows fills left
// to right. Sets rowsFull and columnsFull to the ends of the blocked part.
// Always inlined, so that in the AVX2 caller the AVX2 block is inlined too.
constexpr int64_t kGroupColumns = 32;

template <int side, void (*placeBlock)(uint16_t*, int64_t, const uint16_t*, size_t)>
__attribute__((always_inline)) inline void placeBlocks(uint16_t* stackPage, int64_t stackWidth,
                                                       const PageLanding& landing,
                                                       const DecodedRect& rect, const Clip& c,
                                                       int64_t& rowsFull, int64_t& columnsFull) {
    rowsFull = c.rowBegin + (c.rowEnd - c.rowBegin) / side * side;
    columnsFull = c.columnBegin + (c.columnEnd - c.columnBegin) / side * side;
    for (int64_t group = c.columnBegin; group < columnsFull; group += kGroupColumns) {
        const int64_t groupEnd = std::min(group + kGroupColumns, columnsFull);
        for (int64_t k = c.rowBegin; k < rowsFull; k += side) {
            for (int64_t l = group; l < groupEnd; l += side) {
                placeBlock(stackAt(stackPage, stackWidth, landing, k, l), stackWidth,
                           sourceAt(rect, k, l), rect.stride);
            }
        }
    }
}

// Whole 8 x 8 blocks, then the rest (fewer than 8 rows or columns) one sample
// at a time.
void placeSse2(uint16_t* stackPage, int64_t stackWidth, const PageLanding& landing,
               const DecodedRect& rect, const Clip& c) {
    if (c.empty()) {
        return;
    }
    int64_t rowsFull = 0;
    int64_t columnsFull = 0;
    placeBlocks<8, place8x8>(stackPage, stackWidth, landing, rect, c, rowsFull, columnsFull);
    placeScalar(stackPage, stackWidth, landing, rect, rowsFull, c.rowEnd, c.columnBegin,
                c.columnEnd);
    placeScalar(stackPage, stackWidth, landing, rect, c.rowBegin, rowsFull, columnsFull,
                c.columnEnd);
}

#if defined(QUILTRA_AVX2_DISPATCH)

// Rows s[0..7] (16 samples each) to columns: lane 0 of out[j] is column j of
// the left 8 x 8 block, lane 1 column j of the right one.
__attribute__((target("avx2"))) inline void transpose8x16(const __m256i* s, __m256i* out) {
    const __m256i t0 = _mm256_unpacklo_epi16(s[0], s[1]);
    const __m256i t1 = _mm256_unpackhi_epi16(s[0], s[1]);
    const __m256i t2 = _mm256_unpacklo_epi16(s[2], s[3]);
    const __m256i t3 = _mm256_unpackhi_epi16(s[2], s[3]);
    const __m256i t4 = _mm256_unpacklo_epi16(s[4], s[5]);
    const __m256i t5 = _mm256_unpackhi_epi16(s[4], s[5]);
    const __m256i t6 = _mm256_unpacklo_epi16(s[6], s[7]);
    const __m256i t7 = _mm256_unpackhi_epi16(s[6], s[7]);

    const __m256i u0 = _mm256_unpacklo_epi32(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi32(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi32(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi32(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi32(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi32(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi32(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi32(t5, t7);

    out[0] = _mm256_unpacklo_epi64(u0, u4);
    out[1] = _mm256_unpackhi_epi64(u0, u4);
    out[2] = _mm256_unpacklo_epi64(u1, u5);
    out[3] = _mm256_unpackhi_epi64(u1, u5);
    out[4] = _mm256_unpacklo_epi64(u2, u6);
    out[5] = _mm256_unpackhi_epi64(u2, u6);
    out[6] = _mm256_unpacklo_epi64(u3, u7);
    out[7] = _mm256_unpackhi_epi64(u3, u7);
}

// 16 tile rows x 16 tile columns: each tile column becomes 16 contiguous
// samples of its stack row.
__attribute__((target("avx2"))) inline void place16x16(uint16_t* dst, int64_t stackWidth,
                                                       const uint16_t* src, size_t stride) {
    __m256i top[8];
    __m256i bottom[8];
    __m256i rows[8];
    for (int i = 0; i < 8; ++i) {
        rows[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * stride));
    }
    transpose8x16(rows, top);
    for (int i = 0; i < 8; ++i) {
        rows[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (8 + i) * stride));
    }
    transpose8x16(rows, bottom);
    for (int j = 0; j < 8; ++j) {
        // Tile rows 0-7 from `top`, 8-15 from `bottom`; lane 1 holds column j + 8.
        const __m256i left = _mm256_permute2x128_si256(top[j], bottom[j], 0x20);
        const __m256i right = _mm256_permute2x128_si256(top[j], bottom[j], 0x31);
        __m256i* rowLeft = reinterpret_cast<__m256i*>(dst - j * stackWidth);
        __m256i* rowRight = reinterpret_cast<__m256i*>(dst - (j + 8) * stackWidth);
        prefetchAhead(rowLeft);
        prefetchAhead(rowRight);
        _mm256_storeu_si256(rowLeft, _mm256_max_epu16(left, _mm256_loadu_si256(rowLeft)));
        _mm256_storeu_si256(rowRight, _mm256_max_epu16(right, _mm256_loadu_si256(rowRight)));
    }
}

// Whole 16 x 16 blocks, the rest as placeSse2 does it.
__attribute__((target("avx2"))) void placeAvx2(uint16_t* stackPage, int64_t stackWidth,
                                               const PageLanding& landing, const DecodedRect& rect,
                                               const Clip& c) {
    int64_t rowsFull = 0;
    int64_t columnsFull = 0;
    placeBlocks<16, place16x16>(stackPage, stackWidth, landing, rect, c, rowsFull, columnsFull);
    placeSse2(stackPage, stackWidth, landing, rect,
              {rowsFull, c.rowEnd, c.columnBegin, c.columnEnd});
    placeSse2(stackPage, stackWidth, landing, rect,
              {c.rowBegin, rowsFull, columnsFull, c.columnEnd});
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

#endif

#endif

// The other turns. None and the half turn take a tile row to a stack row
// (the half turn reversed), so they are runs of max; the clockwise quarter
// turn is the counter-clockwise one's transpose with each block's columns
// reversed and its stack rows stepping down instead of up.

#if defined(__SSE2__)
inline __m128i reverse8(__m128i v) {
    v = _mm_shufflelo_epi16(v, 0x1B);
    v = _mm_shufflehi_epi16(v, 0x1B);
    return _mm_shuffle_epi32(v, 0x4E);
}
#endif

// dst[j] = max(dst[j], src[j]) for j < n.
void maxRun(uint16_t* dst, const uint16_t* src, int64_t n) {
    int64_t j = 0;
#if defined(__SSE2__)
    for (; j + 8 <= n; j += 8) {
        __m128i* d = reinterpret_cast<__m128i*>(dst + j);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j));
        _mm_storeu_si128(d, maxU16(v, _mm_loadu_si128(d)));
    }
#endif
    for (; j < n; ++j) {
        maxInto(dst + j, src[j]);
    }
}

// dst[j] = max(dst[j], src[n - 1 - j]) for j < n.
void maxRunReversed(uint16_t* dst, const uint16_t* src, int64_t n) {
    int64_t j = 0;
#if defined(__SSE2__)
    for (; j + 8 <= n; j += 8) {
        __m128i* d = reinterpret_cast<__m128i*>(dst + j);
        const __m128i v =
            reverse8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 8 - j)));
        _mm_storeu_si128(d, maxU16(v, _mm_loadu_si128(d)));
    }
#endif
    for (; j < n; ++j) {
        maxInto(dst + j, src[n - 1 - j]);
    }
}

void placeUnturned(uint16_t* stackPage, int64_t stackWidth, const PageLanding& landing,
                   const DecodedRect& rect, const Clip& c) {
    for (int64_t k = c.rowBegin; k < c.rowEnd; ++k) {
        uint16_t* dst =
            stackPage + (landing.topRow + k) * stackWidth + (landing.leftColumn + c.columnBegin);
        maxRun(dst, sourceAt(rect, k, c.columnBegin), c.columnEnd - c.columnBegin);
    }
}

void placeHalfTurn(uint16_t* stackPage, int64_t stackWidth, const PageLanding& landing,
                   const DecodedRect& rect, const Clip& c) {
    for (int64_t k = c.rowBegin; k < c.rowEnd; ++k) {
        // Tile column columnEnd - 1 lands leftmost.
        uint16_t* dst = stackPage + (landing.topRow - k) * stackWidth +
                        (landing.leftColumn - (c.columnEnd - 1));
        maxRunReversed(dst, sourceAt(rect, k, c.columnBegin), c.columnEnd - c.columnBegin);
    }
}

// Tile column l, row k lands in stack row topRow + l, column leftColumn - k.
void placeClockwiseScalar(uint16_t* stackPage, int64_t stackWidth, const PageLanding& landing,
                          const DecodedRect& rect, int64_t rowBegin, int64_t rowEnd,
                          int64_t columnBegin, int64_t columnEnd) {
    for (int64_t l = columnBegin; l < columnEnd; ++l) {
        uint16_t* dst =
            stackPage + (landing.topRow + l) * stackWidth + (landing.leftColumn - rowBegin);
        const uint16_t* src = sourceAt(rect, rowBegin, l);
        for (int64_t k = rowBegin; k < rowEnd; ++k) {
            maxInto(dst--, *src);
            src += rect.stride;
        }
    }
}

#if defined(__SSE2__)
// 8 tile rows x 8 tile columns from `src`; `dst` is the stack sample of the
// block's tile column 0, row 7 (its stack row's leftmost sample).
inline void place8x8Clockwise(uint16_t* dst, int64_t stackWidth, const uint16_t* src,
                              size_t stride) {
    __m128i columns[8];
    transpose8x8(src, stride, columns);
    for (int j = 0; j < 8; ++j) {
        __m128i* row = reinterpret_cast<__m128i*>(dst + j * stackWidth);
        _mm_storeu_si128(row, maxU16(reverse8(columns[j]), _mm_loadu_si128(row)));
    }
}
#endif

void placeClockwise(uint16_t* stackPage, int64_t stackWidth, const PageLanding& landing,
                    const DecodedRect& rect, const Clip& c) {
    int64_t rowsFull = c.rowBegin;
    int64_t columnsFull = c.columnBegin;
#if defined(__SSE2__)
    rowsFull = c.rowBegin + (c.rowEnd - c.rowBegin) / 8 * 8;
    columnsFull = c.columnBegin + (c.columnEnd - c.columnBegin) / 8 * 8;
    for (int64_t group = c.columnBegin; group < columnsFull; group += kGroupColumns) {
        const int64_t groupEnd = std::min(group + kGroupColumns, columnsFull);
        for (int64_t k = c.rowBegin; k < rowsFull; k += 8) {
            for (int64_t l = group; l < groupEnd; l += 8) {
                uint16_t* dst =
                    stackPage + (landing.topRow + l) * stackWidth + (landing.leftColumn - (k + 7));
                place8x8Clockwise(dst, stackWidth, sourceAt(rect, k, l), rect.stride);
            }
        }
    }
#endif
    placeClockwiseScalar(stackPage, stackWidth, landing, rect, rowsFull, c.rowEnd, c.columnBegin,
                         c.columnEnd);
    placeClockwiseScalar(stackPage, stackWidth, landing, rect, c.rowBegin, rowsFull, columnsFull,
                         c.columnEnd);
}

}  // namespace

void placeRect(uint16_t* stackPage, int64_t stackWidth, const PageLanding& landing,
               const DecodedRect& rect) {
    const Clip c = clipToLanding(landing, rect);
    if (c.empty()) {
        return;
    }
    switch (landing.turn) {
        case Turn::kCounterClockwise:
            break;
        case Turn::kNone:
            placeUnturned(stackPage, stackWidth, landing, rect, c);
            return;
        case Turn::kClockwise:
            placeClockwise(stackPage, stackWidth, landing, rect, c);
            return;
        case Turn::kHalf:
            placeHalfTurn(stackPage, stackWidth, landing, rect, c);
            return;
    }
#if defined(QUILTRA_AVX2_DISPATCH)
    if (haveAvx2()) {
        placeAvx2(stackPage, stackWidth, landing, rect, c);
        return;
    }
#endif
#if defined(__SSE2__)
    placeSse2(stackPage, stackWidth, landing, rect, c);
#else
    placeScalar(stackPage, stackWidth, landing, rect, c.rowBegin, c.rowEnd, c.columnBegin,
                c.columnEnd);
#endif
}
