#ifndef QUENDAL_HASH_H
#define QUENDAL_HASH_H

#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <serialize.h>
#include <span.h>
#include <uint256.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

/** A serialization sink that feeds every byte written to a SHA-256 hasher,
 *  so a record is hashed without being built in memory. A plain value: a
 *  copy (such as a prepared tagged writer) continues independently. */
class HashWriter
{
public:
    void write(std::span<const std::byte> src) { m_ctx.Write(UCharCast(src.data()), src.size()); }

    template <typename T>
    HashWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    /** SHA-256d (SHA-256 of the SHA-256 digest) of everything written. The
     *  writer is spent afterwards: hash a copy to keep writing. */
    uint256 GetHash()
    {
        uint256 result;
        m_ctx.Finalize(result.data());
        m_ctx.Reset().Write(result.data(), uint256::WIDTH).Finalize(result.data());
        return result;
    }

    /** Single SHA-256 of everything written; the writer is spent afterwards. */
    uint256 GetSHA256()
    {
        uint256 result;
        m_ctx.Finalize(result.data());
        return result;
    }

private:
    SHA256Hasher m_ctx;
};

/** HMAC-SHA-512 keyed with a chain code over header, data and the child
 *  index (big-endian): the step of BIP32 child derivation. */
void BIP32Hash(std::span<const unsigned char, 32> chain_code, uint32_t child, unsigned char header,
               std::span<const unsigned char, 32> data, std::span<unsigned char, 64> output);

/** 32-bit x86 MurmurHash3, as the bloom filters use it. */
uint32_t Murmur3Hash32(uint32_t seed, std::span<const unsigned char> data);

/** Single SHA-256 of the 32 stored bytes of a value. */
uint256 SHA256Of256(const uint256& value);

/** A writer that has absorbed SHA-256(tag) twice, so that GetSHA256() of
 *  what follows is the BIP340 tagged hash. */
HashWriter TaggedHashWriter(std::string_view tag);

// Writers prepared once for the fixed tags; copy one and keep writing.
extern const HashWriter HASHER_TAPLEAF;    //!< "TapLeaf"
extern const HashWriter HASHER_TAPBRANCH;  //!< "TapBranch"
extern const HashWriter HASHER_TAPTWEAK;   //!< "TapTweak"
extern const HashWriter HASHER_TAPSIGHASH; //!< "TapSighash"
extern const HashWriter HASHER_TXRELAY_SALT; //!< "Tx Relay Salting"

#endif // QUENDAL_HASH_H
