#ifndef QUENDAL_CRYPTO_CHACHA20_AVX2_STORE_H
#define QUENDAL_CRYPTO_CHACHA20_AVX2_STORE_H

// The eight-lane ChaCha20 store shared by the units built for AVX2 and for
// AVX-512; internal linkage, so that each unit has its own copy built for
// its own extension.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

typedef uint32_t V8 __attribute__((vector_size(32)));

struct Avx2Store {
    /** 4x4 transposes within each 128-bit half of x[4g..4g+3]: row r then
     *  holds words 4g..4g+3 of block r (low half) and of block r + 4. */
    static void Transpose(const V8 (&x)[16], int g, __m256i (&rows)[4])
    {
        const __m256i a = (__m256i)x[4 * g], b = (__m256i)x[4 * g + 1];
        const __m256i c = (__m256i)x[4 * g + 2], d = (__m256i)x[4 * g + 3];
        const __m256i ab_lo = _mm256_unpacklo_epi32(a, b), ab_hi = _mm256_unpackhi_epi32(a, b);
        const __m256i cd_lo = _mm256_unpacklo_epi32(c, d), cd_hi = _mm256_unpackhi_epi32(c, d);
        rows[0] = _mm256_unpacklo_epi64(ab_lo, cd_lo);
        rows[1] = _mm256_unpackhi_epi64(ab_lo, cd_lo);
        rows[2] = _mm256_unpacklo_epi64(ab_hi, cd_hi);
        rows[3] = _mm256_unpackhi_epi64(ab_hi, cd_hi);
    }

    template <bool XOR>
    static void Put(__m256i v, const std::byte* in, std::byte* out, size_t at)
    {
        if constexpr (XOR) v = _mm256_xor_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), v);
    }

    /** Writes (or XORs) the eight blocks, 32 bytes at a time. */
    template <bool XOR>
    static void Store(const V8 (&x)[16], const std::byte* in, std::byte* out)
    {
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
            // Words 0-7 (half 0) or 8-15 (half 1) of every block.
            __m256i lo[4], hi[4];
            Transpose(x, 2 * half, lo);
            Transpose(x, 2 * half + 1, hi);
#pragma GCC unroll 4
            for (int r = 0; r < 4; ++r) {
                Put<XOR>(_mm256_permute2x128_si256(lo[r], hi[r], 0x20), in, out, 64 * r + 32 * half);
                Put<XOR>(_mm256_permute2x128_si256(lo[r], hi[r], 0x31), in, out, 64 * (r + 4) + 32 * half);
            }
        }
    }
};

} // namespace

#endif // QUENDAL_CRYPTO_CHACHA20_AVX2_STORE_H
