/*
 * Runs SHA-256d on several messages at once by keeping the same state word of every message in one
 * vector, so one pass through the rounds advances all lanes together. Two drivers sit on the
 * shared round helpers: DoubleHash64 writes all 192 rounds out by hand and takes 64-byte inputs,
 * while DoubleHash80 goes through CompressWords and varies only a counter in the last message
 * word. Both turn message bytes into host-order words first, compute purely on words, and swap
 * back to big-endian only in Store. Nothing is shared between calls; all state lives in local
 * vectors. The vector type V picks the lane count, and its elements must be uint32_t, because the
 * shifts and wrapping additions rely on unsigned 32-bit arithmetic.
 */
#ifndef QUENDAL_CRYPTO_SHA256_MULTIWAY_H
#define QUENDAL_CRYPTO_SHA256_MULTIWAY_H

// Many-lane 64-byte double SHA-256 on GCC vector types: lane j hashes the
// input at in + 64*j. Included only by the translation units built for one
// instruction-set extension each; everything here has internal linkage so
// that no code built for one extension is shared with another unit.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
namespace multiway {

// Number of 32-bit elements in V, which is also the number of messages per pass: a 32-byte vector
// gives 8, a 64-byte vector gives 16.
template <typename V>
constexpr size_t LANES = sizeof(V) / sizeof(uint32_t);

// Puts the same 32-bit value in every lane, for constants that all messages share.
template <typename V>
inline V K(uint32_t x)
{
    // Adding a scalar to a vector applies it to each element, so starting from zero makes this a
    // broadcast.
    V v{};
    return v + x;
}

// Rotates each lane right. n must stay within 1 to 31: with n == 0 the left shift would be by the
// full 32 bits, which is undefined.
template <typename V> inline V Rotr(V x, int n) { return (x >> n) | (x << (32 - n)); }
// Bitwise choice without a NOT: where a bit of x is 1 the result takes y, otherwise z. With
// x=1100, y=1010, z=0110, y^z is 1100, the AND leaves 1100, and the XOR with z gives 1010: the top
// two bits of y and the low two of z.
template <typename V> inline V Ch(V x, V y, V z) { return z ^ (x & (y ^ z)); }
// The capital-S pair mixes the working state inside Round and uses three rotations. The lower-case
// pair below serves the message schedule and ends in a plain shift, so the names differ only in
// case but are not interchangeable.
template <typename V> inline V Sigma0(V x) { return Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22); }
template <typename V> inline V Sigma1(V x) { return Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25); }
// The last term is a shift, not a rotation: the low bits fall off. Turning it into Rotr would
// change every schedule word from the 17th on.
template <typename V> inline V sigma0(V x) { return Rotr(x, 7) ^ Rotr(x, 18) ^ (x >> 3); }
template <typename V> inline V sigma1(V x) { return Rotr(x, 17) ^ Rotr(x, 19) ^ (x >> 10); }

// Maj(a, b, c) as b ^ ((a ^ b) & (b ^ c)), carrying a ^ b into the next
// round, where it is b ^ c.
template <typename V>
inline void Round(V a, V b, V, V& d, V e, V f, V g, V& h, V kw, V& bc)
{
    // Must be computed before h is overwritten below. kw is the round constant plus the schedule
    // word, already added by the caller, which lets known words be folded into the constant.
    const V t1 = h + Sigma1(e) + Ch(e, f, g) + kw;
    // The next round's b and c are this round's a and b, so this value is exactly the b ^ c that
    // round will need.
    const V ab = a ^ b;
    // Reads bc as left by the previous round, so the caller must seed it with b ^ c before the
    // first round of each compression. If a equals b or b equals c the AND clears the bit and b
    // stands; otherwise a equals c and b is flipped to their value, which is the majority.
    const V t2 = Sigma0(a) + (b ^ (ab & bc));
    bc = ab;
    // Only two of the eight words change in a round: d becomes the new e and h the new a. The
    // other six just change roles, which the caller expresses by shifting the argument order
    // instead of moving data.
    d += t1;
    h = t1 + t2;
}

// Big-endian word i of every lane's 64-byte input.
template <typename V>
inline V Load(const unsigned char* in, int i)
{
    // Left uninitialized because the loop sets every lane.
    V v;
    #pragma GCC unroll 16
    for (size_t j = 0; j < LANES<V>; ++j) {
        uint32_t x;
        // memcpy permits any alignment of the input. The offset picks the lane first, then the
        // word: lane 3, word 5 is read from byte 64*3 + 4*5 = 212.
        std::memcpy(&x, in + 64 * j + 4 * i, 4);
        // SHA-256 reads words big-endian while x86 loads them little-endian, hence the swap.
        v[j] = __builtin_bswap32(x);
    }
    return v;
}

