/*
 * Computes SHA-256 and double SHA-256, choosing at run time among portable code and
 * instruction-set routines. The choice sits in atomic function pointers that start out portable or
 * null; SelectSHA256Implementation probes the CPU, stores a new set and runs SelfTest on it.
 * SHA256Hasher, SHA256DoubleHash64Batch and SHA256DoubleHash80Nonces load the pointers as they
 * run, so hashing works before any selection. The two bulk functions give the widest routine its
 * full groups first, pass the remainder down to narrower ones and finish with one-at-a-time code.
 * Whichever routine runs, the digests must be identical.
 */
#include <crypto/sha256.h>

#include <crypto/common.h>

#include <cassert>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
// Guards the declarations below as well as the CPU probe and the selection branches, so on other
// targets only the portable routines are referenced.
#define QUENDAL_SHA256_X86 1
#include <cpuid.h>

// Routines built for instruction-set extensions, each in a unit of its own.
namespace sha256_sse4 {
// Same contract as portable::CompressBlocks: `blocks` counts 64-byte blocks, and zero must leave
// the state unchanged, which SelfTest checks.
void CompressBlocks(uint32_t* state, const unsigned char* in, size_t blocks);
}
namespace sha256_sse41 {
// Reads 4 * 64 bytes and writes 4 * 32, the strides by which BatchWays advances.
void DoubleHash64_4way(unsigned char* out, const unsigned char* in);
// `tail` is message bytes 64..75 read as three big-endian words, not raw bytes as in
// portable::DoubleHash80. Each group covers four consecutive counters, the first group starting at
// `first`.
void DoubleHash80_4way(unsigned char* out, const uint32_t mid[8], const uint32_t tail[3], uint32_t first, size_t groups);
} // namespace sha256_sse41
namespace sha256_avx2 {
void DoubleHash64_8way(unsigned char* out, const unsigned char* in);
void DoubleHash80_8way(unsigned char* out, const uint32_t mid[8], const uint32_t tail[3], uint32_t first, size_t groups);
} // namespace sha256_avx2
namespace sha256_avx512 {
// Has no 64-byte counterpart here, so AVX-512 affects only the 80-byte counter messages.
void DoubleHash80_16way(unsigned char* out, const uint32_t mid[8], const uint32_t tail[3], uint32_t first, size_t groups);
}
namespace sha256_shani {
void CompressBlocks(uint32_t* state, const unsigned char* in, size_t blocks);
// The one-message form, which takes over the inputs left when a batch has no full group remaining.
void DoubleHash64(unsigned char* out, const unsigned char* in);
void DoubleHash64_2way(unsigned char* out, const unsigned char* in);
void DoubleHash80_2way(unsigned char* out, const uint32_t mid[8], const uint32_t tail[3], uint32_t first, size_t groups);
} // namespace sha256_shani
#endif

