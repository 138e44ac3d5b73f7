#ifndef QUENDAL_CRYPTO_HMAC_SHA512_H
#define QUENDAL_CRYPTO_HMAC_SHA512_H

#include <crypto/sha512.h>

#include <cstddef>
#include <cstdint>

/** HMAC-SHA512 (RFC 2104). One object computes one MAC: construct it with
 *  the key, Write the message, Finalize once. The keyed hasher states are
 *  wiped on destruction. */
class HMACSHA512
{
public:
    static constexpr size_t OUTPUT_SIZE = 64;

    /** Any key length, 0 included; keys over 128 bytes are hashed first. */
    HMACSHA512(const unsigned char* key, size_t keylen);
    HMACSHA512(const HMACSHA512&) = default;
    HMACSHA512& operator=(const HMACSHA512&) = default;
    ~HMACSHA512();

    HMACSHA512& Write(const unsigned char* data, size_t len)
    {
        m_inner.Append(data, len);
        return *this;
    }
    void Finalize(unsigned char hash[OUTPUT_SIZE]);

private:
    CSHA512 m_outer;
    CSHA512 m_inner;
};

#endif // QUENDAL_CRYPTO_HMAC_SHA512_H
