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
// Built for AVX2 and for AVX-512 in units of their own.
namespace chacha20poly1305_avx2 {
size_t Seal(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* in, std::byte* out,
            size_t blocks, const std::byte* final_block, std::byte* mac_key, uint64_t* h);
}
namespace chacha20poly1305_avx512 {
size_t Seal(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* in, std::byte* out,
            size_t blocks, const std::byte* final_block, std::byte* mac_key, uint64_t* h);
size_t Open(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* cipher, size_t blocks,
            const std::byte* final_block, std::byte* mac_key, uint64_t* h, std::byte* plain);
}
#endif

namespace {

constexpr std::array<std::byte, 16> ZEROES{};

void WriteLE64(std::byte* p, uint64_t v)
{
    ::WriteLE64(reinterpret_cast<unsigned char*>(p), v);
}

/** Zeroes the stack a combined form just ran in, called from the frame
 *  that called it: its vector rounds spill some of the ChaCha20 state, as
 *  good as the key, which nothing else would ever clear. The area is over
 *  the largest such frame seen (about 2.5 KiB); on the real stack even
 *  where the address sanitizer moves locals elsewhere. */
[[maybe_unused]] __attribute__((noinline, no_sanitize_address)) void WipeFormStack()
{
    constexpr size_t PIECE{1536};
    std::array<std::byte, 2 * PIECE> area;
    // In pieces: a memset much over 2 KiB may take the string instruction,
    // which is slow to start.
    for (size_t at = 0; at < area.size(); at += PIECE) SecureZero(area.data() + at, PIECE);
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

size_t NoOpen(const uint32_t*, const std::byte*, size_t, const std::byte*, size_t, const std::byte*, std::byte*,
              uint64_t*, std::byte*)
{
    return 0;
}

size_t OpenOnFirstUse(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* cipher,
                      size_t blocks, const std::byte* final_block, std::byte* mac_key, uint64_t* h,
                      std::byte* plain);

// Written only by the selection, as g_seal.
std::atomic<chacha20poly1305::OpenFn> g_open{&OpenOnFirstUse};

size_t OpenOnFirstUse(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* cipher,
                      size_t blocks, const std::byte* final_block, std::byte* mac_key, uint64_t* h,
                      std::byte* plain)
{
    SelectChaCha20Poly1305Implementation();
    return g_open.load(std::memory_order_relaxed)(input, aad, aad_len, cipher, blocks, final_block, mac_key, h,
                                                  plain);
}

/** The tag from a combined form's key and its accumulator h over the
 *  whole input, lengths included. */
void TagFromWords(const std::array<std::byte, 32>& mac_key, const uint64_t* h, std::span<std::byte> tag)
{
    const auto* k = reinterpret_cast<const unsigned char*>(mac_key.data());
    const auto t = poly1305_words::Tag(h[0], h[1], h[2], poly1305_words::u128(ReadLE64(k + 24)) << 64 | ReadLE64(k + 16));
    WriteLE64(tag.data(), uint64_t(t));
    WriteLE64(tag.data() + 8, uint64_t(t >> 64));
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
constexpr size_t PLAIN_BLOCKS{chacha20poly1305::OPEN_PLAIN_BLOCKS};
#else
constexpr size_t PLAIN_BLOCKS{0};
#endif

} // namespace

#ifdef __SIZEOF_INT128__
namespace {

constexpr size_t SELF_TEST_BLOCKS{40};

/** One case of the self-tests: n blocks from block counter `start`; the
 *  text either a fixed pattern or the one whose ciphertext is all ones, and
 *  so the AAD and the final block. */
struct SelfTestCase {
    std::array<std::byte, 21> aad;
    std::array<std::byte, 16> final_block;
    size_t aad_len;
    std::array<uint32_t, 12> input;
    std::array<std::byte, 64> block0;
    // One byte past an aligned start, so the form sees unaligned memory.
    alignas(64) std::byte stream[64 * SELF_TEST_BLOCKS];
    alignas(64) std::byte text[1 + 64 * SELF_TEST_BLOCKS];

    SelfTestCase(size_t n, uint32_t start, bool ones)
    {
        std::array<std::byte, 32> key;
        std::array<uint32_t, 8> key_words;
        for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(i * 13 + 1);
        for (int i = 0; i < 8; ++i) key_words[i] = ReadLE32(reinterpret_cast<const unsigned char*>(key.data()) + 4 * i);
        for (size_t i = 0; i < aad.size(); ++i) aad[i] = ones ? std::byte{0xff} : std::byte(0xa5 ^ i);
        for (size_t i = 0; i < final_block.size(); ++i) final_block[i] = ones ? std::byte{0xff} : std::byte(0x3c ^ i);
        aad_len = n % 3 ? aad.size() - n % 17 : 0;
        const ChaCha20Nonce nonce{uint32_t(n), 0x0102030405060708};
        ChaCha20Core core(key);
        core.SetPosition(nonce, start);
        core.GenerateKeystream(block0);
        core.GenerateKeystream(std::span{stream, 64 * n});
        for (size_t i = 0; i < 64 * n; ++i) text[1 + i] = ones ? stream[i] ^ std::byte{0xff} : std::byte(i * 29 + 5);
        StateWords(key_words, nonce, input);
        input[8] = start;
    }

    /** Whether `done` of n blocks from the form's state is a sound count,
     *  and its key and accumulator h give Poly1305Mac's tag over the AAD,
     *  the ciphertext at cipher and, if done is n, the final block. */
    bool TagAgrees(size_t n, size_t done, const std::array<std::byte, 32>& mac_key, const uint64_t* h,
                   const std::byte* cipher, bool with_final) const
    {
        if (done % 8 || done > n) return false;
        // Near the wrap of the block counter the form must do nothing, or what ends right before it.
        if (done && uint64_t{input[8]} + done > 0xffffffffu) return false;
        if (std::memcmp(mac_key.data(), block0.data(), 32) != 0) return false;
        Poly1305Mac mac(mac_key), ref(mac_key);
        const auto [mac_h, r] = mac.WordState();
        std::copy(h, h + 3, mac_h);
        ref.Write(std::span{aad}.first(aad_len));
        if (aad_len % 16) ref.Write(std::span{ZEROES}.first(16 - aad_len % 16));
        ref.Write(std::span{cipher, 64 * done});
        if (with_final && done == n) ref.Write(final_block);
        std::array<std::byte, 16> tag_got, tag_want;
        mac.Finalize(tag_got);
        ref.Finalize(tag_want);
        return tag_got == tag_want;
    }
};

bool SealAgrees(chacha20poly1305::SealFn fn, size_t n, uint32_t start, bool in_place, bool ones, bool with_final)
{
    SelfTestCase c(n, start, ones);
    alignas(64) std::byte got[1 + 64 * SELF_TEST_BLOCKS];
    if (in_place) std::memcpy(got + 1, c.text + 1, 64 * n);
    auto input = c.input;
    std::array<std::byte, 32> mac_key{};
    uint64_t h[3] = {};
    const size_t done = fn(input.data(), c.aad.data(), c.aad_len, in_place ? got + 1 : c.text + 1, got + 1, n,
                           with_final ? c.final_block.data() : nullptr, mac_key.data(), h);
    if (input != c.input) return false;
    if (done == 0) return true;
    for (size_t i = 0; i < 64 * done; ++i) {
        if (got[1 + i] != (c.text[1 + i] ^ c.stream[i])) return false;
    }
    return c.TagAgrees(n, done, mac_key, h, got + 1, with_final);
}

bool OpenAgrees(chacha20poly1305::OpenFn fn, size_t n, uint32_t start, bool ones, bool with_final)
{
    SelfTestCase c(n, start, ones);
    // The text serves as the ciphertext.
    const std::array<std::byte, 1 + 64 * SELF_TEST_BLOCKS> text_before = std::to_array(c.text);
    auto input = c.input;
    std::array<std::byte, 32> mac_key{};
    uint64_t h[3] = {};
    alignas(64) std::byte plain[1 + 64 * chacha20poly1305::OPEN_PLAIN_BLOCKS];
    const size_t done = fn(input.data(), c.aad.data(), c.aad_len, c.text + 1, n,
                           with_final ? c.final_block.data() : nullptr, mac_key.data(), h, plain + 1);
    if (input != c.input || std::memcmp(text_before.data(), c.text, sizeof(c.text)) != 0) return false;
    if (done == 0) return true;
    const size_t buffered = std::min(done, chacha20poly1305::OPEN_PLAIN_BLOCKS);
    for (size_t i = 0; i < 64 * buffered; ++i) {
        if (plain[1 + i] != (c.text[1 + i] ^ c.stream[i])) return false;
    }
    return c.TagAgrees(n, done, mac_key, h, c.text + 1, with_final);
}

/** Runs `agrees(n, start, variant, ones)` over the self-test's cases. */
template <typename Agrees>
bool EveryCase(Agrees agrees)
{
    for (size_t n = 0; n <= SELF_TEST_BLOCKS; ++n) {
        for (int variant = 0; variant < 4; ++variant) {
            for (const uint32_t start : {uint32_t{0}, 0xffffffffu - uint32_t(n / 2), 0xffffffffu - uint32_t(n / 8 * 8)}) {
                const bool ones = start == 0 && (n + variant) % 2 == 0;
                if (!agrees(n, start, variant, ones)) return false;
            }
        }
    }
    return true;
}

} // namespace

namespace chacha20poly1305 {

bool SelfTest(SealFn fn)
{
    return EveryCase([&](size_t n, uint32_t start, int variant, bool ones) {
        return SealAgrees(fn, n, start, variant & 1, ones, variant & 2);
    });
}

bool SelfTest(OpenFn fn)
{
    return EveryCase([&](size_t n, uint32_t start, int variant, bool ones) {
        return OpenAgrees(fn, n, start, ones, variant & 2);
    });
}

std::string InstallSeal(SealFn fn, const std::string& name)
{
    return crypto_choice::InstallIfSound<SealFn>(g_seal, fn, &NoSeal, name, &SelfTest);
}

std::string InstallOpen(OpenFn fn, const std::string& name)
{
    return crypto_choice::InstallIfSound<OpenFn>(g_open, fn, &NoOpen, name, &SelfTest);
}

} // namespace chacha20poly1305
#endif

std::string SelectChaCha20Poly1305Implementation(unsigned allowed)
{
#ifdef __SIZEOF_INT128__
    chacha20poly1305::SealFn fn = nullptr;
    chacha20poly1305::OpenFn open = nullptr;
    std::string name;
#ifdef QUENDAL_CHACHA20POLY1305_X86_64
    __builtin_cpu_init(); // may run before the constructors that set up the query
    if ((allowed & CHACHA20POLY1305_USE_AVX512) && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512ifma")) {
        fn = &chacha20poly1305_avx512::Seal;
        open = &chacha20poly1305_avx512::Open;
        name = "avx512vl(16way)+avx512ifma(16way)";
    } else if ((allowed & CHACHA20POLY1305_USE_AVX2) && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) {
        fn = &chacha20poly1305_avx2::Seal;
        name = "avx2(8way+scalar)";
    }
#else
    (void)allowed;
#endif
    std::string in_force = chacha20poly1305::InstallSeal(fn, name);
    // An open is used only beside the seal it came with.
    const bool with_open = open != nullptr && in_force == name;
    const std::string open_name = name + " open";
    const std::string open_in_force = chacha20poly1305::InstallOpen(with_open ? open : nullptr, open_name);
    if (with_open) in_force += open_in_force == open_name ? " with open" : "; " + open_name + " failed its self-test";
    return in_force;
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
        if (done) WipeFormStack();
    }
    if (done && done == len) {
        // The form took the lengths as well: only the tag is left.
        TagFromWords(secret.mac_key, secret.h, cipher.last(EXPANSION));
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
    const size_t len = plain1.size() + plain2.size();
    // As in Seal, with the plaintext the combined form made beside the MAC.
    struct {
        std::array<std::byte, Poly1305Mac::KEYLEN> mac_key;
        std::array<uint32_t, 12> input;
        uint64_t h[3];
#ifdef __SIZEOF_INT128__
        std::array<std::byte, 64 * chacha20poly1305::OPEN_PLAIN_BLOCKS> plain;
#endif
    } secret;
    size_t done = 0;
#ifdef __SIZEOF_INT128__
    if (len >= 64 * MIN_SEAL_BLOCKS) {
        StateWords(m_key_words, nonce, secret.input);
        const auto lengths = Lengths(aad.size(), len);
        done = 64 * g_open.load(std::memory_order_relaxed)(secret.input.data(), aad.data(), aad.size(), cipher.data(),
                                                            len / 64, len % 64 ? nullptr : lengths.data(),
                                                            secret.mac_key.data(), secret.h, secret.plain.data());
        if (done) WipeFormStack();
    }
#endif
    const size_t buffered = std::min(done, 64 * PLAIN_BLOCKS);
    const auto wipe = [&] {
        SecureZero(secret.mac_key.data(), secret.mac_key.size());
        SecureZero(secret.input.data(), sizeof(secret.input));
        SecureZero(secret.h, sizeof(secret.h));
#ifdef __SIZEOF_INT128__
        if (done) SecureZero(secret.plain.data(), secret.plain.size());
#endif
    };
    std::array<std::byte, EXPANSION> expected;
    if (!done) {
        ComputeTag(aad, cipher.first(len), nonce, expected);
#ifdef __SIZEOF_INT128__
    } else if (done == len) {
        TagFromWords(secret.mac_key, secret.h, expected);
    } else {
        Poly1305Mac mac(secret.mac_key);
        std::copy(secret.h, secret.h + 3, mac.WordState().first);
        mac.Write(cipher.subspan(done, len - done));
        FinishTag(mac, len, aad.size(), len, expected);
#endif
    }
    std::byte diff{0};
    for (unsigned i = 0; i < EXPANSION; ++i) diff |= expected[i] ^ cipher[len + i];
    if (diff != std::byte{0}) {
        wipe();
        return false;
    }
    // The buffered plaintext first, then the cipher's key stream from the block after it.
    m_chacha20.SetPosition(nonce, uint32_t(1 + buffered / 64));
    size_t at = 0;
    for (const std::span<std::byte> piece : {plain1, plain2}) {
        const size_t from_buffer = at < buffered ? std::min(piece.size(), buffered - at) : 0;
#ifdef __SIZEOF_INT128__
        if (from_buffer) std::memcpy(piece.data(), secret.plain.data() + at, from_buffer);
#endif
        m_chacha20.XorKeystream(cipher.subspan(at + from_buffer, piece.size() - from_buffer), piece.subspan(from_buffer));
        at += piece.size();
    }
    wipe();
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
