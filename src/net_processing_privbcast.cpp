// Private broadcast: the node's own transactions go out over short-lived
// connections of their own, one transaction each, and come back through
// ordinary relay; a periodic task asks for more connections for those that
// went unconfirmed.

#include <net_processing_impl.h>

#include <logging/logging.h>
#include <txmempool.h>
#include <util/scheduler.h>
#include <validation.h>

namespace peerman_detail {
namespace {

using namespace std::chrono_literals;

//! Connections asked for a newly queued transaction.
constexpr size_t PRIVATE_CONNECTIONS_PER_TX{3};
// With its jitter the wait between private retries is at least two and just under three minutes.
constexpr auto PRIVATE_BROADCAST_RETRY{2min};
constexpr uint64_t PRIVATE_BROADCAST_RETRY_JITTER_MS{60000};
// With its jitter this comes to at least ten and just under fifteen minutes.
constexpr auto UNBROADCAST_RETRY{10min};
constexpr uint64_t UNBROADCAST_RETRY_JITTER_MS{300000};

/** The period plus a uniformly random extra below jitter_ms milliseconds. */
std::chrono::milliseconds WithJitter(std::chrono::milliseconds period, uint64_t jitter_ms)
{
    return period + std::chrono::milliseconds{FastRandomContext{}.UniformBelow(jitter_ms)};
}

std::string TxText(const CTransaction& tx)
{
    return tfm::format("txid=%s, wtxid=%s", tx.GetHash().ToHexString(), tx.GetWitnessHash().ToHexString());
}

/** The address suffix of the getdata and tx lines. */
std::string PeerAddrSuffix(const CNode& node)
{
    return g_log_ips ? tfm::format(", peeraddr=%s", node.m_addr.FormatAddrPort()) : std::string{};
}

/** The connections still useful for a transaction that had confirmed ones. */
size_t UnneededConnections(size_t confirmed)
{
    // One confirmed connection leaves 2, three or more leave 0. The comparison keeps the unsigned
    // subtraction from wrapping round.
    return confirmed < PRIVATE_CONNECTIONS_PER_TX ? PRIVATE_CONNECTIONS_PER_TX - confirmed : 0;
}

} // namespace

// Connections are requested only when the transaction is new to the queue, so submitting it twice
// does not double them.
void PeerManagerImpl::InitiateTxBroadcastPrivate(const CTransactionRef& tx)
{
    if (m_private_broadcast.Add(tx)) {
        LogDebug(QDLog::PRIVATEBROADCAST, "Requesting %d new connections due to %s", PRIVATE_CONNECTIONS_PER_TX,
                 TxText(*tx));
        m_connman.AddPrivateBroadcastToOpen(PRIVATE_CONNECTIONS_PER_TX);
    } else {
        LogDebug(QDLog::PRIVATEBROADCAST, "Ignoring unnecessary request to schedule an already scheduled transaction: %s",
                 TxText(*tx));
    }
}

std::vector<PrivateBroadcastTxInfo> PeerManagerImpl::PrivateBroadcastList() const
{
    return m_private_broadcast.StatusList();
}

// Accepts either a txid or a wtxid and returns the transactions actually removed. The loop runs on
// after a match, so several entries with the same txid would all go.
std::vector<CTransactionRef> PeerManagerImpl::AbortPrivateBroadcast(const uint256& id)
{
    std::vector<CTransactionRef> removed;
    size_t cancelled{0};
    for (const PrivateBroadcastTxInfo& info : m_private_broadcast.StatusList()) {
        if (info.tx->GetHash().ToUint256() != id && info.tx->GetWitnessHash().ToUint256() != id) continue;
        // It may have left the queue since the snapshot.
        if (const auto confirmed{m_private_broadcast.Remove(info.tx)}) {
            removed.push_back(info.tx);
            cancelled += UnneededConnections(*confirmed);
        }
    }
    // Takes back the connection requests the removed transactions no longer need. Two of them with
    // 0 and 2 confirmations free 3 + 1 = 4.
    m_connman.TakePrivateBroadcastToOpen(cancelled);
    return removed;
}

// First step on a private connection: one transaction is tied to this node's id and announced.
// ServePrivateBroadcastGetData later finds it again by that id, and ConfirmPrivateBroadcast marks
// it when the pong comes.
void PeerManagerImpl::PushPrivateBroadcastTx(CNode& node)
{
    const auto tx{m_private_broadcast.ChooseTxForConnection(node.m_id, node.m_addr)};
    if (!tx) {
        LogDebug(QDLog::PRIVATEBROADCAST,
                 "Disconnecting: no more transactions for private broadcast (connected in vain), peer=%d%s", node.m_id,
                 node.LogAddrSuffix(g_log_ips));
        // The queue may have emptied while the connection was being set up, and the connection has
        // no other use.
        node.m_disconnect_requested = true;
        return;
    }
    // The first dereference opens the optional, the second follows the transaction pointer in it.
    const CTransaction& picked{**tx};
    LogDebug(QDLog::PRIVATEBROADCAST, "P2P handshake completed, sending INV for txid=%s%s, peer=%d%s",
             picked.GetHash().ToHexString(),
             picked.HasWitnessData() ? tfm::format(", wtxid=%s", picked.GetWitnessHash().ToHexString()) : "",
             node.m_id, node.LogAddrSuffix(g_log_ips));
    // Announced by txid even when there is witness data; the getdata check compares against this
    // same type and hash.
    MakeAndPush(node, NetMsgType::INV, std::vector<CInv>{CInv{INV_TX, picked.GetHash().ToUint256()}});
}

// Second step: hands over the announced transaction and sends a ping right behind it. A getdata
// that comes too early or asks for anything else ends the connection without the transaction being
// sent.
void PeerManagerImpl::ServePrivateBroadcastGetData(CNode& node, Peer& peer, const std::vector<CInv>& invs)
{
    const auto tx{m_private_broadcast.TxOfConnection(node.m_id)};
    if (!tx) {
        LogDebug(QDLog::PRIVATEBROADCAST, "Disconnecting: got GETDATA without sending an INV, peer=%d%s", node.m_id,
                 PeerAddrSuffix(node));
        node.m_disconnect_requested = true;
        return;
    }
    // Only the one transaction we announced, by the id we announced it with.
    if (invs.size() != 1 || invs[0].m_inv_type != INV_TX || invs[0].m_hash != (*tx)->GetHash().ToUint256()) {
        LogDebug(QDLog::PRIVATEBROADCAST, "Disconnecting: got an unexpected GETDATA message, peer=%d%s", node.m_id,
                 PeerAddrSuffix(node));
        node.m_disconnect_requested = true;
        return;
    }
    // The witness is included although the request names the plain transaction type.
    MakeAndPush(node, NetMsgType::TX, TX_WITH_WITNESS(**tx));
    // The pong that answers this ping confirms that the transaction arrived.
    peer.m_ping_requested = true;
    // Called directly so that the ping follows the transaction at once. The request flag is needed
    // because a ping sent within the last interval would otherwise hold this one back.
    MaybeSendPing(node, peer, NowMicros());
}

// Last step, reached from ProcessPong when the nonce matches. The connection carries a single
// transaction, so it is closed once that is confirmed.
void PeerManagerImpl::ConfirmPrivateBroadcast(CNode& node)
{
    m_private_broadcast.MarkConfirmed(node.m_id);
    LogDebug(QDLog::PRIVATEBROADCAST,
             "Got a PONG (the transaction will probably reach the network), marking for disconnect, peer=%d%s",
             node.m_id, node.LogAddrSuffix(g_log_ips));
    node.m_disconnect_requested = true;
}

// Asks for one substitute when a private connection ended without a confirmation. With nothing
// pending in the queue a new connection would have no transaction to carry, so none is requested.
void PeerManagerImpl::ReplaceUnconfirmedPrivateBroadcast(const CNode& node)
{
    if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST && !m_private_broadcast.IsConfirmed(node.m_id) &&
        m_private_broadcast.HasPending()) {
        m_connman.AddPrivateBroadcastToOpen(1);
    }
}

