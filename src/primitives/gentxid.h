#ifndef QUENDAL_PRIMITIVES_GENTXID_H
#define QUENDAL_PRIMITIVES_GENTXID_H

#include <primitives/transaction_identifier.h>
#include <uint256.h>

#include <compare>

/** A transaction hash tagged as txid or wtxid, for places that take either
 *  kind (announcements, requests). The tag decides how the pool looks it up.
 *  Ordering: every txid before every wtxid, then by the hash bytes. */
class GenTxid
{
    bool m_is_wtxid{false};
    uint256 m_hash;

    GenTxid(bool is_wtxid, const uint256& hash) : m_is_wtxid{is_wtxid}, m_hash{hash} {}

public:
    GenTxid() = default;
    GenTxid(const Txid& txid) : GenTxid{false, txid.ToUint256()} {}
    GenTxid(const Wtxid& wtxid) : GenTxid{true, wtxid.ToUint256()} {}

    bool IsWtxid() const { return m_is_wtxid; }
    const uint256& ToUint256() const { return m_hash; }
    //! Only meaningful when the tag says so; the bytes are returned as that kind.
    Txid AsTxid() const { return Txid::FromUint256(m_hash); }
    Wtxid AsWtxid() const { return Wtxid::FromUint256(m_hash); }

    friend bool operator==(const GenTxid&, const GenTxid&) = default;
    friend std::strong_ordering operator<=>(const GenTxid& a, const GenTxid& b)
    {
        if (a.m_is_wtxid != b.m_is_wtxid) return a.m_is_wtxid <=> b.m_is_wtxid;
        return a.m_hash <=> b.m_hash;
    }
};

#endif // QUENDAL_PRIMITIVES_GENTXID_H
