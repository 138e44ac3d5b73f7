#ifndef QUENDAL_CRYPTO_CHACHA20POLY1305_H
#define QUENDAL_CRYPTO_CHACHA20POLY1305_H

#include <crypto/chacha20.h>
#include <crypto/poly1305.h>

#include <cstddef>
#include <cstdint>
#include <span>

/** AEAD_CHACHA20_POLY1305. The plaintext may come in two pieces that are
 *  encrypted as one message; ciphertext and tag share one output buffer.
 *  Not thread-safe; the key is wiped on destruction. */
class ChaCha20Poly1305Aead
{
public:
    static constexpr unsigned KEYLEN = ChaCha20Cipher::KEYLEN;
    /** How much longer the ciphertext is than the plaintext (the tag). */
    static constexpr unsigned EXPANSION = Poly1305Mac::TAGLEN;

    /** key must be KEYLEN bytes. */
    explicit ChaCha20Poly1305Aead(std::span<const std::byte> key) noexcept;

    void LoadKey(std::span<const std::byte> key) noexcept;

    /** Encrypts plain1 || plain2 and writes the ciphertext followed by its tag
     *  to cipher, which must be plain1.size() + plain2.size() + EXPANSION bytes. */
    void Seal(std::span<const std::byte> plain1, std::span<const std::byte> plain2, std::span<const std::byte> aad,
              ChaCha20Nonce nonce, std::span<std::byte> cipher) noexcept;

    /** Checks the tag in constant time. True: plain1 and plain2 hold the
     *  plaintext. False: they are not written. Same size rule as Seal. */
    bool Open(std::span<const std::byte> cipher, std::span<const std::byte> aad, ChaCha20Nonce nonce,
              std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept;

    /** Writes the key stream that Seal would apply under nonce (from block 1). */
    void KeystreamAt(ChaCha20Nonce nonce, std::span<std::byte> out) noexcept;

private:
    void ComputeTag(std::span<const std::byte> aad, std::span<const std::byte> cipher, ChaCha20Nonce nonce,
                    std::span<std::byte> tag) noexcept;

    ChaCha20Cipher m_chacha20;
};

/** The forward-secure FSChaCha20Poly1305 of the encrypted transport: the
 *  nonce is (packet counter, rekey counter), and after rekey_interval packets
 *  the key is replaced by key stream of its own. */
class RekeyingChaCha20Poly1305
{
public:
    static constexpr unsigned KEYLEN = ChaCha20Poly1305Aead::KEYLEN;
    static constexpr unsigned EXPANSION = ChaCha20Poly1305Aead::EXPANSION;

    RekeyingChaCha20Poly1305(std::span<const std::byte> key, uint32_t rekey_interval) noexcept
        : m_aead(key), m_rekey_interval(rekey_interval) {}
    RekeyingChaCha20Poly1305(const RekeyingChaCha20Poly1305&) = delete;
    RekeyingChaCha20Poly1305& operator=(const RekeyingChaCha20Poly1305&) = delete;

    /** Seals under the current nonce, then counts the packet. */
    void Seal(std::span<const std::byte> plain1, std::span<const std::byte> plain2, std::span<const std::byte> aad,
              std::span<std::byte> cipher) noexcept;

    /** Opens under the current nonce, then counts the packet whatever the result. */
    bool Open(std::span<const std::byte> cipher, std::span<const std::byte> aad, std::span<std::byte> plain1,
              std::span<std::byte> plain2) noexcept;

    /** Counts one packet and rekeys when the interval is reached. */
    void AdvancePacket() noexcept;

private:
    ChaCha20Poly1305Aead m_aead;
    const uint32_t m_rekey_interval;
    uint32_t m_packet_counter{0};
    uint64_t m_rekey_counter{0};
};

#endif // QUENDAL_CRYPTO_CHACHA20POLY1305_H
