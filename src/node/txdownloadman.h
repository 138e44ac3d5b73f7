#ifndef QUENDAL_NODE_TXDOWNLOADMAN_H
#define QUENDAL_NODE_TXDOWNLOADMAN_H

#include <node/txorphanage.h>
#include <primitives/block.h>
#include <primitives/gentxid.h>
#include <primitives/transaction.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CTxMemPool;
class FastRandomContext;
class TxValidationState;
using NodeId = int64_t;

namespace node {

//! A peer with this many tracked announcements gets no more (unless it has relay permission).
inline constexpr size_t MAX_PEER_TX_ANNOUNCEMENTS{5000};
//! At this many requests in flight, new announcements from the peer wait longer.
inline constexpr size_t MAX_PEER_TX_REQUEST_IN_FLIGHT{100};
//! Extra wait for peers that are not preferred download sources.
inline constexpr std::chrono::microseconds NONPREF_PEER_TX_DELAY{std::chrono::seconds{2}};
//! Extra wait for txid announcements while a wtxid-relay peer is connected.
inline constexpr std::chrono::microseconds TXID_RELAY_DELAY{std::chrono::seconds{2}};
//! Extra wait while the peer has MAX_PEER_TX_REQUEST_IN_FLIGHT requests open.
inline constexpr std::chrono::microseconds OVERLOADED_PEER_TX_DELAY{std::chrono::seconds{2}};
//! Time a peer has to answer a transaction request.
inline constexpr std::chrono::microseconds GETDATA_TX_INTERVAL{std::chrono::seconds{60}};

/** Fixed at construction. The pool and the generator must outlive the manager. */
struct TxDownloadSettings {
    const CTxMemPool& m_mempool;
    FastRandomContext& m_rng;
    //! Zero priority salt in the request tracker (tests).
    bool m_deterministic{false};
};

/** What a peer may do for transaction download, fixed when it is added. */
struct TxDownloadPeerFlags {
    bool m_preferred{false};
    bool m_relay_permission{false};
    bool m_wtxid_relay{false};
};

/** A parent and one child of it, parent first, with the peers that sent them. */
struct PackageToValidate {
    std::pair<CTransactionRef, CTransactionRef> m_txns;
    std::pair<NodeId, NodeId> m_senders;

    PackageToValidate(CTransactionRef parent, CTransactionRef child, NodeId parent_sender, NodeId child_sender)
        : m_txns{std::move(parent), std::move(child)}, m_senders{parent_sender, child_sender}
    {
    }
    //! For logs: both ids of both transactions and the senders.
    std::string ToString() const;
};

/** What the caller does after a pool rejection. */
struct RejectedTxTodo {
    //! Keep the transaction for compact block reconstruction.
    bool m_should_add_extra_compact_tx{false};
    //! Parents to fetch when the transaction became an orphan.
    std::vector<Txid> m_unique_parents;
    std::optional<PackageToValidate> m_package_to_validate;
};

class TxDownloadManagerImpl;

/** Decides which announced transactions to fetch, from which peer and when,
 *  and remembers what was seen, confirmed or rejected so nothing is fetched
 *  twice. Owns the request tracker and the orphan pool.
 *
 *  Not thread-safe: the caller holds one lock around every call. */
class TxDownloadManager
{
public:
    explicit TxDownloadManager(const TxDownloadSettings& settings);
    ~TxDownloadManager();
    TxDownloadManager(const TxDownloadManager&) = delete;
    TxDownloadManager& operator=(const TxDownloadManager&) = delete;

    void OnPeerConnected(NodeId peer, const TxDownloadPeerFlags& flags);
    void OnPeerDisconnected(NodeId peer);
    /** True when the transaction is known and need not be fetched. */
    bool OnTxAnnounced(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    /** Ids to request from the peer now, in announcement order; marks them requested. */
    std::vector<GenTxid> GetRequestsToSend(NodeId peer, std::chrono::microseconds now);
    /** Each id counts as the peer's answer. */
    void OnNotFound(NodeId peer, const std::vector<GenTxid>& gtxids);
    /** Whether to validate tx, or a package to validate instead. */
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId peer, const CTransactionRef& tx);
    void OnMempoolAccepted(const CTransactionRef& tx);
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& tx, const TxValidationState& state, NodeId peer,
                                     bool first_time_failure);
    void OnPackageRejected(const PackageToValidate& package);
    /** The next transaction of the peer's orphan work set, or null. */
    CTransactionRef NextTxToReconsider(NodeId peer);
    bool HasOrphanWork(NodeId peer) const;
    std::vector<TxOrphanage::OrphanInfo> ListOrphans() const;
    /** Only outside initial block download: a rejection may not hold on the new tip. */
    void OnActiveTipChange();
    void OnBlockConnected(const std::shared_ptr<const CBlock>& block);
    void OnBlockDisconnected();
    /** Stops the program unless nothing is tracked (after the last peer left). */
    void AssertEmpty() const;
    /** Stops the program unless nothing is tracked for the peer. */
    void AssertPeerEmpty(NodeId nodeid) const;

private:
    std::unique_ptr<TxDownloadManagerImpl> m_impl;
};

} // namespace node

#endif // QUENDAL_NODE_TXDOWNLOADMAN_H
