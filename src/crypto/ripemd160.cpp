/*
 * Computes RIPEMD-160 over a message fed in pieces. Write counts the bytes, keeps an incomplete
 * block in m_buf and hands full 64-byte blocks to Compress, which mixes each into the five words
 * of m_state. Compress runs two lines of 80 steps from the same starting state and adds both
 * results back crosswise. Finalize pads through Write, so the last blocks take the same path, and
 * then stores the state as 20 bytes. A hasher takes its Write calls in message order, with
 * Finalize last.
 */
#include <crypto/ripemd160.h>

#include <crypto/common.h>

#include <cstring>

namespace {

// n must stay within 1..31, since a shift by 32 is undefined for a 32-bit value; the counts passed
// here run from 5 to 15.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t F1(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Bitwise select: where x has a 1 the bit comes from y, elsewhere from z.
inline uint32_t F2(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t F3(uint32_t x, uint32_t y, uint32_t z) { return (x | ~y) ^ z; }
inline uint32_t F4(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t F5(uint32_t x, uint32_t y, uint32_t z) { return x ^ (y | ~z); }

// One step; the caller rotates the five names, so nothing is moved.
inline void Step(uint32_t& a, uint32_t& c, uint32_t e, uint32_t fx, uint32_t k, int r)
{
    // The sums wrap modulo 2^32, as the algorithm requires. e joins after the rotation, so it
    // can't be folded into fx, which already contains the message word.
    a = Rotl(a + fx + k, r) + e;
    // c becomes d in the next step's naming, so the rotated value is what the following steps see.
    c = Rotl(c, 10);
}

// Left line: F1..F5 in order; right line: F5..F1, each with its constant.
inline void L1(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t x, int r) { Step(a, c, e, F1(b, c, d) + x, 0, r); }
inline void L2(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t x, int r) { Step(a, c, e, F2(b, c, d) + x, 0x5A827999ul, r); }
inline void L3(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t x, int r) { Step(a, c, e, F3(b, c, d) + x, 0x6ED9EBA1ul, r); }
inline void L4(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t x, int r) { Step(a, c, e, F4(b, c, d) + x, 0x8F1BBCDCul, r); }
inline void L5(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t x, int r) { Step(a, c, e, F5(b, c, d) + x, 0xA953FD4Eul, r); }
inline void R1(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t x, int r) { Step(a, c, e, F5(b, c, d) + x, 0x50A28BE6ul, r); }
inline void R2(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t x, int r) { Step(a, c, e, F4(b, c, d) + x, 0x5C4DD124ul, r); }
inline void R3(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t x, int r) { Step(a, c, e, F3(b, c, d) + x, 0x6D703EF3ul, r); }
inline void R4(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t x, int r) { Step(a, c, e, F2(b, c, d) + x, 0x7A6D76E9ul, r); }
inline void R5(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t x, int r) { Step(a, c, e, F1(b, c, d) + x, 0, r); }

} // namespace

// m_bytes starts at zero through its own initializer; m_buf needs none, because its bytes are read
// only after Write has filled them.
RIPEMD160Hasher::RIPEMD160Hasher()
    : m_state{0x67452301ul, 0xEFCDAB89ul, 0x98BADCFEul, 0x10325476ul, 0xC3D2E1F0ul}
{
}

// Reads the whole block before changing m_state, and leaves m_buf and m_bytes alone: Write adds to
// the byte count, a direct call does not.
void RIPEMD160Hasher::Compress(const unsigned char* block)
{
    uint32_t* s = m_state;
    uint32_t a1 = s[0], b1 = s[1], c1 = s[2], d1 = s[3], e1 = s[4];
    uint32_t a2 = a1, b2 = b1, c2 = c1, d2 = d1, e2 = e1;
    // Each word is used ten times, once per round in each line, so all sixteen are loaded up front
    // as little-endian values.
    const uint32_t w0 = ReadLE32(block + 0), w1 = ReadLE32(block + 4), w2 = ReadLE32(block + 8), w3 = ReadLE32(block + 12);
    const uint32_t w4 = ReadLE32(block + 16), w5 = ReadLE32(block + 20), w6 = ReadLE32(block + 24), w7 = ReadLE32(block + 28);
    const uint32_t w8 = ReadLE32(block + 32), w9 = ReadLE32(block + 36), w10 = ReadLE32(block + 40), w11 = ReadLE32(block + 44);
    const uint32_t w12 = ReadLE32(block + 48), w13 = ReadLE32(block + 52), w14 = ReadLE32(block + 56), w15 = ReadLE32(block + 60);

    // The two lines share no variables and are merely interleaved. The names move one place per
    // step: a1 is updated here, e1 in the next left step, and after five steps a1 is first again.
    L1(a1, b1, c1, d1, e1, w0, 11);
    R1(a2, b2, c2, d2, e2, w5, 8);
    L1(e1, a1, b1, c1, d1, w1, 14);
    R1(e2, a2, b2, c2, d2, w14, 9);
    L1(d1, e1, a1, b1, c1, w2, 15);
    R1(d2, e2, a2, b2, c2, w7, 9);
    L1(c1, d1, e1, a1, b1, w3, 12);
    R1(c2, d2, e2, a2, b2, w0, 11);
    L1(b1, c1, d1, e1, a1, w4, 5);
    R1(b2, c2, d2, e2, a2, w9, 13);
    L1(a1, b1, c1, d1, e1, w5, 8);
    R1(a2, b2, c2, d2, e2, w2, 15);
    L1(e1, a1, b1, c1, d1, w6, 7);
    R1(e2, a2, b2, c2, d2, w11, 15);
    L1(d1, e1, a1, b1, c1, w7, 9);
    R1(d2, e2, a2, b2, c2, w4, 5);
    L1(c1, d1, e1, a1, b1, w8, 11);
    R1(c2, d2, e2, a2, b2, w13, 7);
    L1(b1, c1, d1, e1, a1, w9, 13);
    R1(b2, c2, d2, e2, a2, w6, 7);
    L1(a1, b1, c1, d1, e1, w10, 14);
    R1(a2, b2, c2, d2, e2, w15, 8);
    L1(e1, a1, b1, c1, d1, w11, 15);
    R1(e2, a2, b2, c2, d2, w8, 11);
    L1(d1, e1, a1, b1, c1, w12, 6);
    R1(d2, e2, a2, b2, c2, w1, 14);
    L1(c1, d1, e1, a1, b1, w13, 7);
    R1(c2, d2, e2, a2, b2, w10, 14);
    L1(b1, c1, d1, e1, a1, w14, 9);
    R1(b2, c2, d2, e2, a2, w3, 12);
    L1(a1, b1, c1, d1, e1, w15, 8);
    R1(a2, b2, c2, d2, e2, w12, 6);
    // Sixteen steps are three full turns of the five names plus one, so this round opens with e1
    // in first place, not a1.
    L2(e1, a1, b1, c1, d1, w7, 7);
    R2(e2, a2, b2, c2, d2, w6, 9);
    L2(d1, e1, a1, b1, c1, w4, 6);
    R2(d2, e2, a2, b2, c2, w11, 13);
    L2(c1, d1, e1, a1, b1, w13, 8);
    R2(c2, d2, e2, a2, b2, w3, 15);
    L2(b1, c1, d1, e1, a1, w1, 13);
    R2(b2, c2, d2, e2, a2, w7, 7);
    L2(a1, b1, c1, d1, e1, w10, 11);
    R2(a2, b2, c2, d2, e2, w0, 12);
    L2(e1, a1, b1, c1, d1, w6, 9);
    R2(e2, a2, b2, c2, d2, w13, 8);
    L2(d1, e1, a1, b1, c1, w15, 7);
    R2(d2, e2, a2, b2, c2, w5, 9);
    L2(c1, d1, e1, a1, b1, w3, 15);
    R2(c2, d2, e2, a2, b2, w10, 11);
    L2(b1, c1, d1, e1, a1, w12, 7);
    R2(b2, c2, d2, e2, a2, w14, 7);
    L2(a1, b1, c1, d1, e1, w0, 12);
    R2(a2, b2, c2, d2, e2, w15, 7);
    L2(e1, a1, b1, c1, d1, w9, 15);
    R2(e2, a2, b2, c2, d2, w8, 12);
    L2(d1, e1, a1, b1, c1, w5, 9);
    R2(d2, e2, a2, b2, c2, w12, 7);
    L2(c1, d1, e1, a1, b1, w2, 11);
    R2(c2, d2, e2, a2, b2, w4, 6);
    L2(b1, c1, d1, e1, a1, w14, 7);
    R2(b2, c2, d2, e2, a2, w9, 15);
    L2(a1, b1, c1, d1, e1, w11, 13);
    R2(a2, b2, c2, d2, e2, w1, 13);
    L2(e1, a1, b1, c1, d1, w8, 12);
    R2(e2, a2, b2, c2, d2, w2, 11);
    L3(d1, e1, a1, b1, c1, w3, 11);
    R3(d2, e2, a2, b2, c2, w15, 9);
    L3(c1, d1, e1, a1, b1, w10, 13);
    R3(c2, d2, e2, a2, b2, w5, 7);
    L3(b1, c1, d1, e1, a1, w14, 6);
    R3(b2, c2, d2, e2, a2, w1, 15);
    L3(a1, b1, c1, d1, e1, w4, 7);
    R3(a2, b2, c2, d2, e2, w3, 11);
    L3(e1, a1, b1, c1, d1, w9, 14);
    R3(e2, a2, b2, c2, d2, w7, 8);
    L3(d1, e1, a1, b1, c1, w15, 9);
    R3(d2, e2, a2, b2, c2, w14, 6);
    L3(c1, d1, e1, a1, b1, w8, 13);
    R3(c2, d2, e2, a2, b2, w6, 6);
    L3(b1, c1, d1, e1, a1, w1, 15);
    R3(b2, c2, d2, e2, a2, w9, 14);
    L3(a1, b1, c1, d1, e1, w2, 14);
    R3(a2, b2, c2, d2, e2, w11, 12);
    L3(e1, a1, b1, c1, d1, w7, 8);
    R3(e2, a2, b2, c2, d2, w8, 13);
    L3(d1, e1, a1, b1, c1, w0, 13);
    R3(d2, e2, a2, b2, c2, w12, 5);
    L3(c1, d1, e1, a1, b1, w6, 6);
    R3(c2, d2, e2, a2, b2, w2, 14);
    L3(b1, c1, d1, e1, a1, w13, 5);
    R3(b2, c2, d2, e2, a2, w10, 13);
    L3(a1, b1, c1, d1, e1, w11, 12);
    R3(a2, b2, c2, d2, e2, w0, 13);
    L3(e1, a1, b1, c1, d1, w5, 7);
    R3(e2, a2, b2, c2, d2, w4, 7);
    L3(d1, e1, a1, b1, c1, w12, 5);
    R3(d2, e2, a2, b2, c2, w13, 5);
    L4(c1, d1, e1, a1, b1, w1, 11);
    R4(c2, d2, e2, a2, b2, w8, 15);
    L4(b1, c1, d1, e1, a1, w9, 12);
    R4(b2, c2, d2, e2, a2, w6, 5);
    L4(a1, b1, c1, d1, e1, w11, 14);
    R4(a2, b2, c2, d2, e2, w4, 8);
    L4(e1, a1, b1, c1, d1, w10, 15);
    R4(e2, a2, b2, c2, d2, w1, 11);
    L4(d1, e1, a1, b1, c1, w0, 14);
    R4(d2, e2, a2, b2, c2, w3, 14);
    L4(c1, d1, e1, a1, b1, w8, 15);
    R4(c2, d2, e2, a2, b2, w11, 14);
    L4(b1, c1, d1, e1, a1, w12, 9);
    R4(b2, c2, d2, e2, a2, w15, 6);
    L4(a1, b1, c1, d1, e1, w4, 8);
    R4(a2, b2, c2, d2, e2, w0, 14);
    L4(e1, a1, b1, c1, d1, w13, 9);
    R4(e2, a2, b2, c2, d2, w5, 6);
    L4(d1, e1, a1, b1, c1, w3, 14);
    R4(d2, e2, a2, b2, c2, w12, 9);
    L4(c1, d1, e1, a1, b1, w7, 5);
    R4(c2, d2, e2, a2, b2, w2, 12);
    L4(b1, c1, d1, e1, a1, w15, 6);
    R4(b2, c2, d2, e2, a2, w13, 9);
    L4(a1, b1, c1, d1, e1, w14, 8);
    R4(a2, b2, c2, d2, e2, w9, 12);
    L4(e1, a1, b1, c1, d1, w5, 6);
    R4(e2, a2, b2, c2, d2, w7, 5);
    L4(d1, e1, a1, b1, c1, w6, 5);
    R4(d2, e2, a2, b2, c2, w10, 15);
    L4(c1, d1, e1, a1, b1, w2, 12);
    R4(c2, d2, e2, a2, b2, w14, 8);
    L5(b1, c1, d1, e1, a1, w4, 9);
    R5(b2, c2, d2, e2, a2, w12, 8);
    L5(a1, b1, c1, d1, e1, w0, 15);
    R5(a2, b2, c2, d2, e2, w15, 5);
    L5(e1, a1, b1, c1, d1, w5, 5);
    R5(e2, a2, b2, c2, d2, w10, 12);
    L5(d1, e1, a1, b1, c1, w9, 11);
    R5(d2, e2, a2, b2, c2, w4, 9);
    L5(c1, d1, e1, a1, b1, w7, 6);
    R5(c2, d2, e2, a2, b2, w1, 12);
    L5(b1, c1, d1, e1, a1, w12, 8);
    R5(b2, c2, d2, e2, a2, w5, 5);
    L5(a1, b1, c1, d1, e1, w2, 13);
    R5(a2, b2, c2, d2, e2, w8, 14);
    L5(e1, a1, b1, c1, d1, w10, 12);
    R5(e2, a2, b2, c2, d2, w7, 6);
    L5(d1, e1, a1, b1, c1, w14, 5);
    R5(d2, e2, a2, b2, c2, w6, 8);
    L5(c1, d1, e1, a1, b1, w1, 12);
    R5(c2, d2, e2, a2, b2, w2, 13);
    L5(b1, c1, d1, e1, a1, w3, 13);
    R5(b2, c2, d2, e2, a2, w13, 6);
    L5(a1, b1, c1, d1, e1, w8, 14);
    R5(a2, b2, c2, d2, e2, w14, 5);
    L5(e1, a1, b1, c1, d1, w11, 11);
    R5(e2, a2, b2, c2, d2, w0, 15);
    L5(d1, e1, a1, b1, c1, w6, 8);
    R5(d2, e2, a2, b2, c2, w3, 13);
    L5(c1, d1, e1, a1, b1, w15, 5);
    R5(c2, d2, e2, a2, b2, w9, 11);
    L5(b1, c1, d1, e1, a1, w13, 6);
    R5(b2, c2, d2, e2, a2, w11, 11);

    // s[0] is overwritten first but is still needed for s[4], hence the copy. Eighty steps are
    // sixteen full turns, so the names are back in place; each sum takes one old word, one left
    // word and one right word, each from a different position.
    const uint32_t t = s[0];
    s[0] = s[1] + c1 + d2;
    s[1] = s[2] + d1 + e2;
    s[2] = s[3] + e1 + a2;
    s[3] = s[4] + a1 + b2;
    s[4] = t + b1 + c2;
}

RIPEMD160Hasher& RIPEMD160Hasher::Write(const unsigned char* data, size_t len)
{
    size_t fill = m_bytes % BLOCK_SIZE;
    m_bytes += len;
    // With 60 bytes waiting and 10 new ones, 4 complete the block and 6 remain; with 3 new ones
    // the test fails and they are appended by the last copy.
    if (fill > 0 && fill + len >= BLOCK_SIZE) {
        const size_t take = BLOCK_SIZE - fill;
        std::memcpy(m_buf + fill, data, take);
        Compress(m_buf);
        data += take;
        len -= take;
        fill = 0;
    }
    while (len >= BLOCK_SIZE) {
        Compress(data);
        data += BLOCK_SIZE;
        len -= BLOCK_SIZE;
    }
    // Here fill + len is below 64, so the copy fits. The test keeps memcpy from being called for
    // an empty rest.
    if (len > 0) std::memcpy(m_buf + fill, data, len);
    return *this;
}

void RIPEMD160Hasher::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static const unsigned char PADDING[BLOCK_SIZE] = {0x80};
    unsigned char length[8];
    // The bit length must be fixed before padding, since Write counts the padding bytes in m_bytes
    // too.
    WriteLE64(length, m_bytes << 3);
    // One 0x80 byte, then zeros until 8 bytes are left in a block. A remainder of 55 gives 1 + 0 =
    // 1 byte; 56 gives 1 + 63 = 64, spilling into another block. The count thus never exceeds the
    // size of PADDING.
    Write(PADDING, 1 + ((119 - (m_bytes % BLOCK_SIZE)) % BLOCK_SIZE));
    // Completes the block, so Write compresses it and m_state is final.
    Write(length, 8);
    for (int i = 0; i < 5; ++i) WriteLE32(hash + 4 * i, m_state[i]);
}
