#ifndef QUENDAL_CRYPTO_SHA3_H
#define QUENDAL_CRYPTO_SHA3_H

#include <cstddef>
#include <cstdint>
#include <span>

/** The Keccak-f[1600] permutation (FIPS 202), in place; lane i at index i. */
void KeccakF1600(uint64_t (&st)[25]);

/** Incremental SHA3-256 (FIPS 202). A plain value; one user at a time. */
class SHA3_256Hasher
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    /** Absorbs the bytes. */
    SHA3_256Hasher& Write(std::span<const unsigned char> data);
    /** Pads and writes the digest; output must be exactly OUTPUT_SIZE bytes
     *  (an assertion otherwise). The hasher is not used again. */
    void Finalize(std::span<unsigned char> output);

private:
    static constexpr unsigned RATE_LANES = 17; // 136-byte rate

    void AbsorbLane(uint64_t lane);

    uint64_t m_state[25] = {0};
    unsigned char m_buffer[8];
    unsigned m_bufsize = 0;
    unsigned m_pos = 0;
};

#endif // QUENDAL_CRYPTO_SHA3_H
