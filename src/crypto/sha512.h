#ifndef QUENDAL_CRYPTO_SHA512_H
#define QUENDAL_CRYPTO_SHA512_H

#include <cstddef>
#include <cstdint>
#include <string>

/** Incremental SHA-512 (FIPS 180-4). A plain value: a copy continues
 *  independently. No heap storage and no lock; one user at a time. */
class CSHA512
{
public:
    static constexpr size_t OUTPUT_SIZE = 64;
    static constexpr size_t BLOCK_SIZE = 128;

    CSHA512();
    /** Absorbs len bytes at data (len may be 0). */
    CSHA512& Append(const unsigned char* data, size_t len);
    /** Pads and writes the digest (big-endian words, H0 first). The hasher
     *  then holds the padded message: Reset it before reusing it. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA512& Reset();

private:
    uint64_t m_state[8];
    unsigned char m_buf[BLOCK_SIZE];
    uint64_t m_bytes{0};
};

/** Replaces the 64 bytes at `digest` by their SHA-512 digest, `times` times
 *  over (nothing for 0): the repeated hashing of a key derivation, where
 *  each message is one padded block and needs no hasher around it. */
void SHA512Repeat64(unsigned char digest[CSHA512::OUTPUT_SIZE], uint64_t times);

/** Instruction-set extensions SelectSHA512Implementation may use. */
enum SHA512ImplementationKind : unsigned {
    SHA512_STANDARD_ONLY = 0,
    SHA512_USE_AVX2 = 1,   //!< two blocks' vector schedule made in the first one's rounds, BMI2 rotations; a one-block routine for SHA512Repeat64
    SHA512_USE_AVX512 = 2, //!< the same with AVX-512VL rotations and three-way exclusive-ors in the schedule
    SHA512_USE_ALL = 3,
};

/** Installs the fastest compression routine allowed by `allowed` (a set of
 *  SHA512ImplementationKind bits) that this processor supports, after it
 *  passed sha512::SelfTest, and returns its name: "avx512vl,bmi2",
 *  "avx2,bmi2", or "standard" when the portable routine is in use. A
 *  routine that fails the test is not used; the portable one stays and the
 *  name says so, e.g. "standard; avx2,bmi2 failed its self-test", for the
 *  caller to log. Each accelerated kind installs its one-block routine for
 *  SHA512Repeat64 beside its compressor, also after a self-test, and the
 *  name then ends in " with one-block"; if only that one fails,
 *  SHA512Repeat64 goes through the compressor and the name says so:
 *  "avx2,bmi2; avx2,bmi2 one-block failed its self-test". Every routine
 *  gives the same digests. Without a call, the first compression of the
 *  process selects with all extensions allowed. */
std::string SelectSHA512Implementation(unsigned allowed = SHA512_USE_ALL);

namespace sha512 {
/** Compresses `blocks` consecutive 128-byte blocks at `in` (any alignment)
 *  into the eight chaining words at `state`; zero blocks change nothing. */
using CompressFn = void (*)(uint64_t* state, const unsigned char* in, size_t blocks);

/** True when `fn` reproduces the portable chaining states after 0 to 9
 *  blocks of a fixed text read from an unaligned address, and the published
 *  digest of "abc". */
bool SelfTest(CompressFn fn);

/** Installs `fn` as `name` if it passes SelfTest, or else the portable
 *  routine; returns the name in force as SelectSHA512Implementation does. A
 *  null fn installs the portable routine as "standard". */
std::string InstallCompress(CompressFn fn, const std::string& name);

/** Replaces the eight words at `words` (a 64-byte message read as
 *  big-endian words) by those of its digest, `times` times over. */
using Repeat64Fn = void (*)(uint64_t* words, uint64_t times);

/** True when `fn` gives the chains of the portable compressor from a fixed
 *  message after 0 to 9 and 100 repetitions. */
bool SelfTest(Repeat64Fn fn);

/** Installs `fn` for SHA512Repeat64 as InstallCompress does; a null fn, or
 *  one failing SelfTest, leaves SHA512Repeat64 to the installed compressor. */
std::string InstallRepeat64(Repeat64Fn fn, const std::string& name);
} // namespace sha512

#endif // QUENDAL_CRYPTO_SHA512_H
