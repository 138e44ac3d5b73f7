/*
 * Runs each HKDF step as one HMAC: the constructor keys it with the salt to get the PRK, and
 * Expand keys it with the PRK.
 */
#include <crypto/hkdf_sha256_32.h>

#include <crypto/hmac_sha256.h>
#include <support/cleanse.h>

#include <cassert>

HkdfSha256Out32::HkdfSha256Out32(const unsigned char* ikm, size_t ikmlen, const std::string& salt)
{
    HMACSHA256(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()).Write(ikm, ikmlen).Finalize(m_prk);
}

HkdfSha256Out32::~HkdfSha256Out32()
{
    SecureZero(m_prk, sizeof(m_prk));
}

void HkdfSha256Out32::Expand(const std::string& info, unsigned char hash[OUTPUT_SIZE]) const
{
    assert(info.size() <= 128);
    // HKDF's block counter; one block is the whole output.
    static const unsigned char one[1] = {1};
    HMACSHA256(m_prk, sizeof(m_prk))
        .Write(reinterpret_cast<const unsigned char*>(info.data()), info.size())
        .Write(one, 1)
        .Finalize(hash);
}
