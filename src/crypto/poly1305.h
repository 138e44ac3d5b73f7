#ifndef QUENDAL_CRYPTO_POLY1305_H
#define QUENDAL_CRYPTO_POLY1305_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

/** The Poly1305 one-time authenticator. A key authenticates one message only.
 *  Not thread-safe; the key and accumulator are wiped by Finalize and, for an
 *  unfinished MAC, on destruction. */
class Poly1305Mac
{
public:
    static constexpr unsigned KEYLEN{32};
    static constexpr unsigned TAGLEN{16};

    /** key must be KEYLEN bytes. */
    explicit Poly1305Mac(std::span<const std::byte> key) noexcept;
    Poly1305Mac(const Poly1305Mac&) = delete;
    Poly1305Mac& operator=(const Poly1305Mac&) = delete;
    ~Poly1305Mac();

    /** Absorbs the bytes. */
    Poly1305Mac& Write(std::span<const std::byte> msg) noexcept;

    /** Writes the TAGLEN-byte tag, then clears the key and accumulator. */
    void Finalize(std::span<std::byte> out) noexcept;

private:
    void Blocks(const std::byte* m, size_t bytes) noexcept;
    /** Reduces h fully modulo 2^130 - 5 and writes (h + s) mod 2^128. */
    void WriteTag(std::byte* out) const noexcept;

#ifdef __SIZEOF_INT128__
    // Three limbs of 44, 44 and 42 bits, products in 128 bits: on 64-bit
    // processors about twice as fast as five 26-bit limbs.
    uint64_t m_r[3];
    uint64_t m_h[3];
    uint64_t m_pad[2];
#else
    uint32_t m_r[5];
    uint32_t m_h[5];
    uint32_t m_pad[4];
#endif
    size_t m_leftover{0};
    std::array<std::byte, 16> m_buffer;
    uint32_t m_final{0}; // 1 while processing the padded last block
};

#endif // QUENDAL_CRYPTO_POLY1305_H
