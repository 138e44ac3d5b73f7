/*
 * Declares the class that decides which transactions to fetch from which peer, joining an orphan
 * pool, a request table and three rolling filters behind one set of event handlers. Peer, mempool
 * and block events come in through the public methods and meet in that shared state, while private
 * helpers deal with orphan parents, child packages and announcement delays. Methods that depend on
 * time take the current time as an argument.
 */
#ifndef QUENDAL_NODE_TXDOWNLOADMAN_IMPL_H
#define QUENDAL_NODE_TXDOWNLOADMAN_IMPL_H

#include <common/bloom.h>
#include <node/txdownloadman.h>
#include <node/txorphanage.h>
#include <txrequest.h>

#include <map>
#include <memory>

namespace node {

class TxDownloadManagerImpl
{
public:
    explicit TxDownloadManagerImpl(const TxDownloadSettings& settings);

    void OnPeerConnected(NodeId peer, const TxDownloadPeerFlags& flags);
    void OnPeerDisconnected(NodeId peer);
    bool OnTxAnnounced(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    std::vector<GenTxid> GetRequestsToSend(NodeId peer, std::chrono::microseconds now);
    void OnNotFound(NodeId peer, const std::vector<GenTxid>& gtxids);
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId peer, const CTransactionRef& tx);
    void OnMempoolAccepted(const CTransactionRef& tx);
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& tx, const TxValidationState& state, NodeId peer,
                                     bool first_time_failure);
    void OnPackageRejected(const PackageToValidate& package);
    CTransactionRef NextTxToReconsider(NodeId peer);
    bool HasOrphanWork(NodeId peer) const;
    std::vector<TxOrphanage::OrphanInfo> ListOrphans() const;
    void OnActiveTipChange();
    void OnBlockConnected(const std::shared_ptr<const CBlock>& block);
    void OnBlockDisconnected();
    void AssertEmpty() const;
    void AssertPeerEmpty(NodeId nodeid) const;

    /** True means: do not fetch. */
    bool IsKnownTx(const GenTxid& gtxid, bool include_retry_as_package) const;

    // Inner state, open for the tests.
    const TxDownloadSettings m_settings;
    // Held through the base class, so the manager works against the TxOrphanage interface and not
    // a concrete pool. Sole ownership also makes the manager non-copyable.
    std::unique_ptr<TxOrphanage> m_orphanage;
    TxRequestTable m_txrequest;

    // These accessors are const yet hand out a mutable reference: the pointers behind them are
    // mutable, so a const lookup can still have a filter built on demand. Use them in place of the
    // raw pointers, which are null until then.
    RollingBloomSet& RejectedFilter() const;
    RollingBloomSet& RetryAsPackageFilter() const;
    RollingBloomSet& ConfirmedFilter() const;

private:
    bool MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& parents, const Wtxid& wtxid, NodeId peer,
                                           std::chrono::microseconds now);
    std::optional<PackageToValidate> FindChildPackage(const CTransactionRef& parent, NodeId peer) const;
    std::chrono::microseconds AnnouncementDelay(const TxDownloadPeerFlags& flags, NodeId peer, bool by_txid) const;

    // Created on first use; the filters are large.
    mutable std::unique_ptr<RollingBloomSet> m_rejected_filter;
    mutable std::unique_ptr<RollingBloomSet> m_retry_as_package_filter;
    mutable std::unique_ptr<RollingBloomSet> m_confirmed_filter;

    std::map<NodeId, TxDownloadPeerFlags> m_peer_download_info;
    uint32_t m_num_wtxid_peers{0};
};

/** The inputs' parent txids, sorted by their bytes and without repeats. */
std::vector<Txid> UniqueParentTxids(const CTransaction& tx);

} // namespace node

#endif // QUENDAL_NODE_TXDOWNLOADMAN_IMPL_H
