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
            size_t blocks, const std::byte* final_block, std::byte* mac_key, uint64_t* h);
}
#endif

namespace {

constexpr std::array<std::byte, 16> ZEROES{};

void WriteLE64(std::byte* p, uint64_t v)
{
    ::WriteLE64(reinterpret_cast<unsigned char*>(p), v);
}

/** The two lengths as the MAC takes them last. */
std::array<std::byte, 16> Lengths(size_t aad_len, size_t cipher_len)
{
    std::array<std::byte, 16> lengths;
    WriteLE64(lengths.data(), aad_len);
    WriteLE64(lengths.data() + 8, cipher_len);
    return lengths;
}

/** The padding after `written` bytes, then the two lengths, then the tag. */
void FinishTag(Poly1305Mac& mac, size_t written, size_t aad_len, size_t cipher_len, std::span<std::byte> tag)
{
    if (written % 16) mac.Write(std::span{ZEROES}.first(16 - written % 16));
    mac.Write(Lengths(aad_len, cipher_len));
    mac.Finalize(tag);
}

#ifdef __SIZEOF_INT128__
size_t NoSeal(const uint32_t*, const std::byte*, size_t, const std::byte*, std::byte*, size_t, const std::byte*,
              std::byte*, uint64_t*)
{
    return 0;
}

size_t SelectOnFirstUse(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* in,
                        std::byte* out, size_t blocks, const std::byte* final_block, std::byte* mac_key,
                        uint64_t* h);

// Written only by the selection; every form it may hold gives the same bytes.
std::atomic<chacha20poly1305::SealFn> g_seal{&SelectOnFirstUse};

size_t SelectOnFirstUse(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* in,
                        std::byte* out, size_t blocks, const std::byte* final_block, std::byte* mac_key,
                        uint64_t* h)
{
    SelectChaCha20Poly1305Implementation();
    return g_seal.load(std::memory_order_relaxed)(input, aad, aad_len, in, out, blocks, final_block, mac_key, h);
}

/** The ChaCha20 state words of key words, nonce and block 0. */
void StateWords(const std::array<uint32_t, 8>& key, ChaCha20Nonce nonce, std::array<uint32_t, 12>& input)
{
    std::copy(key.begin(), key.end(), input.begin());
    input[8] = 0;
    input[9] = nonce.first;
    input[10] = uint32_t(nonce.second);
    input[11] = uint32_t(nonce.second >> 32);
}

// The combined form works in whole groups of eight blocks; with its MAC a
// quarter round at a time beside the cipher it is also the faster one for
// long messages.
constexpr size_t MIN_SEAL_BLOCKS{8};
#endif

} // namespace

#ifdef __SIZEOF_INT128__
namespace {

constexpr size_t SELF_TEST_BLOCKS{40};

/** One case of the self-test: n blocks from block counter `start`; the text
 *  either a fixed pattern or the one whose ciphertext is all ones, and so
 *  the AAD and the final block. */
bool SealAgrees(chacha20poly1305::SealFn fn, size_t n, uint32_t start, bool in_place, bool ones, bool with_final)
{
    std::array<std::byte, 32> key;
    std::array<uint32_t, 8> key_words;
    for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(i * 13 + 1);
    for (int i = 0; i < 8; ++i) key_words[i] = ReadLE32(reinterpret_cast<const unsigned char*>(key.data()) + 4 * i);
    std::array<std::byte, 21> aad;
    std::array<std::byte, 16> final_block;
    for (size_t i = 0; i < aad.size(); ++i) aad[i] = ones ? std::byte{0xff} : std::byte(0xa5 ^ i);
    for (size_t i = 0; i < final_block.size(); ++i) final_block[i] = ones ? std::byte{0xff} : std::byte(0x3c ^ i);
    const size_t aad_len = n % 3 ? aad.size() - n % 17 : 0;

    const ChaCha20Nonce nonce{uint32_t(n), 0x0102030405060708};
    ChaCha20Core core(key);
    core.SetPosition(nonce, start);
    std::array<std::byte, 64> block0;
    core.GenerateKeystream(block0);
    // One byte past an aligned start, so the form sees unaligned memory.
    alignas(64) std::byte stream[64 * SELF_TEST_BLOCKS], text[1 + 64 * SELF_TEST_BLOCKS], got[1 + 64 * SELF_TEST_BLOCKS];
    core.GenerateKeystream(std::span{stream, 64 * n});
    for (size_t i = 0; i < 64 * n; ++i) text[1 + i] = ones ? stream[i] ^ std::byte{0xff} : std::byte(i * 29 + 5);
    if (in_place) std::memcpy(got + 1, text + 1, 64 * n);

    std::array<uint32_t, 12> input;
    StateWords(key_words, nonce, input);
    input[8] = start;
    const auto before = input;
    std::array<std::byte, 32> mac_key{};
    uint64_t h[3] = {};
    const size_t done = fn(input.data(), aad.data(), aad_len, in_place ? got + 1 : text + 1, got + 1, n,
                           with_final ? final_block.data() : nullptr, mac_key.data(), h);
    if (input != before || done % 8 || done > n) return false;
    if (done == 0) return true;
    // Near the wrap of the block counter the form must do nothing, or what ends right before it.
    if (uint64_t{start} + done > 0xffffffffu) return false;
    for (size_t i = 0; i < 64 * done; ++i) {
        if (got[1 + i] != (text[1 + i] ^ stream[i])) return false;
    }
    if (std::memcmp(mac_key.data(), block0.data(), 32) != 0) return false;

    Poly1305Mac mac(mac_key), ref(mac_key);
    const auto [mac_h, r] = mac.WordState();
    std::copy(h, h + 3, mac_h);
    ref.Write(std::span{aad}.first(aad_len));
    if (aad_len % 16) ref.Write(std::span{ZEROES}.first(16 - aad_len % 16));
    ref.Write(std::span{got + 1, 64 * done});
    if (with_final && done == n) ref.Write(final_block);
    std::array<std::byte, 16> tag_got, tag_want;
    mac.Finalize(tag_got);
    ref.Finalize(tag_want);
    return tag_got == tag_want;
}

} // namespace

