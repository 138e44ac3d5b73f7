// Header synchronisation: "getheaders", "headers" and block announcements by "inv".

#include <net_processing_impl.h>

#include <logging/logging.h>
#include <pow.h>
#include <util/time.h>
#include <validation.h>

namespace peerman_detail {

// Answers peers' requests for headers and turns the headers and block announcements they send into
// block index entries, further requests and per-connection sync state. A received batch is vetted
// from cheap to costly: targets and links, proof of work, pre-synchronisation, connection to a
// known block, and total work; only then does the chain manager get it. Unconnected batches and
// unknown announced blocks lead to a getheaders instead. These requests share one throttle,
// m_last_getheaders_at, which an empty or connecting batch clears. Block index lookups and
// NodeSyncState need cs_main, which is taken in short scopes and not held while a request from the
// headers path is sent.
arith_uint256 PeerManagerImpl::HeadersWorkThreshold() const
{
    MutexLockScope lock{cs_main};
    arith_uint256 threshold;
    if (const CBlockIndex* tip{m_chainman.ActiveTip()}) {
        // The buffer is 144 blocks of work at the tip's difficulty. With 10 per block and a chain
        // work of 5000 the threshold is 5000 - 1440 = 3560. With a chain work of 1000 the min()
        // caps the buffer and gives 0, where the unsigned subtraction would otherwise wrap to a
        // huge value.
        const arith_uint256 buffer{ComputeBlockProof(tip->nBits) * 144};
        threshold = tip->nChainWork - std::min(buffer, tip->nChainWork);
    }
    return std::max(threshold, m_chainman.MinimumChainWork());
}

// Finds where the peer's locator leaves our active chain and sends the headers after that point,
// up to the stop hash, the message limit or the tip.
void PeerManagerImpl::ProcessGetHeaders(Peer& peer, CNode& node, DataStream& recv)
{
    CBlockLocator locator;
    uint256 stop_hash;
    recv >> locator >> stop_hash;
    if (locator.vHave.size() > MAX_LOCATOR_SZ) {
        LogDebug(QDLog::NET, "getheaders locator size %lld > %d, %s\n", locator.vHave.size(), MAX_LOCATOR_SZ,
                 node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
        return;
    }
    if (IsLoadingBlocks()) {
        LogDebug(QDLog::NET, "Ignoring getheaders from peer=%d while importing/reindexing\n", node.m_id);
        return;
    }
    MutexLockScope lock{cs_main};
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    // The Download permission waives the work requirement but not the need for a tip. The empty
    // reply tells the peer that its request was answered, so it need not wait for a timeout.
    if (!tip || (tip->nChainWork < m_chainman.MinimumChainWork() &&
                 !NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::Download))) {
        LogDebug(QDLog::NET,
                 "Ignoring getheaders from peer=%d because active chain has too little work; sending empty response\n",
                 node.m_id);
        m_connman.PushMessage(node, MakeHeadersMsg({}));
        return;
    }
    const CChain& chain{m_chainman.ActiveChain()};
    const CBlockIndex* start{nullptr};
    // A null locator asks for the single block stop_hash: the loop below starts on it and stops at
    // once, because the first hash already matches. An unknown hash gets no reply.
    if (locator.IsNull()) {
        start = m_chainman.m_blockman.LookupBlockIndex(stop_hash);
        if (!start) return;
        if (!IsBlockServable(*start)) {
            LogDebug(QDLog::NET, "%s: ignoring request from peer=%i for old block header that isn't in the main chain\n",
                     "ProcessMessage", node.m_id);
            return;
        }
    } else {
        // If the fork point is our tip, start is null and the peer gets an empty headers message.
        start = chain.Next(m_chainman.CurrentChainstate().FindLocatorFork(locator));
    }
    LogDebug(QDLog::NET, "getheaders %d to %s from peer=%d\n", start ? start->nHeight : -1,
             stop_hash.IsNull() ? "end" : stop_hash.ToHexString(), node.m_id);
    std::vector<CBlockHeader> headers;
    const CBlockIndex* index{start};
    // After a break, index is the last header sent; after running past the tip it is null. With a
    // limit of 2000, a start at height 101 and a tip at 5000, it ends on height 2100.
    for (; index; index = chain.Next(index)) {
        headers.push_back(index->GetBlockHeader());
        if (static_cast<int32_t>(headers.size()) >= m_options.headers_per_message ||
            index->GetBlockHash() == stop_hash) {
            break;
        }
    }
    NodeSyncState* state{State(node.m_id)};
    Assert(state);
    // A null index means that the peer now has everything up to the tip, so the tip is recorded.
    // This has to happen under the same cs_main lock as the walk, or the tip could have moved.
    state->m_best_header_sent = index ? index : tip;
    (void)peer;
    m_connman.PushMessage(node, MakeHeadersMsg(headers));
}

// Needs no block index and so no cs_main. Whether the first header links to a known block is left
// to the caller; an empty or single-header batch passes the link check.
bool PeerManagerImpl::CheckHeaderTargetsAndContinuity(const std::vector<CBlockHeader>& headers, Peer& peer)
{
    const uint256& pow_limit{m_chainparams.GetConsensus().powLimit};
    for (const CBlockHeader& header : headers) {
        if (!DeriveTarget(header.nBits, pow_limit)) {
            Misbehaving(peer, "header with an out-of-range difficulty target");
            return false;
        }
    }
    for (size_t i = 1; i < headers.size(); ++i) {
        if (headers[i].hashPrevBlock != headers[i - 1].BlockHash()) {
            Misbehaving(peer, "non-continuous headers sequence");
            return false;
        }
    }
    return true;
}

// Takes a batch through all checks to the chain manager. The vector is handed to the
// pre-synchronisation code by non-const reference, so its contents and size may differ after those
// calls.
void PeerManagerImpl::ProcessHeadersMessage(CNode& node, Peer& peer, std::vector<CBlockHeader>&& headers,
                                            bool from_compact_block)
{
    if (headers.empty()) {
        // An empty reply answers the outstanding request.
        DiscardLowWorkHeadersSync(peer);
        // Clearing the time lets the next getheaders go out without waiting for the two-minute
        // limit.
        peer.m_last_getheaders_at = {};
        return;
    }
    // A batch at the limit suggests that the peer has more. This is taken from the message as
    // received, before pre-synchronisation can change the vector.
    const bool full{static_cast<int32_t>(headers.size()) == m_options.headers_per_message};
    if (!CheckHeaderTargetsAndContinuity(headers, peer)) return;
    bool presync_running{false};
    {
        std::lock_guard lock{peer.m_presync_mutex};
        presync_running = peer.m_low_work_sync != nullptr;
    }
    bool connects{false};
    {
        MutexLockScope lock{cs_main};
        connects = m_chainman.m_blockman.LookupBlockIndex(headers[0].hashPrevBlock) != nullptr;
    }
    if (connects || presync_running) {
        const Consensus::Params& consensus{m_chainparams.GetConsensus()};
        for (const CBlockHeader& header : headers) {
            if (!CheckHeaderProofOfWork(header, consensus)) {
                Misbehaving(peer, "header with invalid proof of work");
                return;
            }
        }
    }
    bool work_validated{false};
    {
        // The callee requires m_presync_mutex to be held. It may leave the vector empty, which
        // ends processing here, and the running flag is read again because the call can change it.
        // A true result means the work of these headers needs no further check.
        std::lock_guard lock{peer.m_presync_mutex};
        work_validated = IsContinuationOfLowWorkHeadersSync(peer, node, headers);
        if (headers.empty()) return;
        presync_running = peer.m_low_work_sync != nullptr;
    }
    // Looked up again, since the vector may now begin with another header than the one tested for
    // connects.
    const CBlockIndex* chain_start{nullptr};
    {
        MutexLockScope lock{cs_main};
        chain_start = m_chainman.m_blockman.LookupBlockIndex(headers[0].hashPrevBlock);
    }
    if (!chain_start) {
        HandleUnconnectingHeaders(node, peer, headers);
        return;
    }
    // Only a connecting batch counts as an answer. An unconnected one left above with the throttle
    // in place, so a stream of them cannot trigger a stream of requests.
    peer.m_last_getheaders_at = {};
    bool new_header{false};
    {
        MutexLockScope lock{cs_main};
        // Must come before ProcessNewBlockHeaders, after which the last header would be known and
        // new_header false.
        const CBlockIndex* known_last{m_chainman.m_blockman.LookupBlockIndex(headers.back().BlockHash())};
        new_header = known_last == nullptr;
        // A last header that lies on the best header chain or the active chain was accepted
        // earlier, so the work check can be skipped. The ancestor of the best header at the same
        // height is the same entry exactly when known_last is on that chain.
        if (!work_validated && known_last) {
            const CBlockIndex* best{m_chainman.m_best_header};
            work_validated = (best && best->GetAncestor(known_last->nHeight) == known_last) ||
                             m_chainman.ActiveChain().Includes(known_last);
        }
    }
    // A true result means that the batch was dealt with there and must not reach the block index
    // from here. Peers with NoBan skip this step.
    if (!work_validated && !NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::NoBan) &&
        TryLowWorkHeadersSync(peer, node, *chain_start, headers)) {
        return;
    }
    BlockValidationState state;
    CBlockIndex* last{nullptr};
    // The flag min_pow_checked is true because a batch gets here only with validated work, from a
    // NoBan peer, or after TryLowWorkHeadersSync let it through.
    if (!m_chainman.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state, &last)) {
        if (state.IsInvalid()) {
            if (!node.IsInbound() && state.GetResult() == BlockValidationResult::BLOCK_PREVIOUSLY_INVALID) {
                LogWarning("%s (received from peer=%i). If this happens with all peers, consider database corruption "
                           "(that -reindex may fix) or a potential consensus incompatibility.",
                           state.GetDebugMessage(), node.m_id);
            }
            MaybePunishNodeForBlock(node.m_id, state, from_compact_block, "invalid header received");
            return;
        }
    }
    // A failure that is not an invalid header falls through to this point, and last may then be
    // unset.
    if (!last) return;
    if (new_header) LogBlockHeader(*last, node, false);
    // The locator starts from the last header received rather than our best one, so the peer
    // continues its own chain even if that is a fork. With a limit of 2000, a batch of 1999 asks
    // for nothing more.
    if (full && !presync_running && SendGetHeadersUnlessPending(node, BuildLocator(last), peer)) {
        LogDebug(QDLog::NET, "more getheaders (%d) to end to peer=%d (startheight:%d)\n", last->nHeight, node.m_id,
                 peer.m_start_height.load());
    }
    UpdatePeerStateForReceivedHeaders(node, peer, *last, new_header, full);
    HeadersDirectFetchBlocks(node, peer, *last);
}