namespace {

// The standard SHA-256 starting value. The hasher, the double-hash routines and the self-test all
// start from this one table.
constexpr uint32_t INITIAL_STATE[8] = {
    0x6a09e667ul, 0xbb67ae85ul, 0x3c6ef372ul, 0xa54ff53aul, 0x510e527ful, 0x9b05688cul, 0x1f83d9abul, 0x5be0cd19ul};

// The portable routines: straight-line rounds, the schedule kept in sixteen
// rolling words so that it stays in registers.
namespace portable {

// n must be within 1..31, because a shift by 32 is undefined; the callers below pass constants
// from 2 to 17.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
// Bitwise choice without a NOT: where x is 1, z ^ (y ^ z) leaves y; where x is 0, z is left.
inline uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The rotations are nested (rotr2(x ^ rotr11(x ^ rotr9(x))) is rotr2 ^ rotr13
// ^ rotr22) so that x is copied once rather than once per rotation.
inline uint32_t Sigma0(uint32_t x) { return Rotr(x ^ Rotr(x ^ Rotr(x, 9), 11), 2); }
// Unnested, this is rotr6 ^ rotr11 ^ rotr25: the innermost rotation passes through all three
// calls, 14 + 5 + 6 = 25, and the middle one through two, 5 + 6 = 11.
inline uint32_t Sigma1(uint32_t x) { return Rotr(x ^ Rotr(x ^ Rotr(x, 14), 5), 6); }
// Equals rotr7 ^ rotr18 ^ shr3, with 11 + 7 = 18. The last term is a plain shift that drops bits,
// so it can't join the nesting.
inline uint32_t sigma0(uint32_t x) { return Rotr(x ^ Rotr(x, 11), 7) ^ (x >> 3); }
// Equals rotr17 ^ rotr19 ^ shr10, with 2 + 17 = 19.
inline uint32_t sigma1(uint32_t x) { return Rotr(x ^ Rotr(x, 2), 17) ^ (x >> 10); }

// One round; kw is the round constant plus the schedule word. Maj(a, b, c)
// is taken as b ^ ((a ^ b) & (b ^ c)): a ^ b is the next round's b ^ c, so
// it is carried in bc and costs one operation less.
inline void Round(uint32_t a, uint32_t b, uint32_t, uint32_t& d, uint32_t e, uint32_t f, uint32_t g, uint32_t& h, uint32_t kw, uint32_t& bc)
{
    // Uses the old h, which is overwritten at the end of the round.
    const uint32_t t1 = h + Sigma1(e) + Ch(e, f, g) + kw;
    const uint32_t ab = a ^ b;
    // For one bit with a = 1, b = 0, c = 1: ab and bc are both 1, so the result is 0 ^ 1 = 1, the
    // majority. c itself is not needed, which is why that parameter has no name.
    const uint32_t t2 = Sigma0(a) + (b ^ (ab & bc));
    // In the next round this a is called b and this b is called c, so a ^ b is exactly the value
    // that round expects. Calls must therefore follow each other in round order with the same bc.
    bc = ab;
    // d becomes the next round's e and h its a; the other six words only change names, so nothing
    // else is written.
    d += t1;
    h = t1 + t2;
}

// Compresses one block into s; the state words stay in s's caller's registers.
[[gnu::always_inline]] inline void CompressOne(uint32_t* s, const unsigned char* in)
{
    // The rounds work on copies, because the old state is needed again for the additions at the
    // end.
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    // Round only keeps bc up to date; the first value has to be supplied here, or the first
    // majority would be wrong.
    uint32_t bc = b ^ c;
    uint32_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;

    // The names shift one place per round and return after eight, so 64 rounds end with a..h
    // matching s[0]..s[7]. The assignment inside the argument loads the schedule word before the
    // round uses it.
    Round(a, b, c, d, e, f, g, h, 0x428a2f98 + (w0 = ReadBE32(in + 0)), bc);
    Round(h, a, b, c, d, e, f, g, 0x71374491 + (w1 = ReadBE32(in + 4)), bc);
    Round(g, h, a, b, c, d, e, f, 0xb5c0fbcf + (w2 = ReadBE32(in + 8)), bc);
    Round(f, g, h, a, b, c, d, e, 0xe9b5dba5 + (w3 = ReadBE32(in + 12)), bc);
    Round(e, f, g, h, a, b, c, d, 0x3956c25b + (w4 = ReadBE32(in + 16)), bc);
    Round(d, e, f, g, h, a, b, c, 0x59f111f1 + (w5 = ReadBE32(in + 20)), bc);
    Round(c, d, e, f, g, h, a, b, 0x923f82a4 + (w6 = ReadBE32(in + 24)), bc);
    Round(b, c, d, e, f, g, h, a, 0xab1c5ed5 + (w7 = ReadBE32(in + 28)), bc);
    Round(a, b, c, d, e, f, g, h, 0xd807aa98 + (w8 = ReadBE32(in + 32)), bc);
    Round(h, a, b, c, d, e, f, g, 0x12835b01 + (w9 = ReadBE32(in + 36)), bc);
    Round(g, h, a, b, c, d, e, f, 0x243185be + (w10 = ReadBE32(in + 40)), bc);
    Round(f, g, h, a, b, c, d, e, 0x550c7dc3 + (w11 = ReadBE32(in + 44)), bc);
    Round(e, f, g, h, a, b, c, d, 0x72be5d74 + (w12 = ReadBE32(in + 48)), bc);
    Round(d, e, f, g, h, a, b, c, 0x80deb1fe + (w13 = ReadBE32(in + 52)), bc);
    Round(c, d, e, f, g, h, a, b, 0x9bdc06a7 + (w14 = ReadBE32(in + 56)), bc);
    Round(b, c, d, e, f, g, h, a, 0xc19bf174 + (w15 = ReadBE32(in + 60)), bc);
    // From round 16 on, each word is updated in place: w0 still holds W[0], and adding
    // sigma1(W[14]), W[9] and sigma0(W[1]) turns it into W[16].
    Round(a, b, c, d, e, f, g, h, 0xe49b69c1 + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, 0xefbe4786 + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    // w0 here is already W[16], as W[18] requires. The updates depend on one another in this way,
    // so these lines can't be reordered.
    Round(g, h, a, b, c, d, e, f, 0x0fc19dc6 + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, 0x240ca1cc + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, 0x2de92c6f + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, 0x4a7484aa + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, 0x5cb0a9dc + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    // The middle term wraps round to w0 here: W[23] needs W[16], which w0 has held since round 16.
    Round(b, c, d, e, f, g, h, a, 0x76f988da + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, 0x983e5152 + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, 0xa831c66d + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, 0xb00327c8 + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, 0xbf597fc7 + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, 0xc6e00bf3 + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, 0xd5a79147 + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, 0x06ca6351 + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, 0x14292967 + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    // Rounds 32 to 47 repeat the same sixteen updates, with w0 going from W[16] to W[32]; only the
    // round constants differ.
    Round(a, b, c, d, e, f, g, h, 0x27b70a85 + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, 0x2e1b2138 + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, 0x4d2c6dfc + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, 0x53380d13 + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, 0x650a7354 + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, 0x766a0abb + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, 0x81c2c92e + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, 0x92722c85 + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, 0xa2bfe8a1 + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, 0xa81a664b + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, 0xc24b8b70 + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, 0xc76c51a3 + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, 0xd192e819 + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, 0xd6990624 + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, 0xf40e3585 + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, 0x106aa070 + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    // Rounds 48 to 63, the last pass over the sixteen words; w15 ends as W[63].
    Round(a, b, c, d, e, f, g, h, 0x19a4c116 + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, 0x1e376c08 + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, 0x2748774c + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, 0x34b0bcb5 + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, 0x391c0cb3 + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, 0x4ed8aa4a + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, 0x5b9cca4f + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, 0x682e6ff3 + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, 0x748f82ee + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, 0x78a5636f + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, 0x84c87814 + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, 0x8cc70208 + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, 0x90befffa + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, 0xa4506ceb + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, 0xbef9a3f7 + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, 0xc67178f2 + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    // Adds the block's result to the state it started from, modulo 2^32. This makes s the starting
    // state for the next block.
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
}

// Blocks are chained, each starting from the state the previous one left. With zero blocks the
// loop test fails at once and s keeps its value.
void CompressBlocks(uint32_t* s, const unsigned char* in, size_t blocks)
{
    while (blocks--) {
        CompressOne(s, in);
        in += 64;
    }
}

// Performs three compressions: two for the 64-byte message and its padding, one for the digest.
// Output is written only after the input has been read in full, so out may be the same address as
// in.
void DoubleHash64(unsigned char* out, const unsigned char* in)
{
    // First hash, block 1: the 64 input bytes.
    uint32_t s[8];
    // CompressOne adds into s, so a copy of the constant table is needed here.
    std::memcpy(s, INITIAL_STATE, sizeof(s));
    CompressOne(s, in);

    // First hash, block 2: the padding of a 64-byte message. Its schedule
    // never changes, so the constants below are round constant plus word.
    {
        // These names live in an inner scope, so the second hash can declare its own a..h and bc
        // below. They start from the state after the 64 input bytes.
        uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        uint32_t bc = b ^ c;
        // The padding's first word is 0x80000000, and 0x428a2f98 + 0x80000000 = 0xc28a2f98.
        Round(a, b, c, d, e, f, g, h, 0xc28a2f98, bc);
        // Words 1 to 14 of the padding block are zero, so these fourteen rounds use the bare round
        // constants.
        Round(h, a, b, c, d, e, f, g, 0x71374491, bc);
        Round(g, h, a, b, c, d, e, f, 0xb5c0fbcf, bc);
        Round(f, g, h, a, b, c, d, e, 0xe9b5dba5, bc);
        Round(e, f, g, h, a, b, c, d, 0x3956c25b, bc);
        Round(d, e, f, g, h, a, b, c, 0x59f111f1, bc);
        Round(c, d, e, f, g, h, a, b, 0x923f82a4, bc);
        Round(b, c, d, e, f, g, h, a, 0xab1c5ed5, bc);
        Round(a, b, c, d, e, f, g, h, 0xd807aa98, bc);
        Round(h, a, b, c, d, e, f, g, 0x12835b01, bc);
        Round(g, h, a, b, c, d, e, f, 0x243185be, bc);
        Round(f, g, h, a, b, c, d, e, 0x550c7dc3, bc);
        Round(e, f, g, h, a, b, c, d, 0x72be5d74, bc);
        Round(d, e, f, g, h, a, b, c, 0x80deb1fe, bc);
        Round(c, d, e, f, g, h, a, b, 0x9bdc06a7, bc);
        // The last word is the message length, 512 bits or 0x200: 0xc19bf174 + 0x200 = 0xc19bf374.
        Round(b, c, d, e, f, g, h, a, 0xc19bf374, bc);
        // W[16] is just W[0] here, as the other three terms are zero: 0xe49b69c1 + 0x80000000
        // wraps to 0x649b69c1.
        Round(a, b, c, d, e, f, g, h, 0x649b69c1, bc);
        // W[17] is sigma1(0x200) = 0x01400000, and 0xefbe4786 + 0x01400000 = 0xf0fe4786. The
        // remaining constants are folded in the same manner, so a change to the padding would
        // invalidate the whole list.
        Round(h, a, b, c, d, e, f, g, 0xf0fe4786, bc);
        Round(g, h, a, b, c, d, e, f, 0x0fe1edc6, bc);
        Round(f, g, h, a, b, c, d, e, 0x240cf254, bc);
        Round(e, f, g, h, a, b, c, d, 0x4fe9346f, bc);
        Round(d, e, f, g, h, a, b, c, 0x6cc984be, bc);
        Round(c, d, e, f, g, h, a, b, 0x61b9411e, bc);
        Round(b, c, d, e, f, g, h, a, 0x16f988fa, bc);
        Round(a, b, c, d, e, f, g, h, 0xf2c65152, bc);
        Round(h, a, b, c, d, e, f, g, 0xa88e5a6d, bc);
        Round(g, h, a, b, c, d, e, f, 0xb019fc65, bc);
        Round(f, g, h, a, b, c, d, e, 0xb9d99ec7, bc);
        Round(e, f, g, h, a, b, c, d, 0x9a1231c3, bc);
        Round(d, e, f, g, h, a, b, c, 0xe70eeaa0, bc);
        Round(c, d, e, f, g, h, a, b, 0xfdb1232b, bc);
        Round(b, c, d, e, f, g, h, a, 0xc7353eb0, bc);
        Round(a, b, c, d, e, f, g, h, 0x3069bad5, bc);
        Round(h, a, b, c, d, e, f, g, 0xcb976d5f, bc);
        Round(g, h, a, b, c, d, e, f, 0x5a0f118f, bc);
        Round(f, g, h, a, b, c, d, e, 0xdc1eeefd, bc);
        Round(e, f, g, h, a, b, c, d, 0x0a35b689, bc);
        Round(d, e, f, g, h, a, b, c, 0xde0b7a04, bc);
        Round(c, d, e, f, g, h, a, b, 0x58f4ca9d, bc);
        Round(b, c, d, e, f, g, h, a, 0xe15d5b16, bc);
        Round(a, b, c, d, e, f, g, h, 0x007f3e86, bc);
        Round(h, a, b, c, d, e, f, g, 0x37088980, bc);
        Round(g, h, a, b, c, d, e, f, 0xa507ea32, bc);
        Round(f, g, h, a, b, c, d, e, 0x6fab9537, bc);
        Round(e, f, g, h, a, b, c, d, 0x17406110, bc);
        Round(d, e, f, g, h, a, b, c, 0x0d8cd6f1, bc);
        Round(c, d, e, f, g, h, a, b, 0xcdaa3b6d, bc);
        Round(b, c, d, e, f, g, h, a, 0xc0bbbe37, bc);
        Round(a, b, c, d, e, f, g, h, 0x83613bda, bc);
        Round(h, a, b, c, d, e, f, g, 0xdb48a363, bc);
        Round(g, h, a, b, c, d, e, f, 0x0b02e931, bc);
        Round(f, g, h, a, b, c, d, e, 0x6fd15ca7, bc);
        Round(e, f, g, h, a, b, c, d, 0x521afaca, bc);
        Round(d, e, f, g, h, a, b, c, 0x31338431, bc);
        Round(c, d, e, f, g, h, a, b, 0x6ed41a95, bc);
        Round(b, c, d, e, f, g, h, a, 0x6d437890, bc);
        Round(a, b, c, d, e, f, g, h, 0xc39c91f2, bc);
        Round(h, a, b, c, d, e, f, g, 0x9eccabbd, bc);
        Round(g, h, a, b, c, d, e, f, 0xb5c9a0e6, bc);
        Round(f, g, h, a, b, c, d, e, 0x532fb63c, bc);
        Round(e, f, g, h, a, b, c, d, 0xd2c741c6, bc);
        Round(d, e, f, g, h, a, b, c, 0x07237ea3, bc);
        Round(c, d, e, f, g, h, a, b, 0xa4954b68, bc);
        Round(b, c, d, e, f, g, h, a, 0x4c191d76, bc);
        // After these additions s is the first digest, still as numbers; it feeds the second hash
        // without a trip through bytes.
        s[0] += a;
        s[1] += b;
        s[2] += c;
        s[3] += d;
        s[4] += e;
        s[5] += f;
        s[6] += g;
        s[7] += h;
    }

    // Second hash: the 32-byte digest plus its padding, in one block.
    uint32_t w0 = s[0], w1 = s[1], w2 = s[2], w3 = s[3], w4 = s[4], w5 = s[5], w6 = s[6], w7 = s[7];
    // Padding of a 32-byte message: the 0x80 marker byte opens word 8, and word 15 is the length,
    // 256 bits or 0x100.
    uint32_t w8 = 0x80000000ul, w9 = 0, w10 = 0, w11 = 0, w12 = 0, w13 = 0, w14 = 0, w15 = 0x100;
    // The second hash is a new message, so it starts from the initial state and not from s, whose
    // words are now its input.
    uint32_t a = INITIAL_STATE[0], b = INITIAL_STATE[1], c = INITIAL_STATE[2], d = INITIAL_STATE[3];
    uint32_t e = INITIAL_STATE[4], f = INITIAL_STATE[5], g = INITIAL_STATE[6], h = INITIAL_STATE[7];
    // A fresh seed is needed because a new sequence of rounds begins.
    uint32_t bc = b ^ c;
    Round(a, b, c, d, e, f, g, h, 0x428a2f98 + w0, bc);
    Round(h, a, b, c, d, e, f, g, 0x71374491 + w1, bc);
    Round(g, h, a, b, c, d, e, f, 0xb5c0fbcf + w2, bc);
    Round(f, g, h, a, b, c, d, e, 0xe9b5dba5 + w3, bc);
    Round(e, f, g, h, a, b, c, d, 0x3956c25b + w4, bc);
    Round(d, e, f, g, h, a, b, c, 0x59f111f1 + w5, bc);
    Round(c, d, e, f, g, h, a, b, 0x923f82a4 + w6, bc);
    Round(b, c, d, e, f, g, h, a, 0xab1c5ed5 + w7, bc);
    // Words 8 to 15 are fixed, so they are folded into the constants of these eight rounds:
    // 0xd807aa98 + 0x80000000 wraps to 0x5807aa98.
    Round(a, b, c, d, e, f, g, h, 0x5807aa98, bc);
    Round(h, a, b, c, d, e, f, g, 0x12835b01, bc);
    Round(g, h, a, b, c, d, e, f, 0x243185be, bc);
    Round(f, g, h, a, b, c, d, e, 0x550c7dc3, bc);
    Round(e, f, g, h, a, b, c, d, 0x72be5d74, bc);
    Round(d, e, f, g, h, a, b, c, 0x80deb1fe, bc);
    Round(c, d, e, f, g, h, a, b, 0x9bdc06a7, bc);
    // The length word folded in: 0xc19bf174 + 0x100 = 0xc19bf274.
    Round(b, c, d, e, f, g, h, a, 0xc19bf274, bc);
    // From here the schedule depends on the digest, so nothing can be folded. w8 to w15 are read
    // as variables now and must hold the padding values that were folded into the constants above.
    Round(a, b, c, d, e, f, g, h, 0xe49b69c1 + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, 0xefbe4786 + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, 0x0fc19dc6 + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, 0x240ca1cc + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, 0x2de92c6f + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, 0x4a7484aa + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, 0x5cb0a9dc + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, 0x76f988da + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, 0x983e5152 + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, 0xa831c66d + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, 0xb00327c8 + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, 0xbf597fc7 + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, 0xc6e00bf3 + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, 0xd5a79147 + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, 0x06ca6351 + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, 0x14292967 + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    Round(a, b, c, d, e, f, g, h, 0x27b70a85 + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, 0x2e1b2138 + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, 0x4d2c6dfc + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, 0x53380d13 + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, 0x650a7354 + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, 0x766a0abb + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, 0x81c2c92e + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, 0x92722c85 + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, 0xa2bfe8a1 + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, 0xa81a664b + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, 0xc24b8b70 + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, 0xc76c51a3 + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, 0xd192e819 + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, 0xd6990624 + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, 0xf40e3585 + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, 0x106aa070 + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    Round(a, b, c, d, e, f, g, h, 0x19a4c116 + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, 0x1e376c08 + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, 0x2748774c + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, 0x34b0bcb5 + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, 0x391c0cb3 + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, 0x4ed8aa4a + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, 0x5b9cca4f + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, 0x682e6ff3 + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, 0x748f82ee + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, 0x78a5636f + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, 0x84c87814 + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, 0x8cc70208 + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, 0x90befffa + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, 0xa4506ceb + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, 0xbef9a3f7 + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, 0xc67178f2 + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);

    // The starting state is added while storing, so no second state array is needed. Big-endian
    // words give the standard digest byte order.
    WriteBE32(out + 0, a + INITIAL_STATE[0]);
    WriteBE32(out + 4, b + INITIAL_STATE[1]);
    WriteBE32(out + 8, c + INITIAL_STATE[2]);
    WriteBE32(out + 12, d + INITIAL_STATE[3]);
    WriteBE32(out + 16, e + INITIAL_STATE[4]);
    WriteBE32(out + 20, f + INITIAL_STATE[5]);
    WriteBE32(out + 24, g + INITIAL_STATE[6]);
    WriteBE32(out + 28, h + INITIAL_STATE[7]);
}

// SHA-256d of 80-byte messages: `mid` is the state after their first 64
// bytes, `tail` bytes 64..75; message i ends in the little-endian counter
// first + i.
void DoubleHash80(unsigned char* out, const uint32_t mid[8], const unsigned char* tail, uint32_t first, size_t count)
{
    // The second block of the 80-byte message: 12 tail bytes, 4 counter bytes, the 0x80 marker at
    // offset 16, zeros, and the length in bits at offset 56. Only the counter changes between
    // messages.
    unsigned char block[64] = {};
    std::memcpy(block, tail, 12);
    block[16] = 0x80;
    // The length covers the whole message, 640 bits, including the 64 bytes already absorbed in
    // `mid`.
    WriteBE64(block + 56, 80 * 8);
    // The single block of the second hash. Bytes 32 to 63 are padding set up once; the loop
    // rewrites only the first 32.
    unsigned char digest[64] = {};
    digest[32] = 0x80;
    WriteBE64(digest + 56, 32 * 8);
    for (size_t i = 0; i < count; ++i, out += 32) {
        // Offset 12 in this block is message byte 76. The sum wraps modulo 2^32: with first =
        // 0xfffffff8, message 8 gets counter 0.
        WriteLE32(block + 12, first + static_cast<uint32_t>(i));
        uint32_t s[8];
        // Each message needs its own copy of `mid`, as CompressOne changes the state in place.
        std::memcpy(s, mid, sizeof(s));
        CompressOne(s, block);
        for (int k = 0; k < 8; ++k) WriteBE32(digest + 4 * k, s[k]);
        // s is reused for the second hash, after its words have been saved into `digest`.
        std::memcpy(s, INITIAL_STATE, sizeof(s));
        CompressOne(s, digest);
        for (int k = 0; k < 8; ++k) WriteBE32(out + 4 * k, s[k]);
    }
}

} // namespace portable
} // namespace

// constinit makes these constant-initialized, so they are already valid when constructors of other
// static objects hash something, whatever the order of initialization.
constinit std::atomic<SHA256CompressFn> SHA256CompressBlocks{&portable::CompressBlocks};
constinit std::atomic<SHA256DoubleHash64Fn> SHA256DoubleHash64{&portable::DoubleHash64};

SHA256Hasher::SHA256Hasher()
{
    std::memcpy(m_state, INITIAL_STATE, sizeof(m_state));
}

SHA256Hasher& SHA256Hasher::Reset()
{
    // m_buf is not cleared: with m_bytes at zero nothing in it counts as pending, and new input
    // overwrites it from the start.
    std::memcpy(m_state, INITIAL_STATE, sizeof(m_state));
    m_bytes = 0;
    return *this;
}

// Accepts any length, not just multiples of the block size; what does not fill a block waits in
// m_buf.
void SHA256Hasher::WriteBlocks(const unsigned char* data, size_t len)
{
    // Loaded once, so this call uses one routine throughout. Relaxed order is enough because the
    // pointer publishes no other data, and m_state has the same meaning to each routine, so the
    // selection may change between two calls.
    const SHA256CompressFn compress = SHA256CompressBlocks.load(std::memory_order_relaxed);
    // Example: with 60 bytes waiting and len = 200, 4 bytes complete the buffered block, 3 full
    // blocks (192 bytes) go directly from data, and 4 bytes remain in m_buf.
    size_t fill = m_bytes % BLOCK_SIZE;
    m_bytes += len;
    if (fill > 0 && fill + len >= BLOCK_SIZE) {
        const size_t take = BLOCK_SIZE - fill;
        std::memcpy(m_buf + fill, data, take);
        compress(m_state, m_buf, 1);
        data += take;
        len -= take;
        fill = 0;
    }
    // All full blocks go in one call, so the indirect call is paid once and the routine can run
    // over them in a single pass.
    if (len >= BLOCK_SIZE) {
        const size_t blocks = len / BLOCK_SIZE;
        compress(m_state, data, blocks);
        data += blocks * BLOCK_SIZE;
        len -= blocks * BLOCK_SIZE;
    }
    // The rest is shorter than a block, and fill is 0 if a block was completed above, so the copy
    // stays within m_buf.
    if (len > 0) std::memcpy(m_buf + fill, data, len);
}

void SHA256Hasher::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static const unsigned char PADDING[BLOCK_SIZE] = {0x80};
    unsigned char length[8];
    // The length is that of the message alone, so it must be computed before the padding is
    // absorbed and counted.
    WriteBE64(length, m_bytes << 3);
    // Brings the total to 56 mod 64. For a 3-byte message, (119 - 3) % 64 = 52, so 53 bytes are
    // added; for 60 bytes it is 59, so 60 are added and the total is 120, leaving 8 bytes of the
    // second block.
    Write(PADDING, 1 + ((119 - (m_bytes % BLOCK_SIZE)) % BLOCK_SIZE));
    // These 8 bytes fill the last block exactly, so nothing is left pending when the state is
    // read.
    Write(length, 8);
    for (int i = 0; i < 8; ++i) WriteBE32(hash + 4 * i, m_state[i]);
}

namespace {

// Routines that double-hash several 64-byte inputs at once (null: none).
using MultiHashFn = void (*)(unsigned char* out, const unsigned char* in);
// Null until a selection installs a routine; the batch code then falls through to the one-message
// pointer.
constinit std::atomic<MultiHashFn> g_double_hash64_2way{nullptr};
constinit std::atomic<MultiHashFn> g_double_hash64_4way{nullptr};
constinit std::atomic<MultiHashFn> g_double_hash64_8way{nullptr};

// Routines that double-hash `groups` groups of as many 80-byte counter
// messages as they have lanes (null: none).
using MultiHash80Fn = void (*)(unsigned char* out, const uint32_t mid[8], const uint32_t tail[3], uint32_t first,
                               size_t groups);
// The lane count is not stored with the pointer. The tables in SHA256DoubleHash80Nonces and
// SelfTest pair each one with its number and must agree with these names.
constinit std::atomic<MultiHash80Fn> g_double_hash80_2way{nullptr};
constinit std::atomic<MultiHash80Fn> g_double_hash80_4way{nullptr};
constinit std::atomic<MultiHash80Fn> g_double_hash80_8way{nullptr};
constinit std::atomic<MultiHash80Fn> g_double_hash80_16way{nullptr};

// Hashes whole groups of `ways` inputs with fn; returns how many were done.
inline size_t BatchWays(MultiHashFn fn, size_t ways, unsigned char*& out, const unsigned char*& in, size_t blocks)
{
    // Returning 0 leaves the caller's pointers and count as they were, so a missing width is
    // simply skipped.
    if (fn == nullptr) return 0;
    size_t done = 0;
    // done never exceeds blocks, so the unsigned difference can't wrap.
    for (; blocks - done >= ways; done += ways) {
        fn(out, in);
        // out and in are references: the caller's pointers move along, and the next narrower
        // routine continues where this one stopped.
        out += 32 * ways;
        in += 64 * ways;
    }
    return done;
}

} // namespace

void SHA256DoubleHash64Batch(unsigned char* out, const unsigned char* in, size_t blocks)
{
    // Groups go in increasing order and each reads its inputs before writing,
    // so output i never overwrites an input not yet read.
    blocks -= BatchWays(g_double_hash64_8way.load(std::memory_order_relaxed), 8, out, in, blocks);
    // Each width gets only what the wider one left over. With 8 and 4 lanes installed, 15 inputs
    // become one group of 8, one of 4 and 3 single hashes.
    blocks -= BatchWays(g_double_hash64_4way.load(std::memory_order_relaxed), 4, out, in, blocks);
    blocks -= BatchWays(g_double_hash64_2way.load(std::memory_order_relaxed), 2, out, in, blocks);
    const SHA256DoubleHash64Fn d64 = SHA256DoubleHash64.load(std::memory_order_relaxed);
    // out and in already point past the finished groups, so i counts from zero again over the
    // leftover inputs.
    for (size_t i = 0; i < blocks; ++i) d64(out + 32 * i, in + 64 * i);
}

// Reads 76 bytes of prefix and writes 32 * count bytes to out. Digest i belongs to the prefix
// followed by the little-endian counter first + i.
void SHA256DoubleHash80Nonces(unsigned char* out, const unsigned char* prefix, uint32_t first, size_t count)
{
    uint32_t mid[8];
    std::memcpy(mid, INITIAL_STATE, sizeof(mid));
    // The first 64 bytes are the same for each message, so they are compressed once and the result
    // is shared.
    SHA256CompressBlocks.load(std::memory_order_relaxed)(mid, prefix, 1);
    // The lane routines take these bytes as numbers, while the portable routine at the end takes
    // the raw bytes from prefix + 64.
    const uint32_t tail[3] = {ReadBE32(prefix + 64), ReadBE32(prefix + 68), ReadBE32(prefix + 72)};
    // Ordered from widest to narrowest, so that each entry handles the remainder of the one
    // before. With 16, 8 and 4 lanes installed, a count of 29 splits into 16 + 8 + 4, and the
    // portable code does the last one.
    const std::pair<MultiHash80Fn, size_t> multi[] = {
        {g_double_hash80_16way.load(std::memory_order_relaxed), 16},
        {g_double_hash80_8way.load(std::memory_order_relaxed), 8},
        {g_double_hash80_4way.load(std::memory_order_relaxed), 4},
        {g_double_hash80_2way.load(std::memory_order_relaxed), 2},
    };
    for (const auto& [fn, ways] : multi) {
        if (fn == nullptr || count < ways) continue;
        // Only full groups are passed on; the division rounds down.
        const size_t groups = count / ways;
        fn(out, mid, tail, first, groups);
        out += 32 * ways * groups;
        // The counter must advance with out, or the next routine would repeat values already
        // hashed. It wraps modulo 2^32 like the additions in portable::DoubleHash80.
        first += static_cast<uint32_t>(ways * groups);
        count -= ways * groups;
    }
    // Handles what is left; when the lane routines did everything, count is 0 and nothing is
    // written.
    portable::DoubleHash80(out, mid, prefix + 64, first, count);
}

namespace sha256 {
namespace {

// 512 bytes: the first eight blocks of this text are the test input.
constexpr char SELF_TEST_TEXT[] =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore "
    "magna aliqua. Et molestie ac feugiat sed lectus vestibulum mattis ullamcorper. Morbi blandit cursus risus at "
    "ultrices mi tempus imperdiet nulla. Nunc congue nisi vita suscipit tellus mauris. Imperdiet proin fermentum leo "
    "vel orci. Massa tempor nec feugiat nisl pretium fusce id velit. Telus in metus vulputate eu scelerisque felis. "
    "Mi tempus imperdiet nulla malesuada pellentesque. Tristique magna sit.";
// 512 characters plus the terminating zero; 512 bytes are the 8 blocks that the tables below
// describe.
static_assert(sizeof(SELF_TEST_TEXT) == 513);

// Chaining state after compressing the first i blocks of the text, i = 0..8.
constexpr uint32_t SELF_TEST_STATES[9][8] = {
    {0x6a09e667ul, 0xbb67ae85ul, 0x3c6ef372ul, 0xa54ff53aul, 0x510e527ful, 0x9b05688cul, 0x1f83d9abul, 0x5be0cd19ul},
    {0x91f8ec6bul, 0x4da10fe3ul, 0x1c9c292cul, 0x45e18185ul, 0x435cc111ul, 0x3ca26f09ul, 0xeb954caeul, 0x402a7069ul},
    {0xcabea5acul, 0x374fb97cul, 0x182ad996ul, 0x7bd69cbful, 0x450ff900ul, 0xc1d2be8aul, 0x6a41d505ul, 0xe6212dc3ul},
    {0xbcff09d6ul, 0x3e76f36eul, 0x3ecb2501ul, 0x78866e97ul, 0xe1c1e2fdul, 0x32f4eafful, 0x8aa6c4e5ul, 0xdfc024bcul},
    {0xa08c5d94ul, 0x0a862f93ul, 0x6b7f2f40ul, 0x8f9fae76ul, 0x6d40439ful, 0x79dcee0cul, 0x3e39ff3aul, 0xdc3bdbb1ul},
    {0x216a0895ul, 0x9f1a3662ul, 0xe99946f9ul, 0x87ba4364ul, 0x0fb5db2cul, 0x12bed3d3ul, 0x6689c0c7ul, 0x292f1b04ul},
    {0xca3067f8ul, 0xbc8c2656ul, 0x37cb7e0dul, 0x9b6b8b0ful, 0x46dc380bul, 0xf1287f57ul, 0xc42e4b23ul, 0x3fefe94dul},
    {0x3e4c4039ul, 0xbb6fca8cul, 0x6f27d2f7ul, 0x301e44a4ul, 0x8352ba14ul, 0x5769ce37ul, 0x48a1155ful, 0xc0e1c4c6ul},
    {0xfe2fa9ddul, 0x69d0862bul, 0x1ae0db23ul, 0x471f9244ul, 0xf55c0145ul, 0xc30f9c3bul, 0x40a84ea0ul, 0x5b8a266cul},
};

// SHA-256d of each of the eight 64-byte blocks of the text.
constexpr unsigned char SELF_TEST_D64[8][32] = {
    {0x09, 0x3a, 0xc4, 0xd0, 0x0f, 0xf7, 0x57, 0xe1, 0x72, 0x85, 0x79, 0x42, 0xfe, 0xe7, 0xe0, 0xa0,
     0xfc, 0x52, 0xd7, 0xdb, 0x07, 0x63, 0x45, 0xfb, 0x53, 0x14, 0x7d, 0x17, 0x22, 0x86, 0xf0, 0x52},
    {0x48, 0xb6, 0x11, 0x9e, 0x6e, 0x48, 0x81, 0x6d, 0xcc, 0x57, 0x1f, 0xb2, 0x97, 0xa8, 0xd5, 0x25,
     0x9b, 0x82, 0xaa, 0x89, 0xe2, 0xfd, 0x2d, 0x56, 0xe8, 0x28, 0x83, 0x0b, 0xe2, 0xfa, 0x53, 0xb7},
    {0xd6, 0x6b, 0x07, 0x85, 0x83, 0xb0, 0x10, 0xa2, 0xf5, 0x51, 0x3c, 0xf9, 0x60, 0x03, 0xab, 0x45,
     0x6c, 0x15, 0x6e, 0xef, 0xb5, 0xac, 0x3e, 0x6c, 0xdf, 0xb4, 0x92, 0x22, 0x2d, 0xce, 0xbf, 0x3e},
    {0xe9, 0xe5, 0xf6, 0x29, 0x0e, 0x01, 0x4f, 0xd2, 0xd4, 0x45, 0x65, 0xb3, 0xbb, 0xf2, 0x4c, 0x16,
     0x37, 0x50, 0x3c, 0x6e, 0x49, 0x8c, 0x5a, 0x89, 0x2b, 0x1b, 0xab, 0xc4, 0x37, 0xd1, 0x46, 0xe9},
    {0x3d, 0x0e, 0x85, 0xa2, 0x50, 0x73, 0xa1, 0x5e, 0x54, 0x37, 0xd7, 0x94, 0x17, 0x56, 0xc2, 0xd8,
     0xe5, 0x9f, 0xed, 0x4e, 0xae, 0x15, 0x42, 0x06, 0x0d, 0x74, 0x74, 0x5e, 0x24, 0x30, 0xce, 0xd1},
    {0x9e, 0x50, 0xa3, 0x9a, 0xb8, 0xf0, 0x4a, 0x57, 0x69, 0x78, 0x67, 0x12, 0x84, 0x58, 0xbe, 0xc7,
     0x36, 0xaa, 0xee, 0x7c, 0x64, 0xa3, 0x76, 0xec, 0xff, 0x55, 0x41, 0x00, 0x2a, 0x44, 0x68, 0x4d},
    {0xb6, 0x53, 0x9e, 0x1c, 0x95, 0xb7, 0xca, 0xdc, 0x7f, 0x7d, 0x74, 0x27, 0x5c, 0x8e, 0xa6, 0x84,
     0xb5, 0xac, 0x87, 0xa9, 0xf3, 0xff, 0x75, 0xf2, 0x34, 0xcd, 0x1a, 0x3b, 0x82, 0x2c, 0x2b, 0x4e},
    {0x6a, 0x46, 0x30, 0xa6, 0x89, 0x86, 0x23, 0xac, 0xf8, 0xa5, 0x15, 0xe9, 0x0a, 0xaa, 0x1e, 0x9a,
     0xd7, 0x93, 0x6b, 0x28, 0xe4, 0x3b, 0xfd, 0x59, 0xc6, 0xed, 0x7c, 0x5f, 0xa5, 0x41, 0xcb, 0x51},
};

} // namespace

// Checks whatever routines are installed at the time of the call, against fixed tables for 64-byte
// work and against the portable code for 80-byte work. It stops at the first mismatch and changes
// no pointer.
bool SelfTest()
{
    // One byte past an aligned start, so the routines see unaligned input.
    alignas(64) unsigned char buf[1 + 512];
    const unsigned char* text = buf + 1;
    std::memcpy(buf + 1, SELF_TEST_TEXT, 512);

    const SHA256CompressFn compress = SHA256CompressBlocks.load(std::memory_order_relaxed);
    // Each count starts anew from the initial state, so runs of 0 to 8 blocks are tested
    // separately. This catches a routine that handles, say, pairs of blocks correctly but not an
    // odd one; i = 0 expects an untouched state.
    for (size_t i = 0; i <= 8; ++i) {
        uint32_t state[8];
        std::memcpy(state, INITIAL_STATE, sizeof(state));
        compress(state, text, i);
        if (std::memcmp(state, SELF_TEST_STATES[i], sizeof(state)) != 0) return false;
    }

    unsigned char out[32];
    SHA256DoubleHash64.load(std::memory_order_relaxed)(out, text);
    if (std::memcmp(out, SELF_TEST_D64[0], 32) != 0) return false;

    // Every many-way routine in use, over as many blocks as it has lanes.
    const std::pair<MultiHashFn, size_t> multi[] = {
        {g_double_hash64_2way.load(std::memory_order_relaxed), 2},
        {g_double_hash64_4way.load(std::memory_order_relaxed), 4},
        {g_double_hash64_8way.load(std::memory_order_relaxed), 8},
    };
    for (const auto& [fn, ways] : multi) {
        // A null pointer means that this width is not in use, which is no failure.
        if (fn == nullptr) continue;
        // Sized for the widest routine, 8 lanes; narrower ones fill and compare only their first
        // 32 * ways bytes.
        unsigned char batch[8 * 32];
        fn(batch, text);
        if (std::memcmp(batch, SELF_TEST_D64, 32 * ways) != 0) return false;
    }

    // The 80-byte counter routines in use agree with the portable one on the
    // first 76 bytes of the text, across the wrap of the counter.
    uint32_t mid[8];
    std::memcpy(mid, INITIAL_STATE, sizeof(mid));
    compress(mid, text, 1);
    const uint32_t tail[3] = {ReadBE32(text + 64), ReadBE32(text + 68), ReadBE32(text + 72)};
    unsigned char want80[16 * 32];
    // Counters run from 0xfffffff8 to 0xffffffff and on through 0 to 7. The wrap falls in the
    // middle of a 16-lane group and between groups for the narrower widths.
    portable::DoubleHash80(want80, mid, text + 64, 0xfffffff8, 16);
    const std::pair<MultiHash80Fn, size_t> multi80[] = {
        {g_double_hash80_2way.load(std::memory_order_relaxed), 2},
        {g_double_hash80_4way.load(std::memory_order_relaxed), 4},
        {g_double_hash80_8way.load(std::memory_order_relaxed), 8},
        {g_double_hash80_16way.load(std::memory_order_relaxed), 16},
    };
    for (const auto& [fn, ways] : multi80) {
        if (fn == nullptr) continue;
        unsigned char got[16 * 32];
        // Sixteen divided by the lane count gives 8, 4, 2 or 1 groups, so each routine produces
        // the same 16 digests and `got` is filled completely before the comparison.
        fn(got, mid, tail, 0xfffffff8, 16 / ways);
        if (std::memcmp(got, want80, sizeof(got)) != 0) return false;
    }
    return true;
}

} // namespace sha256

namespace {

#ifdef QUENDAL_SHA256_X86
// The flags default to false, so anything that can't be established counts as absent.
struct CpuFeatures {
    bool sse41 = false;
    bool avx2 = false;
    bool shani = false;
    bool avx512 = false;
};

// A flag is set only when the processor reports the instructions and, for the wider registers,
// when the operating system saves them as well.
CpuFeatures DetectCpu()
{
    CpuFeatures cpu;
    unsigned eax, ebx, ecx, edx;
    // __get_cpuid returns 0 if the leaf is not supported; the flags then stay false and the
    // portable code is kept.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return cpu;
    cpu.sse41 = (ecx >> 19) & 1;
    // osxsave must be known before XGETBV is executed, since that instruction is invalid unless
    // the operating system has enabled it.
    const bool osxsave = (ecx >> 27) & 1, avx = (ecx >> 28) & 1;
    // AVX2 also needs the operating system to save the YMM registers.
    // AVX-512 further needs the opmask and ZMM registers saved.
    bool ymm_saved = false, zmm_saved = false;
    if (osxsave && avx) {
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // Bits 1 and 2 of XCR0 stand for the XMM and YMM state, so both must be set: 2 + 4 = 6.
        ymm_saved = (lo & 6) == 6;
        // 0xe6 adds bits 5, 6 and 7 to those two: the opmask registers and the two parts of the
        // ZMM state.
        zmm_saved = (lo & 0xe6) == 0xe6;
    }
    // Leaf 7 is read only when the processor reports that it exists, because __cpuid_count itself
    // makes no such check.
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        cpu.avx2 = ymm_saved && ((ebx >> 5) & 1);
        // Bit 29 reports the SHA instructions; SSE4.1 is demanded along with them.
        cpu.shani = cpu.sse41 && ((ebx >> 29) & 1);
        // Bit 16 is the AVX-512 foundation flag; no other AVX-512 subset is tested here.
        cpu.avx512 = zmm_saved && ((ebx >> 16) & 1);
    }
    return cpu;
}
#endif

} // namespace

// Installs the fastest routines that the CPU supports and the `allowed` mask permits, and returns
// a description of the choice. A later call replaces the whole set, so a narrower mask can switch
// routines off again.
std::string SelectSHA256Implementation(unsigned allowed)
{
    // The choice is built in local variables, starting from the portable set, so a branch not
    // taken needs no cleanup.
    SHA256CompressFn compress = &portable::CompressBlocks;
    SHA256DoubleHash64Fn d64 = &portable::DoubleHash64;
    MultiHashFn d64_2 = nullptr, d64_4 = nullptr, d64_8 = nullptr;
    MultiHash80Fn d80_2 = nullptr, d80_4 = nullptr, d80_8 = nullptr, d80_16 = nullptr;
    std::string name = "standard";

#ifdef QUENDAL_SHA256_X86
    const CpuFeatures cpu = DetectCpu();
    // Both conditions are needed: the CPU must have the instructions and the caller's mask must
    // permit them.
    if (cpu.shani && (allowed & SHA256_USE_SHANI)) {
        // The SHA instructions beat the vector lanes for many-way hashing too.
        compress = &sha256_shani::CompressBlocks;
        d64 = &sha256_shani::DoubleHash64;
        d64_2 = &sha256_shani::DoubleHash64_2way;
        name = "shani(1way,2way)";
    } else {
        if (cpu.sse41 && (allowed & SHA256_USE_SSE41)) {
            // Only block compression and the 4-lane routine change; d64 stays portable, so single
            // inputs left over from a batch use the portable code.
            compress = &sha256_sse4::CompressBlocks;
            d64_4 = &sha256_sse41::DoubleHash64_4way;
            name = "sse4(1way),sse41(4way)";
        }
        // Independent of the SSE4.1 test: without that bit in the mask, the name becomes
        // "standard,avx2(8way)" and compression stays portable.
        if (cpu.avx2 && (allowed & SHA256_USE_AVX2)) {
            d64_8 = &sha256_avx2::DoubleHash64_8way;
            name += ",avx2(8way)";
        }
    }
    // Same condition as above, now for 80-byte messages. These choices do not appear in the
    // returned name.
    if (cpu.shani && (allowed & SHA256_USE_SHANI)) {
        d80_2 = &sha256_shani::DoubleHash80_2way;
    } else {
        if (cpu.sse41 && (allowed & SHA256_USE_SSE41)) d80_4 = &sha256_sse41::DoubleHash80_4way;
        if (cpu.avx2 && (allowed & SHA256_USE_AVX2)) d80_8 = &sha256_avx2::DoubleHash80_8way;
        // May be set together with the 8-lane and 4-lane routines, which then take the counts that
        // 16 lanes leave over.
        if (cpu.avx512 && (allowed & SHA256_USE_AVX512)) d80_16 = &sha256_avx512::DoubleHash80_16way;
    }
#else
    (void)allowed;
#endif

    // The pointers are stored one by one, so a thread hashing meanwhile may see a mix of old and
    // new. Each is usable by itself, so no routine relies on another having been switched.
    SHA256CompressBlocks.store(compress, std::memory_order_relaxed);
    SHA256DoubleHash64.store(d64, std::memory_order_relaxed);
    // Null values are stored too, which clears a routine left by an earlier selection.
    g_double_hash64_2way.store(d64_2, std::memory_order_relaxed);
    g_double_hash64_4way.store(d64_4, std::memory_order_relaxed);
    g_double_hash64_8way.store(d64_8, std::memory_order_relaxed);
    g_double_hash80_2way.store(d80_2, std::memory_order_relaxed);
    g_double_hash80_4way.store(d80_4, std::memory_order_relaxed);
    g_double_hash80_8way.store(d80_8, std::memory_order_relaxed);
    g_double_hash80_16way.store(d80_16, std::memory_order_relaxed);

    using sha256::SelfTest;
    // Has to come after the stores, because SelfTest loads the routines from the same pointers
    // that the hashing functions use.
    assert(SelfTest());
    return name;
}
