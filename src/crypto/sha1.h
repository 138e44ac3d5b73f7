#ifndef QUENDAL_CRYPTO_SHA1_H
#define QUENDAL_CRYPTO_SHA1_H

#include <cstddef>
#include <cstdint>

/** Incremental SHA-1 (FIPS 180-4), kept for the script operation that needs
 *  it. A plain value; one user at a time. */
class SHA1Hasher
{
public:
    static constexpr size_t OUTPUT_SIZE = 20;
    static constexpr size_t BLOCK_SIZE = 64;

    SHA1Hasher();
    /** Absorbs len bytes at data (len may be 0). */
    SHA1Hasher& Write(const unsigned char* data, size_t len);
    /** Pads and writes the digest; the hasher is not used again. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);

private:
    uint32_t m_state[5];
    unsigned char m_buf[BLOCK_SIZE];
    uint64_t m_bytes{0};
};

#endif // QUENDAL_CRYPTO_SHA1_H