void PeerManagerImpl::StopPrivateBroadcastOnReceipt(const CTransactionRef& tx, const CNode& node)
{
    const auto confirmed{m_private_broadcast.Remove(tx)};
    // An empty result means the transaction was not in our queue, as with any ordinary relayed
    // one. A count of 0 is different: it was queued but never confirmed, and the code goes on.
    if (!confirmed) return;
    LogDebug(QDLog::PRIVATEBROADCAST,
             "Received our privately broadcast transaction (txid=%s) from the network from peer=%d%s; stopping "
             "private broadcast attempts",
             tx->GetHash().ToHexString(), node.m_id, PeerAddrSuffix(node));
    // After one confirmation two requests are withdrawn; after three or more, none.
    m_connman.TakePrivateBroadcastToOpen(UnneededConnections(*confirmed));
}

// Tests each stale transaction again and drops those that would no longer be accepted, for example
// because they have since been mined. The others get one new connection each, not the three a new
// transaction gets.
void PeerManagerImpl::ReattemptPrivateBroadcast(CScheduler& scheduler)
{
    const std::vector<CTransactionRef> stale{m_private_broadcast.StaleTransactions()};
    if (!stale.empty()) {
        size_t still_valid{0};
        {
            // Held over the whole loop, so all stale transactions are judged without the lock
            // being released in between.
            MutexLockScope lock{cs_main};
            for (const CTransactionRef& tx : stale) {
                // A test only: the transaction is checked as if submitted but does not enter our
                // mempool.
                const MempoolAcceptResult result{m_chainman.ProcessTransaction(tx, /*test_accept=*/true)};
                if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                    LogDebug(QDLog::PRIVATEBROADCAST, "Reattempting broadcast of stale txid=%s wtxid=%s",
                             tx->GetHash().ToHexString(), tx->GetWitnessHash().ToHexString());
                    ++still_valid;
                } else {
                    LogDebug(QDLog::PRIVATEBROADCAST, "Giving up broadcast attempts for txid=%s wtxid=%s: %s",
                             tx->GetHash().ToHexString(), tx->GetWitnessHash().ToHexString(),
                             result.m_tx_state.Describe());
                    m_private_broadcast.Remove(tx);
                }
            }
        }
        // Connections still pending may cover some of these; extra ones close in vain.
        m_connman.AddPrivateBroadcastToOpen(still_valid);
    }
    // Each run books the next as its last act, so the delay counts from the end of the work and
    // runs of this task do not pile up. The lambda holds references to this object and the
    // scheduler, so both must outlive the queued task.
    scheduler.scheduleFromNow([this, &scheduler] { ReattemptPrivateBroadcast(scheduler); },
                              WithJitter(PRIVATE_BROADCAST_RETRY, PRIVATE_BROADCAST_RETRY_JITTER_MS));
}

