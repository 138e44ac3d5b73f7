// Transaction relay: "inv", "getdata", "tx" and "notfound" for
// transactions, orphans, packages and announcements.

#include <net_processing_impl.h>

#include <consensus/validation.h>
#include <policy/feerate.h>
#include <logging/logging.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <array>

namespace peerman_detail {

// cs_main is taken before m_tx_download_mutex, the same order as in the other methods here that
// need both; reversing it could deadlock. A peer without sync state is registered as not
// preferred.
void PeerManagerImpl::ConnectTxDownloadPeer(const Peer& peer, const CNode& node)
{
    MutexLockScope lock{cs_main};
    const NodeSyncState* state{State(node.m_id)};
    const node::TxDownloadPeerFlags flags{
        .m_preferred = state && state->m_preferred_download,
        .m_relay_permission = NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::Relay),
        .m_wtxid_relay = peer.m_uses_wtxid,
    };
    std::lock_guard download_lock{m_tx_download_mutex};
    if (m_txdownloadman) m_txdownloadman->OnPeerConnected(node.m_id, flags);
}

bool PeerManagerImpl::HasOrphanWork(NodeId id) const
{
    std::lock_guard lock{m_tx_download_mutex};
    return m_txdownloadman && m_txdownloadman->HasOrphanWork(id);
}

void PeerManagerImpl::ActiveTipChange(const CBlockIndex& new_tip, bool initial_download)
{
    (void)new_tip;
    // During initial download the tip moves with almost every block, and the download manager is
    // not told of it.
    if (initial_download) return;
    std::lock_guard lock{m_tx_download_mutex};
    if (m_txdownloadman) m_txdownloadman->OnActiveTipChange();
}

void PeerManagerImpl::TxDownloadBlockConnected(const std::shared_ptr<const CBlock>& block)
{
    std::lock_guard lock{m_tx_download_mutex};
    if (m_txdownloadman) m_txdownloadman->OnBlockConnected(block);
}

void PeerManagerImpl::BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index)
{
    (void)block;
    (void)index;
    std::lock_guard lock{m_tx_download_mutex};
    if (m_txdownloadman) m_txdownloadman->OnBlockDisconnected();
}

