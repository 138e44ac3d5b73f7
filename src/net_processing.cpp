// The peer manager's records, the message loop and its dispatch,
// misbehaviour and the manager queries.

#include <net_processing_impl.h>

#include <addrman.h>
#include <banman.h>
#include <logging/logging.h>
#include <node/warnings.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <exception>
#include <typeinfo>

namespace peerman_detail {

std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

int64_t BlockProofEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip,
                                 const Consensus::Params& params)
{
    const bool negative{to.nChainWork < from.nChainWork};
    arith_uint256 r{negative ? from.nChainWork - to.nChainWork : to.nChainWork - from.nChainWork};
    r = r * arith_uint256{static_cast<uint64_t>(params.nPowTargetSpacing)} / ComputeBlockProof(tip);
    if (r.BitLength() > 63) return negative ? -std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::max();
    const auto value{static_cast<int64_t>(r.GetLow64())};
    return negative ? -value : value;
}

PeerManagerImpl::PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                                 CTxMemPool* mempool, node::Warnings& warnings, PeerManagerOptions opts)
    : m_random{opts.deterministic_random},
      m_chainparams{chainman.GetParams()},
      m_connman{connman},
      m_addrman{addrman},
      m_banman{banman},
      m_chainman{chainman},
      m_mempool{mempool},
      m_warnings{warnings},
      m_outbound_offsets{warnings},
      m_options{opts}
{
    if (m_mempool) {
        m_txdownloadman = std::make_unique<node::TxDownloadManager>(
            node::TxDownloadSettings{*m_mempool, m_random, opts.deterministic_random});
    }
}

PeerRef PeerManagerImpl::GetPeerRef(NodeId id) const
{
    std::lock_guard lock{m_peers_mutex};
    const auto it{m_peers.find(id)};
    return it == m_peers.end() ? nullptr : it->second;
}

PeerRef PeerManagerImpl::TakePeer(NodeId id)
{
    std::lock_guard lock{m_peers_mutex};
    const auto it{m_peers.find(id)};
    if (it == m_peers.end()) return nullptr;
    PeerRef peer{std::move(it->second)};
    m_peers.erase(it);
    m_connections.erase(id);
    return peer;
}

NodeSyncState* PeerManagerImpl::State(NodeId id)
{
    const auto it{m_node_sync.find(id)};
    return it == m_node_sync.end() ? nullptr : &it->second;
}

const NodeSyncState* PeerManagerImpl::State(NodeId id) const
{
    const auto it{m_node_sync.find(id)};
    return it == m_node_sync.end() ? nullptr : &it->second;
}

bool PeerManagerImpl::RefusesIncomingTxs(const CNode& node) const
{
    if (node.m_connection_type == ConnectionType::FEELER || node.m_connection_type == ConnectionType::BLOCK_RELAY) {
        return true;
    }
    return m_options.blocks_only_mode && !NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::Relay);
}

bool PeerManagerImpl::IsForeignNonce(uint64_t nonce) const
{
    // Our own outbound connections still in their handshake are the ones
    // whose "version" could come back to us.
    std::lock_guard lock{m_peers_mutex};
    return std::ranges::none_of(m_connections, [&](const auto& entry) {
        const CNode& node{*entry.second};
        return !node.m_handshake_done && !node.IsInbound() &&
               node.m_connection_type != ConnectionType::PRIVATE_BROADCAST && node.m_local_nonce == nonce;
    });
}

bool PeerManagerImpl::IsLoadingBlocks() const
{
    return m_chainman.m_blockman.m_importing || !m_chainman.m_blockman.m_files_indexed;
}

bool PeerManagerImpl::TipIsRecent() const
{
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    return tip && tip->GetBlockTime() > NodeClock::Current() - m_chainparams.GetConsensus().nPowTargetSpacing * 20;
}

bool PeerManagerImpl::PeerHasHeader(const NodeSyncState& state, const CBlockIndex* index) const
{
    if (state.m_best_known_block && index == state.m_best_known_block->GetAncestor(index->nHeight)) return true;
    return state.m_best_header_sent && index == state.m_best_header_sent->GetAncestor(index->nHeight);
}

void PeerManagerImpl::NoteBlockAvailability(NodeId id, const uint256& hash)
{
    NodeSyncState* state{State(id)};
    Assert(state);
    ResolveLastUnknownBlock(id);
    const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(hash)};
    if (index && !index->nChainWork.IsZero()) {
        if (!state->m_best_known_block || index->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = index;
        }
    } else {
        state->m_last_unknown_block_hash = hash;
    }
}

