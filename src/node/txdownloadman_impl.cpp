/*
 * Tracks transactions from announcement through request and arrival to the pool's verdict.
 * Announcements pass IsKnownTx and enter the request tracker with a delay; GetRequestsToSend
 * checks them again before asking. Arrivals are validated alone, paired with an orphan child or
 * dropped, and the caller reports the outcome through OnMempoolAccepted, MempoolRejectedTx or
 * OnPackageRejected. These update the three filters and the orphan pool that later checks read.
 * Rejections are forgotten when the tip changes, confirmations when a block is disconnected.
 */
#include <node/txdownloadman_impl.h>

#include <consensus/validation.h>
#include <logging/logging.h>
#include <policy/packages.h>
#include <tinyformat/tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>

namespace node {
namespace {

constexpr uint32_t RECENT_REJECTS_ENTRIES{120'000};
constexpr uint32_t RECENT_CONFIRMED_ENTRIES{48'000};
// A false hit makes an unseen transaction look known, so it would not be requested; hence a rate
// of one in a million.
constexpr double FILTER_FP_RATE{0.000001};

// The span points into the hash and owns nothing, so it must not outlive it.
std::span<const unsigned char> Bytes(const uint256& hash) { return {hash.data(), hash.size()}; }
std::span<const unsigned char> Bytes(const Txid& id) { return Bytes(id.ToUint256()); }
std::span<const unsigned char> Bytes(const Wtxid& id) { return Bytes(id.ToUint256()); }

const char* KindText(const GenTxid& gtxid) { return gtxid.IsWtxid() ? "wtx" : "tx"; }

// Supplies the time to MempoolRejectedTx, whose caller passes none; announcements and requests get
// theirs as an argument.
std::chrono::microseconds NodeNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

// Creates the filter on first use, so its memory is not spent before it is needed. entries matters
// only on that first call.
RollingBloomSet& Lazy(std::unique_ptr<RollingBloomSet>& filter, uint32_t entries)
{
    if (!filter) filter = std::make_unique<RollingBloomSet>(entries, FILTER_FP_RATE);
    return *filter;
}

} // namespace

// The result is sorted by txid, not in input order. A transaction spending outputs 0 and 1 of the
// same parent lists that parent once, so it is neither counted nor requested twice.
std::vector<Txid> UniqueParentTxids(const CTransaction& tx)
{
    std::vector<Txid> parents;
    parents.reserve(tx.vin.size());
    for (const CTxIn& in : tx.vin) parents.push_back(in.prevout.hash);
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    return parents;
}

std::string PackageToValidate::ToString() const
{
    return strprintf("parent %s (wtxid=%s, sender=%d) + child %s (wtxid=%s, sender=%d)",
                     m_txns.first->GetHash().ToHexString(), m_txns.first->GetWitnessHash().ToHexString(),
                     m_senders.first, m_txns.second->GetHash().ToHexString(),
                     m_txns.second->GetWitnessHash().ToHexString(), m_senders.second);
}

TxDownloadManagerImpl::TxDownloadManagerImpl(const TxDownloadSettings& settings)
    : m_settings{settings}, m_orphanage{CreateOrphanPool()}, m_txrequest{settings.m_deterministic}
{
}

RollingBloomSet& TxDownloadManagerImpl::RejectedFilter() const
{
    return Lazy(m_rejected_filter, RECENT_REJECTS_ENTRIES);
}
RollingBloomSet& TxDownloadManagerImpl::RetryAsPackageFilter() const
{
    return Lazy(m_retry_as_package_filter, RECENT_REJECTS_ENTRIES);
}
RollingBloomSet& TxDownloadManagerImpl::ConfirmedFilter() const
{
    return Lazy(m_confirmed_filter, RECENT_CONFIRMED_ENTRIES);
}

// The filters hold txids and wtxids alike and are asked by bare hash; only the pool look-up
// depends on the kind. include_retry_as_package decides whether a transaction that failed only in
// a way a package may mend counts as known: true for announcements, false where it may still be
// wanted together with a child.
bool TxDownloadManagerImpl::IsKnownTx(const GenTxid& gtxid, bool include_retry_as_package) const
{
    const uint256& hash{gtxid.ToUint256()};
    // Asked by bare hash: a txid only matches orphans without witness, whose ids are equal.
    if (m_orphanage->ContainsTx(Wtxid::FromUint256(hash))) return true;
    if (include_retry_as_package && RetryAsPackageFilter().Holds(Bytes(hash))) return true;
    if (ConfirmedFilter().Holds(Bytes(hash))) return true;
    if (RejectedFilter().Holds(Bytes(hash))) return true;
    return gtxid.IsWtxid() ? m_settings.m_mempool.exists(gtxid.AsWtxid()) : m_settings.m_mempool.exists(gtxid.AsTxid());
}

void TxDownloadManagerImpl::OnPeerConnected(NodeId peer, const TxDownloadPeerFlags& flags)
{
    // A second call for a connected peer changes nothing: the first flags stay and the wtxid peer
    // count is not raised twice.
    if (!m_peer_download_info.emplace(peer, flags).second) return;
    if (flags.m_wtxid_relay) ++m_num_wtxid_peers;
}

void TxDownloadManagerImpl::OnPeerDisconnected(NodeId peer)
{
    // Orphans and requests are cleared before the peer is looked up, so this happens even for a
    // peer that was never registered.
    m_orphanage->EraseForPeer(peer);
    m_txrequest.DropPeer(peer);
    const auto it{m_peer_download_info.find(peer)};
    if (it == m_peer_download_info.end()) return;
    // Must read the flag before the entry is erased; the count decides whether txid announcements
    // are delayed.
    if (it->second.m_wtxid_relay) --m_num_wtxid_peers;
    m_peer_download_info.erase(it);
}

// The delays add up: a txid announcement from a non-preferred peer without relay permission that
// has 100 requests in flight, while a wtxid-relay peer is connected, waits 2 + 2 + 2 = 6 seconds.
std::chrono::microseconds TxDownloadManagerImpl::AnnouncementDelay(const TxDownloadPeerFlags& flags, NodeId peer,
                                                                   bool by_txid) const
{
    std::chrono::microseconds delay{0};
    if (!flags.m_preferred) delay += NONPREF_PEER_TX_DELAY;
    if (by_txid && m_num_wtxid_peers > 0) delay += TXID_RELAY_DELAY;
    if (!flags.m_relay_permission && m_txrequest.InFlightCount(peer) >= MAX_PEER_TX_REQUEST_IN_FLIGHT) {
        delay += OVERLOADED_PEER_TX_DELAY;
    }
    return delay;
}

// Treats a peer that has the orphan as a source for its missing parents. On true the parents are
// in the request tracker and the caller must record the peer in the orphan pool; on false nothing
// was changed.
bool TxDownloadManagerImpl::MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& parents, const Wtxid& wtxid,
                                                              NodeId peer, std::chrono::microseconds now)
{
    const auto it{m_peer_download_info.find(peer)};
    if (it == m_peer_download_info.end() || m_orphanage->ContainsTxFrom(wtxid, peer)) return false;
    const TxDownloadPeerFlags& flags{it->second};
    // The parents are taken all together or not at all: with 4998 tracked announcements two
    // parents still fit, with 4999 they do not.
    if (!flags.m_relay_permission && m_txrequest.Count(peer) + parents.size() > MAX_PEER_TX_ANNOUNCEMENTS) {
        return false;
    }
    // Parents are asked for by txid.
    const auto reqtime{now + AnnouncementDelay(flags, peer, /*by_txid=*/true)};
    for (const Txid& parent : parents) m_txrequest.AddAnnouncement(peer, parent, flags.m_preferred, reqtime);
    LogDebug(QDLog::TXPACKAGES, "added peer=%d as a candidate for resolving orphan %s\n", peer, wtxid.ToHexString());
    return true;
}

bool TxDownloadManagerImpl::OnTxAnnounced(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    if (gtxid.IsWtxid()) {
        // A peer announcing an orphan we hold is asked for the missing parents instead of the
        // orphan itself.
        if (const CTransactionRef orphan{m_orphanage->FindTx(gtxid.AsWtxid())}) {
            std::vector<Txid> parents{UniqueParentTxids(*orphan)};
            // With false, a parent that awaits a package retry still counts as missing and is
            // asked for.
            std::erase_if(parents, [&](const Txid& parent) { return IsKnownTx(parent, false); });
            // With every parent known the orphan may already be queued; leave it.
            if (parents.empty()) return true;
            if (MaybeAddOrphanResolutionCandidate(parents, gtxid.AsWtxid(), peer, now)) {
                // Must follow the candidate check, which refuses a peer already listed for this
                // orphan.
                m_orphanage->AddAnnouncer(gtxid.AsWtxid(), peer);
            }
            return true;
        }
    }
    // With true, a transaction that failed alone but may pass in a package is not fetched again on
    // its own.
    if (IsKnownTx(gtxid, true)) return true;
    const auto it{m_peer_download_info.find(peer)};
    if (it == m_peer_download_info.end()) return false;
    const TxDownloadPeerFlags& flags{it->second};
    // False says only that the transaction is not known; here, as for an unregistered peer, the
    // announcement is dropped.
    if (!flags.m_relay_permission && m_txrequest.Count(peer) >= MAX_PEER_TX_ANNOUNCEMENTS) return false;
    const auto delay{AnnouncementDelay(flags, peer, !gtxid.IsWtxid())};
    m_txrequest.AddAnnouncement(peer, gtxid, flags.m_preferred, now + delay);
    return false;
}

std::vector<GenTxid> TxDownloadManagerImpl::GetRequestsToSend(NodeId peer, std::chrono::microseconds now)
{
    std::vector<std::pair<NodeId, GenTxid>> expired;
    // The expired requests are used for logging only, and may belong to peers other than the one
    // being served.
    const std::vector<GenTxid> requestable{m_txrequest.TakeRequestable(peer, now, &expired)};
    for (const auto& [timed_out_peer, gtxid] : expired) {
        LogDebug(QDLog::NET, "timeout of inflight %s %s from peer=%d\n", KindText(gtxid),
                 gtxid.ToUint256().ToHexString(), timed_out_peer);
    }
    std::vector<GenTxid> requests;
    for (const GenTxid& gtxid : requestable) {
        // The transaction may have arrived, been confirmed or been rejected during the delay since
        // its announcement. If so, the hash is dropped from the tracker instead of being
        // requested.
        if (IsKnownTx(gtxid, false)) {
            m_txrequest.ForgetHash(gtxid.ToUint256());
            continue;
        }
        LogDebug(QDLog::NET, "Requesting %s %s peer=%d\n", KindText(gtxid), gtxid.ToUint256().ToHexString(), peer);
        requests.push_back(gtxid);
        m_txrequest.MarkRequested(peer, gtxid.ToUint256(), now + GETDATA_TX_INTERVAL);
    }
    return requests;
}

// Without this the requests would stay open until their 60-second deadline.
void TxDownloadManagerImpl::OnNotFound(NodeId peer, const std::vector<GenTxid>& gtxids)
{
    for (const GenTxid& gtxid : gtxids) m_txrequest.MarkResponded(peer, gtxid.ToUint256());
}

std::pair<bool, std::optional<PackageToValidate>> TxDownloadManagerImpl::ReceivedTx(NodeId peer,
                                                                                    const CTransactionRef& tx)
{
    const Txid& txid{tx->GetHash()};
    const Wtxid& wtxid{tx->GetWitnessHash()};
    // The request may have been made by either id, so both are marked as answered. Without witness
    // data the two are equal and one call is enough.
    m_txrequest.MarkResponded(peer, txid.ToUint256());
    if (tx->HasWitnessData()) m_txrequest.MarkResponded(peer, wtxid.ToUint256());

    // Passing false leaves the package retry case to the next test; with true it would end here
    // and no child would be looked for.
    if (IsKnownTx(wtxid, false)) return {false, std::nullopt};
    if (RetryAsPackageFilter().Holds(Bytes(wtxid))) {
        LogDebug(QDLog::TXPACKAGES, "found tx %s (wtxid=%s) in reconsiderable rejects, looking for child in orphanage\n",
                 txid.ToHexString(), wtxid.ToHexString());
        // Never validated alone again: either a child from the same peer makes a package, or
        // nothing is validated.
        return {false, FindChildPackage(tx, peer)};
    }
    return {true, std::nullopt};
}

// Only children that this same peer sent are considered, which is why both senders are the peer.
// The first pair that has not failed yet is returned.
std::optional<PackageToValidate> TxDownloadManagerImpl::FindChildPackage(const CTransactionRef& parent,
                                                                         NodeId peer) const
{
    for (const CTransactionRef& child : m_orphanage->ChildrenFromPeer(parent, peer)) {
        const uint256 package_hash{ComputePackageHash({parent, child})};
        // OnPackageRejected stores the hash of the failed pair, so the same parent can still be
        // tried with another child. The child is looked up by txid, which finds rejections that
        // hold whatever its witness.
        if (!RetryAsPackageFilter().Holds(Bytes(package_hash)) && !RejectedFilter().Holds(Bytes(child->GetHash()))) {
            return PackageToValidate{parent, child, peer, peer};
        }
    }
    return std::nullopt;
}

void TxDownloadManagerImpl::OnMempoolAccepted(const CTransactionRef& tx)
{
    m_txrequest.ForgetHash(tx->GetHash().ToUint256());
    m_txrequest.ForgetHash(tx->GetWitnessHash().ToUint256());
    // Orphans spending this transaction may now be valid and are queued for another try. The
    // transaction itself then leaves the orphan pool, in case it was an orphan too.
    m_orphanage->AddChildrenToWorkSet(*tx, m_settings.m_rng);
    m_orphanage->RemoveTx(tx->GetWitnessHash());
}

// Missing inputs make the transaction an orphan, or condemn it if its parents are hopeless; that
// branch returns early, so a waiting orphan is not removed below. Other results are final for now:
// they are recorded in a filter, except for a stripped witness, and the transaction leaves the
// orphan pool.
RejectedTxTodo TxDownloadManagerImpl::MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state,
                                                        NodeId peer, bool first_time_failure)
{
    const CTransaction& tx{*ptx};
    const Txid& txid{tx.GetHash()};
    const Wtxid& wtxid{tx.GetWitnessHash()};
    RejectedTxTodo todo;
    todo.m_should_add_extra_compact_tx = first_time_failure;

    const TxValidationResult result{state.GetResult()};
    if (result == TxValidationResult::TX_INPUTS_MISSING) {
        // An orphan that is tried again and still lacks inputs stays as it is, with no new parent
        // requests.
        if (!first_time_failure || RejectedFilter().Holds(Bytes(wtxid))) return todo;
        std::vector<Txid> parents{UniqueParentTxids(tx)};
        bool condemned{false};
        bool tolerated_one{false};
        for (const Txid& parent : parents) {
            if (RejectedFilter().Holds(Bytes(parent))) {
                condemned = true;
                break;
            }
            // One parent awaiting a package retry may still come with us; two cannot.
            if (RetryAsPackageFilter().Holds(Bytes(parent)) && !m_settings.m_mempool.exists(parent)) {
                // The pool check matters because a parent can stay in the filter after it got in
                // with a package; it is then no longer missing. A package holds a single parent,
                // so a second one still waiting rules the orphan out.
                if (tolerated_one) {
                    condemned = true;
                    break;
                }
                tolerated_one = true;
            }
        }
        if (condemned) {
            parents.clear();
            LogDebug(QDLog::MEMPOOL, "not keeping orphan with rejected parents %s (wtxid=%s)\n", txid.ToHexString(),
                     wtxid.ToHexString());
            // The txid covers the inputs, so a copy with a different witness has the same parents;
            // both ids are therefore rejected.
            RejectedFilter().Add(Bytes(txid));
            RejectedFilter().Add(Bytes(wtxid));
            m_txrequest.ForgetHash(txid.ToUint256());
            m_txrequest.ForgetHash(wtxid.ToUint256());
        } else {
            std::erase_if(parents, [&](const Txid& parent) { return IsKnownTx(parent, false); });
            // Must be read before the loop below, which may add the orphan itself.
            const bool already_held{m_orphanage->ContainsTx(wtxid)};
            // Peers that announced the orphan under either id are also asked for its parents, not
            // just the sender.
            std::vector<NodeId> candidates{peer};
            m_txrequest.CollectCandidatePeers(txid.ToUint256(), candidates);
            if (tx.HasWitnessData()) m_txrequest.CollectCandidatePeers(wtxid.ToUint256(), candidates);
            const auto now{NodeNow()};
            for (const NodeId candidate : candidates) {
                // The orphan is stored only for candidates that qualify; if none does, it is not
                // kept.
                if (MaybeAddOrphanResolutionCandidate(parents, wtxid, candidate, now)) {
                    m_orphanage->AddTx(ptx, candidate);
                }
            }
            // Must come after the candidates are collected, since it removes the announcements
            // they are read from.
            m_txrequest.ForgetHash(txid.ToUint256());
            m_txrequest.ForgetHash(wtxid.ToUint256());
            if (already_held) todo.m_should_add_extra_compact_tx = false;
        }
        todo.m_unique_parents = std::move(parents);
        return todo;
    }

    if (result == TxValidationResult::TX_WITNESS_REMOVED) {
        // The stripped copy says nothing about the real transaction.
        todo.m_should_add_extra_compact_tx = false;
    } else {
        if (result == TxValidationResult::TX_FEE_RETRY) {
            // Kept apart from the plain rejections, so that the transaction can come back with a
            // child that helps it pass.
            RetryAsPackageFilter().Add(Bytes(wtxid));
            if (first_time_failure) {
                LogDebug(QDLog::TXPACKAGES, "tx %s (wtxid=%s) failed but reconsiderable, looking for child in orphanage\n",
                         txid.ToHexString(), wtxid.ToHexString());
                todo.m_package_to_validate = FindChildPackage(ptx, peer);
            }
        } else {
            // Only the wtxid: the same transaction with another witness may still be valid.
            RejectedFilter().Add(Bytes(wtxid));
        }
        m_txrequest.ForgetHash(wtxid.ToUint256());
        // This verdict rests on the outputs being spent, which the txid fixes, so another witness
        // cannot change it. Without witness data the ids are equal and the hash is already
        // recorded.
        if (result == TxValidationResult::TX_NONSTANDARD_INPUTS && tx.HasWitnessData()) {
            RejectedFilter().Add(Bytes(txid));
            m_txrequest.ForgetHash(txid.ToUint256());
        }
    }
    if (m_orphanage->RemoveTx(wtxid)) {
        LogDebug(QDLog::TXPACKAGES, "   removed orphan tx %s (wtxid=%s)\n", txid.ToHexString(), wtxid.ToHexString());
    }
    return todo;
}

void TxDownloadManagerImpl::OnPackageRejected(const PackageToValidate& package)
{
    // The pair's hash shares the filter with single wtxids; FindChildPackage reads it to avoid
    // proposing the same pair again.
    RetryAsPackageFilter().Add(Bytes(ComputePackageHash({package.m_txns.first, package.m_txns.second})));
}

CTransactionRef TxDownloadManagerImpl::NextTxToReconsider(NodeId peer) { return m_orphanage->TakeTxToReconsider(peer); }
bool TxDownloadManagerImpl::HasOrphanWork(NodeId peer) const { return m_orphanage->HasTxToReconsider(peer); }
std::vector<TxOrphanage::OrphanInfo> TxDownloadManagerImpl::ListOrphans() const { return m_orphanage->ListOrphans(); }

void TxDownloadManagerImpl::OnActiveTipChange()
{
    // The confirmed filter is left alone, since a new tip alone does not undo a confirmation.
    RejectedFilter().Clear();
    RetryAsPackageFilter().Clear();
}

void TxDownloadManagerImpl::OnBlockConnected(const std::shared_ptr<const CBlock>& block)
{
    m_orphanage->EraseForBlock(*block);
    for (const CTransactionRef& tx : block->vtx) {
        // Both ids are recorded, so a late announcement is recognised whichever id it uses.
        ConfirmedFilter().Add(Bytes(tx->GetHash()));
        if (tx->HasWitnessData()) ConfirmedFilter().Add(Bytes(tx->GetWitnessHash()));
        m_txrequest.ForgetHash(tx->GetHash().ToUint256());
        m_txrequest.ForgetHash(tx->GetWitnessHash().ToUint256());
    }
}

// A Bloom filter cannot give up single entries, so all of it is cleared; otherwise transactions of
// the disconnected block would still look confirmed and not be fetched.
void TxDownloadManagerImpl::OnBlockDisconnected() { ConfirmedFilter().Clear(); }

void TxDownloadManagerImpl::AssertEmpty() const
{
    Assert(m_orphanage->TotalOrphanUsage() == 0);
    Assert(m_orphanage->CountUniqueOrphans() == 0);
    Assert(m_txrequest.Size() == 0);
    // Holds only if each registered wtxid-relay peer has also been disconnected.
    Assert(m_num_wtxid_peers == 0);
}

void TxDownloadManagerImpl::AssertPeerEmpty(NodeId nodeid) const
{
    Assert(m_txrequest.Count(nodeid) == 0);
    Assert(m_orphanage->UsageByPeer(nodeid) == 0);
}

// The owner forwards every call unchanged.
TxDownloadManager::TxDownloadManager(const TxDownloadSettings& settings)
    : m_impl{std::make_unique<TxDownloadManagerImpl>(settings)}
{
}
// Defined here because the header only declares the implementation class, and unique_ptr needs the
// complete type to delete it.
TxDownloadManager::~TxDownloadManager() = default;

void TxDownloadManager::OnPeerConnected(NodeId peer, const TxDownloadPeerFlags& flags)
{
    m_impl->OnPeerConnected(peer, flags);
}
void TxDownloadManager::OnPeerDisconnected(NodeId peer) { m_impl->OnPeerDisconnected(peer); }
bool TxDownloadManager::OnTxAnnounced(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    return m_impl->OnTxAnnounced(peer, gtxid, now);
}
std::vector<GenTxid> TxDownloadManager::GetRequestsToSend(NodeId peer, std::chrono::microseconds now)
{
    return m_impl->GetRequestsToSend(peer, now);
}
void TxDownloadManager::OnNotFound(NodeId peer, const std::vector<GenTxid>& gtxids) { m_impl->OnNotFound(peer, gtxids); }
std::pair<bool, std::optional<PackageToValidate>> TxDownloadManager::ReceivedTx(NodeId peer, const CTransactionRef& tx)
{
    return m_impl->ReceivedTx(peer, tx);
}
void TxDownloadManager::OnMempoolAccepted(const CTransactionRef& tx) { m_impl->OnMempoolAccepted(tx); }
RejectedTxTodo TxDownloadManager::MempoolRejectedTx(const CTransactionRef& tx, const TxValidationState& state,
                                                    NodeId peer, bool first_time_failure)
{
    return m_impl->MempoolRejectedTx(tx, state, peer, first_time_failure);
}
void TxDownloadManager::OnPackageRejected(const PackageToValidate& package) { m_impl->OnPackageRejected(package); }
CTransactionRef TxDownloadManager::NextTxToReconsider(NodeId peer) { return m_impl->NextTxToReconsider(peer); }
bool TxDownloadManager::HasOrphanWork(NodeId peer) const { return m_impl->HasOrphanWork(peer); }
std::vector<TxOrphanage::OrphanInfo> TxDownloadManager::ListOrphans() const { return m_impl->ListOrphans(); }
void TxDownloadManager::OnActiveTipChange() { m_impl->OnActiveTipChange(); }
void TxDownloadManager::OnBlockConnected(const std::shared_ptr<const CBlock>& block) { m_impl->OnBlockConnected(block); }
void TxDownloadManager::OnBlockDisconnected() { m_impl->OnBlockDisconnected(); }
void TxDownloadManager::AssertEmpty() const { m_impl->AssertEmpty(); }
void TxDownloadManager::AssertPeerEmpty(NodeId nodeid) const { m_impl->AssertPeerEmpty(nodeid); }

} // namespace node
