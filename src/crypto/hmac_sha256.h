#ifndef QUENDAL_CRYPTO_HMAC_SHA256_H
#define QUENDAL_CRYPTO_HMAC_SHA256_H

#include <crypto/sha256.h>

#include <cstddef>
#include <cstdint>

/** HMAC-SHA256 (RFC 2104). One object computes one MAC: construct it with
 *  the key, Write the message, Finalize once. The keyed hasher states are
 *  wiped on destruction. */
class HMACSHA256
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    /** Any key length, 0 included; keys over 64 bytes are hashed first. */
    HMACSHA256(const unsigned char* key, size_t keylen);
    HMACSHA256(const HMACSHA256&) = default;
    HMACSHA256& operator=(const HMACSHA256&) = default;
    ~HMACSHA256();

    HMACSHA256& Write(const unsigned char* data, size_t len)
    {
        m_inner.Write(data, len);
        return *this;
    }
    void Finalize(unsigned char hash[OUTPUT_SIZE]);

private:
    SHA256Hasher m_outer;
    SHA256Hasher m_inner;
};

#endif // QUENDAL_CRYPTO_HMAC_SHA256_H
