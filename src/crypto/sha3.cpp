/*
 * Computes SHA3-256 digests incrementally: input is exclusive-ored into a 25-lane state, eight
 * bytes at a time as little-endian lanes, and the state is permuted whenever 17 lanes have gone
 * in. Write cuts pieces of any size into lanes and keeps a remainder of up to 7 bytes for the next
 * call; AbsorbLane places a lane and runs KeccakF1600 when the rate is full. Finalize pads what is
 * left, permutes once more and reads the digest from the first four lanes, so it must come after
 * the last Write.
 */
#include <crypto/sha3.h>

#include <crypto/common.h>

#include <cassert>
#include <cstring>

namespace {

// Iota puts one of these into lane 0 in each round; without them all rounds would be identical.
constexpr uint64_t ROUND_CONSTANTS[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull};

// n must be 1 to 63: for 0 the right shift would be by 64, which is undefined. The one lane that
// is not rotated, b0 below, is therefore written without a call.
inline uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

} // namespace

void KeccakF1600(uint64_t (&st)[25])
{
    for (int round = 0; round < 24; ++round) {
        // theta
        const uint64_t c0 = st[0] ^ st[5] ^ st[10] ^ st[15] ^ st[20];
        const uint64_t c1 = st[1] ^ st[6] ^ st[11] ^ st[16] ^ st[21];
        const uint64_t c2 = st[2] ^ st[7] ^ st[12] ^ st[17] ^ st[22];
        const uint64_t c3 = st[3] ^ st[8] ^ st[13] ^ st[18] ^ st[23];
        const uint64_t c4 = st[4] ^ st[9] ^ st[14] ^ st[19] ^ st[24];
        // Each column takes the parity of its left neighbour and the rotated parity of its right
        // one, wrapping at the edges: column 0 uses c4 and c1.
        const uint64_t d0 = c4 ^ Rotl(c1, 1);
        const uint64_t d1 = c0 ^ Rotl(c2, 1);
        const uint64_t d2 = c1 ^ Rotl(c3, 1);
        const uint64_t d3 = c2 ^ Rotl(c4, 1);
        const uint64_t d4 = c3 ^ Rotl(c0, 1);
        // rho and pi
        const uint64_t b0 = st[0] ^ d0;
        // Rotates and moves in one step: lane 6 is in column 6 % 5 = 1, so it takes d1, turns by
        // 44 and lands in place 1. The b values hold the whole state, so st can be overwritten
        // afterwards.
        const uint64_t b1 = Rotl(st[6] ^ d1, 44);
        const uint64_t b2 = Rotl(st[12] ^ d2, 43);
        const uint64_t b3 = Rotl(st[18] ^ d3, 21);
        const uint64_t b4 = Rotl(st[24] ^ d4, 14);
        const uint64_t b5 = Rotl(st[3] ^ d3, 28);
        const uint64_t b6 = Rotl(st[9] ^ d4, 20);
        const uint64_t b7 = Rotl(st[10] ^ d0, 3);
        const uint64_t b8 = Rotl(st[16] ^ d1, 45);
        const uint64_t b9 = Rotl(st[22] ^ d2, 61);
        const uint64_t b10 = Rotl(st[1] ^ d1, 1);
        const uint64_t b11 = Rotl(st[7] ^ d2, 6);
        const uint64_t b12 = Rotl(st[13] ^ d3, 25);
        const uint64_t b13 = Rotl(st[19] ^ d4, 8);
        const uint64_t b14 = Rotl(st[20] ^ d0, 18);
        const uint64_t b15 = Rotl(st[4] ^ d4, 27);
        const uint64_t b16 = Rotl(st[5] ^ d0, 36);
        const uint64_t b17 = Rotl(st[11] ^ d1, 10);
        const uint64_t b18 = Rotl(st[17] ^ d2, 15);
        const uint64_t b19 = Rotl(st[23] ^ d3, 56);
        const uint64_t b20 = Rotl(st[2] ^ d2, 62);
        const uint64_t b21 = Rotl(st[8] ^ d3, 55);
        const uint64_t b22 = Rotl(st[14] ^ d4, 39);
        const uint64_t b23 = Rotl(st[15] ^ d0, 41);
        const uint64_t b24 = Rotl(st[21] ^ d1, 2);
        // chi and iota
        st[0] = b0 ^ (~b1 & b2);
        // Chi works within rows of five, so the last two lanes of a row wrap to its start: st[3]
        // uses b4 and b0.
        st[1] = b1 ^ (~b2 & b3);
        st[2] = b2 ^ (~b3 & b4);
        st[3] = b3 ^ (~b4 & b0);
        st[4] = b4 ^ (~b0 & b1);
        st[5] = b5 ^ (~b6 & b7);
        st[6] = b6 ^ (~b7 & b8);
        st[7] = b7 ^ (~b8 & b9);
        st[8] = b8 ^ (~b9 & b5);
        st[9] = b9 ^ (~b5 & b6);
        st[10] = b10 ^ (~b11 & b12);
        st[11] = b11 ^ (~b12 & b13);
        st[12] = b12 ^ (~b13 & b14);
        st[13] = b13 ^ (~b14 & b10);
        st[14] = b14 ^ (~b10 & b11);
        st[15] = b15 ^ (~b16 & b17);
        st[16] = b16 ^ (~b17 & b18);
        st[17] = b17 ^ (~b18 & b19);
        st[18] = b18 ^ (~b19 & b15);
        st[19] = b19 ^ (~b15 & b16);
        st[20] = b20 ^ (~b21 & b22);
        st[21] = b21 ^ (~b22 & b23);
        st[22] = b22 ^ (~b23 & b24);
        st[23] = b23 ^ (~b24 & b20);
        st[24] = b24 ^ (~b20 & b21);
        st[0] ^= ROUND_CONSTANTS[round];
    }
}

