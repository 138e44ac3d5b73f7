#ifndef QUENDAL_BIP324_H
#define QUENDAL_BIP324_H

// The cryptographic state of one encrypted peer connection: our one-time
// key, the key agreement with the peer's encoding, the four directional
// ciphers, the garbage terminators and the session id. Not thread-safe: the
// transport uses the receive ciphers under its receive lock, the send
// ciphers under its send lock, and derives keys with both held.

#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <key.h>
#include <pubkey.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

class Bip324Cipher
{
public:
    static constexpr unsigned SESSION_ID_LEN{32};
    static constexpr unsigned GARBAGE_TERMINATOR_LEN{16};
    static constexpr unsigned REKEY_INTERVAL{224};
    static constexpr unsigned LENGTH_LEN{3};
    static constexpr unsigned HEADER_LEN{1};
    static constexpr unsigned EXPANSION = LENGTH_LEN + HEADER_LEN + RekeyingChaCha20Poly1305::EXPANSION;
    static constexpr std::byte IGNORE_BIT{0x80};

    /** Our key and 32 bytes of entropy for its ElligatorSwift encoding. */
    Bip324Cipher(const CKey& key, std::span<const std::byte> ent32);
    /** Our key with an encoding computed beforehand (known-answer tests). */
    Bip324Cipher(const CKey& key, const ElligatorSwiftKey& our_encoding);
    Bip324Cipher(const Bip324Cipher&) = delete;
    Bip324Cipher& operator=(const Bip324Cipher&) = delete;

    /** Agrees on the shared secret with the peer's encoding and derives the
     *  ciphers, terminators and session id; the private key is wiped after.
     *  With self_decrypt the directions are swapped so that this object opens
     *  what it sealed (tests). */
    void DeriveKeys(const ElligatorSwiftKey& their_encoding, bool initiator, bool self_decrypt = false);

    /** Seals contents into output, which must be contents.size() + EXPANSION bytes. */
    void SealPacket(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                    std::span<std::byte> output);
    /** The contents length of the next packet from its 3 encrypted bytes. */
    uint32_t OpenLength(std::span<const std::byte> input);
    /** Opens a packet without its length field (contents.size() + EXPANSION -
     *  LENGTH_LEN bytes). False when authentication fails. */
    bool OpenPacket(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                    std::span<std::byte> contents);

    const ElligatorSwiftKey& GetOurPubKey() const { return m_our_encoding; }
    /** Valid after DeriveKeys. */
    std::span<const std::byte> GetSessionID() const { return m_session_id; }
    std::span<const std::byte> GetSendGarbageTerminator() const { return m_send_terminator; }
    std::span<const std::byte> GetReceiveGarbageTerminator() const { return m_recv_terminator; }

    bool KeysDerived() const { return m_send_len_cipher.has_value(); }

private:
    std::optional<RekeyingChaCha20> m_send_len_cipher;
    std::optional<RekeyingChaCha20> m_recv_len_cipher;
    std::optional<RekeyingChaCha20Poly1305> m_send_aead;
    std::optional<RekeyingChaCha20Poly1305> m_recv_aead;

    CKey m_ephemeral_key;
    ElligatorSwiftKey m_our_encoding;
    std::array<std::byte, SESSION_ID_LEN> m_session_id{};
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_send_terminator{};
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_recv_terminator{};
};

#endif // QUENDAL_BIP324_H
