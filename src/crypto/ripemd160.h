#ifndef QUENDAL_CRYPTO_RIPEMD160_H
#define QUENDAL_CRYPTO_RIPEMD160_H

#include <cstddef>
#include <cstdint>

/** Incremental RIPEMD-160. A plain value: a copy continues independently.
 *  No heap storage and no lock; one user at a time. */
class RIPEMD160Hasher
{
public:
    static constexpr size_t OUTPUT_SIZE = 20;
    static constexpr size_t BLOCK_SIZE = 64;

    RIPEMD160Hasher();
    /** Absorbs len bytes at data (len may be 0). */
    RIPEMD160Hasher& Write(const unsigned char* data, size_t len);
    /** Pads and writes the digest (little-endian words). The hasher then
     *  holds the padded message and is not used again. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    /** The compression function on one 64-byte block at any alignment. */
    void Compress(const unsigned char* block);

private:
    uint32_t m_state[5];
    unsigned char m_buf[BLOCK_SIZE];
    uint64_t m_bytes{0};
};

#endif // QUENDAL_CRYPTO_RIPEMD160_H
