#ifndef QUENDAL_PRIMITIVES_SALTED_HASHERS_H
#define QUENDAL_PRIMITIVES_SALTED_HASHERS_H

#include <crypto/siphash.h>
#include <primitives/outpoint.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Hash functors for the node's hash maps and sets, keyed at random when the
// container is created so that outsiders cannot aim for collisions. They never
// change after construction, so hashing from several threads is safe.

/** SipHash of byte strings under a key drawn at construction. */
class RandomKeySipHasher
{
public:
    RandomKeySipHasher();

    uint64_t HashBytes(std::span<const unsigned char> bytes) const noexcept
    {
        return SipHasher(m_k0, m_k1).WriteBytes(bytes).Finalize();
    }
    uint64_t HashBytes(const std::vector<unsigned char>& bytes) const noexcept { return HashBytes(std::span{bytes}); }

    size_t operator()(std::span<const unsigned char> bytes) const noexcept { return HashBytes(bytes); }

private:
    uint64_t m_k0, m_k1;
};

/** SipHash of 256-bit values (hashes, ids) under a key drawn at construction. */
class Uint256MapHasher
{
public:
    Uint256MapHasher();

    size_t operator()(const uint256& v) const noexcept
    {
        return SipHasher::HashUint256(m_state, std::span<const unsigned char, 32>{v.data(), 32});
    }

private:
    SipHashPresalted m_state;
};

/** SipHash of outpoints: the transaction id, then the output index. */
class OutPointMapHasher
{
public:
    /** A random key, or with deterministic set a fixed one (for tests). */
    explicit OutPointMapHasher(bool deterministic = false);

    size_t operator()(const COutPoint& out) const noexcept
    {
        return SipHasher::HashUint256Extra(m_state, std::span<const unsigned char, 32>{out.hash.data(), 32}, out.n);
    }

private:
    SipHashPresalted m_state;
};

#endif // QUENDAL_PRIMITIVES_SALTED_HASHERS_H
