/*
 * Absorbs the padded key into both hashers up front, so that Write feeds only the inner one and
 * Finalize hashes the inner digest into the outer one.
 */
#include <crypto/hmac_sha256.h>

#include <support/cleanse.h>

#include <cstring>

HMACSHA256::HMACSHA256(const unsigned char* key, size_t keylen)
{
    unsigned char block[64];
    if (keylen <= sizeof(block)) {
        if (keylen > 0) std::memcpy(block, key, keylen);
        std::memset(block + keylen, 0, sizeof(block) - keylen);
    } else {
        // The hasher's buffer holds key bytes too.
        SHA256Hasher h;
        h.Write(key, keylen).Finalize(block);
        SecureZero(&h, sizeof(h));
        std::memset(block + 32, 0, 32);
    }

    for (unsigned char& b : block) b ^= 0x5c;
    m_outer.Write(block, sizeof(block));
    // Removes the 0x5c and applies 0x36 in one pass: a zero key byte, now 0x5c, becomes 0x36.
    for (unsigned char& b : block) b ^= 0x5c ^ 0x36;
    m_inner.Write(block, sizeof(block));
    SecureZero(block, sizeof(block));
}

HMACSHA256::~HMACSHA256()
{
    SecureZero(&m_outer, sizeof(m_outer));
    SecureZero(&m_inner, sizeof(m_inner));
}

void HMACSHA256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char temp[32];
    m_inner.Finalize(temp);
    m_outer.Write(temp, sizeof(temp)).Finalize(hash);
    SecureZero(temp, sizeof(temp));
}