namespace {

using namespace std::chrono_literals;

//! A longer "notfound" is ignored whole: 5,000 announcements plus 16 blocks per peer.
constexpr size_t MAX_PEER_TX_NOTFOUND{node::MAX_PEER_TX_ANNOUNCEMENTS + MAX_BLOCKS_IN_TRANSIT_PER_PEER};
//! Rejected transactions at or above this heap use are not kept for block reconstruction.
constexpr size_t MAX_EXTRA_TX_USAGE{100'000};
// These are averages, not fixed periods: each wait is drawn from an exponential distribution
// around them.
constexpr auto OUTBOUND_INV_INTERVAL{2s};
constexpr auto INBOUND_INV_INTERVAL{5s};
constexpr size_t INV_BROADCAST_BASE{70};
// The limit counts block requests too, since both kinds share one list.
constexpr size_t MAX_GETDATA_SZ{1000};

// Every type other than INV_WTX is read as a txid, including INV_TX with the witness flag, which
// asks for another encoding but still names the txid.
GenTxid ToGenTxid(const CInv& inv)
{
    return inv.m_inv_type == INV_WTX ? GenTxid{Wtxid::FromUint256(inv.m_hash)} : GenTxid{Txid::FromUint256(inv.m_hash)};
}

// The result only points into the hash passed in, so it must not outlive it.
std::span<const unsigned char> HashBytes(const uint256& hash) { return {hash.begin(), hash.end()}; }

// Records that the peer has this hash, so that it is not announced back. A null relay state means
// there is nothing to keep, and the call does nothing.
void NoteKnown(TxRelayState* relay, const uint256& hash)
{
    if (!relay) return;
    std::lock_guard lock{relay->m_tx_inventory_mutex};
    relay->m_known_inventory.Add(HashBytes(hash));
}

} // namespace

void PeerManagerImpl::ProcessTxInvs(Peer& peer, CNode& node, const std::vector<CInv>& invs,
                                    const std::atomic<bool>& interrupt)
{
    if (invs.empty()) return;
    TxRelayState* relay{peer.RelayStateOrNull()};
    MutexLockScope lock{cs_main};
    std::lock_guard download_lock{m_tx_download_mutex};
    const auto now{NowMicros()};
    const bool initial_download{m_chainman.InInitialDownload()};
    for (const CInv& inv : invs) {
        if (interrupt) return;
        NoteKnown(relay, inv.m_hash);
        // During initial download transactions are only remembered as known.
        if (initial_download || !m_txdownloadman) continue;
        // Whether the transaction is to be fetched is left to the manager. No request goes out
        // here; RequestTransactions collects what is due on a send pass.
        const bool have{m_txdownloadman->OnTxAnnounced(node.m_id, ToGenTxid(inv), now)};
        LogDebug(QDLog::NET, "got inv: %s  %s peer=%d\n", inv.Describe(), have ? "have" : "new", node.m_id);
    }
}

void PeerManagerImpl::ProcessTx(Peer& peer, CNode& node, DataStream& recv)
{
    if (RefusesIncomingTxs(node)) {
        LogDebug(QDLog::NET, "transaction sent in violation of protocol, %s", node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
        return;
    }
    // Leaves before decoding, so during initial download the message costs almost nothing.
    if (m_chainman.InInitialDownload()) return;
    CMutableTransaction mtx;
    recv >> TX_WITH_WITNESS(mtx);
    const CTransactionRef tx{std::make_shared<const CTransaction>(std::move(mtx))};
    const Txid& txid{tx->GetHash()};
    const Wtxid& wtxid{tx->GetWitnessHash()};
    // The hash must be of the kind used in this peer's announcements, since AnnounceTx and
    // SendTxInventory look it up that way. It is noted before validation, so that an accepted
    // transaction is not offered back to its sender.
    NoteKnown(peer.RelayStateOrNull(), peer.m_uses_wtxid ? wtxid.ToUint256() : txid.ToUint256());
    StopPrivateBroadcastOnReceipt(tx, node);
    if (!m_mempool) return;

    MutexLockScope lock{cs_main};
    std::lock_guard download_lock{m_tx_download_mutex};
    auto [should_validate, package]{m_txdownloadman->ReceivedTx(node.m_id, tx)};
    // The manager wants no validation of this transaction by itself. It may still hand back a
    // package to try instead, and a peer with the force relay permission gets a transaction
    // already in the pool announced again.
    if (!should_validate) {
        if (NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::ForceRelay)) {
            if (m_mempool->exists(txid)) {
                LogInfo("Force relaying tx %s (wtxid=%s) from peer=%d\n", txid.ToHexString(), wtxid.ToHexString(),
                        node.m_id);
                AnnounceTx(txid, wtxid);
            } else {
                LogInfo("Not relaying non-mempool transaction %s (wtxid=%s) from forcerelay peer=%d\n",
                        txid.ToHexString(), wtxid.ToHexString(), node.m_id);
            }
        }
        if (package) SubmitPackage(*package);
        return;
    }
    const MempoolAcceptResult result{m_chainman.SubmitToMempool(tx, /*test_accept=*/false)};
    if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
        ProcessValidTx(node.m_id, tx, result.m_replaced);
        node.m_last_new_tx_time = std::chrono::seconds{NodeClock::Current()};
    } else if (result.m_tx_state.IsInvalid()) {
        // A first failure can complete a package, for example when the transaction may pass
        // together with another one. That package is tried at once under the locks already held.
        if (auto package_to_validate{ProcessInvalidTx(node.m_id, tx, result.m_tx_state, /*first_time_failure=*/true)}) {
            SubmitPackage(*package_to_validate);
        }
    }
}

// Callers in this file hold both cs_main and m_tx_download_mutex, and ApplyPackageResult goes on
// to use the download manager under them.
void PeerManagerImpl::SubmitPackage(const node::PackageToValidate& package)
{
    const PackageMempoolAcceptResult result{SubmitPackageToMempool(
        m_chainman.GetActiveChainstate(), *m_mempool, {package.m_txns.first, package.m_txns.second},
        /*test_accept=*/false, /*client_maxfeerate=*/std::nullopt)};
    LogDebug(QDLog::TXPACKAGES, "package evaluation for %s: %s\n", package.ToString(),
             result.m_package_state.IsValid() ? "package accepted" : "package rejected");
    ApplyPackageResult(package, result);
}

