#ifndef QUENDAL_CRYPTO_SHA512_H
#define QUENDAL_CRYPTO_SHA512_H

#include <cstddef>
#include <cstdint>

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

#endif // QUENDAL_CRYPTO_SHA512_H
