#ifndef QUENDAL_CRYPTO_POLY1305_WORDS_H
#define QUENDAL_CRYPTO_POLY1305_WORDS_H

// One Poly1305 block on the accumulator in two 64-bit words and a few top
// bits, and the moves between those words and 44-bit limbs, shared by the
// portable routine and the units that interleave it with other work;
// internal linkage, so that each unit builds its own copy.

#include <crypto/common.h>

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#ifdef __SIZEOF_INT128__
namespace {
namespace poly1305_words {

using u128 = unsigned __int128;

/** out = a + b + carry; returns the carry out. GCC makes poor code of
 *  128-bit additions, so on x86-64 this is one add-with-carry. */
inline unsigned AddCarry(unsigned carry, uint64_t a, uint64_t b, uint64_t& out)
{
#if defined(__x86_64__)
    unsigned long long o;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &o);
    out = o;
    return carry;
#else
    const u128 t = u128(a) + b + carry;
    out = uint64_t(t);
    return unsigned(t >> 64);
#endif
}

/** r from the first 16 key bytes, with the clamp applied: r0, r1 below
 *  2^60 and r1 a multiple of 4. */
inline void LoadR(const unsigned char* key, uint64_t& r0, uint64_t& r1)
{
    r0 = ReadLE64(key) & 0x0ffffffc0fffffff;
    r1 = ReadLE64(key + 8) & 0x0ffffffc0ffffffc;
}

/** The tag: h (h2 below 5) fully reduced modulo 2^130 - 5, plus s, modulo
 *  2^128 (the choice between h and h - p is made by a mask, not a branch). */
inline u128 Tag(uint64_t h0, uint64_t h1, uint64_t h2, u128 s)
{
    const u128 low = (u128(h1) << 64) | h0;
    // g = h + 5; h is at least p exactly when g reaches 2^130, and h - p is
    // then the low 128 bits of g.
    const u128 g = low + 5;
    const uint64_t g2 = h2 + (g < low);
    const u128 mask = u128(0) - (g2 >> 2);
    return ((g & mask) | (low & ~mask)) + s;
}

/** h = (h + block + hibit * 2^128) * r for the 16 bytes at m, with r in
 *  two words (r1 a multiple of 4) and s1 = r1 + r1 / 4. h2 comes in and
 *  goes out below 5. */
inline void Block(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t r0, uint64_t r1, uint64_t s1,
                  const unsigned char* m, uint64_t hibit)
{
    unsigned c = AddCarry(0, h0, ReadLE64(m), h0);
    c = AddCarry(c, h1, ReadLE64(m + 8), h1);
    h2 += c + hibit;

    // r1 * 2^128 = (r1 / 4) * 2^130 = s1 modulo the prime. h2 < 7 and r0,
    // s1 < 2^61: the products with h2 fit in 64 bits, and the sums d0 and
    // d1 below 2^127 need no carry out of their top.
    const u128 p00 = u128(h0) * r0, p11 = u128(h1) * s1, p01 = u128(h0) * r1, p10 = u128(h1) * r0;
    uint64_t d0 = uint64_t(p00), d0_hi = uint64_t(p00 >> 64);
    AddCarry(AddCarry(0, d0, uint64_t(p11), d0), d0_hi, uint64_t(p11 >> 64), d0_hi);
    uint64_t d1 = uint64_t(p01), d1_hi = uint64_t(p01 >> 64);
    AddCarry(AddCarry(0, d1, uint64_t(p10), d1), d1_hi, uint64_t(p10 >> 64), d1_hi);
    AddCarry(AddCarry(0, d1, h2 * s1, d1), d1_hi, 0, d1_hi);
    AddCarry(AddCarry(0, d1, d0_hi, d1), d1_hi, 0, d1_hi);
    const uint64_t d2 = h2 * r0 + d1_hi;

    // The bits from 2^130 up come back multiplied by 5.
    c = AddCarry(0, d0, (d2 & ~uint64_t{3}) + (d2 >> 2), h0);
    c = AddCarry(c, d1, 0, h1);
    h2 = (d2 & 3) + c;
}

/** The two words of r, or the three of h, in limbs of 44, 44 and 42 bits:
 *  the form of the multi-block routines and of general products. */
inline void To44(const uint64_t* x, size_t words, uint64_t* l)
{
    constexpr uint64_t MASK44 = 0xfffffffffff;
    l[0] = x[0] & MASK44;
    l[1] = ((x[0] >> 44) | (x[1] << 20)) & MASK44;
    l[2] = (x[1] >> 24) | (words > 2 ? x[2] << 40 : 0);
}

/** Moves the bits of h from 2^130 up back to the bottom (2^130 = 5 modulo
 *  the prime): h[2] ends at most 3, or 4 with h[1] and h[0] near 0. */
inline void Fold(uint64_t* h)
{
    const u128 t = u128(h[0]) + (h[2] >> 2) * 5;
    const u128 u = u128(h[1]) + uint64_t(t >> 64);
    h[0] = uint64_t(t);
    h[1] = uint64_t(u);
    h[2] = (h[2] & 3) + uint64_t(u >> 64);
}

/** h from limbs of 44, 44 and 42 bits (each may be somewhat over), folded. */
inline void From44(const uint64_t* l, uint64_t* h)
{
    const u128 low = u128(l[0]) + (u128(l[1]) << 44);
    const u128 high = (low >> 64) + (u128(l[2]) << 24);
    h[0] = uint64_t(low);
    h[1] = uint64_t(high);
    h[2] = uint64_t(high >> 64);
    Fold(h);
}

} // namespace poly1305_words
} // namespace
#endif

#endif // QUENDAL_CRYPTO_POLY1305_WORDS_H