namespace chacha20poly1305 {

bool SelfTest(SealFn fn)
{
    for (size_t n = 0; n <= SELF_TEST_BLOCKS; ++n) {
        for (int variant = 0; variant < 4; ++variant) {
            for (const uint32_t start : {uint32_t{0}, 0xffffffffu - uint32_t(n / 2), 0xffffffffu - uint32_t(n / 8 * 8)}) {
                const bool ones = start == 0 && (n + variant) % 2 == 0;
                if (!SealAgrees(fn, n, start, variant & 1, ones, variant & 2)) return false;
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
    // The one-time key, and the state words and accumulator of the combined
    // form, in one piece so that one wipe clears them.
    struct {
        std::array<std::byte, Poly1305Mac::KEYLEN> mac_key;
        std::array<uint32_t, 12> input;
        uint64_t h[3];
    } secret;
    // Bytes encrypted and absorbed by the combined form, and whether the
    // plaintext was gathered into cipher for it.
    size_t done = 0;
    bool gathered = false;
#ifdef __SIZEOF_INT128__
    if (len >= 64 * MIN_SEAL_BLOCKS) {
        const std::byte* src = plain2.empty() ? plain1.data() : plain2.data();
        if (!plain1.empty() && !plain2.empty()) {
            // One contiguous plaintext; memmove, as a caller may seal in place.
            std::memmove(cipher.data() + plain1.size(), plain2.data(), plain2.size());
            std::memmove(cipher.data(), plain1.data(), plain1.size());
            src = cipher.data();
            gathered = true;
        }
        StateWords(m_key_words, nonce, secret.input);
        // A message of whole blocks ends with the lengths, which the form then takes too.
        const auto lengths = Lengths(aad.size(), len);
        done = 64 * g_seal.load(std::memory_order_relaxed)(secret.input.data(), aad.data(), aad.size(), src,
                                                            cipher.data(), len / 64, len % 64 ? nullptr : lengths.data(),
                                                            secret.mac_key.data(), secret.h);
    }
    if (done && done == len) {
        // The form took the lengths as well: only the tag is left.
        const auto* k = reinterpret_cast<const unsigned char*>(secret.mac_key.data());
        const auto tag = poly1305_words::Tag(secret.h[0], secret.h[1], secret.h[2],
                                             poly1305_words::u128(ReadLE64(k + 24)) << 64 | ReadLE64(k + 16));
        WriteLE64(cipher.data() + len, uint64_t(tag));
        WriteLE64(cipher.data() + len + 8, uint64_t(tag >> 64));
        SecureZero(&secret, sizeof(secret));
        return;
    }
#endif
    if (!done) MacKey(nonce, secret.mac_key);
    Poly1305Mac mac(secret.mac_key);
    if (done) {
#ifdef __SIZEOF_INT128__
        std::copy(secret.h, secret.h + 3, mac.WordState().first);
#endif
    } else {
        mac.Write(aad);
        if (aad.size() % 16) mac.Write(std::span{ZEROES}.first(16 - aad.size() % 16));
    }
    SecureZero(&secret, sizeof(secret));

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
