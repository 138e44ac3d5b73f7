#ifndef QUENDAL_NODE_TXORPHANAGE_H
#define QUENDAL_NODE_TXORPHANAGE_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

class FastRandomContext;
using NodeId = int64_t;

namespace node {

/** Transactions whose parents are unknown, with every peer that offered
 *  each one, kept until the parents arrive, a block makes them obsolete, the
 *  peers go or the pool must shrink. Bounded per peer and in total by memory
 *  (transaction weight) and by latency (a cost of the work removal takes);
 *  over a bound it evicts from the peer that uses most of its share.
 *
 *  Not thread-safe: its owner serialises every call. */
class TxOrphanage
{
public:
    using Count = uint32_t;
    using Usage = int64_t;

    struct OrphanInfo {
        CTransactionRef tx;
        std::set<NodeId> announcers;
    };

    virtual ~TxOrphanage() = default;

    /** Adds (tx, peer); true only if the wtxid was new. Refuses transactions
     *  above the weight limit and existing pairs. May evict right away. */
    virtual bool AddTx(const CTransactionRef& tx, NodeId peer) = 0;
    /** Adds a peer to an orphan already held; false if none or the pair exists. */
    virtual bool AddAnnouncer(const Wtxid& wtxid, NodeId peer) = 0;
    virtual CTransactionRef FindTx(const Wtxid& wtxid) const = 0;
    virtual bool ContainsTx(const Wtxid& wtxid) const = 0;
    virtual bool ContainsTxFrom(const Wtxid& wtxid, NodeId peer) const = 0;
    /** Takes one transaction off the peer's work set (it stays in the pool), or null. */
    virtual CTransactionRef TakeTxToReconsider(NodeId peer) = 0;
    /** Removes the orphan and all its announcements; false if absent. */
    virtual bool RemoveTx(const Wtxid& wtxid) = 0;
    virtual void EraseForPeer(NodeId peer) = 0;
    /** Drops orphans included in the block or spending what it spends. */
    virtual void EraseForBlock(const CBlock& block) = 0;
    /** Queues each orphan spending tx's outputs with one random announcer,
     *  unless already queued; returns what it queued. */
    virtual std::vector<std::pair<Wtxid, NodeId>> AddChildrenToWorkSet(const CTransaction& tx,
                                                                        FastRandomContext& rng) = 0;
    virtual bool HasTxToReconsider(NodeId peer) const = 0;
    /** The peer's orphans that spend an output of parent, newest first, work set first. */
    virtual std::vector<CTransactionRef> ChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const = 0;
    /** One entry per orphan, in wtxid order. */
    virtual std::vector<OrphanInfo> ListOrphans() const = 0;
    virtual Usage TotalOrphanUsage() const = 0;
    virtual Usage UsageByPeer(NodeId peer) const = 0;
    /** Recomputes every invariant and stops the program when one is broken. */
    virtual void CheckConsistency() const = 0;
    virtual Count AnnouncementCount() const = 0;
    virtual Count CountUniqueOrphans() const = 0;
    virtual Count AnnouncementCountOf(NodeId peer) const = 0;
    virtual Count LatencyScoreOf(NodeId peer) const = 0;
    virtual Count GlobalLatencyLimit() const = 0;
    virtual Count TotalLatency() const = 0;
    virtual Usage PerPeerUsageReserve() const = 0;
    virtual Count PeerLatencyLimit() const = 0;
    virtual Usage GlobalUsageLimit() const = 0;
};

//! Limits of the node's orphan pool.
inline constexpr TxOrphanage::Count DEFAULT_MAX_ORPHANAGE_LATENCY_SCORE{3'000};
inline constexpr TxOrphanage::Usage DEFAULT_RESERVED_ORPHAN_WEIGHT_PER_PEER{404'000};
//! Heavier transactions are never kept as orphans.
inline constexpr int64_t MAX_ORPHAN_TX_WEIGHT{400'000};

/** An empty orphan pool with the node's limits. */
std::unique_ptr<TxOrphanage> CreateOrphanPool();

} // namespace node

#endif // QUENDAL_NODE_TXORPHANAGE_H
