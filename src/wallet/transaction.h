#ifndef QUENDAL_WALLET_TRANSACTION_H
#define QUENDAL_WALLET_TRANSACTION_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/check.h>

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CWallet;
struct OutputEntry;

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

//! The states a chain event can put a transaction in.
using TxSyncState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateInactive>;

//! The same alternative with the same fields.
TxState ToTxState(const TxSyncState& state);

//! One line describing the state, for the log.
std::string TxStateText(const TxState& state);

//! The state a stored (block hash, index) pair stands for; heights are not
//! stored and read as -1.
TxState TxStateFromSerialized(const uint256& block_hash, int32_t index);
//! The two halves of a state's stored pair.
uint256 TxStateSerializedBlockHash(const TxState& state);
int32_t TxStateSerializedIndex(const TxState& state);

using mapValue_t = std::map<std::string, std::string>;

class CWalletTx;
//! The wallet's transactions by order position; several may share one.
using TxItems = std::multimap<int64_t, CWalletTx*>;

//! A cached amount in two flavours: over all outputs, and over those that
//! reuse avoidance leaves spendable.
struct CachableAmount {
    std::optional<CAmount> m_all_value;
    std::optional<CAmount> m_avoid_reuse_value;

    void Reset()
    {
        m_all_value.reset();
        m_avoid_reuse_value.reset();
    }
    //! The slot the flag selects; it must have been filled.
    CAmount Get(bool avoid_reuse) const
    {
        if (avoid_reuse) {
            Assert(m_avoid_reuse_value.has_value());
            return *m_avoid_reuse_value;
        }
        Assert(m_all_value.has_value());
        return *m_all_value;
    }
    void Set(bool avoid_reuse, CAmount value) { (avoid_reuse ? m_avoid_reuse_value : m_all_value) = value; }
};

//! A transaction as the wallet keeps it, with its metadata, state and the
//! balance caches. Guarded by the owning wallet's lock. Serializes as the
//! "tx" record's value; the caches, mempool conflicts and the TRUC child
//! stay in memory.
class CWalletTx
{
public:
    enum AmountKind { DEBIT = 0, CREDIT = 1 };

    CTransactionRef tx;
    mapValue_t mapValue;
    std::vector<std::pair<std::string, std::string>> vOrderForm;
    uint32_t time_received{0};
    uint32_t time_smart{0};
    int64_t order_pos{-1};
    //! Abandoned by the wallet only because a coinbase it is built on left
    //! the chain, not by the user: it is given back when that coinbase is
    //! confirmed again. Stored with the record while it is abandoned.
    bool abandoned_with_coinbase{false};
    //! This record's entry in the wallet's order index, when it has one.
    std::optional<TxItems::iterator> ordered_entry;

    // Balance caches: mutable, since they are filled on read.
    mutable CachableAmount m_amounts[2];
    mutable bool cache_empty{true};
    mutable bool m_change_cached{false};
    mutable CAmount m_cached_change{0};
    mutable std::optional<bool> m_cached_from_me;

    TxState m_state{TxStateInactive{}};
    //! Pool transactions that spend an input of this one, or are TRUC siblings.
    std::set<Txid> mempool_conflicts;
    //! A version-3 child of this transaction in the pool.
    std::optional<Txid> truc_child;

    CWalletTx() = default;
    CWalletTx(CTransactionRef arg, const TxState& state) : tx{std::move(arg)}, m_state{state} {}

    const Txid& GetHash() const { return tx->GetHash(); }
    const Wtxid& GetWitnessHash() const { return tx->GetWitnessHash(); }
    bool IsCoinBase() const { return tx->IsCoinBase(); }

    template <typename T>
    const T* state() const { return std::get_if<T>(&m_state); }
    template <typename T>
    T* state() { return std::get_if<T>(&m_state); }

    bool isConfirmed() const { return state<TxStateConfirmed>() != nullptr; }
    bool InMempool() const { return state<TxStateInMempool>() != nullptr; }
    bool isBlockConflicted() const { return state<TxStateBlockConflicted>() != nullptr; }
    bool isInactive() const { return state<TxStateInactive>() != nullptr; }
    bool isAbandoned() const
    {
        const auto* inactive{state<TxStateInactive>()};
        return inactive && inactive->abandoned;
    }
    bool isMempoolConflicted() const { return !mempool_conflicts.empty(); }
    //! In the pool, inactive but not abandoned, or of an unrecognized state,
    //! and without a conflicting pool transaction.
    bool isUnconfirmed() const
    {
        return !isAbandoned() && !isBlockConflicted() && !isMempoolConflicted() && !isConfirmed();
    }

    //! The display time when computed, else the time received.
    int64_t TxTime() const { return time_smart != 0 ? time_smart : time_received; }

    //! Forgets every cached amount and answer.
    void ResetCaches();
    //! Another version of the same transaction (with a witness, say).
    void ReplaceTransaction(CTransactionRef new_tx);
    //! Whether both are the same transaction, however their inputs are signed.
    bool MatchesIgnoringScripts(const CWalletTx& other) const;
    //! The wallet's outputs received and the outputs paid (with the fee)
    //! when the wallet paid for it; change only with include_change.
    //! Takes the wallet's lock (receive.cpp).
    void GetAmounts(const CWallet& wallet, std::list<OutputEntry>& received, std::list<OutputEntry>& sent,
                    CAmount& fee, bool include_change) const;
    //! A confirmed or block-conflicted record learns its block's height; one
    //! whose block is unknown or off the active chain becomes inactive. When
    //! that block is above the active tip and not marked invalid, or unknown
    //! during the initial download (a chain still behind), returns the tip's
    //! height (-1 for an empty chain).
    std::optional<int> RefreshBlockState(interfaces::Chain& chain);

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
        ReadPairs(s, vOrderForm);
        uint32_t unused32;
        uint8_t unused8;
        s >> unused32 >> time_received >> unused8 >> unused8;
        m_state = TxStateFromSerialized(block_hash, index);
        TakeRecordEntries(entries);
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

    //! Clears the stored fields before a read.
    void Reset();
    //! mapValue with the record layer's "fromaccount", "n", "timesmart" and
    //! "abandoned_with_coinbase".
    mapValue_t StoredMapValue() const;
    //! Fills mapValue from a record's entries (a later one of a key wins),
    //! taking order_pos and time_smart from theirs and leaving out those of
    //! the record layer.
    void TakeRecordEntries(std::vector<std::pair<std::string, std::string>>& entries);
};

} // namespace wallet

#endif // QUENDAL_WALLET_TRANSACTION_H
