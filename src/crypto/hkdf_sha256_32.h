#ifndef QUENDAL_CRYPTO_HKDF_SHA256_32_H
#define QUENDAL_CRYPTO_HKDF_SHA256_32_H

#include <cstddef>
#include <cstdint>
#include <string>

/** HKDF (RFC 5869) over HMAC-SHA256 with a fixed output length of 32 bytes.
 *  Holds the pseudorandom key, which is wiped on destruction. */
class HkdfSha256Out32
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    /** Extract step: the PRK is HMAC-SHA256(salt, ikm). */
    HkdfSha256Out32(const unsigned char* ikm, size_t ikmlen, const std::string& salt);
    HkdfSha256Out32(const HkdfSha256Out32&) = delete;
    HkdfSha256Out32& operator=(const HkdfSha256Out32&) = delete;
    ~HkdfSha256Out32();

    /** Expand step for one block: hash = HMAC-SHA256(PRK, info || 0x01).
     *  info must be at most 128 bytes. */
    void Expand(const std::string& info, unsigned char hash[OUTPUT_SIZE]) const;

private:
    unsigned char m_prk[32];
};

#endif // QUENDAL_CRYPTO_HKDF_SHA256_32_H
