#ifndef QUENDAL_TXMEMPOOL_H
#define QUENDAL_TXMEMPOOL_H

// The pool of unconfirmed transactions. Each transaction lives in one entry,
// found by txid, wtxid or arrival time, and is a handle in the pool's
// transaction graph, which keeps clusters of dependent transactions in mining
// order. Additions and the removals they cause go through a change set.

#include <coins.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <kernel/mempool_removal_reason.h>
#include <policy/feerate.h>
#include <primitives/salted_hashers.h>
#include <primitives/transaction.h>
#include <txgraph.h>
#include <util/feefrac.h>
#include <util/result.h>
#include <util/sync.h>
#include <util/translation.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class CBlockIndex;
class CChain;

/** Where a transaction's relative lock times are met. */
struct LockPoints {
    int32_t required_height{0};
    int64_t required_time{0};
    //! The highest block whose outputs the inputs spend; null when none.
    CBlockIndex* max_input_block{nullptr};
};

/** True when lp names no block, or its block is on chain. */
bool TestLockPointValidity(const CChain& chain, const LockPoints& lp);

/** One pool transaction with what acceptance learnt of it. The entry is the
 *  transaction's handle in the pool's graph; destroying it removes the
 *  transaction from every level of the graph. */
class CTxMemPoolEntry : public TxGraph::Ref
{
public:
    CTxMemPoolEntry(CTransactionRef tx, CAmount base_fee, int64_t arrival_time, uint64_t arrival_sequence,
                    uint32_t arrival_height, bool spends_coinbase, int64_t sigops_cost, LockPoints lp);
    CTxMemPoolEntry(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry& operator=(const CTxMemPoolEntry&) = delete;
    ~CTxMemPoolEntry() override = default;

    const CTransaction& GetTx() const { return *m_tx; }
    const CTransactionRef& GetSharedTx() const { return m_tx; }
    CAmount GetFee() const { return m_base_fee; }
    //! The base fee plus the prioritisation delta.
    CAmount GetModifiedFee() const { return m_effective_fee; }
    int32_t GetTxWeight() const { return m_weight; }
    //! The weight raised to the signature-operation cost times g_sigop_bytes.
    int64_t GetAdjustedWeight() const;
    //! Virtual size with the signature-operation adjustment.
    int32_t GetTxSize() const;
    int64_t GetTime() const { return m_arrival_time; }
    uint64_t GetSequence() const { return m_arrival_sequence; }
    uint32_t GetHeight() const { return m_arrival_height; }
    bool GetSpendsCoinbase() const { return m_spends_coinbase_output; }
    int64_t GetSigOpCost() const { return m_sigops_cost; }
    size_t DynamicMemoryUsage() const { return m_heap_usage; }
    const LockPoints& GetLockPoints() const { return m_lock_points; }
    void UpdateLockPoints(const LockPoints& lp) { m_lock_points = lp; }

private:
    friend class CTxMemPool;

    const CTransactionRef m_tx;
    const CAmount m_base_fee;
    const int32_t m_weight;
    const size_t m_heap_usage;
    const int64_t m_arrival_time;
    const uint64_t m_arrival_sequence;
    const uint32_t m_arrival_height;
    const bool m_spends_coinbase_output;
    const int64_t m_sigops_cost;
    CAmount m_effective_fee;
    LockPoints m_lock_points;
    size_t m_list_position{0};
};

/** What removal for a block reports of one entry. */
RemovedMempoolTransactionInfo RemovedInfoFromEntry(const CTxMemPoolEntry& entry);

/** Orders entries by the stored bytes of their txids. */
struct EntryTxidOrder {
    bool operator()(const CTxMemPoolEntry* a, const CTxMemPoolEntry* b) const
    {
        return a->GetTx().GetHash() < b->GetTx().GetHash();
    }
};
using EntrySet = std::set<const CTxMemPoolEntry*, EntryTxidOrder>;

/** Owned entries with a txid, a wtxid and an arrival-time index. Entries keep
 *  their address while they are held, and can be handed between indexes. */
class PoolEntryIndex
{
public:
    struct TxidHasher {
        Uint256MapHasher inner;
        size_t operator()(const Txid& id) const noexcept { return inner(id.ToUint256()); }
    };
    struct WtxidHasher {
        Uint256MapHasher inner;
        size_t operator()(const Wtxid& id) const noexcept { return inner(id.ToUint256()); }
    };
    using ByTxid = std::unordered_map<Txid, std::unique_ptr<CTxMemPoolEntry>, TxidHasher>;
    //! Oldest first. The address orders equal times, so that removing an
    //! entry never scans the many that can share one arrival second.
    using ByTime = std::set<std::pair<int64_t, const CTxMemPoolEntry*>>;

