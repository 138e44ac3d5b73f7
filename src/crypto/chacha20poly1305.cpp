#include <crypto/chacha20poly1305.h>

#include <crypto/common.h>
#include <crypto/implementation_choice.h>
#include <crypto/poly1305_words.h>
#include <support/cleanse.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>

#if defined(__x86_64__) && defined(__SIZEOF_INT128__)
#define QUENDAL_CHACHA20POLY1305_X86_64 1
// Built for AVX2 in a unit of its own.
namespace chacha20poly1305_avx2 {
size_t Seal(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* in, std::byte* out,
            size_t blocks, std::byte* mac_key, uint64_t* h);
}
#endif

namespace {

constexpr std::array<std::byte, 16> ZEROES{};

void WriteLE64(std::byte* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = std::byte(v >> (8 * i));
}

/** The padding after `written` bytes, then the two lengths, then the tag. */
void FinishTag(Poly1305Mac& mac, size_t written, size_t aad_len, size_t cipher_len, std::span<std::byte> tag)
{
    if (written % 16) mac.Write(std::span{ZEROES}.first(16 - written % 16));
    std::array<std::byte, 16> lengths;
    WriteLE64(lengths.data(), aad_len);
    WriteLE64(lengths.data() + 8, cipher_len);
    mac.Write(lengths);
    mac.Finalize(tag);
}

#ifdef __SIZEOF_INT128__
size_t NoSeal(const uint32_t*, const std::byte*, size_t, const std::byte*, std::byte*, size_t, std::byte*, uint64_t*)
{
    return 0;
}

size_t SelectOnFirstUse(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* in,
                        std::byte* out, size_t blocks, std::byte* mac_key, uint64_t* h);

// Written only by the selection; every form it may hold gives the same bytes.
std::atomic<chacha20poly1305::SealFn> g_seal{&SelectOnFirstUse};

size_t SelectOnFirstUse(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* in,
                        std::byte* out, size_t blocks, std::byte* mac_key, uint64_t* h)
{
    SelectChaCha20Poly1305Implementation();
    return g_seal.load(std::memory_order_relaxed)(input, aad, aad_len, in, out, blocks, mac_key, h);
}

/** The ChaCha20 state words of key words, nonce and block 0. */
std::array<uint32_t, 12> StateWords(const std::array<uint32_t, 8>& key, ChaCha20Nonce nonce)
{
    std::array<uint32_t, 12> input;
    std::copy(key.begin(), key.end(), input.begin());
    input[8] = 0;
    input[9] = nonce.first;
    input[10] = uint32_t(nonce.second);
    input[11] = uint32_t(nonce.second >> 32);
    return input;
}

// The combined form works in whole groups of eight blocks. Long messages
// keep the separate vector forms: on a loaded machine the scalar Poly1305
// beside the cipher was at times slower there than the vector one after it.
constexpr size_t MIN_SEAL_BLOCKS{8}, MAX_SEAL_BYTES{size_t{1} << 14};
#endif

} // namespace