// Per-peer set-up and tear-down.

void PeerManagerImpl::InitializePeer(CNode& node, NodeServiceFlags our_services)
{
    {
        MutexLockScope lock{cs_main};
        m_node_sync.try_emplace(node.m_id);
    }
    {
        std::lock_guard lock{m_tx_download_mutex};
        if (m_txdownloadman) m_txdownloadman->AssertPeerEmpty(node.m_id);
    }
    if (NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::BloomFilter)) {
        our_services = static_cast<ServiceFlags>(our_services | NODE_BLOOM);
    }
    auto peer{std::make_shared<Peer>(node.m_id, our_services, node.IsInbound())};
    std::lock_guard lock{m_peers_mutex};
    m_peers.try_emplace(node.m_id, std::move(peer));
    m_connections.try_emplace(node.m_id, &node);
}

void PeerManagerImpl::FinalizeNode(const CNode& node)
{
    const NodeId id{node.m_id};
    {
        MutexLockScope lock{cs_main};
        {
            PeerRef peer{TakePeer(id)};
            Assert(peer != nullptr);
            m_wtxid_relay_peers -= peer->m_uses_wtxid ? 1 : 0;
            Assert(m_wtxid_relay_peers >= 0);
        }
        NodeSyncState* state{State(id)};
        Assert(state != nullptr);
        if (state->m_sync_started) --m_sync_started_count;
        for (const QueuedBlock& entry : state->m_blocks_in_flight) {
            auto range{mapBlocksInFlight.equal_range(entry.pindex->GetBlockHash())};
            while (range.first != range.second) {
                range.first = range.first->second.first == id ? mapBlocksInFlight.erase(range.first)
                                                               : std::next(range.first);
            }
        }
        if (m_reconciliation) m_reconciliation->ForgetPeer(id);
        {
            std::lock_guard lock{m_tx_download_mutex};
            if (m_txdownloadman) m_txdownloadman->OnPeerDisconnected(id);
        }
        m_num_preferred_download_peers -= state->m_preferred_download ? 1 : 0;
        m_peers_downloading_from -= state->m_blocks_in_flight.empty() ? 0 : 1;
        Assert(m_peers_downloading_from >= 0);
        m_outbound_peers_with_protect_from_disconnect -= state->m_chain_sync.m_protect ? 1 : 0;
        Assert(m_outbound_peers_with_protect_from_disconnect >= 0);
        m_node_sync.erase(id);
        if (m_node_sync.empty()) {
            Assert(mapBlocksInFlight.empty());
            Assert(m_num_preferred_download_peers == 0);
            Assert(m_peers_downloading_from == 0);
            Assert(m_outbound_peers_with_protect_from_disconnect == 0);
            Assert(m_wtxid_relay_peers == 0);
            std::lock_guard lock{m_tx_download_mutex};
            if (m_txdownloadman) m_txdownloadman->AssertEmpty();
        }
    }
    if (node.m_handshake_done && !node.IsInbound() && node.m_connection_type != ConnectionType::BLOCK_RELAY &&
        node.m_connection_type != ConnectionType::PRIVATE_BROADCAST) {
        m_addrman.MarkConnected(node.m_addr, NodeClock::Current());
    }
    {
        std::lock_guard lock{m_headers_presync_mutex};
        m_presync_progress.erase(id);
    }
    ReplaceUnconfirmedPrivateBroadcast(node);
    LogDebug(QDLog::NET, "Cleared nodestate for peer=%d\n", id);
}

// The message loop.

