// Built with -mavx512f; only called after the processor was checked.
#if defined(__x86_64__)

// GCC 12 reports the undefined merge source inside its own 512-bit
// intrinsics as maybe uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <support/cleanse.h>

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Sixteen blocks at a time in two sets of eight lanes, each step multiplied
// by r^16; at the end the sets are joined with r^8 and the lanes with the
// powers they still owe, r^8 down to r. The accumulator is held in five
// 26-bit limbs, one per vector, each lane a 64-bit slot, so that the
// 32 x 32-bit vector products do the work. Everything but the entry point
// has internal linkage, so no code built for AVX-512 is shared with another
// unit.

namespace {

using u128 = unsigned __int128;
constexpr uint64_t M26 = 0x3ffffff, M42 = 0x3ffffffffff, M44 = 0xfffffffffff;

/** 44/44/42-bit limbs (each may be slightly over) to 26-bit limbs. */
inline void To26(const uint64_t* x, uint64_t* l)
{
    u128 v = u128(x[0]) + (u128(x[1]) << 44);
    l[0] = uint64_t(v) & M26; v >>= 26;
    l[1] = uint64_t(v) & M26; v >>= 26;
    v += u128(x[2]) << 36;
    l[2] = uint64_t(v) & M26; v >>= 26;
    l[3] = uint64_t(v) & M26; v >>= 26;
    l[4] = uint64_t(v);
}

/** 26-bit limbs (each may be slightly over) back to 44/44/42-bit limbs. */
inline void From26(const uint64_t* l, uint64_t* x)
{
    u128 v = u128(l[0]) + (u128(l[1]) << 26) + (u128(l[2]) << 52) + (u128(l[3]) << 78);
    x[0] = uint64_t(v) & M44; v >>= 44;
    v += u128(l[4]) << 60;
    x[1] = uint64_t(v) & M44; v >>= 44;
    x[2] = uint64_t(v);
}

/** Carries d through the limbs once, end to start, leaving each limb near 26 bits. */
inline void Carry26(uint64_t* d)
{
    uint64_t c;
    c = d[0] >> 26; d[0] &= M26; d[1] += c;
    c = d[1] >> 26; d[1] &= M26; d[2] += c;
    c = d[2] >> 26; d[2] &= M26; d[3] += c;
    c = d[3] >> 26; d[3] &= M26; d[4] += c;
    c = d[4] >> 26; d[4] &= M26; d[0] += c * 5;
    c = d[0] >> 26; d[0] &= M26; d[1] += c;
}

/** out = a * b modulo 2^130 - 5 in 44/44/42-bit limbs, partly reduced. */
inline void Mul44(const uint64_t* a, const uint64_t* b, uint64_t* out)
{
    // 2^132 = 20 modulo the prime.
    const uint64_t s1 = b[1] * 20, s2 = b[2] * 20;
    const u128 d0 = u128(a[0]) * b[0] + u128(a[1]) * s2 + u128(a[2]) * s1;
    u128 d1 = u128(a[0]) * b[1] + u128(a[1]) * b[0] + u128(a[2]) * s2;
    u128 d2 = u128(a[0]) * b[2] + u128(a[1]) * b[1] + u128(a[2]) * b[0];
    uint64_t c = uint64_t(d0 >> 44);
    out[0] = uint64_t(d0) & M44;
    d1 += c; c = uint64_t(d1 >> 44); out[1] = uint64_t(d1) & M44;
    d2 += c; c = uint64_t(d2 >> 42); out[2] = uint64_t(d2) & M42;
    out[0] += c * 5; c = out[0] >> 44; out[0] &= M44;
    out[1] += c;
}

inline __m512i Add(__m512i a, __m512i b) { return _mm512_add_epi64(a, b); }
inline __m512i Mul(__m512i a, __m512i b) { return _mm512_mul_epu32(a, b); }

/** d = a * r in every lane, with s = 5 r. Limbs of a below 2^29 and of s
 *  below 2^29 keep each sum of five products below 2^61. */
inline void MulLanes(const __m512i (&a)[5], const __m512i (&r)[5], const __m512i (&s)[5], __m512i (&d)[5])
{
    d[0] = Add(Add(Add(Mul(a[0], r[0]), Mul(a[1], s[4])), Add(Mul(a[2], s[3]), Mul(a[3], s[2]))), Mul(a[4], s[1]));
    d[1] = Add(Add(Add(Mul(a[0], r[1]), Mul(a[1], r[0])), Add(Mul(a[2], s[4]), Mul(a[3], s[3]))), Mul(a[4], s[2]));
    d[2] = Add(Add(Add(Mul(a[0], r[2]), Mul(a[1], r[1])), Add(Mul(a[2], r[0]), Mul(a[3], s[4]))), Mul(a[4], s[3]));
    d[3] = Add(Add(Add(Mul(a[0], r[3]), Mul(a[1], r[2])), Add(Mul(a[2], r[1]), Mul(a[3], r[0]))), Mul(a[4], s[4]));
    d[4] = Add(Add(Add(Mul(a[0], r[4]), Mul(a[1], r[3])), Add(Mul(a[2], r[2]), Mul(a[3], r[1]))), Mul(a[4], r[0]));
}

/** Two interleaved carry chains; afterwards every limb is below 2^27. */
inline void CarryLanes(__m512i (&d)[5])
{
    const __m512i mask = _mm512_set1_epi64(M26);
    const auto step = [&](int from, int to) {
        const __m512i c = _mm512_srli_epi64(d[from], 26);
        d[from] = _mm512_and_si512(d[from], mask);
        // 2^130 is 5 modulo the prime.
        d[to] = Add(d[to], to == 0 ? Add(c, _mm512_slli_epi64(c, 2)) : c);
    };
    step(0, 1);
    step(3, 4);
    step(1, 2);
    step(4, 0);
    step(2, 3);
    step(0, 1);
    step(3, 4);
}

/** Limbs of eight consecutive 16-byte blocks, with 2^128 added. Unpacking
 *  works within 128-bit quarters, so the lanes hold blocks 0, 4, 1, 5, 2, 6,
 *  3, 7; only the final powers need to follow that order. */
inline void LoadBlocks(const std::byte* m, __m512i (&a)[5])
{
    const __m512i x = _mm512_loadu_si512(m);
    const __m512i y = _mm512_loadu_si512(m + 64);
    const __m512i lo = _mm512_unpacklo_epi64(x, y);
    const __m512i hi = _mm512_unpackhi_epi64(x, y);
    const __m512i mask = _mm512_set1_epi64(M26);
    a[0] = _mm512_and_si512(lo, mask);
    a[1] = _mm512_and_si512(_mm512_srli_epi64(lo, 26), mask);
    a[2] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), mask);
    a[3] = _mm512_and_si512(_mm512_srli_epi64(hi, 14), mask);
    a[4] = _mm512_or_si512(_mm512_srli_epi64(hi, 40), _mm512_set1_epi64(1 << 24));
}

