// Built with -mavx2; only called after the processor was checked.
#if defined(__x86_64__)

#include <crypto/poly1305_lanes.h>

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Eight blocks at a time in two sets of four lanes: lane j accumulates the
// blocks whose index is j modulo 8, multiplied by r^8 per step; at the end
// the sets are joined with r^4 and the lanes with r^4, r^3, r^2 and r.

namespace {

struct Avx2 {
    using V = __m256i;
    static constexpr size_t LANES{4};

    static V Add(V a, V b) { return _mm256_add_epi64(a, b); }
    static V Mul(V a, V b) { return _mm256_mul_epu32(a, b); }
    static V And(V a, V b) { return _mm256_and_si256(a, b); }
    static V Set1(uint64_t x) { return _mm256_set1_epi64x(int64_t(x)); }
    template <int N>
    static V Srli(V a) { return _mm256_srli_epi64(a, N); }
    template <int N>
    static V Slli(V a) { return _mm256_slli_epi64(a, N); }
    static V First(uint64_t x) { return _mm256_set_epi64x(0, 0, 0, int64_t(x)); }

    /** Block j in lane j. */
    static void Load(const std::byte* m, V (&a)[5])
    {
        const V x = _mm256_loadu_si256(reinterpret_cast<const V*>(m));
        const V y = _mm256_loadu_si256(reinterpret_cast<const V*>(m + 32));
        // Unpacking works within 128-bit halves: lanes come out as blocks 0, 2, 1, 3.
        const V lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(x, y), 0xd8);
        const V hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(x, y), 0xd8);
        const V mask = Set1(poly1305_lanes::M26);
        a[0] = And(lo, mask);
        a[1] = And(Srli<26>(lo), mask);
        a[2] = And(_mm256_or_si256(Srli<52>(lo), Slli<12>(hi)), mask);
        a[3] = And(Srli<14>(hi), mask);
        a[4] = _mm256_or_si256(Srli<40>(hi), Set1(1 << 24));
    }

    static V Owed(const uint64_t (*l)[5], int i)
    {
        return _mm256_set_epi64x(int64_t(l[0][i]), int64_t(l[1][i]), int64_t(l[2][i]), int64_t(l[3][i]));
    }

    static uint64_t Sum(V v)
    {
        const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_extract_epi64(s, 1));
    }
};

} // namespace

namespace poly1305_avx2 {

size_t Blocks(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks)
{
    // Below this the powers of r cost more than the lanes save.
    return poly1305_lanes::Blocks26<Avx2>(h, r, m, blocks, 32);
}

} // namespace poly1305_avx2

#endif
