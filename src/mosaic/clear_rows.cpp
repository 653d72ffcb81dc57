#include "mosaic/clear_rows.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Below this the cache is no concern and memset is as good.
constexpr size_t kStreamFrom = size_t{64} << 10;

}  // namespace

void clearRows(void* rows, size_t bytes) {
#if defined(__SSE2__)
    if (bytes >= kStreamFrom) {
        auto* p = static_cast<unsigned char*>(rows);
        const size_t head = (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64;
        std::memset(p, 0, head);
        p += head;
        bytes -= head;
        const __m128i zero = _mm_setzero_si128();
        for (; bytes >= 64; p += 64, bytes -= 64) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(p), zero);
            _mm_stream_si128(reinterpret_cast<__m128i*>(p + 16), zero);
            _mm_stream_si128(reinterpret_cast<__m128i*>(p + 32), zero);
            _mm_stream_si128(reinterpret_cast<__m128i*>(p + 48), zero);
        }
        std::memset(p, 0, bytes);
        // Streaming stores are weakly ordered: they are done before another
        // thread learns that the rows are clear.
        _mm_sfence();
        return;
    }
#endif
    std::memset(rows, 0, bytes);
}
