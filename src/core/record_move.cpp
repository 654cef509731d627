// Moving a record to another slot of the snippet table (see record_move.h).
#include "core/record_move.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/engine.h"

namespace {

#if defined(__SSE2__)
// Bit i set where byte i of the 32-byte block is zero.
inline uint32_t zero_bytes(__m128i lo, __m128i hi) {
    const __m128i z = _mm_setzero_si128();
    return (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(lo, z)) |
           ((uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(hi, z)) << 16);
}

// Texts up to this long are moved block by block; longer ones take field_set.
constexpr size_t k_block_limit = 128;

// Byte masks of the first n bytes of a 32-byte block.
inline __m128i keep_lo(__m128i n) {
    return _mm_cmpgt_epi8(n, _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}
inline __m128i keep_hi(__m128i n) {
    return _mm_cmpgt_epi8(
        n, _mm_setr_epi8(16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31));
}

// A field whose texts do not both end in the first block: 32 bytes at a time until both the old
// and the new text have ended, then field_set for what is longer still. A block behind a text's
// end is not read: it may lie on a page never touched.
__attribute__((noinline)) void field_move_blocks(char *dst, size_t size, const char *src) {
    const __m128i z = _mm_setzero_si128();
    bool src_ended = false, dst_ended = false;
    size_t off = 0;
    for (; off < k_block_limit && off + 32 <= size; off += 32) {
        __m128i s0 = z, s1 = z;
        uint32_t zs = ~0u;
        if (!src_ended) {
            s0 = _mm_loadu_si128((const __m128i *)(src + off));
            s1 = _mm_loadu_si128((const __m128i *)(src + off + 16));
            zs = zero_bytes(s0, s1);
        }
        uint32_t zd = ~0u;
        if (!dst_ended)
            zd = zero_bytes(_mm_loadu_si128((const __m128i *)(dst + off)),
                            _mm_loadu_si128((const __m128i *)(dst + off + 16)));
        __m128i n = _mm_set1_epi8((char)(zs ? __builtin_ctz(zs) : 32));
        _mm_storeu_si128((__m128i *)(dst + off), _mm_and_si128(s0, keep_lo(n)));
        _mm_storeu_si128((__m128i *)(dst + off + 16), _mm_and_si128(s1, keep_hi(n)));
        src_ended = zs != 0;
        dst_ended = dst_ended || zd != 0;
        if (src_ended && dst_ended) return;
    }
    if (src_ended) {
        // Only the old text goes on: clear it behind the blocks.
        size_t rest = strnlen(dst + off, size - off);
        if (rest) memset(dst + off, 0, rest);
        return;
    }
    // The blocks wrote src's own start, so field_set finds the old text's end beyond it.
    field_set(dst, size, src);
}

#endif

// Kept small and inline: a delete moves thousands of records whose every field misses the cache,
// and the processor overlaps those misses only while the code between them is short.
inline __attribute__((always_inline)) void field_move(char *dst, size_t size, const char *src) {
#if defined(__SSE2__)
    // Most fields: both texts end in the first 32 bytes, so everything behind them is zero in dst
    // already; the block gets src's text and zeros behind it, without branches on the lengths
    // (mispredicted, they would cost more than the bytes).
    __m128i s0 = _mm_loadu_si128((const __m128i *)src);
    __m128i s1 = _mm_loadu_si128((const __m128i *)(src + 16));
    uint32_t zs = zero_bytes(s0, s1);
    uint32_t zd = zero_bytes(_mm_loadu_si128((const __m128i *)dst),
                             _mm_loadu_si128((const __m128i *)(dst + 16)));
    if (zs && zd) {
        __m128i n = _mm_set1_epi8((char)__builtin_ctz(zs));
        _mm_storeu_si128((__m128i *)dst, _mm_and_si128(s0, keep_lo(n)));
        _mm_storeu_si128((__m128i *)(dst + 16), _mm_and_si128(s1, keep_hi(n)));
        return;
    }
    field_move_blocks(dst, size, src);
#else
    field_set(dst, size, src);
#endif
}

} // namespace

void snippet_move(snippet_rec *dst, const snippet_rec *src) {
    if (dst == src) return;
    field_move(dst->trigger, sizeof dst->trigger, src->trigger);
    field_move(dst->text, sizeof dst->text, src->text);
    field_move(dst->folder, sizeof dst->folder, src->folder);
    field_move(dst->apps, sizeof dst->apps, src->apps);
}