// Asks for the headers between our best header and the batch, which must not be empty. The batch
// itself is dropped; only its last hash is noted as available from this peer, even when the
// throttle holds the request back.
void PeerManagerImpl::HandleUnconnectingHeaders(CNode& node, Peer& peer, const std::vector<CBlockHeader>& headers)
{
    CBlockLocator locator;
    int best_height{-1};
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex* best{m_chainman.m_best_header ? m_chainman.m_best_header : m_chainman.ActiveTip()};
        locator = BuildLocator(best);
        best_height = best ? best->nHeight : -1;
    }
    if (SendGetHeadersUnlessPending(node, locator, peer)) {
        LogDebug(QDLog::NET, "received header %s: missing prev block %s, sending getheaders (%d) to end (peer=%d)\n",
                 headers[0].BlockHash().ToHexString(), headers[0].hashPrevBlock.ToHexString(), best_height, node.m_id);
    }
    MutexLockScope lock{cs_main};
    NoteBlockAvailability(node.m_id, headers.back().BlockHash());
}

// Sends at most one request per two minutes unless an answer clears the time; a default time means
// none is outstanding. After a request at 12:00:00, a call at exactly 12:02:00 is still refused.
// Callers must not take false as an error.
bool PeerManagerImpl::SendGetHeadersUnlessPending(CNode& node, const CBlockLocator& locator, Peer& peer)
{
    const auto now{NodeClock::now()};
    if (peer.m_last_getheaders_at != NodeClock::time_point{} && now - peer.m_last_getheaders_at <= std::chrono::minutes{2}) {
        return false;
    }
    MakeAndPush(node, NetMsgType::GETHEADERS, int32_t{PROTOCOL_VERSION}, locator.vHave, uint256{});
    peer.m_last_getheaders_at = now;
    return true;
}