    //! Takes the entry; an entry with the same txid or wtxid is an internal error.
    CTxMemPoolEntry& Insert(std::unique_ptr<CTxMemPoolEntry> entry);
    //! Gives the entry back to the caller; it must be held here.
    std::unique_ptr<CTxMemPoolEntry> Extract(const CTxMemPoolEntry& entry);
    CTxMemPoolEntry* Find(const Txid& txid) const;
    CTxMemPoolEntry* Find(const Wtxid& wtxid) const;
    size_t size() const { return m_by_txid.size(); }
    bool empty() const { return m_by_txid.empty(); }
    const ByTxid& byTxid() const { return m_by_txid; }
    const ByTime& byTime() const { return m_by_time; }
    void clear();

private:
    ByTxid m_by_txid;
    std::unordered_map<Wtxid, CTxMemPoolEntry*, WtxidHasher> m_by_wtxid;
    ByTime m_by_time;
};

/** One record of the pool's transactions, as AllTransactionInfos lists them. */
struct PoolTransactionInfo {
    CTransactionRef shared_tx;
    int64_t arrival_time{0};
    CAmount base_fee{0};
    int32_t virtual_size{0};
    CAmount fee_delta{0};
};

/** The transaction pool. All members are guarded by the recursive lock cs,
 *  except the atomic update counter. A thread that needs cs_main as well takes
 *  it first; the pool never takes cs_main. Operations documented "takes cs"
 *  lock it themselves; all others require the caller to hold it. */
class CTxMemPool
{
public:
    /** Staged additions and evictions, judged on the graph's staging level
     *  and committed in one step. Only one exists at a time; its owner opens,
     *  uses and destroys it under cs. */
    class ChangeSet
    {
    public:
        explicit ChangeSet(CTxMemPool& pool);
        //! Discards whatever was staged and not committed.
        ~ChangeSet();
        ChangeSet(const ChangeSet&) = delete;
        ChangeSet& operator=(const ChangeSet&) = delete;

        //! Stages a new entry (takes cs). The transaction must be neither in
        //! the pool nor already staged.
        CTxMemPoolEntry& StageEntry(const CTransactionRef& tx, CAmount base_fee, int64_t arrival_time,
                                    uint32_t arrival_height, uint64_t arrival_sequence, bool spends_coinbase,
                                    int64_t sigops_cost, LockPoints lp);
        //! Marks a pool entry for removal when committed (takes cs).
        void StageEviction(const CTxMemPoolEntry& entry);
        //! Gives the graph the parent links of the staged entries (takes cs).
        void LinkStagedEntries();
        //! The staged state keeps every cluster within the limits (takes cs).
        bool WithinClusterLimits();
        //! Fee diagrams of the affected clusters before and after, or
        //! "cluster size limit exceeded" (takes cs).
        util::Result<std::pair<std::vector<FeeFraction>, std::vector<FeeFraction>>> ReplacementDiagrams();
        //! The pool ancestors of a staged entry, memoised (takes cs).
        EntrySet AncestorsOfStaged(const CTxMemPoolEntry& entry);
        //! Applies everything staged and leaves the change set empty (takes cs).
        void Commit();