inline void Broadcast(const uint64_t* l, __m512i (&r)[5], __m512i (&s)[5])
{
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        r[i] = _mm512_set1_epi64(int64_t(l[i]));
        s[i] = _mm512_set1_epi64(int64_t(l[i] * 5));
    }
}

} // namespace

namespace poly1305_avx512 {

size_t Blocks(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks)
{
    // One step is the least: measured, even sixteen blocks repay the powers
    // of r against the portable routine.
    if (blocks < 16) return 0;
    const size_t n = blocks & ~size_t{15};

    // p[k] = r^(k + 1) for k < 8, and p[8] = r^16.
    uint64_t p[9][3];
    for (int i = 0; i < 3; ++i) p[0][i] = r[i];
    Mul44(r, r, p[1]);
    Mul44(p[1], r, p[2]);
    Mul44(p[1], p[1], p[3]);
    Mul44(p[3], r, p[4]);
    Mul44(p[3], p[1], p[5]);
    Mul44(p[3], p[2], p[6]);
    Mul44(p[3], p[3], p[7]);
    Mul44(p[7], p[7], p[8]);
    uint64_t l[9][5], acc[5];
    for (int k = 0; k < 9; ++k) To26(p[k], l[k]);
    To26(h, acc);

    // Blocks 16k to 16k + 7 in the first set and 16k + 8 to 16k + 15 in the
    // second, so that two independent chains fill the multipliers.
    __m512i a[5], b[5], da[5], db[5], rv[5], sv[5];
    LoadBlocks(m, a);
    LoadBlocks(m + 128, b);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) a[i] = Add(a[i], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, int64_t(acc[i])));
    Broadcast(l[8], rv, sv);
    for (size_t done = 16; done < n; done += 16) {
        MulLanes(a, rv, sv, da);
        MulLanes(b, rv, sv, db);
        CarryLanes(da);
        CarryLanes(db);
        LoadBlocks(m + 16 * done, a);
        LoadBlocks(m + 16 * done + 128, b);
#pragma GCC unroll 5
        for (int i = 0; i < 5; ++i) {
            a[i] = Add(a[i], da[i]);
            b[i] = Add(b[i], db[i]);
        }
    }
    // The first set is eight blocks ahead of the second: a r^8 + b leaves
    // one set, whose lane for block j still owes the factor r^(8 - j).
    Broadcast(l[7], rv, sv);
    MulLanes(a, rv, sv, da);
    CarryLanes(da);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        a[i] = Add(da[i], b[i]);
        // Lanes in block order 0, 4, 1, 5, 2, 6, 3, 7 (last argument first).
        rv[i] = _mm512_set_epi64(int64_t(l[0][i]), int64_t(l[4][i]), int64_t(l[1][i]), int64_t(l[5][i]),
                                 int64_t(l[2][i]), int64_t(l[6][i]), int64_t(l[3][i]), int64_t(l[7][i]));
        sv[i] = Add(rv[i], _mm512_slli_epi64(rv[i], 2));
    }
    MulLanes(a, rv, sv, da);
    // Each lane below 2^61, so the sum of eight fits.
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) acc[i] = uint64_t(_mm512_reduce_add_epi64(da[i]));
    Carry26(acc);
    From26(acc, h);
    // The powers of the one-time key stay secret.
    SecureZero(p, sizeof(p));
    SecureZero(l, sizeof(l));
    SecureZero(acc, sizeof(acc));
    return n;
}

} // namespace poly1305_avx512

#endif
