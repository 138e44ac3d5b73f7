#ifndef QUENDAL_CRYPTO_CHACHA20_AVX512_OPS_H
#define QUENDAL_CRYPTO_CHACHA20_AVX512_OPS_H

// The eight- and sixteen-lane ChaCha20 operations of the units built for
// AVX-512VL; internal linkage, so that each unit has its own copy. A unit
// including this must first turn off GCC 12's reports of the undefined
// merge source inside its own 512-bit intrinsics.

#include <crypto/chacha20_avx2_store.h>

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

// Eight lanes as with AVX2, but every rotation is one instruction.
struct Avx512Ops : Avx2Store {
    static V8 Rotl16(V8 x) { return (V8)_mm256_rol_epi32((__m256i)x, 16); }
    static V8 Rotl12(V8 x) { return (V8)_mm256_rol_epi32((__m256i)x, 12); }
    static V8 Rotl8(V8 x) { return (V8)_mm256_rol_epi32((__m256i)x, 8); }
    static V8 Rotl7(V8 x) { return (V8)_mm256_rol_epi32((__m256i)x, 7); }
};

typedef uint32_t V16 __attribute__((vector_size(64)));

// Sixteen lanes, one block each, in the whole 512-bit registers.
struct Avx512Wide {
    template <int N>
    static V16 Rol(V16 x) { return (V16)_mm512_rol_epi32((__m512i)x, N); }

    static V16 Rotl16(V16 x) { return Rol<16>(x); }
    static V16 Rotl12(V16 x) { return Rol<12>(x); }
    static V16 Rotl8(V16 x) { return Rol<8>(x); }
    static V16 Rotl7(V16 x) { return Rol<7>(x); }

    template <bool XOR>
    __attribute__((always_inline)) static void Put(__m512i v, const std::byte* in, std::byte* out, size_t at)
    {
        if constexpr (XOR) v = _mm512_xor_si512(v, _mm512_loadu_si512(in + at));
        _mm512_storeu_si512(out + at, v);
    }

    /** Writes (or XORs) the sixteen blocks, one whole block per store. */
    template <bool XOR>
    __attribute__((always_inline)) static void Store(const V16 (&x)[16], const std::byte* in, std::byte* out)
    {
        // 4x4 transposes within each 128-bit lane: rows[g][r], lane k, holds
        // words 4g..4g+3 of block r + 4k.
        __m512i rows[4][4];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            const __m512i a = (__m512i)x[4 * g], b = (__m512i)x[4 * g + 1];
            const __m512i c = (__m512i)x[4 * g + 2], d = (__m512i)x[4 * g + 3];
            const __m512i ab_lo = _mm512_unpacklo_epi32(a, b), ab_hi = _mm512_unpackhi_epi32(a, b);
            const __m512i cd_lo = _mm512_unpacklo_epi32(c, d), cd_hi = _mm512_unpackhi_epi32(c, d);
            rows[g][0] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
            rows[g][1] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
            rows[g][2] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
            rows[g][3] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
        }
        // Then a 4x4 transpose of the 128-bit lanes gathers each block.
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            const __m512i t0 = _mm512_shuffle_i32x4(rows[0][r], rows[1][r], 0x44);
            const __m512i t1 = _mm512_shuffle_i32x4(rows[0][r], rows[1][r], 0xee);
            const __m512i t2 = _mm512_shuffle_i32x4(rows[2][r], rows[3][r], 0x44);
            const __m512i t3 = _mm512_shuffle_i32x4(rows[2][r], rows[3][r], 0xee);
            Put<XOR>(_mm512_shuffle_i32x4(t0, t2, 0x88), in, out, 64 * r);
            Put<XOR>(_mm512_shuffle_i32x4(t0, t2, 0xdd), in, out, 64 * (r + 4));
            Put<XOR>(_mm512_shuffle_i32x4(t1, t3, 0x88), in, out, 64 * (r + 8));
            Put<XOR>(_mm512_shuffle_i32x4(t1, t3, 0xdd), in, out, 64 * (r + 12));
        }
    }
};

} // namespace

#endif // QUENDAL_CRYPTO_CHACHA20_AVX512_OPS_H
