#ifndef QUENDAL_PRIVATE_BROADCAST_H
#define QUENDAL_PRIVATE_BROADCAST_H

// The queue of the node's own transactions that travel by private broadcast:
// each one is handed to short-lived connections until it comes back from the
// network, turns invalid or is aborted.

#include <netaddress.h>
#include <primitives/transaction.h>
#include <util/sync.h>
#include <util/time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

using NodeId = int64_t;

/** One connection a transaction was picked for. */
struct PrivateSendRecord {
    NodeId peer_id{0};
    CService address;
    NodeClock::time_point picked;
    //! When the peer's "pong" confirmed reception.
    std::optional<NodeClock::time_point> confirmed;
};

/** How urgently a transaction needs another connection, from its records:
 *  fewer picks first, then fewer confirmations, then the older latest pick,
 *  then the older latest confirmation. */
struct BroadcastPriority {
    size_t num_picked{0};
    NodeClock::time_point last_picked{};
    size_t num_confirmed{0};
    NodeClock::time_point last_confirmed{};

    /** Whether this one deserves the next connection before other. */
    bool MoreUrgentThan(const BroadcastPriority& other) const;
};

/** What one connection did for a transaction, as the commands show it. */
struct PrivateBroadcastPeerRecord {
    CService address;
    NodeClock::time_point picked;
    std::optional<NodeClock::time_point> confirmed;
};

/** A queued transaction with its connections, in pick order. */
struct PrivateBroadcastTxInfo {
    CTransactionRef tx;
    std::vector<PrivateBroadcastPeerRecord> peers;
};

/** Safe for concurrent use: every operation takes the queue's lock (a leaf
 *  lock) and returns copies. Transactions are told apart by witness id. Times
 *  are the node's clock, so mock time moves them. */
class PrivateBroadcastQueue
{
public:
    /** Queues tx with no records; false when it is queued already. */
    bool Add(const CTransactionRef& tx);

    /** Drops tx; the number of its confirmations when it was queued, else none. */
    std::optional<size_t> Remove(const CTransactionRef& tx);

    /** Picks the most urgent transaction for a new connection and records the
     *  pick at the current time; none when the queue is empty. */
    std::optional<CTransactionRef> ChooseTxForConnection(NodeId peer_id, const CService& address);

    /** The transaction picked for the connection, if any. */
    std::optional<CTransactionRef> TxOfConnection(NodeId peer_id) const;

    /** Records the connection's confirmation at the current time. */
    void MarkConfirmed(NodeId peer_id);

    /** Whether the connection confirmed its transaction; false for an unknown one. */
    bool IsConfirmed(NodeId peer_id) const;

    bool HasPending() const;

    /** The transactions with no confirmation within the last minute. */
    std::vector<CTransactionRef> StaleTransactions() const;

    std::vector<PrivateBroadcastTxInfo> StatusList() const;

    static BroadcastPriority PriorityOf(const std::vector<PrivateSendRecord>& records);

private:
    struct WtxidHasher {
        size_t operator()(const CTransactionRef& tx) const
        {
            return static_cast<size_t>(tx->GetWitnessHash().GetUint64(0));
        }
    };
    struct SameWtxid {
        bool operator()(const CTransactionRef& a, const CTransactionRef& b) const
        {
            return a->GetWitnessHash() == b->GetWitnessHash();
        }
    };
    using Map = std::unordered_map<CTransactionRef, std::vector<PrivateSendRecord>, WtxidHasher, SameWtxid>;

    /** The first record of the connection in map; null when there is none. */
    template <typename MapRef>
    static auto* FindRecord(MapRef& map, NodeId peer_id);

    mutable Mutex m_mutex;
    Map m_transactions; // guarded by m_mutex
};

#endif // QUENDAL_PRIVATE_BROADCAST_H