void PeerManagerImpl::ReattemptInitialBroadcast(CScheduler& scheduler)
{
    if (m_mempool) {
        // Iterates over a copy, which allows entries to be removed from the real set inside the
        // loop.
        for (const Txid& txid : m_mempool->CopyUnbroadcastSet()) {
            if (const CTransactionRef tx{m_mempool->get(txid)}) {
                AnnounceTx(txid, tx->GetWitnessHash());
            } else {
                // The transaction has left the mempool, so there is nothing to announce and its
                // entry would only be retried in vain.
                m_mempool->RemoveUnbroadcastTx(txid);
            }
        }
    }
    // Booked even without a mempool, so the task keeps itself alive either way.
    scheduler.scheduleFromNow([this, &scheduler] { ReattemptInitialBroadcast(scheduler); },
                              WithJitter(UNBROADCAST_RETRY, UNBROADCAST_RETRY_JITTER_MS));
}

// Starts both self-renewing tasks, so one call is enough; a second would leave two chains of each
// running.
void PeerManagerImpl::ScheduleBroadcastRetries(CScheduler& scheduler)
{
    scheduler.scheduleFromNow([this, &scheduler] { ReattemptInitialBroadcast(scheduler); },
                              WithJitter(UNBROADCAST_RETRY, UNBROADCAST_RETRY_JITTER_MS));
    if (m_options.private_broadcast_mode) {
        // The first private pass runs without delay; the random wait applies only from the second
        // one on.
        scheduler.scheduleFromNow([this, &scheduler] { ReattemptPrivateBroadcast(scheduler); }, 0ms);
    }
}

} // namespace peerman_detail
