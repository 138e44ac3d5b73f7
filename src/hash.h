#ifndef QUENDAL_HASH_H
#define QUENDAL_HASH_H

#include <crypto/ripemd160.h>
#include <crypto/sha256.h>

#include <cassert>
#include <cstddef>
#include <span>

/** Hash160: RIPEMD-160 of the SHA-256 of everything written, the 20-byte
 *  identifier of public keys and scripts. A plain value. */
class Hash160Hasher
{
public:
    static constexpr size_t OUTPUT_SIZE = RIPEMD160Hasher::OUTPUT_SIZE;

    Hash160Hasher& Write(const unsigned char* data, size_t len)
    {
        m_sha.Write(data, len);
        return *this;
    }

    /** Writes the 20-byte Hash160; output must be exactly OUTPUT_SIZE bytes. */
    void Finalize(std::span<unsigned char> output)
    {
        assert(output.size() == OUTPUT_SIZE);
        unsigned char digest[SHA256Hasher::OUTPUT_SIZE];
        m_sha.Finalize(digest);
        RIPEMD160Hasher().Write(digest, sizeof(digest)).Finalize(output.data());
    }

private:
    SHA256Hasher m_sha;
};

#endif // QUENDAL_HASH_H
