/*
 * Computes SipHash-2-4 over byte streams and over fixed inputs of 32 or 36 bytes. Every message
 * word passes through Compress. The incremental hasher gathers bytes in m_tmp until it has eight,
 * while the static functions feed whole words to a copy of a prepared state. Both paths end in
 * Finish, whose last word holds the length modulo 256 in its top byte and the leftover bytes below
 * it, so equal bytes give equal hashes by either path.
 */
#include <crypto/siphash.h>

#include <crypto/common.h>

#include <bit>
#include <cassert>

namespace {

inline void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3)
{
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
}

inline void Compress(std::array<uint64_t, 4>& v, uint64_t w)
{
    v[3] ^= w;
    SipRound(v[0], v[1], v[2], v[3]);
    SipRound(v[0], v[1], v[2], v[3]);
    v[0] ^= w;
}

// Takes the state by value, so Finalize can run on a const hasher and writing can go on
// afterwards.
inline uint64_t Finish(std::array<uint64_t, 4> v, uint64_t last)
{
    Compress(v, last);
    v[2] ^= 0xFF;
    SipRound(v[0], v[1], v[2], v[3]);
    SipRound(v[0], v[1], v[2], v[3]);
    SipRound(v[0], v[1], v[2], v[3]);
    SipRound(v[0], v[1], v[2], v[3]);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

/** The four message words of a 256-bit value, then the final word: straight-line code. */
inline uint64_t HashFixed32(const SipHashPresalted& state, const unsigned char* val, uint64_t last)
{
    std::array<uint64_t, 4> v = state.v;
    Compress(v, ReadLE64(val));
    Compress(v, ReadLE64(val + 8));
    Compress(v, ReadLE64(val + 16));
    Compress(v, ReadLE64(val + 24));
    return Finish(v, last);
}

} // namespace

SipHashPresalted::SipHashPresalted(uint64_t k0, uint64_t k1) noexcept
    : v{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0, 0x7465646279746573ULL ^ k1}
{
}

SipHasher::SipHasher(uint64_t k0, uint64_t k1) noexcept : m_v(SipHashPresalted(k0, k1).v) {}

SipHasher& SipHasher::WriteUint64(uint64_t data) noexcept
{
    assert(m_count % 8 == 0);
    Compress(m_v, data);
    m_count += 8;
    return *this;
}

SipHasher& SipHasher::WriteBytes(std::span<const unsigned char> data) noexcept
{
    uint64_t t = m_tmp;
    uint8_t c = m_count;
    for (unsigned char b : data) {
        // With c = 10 the byte lands in bits 16 to 23. The wrap of c at 256 does no harm to c % 8,
        // as 256 is a multiple of 8.
        t |= uint64_t{b} << (8 * (c % 8));
        ++c;
        if ((c & 7) == 0) {
            Compress(m_v, t);
            t = 0;
        }
    }
    m_tmp = t;
    m_count = c;
    return *this;
}

uint64_t SipHasher::Finalize() const noexcept
{
    return Finish(m_v, (uint64_t{m_count} << 56) | m_tmp);
}

uint64_t SipHasher::HashUint256(const SipHashPresalted& state, std::span<const unsigned char, 32> val) noexcept
{
    return HashFixed32(state, val.data(), uint64_t{32} << 56);
}

uint64_t SipHasher::HashUint256Extra(const SipHashPresalted& state, std::span<const unsigned char, 32> val,
                                     uint32_t extra) noexcept
{
    // Same final word as after writing 36 bytes: the length on top, extra as the four leftover
    // bytes.
    return HashFixed32(state, val.data(), (uint64_t{36} << 56) | extra);
}