// Shared by single transactions, orphans and packages. The manager is told first, then the peers;
// transactions pushed out of the pool are kept because a block may still contain them.
void PeerManagerImpl::ProcessValidTx(NodeId id, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced)
{
    m_txdownloadman->OnMempoolAccepted(tx);
    LogDebug(QDLog::MEMPOOL, "AcceptToMemoryPool: peer=%d: accepted %s (wtxid=%s) (poolsz %u txn, %u kB)\n", id,
             tx->GetHash().ToHexString(), tx->GetWitnessHash().ToHexString(), m_mempool->size(),
             m_mempool->DynamicMemoryUsage() / 1000);
    AnnounceTx(tx->GetHash(), tx->GetWitnessHash());
    for (const CTransactionRef& gone : replaced) RememberExtraTransaction(gone);
}

// Returns a package worth trying if the manager found one, otherwise nothing. The peer may have
// left since it sent the transaction; the rejection is then still recorded and only the note about
// its known inventory is skipped.
std::optional<node::PackageToValidate> PeerManagerImpl::ProcessInvalidTx(NodeId id, const CTransactionRef& tx,
                                                                         const TxValidationState& state,
                                                                         bool first_time_failure)
{
    PeerRef peer{GetPeerRef(id)};
    LogDebug(QDLog::MEMPOOLREJ, "%s (wtxid=%s) from peer=%d was not accepted: %s\n", tx->GetHash().ToHexString(),
             tx->GetWitnessHash().ToHexString(), id, state.Describe());
    node::RejectedTxTodo todo{m_txdownloadman->MempoolRejectedTx(tx, state, id, first_time_failure)};
    if (todo.m_should_add_extra_compact_tx && TransactionDynamicUsage(*tx) < MAX_EXTRA_TX_USAGE) {
        RememberExtraTransaction(tx);
    }
    if (peer) {
        if (TxRelayState* relay{peer->RelayStateOrNull()}) {
            std::lock_guard lock{relay->m_tx_inventory_mutex};
            // Whoever sends a child is taken to have its parents. They are noted by txid because
            // the inputs of a transaction name nothing else.
            for (const Txid& parent : todo.m_unique_parents) relay->m_known_inventory.Add(HashBytes(parent.ToUint256()));
        }
    }
    return std::move(todo.m_package_to_validate);
}

void PeerManagerImpl::ApplyPackageResult(const node::PackageToValidate& package,
                                         const PackageMempoolAcceptResult& result)
{
    if (result.m_package_state.IsInvalid()) m_txdownloadman->OnPackageRejected(package);
    // The second transaction is listed first, so it is handled before the other. Each is paired
    // with its own sender, as the two may have come from different peers.
    const std::array<std::pair<CTransactionRef, NodeId>, 2> members{
        std::pair{package.m_txns.second, package.m_senders.second},
        std::pair{package.m_txns.first, package.m_senders.first}};
    for (const auto& [tx, sender] : members) {
        const auto it{result.m_tx_results.find(tx->GetWitnessHash())};
        // Validation may stop before it reaches every member; one without a result of its own is
        // left alone.
        if (it == result.m_tx_results.end()) continue;
        switch (it->second.m_result_type) {
        case MempoolAcceptResult::ResultType::ACCEPTED:
            ProcessValidTx(sender, tx, it->second.m_replaced);
            break;
        case MempoolAcceptResult::ResultType::REJECTED:
        case MempoolAcceptResult::ResultType::SAME_TXID_ENTRY:
            // Not a first failure, so the manager is told so. A package that might be returned is
            // ignored here, which keeps one package result from starting another evaluation.
            ProcessInvalidTx(sender, tx, it->second.m_tx_state, /*first_time_failure=*/false);
            break;
        case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY:
            break;
        }
    }
}

