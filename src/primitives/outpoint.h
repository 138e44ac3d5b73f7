#ifndef QUENDAL_PRIMITIVES_OUTPOINT_H
#define QUENDAL_PRIMITIVES_OUTPOINT_H

#include <primitives/transaction_identifier.h>
#include <serialize.h>

#include <compare>
#include <cstdint>
#include <string>

/** Reference to output n of the transaction with txid hash. Plain value. */
class COutPoint
{
public:
    static constexpr uint32_t NULL_INDEX = 0xffffffff;

    Txid hash;
    uint32_t n{NULL_INDEX};

    constexpr COutPoint() = default;
    constexpr COutPoint(const Txid& hash_in, uint32_t n_in) : hash{hash_in}, n{n_in} {}

    constexpr void SetNull()
    {
        hash.SetNull();
        n = NULL_INDEX;
    }
    constexpr bool IsNull() const { return hash.IsNull() && n == NULL_INDEX; }

    /** Stored bytes of hash first (storage order), then n. */
    friend constexpr auto operator<=>(const COutPoint& a, const COutPoint& b)
    {
        if (auto c = a.hash <=> b.hash; c != 0) return c;
        return a.n <=> b.n;
    }
    friend constexpr bool operator==(const COutPoint& a, const COutPoint& b) = default;

    /** "COutPoint(<first 10 hex digits of txid>, n)". */
    std::string DebugString() const;

    SERIALIZE_METHODS(COutPoint, obj) { READWRITE(obj.hash, obj.n); }
};

#endif // QUENDAL_PRIMITIVES_OUTPOINT_H