SHA3_256Hasher& SHA3_256Hasher::Write(std::span<const unsigned char> data)
{
    const unsigned char* p = data.data();
    size_t len = data.size();
    // An empty span may hold a null pointer, which must not reach memcpy.
    if (len == 0) return *this;
    if (m_bufsize > 0) {
        // Strictly less, so a completed lane is absorbed at once and at most 7 bytes stay
        // buffered: with 5 held, 2 more are stored, but 3 complete the lane.
        if (m_bufsize + len < sizeof(m_buffer)) {
            std::memcpy(m_buffer + m_bufsize, p, len);
            m_bufsize += static_cast<unsigned>(len);
            return *this;
        }
        const size_t take = sizeof(m_buffer) - m_bufsize;
        std::memcpy(m_buffer + m_bufsize, p, take);
        p += take;
        len -= take;
        m_bufsize = 0;
        AbsorbLane(ReadLE64(m_buffer));
    }
    // The buffer is empty here, so lanes can be read straight from the input without changing the
    // byte order of the message.
    while (len >= 8) {
        AbsorbLane(ReadLE64(p));
        p += 8;
        len -= 8;
    }
    if (len > 0) {
        std::memcpy(m_buffer, p, len);
        m_bufsize = static_cast<unsigned>(len);
    }
    return *this;
}

void SHA3_256Hasher::AbsorbLane(uint64_t lane)
{
    // m_pos is 0 to 16 between calls, so Finalize always has a rate lane to pad into.
    m_state[m_pos++] ^= lane;
    if (m_pos == RATE_LANES) {
        KeccakF1600(m_state);
        m_pos = 0;
    }
}

void SHA3_256Hasher::Finalize(std::span<unsigned char> output)
{
    assert(output.size() == OUTPUT_SIZE);
    // Domain bits 01 plus the first padding bit, then the last padding bit
    // at the end of the rate; 135 bytes put both into one byte (0x86).
    std::memset(m_buffer + m_bufsize, 0, sizeof(m_buffer) - m_bufsize);
    // Lands right after the last message byte, in m_buffer[3] when 3 bytes are held; at most 7
    // are, so there is room.
    m_buffer[m_bufsize] ^= 0x06;
    m_state[m_pos] ^= ReadLE64(m_buffer);
    // If m_pos is 16 this is the lane just padded, and exclusive-or keeps both contributions.
    m_state[RATE_LANES - 1] ^= 0x8000000000000000ull;
    KeccakF1600(m_state);
    for (int i = 0; i < 4; ++i) WriteLE64(output.data() + 8 * i, m_state[i]);
}
