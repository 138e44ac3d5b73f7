#ifndef QUENDAL_CRYPTO_POLY1305_LANES_H
#define QUENDAL_CRYPTO_POLY1305_LANES_H

// Poly1305 on several blocks at once, one block per 64-bit vector lane.
// Included only by the translation units built for one instruction-set
// extension each; everything here has internal linkage so that no code
// built for one extension is shared with another unit.

#include <support/cleanse.h>

#include <cstddef>
#include <cstdint>

namespace {
namespace poly1305_lanes {

using u128 = unsigned __int128;
constexpr uint64_t M26 = 0x3ffffff, M42 = 0x3ffffffffff, M44 = 0xfffffffffff;

/** out = a * b modulo 2^130 - 5 in the 44/44/42-bit limbs of the portable
 *  routine (each may be slightly over), partly reduced. */
__attribute__((always_inline)) inline void Mul44(const uint64_t* a, const uint64_t* b, uint64_t* out)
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

/** p[k] = r^(k + 1) for k < N, and p[N] = r^(2N): the powers owed by N
 *  lanes and the factor of a step over two sets of them. Each power is the
 *  product of two about half its size, so the chain stays short. */
template <size_t N>
inline void Powers(const uint64_t* r, uint64_t (&p)[N + 1][3])
{
    for (int i = 0; i < 3; ++i) p[0][i] = r[i];
    for (size_t e = 2; e <= N; ++e) Mul44(p[e / 2 - 1], p[e - e / 2 - 1], p[e - 1]);
    Mul44(p[N - 1], p[N - 1], p[N]);
}

/** What the AVX-512IFMA lanes multiply by, made a step at a time so that
 *  it can run beside other work: p[k] = r^(k + 1) for k < 8 and p[8] =
 *  r^16, and the powers r^8 ... r^1 the eight lanes still owe at the end,
 *  in their lane order (blocks 0, 4, 1, 5, 2, 6, 3, 7), as owed[i][lane]:
 *  limbs 0 to 2, then 20 times limbs 1 and 2. */
struct IfmaPowers {
    uint64_t p[9][3];
    alignas(64) uint64_t owed[5][8];

    static constexpr int STEPS{9};

    /** p[0] = r in limbs. */
    void Start(const uint64_t* r44)
    {
        for (int i = 0; i < 3; ++i) p[0][i] = r44[i];
    }

