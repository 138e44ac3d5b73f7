/*
 * Computes the yespower hash, versions 0.5 and 1.0. Hash checks the parameters, grows the work
 * area if needed and splits it into B, V, XY and S; it derives B from the input, runs Mix over it
 * and makes the output from the result. Mix fills the S-boxes with Salsa20 mixes, fills V block by
 * block, then revisits V at places chosen by the data. The mixing code is compiled per version and
 * per Ops set, and both sets must agree bit for bit. PwxCtx carries the S-box state from the fill
 * into the random mix, so the order of mixes affects the result.
 */
#include <crypto/yespower/yespower.h>

#include <crypto/yespower/sha256.h>

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cerrno>
#include <cstdlib>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the work area is read as little-endian words");

namespace {

/** One 64-byte sub-block in working layout: word i is external word 5i mod 16. */
struct alignas(64) Blk {
    // d[k] holds working word 2k in its low half and 2k + 1 in its high half, so d[0] pairs
    // external words 0 and 5.
    uint64_t d[8];
};

/** Constants of one version, fixed at compile time so no inner loop tests it. */
template <uint32_t V>
struct Version;

template <>
struct Version<YESPOWER_0_5> {
    static constexpr int salsa_rounds = 8;
    static constexpr int pwx_rounds = 6;
    // Keeps a look-up offset a multiple of 16 and inside one S-box: the largest, 0xff0, plus 16
    // bytes is exactly sbox_bytes.
    static constexpr uint64_t smask = 0xff0;
    static constexpr size_t sbox_bytes = 4096;
    static constexpr size_t sboxes = 2;
    static constexpr bool writes_sboxes = false;
};

template <>
struct Version<YESPOWER_1_0> {
    static constexpr int salsa_rounds = 2;
    static constexpr int pwx_rounds = 3;
    // The largest offset, 0x7ff0, plus 16 bytes again ends exactly at sbox_bytes, so this mask and
    // the size must change together.
    static constexpr uint64_t smask = 0x7ff0;
    static constexpr size_t sbox_bytes = 32768;
    static constexpr size_t sboxes = 3;
    static constexpr bool writes_sboxes = true;
};

/** pwxform state of one call: S-box pointers, write offset and rotation. */
struct PwxCtx {
    uint8_t* S0;
    uint8_t* S1;
    // Null in version 0.5, which has two S-boxes and neither rotates nor writes them.
    uint8_t* S2;
    // Byte offset of the next write, a multiple of 64 and the same for both boxes written in a
    // call.
    size_t w;
};

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t Le32Dec(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

/** Salsa20 core (input added back) on a working-layout sub-block, in place. */
template <int ROUNDS>
[[gnu::always_inline]] inline void SalsaPortable(Blk& b)
{
    uint32_t w[16];
    std::memcpy(w, b.d, 64);
    uint32_t x[16];
    // Back to the standard Salsa20 order, so the rounds below use the usual indices: w[1] goes to
    // x[5], w[4] to x[4]. As 5 is odd, i to 5i mod 16 hits each word once.
    for (int i = 0; i < 16; ++i) x[(5 * i) & 15] = w[i];
    // One pass is a double round, first down the columns and then along the rows, so ROUNDS must
    // be even: 8 gives four passes, 2 gives one.
    for (int i = 0; i < ROUNDS; i += 2) {
        x[4] ^= Rotl(x[0] + x[12], 7);
        x[8] ^= Rotl(x[4] + x[0], 9);
        x[12] ^= Rotl(x[8] + x[4], 13);
        x[0] ^= Rotl(x[12] + x[8], 18);
        x[9] ^= Rotl(x[5] + x[1], 7);
        x[13] ^= Rotl(x[9] + x[5], 9);
        x[1] ^= Rotl(x[13] + x[9], 13);
        x[5] ^= Rotl(x[1] + x[13], 18);
        x[14] ^= Rotl(x[10] + x[6], 7);
        x[2] ^= Rotl(x[14] + x[10], 9);
        x[6] ^= Rotl(x[2] + x[14], 13);
        x[10] ^= Rotl(x[6] + x[2], 18);
        x[3] ^= Rotl(x[15] + x[11], 7);
        x[7] ^= Rotl(x[3] + x[15], 9);
        x[11] ^= Rotl(x[7] + x[3], 13);
        x[15] ^= Rotl(x[11] + x[7], 18);

        x[1] ^= Rotl(x[0] + x[3], 7);
        x[2] ^= Rotl(x[1] + x[0], 9);
        x[3] ^= Rotl(x[2] + x[1], 13);
        x[0] ^= Rotl(x[3] + x[2], 18);
        x[6] ^= Rotl(x[5] + x[4], 7);
        x[7] ^= Rotl(x[6] + x[5], 9);
        x[4] ^= Rotl(x[7] + x[6], 13);
        x[5] ^= Rotl(x[4] + x[7], 18);
        x[11] ^= Rotl(x[10] + x[9], 7);
        x[8] ^= Rotl(x[11] + x[10], 9);
        x[9] ^= Rotl(x[8] + x[11], 13);
        x[10] ^= Rotl(x[9] + x[8], 18);
        x[12] ^= Rotl(x[15] + x[14], 7);
        x[13] ^= Rotl(x[12] + x[15], 9);
        x[14] ^= Rotl(x[13] + x[12], 13);
        x[15] ^= Rotl(x[14] + x[13], 18);
    }
    // w still holds the input here, since the rounds worked on x alone.
    for (int i = 0; i < 16; ++i) w[i] += x[(5 * i) & 15];
    std::memcpy(b.d, w, 64);
}

inline void Xor(Blk& x, const Blk& a)
{
    for (int k = 0; k < 8; ++k) x.d[k] ^= a.d[k];
}

inline void Xor2(Blk& x, const Blk& a, const Blk& b)
{
    for (int k = 0; k < 8; ++k) x.d[k] ^= a.d[k] ^ b.d[k];
}

/** One lane step: both 64-bit halves multiplied, added to S0, XORed with S1. */
template <uint64_t SMASK>
[[gnu::always_inline]] inline void PwxLane(uint64_t& x0, uint64_t& x1, const uint8_t* __restrict S0, const uint8_t* __restrict S1)
{
    // Both look-up addresses come from x0 and must be taken before it is overwritten; x1 then uses
    // the second word of the same two entries. With x0 = 0x0000002000000013 the entries are at S0
    // + 16 and S1 + 32, and the product is 0x20 * 0x13 = 0x260.
    const uint64_t* p0 = reinterpret_cast<const uint64_t*>(S0 + (x0 & SMASK));
    const uint64_t* p1 = reinterpret_cast<const uint64_t*>(S1 + ((x0 >> 32) & SMASK));
    // The left factor is 64 bits wide, so the product of the two 32-bit halves is kept in full.
    x0 = ((x0 >> 32) * static_cast<uint32_t>(x0) + p0[0]) ^ p1[0];
    x1 = ((x1 >> 32) * static_cast<uint32_t>(x1) + p0[1]) ^ p1[1];
}

inline void Store16(uint8_t* dst, uint64_t a, uint64_t b)
{
    uint64_t* p = reinterpret_cast<uint64_t*>(dst);
    p[0] = a;
    p[1] = b;
}

/** pwxform of one sub-block. Version 1.0 writes each lane as it is made,
 *  so later look-ups in the same call read it, then rotates the S-boxes. */
template <uint32_t V>
[[gnu::always_inline]] inline void PwxformPortable(Blk& X, PwxCtx& ctx)
{
    using C = Version<V>;
    uint64_t x0 = X.d[0], x1 = X.d[1], x2 = X.d[2], x3 = X.d[3], x4 = X.d[4], x5 = X.d[5], x6 = X.d[6], x7 = X.d[7];
    uint8_t* S0 = ctx.S0;
    uint8_t* S1 = ctx.S1;
    if constexpr (C::writes_sboxes) {
        // A call writes 64 bytes from w on into each of S0 and S1: two 16-byte slots in the first
        // round, then one per later round. Lanes 0 and 2 go to S0, lanes 1 and 3 to S1.
        const size_t w = ctx.w;
        PwxLane<C::smask>(x0, x1, S0, S1);
        Store16(S0 + w, x0, x1);
        PwxLane<C::smask>(x2, x3, S0, S1);
        Store16(S1 + w, x2, x3);
        PwxLane<C::smask>(x4, x5, S0, S1);
        Store16(S0 + w + 16, x4, x5);
        PwxLane<C::smask>(x6, x7, S0, S1);
        Store16(S1 + w + 16, x6, x7);
        for (int r = 1; r < C::pwx_rounds; ++r) {
            PwxLane<C::smask>(x0, x1, S0, S1);
            // Round 1 fills the slot at w + 32 and round 2 the one at w + 48. Lanes 2 and 3 are
            // stored in the first round only.
            Store16(S0 + w + 16 * (r + 1), x0, x1);
            PwxLane<C::smask>(x2, x3, S0, S1);
            Store16(S1 + w + 16 * (r + 1), x2, x3);
            PwxLane<C::smask>(x4, x5, S0, S1);
            PwxLane<C::smask>(x6, x7, S0, S1);
        }
        // The offset wraps to the start of the box: 0x7fc0 + 64 is 0x8000, which the mask turns
        // into 0.
        ctx.w = (w + 64) & C::smask;
        // The resting box becomes S0, old S0 becomes S1 and old S1 rests, so three calls restore
        // the order. ctx.S2 has to be read before it is replaced; the locals keep the other two
        // pointers.
        ctx.S0 = ctx.S2;
        ctx.S2 = S1;
        ctx.S1 = S0;
    } else {
        for (int r = 0; r < C::pwx_rounds; ++r) {
            PwxLane<C::smask>(x0, x1, S0, S1);
            PwxLane<C::smask>(x2, x3, S0, S1);
            PwxLane<C::smask>(x4, x5, S0, S1);
            PwxLane<C::smask>(x6, x7, S0, S1);
        }
    }
    X.d[0] = x0;
    X.d[1] = x1;
    X.d[2] = x2;
    X.d[3] = x3;
    X.d[4] = x4;
    X.d[5] = x5;
    X.d[6] = x6;
    X.d[7] = x7;
}

// Declared ahead because PortableOps calls these mixes with itself as Ops, and they call back its
// Pwxform and Salsa.
template <uint32_t V, class Ops>
uint32_t PwxMixPortable(const Blk* __restrict P, const Blk* __restrict Q, Blk* __restrict O, size_t r, PwxCtx& ctx);
template <uint32_t V, class Ops>
uint32_t PwxMixSavePortable(Blk* __restrict X, Blk* __restrict Vj, size_t r, PwxCtx& ctx);

struct PortableOps {
    template <int ROUNDS>
    static void Salsa(Blk& b) { SalsaPortable<ROUNDS>(b); }
    template <uint32_t V>
    static void Pwxform(Blk& X, PwxCtx& ctx) { PwxformPortable<V>(X, ctx); }
    template <uint32_t V>
    static uint32_t PwxMix(const Blk* P, const Blk* Q, Blk* O, size_t r, PwxCtx& ctx)
    {
        return PwxMixPortable<V, PortableOps>(P, Q, O, r, ctx);
    }
    template <uint32_t V>
    static uint32_t PwxMixSave(Blk* X, Blk* Vj, size_t r, PwxCtx& ctx)
    {
        return PwxMixSavePortable<V, PortableOps>(X, Vj, r, ctx);
    }
};

#if defined(__SSE2__)
/** The same operations on 128-bit lanes: lane j of a working sub-block is
 *  words 4j..4j+3, which puts the Salsa20 diagonals in whole registers.
 *  The block mixes keep the running sub-block in registers throughout. */
struct Sse2Ops {
    struct Reg {
        __m128i x0, x1, x2, x3;
    };

    static inline Reg Load(const Blk& b)
    {
        // The aligned loads and stores rely on Blk's 64-byte alignment, which Hash provides for
        // the work area.
        const __m128i* p = reinterpret_cast<const __m128i*>(b.d);
        return {_mm_load_si128(p), _mm_load_si128(p + 1), _mm_load_si128(p + 2), _mm_load_si128(p + 3)};
    }
    static inline void Store(Blk& b, const Reg& x)
    {
        __m128i* p = reinterpret_cast<__m128i*>(b.d);
        _mm_store_si128(p, x.x0);
        _mm_store_si128(p + 1, x.x1);
        _mm_store_si128(p + 2, x.x2);
        _mm_store_si128(p + 3, x.x3);
    }
    static inline void XorIn(Reg& x, const Blk& b)
    {
        const __m128i* p = reinterpret_cast<const __m128i*>(b.d);
        x.x0 = _mm_xor_si128(x.x0, _mm_load_si128(p));
        x.x1 = _mm_xor_si128(x.x1, _mm_load_si128(p + 1));
        x.x2 = _mm_xor_si128(x.x2, _mm_load_si128(p + 2));
        x.x3 = _mm_xor_si128(x.x3, _mm_load_si128(p + 3));
    }
    static inline Reg XorOf(const Blk& a, const Blk& b)
    {
        Reg x = Load(a);
        XorIn(x, b);
        return x;
    }
    static inline void XorReg(Reg& x, const Reg& y)
    {
        x.x0 = _mm_xor_si128(x.x0, y.x0);
        x.x1 = _mm_xor_si128(x.x1, y.x1);
        x.x2 = _mm_xor_si128(x.x2, y.x2);
        x.x3 = _mm_xor_si128(x.x3, y.x3);
    }

    static inline __m128i Arx(__m128i out, __m128i a, __m128i b, int s)
    {
        // XORs in a + b rotated left by s. SSE2 has no 32-bit rotation, but the two shifted parts
        // share no bits, so XORing them in one after the other gives the same result.
        const __m128i t = _mm_add_epi32(a, b);
        out = _mm_xor_si128(out, _mm_slli_epi32(t, s));
        return _mm_xor_si128(out, _mm_srli_epi32(t, 32 - s));
    }

    template <int ROUNDS>
    [[gnu::always_inline]] static inline void SalsaReg(Reg& y)
    {
        __m128i X0 = y.x0, X1 = y.x1, X2 = y.x2, X3 = y.x3;
        for (int i = 0; i < ROUNDS; i += 2) {
            // The registers hold external words 0 5 10 15, 4 9 14 3, 8 13 2 7 and 12 1 6 11, so
            // each Arx does the same step in all four columns.
            X1 = Arx(X1, X0, X3, 7);
            X2 = Arx(X2, X1, X0, 9);
            X3 = Arx(X3, X2, X1, 13);
            X0 = Arx(X0, X3, X2, 18);
            // Turns the lanes so that rows line up: X1 becomes 3 4 9 14, X2 becomes 2 7 8 13 and
            // X3 becomes 1 6 11 12. X1 and X3 therefore swap roles in the row round, and the
            // shuffles at the end of the pass undo the turn.
            X1 = _mm_shuffle_epi32(X1, 0x93);
            X2 = _mm_shuffle_epi32(X2, 0x4E);
            X3 = _mm_shuffle_epi32(X3, 0x39);
            X3 = Arx(X3, X0, X1, 7);
            X2 = Arx(X2, X3, X0, 9);
            X1 = Arx(X1, X2, X3, 13);
            X0 = Arx(X0, X1, X2, 18);
            X1 = _mm_shuffle_epi32(X1, 0x39);
            X2 = _mm_shuffle_epi32(X2, 0x4E);
            X3 = _mm_shuffle_epi32(X3, 0x93);
        }
        y.x0 = _mm_add_epi32(X0, y.x0);
        y.x1 = _mm_add_epi32(X1, y.x1);
        y.x2 = _mm_add_epi32(X2, y.x2);
        y.x3 = _mm_add_epi32(X3, y.x3);
    }

    template <uint64_t SMASK>
    [[gnu::always_inline]] static inline __m128i Lane(__m128i X, const uint8_t* S0, const uint8_t* S1)
    {
        // Masks both offsets with a single AND; the low half then indexes S0 and the high half S1,
        // as in PwxLane.
        constexpr uint64_t mask2 = SMASK | SMASK << 32;
        const uint64_t x = static_cast<uint64_t>(_mm_cvtsi128_si64(X)) & mask2;
        const __m128i* p0 = reinterpret_cast<const __m128i*>(S0 + static_cast<uint32_t>(x));
        const __m128i* p1 = reinterpret_cast<const __m128i*>(S1 + (x >> 32));
        // 0xb1 swaps the 32-bit words within each 64-bit half, and the multiply takes the low word
        // of each half, so both halves get high times low at once.
        X = _mm_mul_epu32(_mm_shuffle_epi32(X, 0xb1), X);
        X = _mm_add_epi64(X, _mm_load_si128(p0));
        return _mm_xor_si128(X, _mm_load_si128(p1));
    }

    static inline void Put(uint8_t* dst, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(dst), v); }

    template <uint32_t V>
    [[gnu::always_inline]] static inline void PwxReg(Reg& x, PwxCtx& ctx)
    {
        using C = Version<V>;
        uint8_t* S0 = ctx.S0;
        uint8_t* S1 = ctx.S1;
        if constexpr (C::writes_sboxes) {
            // Look-ups and stores must interleave exactly as in PwxformPortable: a lane may read
            // bytes that the lane before it has just stored, and another order would change the
            // hash.
            const size_t w = ctx.w;
            x.x0 = Lane<C::smask>(x.x0, S0, S1);
            Put(S0 + w, x.x0);
            x.x1 = Lane<C::smask>(x.x1, S0, S1);
            Put(S1 + w, x.x1);
            x.x2 = Lane<C::smask>(x.x2, S0, S1);
            Put(S0 + w + 16, x.x2);
            x.x3 = Lane<C::smask>(x.x3, S0, S1);
            Put(S1 + w + 16, x.x3);
            for (int r = 1; r < C::pwx_rounds; ++r) {
                x.x0 = Lane<C::smask>(x.x0, S0, S1);
                Put(S0 + w + 16 * (r + 1), x.x0);
                x.x1 = Lane<C::smask>(x.x1, S0, S1);
                Put(S1 + w + 16 * (r + 1), x.x1);
                x.x2 = Lane<C::smask>(x.x2, S0, S1);
                x.x3 = Lane<C::smask>(x.x3, S0, S1);
            }
            ctx.w = (w + 64) & C::smask;
            ctx.S0 = ctx.S2;
            ctx.S2 = S1;
            ctx.S1 = S0;
        } else {
            for (int r = 0; r < C::pwx_rounds; ++r) {
                x.x0 = Lane<C::smask>(x.x0, S0, S1);
                x.x1 = Lane<C::smask>(x.x1, S0, S1);
                x.x2 = Lane<C::smask>(x.x2, S0, S1);
                x.x3 = Lane<C::smask>(x.x3, S0, S1);
            }
        }
    }

    template <int ROUNDS>
    static void Salsa(Blk& b)
    {
        Reg x = Load(b);
        SalsaReg<ROUNDS>(x);
        Store(b, x);
    }

    template <uint32_t V>
    static void Pwxform(Blk& b, PwxCtx& ctx)
    {
        Reg x = Load(b);
        PwxReg<V>(x, ctx);
        Store(b, x);
    }

    template <uint32_t V>
    static uint32_t PwxMix(const Blk* __restrict P, const Blk* __restrict Q, Blk* __restrict O, size_t r,
                           PwxCtx& ctx)
    {
        const size_t last = 2 * r - 1;
        // The chain starts from the last input sub-block, with Q's XORed in when there is one. Q
        // is null for the first steps of the sequential fill.
        Reg x = Q ? XorOf(P[last], Q[last]) : Load(P[last]);
        for (size_t i = 0; i < last; ++i) {
            XorIn(x, P[i]);
            if (Q) XorIn(x, Q[i]);
            PwxReg<V>(x, ctx);
            Store(O[i], x);
        }
        XorIn(x, P[last]);
        if (Q) XorIn(x, Q[last]);
        PwxReg<V>(x, ctx);
        // Only the last sub-block gets the Salsa20 rounds, after its pwxform.
        SalsaReg<Version<V>::salsa_rounds>(x);
        Store(O[last], x);
        return static_cast<uint32_t>(_mm_cvtsi128_si32(x.x0));
    }

    template <uint32_t V>
    static uint32_t PwxMixSave(Blk* __restrict X, Blk* __restrict Vj, size_t r, PwxCtx& ctx)
    {
        const size_t last = 2 * r - 1;
        // Has to be read before the loop writes to X or Vj. The loop stops short of the last
        // sub-block, so that one is still unchanged when it is processed below.
        Reg y = XorOf(X[last], Vj[last]);
        for (size_t i = 0; i < last; ++i) {
            // X[i] takes part here with its old value; it is overwritten with the chain's new
            // value at the end of the pass.
            const Reg t = XorOf(X[i], Vj[i]);
            Store(Vj[i], t);
            XorReg(y, t);
            PwxReg<V>(y, ctx);
            Store(X[i], y);
        }
        const Reg t = XorOf(X[last], Vj[last]);
        Store(Vj[last], t);
        XorReg(y, t);
        PwxReg<V>(y, ctx);
        SalsaReg<Version<V>::salsa_rounds>(y);
        Store(X[last], y);
        return static_cast<uint32_t>(_mm_cvtsi128_si32(y.x0));
    }
};
#endif

// The low half of d[0] is external word 0, the same in both layouts. The block mixes return this
// value themselves, so only the start of the random mix needs this function.
inline uint32_t Integerify(const Blk* B, size_t r) { return static_cast<uint32_t>(B[2 * r - 1].d[0]); }

/** Salsa20 block mix of the 128-byte block P (XOR Q when given) into O. */
template <uint32_t V, class Ops>
inline uint32_t SalsaMixXor(const Blk* __restrict P, const Blk* __restrict Q, Blk* __restrict O)
{
    constexpr int R = Version<V>::salsa_rounds;
    // Handles a block of two sub-blocks, which is r = 1. For that size the outputs are already in
    // their final order, so no reordering step follows.
    Blk X = P[1];
    if (Q) Xor(X, Q[1]);
    Xor(X, P[0]);
    if (Q) Xor(X, Q[0]);
    Ops::template Salsa<R>(X);
    O[0] = X;
    Xor(X, P[1]);
    if (Q) Xor(X, Q[1]);
    Ops::template Salsa<R>(X);
    O[1] = X;
    return static_cast<uint32_t>(X.d[0]);
}

/** pwxform block mix of P (XOR Q when given) into O; returns Integerify(O). */
template <uint32_t V, class Ops>
uint32_t PwxMixPortable(const Blk* __restrict P, const Blk* __restrict Q, Blk* __restrict O, size_t r, PwxCtx& ctx)
{
    const size_t last = 2 * r - 1;
    Blk X = P[last];
    if (Q) Xor(X, Q[last]);
    for (size_t i = 0; i < last; ++i) {
        if (Q) {
            Xor2(X, P[i], Q[i]);
        } else {
            Xor(X, P[i]);
        }
        Ops::template Pwxform<V>(X, ctx);
        O[i] = X;
    }
    if (Q) {
        Xor2(X, P[last], Q[last]);
    } else {
        Xor(X, P[last]);
    }
    Ops::template Pwxform<V>(X, ctx);
    Ops::template Salsa<Version<V>::salsa_rounds>(X);
    O[last] = X;
    return static_cast<uint32_t>(X.d[0]);
}

/** Storing step: V = X ^ V, then X = pwxform block mix of it. Returns Integerify(X). */
template <uint32_t V, class Ops>
uint32_t PwxMixSavePortable(Blk* __restrict X, Blk* __restrict Vj, size_t r, PwxCtx& ctx)
{
    // Same steps and order as Sse2Ops::PwxMixSave, on a Blk in memory instead of registers.
    const size_t last = 2 * r - 1;
    Blk Y = X[last];
    Xor(Y, Vj[last]);
    for (size_t i = 0; i < last; ++i) {
        Blk T = X[i];
        Xor(T, Vj[i]);
        Vj[i] = T;
        Xor(Y, T);
        Ops::template Pwxform<V>(Y, ctx);
        X[i] = Y;
    }
    Blk T = X[last];
    Xor(T, Vj[last]);
    Vj[last] = T;
    Xor(Y, T);
    Ops::template Pwxform<V>(Y, ctx);
    Ops::template Salsa<Version<V>::salsa_rounds>(Y);
    X[last] = Y;
    return static_cast<uint32_t>(Y.d[0]);
}

/** External (byte) layout to working layout, one sub-block. */
inline void ConvertIn(const uint8_t* src, Blk& dst)
{
    uint32_t e[16];
    for (int k = 0; k < 16; ++k) e[k] = Le32Dec(src + 4 * k);
    uint32_t w[16];
    // Working words 0 to 4 come from external words 0, 5, 10, 15 and 4; ConvertOut applies the
    // inverse mapping.
    for (int i = 0; i < 16; ++i) w[i] = e[(5 * i) & 15];
    std::memcpy(dst.d, w, 64);
}

inline void ConvertOut(const Blk& src, uint8_t* dst)
{
    uint32_t w[16];
    std::memcpy(w, src.d, 64);
    uint32_t e[16];
    for (int i = 0; i < 16; ++i) e[(5 * i) & 15] = w[i];
    std::memcpy(dst, e, 64);
}

/** Sequential fill of n blocks (r sub-block pairs each) from B, with the
 *  pwxform mixes when ctx is given, else the Salsa20 mixes (S-box fill). */
template <uint32_t V, class Ops, bool HAS_S>
void SequentialFill(uint8_t* B, size_t r, uint32_t n, Blk* Vt, Blk* XY, PwxCtx* ctx)
{
    // Sub-blocks per block. n must be at least 3, because blocks 1 and 2 are written
    // unconditionally and XY is filled only by the loop; the smallest n passed is 64.
    const size_t s = 2 * r;
    if constexpr (V == YESPOWER_0_5) {
        for (size_t i = 0; i < s; ++i) ConvertIn(B + 64 * i, Vt[i]);
    } else {
        // Only the first 128 bytes of B are input here. With r above 1 the rest of block 0 is
        // generated from them, 128 bytes per mix, and these mixes already advance the S-box state.
        ConvertIn(B, Vt[0]);
        ConvertIn(B + 64, Vt[1]);
        if constexpr (HAS_S) {
            for (size_t k = 1; k < r; ++k) Ops::template PwxMix<V>(&Vt[(k - 1) * 2], nullptr, &Vt[k * 2], 1, *ctx);
        }
    }

    auto mix = [&](const Blk* P, const Blk* Q, Blk* O) -> uint32_t {
        if constexpr (HAS_S) {
            return Ops::template PwxMix<V>(P, Q, O, r, *ctx);
        } else {
            return SalsaMixXor<V, Ops>(P, Q, O);
        }
    };

    mix(&Vt[0], nullptr, &Vt[s]);
    // Blocks 1 and 2 are made without a second input; from then on each block also takes in an
    // earlier one.
    uint32_t x = mix(&Vt[s], nullptr, &Vt[2 * s]);
    uint32_t p = 2;
    for (uint32_t t = 2; t < n; ++t) {
        // p is the largest power of two not above t, so the mask below picks evenly among the last
        // p blocks. For t = 5, p is 4 and j runs from 1 to 4. j never reaches t, so the two inputs
        // of the mix stay distinct, as __restrict needs.
        if (t == 2 * p) p *= 2;
        const uint32_t j = (x & (p - 1)) + (t - p);
        // Vt has room for n blocks only, so the result of the last step goes to XY.
        Blk* out = t + 1 < n ? &Vt[(t + 1) * s] : XY;
        x = mix(&Vt[t * s], &Vt[j * s], out);
    }
    // The S-box fill also ends here and so replaces the first 128 bytes of B, from which the fill
    // of V then starts.
    for (size_t i = 0; i < s; ++i) ConvertOut(XY[i], B + 64 * i);
}

/** Random mix: storing steps over V, then (version 0.5, odd a) two non-storing. */
template <uint32_t V, class Ops>
void RandomMix(uint8_t* B, size_t r, uint32_t N, uint32_t storing, uint32_t plain, Blk* Vt, Blk* XY, PwxCtx& ctx)
{
    const size_t s = 2 * r;
    Blk* X = XY;
    for (size_t i = 0; i < s; ++i) ConvertIn(B + 64 * i, X[i]);
    // N is a power of two, so the mask is a remainder modulo N.
    uint32_t j = Integerify(X, r) & (N - 1);
    // Two steps per pass, which is why Mix passes an even count.
    for (uint32_t k = 0; k < storing; k += 2) {
        j = Ops::template PwxMixSave<V>(X, &Vt[j * s], r, ctx) & (N - 1);
        j = Ops::template PwxMixSave<V>(X, &Vt[j * s], r, ctx) & (N - 1);
    }
    if (plain) {
        // The two steps go from X to Y and back, since this mix can't work in place; the result is
        // in X again for the conversion below.
        Blk* Y = XY + s;
        j = Ops::template PwxMix<V>(X, &Vt[j * s], Y, r, ctx) & (N - 1);
        Ops::template PwxMix<V>(Y, &Vt[j * s], X, r, ctx);
    }
    for (size_t i = 0; i < s; ++i) ConvertOut(X[i], B + 64 * i);
}

template <uint32_t V, class Ops>
void Mix(uint8_t* B, size_t r, uint32_t N, Blk* Vt, Blk* XY, uint8_t* S)
{
    using C = Version<V>;
    PwxCtx ctx{S, S + C::sbox_bytes, C::sboxes > 2 ? S + 2 * C::sbox_bytes : nullptr, 0};
    // A third of N, rounded up. N = 1024 gives 342, and both versions do 342 storing steps. N =
    // 2048 gives 683: version 0.5 does 682 storing and 2 plain steps, version 1.0 does 684 storing
    // ones.
    const uint32_t a = (N + 2) / 3;
    uint32_t storing, plain = 0;
    if constexpr (V == YESPOWER_0_5) {
        storing = a & ~1U;
        plain = (a & 1) ? 2 : 0;
    } else {
        storing = (a + 1) & ~1U;
    }
    // The S-boxes must be filled before ctx is first used. They are treated as blocks of 128 bytes
    // with r = 1, 64 blocks in version 0.5 and 768 in version 1.0, and stay in working layout.
    SequentialFill<V, Ops, false>(B, 1, C::sboxes * C::sbox_bytes / 128, reinterpret_cast<Blk*>(S), XY, nullptr);
    SequentialFill<V, Ops, true>(B, r, N, Vt, XY, &ctx);
    RandomMix<V, Ops>(B, r, N, storing, plain, Vt, XY, ctx);
}

struct Layout {
    size_t b, v, xy, s;
    size_t need() const { return b + v + xy + s; }
};

Layout LayoutOf(const YespowerParams& p)
{
    Layout l;
    l.b = size_t{128} * p.r;
    // A block is 2r sub-blocks of 64 bytes and V holds N blocks. For version 1.0 with N = 2048 and
    // r = 32 that is 4096 bytes for B and 8 MiB for V.
    l.v = l.b * p.N;
    if (p.version == YESPOWER_0_5) {
        // Version 0.5 needs a second block for the plain steps of the random mix.
        l.xy = 2 * l.b;
        l.s = Version<YESPOWER_0_5>::sboxes * Version<YESPOWER_0_5>::sbox_bytes;
    } else {
        l.xy = l.b + 64;
        l.s = Version<YESPOWER_1_0>::sboxes * Version<YESPOWER_1_0>::sbox_bytes;
    }
    return l;
}

bool ValidParams(const YespowerParams& p)
{
    if (p.version != YESPOWER_0_5 && p.version != YESPOWER_1_0) return false;
    if (p.N < 1024 || p.N > 512 * 1024) return false;
    if (p.r < 8 || p.r > 32) return false;
    // The index masks in the random mix only work for a power of two.
    if ((p.N & (p.N - 1)) != 0) return false;
    if (!p.personalisation && p.personalisation_length) return false;
    return true;
}

int Fail(uint8_t output[32])
{
    // Read as a 256-bit number this is the largest value, in either byte order.
    std::memset(output, 0xff, 32);
    return -1;
}

} // namespace