        const std::vector<CTxMemPoolEntry*>& StagedEntries() const { return m_staged_order; }
        const EntrySet& StagedRemovals() const { return m_staged_removals; }

    private:
        friend class CTxMemPool;

        CTxMemPool& m_owner;
        PoolEntryIndex m_staged;
        std::vector<CTxMemPoolEntry*> m_staged_order;
        std::map<const CTxMemPoolEntry*, EntrySet, EntryTxidOrder> m_staged_ancestors;
        EntrySet m_staged_removals;
        bool m_links_done{false};
    };

    /** A prioritisation delta with what the pool knows of its txid. */
    struct PriorityRecord {
        bool in_pool{false};
        CAmount delta{0};
        std::optional<CAmount> effective_fee;
        Txid txid;
    };

    /** A pool of the given options. When the size limit is unusable the pool
     *  is still built and error tells why; the creator checks it first. */
    CTxMemPool(const kernel::MemPoolOptions& opts, bilingual_str& error);
    ~CTxMemPool();
    CTxMemPool(const CTxMemPool&) = delete;
    CTxMemPool& operator=(const CTxMemPool&) = delete;

    //! Taken after cs_main and net processing's transaction download, and
    //! before its peer table and a peer's inventory.
    mutable RecursiveMutex cs;

    const kernel::MemPoolOptions& Options() const { return m_opts; }

    // Sizes and totals (caller holds cs unless noted).
    size_t size() const { return mapTx.size(); }
    uint64_t GetTotalTxSize() const { return totalTxSize; }
    CAmount GetTotalFee() const { return m_total_fee; }
    //! Estimated heap bytes of the pool (takes cs).
    size_t DynamicMemoryUsage() const;
    uint64_t GetSequence() const { return m_sequence_counter; }
    //! The sequence number of the next event, advancing the counter.
    uint64_t NextSequence() { return m_sequence_counter++; }
    uint32_t GetTransactionsUpdated() const { return m_update_counter; }
    void BumpUpdateCounter(uint32_t n) { m_update_counter += n; }
    bool WasLoadAttempted() const;
    void SetLoadAttempted(bool attempted);

    // Lookups.
    bool exists(const Txid& txid) const; // takes cs
    bool exists(const Wtxid& wtxid) const; // takes cs
    const CTxMemPoolEntry* FindIterator(const Txid& txid) const { return mapTx.Find(txid); }
    const CTxMemPoolEntry* FindByWtxid(const Wtxid& wtxid) const { return mapTx.Find(wtxid); }
    //! Every entry with its witness id, in no meaningful order (caller holds cs).
    const std::vector<std::pair<Wtxid, CTxMemPoolEntry*>>& WtxidList() const { return m_wtxid_list; }
    const CTxMemPoolEntry* GetEntry(const Txid& txid) const { return mapTx.Find(txid); }
    EntrySet FindIterators(const std::set<Txid>& txids) const;
    const CTransaction* SpenderOf(const COutPoint& outpoint) const;
    EntrySet InPoolParents(const CTxMemPoolEntry& entry) const;  // takes cs
    EntrySet InPoolChildren(const CTxMemPoolEntry& entry) const; // takes cs
    bool SpendsNothingInPool(const CTransaction& tx) const;     // takes cs
    CTransactionRef get(const Txid& txid) const;                 // takes cs
    bool IsOutpointSpent(const COutPoint& outpoint) const;      // takes cs