bool PeerManagerImpl::ProcessMessages(CNode& node, std::atomic<bool>& interrupt)
{
    PeerRef peer{GetPeerRef(node.m_id)};
    if (!peer) return false;
    if (!node.IsInbound() && !peer->m_version_sent) return false;
    {
        std::lock_guard lock{peer->m_getdata_requests_mutex};
        if (!peer->m_getdata_queue.empty()) ServeGetDataQueue(node, *peer, interrupt);
    }
    const bool orphan_decided{ProcessOrphanTx(*peer)};
    if (node.m_disconnect_requested) return false;
    if (orphan_decided) return true;
    {
        // Later messages wait until earlier requests are served: replies stay in order.
        std::lock_guard lock{peer->m_getdata_requests_mutex};
        if (!peer->m_getdata_queue.empty()) return true;
    }
    if (node.m_send_paused) return false;

    auto next{node.TakeNextMessage()};
    if (!next) return false;
    CNetMessage& msg{next->first};
    if (m_options.record_messages && g_message_capture_hook) {
        const std::span<const std::byte> body{msg.m_body};
        g_message_capture_hook(node.m_addr, msg.m_msg_type,
                               {reinterpret_cast<const unsigned char*>(body.data()), body.size()}, /*incoming=*/true);
    }
    try {
        ProcessMessage(*peer, node, msg.m_msg_type, msg.m_body, msg.m_received_at, interrupt);
    } catch (const std::exception& e) {
        LogDebug(QDLog::NET, "%s(%s, %u bytes): Exception '%s' (%s) caught\n", "ProcessMessages",
                 FilterSafeChars(msg.m_msg_type), msg.m_body_size, e.what(), typeid(e).name());
    } catch (...) {
        LogDebug(QDLog::NET, "%s(%s, %u bytes): Unknown exception caught\n", "ProcessMessages",
                 FilterSafeChars(msg.m_msg_type), msg.m_body_size);
    }
    if (interrupt) return false;
    if (next->second) return true;
    {
        std::lock_guard lock{peer->m_getdata_requests_mutex};
        if (!peer->m_getdata_queue.empty()) return true;
    }
    return HasOrphanWork(node.m_id);
}

void PeerManagerImpl::ProcessMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& recv,
                                     std::chrono::microseconds time_received, const std::atomic<bool>& interrupt)
{
    (void)time_received;
    LogDebug(QDLog::NET, "received: %s (%u bytes) peer=%d\n", FilterSafeChars(msg_type), recv.size(), node.m_id);
    if (msg_type == NetMsgType::VERSION) {
        ProcessVersion(peer, node, recv);
        return;
    }
    if (node.m_peer_version == 0) {
        LogDebug(QDLog::NET, "non-version message before version handshake. Message \"%s\" from peer=%d\n",
                 FilterSafeChars(msg_type), node.m_id);
        return;
    }
    if (HandleHandshakeMessage(peer, node, msg_type, recv)) return;
    if (!node.m_handshake_done) {
        LogDebug(QDLog::NET, "Unsupported message \"%s\" prior to verack from peer=%d\n", FilterSafeChars(msg_type),
                 node.m_id);
        return;
    }
    if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST && msg_type != NetMsgType::PONG &&
        msg_type != NetMsgType::GETDATA) {
        LogDebug(QDLog::PRIVATEBROADCAST, "Ignoring incoming message '%s', peer=%d%s", FilterSafeChars(msg_type),
                 node.m_id, node.LogAddrSuffix(g_log_ips));
        return;
    }
    if (HandleControlMessage(peer, node, msg_type, recv, time_received)) return;
    if (HandleRelayMessage(peer, node, msg_type, recv, interrupt)) return;
    LogDebug(QDLog::NET, "Unknown message type \"%s\" from peer=%d", FilterSafeChars(msg_type), node.m_id);
}

bool PeerManagerImpl::HandleHandshakeMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& recv)
{
    if (msg_type == NetMsgType::VERACK) {
        ProcessVerack(peer, node);
        return true;
    }
    if (msg_type == NetMsgType::SENDHEADERS || msg_type == NetMsgType::SENDCMPCT ||
        msg_type == NetMsgType::WTXIDRELAY || msg_type == NetMsgType::SENDADDRV2 ||
        msg_type == NetMsgType::SENDTXRCNCL) {
        ProcessFeatureMessage(peer, node, msg_type, recv);
        return true;
    }
    return false;
}