int yespower_init_local(YespowerLocal* local)
{
    // Has to run before the first hash, which reads area_size and may free allocation.
    local->allocation = nullptr;
    local->area = nullptr;
    local->allocation_size = 0;
    local->area_size = 0;
    return 0;
}

int yespower_release_local(YespowerLocal* local)
{
    std::free(local->allocation);
    // Resetting the fields makes a second release harmless and leaves local ready for another
    // hash.
    return yespower_init_local(local);
}

size_t yespower_region_need(const YespowerParams& params) { return LayoutOf(params).need(); }

namespace {

template <class Ops>
int Hash(YespowerLocal* local, const uint8_t* input, size_t input_length, const YespowerParams& params,
         uint8_t output[32])
{
    if (!ValidParams(params)) {
        errno = EINVAL;
        return Fail(output);
    }
    const Layout l = LayoutOf(params);
    const size_t need = l.need();
    // An area that is large enough is reused, so it grows but never shrinks. Its old contents are
    // not kept, as the hash builds all it reads anew. If allocation fails, local is left empty and
    // can be used again.
    if (local->area_size < need) {
        yespower_release_local(local);
        // Adding the alignment slack must not wrap around.
        if (need > SIZE_MAX - 63) {
            errno = ENOMEM;
            return Fail(output);
        }
        void* mem = std::malloc(need + 63);
        if (!mem) return Fail(output);
        local->allocation = mem;
        // Rounds up to the next multiple of 64: an address ending in 0x10 moves to 0x40. The
        // unrounded pointer is kept, since that is the one to free.
        local->area = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(mem) + 63) & ~uintptr_t{63});
        local->allocation_size = need;
        local->area_size = need;
    }
    // The region sizes are multiples of 64, so Vt, XY and S share the alignment of the base.
    uint8_t* B = static_cast<uint8_t*>(local->area);
    Blk* Vt = reinterpret_cast<Blk*>(B + l.b);
    Blk* XY = reinterpret_cast<Blk*>(B + l.b + l.v);
    uint8_t* S = B + l.b + l.v + l.xy;

    uint8_t h[32];
    yespower_sha256_buf(input, input_length, h);
    const uint8_t* pers = params.personalisation;
    const size_t perslen = params.personalisation_length;

    if (params.version == YESPOWER_0_5) {
        yespower_pbkdf2_sha256(h, 32, input, input_length, 1, B, l.b);
        // Saved now because Mix overwrites B. These 32 bytes replace the input's hash as the
        // password of the closing PBKDF2, whose salt is the mixed B.
        std::memcpy(h, B, 32);
        Mix<YESPOWER_0_5, Ops>(B, params.r, params.N, Vt, XY, S);
        yespower_pbkdf2_sha256(h, 32, B, l.b, 1, output, 32);
        // The pointer decides, not the length: here a personalisation of length 0 gives a
        // different output from a null one.
        if (pers) {
            uint8_t mac[32];
            yespower_hmac_sha256_buf(output, 32, pers, perslen, mac);
            yespower_sha256_buf(mac, 32, output);
        }
    } else {
        // The personalisation is the salt here, and null counts as empty. 128 bytes are enough, as
        // the sequential fill generates the rest of the first block.
        yespower_pbkdf2_sha256(h, 32, pers, pers ? perslen : 0, 1, B, 128);
        std::memcpy(h, B, 32);
        Mix<YESPOWER_1_0, Ops>(B, params.r, params.N, Vt, XY, S);
        // The key is the last sub-block of the mixed B, the message the 32 bytes saved before
        // mixing.
        yespower_hmac_sha256_buf(B + l.b - 64, 64, h, 32, output);
    }
    return 0;
}

} // namespace

int yespower(YespowerLocal* local, const uint8_t* input, size_t input_length, const YespowerParams& params,
             uint8_t output[32])
{
#if defined(__SSE2__)
    return Hash<Sse2Ops>(local, input, input_length, params, output);
#else
    return Hash<PortableOps>(local, input, input_length, params, output);
#endif
}

int yespower_portable(YespowerLocal* local, const uint8_t* input, size_t input_length, const YespowerParams& params,
                      uint8_t output[32])
{
    // Uses the portable operations even in an SSE2 build, where the two entry points can be
    // compared with each other.
    return Hash<PortableOps>(local, input, input_length, params, output);
}
