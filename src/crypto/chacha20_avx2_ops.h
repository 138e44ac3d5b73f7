#ifndef QUENDAL_CRYPTO_CHACHA20_AVX2_OPS_H
#define QUENDAL_CRYPTO_CHACHA20_AVX2_OPS_H

// The eight-lane ChaCha20 operations of the units built for AVX2; internal
// linkage, so that each unit has its own copy.

#include <crypto/chacha20_avx2_store.h>
#include <crypto/chacha20_multiway.h>

#include <immintrin.h>

namespace {

struct Avx2Ops : Avx2Store {
    // Rotations by whole bytes are one byte shuffle.
    static V8 Rotl16(V8 x)
    {
        const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                           2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
        return (V8)_mm256_shuffle_epi8((__m256i)x, m);
    }
    static V8 Rotl8(V8 x)
    {
        const __m256i m = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                           3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
        return (V8)_mm256_shuffle_epi8((__m256i)x, m);
    }

    static V8 Rotl12(V8 x) { return chacha20_multiway::ShiftRotl<V8, 12>(x); }
    static V8 Rotl7(V8 x) { return chacha20_multiway::ShiftRotl<V8, 7>(x); }
};

} // namespace

#endif // QUENDAL_CRYPTO_CHACHA20_AVX2_OPS_H
