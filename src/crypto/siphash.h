#ifndef QUENDAL_CRYPTO_SIPHASH_H
#define QUENDAL_CRYPTO_SIPHASH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

/** SipHash-2-4 state V0..V3 initialised from a key (k0, k1), computed once and
 *  copied for every hash of a fixed-size value. */
struct SipHashPresalted {
    std::array<uint64_t, 4> v;
    SipHashPresalted(uint64_t k0, uint64_t k1) noexcept;
};

/** Incremental SipHash-2-4 with a 128-bit key. Not thread-safe. */
class SipHasher
{
public:
    SipHasher(uint64_t k0, uint64_t k1) noexcept;

    /** Absorbs data as one 8-byte little-endian word; only at a multiple of 8 written bytes. */
    SipHasher& WriteUint64(uint64_t data) noexcept;
    /** Absorbs the bytes. */
    SipHasher& WriteBytes(std::span<const unsigned char> data) noexcept;
    SipHasher& WriteBytes(std::span<const std::byte> data) noexcept
    {
        return WriteBytes({reinterpret_cast<const unsigned char*>(data.data()), data.size()});
    }
    /** SipHash-2-4 of everything written so far; the hasher is not changed. */
    uint64_t Finalize() const noexcept;

    /** SipHash-2-4 of 32 bytes (a 256-bit value in storage order). */
    static uint64_t HashUint256(const SipHashPresalted& state, std::span<const unsigned char, 32> val) noexcept;
    /** SipHash-2-4 of 32 bytes followed by the 4 little-endian bytes of extra. */
    static uint64_t HashUint256Extra(const SipHashPresalted& state, std::span<const unsigned char, 32> val,
                                     uint32_t extra) noexcept;

private:
    std::array<uint64_t, 4> m_v;
    uint64_t m_tmp{0};
    uint8_t m_count{0}; // bytes written, modulo 256 like SipHash's length byte
};

#endif // QUENDAL_CRYPTO_SIPHASH_H
