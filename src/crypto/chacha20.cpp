#include <crypto/chacha20.h>

#include <crypto/common.h>
#include <support/cleanse.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace {

inline uint32_t LoadLE32(const std::byte* p)
{
    return ReadLE32(reinterpret_cast<const unsigned char*>(p));
}

inline void StoreLE32(std::byte* p, uint32_t v)
{
    WriteLE32(reinterpret_cast<unsigned char*>(p), v);
}

#define QR(a, b, c, d) \
    a += b; d = std::rotl(d ^ a, 16); \
    c += d; b = std::rotl(b ^ c, 12); \
    a += b; d = std::rotl(d ^ a, 8);  \
    c += d; b = std::rotl(b ^ c, 7);

/** Runs `blocks` ChaCha20 blocks from the 12 input words, XORing into out
 *  (or storing, when in is null), and advances the counter in input. */
inline void ChaCha20Blocks(std::array<uint32_t, 12>& input, const std::byte* in, std::byte* out, size_t blocks)
{
    const uint32_t k0 = input[0], k1 = input[1], k2 = input[2], k3 = input[3];
    const uint32_t k4 = input[4], k5 = input[5], k6 = input[6], k7 = input[7];
    uint32_t ctr = input[8], n0 = input[9];
    const uint32_t n1 = input[10], n2 = input[11];

    while (blocks--) {
        uint32_t x0 = 0x61707865, x1 = 0x3320646e, x2 = 0x79622d32, x3 = 0x6b206574;
        uint32_t x4 = k0, x5 = k1, x6 = k2, x7 = k3, x8 = k4, x9 = k5, x10 = k6, x11 = k7;
        uint32_t x12 = ctr, x13 = n0, x14 = n1, x15 = n2;
#pragma GCC unroll 2
        for (int i = 0; i < 10; ++i) {
            QR(x0, x4, x8, x12)
            QR(x1, x5, x9, x13)
            QR(x2, x6, x10, x14)
            QR(x3, x7, x11, x15)
            QR(x0, x5, x10, x15)
            QR(x1, x6, x11, x12)
            QR(x2, x7, x8, x13)
            QR(x3, x4, x9, x14)
        }
        const uint32_t words[16] = {
            x0 + 0x61707865, x1 + 0x3320646e, x2 + 0x79622d32, x3 + 0x6b206574,
            x4 + k0, x5 + k1, x6 + k2, x7 + k3, x8 + k4, x9 + k5, x10 + k6, x11 + k7,
            x12 + ctr, x13 + n0, x14 + n1, x15 + n2};
        if (in) {
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) StoreLE32(out + 4 * i, LoadLE32(in + 4 * i) ^ words[i]);
            in += 64;
        } else {
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) StoreLE32(out + 4 * i, words[i]);
        }
        out += 64;
        // Counter and the nonce's first part form one 64-bit counter, so a
        // long stream moves on to the next nonce instead of repeating.
        if (++ctr == 0) ++n0;
    }
    input[8] = ctr;
    input[9] = n0;
}

#undef QR

} // namespace

ChaCha20Core::ChaCha20Core(std::span<const std::byte> key) noexcept
{
    LoadKey(key);
}

ChaCha20Core::~ChaCha20Core()
{
    SecureZero(m_input.data(), sizeof(m_input));
}

void ChaCha20Core::LoadKey(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    for (int i = 0; i < 8; ++i) m_input[i] = LoadLE32(key.data() + 4 * i);
    m_input[8] = 0;
    m_input[9] = 0;
    m_input[10] = 0;
    m_input[11] = 0;
}

void ChaCha20Core::SetPosition(ChaCha20Nonce nonce, uint32_t block) noexcept
{
    m_input[8] = block;
    m_input[9] = nonce.first;
    m_input[10] = uint32_t(nonce.second);
    m_input[11] = uint32_t(nonce.second >> 32);
}

void ChaCha20Core::GenerateKeystream(std::span<std::byte> output) noexcept
{
    const size_t blocks = output.size() / BLOCKLEN;
    assert(blocks * BLOCKLEN == output.size());
    if (blocks) ChaCha20Blocks(m_input, nullptr, output.data(), blocks);
}

void ChaCha20Core::XorKeystream(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept
{
    assert(in_bytes.size() == out_bytes.size());
    const size_t blocks = out_bytes.size() / BLOCKLEN;
    assert(blocks * BLOCKLEN == out_bytes.size());
    if (blocks) ChaCha20Blocks(m_input, in_bytes.data(), out_bytes.data(), blocks);
}

ChaCha20Cipher::~ChaCha20Cipher()
{
    SecureZero(m_buffer.data(), m_buffer.size());
}

void ChaCha20Cipher::LoadKey(std::span<const std::byte> key) noexcept
{
    m_core.LoadKey(key);
    m_bufleft = 0;
    SecureZero(m_buffer.data(), m_buffer.size());
}

void ChaCha20Cipher::GenerateKeystream(std::span<std::byte> output) noexcept
{
    if (output.empty()) return;
    if (m_bufleft) {
        const size_t m = std::min<size_t>(output.size(), m_bufleft);
        std::memcpy(output.data(), m_buffer.data() + m_buffer.size() - m_bufleft, m);
        m_bufleft -= m;
        output = output.subspan(m);
    }
    if (output.size() >= ChaCha20Core::BLOCKLEN) {
        const size_t whole = output.size() - output.size() % ChaCha20Core::BLOCKLEN;
        m_core.GenerateKeystream(output.first(whole));
        output = output.subspan(whole);
    }
    if (!output.empty()) {
        m_core.GenerateKeystream(m_buffer);
        std::memcpy(output.data(), m_buffer.data(), output.size());
        m_bufleft = ChaCha20Core::BLOCKLEN - output.size();
    }
}

void ChaCha20Cipher::XorKeystream(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    assert(input.size() == output.size());
    if (input.empty()) return;
    if (m_bufleft) {
        const size_t m = std::min<size_t>(input.size(), m_bufleft);
        const std::byte* ks = m_buffer.data() + m_buffer.size() - m_bufleft;
        for (size_t i = 0; i < m; ++i) output[i] = input[i] ^ ks[i];
        m_bufleft -= m;
        input = input.subspan(m);
        output = output.subspan(m);
    }
    if (input.size() >= ChaCha20Core::BLOCKLEN) {
        const size_t whole = input.size() - input.size() % ChaCha20Core::BLOCKLEN;
        m_core.XorKeystream(input.first(whole), output.first(whole));
        input = input.subspan(whole);
        output = output.subspan(whole);
    }
    if (!input.empty()) {
        m_core.GenerateKeystream(m_buffer);
        for (size_t i = 0; i < input.size(); ++i) output[i] = input[i] ^ m_buffer[i];
        m_bufleft = ChaCha20Core::BLOCKLEN - input.size();
    }
}

RekeyingChaCha20::RekeyingChaCha20(std::span<const std::byte> key, uint32_t rekey_interval) noexcept
    : m_chacha20(key), m_rekey_interval(rekey_interval)
{
}

void RekeyingChaCha20::XorChunk(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    assert(input.size() == output.size());
    m_chacha20.XorKeystream(input, output);
    if (++m_chunk_counter == m_rekey_interval) {
        std::array<std::byte, ChaCha20Core::KEYLEN> new_key;
        m_chacha20.GenerateKeystream(new_key);
        m_chacha20.LoadKey(new_key);
        SecureZero(new_key.data(), new_key.size());
        ++m_rekey_counter;
        m_chacha20.SetPosition({0, m_rekey_counter}, 0);
        m_chunk_counter = 0;
    }
}