#ifdef __SIZEOF_INT128__
namespace chacha20poly1305 {

bool SelfTest(SealFn fn)
{
    constexpr size_t MAX_BLOCKS{40};
    std::array<std::byte, 32> key;
    std::array<uint32_t, 8> key_words;
    for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(i * 13 + 1);
    for (int i = 0; i < 8; ++i) key_words[i] = ReadLE32(reinterpret_cast<const unsigned char*>(key.data()) + 4 * i);
    std::array<std::byte, 21> aad;
    for (size_t i = 0; i < aad.size(); ++i) aad[i] = std::byte(0xa5 ^ i);

    // One byte past an aligned start, so the form sees unaligned memory.
    alignas(64) std::byte text[1 + 64 * MAX_BLOCKS], want[1 + 64 * MAX_BLOCKS], got[1 + 64 * MAX_BLOCKS];
    for (size_t i = 0; i < sizeof(text); ++i) text[i] = std::byte(i * 29 + 5);
    for (size_t n = 0; n <= MAX_BLOCKS; ++n) {
        for (const bool in_place : {false, true}) {
            // Near the wrap of the block counter the form must do nothing,
            // or what ends right before it.
            for (const uint32_t start : {uint32_t{0}, 0xffffffffu - uint32_t(n / 2), 0xffffffffu - uint32_t(n / 8 * 8)}) {
                const ChaCha20Nonce nonce{uint32_t(n), 0x0102030405060708};
                auto input = StateWords(key_words, nonce);
                input[8] = start;
                const auto before = input;
                const size_t aad_len = n % 3 ? aad.size() - n % 17 : 0;
                ChaCha20Core core(key);
                core.SetPosition(nonce, start);
                std::array<std::byte, 64> block0;
                core.GenerateKeystream(block0);
                if (in_place) std::memcpy(got + 1, text + 1, 64 * n);
                std::array<std::byte, 32> mac_key{};
                uint64_t h[3] = {};
                const size_t done =
                    fn(input.data(), aad.data(), aad_len, in_place ? got + 1 : text + 1, got + 1, n, mac_key.data(), h);
                if (input != before || done % 8 || done > n) return false;
                if (done == 0) continue;
                if (uint64_t{start} + done > 0xffffffffu) return false;
                core.XorKeystream(std::span{text + 1, 64 * done}, std::span{want + 1, 64 * done});
                if (std::memcmp(got + 1, want + 1, 64 * done) != 0) return false;
                if (std::memcmp(mac_key.data(), block0.data(), 32) != 0) return false;

                Poly1305Mac mac(mac_key), ref(mac_key);
                const auto [mac_h, r] = mac.WordState();
                std::copy(h, h + 3, mac_h);
                ref.Write(std::span{aad}.first(aad_len));
                if (aad_len % 16) ref.Write(std::span{ZEROES}.first(16 - aad_len % 16));
                ref.Write(std::span{got + 1, 64 * done});
                std::array<std::byte, 16> tag_got, tag_want;
                mac.Finalize(tag_got);
                ref.Finalize(tag_want);
                if (tag_got != tag_want) return false;
            }
        }
    }
    return true;
}

std::string InstallSeal(SealFn fn, const std::string& name)
{
    return crypto_choice::InstallIfSound<SealFn>(g_seal, fn, &NoSeal, name, &SelfTest);
}

} // namespace chacha20poly1305
#endif

std::string SelectChaCha20Poly1305Implementation(unsigned allowed)
{
#ifdef __SIZEOF_INT128__
    chacha20poly1305::SealFn fn = nullptr;
    std::string name;
#ifdef QUENDAL_CHACHA20POLY1305_X86_64
    __builtin_cpu_init(); // may run before the constructors that set up the query
    if ((allowed & CHACHA20POLY1305_USE_AVX2) && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) {
        fn = &chacha20poly1305_avx2::Seal;
        name = "avx2(8way+scalar)";
    }
#else
    (void)allowed;
#endif
    return chacha20poly1305::InstallSeal(fn, name);
#else
    (void)allowed;
    return "standard";
#endif
}

ChaCha20Poly1305Aead::ChaCha20Poly1305Aead(std::span<const std::byte> key) noexcept : m_chacha20(key)
{
    LoadKey(key);
}

ChaCha20Poly1305Aead::~ChaCha20Poly1305Aead()
{
    SecureZero(m_key_words.data(), sizeof(m_key_words));
}

void ChaCha20Poly1305Aead::LoadKey(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    m_chacha20.LoadKey(key);
    for (int i = 0; i < 8; ++i) m_key_words[i] = ReadLE32(reinterpret_cast<const unsigned char*>(key.data()) + 4 * i);
}

void ChaCha20Poly1305Aead::MacKey(ChaCha20Nonce nonce, std::span<std::byte, Poly1305Mac::KEYLEN> key) noexcept
{
    // Block 0 of the nonce gives the one-time Poly1305 key.
    std::array<std::byte, ChaCha20Core::BLOCKLEN> first_block;
    m_chacha20.SetPosition(nonce, 0);
    m_chacha20.GenerateKeystream(first_block);
    std::memcpy(key.data(), first_block.data(), key.size());
    SecureZero(first_block.data(), first_block.size());
}