// Writes digest word i of every lane. Digests are 32 bytes apart, half the input spacing, so lane
// 3, word 5 goes to byte 32*3 + 4*5 = 116.
template <typename V>
inline void Store(unsigned char* out, int i, V v)
{
    #pragma GCC unroll 16
    for (size_t j = 0; j < LANES<V>; ++j) {
        // Back to big-endian byte order, the inverse of the swap in Load.
        const uint32_t x = __builtin_bswap32(v[j]);
        std::memcpy(out + 32 * j + 4 * i, &x, 4);
    }
}

// Writes SHA-256d of each lane's 64 input bytes. All input is read before
// any output is written, so out may equal in.
template <typename V>
void DoubleHash64(unsigned char* out, const unsigned char* in)
{
    // The SHA-256 initial state, kept in constants because it is needed four times: to start each
    // of the two hashes, and to be added back after the first block and at the end.
    const V i0 = K<V>(0x6a09e667ul), i1 = K<V>(0xbb67ae85ul), i2 = K<V>(0x3c6ef372ul), i3 = K<V>(0xa54ff53aul);
    const V i4 = K<V>(0x510e527ful), i5 = K<V>(0x9b05688cul), i6 = K<V>(0x1f83d9abul), i7 = K<V>(0x5be0cd19ul);
    V a = i0, b = i1, c = i2, d = i3, e = i4, f = i5, g = i6, h = i7;
    // A sliding window over the 64 schedule words: from round 16 on, each new word replaces the
    // one sixteen rounds older.
    V w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;
    V bc = b ^ c;

    // First hash, block 1: the input.
    Round(a, b, c, d, e, f, g, h, K<V>(0x428a2f98) + (w0 = Load<V>(in, 0)), bc);
    // Each call shifts the eight names by one place, since the previous round left its new a in h
    // and its new e in d. After eight rounds the names line up again, so every group of eight
    // calls has the same pattern.
    Round(h, a, b, c, d, e, f, g, K<V>(0x71374491) + (w1 = Load<V>(in, 1)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0xb5c0fbcf) + (w2 = Load<V>(in, 2)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0xe9b5dba5) + (w3 = Load<V>(in, 3)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x3956c25b) + (w4 = Load<V>(in, 4)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x59f111f1) + (w5 = Load<V>(in, 5)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x923f82a4) + (w6 = Load<V>(in, 6)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0xab1c5ed5) + (w7 = Load<V>(in, 7)), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0xd807aa98) + (w8 = Load<V>(in, 8)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x12835b01) + (w9 = Load<V>(in, 9)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x243185be) + (w10 = Load<V>(in, 10)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x550c7dc3) + (w11 = Load<V>(in, 11)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x72be5d74) + (w12 = Load<V>(in, 12)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x80deb1fe) + (w13 = Load<V>(in, 13)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x9bdc06a7) + (w14 = Load<V>(in, 14)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0xc19bf174) + (w15 = Load<V>(in, 15)), bc);
    // Round 16 onward: the += keeps the word from sixteen rounds back as one term and adds those
    // from 2, 7 and 15 rounds back. Here w0 turns from word 0 into word 16, using words 14, 9 and
    // 1.
    Round(a, b, c, d, e, f, g, h, K<V>(0xe49b69c1) + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0xefbe4786) + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    // From here updated words feed later ones: w0 already holds word 16 when word 18 is formed.
    // The lines therefore cannot be reordered, nor any update skipped.
    Round(g, h, a, b, c, d, e, f, K<V>(0x0fc19dc6) + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x240ca1cc) + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x2de92c6f) + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x4a7484aa) + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x5cb0a9dc) + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x76f988da) + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0x983e5152) + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0xa831c66d) + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0xb00327c8) + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0xbf597fc7) + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0xc6e00bf3) + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0xd5a79147) + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x06ca6351) + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x14292967) + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    // Second lap over the window, rounds 32 to 47; all sixteen variables now hold words 16 to 31.
    Round(a, b, c, d, e, f, g, h, K<V>(0x27b70a85) + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x2e1b2138) + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x4d2c6dfc) + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x53380d13) + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x650a7354) + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x766a0abb) + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x81c2c92e) + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x92722c85) + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0xa2bfe8a1) + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0xa81a664b) + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0xc24b8b70) + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0xc76c51a3) + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0xd192e819) + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0xd6990624) + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0xf40e3585) + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x106aa070) + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    // Third and last lap, rounds 48 to 63.
    Round(a, b, c, d, e, f, g, h, K<V>(0x19a4c116) + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x1e376c08) + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x2748774c) + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x34b0bcb5) + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x391c0cb3) + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x4ed8aa4a) + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x5b9cca4f) + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x682e6ff3) + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0x748f82ee) + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x78a5636f) + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x84c87814) + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x8cc70208) + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x90befffa) + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0xa4506ceb) + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0xbef9a3f7) + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0xc67178f2) + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    // Adds the state from before the block, as SHA-256 requires after every compression. 64 rounds
    // is a multiple of eight, so each name is back in its own place.
    a += i0;
    b += i1;
    c += i2;
    d += i3;
    e += i4;
    f += i5;
    g += i6;
    h += i7;
    // Saves the state after block 1: the next 64 rounds overwrite a to h, and this value must be
    // added back after them.
    const V t0 = a, t1 = b, t2 = c, t3 = d, t4 = e, t5 = f, t6 = g, t7 = h;

    // First hash, block 2: the fixed padding block, schedule folded in.
    bc = b ^ c;
    // The padding of a 64-byte message is the same for every input, so each constant here is round
    // constant plus schedule word. Word 0 is 0x80000000, the end marker, and 0x428a2f98 +
    // 0x80000000 = 0xc28a2f98. Words 1 to 14 are zero, which leaves the next fourteen constants
    // unchanged.
    Round(a, b, c, d, e, f, g, h, K<V>(0xc28a2f98), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x71374491), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0xb5c0fbcf), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0xe9b5dba5), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x3956c25b), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x59f111f1), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x923f82a4), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0xab1c5ed5), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0xd807aa98), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x12835b01), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x243185be), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x550c7dc3), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x72be5d74), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x80deb1fe), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x9bdc06a7), bc);
    // Word 15 is the message length in bits, 64 * 8 = 0x200, so 0xc19bf174 becomes 0xc19bf374.
    Round(b, c, d, e, f, g, h, a, K<V>(0xc19bf374), bc);
    // The expanded words are folded in as well. Word 16 reduces to word 0, giving 0xe49b69c1 +
    // 0x80000000 = 0x649b69c1 modulo 2^32. Word 17 is sigma1(0x200) = 0x01400000, which turns
    // 0xefbe4786 into 0xf0fe4786 on the next line.
    Round(a, b, c, d, e, f, g, h, K<V>(0x649b69c1), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0xf0fe4786), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x0fe1edc6), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x240cf254), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x4fe9346f), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x6cc984be), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x61b9411e), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x16f988fa), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0xf2c65152), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0xa88e5a6d), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0xb019fc65), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0xb9d99ec7), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x9a1231c3), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0xe70eeaa0), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0xfdb1232b), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0xc7353eb0), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0x3069bad5), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0xcb976d5f), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x5a0f118f), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0xdc1eeefd), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x0a35b689), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0xde0b7a04), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x58f4ca9d), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0xe15d5b16), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0x007f3e86), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x37088980), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0xa507ea32), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x6fab9537), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x17406110), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x0d8cd6f1), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0xcdaa3b6d), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0xc0bbbe37), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0x83613bda), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0xdb48a363), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x0b02e931), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x6fd15ca7), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x521afaca), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x31338431), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x6ed41a95), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x6d437890), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0xc39c91f2), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x9eccabbd), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0xb5c9a0e6), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x532fb63c), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0xd2c741c6), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x07237ea3), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0xa4954b68), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x4c191d76), bc);
    // The first digest goes straight into the schedule window as the second message. No byte
    // swapping is needed: writing the words out big-endian and loading them again would give the
    // same values.
    w0 = a + t0;
    w1 = b + t1;
    w2 = c + t2;
    w3 = d + t3;
    w4 = e + t4;
    w5 = f + t5;
    w6 = g + t6;
    w7 = h + t7;

    // Second hash: the digest and its padding.
    w8 = K<V>(0x80000000ul);
    // These still hold schedule words of the first block and must be cleared: the rounds just
    // below do not read them, but the expansion from round 16 on does.
    w9 = w10 = w11 = w12 = w13 = w14 = V{};
    // Length of the second message in bits: 32 bytes * 8 = 256.
    w15 = K<V>(0x100);
    // The second hash is independent of the first, so it starts again from the initial state, and
    // bc has to be seeded anew to match.
    a = i0, b = i1, c = i2, d = i3, e = i4, f = i5, g = i6, h = i7;
    bc = b ^ c;
    Round(a, b, c, d, e, f, g, h, K<V>(0x428a2f98) + w0, bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x71374491) + w1, bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0xb5c0fbcf) + w2, bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0xe9b5dba5) + w3, bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x3956c25b) + w4, bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x59f111f1) + w5, bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x923f82a4) + w6, bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0xab1c5ed5) + w7, bc);
    // Words 8 to 15 are known padding and are folded into the constants: 0xd807aa98 + 0x80000000
    // wraps to 0x5807aa98 here, and the last of these eight gains 0x100. The six between them add
    // zero.
    Round(a, b, c, d, e, f, g, h, K<V>(0x5807aa98), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x12835b01), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x243185be), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x550c7dc3), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x72be5d74), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x80deb1fe), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x9bdc06a7), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0xc19bf274), bc);
    // From here the words depend on the digest, so the schedule is computed at run time again,
    // starting from the full window including the padding in w8 to w15.
    Round(a, b, c, d, e, f, g, h, K<V>(0xe49b69c1) + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0xefbe4786) + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x0fc19dc6) + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x240ca1cc) + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x2de92c6f) + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x4a7484aa) + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x5cb0a9dc) + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x76f988da) + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0x983e5152) + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0xa831c66d) + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0xb00327c8) + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0xbf597fc7) + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0xc6e00bf3) + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0xd5a79147) + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x06ca6351) + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x14292967) + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0x27b70a85) + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x2e1b2138) + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x4d2c6dfc) + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x53380d13) + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x650a7354) + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x766a0abb) + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x81c2c92e) + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x92722c85) + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0xa2bfe8a1) + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0xa81a664b) + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0xc24b8b70) + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0xc76c51a3) + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0xd192e819) + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0xd6990624) + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0xf40e3585) + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x106aa070) + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0x19a4c116) + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x1e376c08) + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x2748774c) + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x34b0bcb5) + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x391c0cb3) + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0x4ed8aa4a) + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0x5b9cca4f) + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0x682e6ff3) + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, K<V>(0x748f82ee) + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, K<V>(0x78a5636f) + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, K<V>(0x84c87814) + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, K<V>(0x8cc70208) + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, K<V>(0x90befffa) + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, K<V>(0xa4506ceb) + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, K<V>(0xbef9a3f7) + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, K<V>(0xc67178f2) + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);

    // The final addition of the initial state happens inside the stores. The last read of the
    // input was in round 15 of the first block, so overwriting it now does no harm.
    Store(out, 0, a + i0);
    Store(out, 1, b + i1);
    Store(out, 2, c + i2);
    Store(out, 3, d + i3);
    Store(out, 4, e + i4);
    Store(out, 5, f + i5);
    Store(out, 6, g + i6);
    Store(out, 7, h + i7);
}

