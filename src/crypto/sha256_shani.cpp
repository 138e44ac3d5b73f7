// Built with -msse4.1 -msha; only called after the processor was checked.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {
inline __m128i Rnds2(__m128i cdgh, __m128i abef, __m128i kw) { return _mm_sha256rnds2_epu32(cdgh, abef, kw); }
inline __m128i Msg1(__m128i a, __m128i b) { return _mm_sha256msg1_epu32(a, b); }
inline __m128i Msg2(__m128i a, __m128i b) { return _mm_sha256msg2_epu32(a, b); }
} // namespace

#include <crypto/sha256_shani_impl.h>

namespace sha256_shani {

void CompressBlocks(uint32_t* state, const unsigned char* in, size_t blocks)
{
    shani::CompressBlocks(state, in, blocks);
}

void DoubleHash64(unsigned char* out, const unsigned char* in)
{
    shani::DoubleHash64<1>(out, in);
}

void DoubleHash64_2way(unsigned char* out, const unsigned char* in)
{
    shani::DoubleHash64<2>(out, in);
}

void DoubleHash80_2way(unsigned char* out, const uint32_t mid[8], const uint32_t tail[3], uint32_t first, size_t groups)
{
    for (size_t n = 0; n < groups; ++n, first += 2, out += 64) shani::DoubleHash80<2>(out, mid, tail, first);
}

} // namespace sha256_shani

#endif
