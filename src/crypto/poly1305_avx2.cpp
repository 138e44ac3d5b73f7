// Built with -mavx2; only called after the processor was checked.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Eight blocks at a time in two sets of four lanes: lane j accumulates the
// blocks whose index is j modulo 8, multiplied by r^8 per step; at the end
// the sets are joined with r^4 and the lanes with r^4, r^3, r^2 and r. The accumulator is held in
// five 26-bit limbs, one per vector, each lane a 64-bit slot, so that the
// 32 x 32-bit vector products do the work. Everything but the entry point
// has internal linkage, so no code built for AVX2 is shared with another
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

/** out = a * b modulo 2^130 - 5 in 44/44/42-bit limbs, partly reduced:
 *  nine products instead of the 25 of five 26-bit limbs. */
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

inline __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }
inline __m256i Mul(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }

/** d = a * r in every lane, with s = 5 r. */
inline void MulLanes(const __m256i (&a)[5], const __m256i (&r)[5], const __m256i (&s)[5], __m256i (&d)[5])
{
    d[0] = Add(Add(Add(Mul(a[0], r[0]), Mul(a[1], s[4])), Add(Mul(a[2], s[3]), Mul(a[3], s[2]))), Mul(a[4], s[1]));
    d[1] = Add(Add(Add(Mul(a[0], r[1]), Mul(a[1], r[0])), Add(Mul(a[2], s[4]), Mul(a[3], s[3]))), Mul(a[4], s[2]));
    d[2] = Add(Add(Add(Mul(a[0], r[2]), Mul(a[1], r[1])), Add(Mul(a[2], r[0]), Mul(a[3], s[4]))), Mul(a[4], s[3]));
    d[3] = Add(Add(Add(Mul(a[0], r[3]), Mul(a[1], r[2])), Add(Mul(a[2], r[1]), Mul(a[3], r[0]))), Mul(a[4], s[4]));
    d[4] = Add(Add(Add(Mul(a[0], r[4]), Mul(a[1], r[3])), Add(Mul(a[2], r[2]), Mul(a[3], r[1]))), Mul(a[4], r[0]));
}

/** Two interleaved carry chains; afterwards every limb is below 2^27. */
inline void CarryLanes(__m256i (&d)[5])
{
    const __m256i mask = _mm256_set1_epi64x(M26);
    const auto step = [&](int from, int to) {
        const __m256i c = _mm256_srli_epi64(d[from], 26);
        d[from] = _mm256_and_si256(d[from], mask);
        // 2^130 is 5 modulo the prime.
        d[to] = Add(d[to], to == 0 ? Add(c, _mm256_slli_epi64(c, 2)) : c);
    };
    step(0, 1);
    step(3, 4);
    step(1, 2);
    step(4, 0);
    step(2, 3);
    step(0, 1);
    step(3, 4);
}

/** Limbs of four consecutive 16-byte blocks, block j in lane j, with 2^128 added. */
inline void LoadBlocks(const std::byte* m, __m256i (&a)[5])
{
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
    // Unpacking works within 128-bit halves: lanes come out as blocks 0, 2, 1, 3.
    const __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(x, y), 0xd8);
    const __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(x, y), 0xd8);
    const __m256i mask = _mm256_set1_epi64x(M26);
    a[0] = _mm256_and_si256(lo, mask);
    a[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
    a[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask);
    a[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
    a[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24));
}

uint64_t SumLanes(__m256i v)
{
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_extract_epi64(s, 1));
}

} // namespace

namespace poly1305_avx2 {

size_t Blocks(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks)
{
    // Below this the powers of r cost more than the lanes save.
    if (blocks < 32) return 0;
    const size_t n = blocks & ~size_t{7};

    // Two sets of four lanes, blocks 8k to 8k + 3 in the first and 8k + 4 to
    // 8k + 7 in the second, so that two independent chains fill the
    // multipliers; each step multiplies by r^8.
    uint64_t p2[3], p3[3], p4[3], p8[3];
    Mul44(r, r, p2);
    Mul44(p2, r, p3);
    Mul44(p2, p2, p4);
    Mul44(p4, p4, p8);
    uint64_t r1[5], r2[5], r3[5], r4[5], r8[5], acc[5];
    To26(r, r1);
    To26(p2, r2);
    To26(p3, r3);
    To26(p4, r4);
    To26(p8, r8);
    To26(h, acc);

    __m256i a[5], b[5], da[5], db[5], rv[5], sv[5];
    LoadBlocks(m, a);
    LoadBlocks(m + 64, b);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        a[i] = Add(a[i], _mm256_set_epi64x(0, 0, 0, int64_t(acc[i])));
        rv[i] = _mm256_set1_epi64x(int64_t(r8[i]));
        sv[i] = _mm256_set1_epi64x(int64_t(r8[i] * 5));
    }
    for (size_t done = 8; done < n; done += 8) {
        MulLanes(a, rv, sv, da);
        MulLanes(b, rv, sv, db);
        CarryLanes(da);
        CarryLanes(db);
        LoadBlocks(m + 16 * done, a);
        LoadBlocks(m + 16 * done + 64, b);
#pragma GCC unroll 5
        for (int i = 0; i < 5; ++i) {
            a[i] = Add(a[i], da[i]);
            b[i] = Add(b[i], db[i]);
        }
    }
    // The first set is four blocks ahead of the second: a r^4 + b leaves one
    // set, whose lane j still owes the factor r^(4 - j).
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        rv[i] = _mm256_set1_epi64x(int64_t(r4[i]));
        sv[i] = _mm256_set1_epi64x(int64_t(r4[i] * 5));
    }
    MulLanes(a, rv, sv, da);
    CarryLanes(da);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        a[i] = Add(da[i], b[i]);
        rv[i] = _mm256_set_epi64x(int64_t(r1[i]), int64_t(r2[i]), int64_t(r3[i]), int64_t(r4[i]));
        sv[i] = _mm256_set_epi64x(int64_t(r1[i] * 5), int64_t(r2[i] * 5), int64_t(r3[i] * 5), int64_t(r4[i] * 5));
    }
    MulLanes(a, rv, sv, da);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) acc[i] = SumLanes(da[i]);
    Carry26(acc);
    From26(acc, h);
    return n;
}

} // namespace poly1305_avx2

#endif