void ChaCha20Poly1305Aead::ComputeTag(std::span<const std::byte> aad, std::span<const std::byte> cipher,
                                      ChaCha20Nonce nonce, std::span<std::byte> tag) noexcept
{
    std::array<std::byte, Poly1305Mac::KEYLEN> mac_key;
    MacKey(nonce, mac_key);
    Poly1305Mac mac(mac_key);
    SecureZero(mac_key.data(), mac_key.size());

    mac.Write(aad);
    if (aad.size() % 16) mac.Write(std::span{ZEROES}.first(16 - aad.size() % 16));
    mac.Write(cipher);
    FinishTag(mac, cipher.size(), aad.size(), cipher.size(), tag);
}

void ChaCha20Poly1305Aead::Seal(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                std::span<const std::byte> aad, ChaCha20Nonce nonce, std::span<std::byte> cipher) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    const size_t len = plain1.size() + plain2.size();
    std::array<std::byte, Poly1305Mac::KEYLEN> mac_key;
    // Bytes encrypted and absorbed by the combined form, with its accumulator,
    // and whether the plaintext was gathered into cipher for it.
    size_t done = 0;
    [[maybe_unused]] uint64_t h[3] = {};
    bool gathered = false;
#ifdef __SIZEOF_INT128__
    if (len >= 64 * MIN_SEAL_BLOCKS && len <= MAX_SEAL_BYTES) {
        const std::byte* src = plain2.empty() ? plain1.data() : plain2.data();
        if (!plain1.empty() && !plain2.empty()) {
            // One contiguous plaintext; memmove, as a caller may seal in place.
            std::memmove(cipher.data() + plain1.size(), plain2.data(), plain2.size());
            std::memmove(cipher.data(), plain1.data(), plain1.size());
            src = cipher.data();
            gathered = true;
        }
        auto input = StateWords(m_key_words, nonce);
        done = 64 * g_seal.load(std::memory_order_relaxed)(input.data(), aad.data(), aad.size(), src, cipher.data(),
                                                            len / 64, mac_key.data(), h);
        SecureZero(input.data(), sizeof(input));
    }
    if (done && done == len) {
        // Only the lengths are left: finish here rather than through a MAC object.
        const auto* k = reinterpret_cast<const unsigned char*>(mac_key.data());
        uint64_t r0, r1;
        poly1305_words::LoadR(k, r0, r1);
        unsigned char lengths[16];
        WriteLE64(lengths, aad.size());
        WriteLE64(lengths + 8, len);
        poly1305_words::Block(h[0], h[1], h[2], r0, r1, r1 + (r1 >> 2), lengths, 1);
        const auto tag = poly1305_words::Tag(h[0], h[1], h[2], poly1305_words::u128(ReadLE64(k + 24)) << 64 | ReadLE64(k + 16));
        auto* out = reinterpret_cast<unsigned char*>(cipher.data() + len);
        WriteLE64(out, uint64_t(tag));
        WriteLE64(out + 8, uint64_t(tag >> 64));
        SecureZero(mac_key.data(), mac_key.size());
        SecureZero(h, sizeof(h));
        return;
    }
#endif
    if (!done) MacKey(nonce, mac_key);
    Poly1305Mac mac(mac_key);
    SecureZero(mac_key.data(), mac_key.size());
    if (done) {
#ifdef __SIZEOF_INT128__
        std::copy(h, h + 3, mac.WordState().first);
        SecureZero(h, sizeof(h));
#endif
    } else {
        mac.Write(aad);
        if (aad.size() % 16) mac.Write(std::span{ZEROES}.first(16 - aad.size() % 16));
    }

    const auto rest = cipher.subspan(done, len - done);
    if (!rest.empty()) {
        m_chacha20.SetPosition(nonce, uint32_t(1 + done / 64));
        if (gathered) {
            m_chacha20.XorKeystream(rest, rest);
        } else if (done < plain1.size()) {
            m_chacha20.XorKeystream(plain1.subspan(done), cipher.subspan(done, plain1.size() - done));
            m_chacha20.XorKeystream(plain2, cipher.subspan(plain1.size(), plain2.size()));
        } else {
            m_chacha20.XorKeystream(plain2.subspan(done - plain1.size()), rest);
        }
        mac.Write(rest);
    }
    FinishTag(mac, len, aad.size(), len, cipher.last(EXPANSION));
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
