#ifndef QUENDAL_CRYPTO_POLY1305_H
#define QUENDAL_CRYPTO_POLY1305_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

/** The Poly1305 one-time authenticator. A key authenticates one message only.
 *  Not thread-safe; the key and accumulator are wiped by Finalize and, for an
 *  unfinished MAC, on destruction. */
class Poly1305Mac
{
public:
    static constexpr unsigned KEYLEN{32};
    static constexpr unsigned TAGLEN{16};

    /** key must be KEYLEN bytes. */
    explicit Poly1305Mac(std::span<const std::byte> key) noexcept;
    Poly1305Mac(const Poly1305Mac&) = delete;
    Poly1305Mac& operator=(const Poly1305Mac&) = delete;
    ~Poly1305Mac();

    /** Absorbs the bytes. */
    Poly1305Mac& Write(std::span<const std::byte> msg) noexcept;

    /** Writes the TAGLEN-byte tag, then clears the key and accumulator. */
    void Finalize(std::span<std::byte> out) noexcept;

#ifdef __SIZEOF_INT128__
    /** The accumulator (three words, the top one below 5) and the clamped r
     *  (two words), for a routine that absorbs whole 16-byte blocks of the
     *  message alongside other work and leaves the top word below 5. Only
     *  while no partial block is buffered. */
    std::pair<uint64_t*, const uint64_t*> WordState() noexcept;
#endif

private:
    void Blocks(const std::byte* m, size_t bytes) noexcept;
    /** Reduces h fully modulo 2^130 - 5 and writes (h + s) mod 2^128. */
    void WriteTag(std::byte* out) const noexcept;

    // r, the accumulator h and s, in one piece so that one wipe clears them.
    struct Secret {
#ifdef __SIZEOF_INT128__
        // Two 64-bit words of r and h (plus the few top bits of h in h[2]),
        // products in 128 bits: on 64-bit processors the fewest multiplies.
        // The multi-block forms take r and h in limbs of 44, 44 and 42 bits.
        uint64_t r[2];
        uint64_t r44[3];
        uint64_t h[3];
        uint64_t pad[2];
#else
        uint32_t r[5];
        uint32_t h[5];
        uint32_t pad[4];
#endif
    } m_key;
    size_t m_leftover{0};
    std::array<std::byte, 16> m_buffer;
    uint32_t m_final{0}; // 1 while processing the padded last block
};

/** Instruction-set extensions SelectPoly1305Implementation may use. */
enum Poly1305ImplementationKind : unsigned {
    POLY1305_STANDARD_ONLY = 0,
    POLY1305_USE_AVX2 = 1, //!< eight blocks at once, for messages of 512 bytes or more
    POLY1305_USE_AVX512 = 2, //!< sixteen blocks at once, for messages of 256 bytes or more
    POLY1305_USE_AVX512IFMA = 4, //!< the same with 52-bit multiply-adds
    POLY1305_USE_ALL = POLY1305_USE_AVX2 | POLY1305_USE_AVX512 | POLY1305_USE_AVX512IFMA,
};

/** Installs the fastest multi-block form allowed by `allowed` (a set of
 *  Poly1305ImplementationKind bits) that this processor supports, after it
 *  passed poly1305::SelfTest, and returns its name:
 *  "avx512ifma(16way)", "avx512f(16way)", "avx2(8way)" or "standard" when
 *  only the portable routine is in use. A form that fails the test is not
 *  used; the portable routine stays and the name says so, e.g. "standard;
 *  avx2(8way) failed its self-test", for the caller to log.
 *  Every form gives the same tags. Without a call, the first MAC of the
 *  process selects with all extensions allowed. */
std::string SelectPoly1305Implementation(unsigned allowed = POLY1305_USE_ALL);

#ifdef __SIZEOF_INT128__
namespace poly1305 {
/** A multi-block form: absorbs up to `blocks` 16-byte blocks at m (each
 *  with 2^128 added) into the accumulator h, with the clamped r, both in
 *  limbs of 44, 44 and 42 bits, and returns how many blocks it did (the
 *  portable routine does the rest). h may come back in another partly
 *  reduced form of the same value. */
using MultiBlockFn = size_t (*)(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks);

/** True when `fn`, finished by the portable routine, gives the portable
 *  accumulator value for 0 to 63 blocks at an unaligned address: enough for
 *  three steps of the widest form, each with every remainder. */
bool SelfTest(MultiBlockFn fn);

/** Installs `fn` as `name` if it passes SelfTest, or else the portable
 *  routine; returns the name in force as SelectPoly1305Implementation does.
 *  A null fn installs the portable routine as "standard". */
std::string InstallMultiBlock(MultiBlockFn fn, const std::string& name);
} // namespace poly1305
#endif

#endif // QUENDAL_CRYPTO_POLY1305_H
