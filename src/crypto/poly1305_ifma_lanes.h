#ifndef QUENDAL_CRYPTO_POLY1305_IFMA_LANES_H
#define QUENDAL_CRYPTO_POLY1305_IFMA_LANES_H

// Poly1305 on sixteen blocks at a time in two sets of eight AVX-512IFMA
// lanes, in the 44/44/42-bit limbs of the portable routine: the 52-bit
// multiply-adds give each product as its low 52 bits and the bits above, so
// nine products per block take eighteen instructions and no limb
// conversion. Included only by the units built for AVX-512IFMA; internal
// linkage, so that no code built for it is shared with another unit.

#include <crypto/poly1305_lanes.h>

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {
namespace poly1305_ifma {

using poly1305_lanes::M42;
using poly1305_lanes::M44;

inline __m512i Add(__m512i a, __m512i b) { return _mm512_add_epi64(a, b); }
inline __m512i Lo(__m512i acc, __m512i a, __m512i b) { return _mm512_madd52lo_epu64(acc, a, b); }
inline __m512i Hi(__m512i acc, __m512i a, __m512i b) { return _mm512_madd52hi_epu64(acc, a, b); }

/** A multiplier in every lane: its limbs and 20 times the upper two. */
struct Factor {
    __m512i r0, r1, r2, s1, s2;
};

/** d = a * f in every lane, unreduced. With the limbs of a below 2^46, of
 *  r below 2^45 and of s below 2^50, d0 stays below 2^58 and d1, d2 below
 *  2^55, so that eight lanes can be summed in 64 bits. */
__attribute__((always_inline)) inline void MulLanes(const __m512i (&a)[3], const Factor& f, __m512i (&d)[3])
{
    const __m512i z = _mm512_setzero_si512();
    const __m512i lo0 = Lo(Lo(Lo(z, a[0], f.r0), a[1], f.s2), a[2], f.s1);
    const __m512i hi0 = Hi(Hi(Hi(z, a[0], f.r0), a[1], f.s2), a[2], f.s1);
    const __m512i lo1 = Lo(Lo(Lo(z, a[0], f.r1), a[1], f.r0), a[2], f.s2);
    const __m512i hi1 = Hi(Hi(Hi(z, a[0], f.r1), a[1], f.r0), a[2], f.s2);
    const __m512i lo2 = Lo(Lo(Lo(z, a[0], f.r2), a[1], f.r1), a[2], f.r0);
    const __m512i hi2 = Hi(Hi(Hi(z, a[0], f.r2), a[1], f.r1), a[2], f.r0);
    // The high halves weigh 2^52, eight bits above the next limb; those of
    // the top limb weigh 2^140, which is 5 * 2^10 modulo the prime.
    d[0] = Add(lo0, Add(_mm512_slli_epi64(hi2, 12), _mm512_slli_epi64(hi2, 10)));
    d[1] = Add(lo1, _mm512_slli_epi64(hi0, 8));
    d[2] = Add(lo2, _mm512_slli_epi64(hi1, 8));
}

/** One carry pass: limbs 1 and 2 end within 44 and 42 bits, limb 0 below
 *  2^44 + 2^16. */
__attribute__((always_inline)) inline void CarryLanes(__m512i (&d)[3])
{
    const __m512i m44 = _mm512_set1_epi64(M44);
    __m512i c = _mm512_srli_epi64(d[0], 44);
    d[0] = _mm512_and_si512(d[0], m44);
    d[1] = Add(d[1], c);
    c = _mm512_srli_epi64(d[1], 44);
    d[1] = _mm512_and_si512(d[1], m44);
    d[2] = Add(d[2], c);
    c = _mm512_srli_epi64(d[2], 42);
    d[2] = _mm512_and_si512(d[2], _mm512_set1_epi64(M42));
    d[0] = Add(d[0], Add(c, _mm512_slli_epi64(c, 2)));
}

/** Limbs of eight consecutive 16-byte blocks, with 2^128 added. Unpacking
 *  works within 128-bit quarters, so the lanes hold blocks 0, 4, 1, 5, 2, 6,
 *  3, 7; only the final powers need to follow that order. */
__attribute__((always_inline)) inline void LoadBlocks(const std::byte* m, __m512i (&a)[3])
{
    const __m512i x = _mm512_loadu_si512(m);
    const __m512i y = _mm512_loadu_si512(m + 64);
    const __m512i lo = _mm512_unpacklo_epi64(x, y);
    const __m512i hi = _mm512_unpackhi_epi64(x, y);
    const __m512i m44 = _mm512_set1_epi64(M44);
    a[0] = _mm512_and_si512(lo, m44);
    a[1] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44);
    a[2] = _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(int64_t{1} << 40));
}

