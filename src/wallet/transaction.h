#ifndef QUENDAL_WALLET_TRANSACTION_H
#define QUENDAL_WALLET_TRANSACTION_H

#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wallet {

struct TxStateConfirmed {
    uint256 confirmed_block_hash;
    int32_t confirmed_block_height;
    int32_t index_in_block;
};

struct TxStateInMempool {
};

struct TxStateBlockConflicted {
    uint256 conflicting_block_hash;
    int32_t conflicting_block_height;
};

struct TxStateInactive {
    bool abandoned{false};
};

//! A stored state that none of the others explains, kept exactly as read.
struct TxStateUnrecognized {
    uint256 block_hash;
    int32_t index;
};

using TxState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateBlockConflicted, TxStateInactive, TxStateUnrecognized>;

//! The state a stored (block hash, index) pair stands for; heights are not
//! stored and read as -1.
TxState TxStateFromSerialized(const uint256& block_hash, int32_t index);
//! The two halves of a state's stored pair.
uint256 TxStateSerializedBlockHash(const TxState& state);
int32_t TxStateSerializedIndex(const TxState& state);

using mapValue_t = std::map<std::string, std::string>;

//! A transaction as the wallet keeps it, with its metadata and state.
//! Serializes as the "tx" record's value.
class CWalletTx
{
public:
    CTransactionRef tx;
    mapValue_t mapValue;
    std::vector<std::pair<std::string, std::string>> vOrderForm;
    uint32_t time_received{0};
    uint32_t time_smart{0};
    int64_t order_pos{-1};
    TxState m_state{TxStateInactive{}};

    CWalletTx() = default;
    CWalletTx(CTransactionRef arg, const TxState& state) : tx{std::move(arg)}, m_state{state} {}

    const Txid& GetHash() const { return tx->GetHash(); }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << TX_WITH_WITNESS(tx) << TxStateSerializedBlockHash(m_state);
        EmitCompactSize(s, 0); // an empty list left from an older layout
        s << TxStateSerializedIndex(m_state);
        EmitCompactSize(s, 0); // and a second one
        const mapValue_t stored{StoredMapValue()};
        WritePairs(s, stored);
        WritePairs(s, vOrderForm);
        s << uint32_t{0} << time_received << uint8_t{0} << uint8_t{0};
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        Reset();
        uint256 block_hash;
        int32_t index;
        std::vector<uint256> unused_hashes;
        s >> TX_WITH_WITNESS(tx) >> block_hash >> unused_hashes >> index;
        // An old layout's embedded transactions: read and dropped.
        for (uint64_t n = ReadCompactSize(s); n > 0; --n) {
            CTransactionRef old_tx;
            uint256 old_hash;
            std::vector<uint256> old_branch;
            int32_t old_index;
            s >> TX_WITH_WITNESS(old_tx) >> old_hash >> old_branch >> old_index;
        }
        std::vector<std::pair<std::string, std::string>> entries;
        ReadPairs(s, entries);
        for (auto& [k, v] : entries) mapValue[std::move(k)] = std::move(v);
        ReadPairs(s, vOrderForm);
        uint32_t unused32;
        uint8_t unused8;
        s >> unused32 >> time_received >> unused8 >> unused8;
        m_state = TxStateFromSerialized(block_hash, index);
        TakeRecordEntries();
    }

private:
    template <typename Stream, typename Pairs>
    static void WritePairs(Stream& s, const Pairs& pairs)
    {
        EmitCompactSize(s, pairs.size());
        for (const auto& [k, v] : pairs) s << k << v;
    }
    template <typename Stream>
    static void ReadPairs(Stream& s, std::vector<std::pair<std::string, std::string>>& out)
    {
        out.clear();
        for (uint64_t n = ReadCompactSize(s); n > 0; --n) {
            auto& [k, v] = out.emplace_back();
            s >> k >> v;
        }
    }

    void Reset();
    //! mapValue with the record layer's "fromaccount", "n" and "timesmart".
    mapValue_t StoredMapValue() const;
    //! Reads order_pos and time_smart from their entries and removes them.
    void TakeRecordEntries();
};

} // namespace wallet

#endif // QUENDAL_WALLET_TRANSACTION_H