bool PeerManagerImpl::HandleRelayMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& recv,
                                         const std::atomic<bool>& interrupt)
{
    // Types whose handling does not exist yet fall through to the unknown-type line.
    if (msg_type == NetMsgType::ADDR || msg_type == NetMsgType::ADDRV2) {
        ProcessAddrMessage(peer, node, msg_type, recv, interrupt);
    } else if (msg_type == NetMsgType::GETADDR) {
        ProcessGetAddr(peer, node);
    } else if (msg_type == NetMsgType::INV) {
        ProcessInv(peer, node, recv, interrupt);
    } else if (msg_type == NetMsgType::GETDATA) {
        ProcessGetData(peer, node, recv, interrupt);
    } else if (msg_type == NetMsgType::GETBLOCKS) {
        ProcessGetBlocks(peer, node, recv);
    } else if (msg_type == NetMsgType::GETBLOCKTXN) {
        ProcessGetBlockTxn(peer, node, recv);
    } else if (msg_type == NetMsgType::GETHEADERS) {
        ProcessGetHeaders(peer, node, recv);
    } else if (msg_type == NetMsgType::CMPCTBLOCK) {
        ProcessCompactBlock(peer, node, recv);
    } else if (msg_type == NetMsgType::BLOCKTXN) {
        ProcessBlockTxn(peer, node, recv);
    } else if (msg_type == NetMsgType::HEADERS) {
        if (IsLoadingBlocks()) {
            LogDebug(QDLog::NET, "Unexpected headers message received from peer %d\n", node.m_id);
            return true;
        }
        const uint64_t count{ReadCompactSize(recv)};
        if (count > static_cast<uint64_t>(m_options.headers_per_message)) {
            Misbehaving(peer, tfm::format("headers message size = %u", count));
            return true;
        }
        std::vector<CBlockHeader> headers(count);
        for (CBlockHeader& header : headers) {
            recv >> header;
            ReadCompactSize(recv); // the transaction count, always zero
        }
        ProcessHeadersMessage(node, peer, std::move(headers), /*from_compact_block=*/false);
        MaybeReportHeadersPresync();
    } else if (msg_type == NetMsgType::BLOCK) {
        ProcessBlock(peer, node, recv);
    } else if (msg_type == NetMsgType::TX) {
        ProcessTx(peer, node, recv);
    } else if (msg_type == NetMsgType::NOTFOUND) {
        ProcessNotFound(peer, recv);
    } else if (msg_type == NetMsgType::GETCFILTERS) {
        ProcessGetCFilters(node, peer, recv);
    } else if (msg_type == NetMsgType::GETCFHEADERS) {
        ProcessGetCFHeaders(node, peer, recv);
    } else if (msg_type == NetMsgType::GETCFCHECKPT) {
        ProcessGetCFCheckPt(node, peer, recv);
    } else {
        return false;
    }
    return true;
}

// Misbehaviour.

void PeerManagerImpl::Misbehaving(Peer& peer, const std::string& message)
{
    std::lock_guard lock{peer.m_discourage_mutex};
    peer.m_discourage = true;
    LogDebug(QDLog::NET, "Misbehaving: peer=%d%s\n", peer.m_id, message.empty() ? "" : ": " + message);
}

bool PeerManagerImpl::MaybeDiscourageAndDisconnect(CNode& node, Peer& peer)
{
    {
        std::lock_guard lock{peer.m_discourage_mutex};
        if (!peer.m_discourage) return false;
        peer.m_discourage = false;
    }
    if (NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::NoBan)) {
        LogWarning("Not punishing noban peer %d!", peer.m_id);
        return false;
    }
    if (node.m_connection_type == ConnectionType::MANUAL) {
        LogWarning("Not punishing manually connected peer %d!", peer.m_id);
        return false;
    }
    if (node.m_addr.IsLoopbackAddr()) {
        LogDebug(QDLog::NET, "Warning: disconnecting but not discouraging %s peer %d!\n",
                 node.m_inbound_via_onion ? "inbound onion" : "local", peer.m_id);
        node.m_disconnect_requested = true;
        return true;
    }
    LogDebug(QDLog::NET, "Disconnecting and discouraging peer %d!\n", peer.m_id);
    if (m_banman) m_banman->DiscourageAddress(node.m_addr);
    m_connman.DisconnectNode(static_cast<const CNetAddr&>(node.m_addr));
    return true;
}

void PeerManagerImpl::UnitTestMisbehaving(NodeId peer_id)
{
    PeerRef peer{GetPeerRef(peer_id)};
    CheckNonFatalOrThrow(peer != nullptr, "GetPeerRef(peer_id)", std::source_location::current());
    Misbehaving(*peer, "");
}