__attribute__((always_inline)) inline Factor Broadcast(const uint64_t* p)
{
    return {_mm512_set1_epi64(int64_t(p[0])), _mm512_set1_epi64(int64_t(p[1])), _mm512_set1_epi64(int64_t(p[2])),
            _mm512_set1_epi64(int64_t(p[1] * 20)), _mm512_set1_epi64(int64_t(p[2] * 20))};
}

/** The two sets of lanes, a step of sixteen blocks at a time, so that
 *  the steps can run beside other work. Blocks 16k to 16k + 7 go to the
 *  first set and 16k + 8 to 16k + 15 to the second, so that two
 *  independent chains fill the multipliers. */
struct Lanes {
    __m512i a[3], b[3];
    Factor f;

    /** The first sixteen blocks at m, with h (in limbs) added; p as in
     *  IfmaPowers, of which only p[8] (r^16) need be made yet. */
    __attribute__((always_inline)) void Begin(const uint64_t* h, const uint64_t (*p)[3], const std::byte* m)
    {
        LoadBlocks(m, a);
        LoadBlocks(m + 128, b);
#pragma GCC unroll 3
        for (int i = 0; i < 3; ++i) a[i] = Add(a[i], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, int64_t(h[i])));
        f = Broadcast(p[8]);
    }

    /** The next sixteen blocks at m. */
    __attribute__((always_inline)) void Step(const std::byte* m)
    {
        __m512i da[3], db[3];
        MulLanes(a, f, da);
        MulLanes(b, f, db);
        CarryLanes(da);
        CarryLanes(db);
        LoadBlocks(m, a);
        LoadBlocks(m + 128, b);
#pragma GCC unroll 3
        for (int i = 0; i < 3; ++i) {
            a[i] = Add(a[i], da[i]);
            b[i] = Add(b[i], db[i]);
        }
    }

    /** h (in limbs) after the blocks so far, from the whole IfmaPowers. */
    __attribute__((always_inline)) void End(const uint64_t (*p)[3], const uint64_t (*owed_table)[8], uint64_t* h)
    {
        // The first set is eight blocks ahead of the second: a r^8 + b
        // leaves one set, whose lane for block j still owes r^(8 - j).
        __m512i da[3];
        MulLanes(a, Broadcast(p[7]), da);
        CarryLanes(da);
#pragma GCC unroll 3
        for (int i = 0; i < 3; ++i) a[i] = Add(da[i], b[i]);
        const auto owed = [&](int i) { return _mm512_load_si512(owed_table[i]); };
        MulLanes(a, {owed(0), owed(1), owed(2), owed(3), owed(4)}, da);
        uint64_t d0 = uint64_t(_mm512_reduce_add_epi64(da[0]));
        uint64_t d1 = uint64_t(_mm512_reduce_add_epi64(da[1]));
        uint64_t d2 = uint64_t(_mm512_reduce_add_epi64(da[2]));
        uint64_t c = d0 >> 44; d0 &= M44;
        d1 += c; c = d1 >> 44; d1 &= M44;
        d2 += c; c = d2 >> 42; d2 &= M42;
        d0 += c * 5; c = d0 >> 44; d0 &= M44;
        d1 += c;
        h[0] = d0; h[1] = d1; h[2] = d2;
    }
};

} // namespace poly1305_ifma
} // namespace

#endif // QUENDAL_CRYPTO_POLY1305_IFMA_LANES_H
