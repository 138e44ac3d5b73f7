#ifndef QUENDAL_PRIMITIVES_OUTPOINT_H
#define QUENDAL_PRIMITIVES_OUTPOINT_H

#include <primitives/transaction_identifier.h>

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

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        hash.Serialize(s);
        const uint32_t le = n;
        uint8_t buf[4] = {static_cast<uint8_t>(le), static_cast<uint8_t>(le >> 8), static_cast<uint8_t>(le >> 16),
                          static_cast<uint8_t>(le >> 24)};
        s.write(std::as_bytes(std::span{buf}));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        hash.Unserialize(s);
        uint8_t buf[4];
        s.read(std::as_writable_bytes(std::span{buf}));
        n = uint32_t{buf[0]} | uint32_t{buf[1]} << 8 | uint32_t{buf[2]} << 16 | uint32_t{buf[3]} << 24;
    }
};

#endif // QUENDAL_PRIMITIVES_OUTPOINT_H
