/*
 * Computes SHA-1 incrementally: Write buffers a partial block in m_buf and passes full 64-byte
 * blocks to Compress, which folds each one into m_state. Finalize pads through that same Write
 * path and then emits the five state words big-endian.
 */
#include <crypto/sha1.h>

#include <crypto/common.h>

#include <cstring>

namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Compress(uint32_t* s, const unsigned char* in)
{
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadBE32(in + 4 * i);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
    for (int t = 0; t < 80; ++t) {
        // The schedule lives in sixteen rolling slots: t+13, t+8 and t+2 mod 16 are t-3, t-8 and
        // t-14, and slot t&15 still holds word t-16 until this overwrites it.
        if (t >= 16) w[t & 15] = Rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        uint32_t f, k;
        if (t < 20) {
            // Bitwise choice: a set bit in b takes c, a clear one takes d.
            f = d ^ (b & (c ^ d));
            k = 0x5a827999ul;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1ul;
        } else if (t < 60) {
            f = (b & c) | (d & (b | c));
            k = 0x8f1bbcdcul;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6ul;
        }
        const uint32_t temp = Rotl(a, 5) + f + e + k + w[t & 15];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
}

} // namespace

SHA1Hasher::SHA1Hasher()
    : m_state{0x67452301ul, 0xefcdab89ul, 0x98badcfeul, 0x10325476ul, 0xc3d2e1f0ul}
{
}

SHA1Hasher& SHA1Hasher::Write(const unsigned char* data, size_t len)
{
    size_t fill = m_bytes % BLOCK_SIZE;
    m_bytes += len;
    if (fill > 0 && fill + len >= BLOCK_SIZE) {
        const size_t take = BLOCK_SIZE - fill;
        std::memcpy(m_buf + fill, data, take);
        Compress(m_state, m_buf);
        data += take;
        len -= take;
        fill = 0;
    }
    while (len >= BLOCK_SIZE) {
        Compress(m_state, data);
        data += BLOCK_SIZE;
        len -= BLOCK_SIZE;
    }
    if (len > 0) std::memcpy(m_buf + fill, data, len);
    return *this;
}

void SHA1Hasher::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static const unsigned char PADDING[BLOCK_SIZE] = {0x80};
    unsigned char length[8];
    WriteBE64(length, m_bytes << 3);
    // Pads to 56 mod 64 so that the length ends a block: 3 bytes held gives 1 + 52 = 53.
    Write(PADDING, 1 + ((119 - (m_bytes % BLOCK_SIZE)) % BLOCK_SIZE));
    Write(length, 8);
    for (int i = 0; i < 5; ++i) WriteBE32(hash + 4 * i, m_state[i]);
}
