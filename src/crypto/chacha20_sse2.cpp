// SSE2 is part of every x86-64 processor; the unit is still built with
// -msse2 so that 32-bit builds get it as well.
#if defined(__x86_64__) || defined(__i386__)

#include <crypto/chacha20_multiway.h>

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

typedef uint32_t V4 __attribute__((vector_size(16)));

struct Sse2Ops {
    static V4 Rotl16(V4 x)
    {
        return (V4)_mm_shufflehi_epi16(_mm_shufflelo_epi16((__m128i)x, 0xb1), 0xb1);
    }
    // No byte shuffle before SSSE3.
    static V4 Rotl8(V4 x) { return chacha20_multiway::ShiftRotl<V4, 8>(x); }
    static V4 Rotl12(V4 x) { return chacha20_multiway::ShiftRotl<V4, 12>(x); }
    static V4 Rotl7(V4 x) { return chacha20_multiway::ShiftRotl<V4, 7>(x); }

    /** Transposes word rows x[4g..4g+3] so that each 16-byte row belongs to
     *  one block, and writes (or XORs) the four blocks. */
    template <bool XOR>
    static void Store(const V4 (&x)[16], const std::byte* in, std::byte* out)
    {
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            const __m128i a = (__m128i)x[4 * g], b = (__m128i)x[4 * g + 1];
            const __m128i c = (__m128i)x[4 * g + 2], d = (__m128i)x[4 * g + 3];
            const __m128i ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
            const __m128i cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
            const __m128i rows[4] = {_mm_unpacklo_epi64(ab_lo, cd_lo), _mm_unpackhi_epi64(ab_lo, cd_lo),
                                     _mm_unpacklo_epi64(ab_hi, cd_hi), _mm_unpackhi_epi64(ab_hi, cd_hi)};
#pragma GCC unroll 4
            for (int lane = 0; lane < 4; ++lane) {
                const size_t at = 64 * lane + 16 * g;
                __m128i v = rows[lane];
                if constexpr (XOR) v = _mm_xor_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), v);
            }
        }
    }
};

} // namespace

namespace chacha20_sse2 {

size_t Blocks(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks)
{
    return chacha20_multiway::Blocks<V4, Sse2Ops>(input, in, out, blocks);
}

} // namespace chacha20_sse2

#endif
