// Built with -mavx512f -mavx512ifma; only called after the processor was checked.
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

// Sixteen blocks at a time in two sets of eight lanes, as the AVX-512F form
// does, but in the 44/44/42-bit limbs of the portable routine: the 52-bit
// multiply-adds give each product as its low 52 bits and the bits above, so
// nine products per block take eighteen instructions and no limb conversion.
// Everything but the entry point has internal linkage, so no code built for
// AVX-512 is shared with another unit.

namespace {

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
inline void MulLanes(const __m512i (&a)[3], const Factor& f, __m512i (&d)[3])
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
inline void CarryLanes(__m512i (&d)[3])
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
inline void LoadBlocks(const std::byte* m, __m512i (&a)[3])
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

Factor Broadcast(const uint64_t* p)
{
    return {_mm512_set1_epi64(int64_t(p[0])), _mm512_set1_epi64(int64_t(p[1])), _mm512_set1_epi64(int64_t(p[2])),
            _mm512_set1_epi64(int64_t(p[1] * 20)), _mm512_set1_epi64(int64_t(p[2] * 20))};
}

} // namespace

namespace poly1305_avx512ifma {

size_t BlocksWithPowers(uint64_t* h, const uint64_t (*p)[3], const uint64_t (*owed_table)[8], const std::byte* m,
                        size_t blocks)
{
    if (blocks < 16) return 0;
    const size_t n = blocks & ~size_t{15};

    // Blocks 16k to 16k + 7 in the first set and 16k + 8 to 16k + 15 in the
    // second, so that two independent chains fill the multipliers.
    __m512i a[3], b[3], da[3], db[3];
    LoadBlocks(m, a);
    LoadBlocks(m + 128, b);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) a[i] = Add(a[i], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, int64_t(h[i])));
    Factor f = Broadcast(p[8]);
    for (size_t done = 16; done < n; done += 16) {
        MulLanes(a, f, da);
        MulLanes(b, f, db);
        CarryLanes(da);
        CarryLanes(db);
        LoadBlocks(m + 16 * done, a);
        LoadBlocks(m + 16 * done + 128, b);
#pragma GCC unroll 3
        for (int i = 0; i < 3; ++i) {
            a[i] = Add(a[i], da[i]);
            b[i] = Add(b[i], db[i]);
        }
    }
    // The first set is eight blocks ahead of the second: a r^8 + b leaves
    // one set, whose lane for block j still owes the factor r^(8 - j).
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
    return n;
}

size_t Blocks(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks)
{
    // One step is the least: measured, even sixteen blocks repay the powers
    // of r against the portable routine.
    if (blocks < 16) return 0;
    poly1305_lanes::IfmaPowers k;
    k.Start(r);
    for (int step = 0; step < poly1305_lanes::IfmaPowers::STEPS; ++step) k.Step(step);
    const size_t n = BlocksWithPowers(h, k.p, k.owed, m, blocks);
    // The powers of the one-time key stay secret.
    SecureZero(&k, sizeof(k));
    return n;
}

} // namespace poly1305_avx512ifma

#endif