// The round constants, for the generic compression below.
constexpr uint32_t ROUND_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Schedule word i (16 <= i < 64), rolled into w[i % 16].
template <typename V>
[[gnu::always_inline]] inline V Expand(V* w, int i)
{
    // Masking with 15 maps word numbers onto the window: for i = 18, w[2] still holds word 2 and
    // gains words 16, 11 and 3 from slots 0, 11 and 3. Each i must be expanded exactly once and in
    // rising order, because the call overwrites its oldest input.
    return w[i & 15] += sigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] + sigma0(w[(i - 15) & 15]);
}

// Compresses the 16 words w (consumed) into s, starting at round `first`:
// rounds before it must already be folded into a..h by the caller. Fully
// unrolled with constant indices, so words the caller knows to be constant
// fold away.
template <typename V>
[[gnu::always_inline]] inline void CompressWords(V* s, V a, V b, V c, V d, V e, V f, V g, V h, V* w, int first)
{
    // Derived from the b and c passed in, so a caller that has already done some rounds must pass
    // the words in their rotated roles.
    V bc = b ^ c;
    #pragma GCC unroll 64
    for (int r = 0; r < 64; ++r) {
        // Skipped rounds also skip Expand, so `first` must not exceed 16. The words of skipped
        // rounds must still be present in w, since later schedule words are built from them.
        if (r < first) continue;
        // The first sixteen rounds use the message words as they are; later ones roll the window
        // forward.
        const V kw = K<V>(ROUND_K[r]) + (r < 16 ? w[r] : Expand(w, r));
        Round(a, b, c, d, e, f, g, h, kw, bc);
        // Rotate the names instead of the values: h becomes the new a.
        const V t = h;
        // Runs from h down to a so that each value is copied before it is replaced; t keeps the
        // new a, which would otherwise be lost in the first assignment.
        h = g, g = f, f = e, e = d, d = c, c = b, b = a, a = t;
    }
    // s still holds the state from before the block, while a to h came in by value. That
    // separation lets a caller pass a state advanced by a few rounds and still get the right final
    // addition.
    s[0] += a, s[1] += b, s[2] += c, s[3] += d, s[4] += e, s[5] += f, s[6] += g, s[7] += h;
}