    /** Products r^(step + 2) for step < 7, r^16 at 7, the owed table at 8;
     *  the steps of Powers<8>, in its order. */
    __attribute__((always_inline)) void Step(int step)
    {
        if (step < 7) {
            const int e = step + 2;
            Mul44(p[e / 2 - 1], p[e - e / 2 - 1], p[e - 1]);
        } else if (step == 7) {
            Mul44(p[7], p[7], p[8]);
        } else {
            constexpr int ORDER[8] = {0, 4, 1, 5, 2, 6, 3, 7};
            for (int lane = 0; lane < 8; ++lane) {
                const uint64_t* q = p[7 - ORDER[lane]];
                owed[0][lane] = q[0];
                owed[1][lane] = q[1];
                owed[2][lane] = q[2];
                owed[3][lane] = q[1] * 20;
                owed[4][lane] = q[2] * 20;
            }
        }
    }
};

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

// The form in five 26-bit limbs, one per vector, so that the 32 x 32-bit
// vector products do the work. Ops supplies the unit's vector type V, its
// LANES, the lane operations, Load (the limbs of LANES consecutive blocks
// with 2^128 added, in the lane order Ops chooses), First (a value in the
// lane of the first block), Owed (limb i of the powers r^LANES ... r^1 that
// the lanes still owe, in the same order, from l[k] = r^(k + 1)) and Sum.

/** d = a * r in every lane, with s = 5 r. Limbs of a below 2^29 and of s
 *  below 2^29 keep each sum of five products below 2^61. */
template <typename Ops, typename V>
inline void MulLanes(const V (&a)[5], const V (&r)[5], const V (&s)[5], V (&d)[5])
{
    const auto add = Ops::Add;
    const auto mul = Ops::Mul;
    d[0] = add(add(add(mul(a[0], r[0]), mul(a[1], s[4])), add(mul(a[2], s[3]), mul(a[3], s[2]))), mul(a[4], s[1]));
    d[1] = add(add(add(mul(a[0], r[1]), mul(a[1], r[0])), add(mul(a[2], s[4]), mul(a[3], s[3]))), mul(a[4], s[2]));
    d[2] = add(add(add(mul(a[0], r[2]), mul(a[1], r[1])), add(mul(a[2], r[0]), mul(a[3], s[4]))), mul(a[4], s[3]));
    d[3] = add(add(add(mul(a[0], r[3]), mul(a[1], r[2])), add(mul(a[2], r[1]), mul(a[3], r[0]))), mul(a[4], s[4]));
    d[4] = add(add(add(mul(a[0], r[4]), mul(a[1], r[3])), add(mul(a[2], r[2]), mul(a[3], r[1]))), mul(a[4], r[0]));
}

/** Two interleaved carry chains; afterwards every limb is below 2^27. */
template <typename Ops, typename V>
inline void CarryLanes(V (&d)[5])
{
    const V mask = Ops::Set1(M26);
    const auto step = [&](int from, int to) {
        const V c = Ops::template Srli<26>(d[from]);
        d[from] = Ops::And(d[from], mask);
        // 2^130 is 5 modulo the prime.
        d[to] = Ops::Add(d[to], to == 0 ? Ops::Add(c, Ops::template Slli<2>(c)) : c);
    };
    step(0, 1);
    step(3, 4);
    step(1, 2);
    step(4, 0);
    step(2, 3);
    step(0, 1);
    step(3, 4);
}

/** The factor in every lane and five times it, limb by limb. */
template <typename Ops, typename V>
inline void Broadcast(const uint64_t* l, V (&r)[5], V (&s)[5])
{
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        r[i] = Ops::Set1(l[i]);
        s[i] = Ops::Set1(l[i] * 5);
    }
}

/** The multi-block contract of poly1305::MultiBlockFn: two sets of LANES
 *  lanes, 2 LANES blocks per step multiplied by r^(2 LANES); at the end the
 *  sets are joined with r^LANES and the lanes with the powers they owe.
 *  Returns 0 below min_blocks. */
template <typename Ops>
inline size_t Blocks26(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks, size_t min_blocks)
{
    using V = typename Ops::V;
    constexpr size_t LANES = Ops::LANES, STEP = 2 * LANES;
    if (blocks < min_blocks || blocks < STEP) return 0;
    const size_t n = blocks / STEP * STEP;

    uint64_t p[LANES + 1][3];
    Powers<LANES>(r, p);
    uint64_t l[LANES + 1][5], acc[5];
    for (size_t k = 0; k <= LANES; ++k) To26(p[k], l[k]);
    To26(h, acc);

    // The first set takes the first LANES blocks of each step, the second
    // the others, so that two independent chains fill the multipliers.
    V a[5], b[5], da[5], db[5], rv[5], sv[5];
    Ops::Load(m, a);
    Ops::Load(m + 16 * LANES, b);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) a[i] = Ops::Add(a[i], Ops::First(acc[i]));
    Broadcast<Ops>(l[LANES], rv, sv);
    for (size_t done = STEP; done < n; done += STEP) {
        MulLanes<Ops>(a, rv, sv, da);
        MulLanes<Ops>(b, rv, sv, db);
        CarryLanes<Ops>(da);
        CarryLanes<Ops>(db);
        Ops::Load(m + 16 * done, a);
        Ops::Load(m + 16 * (done + LANES), b);
#pragma GCC unroll 5
        for (int i = 0; i < 5; ++i) {
            a[i] = Ops::Add(a[i], da[i]);
            b[i] = Ops::Add(b[i], db[i]);
        }
    }
    // The first set is LANES blocks ahead of the second: a r^LANES + b
    // leaves one set, whose lane for block j still owes r^(LANES - j).
    Broadcast<Ops>(l[LANES - 1], rv, sv);
    MulLanes<Ops>(a, rv, sv, da);
    CarryLanes<Ops>(da);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        a[i] = Ops::Add(da[i], b[i]);
        rv[i] = Ops::Owed(l, i);
        sv[i] = Ops::Add(rv[i], Ops::template Slli<2>(rv[i]));
    }
    MulLanes<Ops>(a, rv, sv, da);
    // Each lane is below 2^61, so the sum of up to eight fits.
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) acc[i] = Ops::Sum(da[i]);
    Carry26(acc);
    From26(acc, h);
    // The powers of the one-time key stay secret.
    SecureZero(p, sizeof(p));
    SecureZero(l, sizeof(l));
    SecureZero(acc, sizeof(acc));
    return n;
}

} // namespace poly1305_lanes
} // namespace

#endif // QUENDAL_CRYPTO_POLY1305_LANES_H
