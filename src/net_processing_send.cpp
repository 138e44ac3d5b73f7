// Periodic sending: what goes to each peer on every pass of the message handler.

#include <net_processing_impl.h>

#include <logging/logging.h>
#include <util/time.h>
#include <validation.h>

namespace peerman_detail {
namespace {

using namespace std::chrono_literals;

constexpr auto PRIVATE_BROADCAST_MAX_AGE{180s};
constexpr auto ADDR_FETCH_MAX_AGE{300s};
// Up to this many queued blocks can be announced by their headers. With 8 in the queue headers are
// still tried, with 9 the announcement falls back to a single inv.
constexpr size_t MAX_BLOCKS_TO_ANNOUNCE{8};
constexpr auto HEADERS_DOWNLOAD_TIMEOUT_BASE{15min};

} // namespace

// Returns false only when no Peer is found for the node; every other exit returns true, even one
// that has just asked for a disconnect. From header sync to the getdata message the steps share a
// single hold of cs_main, and an early return in that stretch releases it through the scope.
bool PeerManagerImpl::SendMessages(CNode& node)
{
    PeerRef peer{GetPeerRef(node.m_id)};
    if (!peer) return false;
    if (MaybeDiscourageAndDisconnect(node, *peer)) return true;
    // On an outbound connection this side speaks first. The flag limits the version message to one
    // pass, and the handshake check below ends each pass until the peer has answered.
    if (!node.IsInbound() && !peer->m_version_sent) {
        PushNodeVersion(node, *peer);
        peer->m_version_sent = true;
    }
    if (!node.m_handshake_done || node.m_disconnect_requested) return true;
    const std::chrono::microseconds now{NowMicros()};
    const auto age{now - std::chrono::duration_cast<std::chrono::microseconds>(node.m_connected_time)};
    // Such a connection leaves here on every pass, timed out or not, so none of the pings,
    // addresses, inventories or download requests below are sent on it.
    if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST) {
        if (age > PRIVATE_BROADCAST_MAX_AGE) {
            LogDebug(QDLog::PRIVATEBROADCAST,
                     "Disconnecting: did not complete the transaction send within %d seconds, peer=%d%s",
                     PRIVATE_BROADCAST_MAX_AGE.count(), node.m_id, node.LogAddrSuffix(g_log_ips));
            node.m_disconnect_requested = true;
        }
        return true;
    }
    if (node.m_connection_type == ConnectionType::ADDR_FETCH && age > ADDR_FETCH_MAX_AGE) {
        LogDebug(QDLog::NET, "addrfetch connection timeout, %s\n", node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
        return true;
    }
    MaybeSendPing(node, *peer, now);
    // The ping step can itself ask for a disconnect, and nothing more should be queued for a peer
    // that is about to go.
    if (node.m_disconnect_requested) return true;
    SendQueuedAddresses(node, *peer, now);
    SendSendHeadersOnce(node, *peer);

    MutexLockScope lock{cs_main};
    NodeSyncState* state{State(node.m_id)};
    Assert(state);
    if (!m_chainman.m_best_header) m_chainman.m_best_header = m_chainman.ActiveTip();
    const bool serves{(peer->m_remote_services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0};
    // A peer that is not preferred but serves blocks is used only when there is no preferred peer
    // or no block is in flight from anyone. With 2 preferred peers and 5 blocks in flight the
    // result is false for it; once the map is empty it turns true.
    const bool sync_blocks_and_headers{
        state->m_preferred_download ||
        (serves && node.m_connection_type != ConnectionType::ADDR_FETCH &&
         (m_num_preferred_download_peers == 0 || mapBlocksInFlight.empty()))};
    StartHeaderSync(node, *peer, *state, sync_blocks_and_headers, now);
    // This must come before SendBlockInventory: when it falls back to an inv it only puts the hash
    // in m_inv_block_queue, and the next call sends that queue in the same pass.
    SendBlockAnnouncements(node, *peer, *state);
    SendBlockInventory(node, *peer);
    SendTxInventory(node, *peer, now);
    if (CheckDownloadTimeouts(node, *peer, *state, now)) return true;
    ConsiderEviction(node, *peer, std::chrono::duration_cast<std::chrono::seconds>(now));
    // Shared by the next two calls. RequestTransactions may send and clear the list when it grows
    // long, so what is left afterwards is just the remainder.
    std::vector<CInv> requests;
    RequestBlocks(node, *peer, *state, sync_blocks_and_headers, requests, now);
    RequestTransactions(node, *peer, requests, now);
    if (!requests.empty()) MakeAndPush(node, NetMsgType::GETDATA, requests);
    // The fee filter step runs without cs_main held by this method.
    lock.unlock();
    SendFeeFilterIfDue(node, *peer, now);
    return true;
}

void PeerManagerImpl::StartHeaderSync(CNode& node, Peer& peer, NodeSyncState& state, bool sync_blocks_and_headers,
                                      std::chrono::microseconds now)
{
    const CBlockIndex* best{m_chainman.m_best_header};
    if (state.m_sync_started || !best || IsLoadingBlocks()) return;
    if (!(peer.m_remote_services & (NODE_NETWORK | NODE_NETWORK_LIMITED))) return;
    const bool recent{best->GetBlockTime() > NodeClock::Current() - 24 * 60 * 60};
    // While the best header is more than a day old, a peer is asked only if no other sync is
    // running, so the long download comes from one peer. Once it is recent, each peer that serves
    // blocks is asked.
    if (!((m_sync_started_count == 0 && sync_blocks_and_headers) || recent)) return;
    // Starting one block back makes a peer with the same best header answer with at least that
    // header instead of an empty list. The first block of the chain has no predecessor and is used
    // itself.
    const CBlockIndex* start{best->pprev ? best->pprev : best};
    // If the request was not sent, neither the flag nor the counter changes, so a later pass tries
    // again.
    if (!SendGetHeadersUnlessPending(node, BuildLocator(start), peer)) return;
    LogDebug(QDLog::NET, "initial getheaders (%d) to peer=%d (startheight:%d)\n", start->nHeight, node.m_id,
             peer.m_start_height.load());
    state.m_sync_started = true;
    ++m_sync_started_count;
    const int64_t behind{NodeClock::Current() - best->GetBlockTime()};
    // One second is added to the base for each target spacing the best header lags behind. A lag
    // of 600,000 seconds at a spacing of 600 gives 1,000 extra seconds, so the deadline is 1,900
    // seconds from now.
    peer.m_headers_sync_deadline = now + HEADERS_DOWNLOAD_TIMEOUT_BASE +
                                   std::chrono::microseconds{behind * 1000 * 1000 /
                                                             m_chainparams.GetConsensus().nPowTargetSpacing};
}

// Fills the list with the run of queued headers that the peer lacks. False means that headers
// cannot be used and an inv must be tried; the list may then be partly filled and has to be
// ignored. True with an empty list means the peer already has them all.
bool PeerManagerImpl::CollectHeadersToAnnounce(Peer& peer, NodeSyncState& state,
                                               std::vector<const CBlockIndex*>& headers)
{
    const CChain& chain{m_chainman.ActiveChain()};
    const CBlockIndex* last{nullptr};
    bool found_start{false};
    for (const uint256& hash : peer.m_header_block_queue) {
        const CBlockIndex* index{Assert(m_chainman.m_blockman.LookupBlockIndex(hash))};
        if (chain[index->nHeight] != index) return false; // reorganised away
        if (last && index->pprev != last) return false;   // not a chain
        last = index;
        // Once the first missing header is found, all later ones are added without asking what the
        // peer has, which keeps the run connected. For a queue A, B, C and a peer that has A, the
        // result is B, C.
        if (found_start) {
            headers.push_back(index);
        } else if (PeerHasHeader(state, index)) {
            continue;
        } else if (!index->pprev || PeerHasHeader(state, index->pprev)) {
            found_start = true;
            headers.push_back(index);
        } else {
            return false; // the peer lacks the parent: an inv makes it ask
        }
    }
    return true;
}

void PeerManagerImpl::SendBlockAnnouncements(CNode& node, Peer& peer, NodeSyncState& state)
{
    std::lock_guard lock{peer.m_block_inv_mutex};
    auto& queue{peer.m_header_block_queue};
    // Without a wish for headers, a peer qualifies only if it takes compact blocks directly and
    // just one block is queued. Two queued blocks for such a peer already mean an inv.
    bool revert_to_inv{(!peer.m_wants_headers && (!state.m_wants_hb_compact || queue.size() > 1)) ||
                       queue.size() > MAX_BLOCKS_TO_ANNOUNCE};
    ResolveLastUnknownBlock(node.m_id);
    std::vector<const CBlockIndex*> headers;
    if (!revert_to_inv) revert_to_inv = !CollectHeadersToAnnounce(peer, state, headers);
    if (!revert_to_inv && !headers.empty()) {
        if (headers.size() == 1 && state.m_wants_hb_compact) {
            // The best header sent moves forward only if the compact block really went out;
            // otherwise later checks would credit the peer with a header it never got.
            if (SendCompactBlockAnnouncement(node, *headers.front())) state.m_best_header_sent = headers.front();
        } else if (peer.m_wants_headers) {
            if (headers.size() > 1) {
                LogDebug(QDLog::NET, "%s: %u headers, range (%s, %s), to peer=%d\n", "SendMessages", headers.size(),
                         headers.front()->GetBlockHash().ToHexString(), headers.back()->GetBlockHash().ToHexString(),
                         node.m_id);
            } else {
                LogDebug(QDLog::NET, "%s: sending header %s to peer=%d\n", "SendMessages",
                         headers.front()->GetBlockHash().ToHexString(), node.m_id);
            }
            std::vector<CBlockHeader> wire;
            for (const CBlockIndex* index : headers) wire.push_back(index->GetBlockHeader());
            m_connman.PushMessage(node, MakeHeadersMsg(wire));
            state.m_best_header_sent = headers.back();
        } else {
            revert_to_inv = true;
        }
    }
    // Only the newest queued block is announced, and not even that one if the peer is known to
    // have its header. Earlier blocks are left for the peer to discover by asking for what lies
    // before it.
    if (revert_to_inv && !queue.empty()) {
        const CBlockIndex* index{Assert(m_chainman.m_blockman.LookupBlockIndex(queue.back()))};
        const CBlockIndex* tip{m_chainman.ActiveTip()};
        if (!m_chainman.ActiveChain().Includes(index)) {
            LogDebug(QDLog::NET, "Announcing block %s not on main chain (tip=%s)\n", index->GetBlockHash().ToHexString(),
                     tip->GetBlockHash().ToHexString());
        }
        if (!PeerHasHeader(state, index)) {
            peer.m_inv_block_queue.push_back(index->GetBlockHash());
            LogDebug(QDLog::NET, "%s: sending inv peer=%d hash=%s\n", "SendMessages", node.m_id,
                     index->GetBlockHash().ToHexString());
        }
    }
    // The queue is emptied whichever way was taken, even if nothing was sent, so a block is
    // considered for announcement once.
    queue.clear();
}

void PeerManagerImpl::SendBlockInventory(CNode& node, Peer& peer)
{
    std::lock_guard lock{peer.m_block_inv_mutex};
    // Runs on every pass: nothing queued costs no allocation.
    if (peer.m_inv_block_queue.empty()) return;
    std::vector<CInv> invs;
    invs.reserve(std::max<size_t>(70, peer.m_inv_block_queue.size()));
    for (const uint256& hash : peer.m_inv_block_queue) {
        invs.emplace_back(INV_BLOCK, hash);
        // A full message goes out at once so that no inv exceeds MAX_INV_SZ; the remainder, if
        // any, follows after the loop.
        if (invs.size() == MAX_INV_SZ) {
            MakeAndPush(node, NetMsgType::INV, invs);
            invs.clear();
        }
    }
    peer.m_inv_block_queue.clear();
    if (!invs.empty()) MakeAndPush(node, NetMsgType::INV, invs);
}

bool PeerManagerImpl::CheckDownloadTimeouts(CNode& node, Peer& peer, NodeSyncState& state,
                                            std::chrono::microseconds now)
{
    auto stall_timeout{m_stall_timeout.load()};
    if (state.m_stalling_since.count() != 0 && state.m_stalling_since < now - stall_timeout) {
        LogInfo("Peer is stalling block download, %s\n", node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
        // The wait is doubled up to the maximum, so that a slow local link does not cost one peer
        // after another. The exchange succeeds only if the value is still the one read above, so
        // two threads cannot double it twice from one reading.
        const auto doubled{std::min(2 * stall_timeout, BLOCK_STALLING_TIMEOUT_MAX)};
        if (doubled != stall_timeout && m_stall_timeout.compare_exchange_strong(stall_timeout, doubled)) {
            LogDebug(QDLog::NET, "Increased stalling timeout temporarily to %d seconds\n", doubled.count());
        }
        return true;
    }
    if (!state.m_blocks_in_flight.empty()) {
        const double spacing{static_cast<double>(m_chainparams.GetConsensus().nPowTargetSpacing)};
        // Each further peer being downloaded from adds half a block spacing. At a spacing of 600
        // seconds, one peer has 600 seconds and three peers have 600 * (1 + 0.5 * 2) = 1,200
        // seconds.
        const double limit_us{spacing * 1e6 * (1.0 + 0.5 * (m_peers_downloading_from - 1))};
        if (now.count() > state.m_downloading_since.count() + limit_us) {
            LogInfo("Timeout downloading block %s, %s\n",
                    state.m_blocks_in_flight.front().pindex->GetBlockHash().ToHexString(),
                    node.FormatDisconnectMessage(g_log_ips));
            node.m_disconnect_requested = true;
            return true;
        }
    }
    if (state.m_sync_started && peer.m_headers_sync_deadline != std::chrono::microseconds::max()) {
        const CBlockIndex* best{m_chainman.m_best_header};
        if (best && best->GetBlockTime() > NodeClock::Current() - 24 * 60 * 60) {
            // The maximum value marks the check as finished: the condition above then skips it on
            // later passes.
            peer.m_headers_sync_deadline = std::chrono::microseconds::max();
        } else if (now > peer.m_headers_sync_deadline && m_sync_started_count == 1 &&
                   m_num_preferred_download_peers - (state.m_preferred_download ? 1 : 0) >= 1) {
            if (!NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::NoBan)) {
                LogInfo("Timeout downloading headers, %s\n", node.FormatDisconnectMessage(g_log_ips));
                node.m_disconnect_requested = true;
                return true;
            }
            LogInfo("Timeout downloading headers from noban peer, not %s\n", node.FormatDisconnectMessage(g_log_ips));
            // Flag and counter have to change together. A count back at zero lets StartHeaderSync
            // pick a peer again, and it will set a new deadline when it does.
            state.m_sync_started = false;
            --m_sync_started_count;
            peer.m_headers_sync_deadline = std::chrono::microseconds{0};
        }
    }
    return false;
}

void PeerManagerImpl::RequestBlocks(CNode& node, Peer& peer, NodeSyncState& state, bool sync_blocks_and_headers,
                                    std::vector<CInv>& requests, std::chrono::microseconds now)
{
    const ServiceFlags services{peer.m_remote_services};
    const bool serves{(services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0};
    const bool limited{(services & NODE_NETWORK_LIMITED) && !(services & NODE_NETWORK)};
    if (!serves || !((sync_blocks_and_headers && !limited) || !m_chainman.InInitialDownload()) ||
        state.m_blocks_in_flight.size() >= static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)) {
        return;
    }
    // Computes the free slots at the time of the call. With a maximum of 16 and 13 blocks in
    // flight it yields 3; the check above has already ruled out zero and below.
    const auto budget{[&] {
        return static_cast<unsigned>(MAX_BLOCKS_IN_TRANSIT_PER_PEER - static_cast<int>(state.m_blocks_in_flight.size()));
    }};
    std::vector<const CBlockIndex*> blocks;
    NodeId staller{-1};
    FindNextBlocksToDownload(peer, budget(), blocks, staller);
    if (const auto range{m_chainman.BackgroundSyncRange()}; range && !limited && range->first) {
        TryDownloadingHistoricalBlocks(peer, budget(), blocks, FindLastCommonAncestor(range->first, range->second),
                                       range->second);
    }
    const uint32_t fetch_flags{(services & NODE_WITNESS) ? static_cast<uint32_t>(INV_WITNESS_FLAG) : 0u};
    for (const CBlockIndex* index : blocks) {
        requests.emplace_back(INV_BLOCK | fetch_flags, index->GetBlockHash());
        MarkBlockInFlight(node.m_id, *index);
        LogDebug(QDLog::NET, "Requesting block %s (%d) peer=%d\n", index->GetBlockHash().ToHexString(), index->nHeight,
                 node.m_id);
    }
    // Nothing is in flight even after the loop above, and another peer was named as the one
    // holding up progress. Its stall clock starts only if it is not already running, since
    // restarting it on each pass would keep CheckDownloadTimeouts from ever seeing it expire.
    if (state.m_blocks_in_flight.empty() && staller != -1) {
        NodeSyncState* stalling{State(staller)};
        if (stalling && stalling->m_stalling_since.count() == 0) {
            stalling->m_stalling_since = now;
            LogDebug(QDLog::NET, "Stall started peer=%d\n", staller);
        }
    }
}

} // namespace peerman_detail
