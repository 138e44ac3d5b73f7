// Built with -mavx512f; only called after the processor was checked.
#if defined(__x86_64__)

// GCC 12 reports the undefined merge source inside its own 512-bit
// intrinsics as (maybe) uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <crypto/poly1305_lanes.h>

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Sixteen blocks at a time in two sets of eight lanes, each step multiplied
// by r^16; at the end the sets are joined with r^8 and the lanes with the
// powers they still owe, r^8 down to r.

namespace {

struct Avx512 {
    using V = __m512i;
    static constexpr size_t LANES{8};

    static V Add(V a, V b) { return _mm512_add_epi64(a, b); }
    static V Mul(V a, V b) { return _mm512_mul_epu32(a, b); }
    static V And(V a, V b) { return _mm512_and_si512(a, b); }
    static V Set1(uint64_t x) { return _mm512_set1_epi64(int64_t(x)); }
    template <int N>
    static V Srli(V a) { return _mm512_srli_epi64(a, N); }
    template <int N>
    static V Slli(V a) { return _mm512_slli_epi64(a, N); }
    static V First(uint64_t x) { return _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, int64_t(x)); }

    /** Unpacking works within 128-bit quarters, so the lanes hold blocks 0,
     *  4, 1, 5, 2, 6, 3, 7; only the owed powers need to follow that order. */
    static void Load(const std::byte* m, V (&a)[5])
    {
        const V x = _mm512_loadu_si512(m);
        const V y = _mm512_loadu_si512(m + 64);
        const V lo = _mm512_unpacklo_epi64(x, y);
        const V hi = _mm512_unpackhi_epi64(x, y);
        const V mask = Set1(poly1305_lanes::M26);
        a[0] = And(lo, mask);
        a[1] = And(Srli<26>(lo), mask);
        a[2] = And(_mm512_or_si512(Srli<52>(lo), Slli<12>(hi)), mask);
        a[3] = And(Srli<14>(hi), mask);
        a[4] = _mm512_or_si512(Srli<40>(hi), Set1(1 << 24));
    }

    /** Lanes in block order 0, 4, 1, 5, 2, 6, 3, 7 (last argument first). */
    static V Owed(const uint64_t (*l)[5], int i)
    {
        return _mm512_set_epi64(int64_t(l[0][i]), int64_t(l[4][i]), int64_t(l[1][i]), int64_t(l[5][i]),
                                int64_t(l[2][i]), int64_t(l[6][i]), int64_t(l[3][i]), int64_t(l[7][i]));
    }

    static uint64_t Sum(V v) { return uint64_t(_mm512_reduce_add_epi64(v)); }
};

} // namespace

namespace poly1305_avx512 {

size_t Blocks(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks)
{
    // One step is the least: measured, even sixteen blocks repay the powers
    // of r against the portable routine.
    return poly1305_lanes::Blocks26<Avx512>(h, r, m, blocks, 16);
}

} // namespace poly1305_avx512

#endif