// Works through the peer's orphans until one gets a verdict, then returns true so that the caller
// can turn to other work between two of them. False means that no pool exists or that none is left
// to reconsider.
bool PeerManagerImpl::ProcessOrphanTx(Peer& peer)
{
    if (!m_mempool) return false;
    MutexLockScope lock{cs_main};
    std::lock_guard download_lock{m_tx_download_mutex};
    while (CTransactionRef tx{m_txdownloadman->NextTxToReconsider(peer.m_id)}) {
        const MempoolAcceptResult result{m_chainman.SubmitToMempool(tx, /*test_accept=*/false)};
        const TxValidationState& state{result.m_tx_state};
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            LogDebug(QDLog::TXPACKAGES, "   accepted orphan tx %s (wtxid=%s)\n", tx->GetHash().ToHexString(),
                     tx->GetWitnessHash().ToHexString());
            ProcessValidTx(peer.m_id, tx, result.m_replaced);
            return true;
        }
        // Still waiting for another parent: this is no verdict, so the next orphan is tried in the
        // same call.
        if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) continue;
        LogDebug(QDLog::TXPACKAGES, "   invalid orphan tx %s (wtxid=%s) from peer=%d. %s\n", tx->GetHash().ToHexString(),
                 tx->GetWitnessHash().ToHexString(), peer.m_id, state.Describe());
        // Only a real verdict on the transaction is recorded as a rejection. The call still
        // returns true for the other cases, as an orphan has been dealt with.
        if (state.IsInvalid() && state.GetResult() != TxValidationResult::TX_RESULT_NONE &&
            state.GetResult() != TxValidationResult::TX_NO_POOL) {
            ProcessInvalidTx(peer.m_id, tx, state, /*first_time_failure=*/false);
        }
        return true;
    }
    return false;
}

void PeerManagerImpl::ProcessNotFound(Peer& peer, DataStream& recv)
{
    std::vector<CInv> invs;
    recv >> invs;
    std::vector<GenTxid> gtxids;
    // With the figures given above the limit is 5,016. A list of that length is used; one more
    // entry and the manager gets an empty list.
    if (invs.size() <= MAX_PEER_TX_NOTFOUND) {
        for (const CInv& inv : invs) {
            if (inv.IsGenTxMsg()) gtxids.push_back(ToGenTxid(inv));
        }
    }
    std::lock_guard lock{m_tx_download_mutex};
    if (m_txdownloadman) m_txdownloadman->OnNotFound(peer.m_id, gtxids);
}

CTransactionRef PeerManagerImpl::FindTransactionToServe(TxRelayState& relay, const GenTxid& gtxid)
{
    uint64_t last_inv_sequence;
    {
        std::lock_guard lock{relay.m_tx_inventory_mutex};
        // The number is copied and this lock released before the pool is locked. SendTxInventory
        // takes the pool's lock first, so holding this one while waiting for the pool could
        // deadlock.
        last_inv_sequence = relay.m_last_inv_mempool_sequence;
    }
    if (m_mempool) {
        MutexLockScope pool_lock{m_mempool->cs};
        const CTxMemPoolEntry* entry{gtxid.IsWtxid() ? m_mempool->FindByWtxid(gtxid.AsWtxid())
                                                     : m_mempool->GetEntry(gtxid.AsTxid())};
        // Only what entered the pool before the last announcement to this
        // peer: serving later ones would reveal them before their announcement.
        if (entry && entry->GetSequence() < last_inv_sequence) return entry->GetSharedTx();
    }
    // A transaction that was just mined has left the pool, yet a peer may still ask for it after
    // an earlier announcement.
    return FindInMostRecentBlock(gtxid);
}

void PeerManagerImpl::ServeTransaction(CNode& node, TxRelayState& relay, const CInv& inv,
                                       std::vector<CInv>& not_found)
{
    const CTransactionRef tx{FindTransactionToServe(relay, ToGenTxid(inv))};
    if (!tx) {
        not_found.push_back(inv);
        return;
    }
    // Only the plain type gets the form without witnesses; INV_WTX and INV_TX with the witness
    // flag both get the full one.
    if (inv.m_inv_type == INV_TX) {
        MakeAndPush(node, NetMsgType::TX, TX_NO_WITNESS(*tx));
    } else {
        MakeAndPush(node, NetMsgType::TX, TX_WITH_WITNESS(*tx));
    }
    // A request from a peer shows that the transaction has reached the network, so the pool need
    // not keep offering it as unbroadcast.
    if (m_mempool) m_mempool->RemoveUnbroadcastTx(tx->GetHash());
}