    // Queries answered by the graph's main level.
    EntrySet AncestorSet(const CTxMemPoolEntry& entry) const;
    void DescendantSet(const CTxMemPoolEntry& entry, EntrySet& out) const;
    struct Totals {
        CAmount fee{0};
        int64_t vsize{0};
        uint64_t count{0};
    };
    Totals AncestorTotals(const CTxMemPoolEntry& entry) const;
    Totals DescendantTotals(const CTxMemPoolEntry& entry) const;
    //! Counts 0 when the pool lacks txid (takes cs).
    void Ancestry(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_size = nullptr,
                  CAmount* ancestor_fees = nullptr) const;
    bool HasInPoolDescendants(const Txid& txid) const; // takes cs
    //! Distinct main-level clusters holding the entries.
    unsigned CountConflictClusters(const EntrySet& entries) const;
    //! Main-level ancestors or descendants of entry, itself included (takes cs).
    unsigned CountAncestors(const CTxMemPoolEntry& entry) const;
    unsigned CountDescendants(const CTxMemPoolEntry& entry) const;
    //! a comes before b in mining order; false when b is not in the pool (takes cs).
    bool CompareMiningScoreWithTopology(const Wtxid& a, const Wtxid& b) const;
    std::vector<const CTxMemPoolEntry*> EntriesInMiningOrder() const;
    //! Sorts pool entries as EntriesInMiningOrder would list them.
    void SortInMiningOrder(std::vector<const CTxMemPoolEntry*>& entries) const;
    std::vector<const CTxMemPoolEntry*> AllEntriesSorted() const { return EntriesInMiningOrder(); }
    std::vector<PoolTransactionInfo> AllTransactionInfos() const; // takes cs
    //! Cumulative (fee, adjusted weight) of the main chunks in mining order.
    std::vector<FeeFraction> MiningDiagram();
    // A walk of the main chunks in mining order for block building; one at a
    // time, and main must not change while it is open.
    void StartBlockBuilder();
    //! Appends the current chunk's entries, parents first, and returns its
    //! (modified fee, adjusted weight); (0, 0) when no chunk is left.
    FeeFraction NextBuilderChunk(std::vector<const CTxMemPoolEntry*>& entries);
    //! Takes the current chunk and moves on.
    void IncludeBuilderChunk();
    //! Refuses the current chunk; the rest of its cluster is not offered again.
    void SkipBuilderChunk();
    void StopBlockBuilder();
    //! Every member of the clusters of the given txids; empty above 500.
    std::vector<const CTxMemPoolEntry*> ClusterMembersOf(const std::vector<Txid>& txids) const;
    //! The cluster holding txid in its linearisation order; empty when the pool lacks it.
    std::vector<const CTxMemPoolEntry*> ClusterOf(const Txid& txid) const;
    //! Fee and adjusted weight of the main chunk holding the entry.
    FeePerUnit<WeightTag> ChunkFeeRateOf(const CTxMemPoolEntry& entry) const;
    //! Whether every cluster's linearisation is known to be optimal; does no work.
    bool IsOrderingOptimal();

    // Change sets.
    std::unique_ptr<ChangeSet> OpenChangeSet();
    void Apply(ChangeSet& changeset);
    //! Adding tx alone keeps every cluster within the limits (takes cs).
    bool FitsClusterLimits(const CTransactionRef& tx);

    // Prioritisation and the unbroadcast set (all take cs).
    void PrioritiseTransaction(const Txid& txid, CAmount fee_delta);
    std::vector<PriorityRecord> PrioritisedList() const;
    std::set<Txid> CopyUnbroadcastSet() const;
    bool IsUnbroadcast(const Txid& txid) const;
    void AddToUnbroadcastSet(const Txid& txid);
    void RemoveUnbroadcastTx(const Txid& txid, bool unchecked = false);

    // Fee floor, trimming and expiry.
    //! The fee rate a new transaction must pay (takes cs).
    FeeRate CurrentMinFeeRate(int64_t size_limit);
    //! Evicts lowest chunks until the pool fits; appends to no_spends_remaining
    //! the outside outpoints the evicted transactions spent.
    void TrimToSize(int64_t size_limit, std::vector<COutPoint>* no_spends_remaining = nullptr);
    //! Removes what arrived before time, with descendants; returns the count.
    int ExpireOlderThan(int64_t time);
    //! Links transactions put back by a reorganisation to their pool children.
    void RelinkAfterReorg(const std::vector<Txid>& txids);

