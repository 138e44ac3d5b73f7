#ifndef QUENDAL_CRYPTO_CHACHA20POLY1305_H
#define QUENDAL_CRYPTO_CHACHA20POLY1305_H

#include <crypto/chacha20.h>
#include <crypto/poly1305.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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
    ~ChaCha20Poly1305Aead();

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
    /** Writes the one-time Poly1305 key of nonce (block 0) to key. */
    void MacKey(ChaCha20Nonce nonce, std::span<std::byte, Poly1305Mac::KEYLEN> key) noexcept;
    void ComputeTag(std::span<const std::byte> aad, std::span<const std::byte> cipher, ChaCha20Nonce nonce,
                    std::span<std::byte> tag) noexcept;

    ChaCha20Cipher m_chacha20;
    // The key as ChaCha20 state words, for the combined seal.
    std::array<uint32_t, 8> m_key_words;
};

/** Instruction-set extensions SelectChaCha20Poly1305Implementation may use. */
enum ChaCha20Poly1305ImplementationKind : unsigned {
    CHACHA20POLY1305_STANDARD_ONLY = 0,
    CHACHA20POLY1305_USE_AVX2 = 1, //!< eight ChaCha20 blocks in vectors beside scalar Poly1305 (needs BMI2 too)
    CHACHA20POLY1305_USE_AVX512 = 2, //!< sixteen ChaCha20 blocks at once with AVX-512VL, sixteen Poly1305 blocks with AVX-512IFMA; with a combined open
    CHACHA20POLY1305_USE_ALL = 3,
};

/** Installs the combined seal allowed by `allowed` (a set of
 *  ChaCha20Poly1305ImplementationKind bits) that this processor supports,
 *  after it passed chacha20poly1305::SelfTest, and returns its name:
 *  "avx512vl(16way)+avx512ifma(16way)", "avx2(8way+scalar)", or "standard"
 *  when Seal uses the ChaCha20 and Poly1305 forms one after the other
 *  (Open always does without a combined open). A form that fails the test is not
 *  used, and the name says so, e.g. "standard; avx2(8way+scalar) failed its
 *  self-test", for the caller to log. A form with a combined open installs
 *  it beside its seal, also after a self-test, and the name then ends in
 *  " with open"; if only the open fails, Open uses the ChaCha20 and
 *  Poly1305 forms one after the other and the name says so, e.g.
 *  "avx512vl(16way)+avx512ifma(16way); avx512vl(16way)+avx512ifma(16way)
 *  open failed its self-test". Every form gives the same bytes.
 *  Without a call, the first seal of the process selects with all
 *  extensions allowed. */
std::string SelectChaCha20Poly1305Implementation(unsigned allowed = CHACHA20POLY1305_USE_ALL);

#ifdef __SIZEOF_INT128__
namespace chacha20poly1305 {
/** A combined seal. From the twelve ChaCha20 state words at `input` (block
 *  counter at block 0 of the nonce; unchanged), XORs the key stream from
 *  block 1 on with `blocks` 64-byte blocks of in (which may equal out) into
 *  out, in whole groups, writes the 32-byte Poly1305 key of block 0 to
 *  mac_key, and the accumulator over the AAD (zero-padded) and all the
 *  ciphertext it wrote to h, in the words of Poly1305Mac::WordState. When
 *  it did all `blocks` and `final_block` is not null, h has also absorbed
 *  the 16 bytes there (the lengths, for a message of whole blocks).
 *  Returns how many blocks it did: a multiple of eight, or 0, when it wrote
 *  nothing at all and leaves the whole seal to the caller. */
using SealFn = size_t (*)(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* in,
                          std::byte* out, size_t blocks, const std::byte* final_block, std::byte* mac_key,
                          uint64_t* h);

/** True when `fn` gives the ciphertext of the selected ChaCha20 form and,
 *  with its key and accumulator, the tag of Poly1305Mac over the same
 *  input, for 0 to 40 blocks with and without AAD and a final block, in
 *  place and at unaligned addresses, also where the ciphertext is all ones
 *  (the largest sums), and does nothing where the block counter would
 *  wrap. */
bool SelfTest(SealFn fn);

/** Installs `fn` as `name` if it passes SelfTest, or else none; returns the
 *  name in force as SelectChaCha20Poly1305Implementation does. A null fn
 *  installs none, as "standard". */
std::string InstallSeal(SealFn fn, const std::string& name);

/** Plaintext a combined open hands back at most, in blocks. */
constexpr size_t OPEN_PLAIN_BLOCKS{16};

/** A combined open's first half, before the tag is checked. From the state
 *  words at `input` (as SealFn; unchanged), writes the Poly1305 key of
 *  block 0 to mac_key, to plain the plaintext of the first min(done,
 *  OPEN_PLAIN_BLOCKS) blocks (the ciphertext XORed with the key stream
 *  from block 1 on; it may write up to OPEN_PLAIN_BLOCKS blocks there, the
 *  rest being of no use), and to h the accumulator over the AAD
 *  (zero-padded) and the first `done` 64-byte blocks of the ciphertext at
 *  `cipher`, and then over the 16 bytes at final_block when done is all
 *  `blocks` and final_block is not null. plain is the caller's secret
 *  buffer, never the caller's output: nothing may reach that before the
 *  tag is checked. Returns done: a multiple of eight, or 0, when it wrote
 *  nothing at all. */
using OpenFn = size_t (*)(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* cipher,
                          size_t blocks, const std::byte* final_block, std::byte* mac_key, uint64_t* h,
                          std::byte* plain);

/** True when `fn` gives the key, the plaintext and, with its key and
 *  accumulator, the tag of Poly1305Mac over the same input, for the cases
 *  of the seal's self-test (but never in place, as it writes no text). */
bool SelfTest(OpenFn fn);

/** Installs `fn` for Open as InstallSeal does for Seal. */
std::string InstallOpen(OpenFn fn, const std::string& name);
} // namespace chacha20poly1305
#endif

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