// Reverses the bytes of each lane using only shifts and masks: 0x12345678 gives 0x78000000,
// 0x00560000, 0x00003400 and 0x00000012, which combine to 0x78563412.
template <typename V>
inline V ByteSwap(V x)
{
    return (x << 24) | ((x & K<V>(0xff00)) << 8) | ((x >> 8) & K<V>(0xff00)) | (x >> 24);
}

// SHA-256d of `groups` times LANES 80-byte messages whose first 64 bytes
// compressed to `mid` and whose last 16 bytes are the big-endian words
// tail[0..2] and the little-endian counter first, first + 1, ... (lane j of
// group n has first + n*LANES + j). Hash k goes to out + 32*k.
template <typename V>
void DoubleHash80(unsigned char* out, const uint32_t mid[8], const uint32_t tail[3], uint32_t first, size_t groups)
{
    constexpr uint32_t IV[8] = {0x6a09e667ul, 0xbb67ae85ul, 0x3c6ef372ul, 0xa54ff53aul,
                                0x510e527ful, 0x9b05688cul, 0x1f83d9abul, 0x5be0cd19ul};
    V lane{};
    // Lane j holds j, so adding a scalar counter value yields consecutive counters across the
    // vector.
    for (size_t j = 0; j < LANES<V>; ++j) lane[j] = static_cast<uint32_t>(j);

    // The first three rounds of the second block see no counter: do them once.
    V m[8], pre[8];
    // Two copies with different jobs: m stays as the state to add back at the end of the block,
    // pre is advanced through the shared rounds.
    for (int i = 0; i < 8; ++i) m[i] = pre[i] = K<V>(mid[i]);
    {
        V bc = pre[1] ^ pre[2];
        for (int r = 0; r < 3; ++r) {
            // Constant and word are added as scalars, wrapping modulo 2^32, and then broadcast, as
            // all lanes agree up to this point.
            Round(pre[0], pre[1], pre[2], pre[3], pre[4], pre[5], pre[6], pre[7], K<V>(ROUND_K[r] + tail[r]), bc);
            const V t = pre[7];
            // Same role shift as in CompressWords, but on the array, so after three passes pre[0]
            // to pre[7] are a to h as round 3 expects them.
            pre[7] = pre[6], pre[6] = pre[5], pre[5] = pre[4], pre[4] = pre[3];
            pre[3] = pre[2], pre[2] = pre[1], pre[1] = pre[0], pre[0] = t;
        }
    }
    // Their rounds are done, but the schedule expansion still reads these words, so they go into
    // every group's window.
    const V t0 = K<V>(tail[0]), t1 = K<V>(tail[1]), t2 = K<V>(tail[2]);

    // Zero groups write nothing. The counter wraps modulo 2^32: with 8 lanes and first =
    // 0xfffffffe the lanes get 0xfffffffe, 0xffffffff, then 0 to 5. With 8 lanes, out moves on by
    // 256 bytes per group.
    for (size_t n = 0; n < groups; ++n, first += static_cast<uint32_t>(LANES<V>), out += 32 * LANES<V>) {
        // Second block of the first hash: the tail, the counter and the padding
        // of an 80-byte message.
        V w[16] = {t0, t1, t2, ByteSwap(lane + first), K<V>(0x80000000ul)};
        // The length covers the whole message, 640 bits, including the 64 bytes already compressed
        // into mid.
        w[15] = K<V>(80 * 8);
        V s[8] = {m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]};
        // Starts at round 3 from the shared state. pre is passed by value and s is a fresh copy of
        // m, so both remain intact for the next group.
        CompressWords(s, pre[0], pre[1], pre[2], pre[3], pre[4], pre[5], pre[6], pre[7], w, 3);

        // Second hash: the digest and its padding.
        V x[16] = {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], K<V>(0x80000000ul)};
        x[15] = K<V>(32 * 8);
        V d[8];
        for (int i = 0; i < 8; ++i) d[i] = K<V>(IV[i]);
        // d is both the state to add back and the starting a to h; the latter are copied as
        // arguments, so the two uses do not interfere. Nothing was precomputed for this block, so
        // it starts at round 0.
        CompressWords(d, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], x, 0);
        // mid and tail were copied into vectors before the loop, so these stores cannot affect
        // later groups.
        for (int i = 0; i < 8; ++i) Store(out, i, d[i]);
    }
}

} // namespace multiway
} // namespace

#endif // QUENDAL_CRYPTO_SHA256_MULTIWAY_H