    // Removal.
    void removeWithDescendants(const CTxMemPoolEntry& entry, MemPoolRemovalReason reason);
    void removeWithDescendants(const CTransaction& tx, MemPoolRemovalReason reason);
    void removeForBlock(const std::vector<CTransactionRef>& vtx, unsigned int block_height);
    //! Removes, with descendants, every entry the predicate picks; it may
    //! refresh an entry's lock points.
    void removeForReorg(const CChain& chain, const std::function<bool(CTxMemPoolEntry&)>& check_final_and_mature);

    /** Recomputes everything the pool keeps incrementally and replays its
     *  transactions on a scratch cache over coins_tip, ending the process at
     *  the first disagreement. Runs on one call in consistency_check_ratio
     *  (never for 0); takes cs itself. */
    void check(const CCoinsViewCache& coins_tip, int64_t spend_height);

    //! The pool's rolling minimum fee state, for tests and the consistency check.
    double RollingMinFee() const { return m_rolling_min_fee; }

private:
    void registerEntry(CTxMemPoolEntry& entry);
    void removeEntry(const CTxMemPoolEntry& entry, MemPoolRemovalReason reason);
    //! Removes the given graph handles, which are all pool entries.
    void RemoveRefs(const std::vector<TxGraph::Ref*>& refs, MemPoolRemovalReason reason);
    static const CTxMemPoolEntry& AsEntry(const TxGraph::Ref& ref) { return static_cast<const CTxMemPoolEntry&>(ref); }
    Totals SumOver(const std::vector<TxGraph::Ref*>& refs) const;
    void LogOrderingIfNotOptimal(bool optimal, const char* after) const;

    std::atomic<uint32_t> m_update_counter{0};
    uint64_t totalTxSize{0};
    CAmount m_total_fee{0};
    uint64_t cachedInnerUsage{0};
    int64_t m_last_min_fee_update{0};
    bool m_block_since_min_fee_bump{false};
    double m_rolling_min_fee{0};
    uint64_t m_sequence_counter{1};
    bool m_load_attempted{false};
    // The graph outlives every entry and builder: members are destroyed in
    // reverse order, so it is declared before them.
    std::unique_ptr<TxGraph> m_txgraph;
    std::unique_ptr<TxGraph::BlockBuilder> m_builder;
    PoolEntryIndex mapTx;
    std::vector<std::pair<Wtxid, CTxMemPoolEntry*>> m_wtxid_list;
    std::set<Txid> m_unbroadcast;
    std::map<COutPoint, const CTxMemPoolEntry*> mapNextTx;
    std::map<Txid, CAmount> m_fee_deltas;
    kernel::MemPoolOptions m_opts;
};

/** A coins view that also serves the outputs of pool transactions and of a
 *  package under evaluation, ahead of its base. One thread uses it at a time. */
class CCoinsViewMemPool : public CCoinsViewBacked
{
public:
    CCoinsViewMemPool(CCoinsView* base, const CTxMemPool& pool);

    /** A temporary coin first, then a pool output, then the base's answer.
     *  An index past a pool transaction's outputs yields nothing. */
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;

    //! Serves every output of tx as a temporary coin, keeping existing ones.
    void AddPackageOutputs(const CTransaction& tx);
    void ClearPackageOutputs();
    //! Outpoints served from the pool or temporary coins.
    const std::unordered_set<COutPoint, OutPointMapHasher>& GetNonBaseCoins() const { return m_non_base_outpoints; }

private:
    std::unordered_map<COutPoint, Coin, OutPointMapHasher> m_package_coins;
    mutable std::unordered_set<COutPoint, OutPointMapHasher> m_non_base_outpoints;
    const CTxMemPool& m_pool_ref;
};

/** The height given to coins served from the pool. */
static constexpr uint32_t MEMPOOL_HEIGHT{0x7FFFFFFF};

#endif // QUENDAL_TXMEMPOOL_H
