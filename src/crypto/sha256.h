#ifndef QUENDAL_CRYPTO_SHA256_H
#define QUENDAL_CRYPTO_SHA256_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

/** Incremental SHA-256 (FIPS 180-4). A plain value: copying it forks the
 *  computation, so a copy taken after some writes resumes from there. No
 *  heap storage and no lock; one user at a time. */
class SHA256Hasher
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;
    static constexpr size_t BLOCK_SIZE = 64;

    SHA256Hasher();
    /** Absorbs len bytes at data (len may be 0). */
    SHA256Hasher& Write(const unsigned char* data, size_t len)
    {
        // Serializers write many small fields; those only fill the buffer,
        // and with a constant length the copy compiles to a single move.
        const size_t fill = m_bytes % BLOCK_SIZE;
        if (len < BLOCK_SIZE - fill) {
            if (len != 0) std::memcpy(m_buf + fill, data, len);
            m_bytes += len;
            return *this;
        }
        WriteBlocks(data, len);
        return *this;
    }
    /** Pads and writes the digest (big-endian words, H0 first). The hasher
     *  then holds the padded message: Reset it before reusing it. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    /** Returns to the freshly constructed state. */
    SHA256Hasher& Reset();

private:
    /** Write for input that completes at least one block. */
    void WriteBlocks(const unsigned char* data, size_t len);

    uint32_t m_state[8];
    unsigned char m_buf[BLOCK_SIZE];
    uint64_t m_bytes{0};
};

/** Compresses `blocks` consecutive 64-byte blocks at `in` (any alignment)
 *  into the eight chaining words at `state`; zero blocks change nothing. */
using SHA256CompressFn = void (*)(uint32_t* state, const unsigned char* in, size_t blocks);
/** Writes SHA-256(SHA-256(in)) for exactly 64 bytes at `in` to the 32 bytes
 *  at `out`. Reads all input before writing, so out may overlap in. */
using SHA256DoubleHash64Fn = void (*)(unsigned char* out, const unsigned char* in);

/** The process-wide routine slots every SHA-256 goes through. They hold the
 *  portable routines from program load (constant initialization, so hashing
 *  works in static initializers too); SelectSHA256Implementation may install
 *  faster ones giving identical results. */
extern std::atomic<SHA256CompressFn> SHA256CompressBlocks;
extern std::atomic<SHA256DoubleHash64Fn> SHA256DoubleHash64;

/** Instruction-set extensions SelectSHA256Implementation may use. */
enum SHA256ImplementationKind : unsigned {
    SHA256_STANDARD_ONLY = 0,
    SHA256_USE_SSE41 = 1, //!< vector message schedule; four-way 64-byte double hashing
    SHA256_USE_AVX2 = 2,  //!< eight-way 64-byte double hashing
    SHA256_USE_SHANI = 4, //!< SHA instructions, one- and two-way
    SHA256_USE_AVX512 = 8, //!< sixteen-way 80-byte header hashing over nonces
    SHA256_USE_ALL = 15,
};

/** Installs the fastest routines allowed by `allowed` (a set of
 *  SHA256ImplementationKind bits) that this processor supports, checks them
 *  with the self-test (a failure ends the process) and returns their name,
 *  "standard" when only the portable routines are in use. Every choice
 *  gives the same results. Call once at start-up, before other threads
 *  hash. */
std::string SelectSHA256Implementation(unsigned allowed = SHA256_USE_ALL);

namespace sha256 {
/** True when the installed routines reproduce known intermediate states and
 *  digests of a fixed text, read from an unaligned address. */
bool SelfTest();
} // namespace sha256

/** For i in [0, blocks): writes SHA-256d of the 64 bytes at in + 64*i to the
 *  32 bytes at out + 32*i. Output i is written only after input i is read,
 *  so out == in reduces a merkle level in place. */
void SHA256DoubleHash64Batch(unsigned char* out, const unsigned char* in, size_t blocks);

/** Double SHA-256 of block headers over a range of nonces. For i in
 *  [0, count): writes SHA-256d of the 80 bytes `prefix[0..76)` followed by
 *  the little-endian 32-bit nonce first + i (mod 2^32) to out + 32*i. The
 *  first 64 bytes are compressed once; each nonce then costs two
 *  compressions, several nonces at a time where the processor allows. */
void SHA256DoubleHash80Nonces(unsigned char* out, const unsigned char* prefix, uint32_t first, size_t count);

#endif // QUENDAL_CRYPTO_SHA256_H