std::chrono::microseconds PeerManagerImpl::NextInboundInvTime(uint64_t network_key, std::chrono::microseconds now)
{
    // All inbound peers of one network trickle at the same moments, so that
    // timing does not tell which of them heard a transaction first.
    auto& next{m_next_inbound_inv_at[network_key]};
    // The first peer to come by after the moment has passed draws a new one, and the others with
    // the same key then read that value. A new key starts at zero and is drawn at once.
    if (next < now) next = now + m_random.ExponentialDuration(std::chrono::microseconds{INBOUND_INV_INTERVAL});
    return next;
}

void PeerManagerImpl::SendTxInventory(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    TxRelayState* relay{peer.RelayStateOrNull()};
    if (!relay) return;
    std::vector<CInv> invs;
    const auto append{[&](const CInv& inv) {
        invs.push_back(inv);
        if (invs.size() == MAX_INV_SZ) {
            MakeAndPush(node, NetMsgType::INV, invs);
            invs.clear();
        }
    }};
    {
        std::lock_guard lock{relay->m_tx_inventory_mutex};
        // Peers with the noban permission are served on every pass; the timer below still runs for
        // them but no longer decides.
        bool due{NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::NoBan)};
        if (relay->m_next_inv_at < now) {
            due = true;
            // The first pass finds zero here and draws a time, which is also what makes AnnounceTx
            // begin to queue transactions for this peer.
            relay->m_next_inv_at =
                node.IsInbound() ? NextInboundInvTime(node.m_local_net_key, now)
                                 : now + m_random.ExponentialDuration(std::chrono::microseconds{OUTBOUND_INV_INTERVAL});
        }
        if (!due || !m_mempool) return;
    }
    invs.reserve(INV_BROADCAST_BASE);
    {
        // The pool's lock comes before the inventory's (see the lock order).
        MutexLockScope pool_lock{m_mempool->cs};
        std::lock_guard lock{relay->m_tx_inventory_mutex};
        {
            std::lock_guard filter_lock{relay->m_bloom_filter_mutex};
            // A peer that does not want announcements loses whatever is queued, so the set cannot
            // grow without end.
            if (!relay->m_announce_txs) relay->m_inventory_to_announce.clear();
        }
        const bool by_wtxid{peer.m_uses_wtxid};
        const FeeRate fee_filter{relay->m_peer_min_feerate.load(), 1000};
        const auto make_inv{[&](const CTransaction& tx) {
            return by_wtxid ? CInv{INV_WTX, tx.GetWitnessHash().ToUint256()} : CInv{INV_TX, tx.GetHash().ToUint256()};
        }};
        // Below the peer's fee filter, or irrelevant to its bloom filter.
        const auto unwanted{[&](const CTransaction& tx, CAmount fee, int32_t vsize) {
            // The filter is a rate per 1,000 virtual bytes: at 1,000, a transaction of 250 needs a
            // fee of 250. The fee is tested first because matching can change the bloom filter,
            // which a transaction that is not announced should not do.
            if (fee < fee_filter.FeeForSize(vsize)) return true;
            return relay->m_peer_filter && !relay->m_peer_filter->MatchAndUpdate(tx);
        }};
        // Answers a request for the whole pool. This ignores the trickle limit, and each entry is
        // taken out of the queue as well, so that the part below does not treat it a second time.
        if (relay->m_mempool_requested) {
            const std::vector<PoolTransactionInfo> infos{m_mempool->AllTransactionInfos()};
            relay->m_mempool_requested = false;
            // This lock ends with the block, because the same mutex is taken again right after it.
            std::lock_guard filter_lock{relay->m_bloom_filter_mutex};
            for (const PoolTransactionInfo& info : infos) {
                const CInv inv{make_inv(*info.shared_tx)};
                relay->m_inventory_to_announce.erase(info.shared_tx->GetWitnessHash().ToUint256());
                if (unwanted(*info.shared_tx, info.base_fee, info.virtual_size)) continue;
                relay->m_known_inventory.Add(HashBytes(inv.m_hash));
                append(inv);
            }
        }
        std::lock_guard filter_lock{relay->m_bloom_filter_mutex};
        const size_t limit{TxTrickleLimit(relay->m_inventory_to_announce.size())};
        // What left the pool is dropped; the rest goes out in the order the
        // pool would mine it, up to the limit.
        std::vector<const CTxMemPoolEntry*> entries;
        entries.reserve(relay->m_inventory_to_announce.size());
        for (auto it{relay->m_inventory_to_announce.begin()}; it != relay->m_inventory_to_announce.end();) {
            if (const CTxMemPoolEntry* entry{m_mempool->FindByWtxid(Wtxid::FromUint256(*it))}) {
                entries.push_back(entry);
                ++it;
            } else {
                it = relay->m_inventory_to_announce.erase(it);
            }
        }
        m_mempool->SortInMiningOrder(entries);
        size_t announced{0};
        for (const CTxMemPoolEntry* entry : entries) {
            // Only transactions really announced count towards the limit. With a limit of 2 and a
            // first entry the peer already knows, the second and third still go out; the rest
            // stays queued for the next time.
            if (announced >= limit) break;
            // Removed before the checks, so that an entry skipped as known or unwanted does not
            // come back on every later pass.
            relay->m_inventory_to_announce.erase(entry->GetTx().GetWitnessHash().ToUint256());
            const CInv inv{make_inv(entry->GetTx())};
            if (relay->m_known_inventory.Holds(HashBytes(inv.m_hash))) continue;
            if (unwanted(entry->GetTx(), entry->GetFee(), entry->GetTxSize())) continue;
            append(inv);
            ++announced;
            relay->m_known_inventory.Add(HashBytes(inv.m_hash));
        }
        // Set even if nothing was announced. It opens the pool's present content to requests in
        // FindTransactionToServe, and it is read under the same pool lock so that no entry can
        // slip in between.
        relay->m_last_inv_mempool_sequence = m_mempool->GetSequence();
    }
    if (!invs.empty()) MakeAndPush(node, NetMsgType::INV, invs);
}

