// Built with -mavx2; only called after the processor was checked.
#if defined(__x86_64__) || defined(__i386__)

#include <crypto/chacha20_avx2_store.h>
#include <crypto/chacha20_multiway.h>

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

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

namespace chacha20_avx2 {

size_t Blocks(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks)
{
    return chacha20_multiway::Blocks<V8, Avx2Ops>(input, in, out, blocks);
}

} // namespace chacha20_avx2

#endif
