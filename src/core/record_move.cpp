#include "core/record_move.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/engine.h"

namespace {

#if defined(__SSE2__)
// Bit i set where byte i of the 32-byte block at p is zero.
inline uint32_t zero_bytes(__m128i lo, __m128i hi) {
    const __m128i z = _mm_setzero_si128();
    return (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(lo, z)) |
           ((uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(hi, z)) << 16);
}
#endif

void field_move(char *dst, size_t size, const char *src) {
#if defined(__SSE2__)
    // Without branches on the texts' lengths: they differ from record to record, and mispredicted
    // branches would cost more than the bytes.
    __m128i s0 = _mm_loadu_si128((const __m128i *)src);
    __m128i s1 = _mm_loadu_si128((const __m128i *)(src + 16));
    uint32_t zs = zero_bytes(s0, s1);
    uint32_t zd = zero_bytes(_mm_loadu_si128((const __m128i *)dst),
                             _mm_loadu_si128((const __m128i *)(dst + 16)));
    if (zs && zd) {
        // Both texts end in the first 32 bytes, so everything behind them is zero in dst already;
        // the block gets src's text and zeros behind it.
        __m128i n = _mm_set1_epi8((char)__builtin_ctz(zs));
        __m128i keep0 =
            _mm_cmpgt_epi8(n, _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        __m128i keep1 = _mm_cmpgt_epi8(
            n, _mm_setr_epi8(16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31));
        _mm_storeu_si128((__m128i *)dst, _mm_and_si128(s0, keep0));
        _mm_storeu_si128((__m128i *)(dst + 16), _mm_and_si128(s1, keep1));
        return;
    }
#endif
    field_set(dst, size, src);
}

} // namespace

void snippet_move(snippet_rec *dst, const snippet_rec *src) {
    if (dst == src) return;
    field_move(dst->trigger, sizeof dst->trigger, src->trigger);
    field_move(dst->text, sizeof dst->text, src->text);
    field_move(dst->folder, sizeof dst->folder, src->folder);
    field_move(dst->apps, sizeof dst->apps, src->apps);
}