void PeerManagerImpl::RequestTransactions(CNode& node, const Peer& peer, std::vector<CInv>& requests,
                                          std::chrono::microseconds now)
{
    std::lock_guard lock{m_tx_download_mutex};
    if (!m_txdownloadman) return;
    const uint32_t fetch_flags{(peer.m_remote_services & NODE_WITNESS) ? static_cast<uint32_t>(INV_WITNESS_FLAG) : 0u};
    for (const GenTxid& gtxid : m_txdownloadman->GetRequestsToSend(node.m_id, now)) {
        requests.emplace_back(gtxid.IsWtxid() ? static_cast<uint32_t>(INV_WTX) : (INV_TX | fetch_flags),
                              gtxid.ToUint256());
        // Counts the block requests already in the list. When the list is full it is sent and
        // emptied, and SendMessages sends whatever is left at the end.
        if (requests.size() >= MAX_GETDATA_SZ) {
            MakeAndPush(node, NetMsgType::GETDATA, requests);
            requests.clear();
        }
    }
}

void PeerManagerImpl::AnnounceTx(const Txid& txid, const Wtxid& wtxid)
{
    std::lock_guard lock{m_peers_mutex};
    for (const auto& [id, peer] : m_peers) {
        TxRelayState* relay{peer->RelayStateOrNull()};
        if (!relay) continue;
        std::lock_guard inv_lock{relay->m_tx_inventory_mutex};
        // Until the first trickle time is drawn the handshake is not over.
        if (relay->m_next_inv_at.count() == 0) continue;
        // The known inventory is searched by the kind of hash the peer uses, while the queue
        // always holds the wtxid, since SendTxInventory finds pool entries by it and derives the
        // announced hash only then.
        const uint256& hash{peer->m_uses_wtxid ? wtxid.ToUint256() : txid.ToUint256()};
        if (!relay->m_known_inventory.Holds({hash.begin(), hash.end()})) {
            relay->m_inventory_to_announce.insert(wtxid.ToUint256());
        }
    }
}

std::vector<node::TxOrphanage::OrphanInfo> PeerManagerImpl::OrphanList()
{
    std::lock_guard lock{m_tx_download_mutex};
    if (!m_txdownloadman) return {};
    return m_txdownloadman->ListOrphans();
}

} // namespace peerman_detail