// May be called repeatedly: the flag is set only once the message is sent, so a peer whose best
// known block has too little work is tried again on a later call.
void PeerManagerImpl::SendSendHeadersOnce(CNode& node, Peer& peer)
{
    if (peer.m_sendheaders_sent || node.m_common_version < SENDHEADERS_VERSION) return;
    MutexLockScope lock{cs_main};
    const NodeSyncState* state{State(node.m_id)};
    if (state && state->m_best_known_block && state->m_best_known_block->nChainWork > m_chainman.MinimumChainWork()) {
        MakeAndPush(node, NetMsgType::SENDHEADERS);
        peer.m_sendheaders_sent = true;
    }
}

void PeerManagerImpl::UpdatePeerStateForReceivedHeaders(CNode& node, Peer& peer, const CBlockIndex& last,
                                                        bool new_header, bool more_possible)
{
    MutexLockScope lock{cs_main};
    NodeSyncState* state{State(node.m_id)};
    Assert(state);
    // Comes first because the checks below judge the peer by m_best_known_block.
    NoteBlockAvailability(node.m_id, last.GetBlockHash());
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    // Requiring a new header with more work than our tip keeps a peer from refreshing its
    // announcement time by repeating old headers.
    if (new_header && tip && last.nChainWork > tip->nChainWork) {
        state->m_last_block_announce_time = NodeClock::Current();
    }
    const bool outbound_sync{node.m_connection_type == ConnectionType::OUTBOUND_FULL_RELAY ||
                             node.m_connection_type == ConnectionType::BLOCK_RELAY};
    // A full batch may be followed by more, so an outbound peer is judged only once its headers
    // seem to have run out.
    if (m_chainman.InInitialDownload() && !more_possible && state->m_best_known_block &&
        state->m_best_known_block->nChainWork < m_chainman.MinimumChainWork() && outbound_sync) {
        LogInfo("outbound peer headers chain has insufficient work, %s\n", node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
    }
    // At most four peers are protected: with the count at 3 this peer becomes the fourth, and
    // later ones get nothing. Testing m_protect keeps one peer from being counted twice, and a
    // peer about to be disconnected takes no place.
    if (!node.m_disconnect_requested && node.m_connection_type == ConnectionType::OUTBOUND_FULL_RELAY &&
        state->m_best_known_block && tip && state->m_best_known_block->nChainWork >= tip->nChainWork &&
        !state->m_chain_sync.m_protect && m_outbound_peers_with_protect_from_disconnect < 4) {
        LogDebug(QDLog::NET, "Protecting outbound peer=%d from eviction\n", node.m_id);
        state->m_chain_sync.m_protect = true;
        ++m_outbound_peers_with_protect_from_disconnect;
    }
    (void)peer;
}

void PeerManagerImpl::LogBlockHeader(const CBlockIndex& index, const CNode& node, bool from_compact_block) const
{
    const std::string line{tfm::format("Saw new %sheader hash=%s height=%d peer=%d%s",
                                       from_compact_block ? "cmpctblock " : "", index.GetBlockHash().ToHexString(),
                                       index.nHeight, node.m_id, node.LogAddrSuffix(g_log_ips))};
    // Initial download brings headers in bulk, so they go to the debug category then.
    if (m_chainman.InInitialDownload()) {
        LogDebug(QDLog::VALIDATION, "%s", line);
    } else {
        LogInfo("%s", line);
    }
}

// Sorts the entries into blocks and transactions first and acts on them afterwards. An interrupt
// or a forbidden transaction during the sorting therefore drops the whole message, block hashes
// included.
void PeerManagerImpl::ProcessInv(Peer& peer, CNode& node, DataStream& recv, const std::atomic<bool>& interrupt)
{
    std::vector<CInv> invs;
    recv >> invs;
    if (invs.size() > MAX_INV_SZ) {
        Misbehaving(peer, tfm::format("inv message size = %u", invs.size()));
        return;
    }
    const bool refuses_txs{RefusesIncomingTxs(node)};
    std::vector<uint256> block_hashes;
    std::vector<CInv> tx_invs;
    for (const CInv& inv : invs) {
        if (interrupt) return;
        const uint32_t type{inv.m_inv_type};
        // A peer that negotiated wtxid relay must announce by INV_WTX, and others by INV_TX. The
        // wrong kind is skipped before the refusal test below, so it does not cause a
        // disconnection.
        if ((peer.m_uses_wtxid && type == INV_TX) || (!peer.m_uses_wtxid && type == INV_WTX)) continue;
        if (type == INV_BLOCK) {
            block_hashes.push_back(inv.m_hash);
        } else if (inv.IsGenTxMsg()) {
            if (refuses_txs) {
                LogDebug(QDLog::NET, "transaction (%s) inv sent in violation of protocol, %s\n", inv.m_hash.ToHexString(),
                         node.FormatDisconnectMessage(g_log_ips));
                node.m_disconnect_requested = true;
                return;
            }
            tx_invs.push_back(inv);
        } else {
            LogDebug(QDLog::NET, "Unknown inv type \"%s\" received from peer=%d\n", inv.Describe(), node.m_id);
        }
    }
    ProcessTxInvs(peer, node, tx_invs, interrupt);
    if (interrupt) return;
    HandleBlockInvs(peer, node, block_hashes);
}

// Announced blocks are not fetched here. A single getheaders is sent for the whole message, and
// the blocks can be requested once their headers are known.
void PeerManagerImpl::HandleBlockInvs(Peer& peer, CNode& node, const std::vector<uint256>& block_hashes)
{
    MutexLockScope lock{cs_main};
    std::optional<uint256> best_announced;
    for (const uint256& hash : block_hashes) {
        const bool have{m_chainman.m_blockman.LookupBlockIndex(hash) != nullptr};
        LogDebug(QDLog::NET, "got inv: %s  %s peer=%d\n", CInv{INV_BLOCK, hash}.Describe(), have ? "have" : "new",
                 node.m_id);
        NoteBlockAvailability(node.m_id, hash);
        // Later hashes overwrite earlier ones: for a known A followed by new B and C, the result
        // is C.
        if (!have && !IsLoadingBlocks() && !IsBlockInFlight(hash)) best_announced = hash;
    }
    if (!best_announced) return;
    NodeSyncState* state{State(node.m_id)};
    Assert(state);
    // Before header sync has started with this peer, it is asked at most once, and not for the
    // block that last caused such a request. If two such peers announce X in turn, only the first
    // is asked; the second can still be asked when it announces Y.
    if (state->m_sync_started || (!peer.m_inv_getheaders_sent && *best_announced != m_inv_getheaders_block)) {
        const CBlockIndex* best{m_chainman.m_best_header ? m_chainman.m_best_header : m_chainman.ActiveTip()};
        if (SendGetHeadersUnlessPending(node, BuildLocator(best), peer)) {
            LogDebug(QDLog::NET, "getheaders (%d) %s to peer=%d\n", best ? best->nHeight : -1,
                     best_announced->ToHexString(), node.m_id);
        }
        if (!state->m_sync_started) {
            peer.m_inv_getheaders_sent = true;
            m_inv_getheaders_block = *best_announced;
        }
    }
}

} // namespace peerman_detail
