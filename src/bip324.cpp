/*
 * Turns a one-time key and the peer's encoding into the keys of an encrypted connection, then
 * seals and opens its packets. DeriveKeys must run once before any packet, since it creates the
 * ciphers the packet methods dereference and discards the private key. A receiver passes the first
 * 3 bytes to OpenLength, sizes its buffer from the result and hands the rest to OpenPacket. The
 * ciphers advance with each call, so both ends must handle packets in the same order.
 */
#include <bip324.h>

#include <chainparams.h>
#include <crypto/hkdf_sha256_32.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <algorithm>
#include <string>

Bip324Cipher::Bip324Cipher(const CKey& key, std::span<const std::byte> ent32)
    : m_ephemeral_key{key}, m_our_encoding{key.MakeEllSwiftPubKey(ent32)}
{
}

Bip324Cipher::Bip324Cipher(const CKey& key, const ElligatorSwiftKey& our_encoding)
    : m_ephemeral_key{key}, m_our_encoding{our_encoding}
{
}

void Bip324Cipher::DeriveKeys(const ElligatorSwiftKey& their_encoding, bool initiator, bool self_decrypt)
{
    ECDHSecret secret{m_ephemeral_key.EllSwiftSharedSecret(their_encoding, m_our_encoding, initiator)};
    // The salt binds the keys to this family of networks and to the selected one.
    const auto& magic{CurrentChainParams().MessageStart()};
    std::string salt{"quendal_v2_shared_secret"};
    salt.append(magic.begin(), magic.end());
    HkdfSha256Out32 hkdf{reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), salt};
    SecureZero(secret.data(), secret.size());

    std::array<std::byte, 32> out;
    const auto expand{[&](const char* info) { hkdf.Expand(info, reinterpret_cast<unsigned char*>(out.data())); }};
    // Both ends derive the same four keys and differ only in which they send with. An initiator
    // normally has side true and sends with the initiator keys; with self_decrypt side is false
    // and it receives with them.
    const bool side{initiator != self_decrypt};
    expand("initiator_L");
    (side ? m_send_len_cipher : m_recv_len_cipher).emplace(out, REKEY_INTERVAL);
    expand("initiator_P");
    (side ? m_send_aead : m_recv_aead).emplace(out, REKEY_INTERVAL);
    expand("responder_L");
    (side ? m_recv_len_cipher : m_send_len_cipher).emplace(out, REKEY_INTERVAL);
    expand("responder_P");
    (side ? m_recv_aead : m_send_aead).emplace(out, REKEY_INTERVAL);

    expand("garbage_terminators");
    const auto first{std::span{out}.first(GARBAGE_TERMINATOR_LEN)};
    const auto last{std::span{out}.last(GARBAGE_TERMINATOR_LEN)};
    // Chosen by initiator alone: self_decrypt does not swap the terminators.
    std::ranges::copy(initiator ? first : last, m_send_terminator.begin());
    std::ranges::copy(initiator ? last : first, m_recv_terminator.begin());

    expand("session_id");
    std::ranges::copy(out, m_session_id.begin());
    SecureZero(out.data(), out.size());
    m_ephemeral_key = CKey{};
}

void Bip324Cipher::SealPacket(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                              std::span<std::byte> output)
{
    Assert(output.size() == contents.size() + EXPANSION);
    const uint32_t len{static_cast<uint32_t>(contents.size())};
    // Little-endian, so 0x012345 is sent as 45 23 01. Contents must be shorter than 2^24 bytes to
    // fit.
    const std::byte len_bytes[LENGTH_LEN]{std::byte(len & 0xFF), std::byte((len >> 8) & 0xFF),
                                          std::byte((len >> 16) & 0xFF)};
    m_send_len_cipher->XorChunk(len_bytes, output.first(LENGTH_LEN));
    const std::byte header[HEADER_LEN]{ignore ? IGNORE_BIT : std::byte{0}};
    m_send_aead->Seal(header, contents, aad, output.subspan(LENGTH_LEN));
}

uint32_t Bip324Cipher::OpenLength(std::span<const std::byte> input)
{
    Assert(input.size() == LENGTH_LEN);
    std::byte buf[LENGTH_LEN];
    m_recv_len_cipher->XorChunk(input, buf);
    return std::to_integer<uint32_t>(buf[0]) | (std::to_integer<uint32_t>(buf[1]) << 8) |
           (std::to_integer<uint32_t>(buf[2]) << 16);
}

bool Bip324Cipher::OpenPacket(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                              std::span<std::byte> contents)
{
    Assert(input.size() + LENGTH_LEN == contents.size() + EXPANSION);
    std::byte header[HEADER_LEN];
    // On failure ignore is left as it was, so callers must check the result first.
    if (!m_recv_aead->Open(input, aad, header, contents)) return false;
    ignore = (header[0] & IGNORE_BIT) == IGNORE_BIT;
    return true;
}