void PeerManagerImpl::MaybePunishNodeForBlock(NodeId id, const BlockValidationState& state, bool from_compact_block,
                                              const std::string& message)
{
    PeerRef peer{GetPeerRef(id)};
    bool punish{false};
    switch (state.GetResult()) {
    case BlockValidationResult::BLOCK_CONSENSUS:
    case BlockValidationResult::BLOCK_MUTATED:
        punish = !from_compact_block;
        break;
    case BlockValidationResult::BLOCK_PREVIOUSLY_INVALID:
        punish = !from_compact_block && peer && !peer->m_inbound;
        break;
    case BlockValidationResult::BLOCK_BAD_HEADER:
    case BlockValidationResult::BLOCK_PREV_INVALID:
    case BlockValidationResult::BLOCK_PREV_NOT_FOUND:
        punish = true;
        break;
    case BlockValidationResult::BLOCK_RESULT_NONE:
    case BlockValidationResult::BLOCK_TIME_TOO_NEW:
    case BlockValidationResult::BLOCK_TOO_LITTLE_WORK:
        break;
    }
    if (punish && peer) {
        Misbehaving(*peer, message);
        return;
    }
    if (!message.empty()) LogDebug(QDLog::NET, "peer=%d: %s\n", id, message);
}

// Queries.

bool PeerManagerImpl::FillPeerStats(NodeId peer_id, PeerStateStats& stats) const
{
    {
        MutexLockScope lock{cs_main};
        const NodeSyncState* state{State(peer_id)};
        if (!state) return false;
        stats.sync_height = state->m_best_known_block ? state->m_best_known_block->nHeight : -1;
        stats.common_height = state->m_last_common_block ? state->m_last_common_block->nHeight : -1;
        stats.heights_in_flight.clear();
        for (const QueuedBlock& entry : state->m_blocks_in_flight) {
            if (entry.pindex) stats.heights_in_flight.push_back(entry.pindex->nHeight);
        }
    }
    PeerRef peer{GetPeerRef(peer_id)};
    if (!peer) return false;
    stats.their_services = peer->m_remote_services;
    stats.start_height = peer->m_start_height;
    const auto ping_sent_at{peer->m_ping_sent_at.load()};
    stats.ping_wait = peer->m_ping_nonce != 0 && ping_sent_at.count() != 0 ? NowMicros() - ping_sent_at
                                                                            : std::chrono::microseconds{0};
    if (TxRelayState* relay{peer->RelayStateOrNull()}) {
        {
            std::lock_guard lock{relay->m_bloom_filter_mutex};
            stats.relay_txs = relay->m_announce_txs;
        }
        stats.fee_filter_received = relay->m_peer_min_feerate;
        std::lock_guard lock{relay->m_tx_inventory_mutex};
        stats.last_inv_sequence = relay->m_last_inv_mempool_sequence;
        stats.inv_to_send = static_cast<uint32_t>(relay->m_inventory_to_announce.size());
    } else {
        stats.relay_txs = false;
        stats.fee_filter_received = 0;
        stats.inv_to_send = 0;
    }
    stats.addr_processed = peer->m_addr_accepted;
    stats.addr_rate_limited = peer->m_addr_dropped;
    stats.addr_relay_enabled = peer->m_addr_relay_on;
    {
        std::lock_guard lock{peer->m_presync_mutex};
        if (peer->m_low_work_sync) stats.presync_height = peer->m_low_work_sync->GetPresyncHeight();
    }
    stats.time_offset = peer->m_clock_offset;
    return true;
}

PeerManagerInfo PeerManagerImpl::GetManagerInfo() const
{
    return PeerManagerInfo{.median_outbound_time_offset = m_outbound_offsets.MedianOffset(),
                           .ignores_incoming_txs = m_options.blocks_only_mode};
}

ServiceFlags PeerManagerImpl::DesiredServiceFlags(ServiceFlags services) const
{
    if (services & NODE_NETWORK_LIMITED) {
        const int64_t depth{(NodeClock::Current() - m_tip_time.load().count()) /
                            m_chainparams.GetConsensus().nPowTargetSpacing};
        if (depth < 144) return static_cast<ServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS);
    }
    return static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS);
}

bool PeerManagerImpl::HasDesiredServices(NodeServiceFlags services)
{
    const ServiceFlags desired{DesiredServiceFlags(services)};
    return (services & desired) == desired;
}

void PeerManagerImpl::SetBestBlockInfo(int height, std::chrono::seconds time)
{
    m_tip_height = height;
    m_tip_time = time;
}

} // namespace peerman_detail

std::unique_ptr<PeerManager> PeerManager::Create(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                                 ChainstateManager& chainman, CTxMemPool* mempool,
                                                 node::Warnings& warnings, PeerManagerOptions opts)
{
    return std::make_unique<peerman_detail::PeerManagerImpl>(connman, addrman, banman, chainman, mempool, warnings,
                                                             opts);
}
