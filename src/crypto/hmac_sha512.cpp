/*
 * Absorbs the padded key into both hashers up front; Write then feeds the inner one, and Finalize
 * passes its digest through the outer one.
 */
#include <crypto/hmac_sha512.h>

#include <support/cleanse.h>

#include <cstring>

HMACSHA512::HMACSHA512(const unsigned char* key, size_t keylen)
{
    unsigned char block[128];
    if (keylen <= sizeof(block)) {
        if (keylen > 0) std::memcpy(block, key, keylen);
        std::memset(block + keylen, 0, sizeof(block) - keylen);
    } else {
        // The hasher's buffer holds key bytes too.
        CSHA512 h;
        h.Append(key, keylen).Finalize(block);
        SecureZero(&h, sizeof(h));
        // The digest fills the first 64 bytes, and zeros pad it to the 128-byte block.
        std::memset(block + 64, 0, 64);
    }

    for (unsigned char& b : block) b ^= 0x5c;
    m_outer.Append(block, sizeof(block));
    // Turns the outer pad into the inner one without rebuilding the key block.
    for (unsigned char& b : block) b ^= 0x5c ^ 0x36;
    m_inner.Append(block, sizeof(block));
    SecureZero(block, sizeof(block));
}

HMACSHA512::~HMACSHA512()
{
    SecureZero(&m_outer, sizeof(m_outer));
    SecureZero(&m_inner, sizeof(m_inner));
}

void HMACSHA512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char temp[64];
    m_inner.Finalize(temp);
    m_outer.Append(temp, sizeof(temp)).Finalize(hash);
    SecureZero(temp, sizeof(temp));
}
