#ifndef QUENDAL_CRYPTO_CHACHA20_H
#define QUENDAL_CRYPTO_CHACHA20_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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

/** Instruction-set extensions SelectChaCha20Implementation may use. */
enum ChaCha20ImplementationKind : unsigned {
    CHACHA20_STANDARD_ONLY = 0,
    CHACHA20_USE_SSE2 = 1, //!< four blocks at once
    CHACHA20_USE_AVX2 = 2, //!< eight blocks at once
    CHACHA20_USE_AVX512 = 4, //!< sixteen blocks at once, eight, or one, with the one-instruction rotations of AVX-512
    CHACHA20_USE_ALL = 7,
};

/** Installs the fastest multi-block form allowed by `allowed` (a set of
 *  ChaCha20ImplementationKind bits) that this processor supports, after it
 *  passed chacha20::SelfTest, and returns its name: "avx512vl(16way)",
 *  "avx2(8way)", "sse2(4way)" or "standard" when only the portable routine
 *  is in use. A form that fails the test is not used; the portable routine
 *  stays and the name says so, e.g. "standard; avx2(8way) failed its
 *  self-test", for the caller to log. Every form gives the same bytes.
 *  Without a call, the first key stream of the process selects with all
 *  extensions allowed. */
std::string SelectChaCha20Implementation(unsigned allowed = CHACHA20_USE_ALL);

namespace chacha20 {
/** A multi-block form: from the twelve state words at `input` (key, block
 *  counter, nonce), writes the key stream of `blocks` consecutive blocks to
 *  out, XORed with in unless in is null, and returns how many blocks it did
 *  (the portable routine does the rest). It leaves `input` unchanged, and
 *  the counter must not wrap within the blocks asked for. */
using MultiBlockFn = size_t (*)(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks);

/** True when `fn`, finished by the portable routine, reproduces a published
 *  block and the portable key stream, stored and XORed, for 1 to 17 blocks
 *  at unaligned addresses. */
bool SelfTest(MultiBlockFn fn);

/** Installs `fn` as `name` if it passes SelfTest, or else the portable
 *  routine; returns the name in force as SelectChaCha20Implementation does.
 *  A null fn installs the portable routine as "standard". */
std::string InstallMultiBlock(MultiBlockFn fn, const std::string& name);
} // namespace chacha20

#endif // QUENDAL_CRYPTO_CHACHA20_H
