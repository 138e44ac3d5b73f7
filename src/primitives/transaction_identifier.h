#ifndef QUENDAL_PRIMITIVES_TRANSACTION_IDENTIFIER_H
#define QUENDAL_PRIMITIVES_TRANSACTION_IDENTIFIER_H

#include <uint256.h>

#include <compare>
#include <string>

/** A tagged 256-bit transaction identifier: txid (false) or wtxid (true).
 *  The two kinds do not convert into each other implicitly. */
template <bool has_witness>
class transaction_identifier
{
    uint256 m_wrapped;

    constexpr explicit transaction_identifier(const uint256& wrapped) : m_wrapped{wrapped} {}

public:
    constexpr transaction_identifier() = default;

    /** Wraps a raw hash; callers state explicitly that it is this kind of id. */
    static constexpr transaction_identifier FromUint256(const uint256& id) { return transaction_identifier{id}; }

    constexpr const uint256& ToUint256() const { return m_wrapped; }
    constexpr bool IsNull() const { return m_wrapped.IsNull(); }
    constexpr void SetNull() { m_wrapped.SetNull(); }
    /** 64 lower-case hex digits, byte-reversed. */
    std::string ToHexString() const { return m_wrapped.ToHexString(); }

    constexpr const uint8_t* data() const { return m_wrapped.data(); }
    constexpr const uint8_t* begin() const { return m_wrapped.begin(); }
    constexpr const uint8_t* end() const { return m_wrapped.end(); }
    static constexpr unsigned int size() { return uint256::size(); }
    constexpr uint64_t GetUint64(int pos) const { return m_wrapped.GetUint64(pos); }

    friend constexpr bool operator==(const transaction_identifier& a, const transaction_identifier& b) = default;
    friend constexpr auto operator<=>(const transaction_identifier& a, const transaction_identifier& b)
    {
        return a.m_wrapped <=> b.m_wrapped;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        m_wrapped.Serialize(s);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        m_wrapped.Unserialize(s);
    }
};

using Txid = transaction_identifier<false>;
using Wtxid = transaction_identifier<true>;

#endif // QUENDAL_PRIMITIVES_TRANSACTION_IDENTIFIER_H
