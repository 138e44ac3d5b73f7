#include <crypto/chacha20poly1305.h>

#include <support/cleanse.h>

#include <array>
#include <cassert>

namespace {

constexpr std::array<std::byte, 16> ZEROES{};

void WriteLE64(std::byte* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = std::byte(v >> (8 * i));
}

} // namespace

ChaCha20Poly1305Aead::ChaCha20Poly1305Aead(std::span<const std::byte> key) noexcept : m_chacha20(key)
{
    assert(key.size() == KEYLEN);
}

void ChaCha20Poly1305Aead::LoadKey(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    m_chacha20.LoadKey(key);
}

void ChaCha20Poly1305Aead::ComputeTag(std::span<const std::byte> aad, std::span<const std::byte> cipher,
                                      ChaCha20Nonce nonce, std::span<std::byte> tag) noexcept
{
    // Block 0 of the nonce gives the one-time Poly1305 key.
    std::array<std::byte, ChaCha20Core::BLOCKLEN> first_block;
    m_chacha20.SetPosition(nonce, 0);
    m_chacha20.GenerateKeystream(first_block);
    Poly1305Mac mac(std::span{first_block}.first(Poly1305Mac::KEYLEN));
    SecureZero(first_block.data(), first_block.size());

    mac.Write(aad);
    if (aad.size() % 16) mac.Write(std::span{ZEROES}.first(16 - aad.size() % 16));
    mac.Write(cipher);
    if (cipher.size() % 16) mac.Write(std::span{ZEROES}.first(16 - cipher.size() % 16));
    std::array<std::byte, 16> lengths;
    WriteLE64(lengths.data(), aad.size());
    WriteLE64(lengths.data() + 8, cipher.size());
    mac.Write(lengths);
    mac.Finalize(tag);
}

void ChaCha20Poly1305Aead::Seal(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                std::span<const std::byte> aad, ChaCha20Nonce nonce, std::span<std::byte> cipher) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    m_chacha20.SetPosition(nonce, 1);
    m_chacha20.XorKeystream(plain1, cipher.first(plain1.size()));
    m_chacha20.XorKeystream(plain2, cipher.subspan(plain1.size(), plain2.size()));
    const size_t ct_len = plain1.size() + plain2.size();
    ComputeTag(aad, cipher.first(ct_len), nonce, cipher.last(EXPANSION));
}

bool ChaCha20Poly1305Aead::Open(std::span<const std::byte> cipher, std::span<const std::byte> aad, ChaCha20Nonce nonce,
                                std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    const size_t ct_len = plain1.size() + plain2.size();
    std::array<std::byte, EXPANSION> expected;
    ComputeTag(aad, cipher.first(ct_len), nonce, expected);
    std::byte diff{0};
    for (unsigned i = 0; i < EXPANSION; ++i) diff |= expected[i] ^ cipher[ct_len + i];
    if (diff != std::byte{0}) return false;
    // ComputeTag consumed exactly block 0, so the stream is now at block 1.
    m_chacha20.XorKeystream(cipher.first(plain1.size()), plain1);
    m_chacha20.XorKeystream(cipher.subspan(plain1.size(), plain2.size()), plain2);
    return true;
}

void ChaCha20Poly1305Aead::KeystreamAt(ChaCha20Nonce nonce, std::span<std::byte> out) noexcept
{
    m_chacha20.SetPosition(nonce, 1);
    m_chacha20.GenerateKeystream(out);
}

void RekeyingChaCha20Poly1305::Seal(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                    std::span<const std::byte> aad, std::span<std::byte> cipher) noexcept
{
    m_aead.Seal(plain1, plain2, aad, {m_packet_counter, m_rekey_counter}, cipher);
    AdvancePacket();
}

bool RekeyingChaCha20Poly1305::Open(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                                    std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept
{
    const bool ok = m_aead.Open(cipher, aad, {m_packet_counter, m_rekey_counter}, plain1, plain2);
    AdvancePacket();
    return ok;
}

void RekeyingChaCha20Poly1305::AdvancePacket() noexcept
{
    if (++m_packet_counter == m_rekey_interval) {
        // A whole block, so the cipher's leftover buffer plays no part.
        std::array<std::byte, ChaCha20Core::BLOCKLEN> block;
        m_aead.KeystreamAt({0xFFFFFFFF, m_rekey_counter}, block);
        m_aead.LoadKey(std::span{block}.first(KEYLEN));
        SecureZero(block.data(), block.size());
        m_packet_counter = 0;
        ++m_rekey_counter;
    }
}
