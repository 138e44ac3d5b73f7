#ifndef QUENDAL_CRYPTO_CHACHA20_H
#define QUENDAL_CRYPTO_CHACHA20_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

/** A 96-bit ChaCha20 nonce: a 32-bit first part and a 64-bit second part. In
 *  byte form the first part is 4 little-endian bytes, then the second part as
 *  8 little-endian bytes. */
using ChaCha20Nonce = std::pair<uint32_t, uint64_t>;

/** ChaCha20 (20 rounds, 96-bit nonce, 32-bit block counter) producing whole
 *  64-byte blocks only. Not thread-safe; wipes its key on destruction. */
class ChaCha20Core
{
public:
    static constexpr unsigned KEYLEN{32};
    static constexpr unsigned BLOCKLEN{64};

    /** key must be KEYLEN bytes. Position: nonce (0, 0), block 0. */
    explicit ChaCha20Core(std::span<const std::byte> key) noexcept;
    ChaCha20Core() = delete;
    ChaCha20Core(const ChaCha20Core&) = default;
    ChaCha20Core& operator=(const ChaCha20Core&) = default;
    ~ChaCha20Core();

    /** Replaces the key; the position returns to nonce (0, 0), block 0. */
    void LoadKey(std::span<const std::byte> key) noexcept;

    /** The next block produced is block `block` of `nonce`. */
    void SetPosition(ChaCha20Nonce nonce, uint32_t block) noexcept;

    /** Writes the next output.size()/64 blocks; output.size() must be a multiple of 64. */
    void GenerateKeystream(std::span<std::byte> output) noexcept;

    /** out_bytes = in_bytes XOR key stream; equal sizes, a multiple of 64. in
     *  and out may be the same memory. */
    void XorKeystream(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept;

private:
    // Words 4 to 15 of the state: key, block counter, nonce.
    std::array<uint32_t, 12> m_input;
};

/** ChaCha20 key stream of any length: leftover bytes of the last block are
 *  kept so consecutive requests continue the stream seamlessly. */
class ChaCha20Cipher
{
public:
    static constexpr unsigned KEYLEN = ChaCha20Core::KEYLEN;

    explicit ChaCha20Cipher(std::span<const std::byte> key) noexcept : m_core(key) {}
    ChaCha20Cipher() = delete;
    ChaCha20Cipher(const ChaCha20Cipher&) = default;
    ChaCha20Cipher& operator=(const ChaCha20Cipher&) = default;
    ~ChaCha20Cipher();

    /** Replaces the key and drops (and wipes) buffered key stream. */
    void LoadKey(std::span<const std::byte> key) noexcept;

    /** Sets the position as ChaCha20Core does and drops buffered key stream. */
    void SetPosition(ChaCha20Nonce nonce, uint32_t block) noexcept
    {
        m_core.SetPosition(nonce, block);
        m_bufleft = 0;
    }

    /** Writes the next output.size() bytes of key stream. */
    void GenerateKeystream(std::span<std::byte> output) noexcept;

    /** output = input XOR the next input.size() key-stream bytes; equal sizes. */
    void XorKeystream(std::span<const std::byte> input, std::span<std::byte> output) noexcept;

private:
    ChaCha20Core m_core;
    std::array<std::byte, ChaCha20Core::BLOCKLEN> m_buffer{};
    unsigned m_bufleft{0};
};

/** The forward-secure ChaCha20 (FSChaCha20) of the encrypted transport: after
 *  every rekey_interval chunks the key is replaced by the next 32 bytes of its
 *  own key stream, so a later key compromise does not reveal earlier chunks. */
class RekeyingChaCha20
{
public:
    RekeyingChaCha20(std::span<const std::byte> key, uint32_t rekey_interval) noexcept;
    RekeyingChaCha20() = delete;
    RekeyingChaCha20(const RekeyingChaCha20&) = delete;
    RekeyingChaCha20& operator=(const RekeyingChaCha20&) = delete;

    /** Encrypts or decrypts one chunk (equal sizes; empty chunks count too). */
    void XorChunk(std::span<const std::byte> input, std::span<std::byte> output) noexcept;

private:
    ChaCha20Cipher m_chacha20;
    const uint32_t m_rekey_interval;
    uint32_t m_chunk_counter{0};
    uint64_t m_rekey_counter{0};
};

#endif // QUENDAL_CRYPTO_CHACHA20_H
