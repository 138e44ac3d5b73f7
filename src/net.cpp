/*
 * Runs the peer connections: it listens, admits or refuses peers, moves bytes through their
 * sockets and closes them down. The socket thread feeds received bytes to CNode, which queues
 * finished messages for the message thread; replies go through PushMessage and leave at once or
 * from the socket thread later. To end a connection, code sets m_disconnect_requested; the socket
 * thread then unlists the peer and deletes it once no snapshot counts it. m_peers_mutex guards the
 * peer list and is taken before a peer's own mutexes. Shutdown goes in the order interrupt, join,
 * stop.
 */
#include <net.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <logging/logging.h>
#include <netgroup.h>
#include <node/eviction.h>
#include <node/interface_ui.h>
#include <random/random.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/scheduler.h>
#include <util/strencodings.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include <netinet/in.h>
#include <netinet/tcp.h>

std::mutex g_msghand_mutex;
MessageCaptureHook g_message_capture_hook{WriteCaptureRecord};

namespace {
constexpr size_t MAX_BLOCK_RELAY_ONLY_ANCHORS{2};

fs::path AnchorsPath() { return g_option_store.DataDirectory() / "anchors.dat"; }

std::chrono::seconds NowSeconds() { return std::chrono::seconds{NodeClock::Current()}; }
std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

template <typename T>
void Shuffle(std::vector<T>& items)
{
    FastRandomContext rng;
    // Walks from the back and swaps each slot with one at or before it, which gives the possible
    // orders equal chances. With three items, slot 2 swaps with one of 0 to 2, then slot 1 with 0
    // or 1. Zero or one item is left alone.
    for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[rng.UniformBelow(uint64_t{i})]);
}

// Peer sockets are non-blocking; the flag keeps a send or receive from
// waiting on one whose mode was lost (a socket handed over by I2P or a test),
// since the caller holds the peer's locks.
constexpr int PEER_IO_NO_WAIT{MSG_DONTWAIT};

// How long a failed accept keeps the listening sockets unwatched.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{500};

// True for errors that leave the connection usable: the call could not finish now and can be tried
// again. Any other error makes ReceiveFromPeer and SocketSendData close the peer.
bool TransientSocketError(int err)
{
    return err == EWOULDBLOCK || err == EAGAIN || err == EMSGSIZE || err == EINTR || err == EINPROGRESS;
}
} // namespace

std::string ConnectionTypeName(ConnectionType type)
{
    // With no default label, a compiler that checks enum switches can point out a type added
    // without a name. The assertion is reached only by a value outside the listed ones.
    switch (type) {
    case ConnectionType::INBOUND: return "inbound";
    case ConnectionType::OUTBOUND_FULL_RELAY: return "outbound-full-relay";
    case ConnectionType::MANUAL: return "manual";
    case ConnectionType::FEELER: return "feeler";
    case ConnectionType::BLOCK_RELAY: return "block-relay-only";
    case ConnectionType::ADDR_FETCH: return "addr-fetch";
    case ConnectionType::PRIVATE_BROADCAST: return "private-broadcast";
    }
    Assert(!"unknown connection type");
    return {};
}

std::string TransportTypeName(TransportProtocolType type)
{
    switch (type) {
    case TransportProtocolType::DETECTING: return "detecting";
    case TransportProtocolType::V1: return "v1";
    case TransportProtocolType::V2: return "v2";
    }
    Assert(!"unknown transport type");
    return {};
}

// ---- Slot grants ----

SlotGrant::SlotGrant(SlotSemaphore& sem, bool try_only) : m_sem{&sem}
{
    // With try_only the grant can come out empty; otherwise the call blocks until a slot is free.
    // RaiseInterrupt releases extra slots so that a thread blocked here wakes at shutdown.
    if (try_only) {
        m_held = sem.try_acquire();
    } else {
        sem.acquire();
        m_held = true;
    }
}

// Clearing m_held in the source keeps one acquired slot from being released twice. m_sem is a
// plain pointer, so the semaphore must outlive the grants made from it.
SlotGrant::SlotGrant(SlotGrant&& other) noexcept : m_sem{other.m_sem}, m_held{other.m_held} { other.m_held = false; }

SlotGrant& SlotGrant::operator=(SlotGrant&& other) noexcept
{
    if (this != &other) {
        // The slot already held here goes back first, as overwriting it would lose it for good.
        // The self-check above keeps a self-move from giving up its own slot.
        Release();
        m_sem = other.m_sem;
        m_held = other.m_held;
        other.m_held = false;
    }
    return *this;
}

void SlotGrant::Release()
{
    if (!m_held) return;
    m_sem->release();
    m_held = false;
}

// ---- Peer records ----

std::unique_ptr<Transport> CreatePeerTransport(NodeId id, bool use_v2transport, bool inbound)
{
    // The side that opened the connection starts the V2 handshake, so initiator is the opposite of
    // inbound.
    if (use_v2transport) return std::make_unique<V2Transport>(id, /*initiator=*/!inbound);
    return std::make_unique<V1Transport>(id);
}

// Builds the record of one peer. An empty name falls back to the address text for m_peer_name,
// while m_dest_text keeps the name as given, even when empty, because a V1 retry in
// DisconnectNodes reuses it as the destination.
CNode::CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t netgroup_key, uint64_t local_nonce,
             const CService& bind_addr, const std::string& name, ConnectionType conn_type, bool inbound_onion,
             uint64_t local_net_key, CNodeOptions&& options)
    : m_msg_transport{CreatePeerTransport(id, options.use_v2transport, conn_type == ConnectionType::INBOUND)},
      m_permissions{options.permissions},
      m_socket{std::move(sock)},
      m_connected_time{NowSeconds()},
      m_conn_proxy{std::move(options.proxy)},
      m_i2p_sam_session{std::move(options.i2p_sam_session)},
      m_addr{addr},
      m_bind_addr{bind_addr},
      m_peer_name{name.empty() ? addr.FormatAddrPort() : name},
      m_dest_text{name},
      m_inbound_via_onion{inbound_onion},
      m_evict_first{options.evict_first},
      m_netgroup_key{netgroup_key},
      m_local_net_key{local_net_key},
      m_connection_type{conn_type},
      m_id{id},
      m_local_nonce{local_nonce},
      m_recv_queue_limit{options.recv_queue_limit}
{
    if (inbound_onion) Assert(conn_type == ConnectionType::INBOUND);
    // The counters exist from the start, so AcceptReceivedBytes only looks types up. A peer that
    // sends invented type names adds to the NET_MESSAGE_TYPE_OTHER entry and cannot make the map
    // grow.
    for (const std::string& type : KnownMessageTypes) mapRecvBytesPerMsgType[type] = 0;
    mapRecvBytesPerMsgType[NET_MESSAGE_TYPE_OTHER] = 0;
    if (g_log_ips) {
        LogDebug(QDLog::NET, "Added connection to %s peer=%d\n", m_peer_name, m_id);
    } else {
        LogDebug(QDLog::NET, "Added connection peer=%d\n", m_id);
    }
}

bool CNode::IsFullRelayOrManual() const
{
    switch (m_connection_type) {
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::MANUAL: return true;
    case ConnectionType::INBOUND:
    case ConnectionType::FEELER:
    case ConnectionType::BLOCK_RELAY:
    case ConnectionType::ADDR_FETCH:
    case ConnectionType::PRIVATE_BROADCAST: return false;
    }
    Assert(!"unknown connection type");
    return false;
}

// Feeds raw bytes to the transport and collects finished messages in m_recv_ready. One read may
// hold part of a message or several of them; complete tells the caller that at least one was
// finished. False means that the transport refused the stream, and ReceiveFromPeer then closes the
// peer.
bool CNode::AcceptReceivedBytes(std::span<const uint8_t> bytes, bool& complete)
{
    complete = false;
    const std::chrono::microseconds now{NowMicros()};
    std::lock_guard lock{m_recv_mutex};
    m_last_recv_time = std::chrono::duration_cast<std::chrono::seconds>(now);
    m_bytes_received += bytes.size();
    while (!bytes.empty()) {
        if (!m_msg_transport->ConsumeReceivedBytes(bytes)) return false;
        if (!m_msg_transport->HasCompleteMessage()) continue;
        bool reject{false};
        CNetMessage msg{m_msg_transport->GetReceivedMessage(now, reject)};
        // A rejected message costs only itself: its size is booked under the catch-all type and
        // reading goes on with the bytes after it, unlike after a failed ConsumeReceivedBytes.
        if (reject) {
            mapRecvBytesPerMsgType[NET_MESSAGE_TYPE_OTHER] += msg.m_wire_size;
            continue;
        }
        auto it{mapRecvBytesPerMsgType.find(msg.m_msg_type)};
        if (it == mapRecvBytesPerMsgType.end()) it = mapRecvBytesPerMsgType.find(NET_MESSAGE_TYPE_OTHER);
        Assert(it != mapRecvBytesPerMsgType.end());
        it->second += msg.m_wire_size;
        m_recv_ready.push_back(std::move(msg));
        complete = true;
    }
    return true;
}

void CNode::MarkReceivedForProcessing()
{
    size_t bytes{0};
    // The sum is taken before the splice empties m_recv_ready, and outside the queue lock.
    // ReceiveFromPeer calls this right after AcceptReceivedBytes on the same thread, so the list
    // does not change in between.
    for (const CNetMessage& msg : m_recv_ready) bytes += msg.MemoryUsage();
    std::lock_guard lock{m_process_queue_mutex};
    m_process_queue.splice(m_process_queue.end(), m_recv_ready);
    m_process_queue_bytes += bytes;
    // While the queue is over the limit, CollectWaitSockets stops asking for readable events and
    // the peer's data waits in the kernel. TakeNextMessage recomputes the flag as messages leave.
    // With a limit of 1000, a queue of 1000 bytes still reads on and 1001 pauses.
    m_recv_paused = m_process_queue_bytes > m_recv_queue_limit;
}

// Gives the oldest message and whether more are waiting, or nothing for an empty queue. The size
// taken off must equal the one MarkReceivedForProcessing added, so a message's MemoryUsage must
// not change while it is queued.
std::optional<std::pair<CNetMessage, bool>> CNode::TakeNextMessage()
{
    std::lock_guard lock{m_process_queue_mutex};
    if (m_process_queue.empty()) return std::nullopt;
    CNetMessage msg{std::move(m_process_queue.front())};
    m_process_queue.pop_front();
    m_process_queue_bytes -= msg.MemoryUsage();
    m_recv_paused = m_process_queue_bytes > m_recv_queue_limit;
    return std::make_pair(std::move(msg), !m_process_queue.empty());
}

// Sets the flag before the socket goes, so the record is picked up by DisconnectNodes, which
// deletes it after the last reference is gone. A second call finds m_socket empty and changes
// nothing more.
void CNode::CloseSocketDisconnect()
{
    m_disconnect_requested = true;
    std::lock_guard lock{m_socket_mutex};
    if (m_socket) {
        LogDebug(QDLog::NET, "Resetting socket for peer=%d%s", m_id, LogAddrSuffix(g_log_ips));
        m_socket.reset();
    }
}

std::string CNode::LogAddrSuffix(bool log_addr) const
{
    return log_addr ? tfm::format(" peeraddr=%s", m_addr.FormatAddrPort()) : std::string{};
}

std::string CNode::FormatDisconnectMessage(bool log_addr) const
{
    return tfm::format("disconnecting peer=%d%s", m_id, LogAddrSuffix(log_addr));
}

void CNode::RecordPingTime(std::chrono::microseconds rtt)
{
    m_last_ping_rtt = rtt;
    std::chrono::microseconds lowest{m_min_ping_rtt.load()};
    // A failed exchange reloads lowest, so the loop ends either with rtt stored or with a value at
    // or below it already in place, even if another thread updates the minimum meanwhile.
    while (rtt < lowest && !m_min_ping_rtt.compare_exchange_weak(lowest, rtt)) {
    }
}

void CNode::SetReportedLocalAddress(const CService& addr)
{
    std::lock_guard lock{m_local_addr_mutex};
    // The first report stands: a later one cannot move what we advertise.
    if (!m_local_addr_seen.IsValidAddress()) m_local_addr_seen = addr;
}

CService CNode::ReportedLocalAddress() const
{
    std::lock_guard lock{m_local_addr_mutex};
    return m_local_addr_seen;
}

void CNode::FillStats(NodeStatsRecord& stats) const
{
    // Each mutex is held for its own group of fields and dropped before the next, so the record is
    // not a picture of one instant: sent and received totals may be from slightly different
    // moments.
    stats.m_peer_id = m_id;
    stats.m_addr = m_addr;
    stats.m_bind_addr = m_bind_addr;
    // For a peer that came in through an onion listener, m_addr is the address seen on that local
    // connection and not its own, so the flag decides the network shown.
    stats.m_network = m_inbound_via_onion ? NET_ONION : m_addr.NetClass();
    stats.m_last_send_time = m_last_send_time;
    stats.m_last_recv_time = m_last_recv_time;
    stats.m_last_new_block_time = m_last_new_block_time;
    stats.m_last_new_tx_time = m_last_new_tx_time;
    stats.m_connected_time = m_connected_time;
    stats.m_peer_name = m_peer_name;
    stats.m_peer_version = m_peer_version;
    {
        std::lock_guard lock{m_user_agent_mutex};
        stats.m_user_agent = m_user_agent;
    }
    stats.m_inbound = IsInbound();
    stats.m_hb_compact_to = m_hb_compact_to;
    stats.m_hb_compact_from = m_hb_compact_from;
    {
        std::lock_guard lock{m_send_mutex};
        stats.mapSendBytesPerMsgType = mapSendBytesPerMsgType;
        stats.m_bytes_sent = m_bytes_sent;
    }
    {
        std::lock_guard lock{m_recv_mutex};
        stats.mapRecvBytesPerMsgType = mapRecvBytesPerMsgType;
        stats.m_bytes_received = m_bytes_received;
        const Transport::Info info{m_msg_transport->InfoSnapshot()};
        stats.m_transport_type = info.transport_type;
        stats.m_session_id_hex = info.session_id ? BytesToHex(std::span<const uint8_t>{info.session_id->begin(), info.session_id->size()}) : std::string{};
    }
    stats.m_permissions = m_permissions;
    stats.m_last_ping_rtt = m_last_ping_rtt;
    stats.m_min_ping_rtt = m_min_ping_rtt;
    const CService local{ReportedLocalAddress()};
    stats.m_local_addr_text = local.IsValidAddress() ? local.FormatAddrPort() : std::string{};
    stats.m_connection_type = m_connection_type;
}

// ---- Message capture ----

bool AppendCaptureRecord(const fs::path& capture_dir, const CAddress& addr, const std::string& msg_type,
                         std::span<const unsigned char> payload, bool incoming)
{
    // A capture file that cannot be written must not end the node: the
    // record is dropped and the reason logged.
    try {
        const int64_t now{NowMicros().count()};
        std::string dir_name{addr.FormatAddrPort()};
        // The text becomes a directory name, and ':' is not allowed in one on every platform:
        // host:port turns into host_port.
        std::ranges::replace(dir_name, ':', '_');
        const fs::path dir{capture_dir / fs::PathFromUtf8(dir_name)};
        fs::create_directories(dir);
        const fs::path path{dir / (incoming ? "msgs_recv.dat" : "msgs_sent.dat")};
        // Record layout: 8 bytes of time in microseconds, the type padded with zeros to 12 bytes,
        // 4 bytes of payload length, then the payload, with numbers lowest byte first. A "ping"
        // with 8 payload bytes has its name at offsets 8 to 11, zeros up to 19, 08 00 00 00 from
        // 20, and is 32 bytes long.
        std::vector<unsigned char> record(8 + P2PMessageHeader::MESSAGE_TYPE_SIZE + 4);
        for (int i = 0; i < 8; ++i) record[i] = static_cast<unsigned char>(static_cast<uint64_t>(now) >> (8 * i));
        std::copy_n(msg_type.begin(), std::min(msg_type.size(), P2PMessageHeader::MESSAGE_TYPE_SIZE), record.begin() + 8);
        const auto size{static_cast<uint32_t>(payload.size())};
        // The fixed index 20 is the 8 time bytes plus a type field of 12, so it must move if
        // either width changes. A size of 258 is stored as 02 01 00 00.
        for (int i = 0; i < 4; ++i) record[20 + i] = static_cast<unsigned char>(size >> (8 * i));
        record.insert(record.end(), payload.begin(), payload.end());

        // A FIFO left there must not hold the network thread for a reader.
        FILE* file{OpenRegularFileForAppend(path)};
        if (!file) {
            const int err{errno};
            throw std::runtime_error{tfm::format("cannot open %s: %s", fs::PathToUtf8(path), RegularDescriptorError(err))};
        }
        const bool written{std::fwrite(record.data(), 1, record.size(), file) == record.size()};
        // Buffered data may reach the file only in fclose, so its result counts as much as that of
        // fwrite. It is called even after a short write, as the file would otherwise stay open.
        const bool closed{std::fclose(file) == 0};
        if (!written || !closed) {
            throw std::runtime_error{
                tfm::format("Error closing %s after write, file contents are likely incomplete", fs::PathToUtf8(path))};
        }
        return true;
    } catch (const std::exception& e) {
        LogWarning("Message capture failed, record dropped: %s\n", e.what());
        return false;
    }
}

void WriteCaptureRecord(const CAddress& addr, const std::string& msg_type, std::span<const unsigned char> payload,
                        bool incoming)
{
    AppendCaptureRecord(g_option_store.DataDirectory() / "message_capture", addr, msg_type, payload, incoming);
}

// ---- The connection manager ----

CConnman::CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
                   const CChainParams& params, bool network_active, std::shared_ptr<CThreadInterrupt> interrupt)
    : m_address_manager{addrman}, m_netgroup_manager{netgroupman}, m_hash_seed0{seed0}, m_hash_seed1{seed1},
      m_net_interrupt{std::move(interrupt)}, m_network_params{params}
{
    SetTryNewOutboundPeer(false);
    ApplyOptions(Options{});
    SetNetworkActive(network_active);
}

CConnman::~CConnman()
{
    // The order matters: the threads end only after the interrupt, and StopNodes deletes peers
    // without looking at nRefCount, which is right only when no thread can still hold a snapshot.
    RaiseInterrupt();
    JoinThreads();
    StopNodes();
}

void CConnman::ApplyOptions(const Options& options)
{
    m_our_services = options.local_services;
    m_max_connections = options.max_connections;
    // Each limit takes from what the one before left over. If the full-relay cap were 8 and
    // m_max_connections 5, full relay would get 5 and block relay min(cap, 0) = 0.
    m_full_relay_limit = std::min(MAX_OUTBOUND_FULL_RELAY_CONNECTIONS, m_max_connections);
    m_block_relay_limit = std::min(MAX_BLOCK_RELAY_ONLY_CONNECTIONS, m_max_connections - m_full_relay_limit);
    m_automatic_outbound_limit = m_full_relay_limit + m_block_relay_limit + m_feeler_limit;
    // CreateNodeFromAcceptedSocket casts this limit to size_t, so it must not go negative: -1
    // would turn into a huge limit. Feelers can push the automatic total above m_max_connections,
    // which is when the clamp matters.
    m_inbound_limit = std::max(0, m_max_connections - m_automatic_outbound_limit);
    m_outbound_from_addrman = options.outbound_from_addrman;
    m_ui = options.ui;
    m_msgproc = options.msgproc;
    m_ban_manager = options.ban_manager;
    m_write_failed = options.write_failed;
    m_send_buffer_limit = options.send_buffer_limit;
    m_receive_flood_limit = options.receive_flood_limit;
    m_connect_grace = options.connect_grace;
    {
        std::lock_guard lock{m_traffic_mutex};
        m_upload_target = options.upload_target;
    }
    m_inbound_whitelist = options.inbound_whitelist;
    m_outbound_whitelist = options.outbound_whitelist;
    {
        std::lock_guard lock{m_added_nodes_mutex};
        const bool v2{(m_our_services & NODE_P2P_V2) != 0};
        for (const std::string& node : options.added_nodes) m_added_node_list.push_back(AddedNodeEntry{node, v2});
    }
    m_onion_bind_addresses = options.onion_bind_addresses;
    m_implicit_forcerelay = options.implicit_forcerelay;
    m_implicit_relay = options.implicit_relay;
    m_capture_traffic = options.capture_traffic;
    m_dns_seed = options.dns_seed;
    m_force_dns_seed = options.force_dns_seed;
    m_fixed_seeds = options.fixed_seeds;
}

CConnman::Limits CConnman::ConnectionLimits() const
{
    return {m_max_connections, m_full_relay_limit, m_block_relay_limit, m_feeler_limit,
            m_automatic_outbound_limit, m_inbound_limit, m_manual_limit};
}

// Opens the listeners first, then prepares the seeds, anchors and slot semaphores that the threads
// rely on, and only then starts threads. ApplyOptions has to come before all this because its
// limits size the semaphores.
bool CConnman::Start(CScheduler& scheduler, const Options& options)
{
    ApplyOptions(options);
    if (g_listen && !BindAll(options)) {
        if (m_ui) {
            NodeUiSignals::ThreadSafeMessageBox(
                TranslateToBilingual("Failed to listen on any port. Use -listen=0 if you want this."), NodeUiSignals::StyleError);
        }
        return false;
    }
    Proxy i2p_proxy;
    if (LookupProxyForNetwork(NET_I2P, i2p_proxy) && options.accept_i2p_inbound) {
        m_i2p_listen_session = std::make_unique<i2p::sam::Session>(g_option_store.DataDirectory() / "i2p_private_key",
                                                                   i2p_proxy, m_net_interrupt);
    }
    std::vector<std::string> seed_nodes{options.seed_nodes};
    Shuffle(seed_nodes);
    // Recorded here because seed_nodes is moved into the opencon thread's lambda further down.
    m_seed_nodes_given = !seed_nodes.empty();
    if (m_outbound_from_addrman) {
        m_anchor_addresses = ReadAnchors(AnchorsPath(), &m_anchors_file_kept);
        if (m_anchor_addresses.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) m_anchor_addresses.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
        LogInfo("%i block-relay-only anchors will be tried for connections.\n", m_anchor_addresses.size());
    }
    if (m_ui) NodeUiSignals::InitMessage(TranslateLiteral("Starting network threads…"));
    if (!m_outbound_slots) {
        m_outbound_slots = std::make_unique<SlotSemaphore>(std::min(m_automatic_outbound_limit, m_max_connections));
    }
    m_addresses_loaded = true;
    if (!m_manual_slots) m_manual_slots = std::make_unique<SlotSemaphore>(m_manual_limit);
    // ThreadProcessMessages calls m_msgproc without a null check, so a start without a message
    // processor must not get past this point.
    Assert(m_msgproc);

    // A new start after an interrupt must not inherit it, nor should SOCKS5
    // dialogues stay refused for the rest of the process.
    m_net_interrupt->Clear();
    g_proxy_interrupt.Clear();
    m_msghand_interrupt = false;
    {
        std::lock_guard lock{m_msghand_mutex};
        m_msghand_wake = false;
    }

    m_thread_net = std::thread{&util::TraceThread, "net", [this] { ThreadSocketLoop(); }};
    if (m_dns_seed) {
        m_thread_dnsseed = std::thread{&util::TraceThread, "dnsseed", [this] { ThreadDNSAddressSeed(); }};
    } else {
        LogInfo("DNS seeding disabled\n");
    }
    m_thread_addcon = std::thread{&util::TraceThread, "addcon", [this] { ThreadAddedNodes(); }};
    if (m_outbound_from_addrman && !options.specified_outbound.empty()) {
        if (m_ui) {
            NodeUiSignals::ThreadSafeMessageBox(
                TranslateToBilingual("Cannot provide specific connections and have addrman find outgoing connections at the same time."),
                NodeUiSignals::StyleError);
        }
        return false;
    }
    if (m_outbound_from_addrman || !options.specified_outbound.empty()) {
        m_thread_opencon = std::thread{&util::TraceThread, "opencon",
                                       [this, connect = options.specified_outbound, seeds = std::move(seed_nodes)] {
                                           ThreadOpenConnections(connect, seeds);
                                       }};
    }
    m_thread_msghand = std::thread{&util::TraceThread, "msghand", [this] { ThreadProcessMessages(); }};
    if (m_i2p_listen_session) m_thread_i2paccept = std::thread{&util::TraceThread, "i2paccept", [this] { ThreadAcceptI2P(); }};
    if (options.private_broadcast) {
        m_thread_privbcast = std::thread{&util::TraceThread, "privbcast", [this] { ThreadPrivateBroadcast(); }};
    }
    // 900'000 ms is 15 minutes between saves; 86'400'000 ms below is one day. Both tasks capture
    // this, so the scheduler must no longer run them once the manager is destroyed.
    scheduler.scheduleEvery([this] { DumpAddresses(); }, std::chrono::milliseconds{900'000});
    if (m_netgroup_manager.HasAsmap()) {
        RunASMapHealthCheck();
        scheduler.scheduleEvery([this] { RunASMapHealthCheck(); }, std::chrono::milliseconds{86'400'000});
    }
    return true;
}

void CConnman::RaiseInterrupt()
{
    {
        // Setting the flag under the mutex keeps it from falling between the waiter's test and its
        // sleep, where the notification would be lost.
        std::lock_guard lock{m_msghand_mutex};
        m_msghand_interrupt = true;
    }
    m_msghand_cv.NotifyAll();
    m_net_interrupt->Trigger();
    g_proxy_interrupt.Trigger();
    // A thread blocked on a semaphore does not see the interrupt, so enough slots are handed out
    // to wake the waiters. These extra slots are not taken back; StopNodes destroys both
    // semaphores, and a later Start makes new ones of the right size.
    if (m_outbound_slots) m_outbound_slots->release(std::max(0, m_automatic_outbound_limit));
    if (m_manual_slots) m_manual_slots->release(m_manual_limit);
    m_pb_slots.release();
    AddPrivateBroadcastToOpen(1);
}

void CConnman::JoinThreads()
{
    for (std::thread* thread : {&m_thread_privbcast, &m_thread_i2paccept, &m_thread_msghand, &m_thread_opencon, &m_thread_addcon,
                                &m_thread_dnsseed, &m_thread_net}) {
        // A thread that was not started or was already joined is not joinable, so this may run
        // after an early return from Start and again from the destructor. RaiseInterrupt must come
        // first, or a join can wait without end.
        if (thread->joinable()) thread->join();
    }
}

void CConnman::StopNodes()
{
    // Set in Start after the listeners and anchors are dealt with, so a manager that did not get
    // that far leaves the saved files alone. Clearing it makes a second StopNodes, as from the
    // destructor, skip the saving.
    if (m_addresses_loaded) {
        DumpAddresses();
        m_addresses_loaded = false;
        if (m_outbound_from_addrman) {
            // Anchors are collected while m_peers still lists the connections; after the swap
            // below there would be none to save.
            std::vector<CAddress> anchors{BlockRelayPeerAddresses()};
            if (anchors.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) anchors.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
            std::error_code ec;
            if (m_anchors_file_kept && fs::symlink_status(AnchorsPath(), ec).type() != fs::file_type::not_found) {
                LogWarning("Anchors are not saved: %s could not be read at the start and is kept.", AnchorsPath());
            } else {
                DumpAnchors(AnchorsPath(), anchors);
            }
        }
    }
    std::vector<CNode*> peers;
    {
        std::lock_guard lock{m_peers_mutex};
        // The swap empties the shared list in one step, so the peers can be closed and finalized
        // without holding m_peers_mutex.
        peers.swap(m_peers);
    }
    for (CNode* node : peers) {
        LogDebug(QDLog::NET, "Stopping node, %s", node->FormatDisconnectMessage(g_log_ips));
        node->CloseSocketDisconnect();
        DeletePeer(node);
    }
    for (CNode* node : m_disconnected_peers) DeletePeer(node);
    m_disconnected_peers.clear();
    {
        // Waiting retries and peers own SlotGrants that point at the semaphores, so both are
        // cleared out before the two resets at the end.
        std::lock_guard lock{m_v1_retry_mutex};
        m_v1_retries.clear();
    }
    m_listen_sockets.clear();
    m_outbound_slots.reset();
    m_manual_slots.reset();
}

void CConnman::DumpAddresses()
{
    const SteadyTimePoint start{SteadyNow()};
    // The addresses learnt since the last write would be lost without a word.
    if (std::string error; !SavePeerAddresses(g_option_store, m_address_manager, &error) && m_write_failed) {
        m_write_failed(error);
    }
    LogDebug(QDLog::NET, "Flushed %d addresses to peers.dat  %dms\n", m_address_manager.Count(),
             std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow() - start).count());
}

std::vector<CAddress> CConnman::BlockRelayPeerAddresses() const
{
    std::vector<CAddress> out;
    std::lock_guard lock{m_peers_mutex};
    for (const CNode* node : m_peers) {
        if (node->m_connection_type == ConnectionType::BLOCK_RELAY) out.push_back(node->m_addr);
    }
    return out;
}

void CConnman::DeletePeer(CNode* node)
{
    // FinalizeNode needs the peer while it still exists; it is the counterpart of InitializePeer
    // in CreateNodeFromAcceptedSocket.
    if (m_msgproc) m_msgproc->FinalizeNode(*node);
    delete node;
}

SipHasher CConnman::PurposeHasher(uint64_t purpose) const
{
    SipHasher hasher{m_hash_seed0, m_hash_seed1};
    // Writing the purpose first gives each use its own family of hashes from the same two seeds,
    // so a nonce and a net group made from equal input do not coincide.
    hasher.WriteUint64(purpose);
    return hasher;
}

uint64_t CConnman::KeyedNetGroup(const CNetAddr& addr) const
{
    // Addresses of one group give the same number, which lets eviction compare groups without the
    // addresses. The number depends on the seeds, so it means nothing to a manager with other
    // seeds.
    const std::vector<unsigned char> group{m_netgroup_manager.ComputeGroupKey(addr)};
    return PurposeHasher(PURPOSE_NETGROUP).WriteBytes(group).Finalize();
}

uint32_t CConnman::MapToASN(const CNetAddr& addr) const { return m_netgroup_manager.LookupAutonomousSystem(addr); }

CConnman::PeerSnapshot::PeerSnapshot(CConnman& connman, bool shuffle)
{
    {
        // The copy and the counts are made under one lock. DisconnectNodes unlists under the same
        // mutex, so a peer is either counted here or not seen at all; once unlisted, no new
        // snapshot can raise its count.
        std::lock_guard lock{connman.m_peers_mutex};
        m_nodes = connman.m_peers;
        for (CNode* node : m_nodes) ++node->nRefCount;
    }
    // A single peer has one order: no random context is keyed for it.
    if (shuffle && m_nodes.size() > 1) Shuffle(m_nodes);
}

CConnman::PeerSnapshot::~PeerSnapshot()
{
    // From here on the peers must not be used through this snapshot: the socket thread may delete
    // an unlisted one as soon as its count reaches zero.
    for (CNode* node : m_nodes) --node->nRefCount;
}

// ---- Listening and inbound admission ----

bool CConnman::BindAll(const Options& options)
{
    // The first failed bind ends the list and makes Start fail. Onion addresses are bound without
    // being advertised; CreateNodeFromAcceptedSocket compares against them to recognise
    // connections that came through Tor.
    for (const CService& addr : options.bind_addresses) {
        if (!BindOne(addr, /*advertise=*/true, NetPermissionFlags::None)) return false;
    }
    for (const WhitebindEntry& entry : options.whitebinds) {
        if (!BindOne(entry.m_service, /*advertise=*/true, entry.m_flags)) return false;
    }
    for (const CService& addr : options.onion_bind_addresses) {
        if (!BindOne(addr, /*advertise=*/false, NetPermissionFlags::None)) return false;
    }
    // Any-addresses are not routable: the wildcard binds advertise nothing.
    if (options.bind_wildcard) {
        bilingual_str error;
        const uint16_t port{ChooseListenPort()};
        // The result for IPv6 is ignored because a host may lack it; only a failed IPv4 bind
        // counts. One port can serve both, since BindListenPort asks for IPV6_V6ONLY.
        BindListenPort(CService{*ResolveHost("::", false), port}, error, NetPermissionFlags::None);
        if (!BindListenPort(CService{*ResolveHost("0.0.0.0", false), port}, error, NetPermissionFlags::None)) {
            if (m_ui) NodeUiSignals::ThreadSafeMessageBox(error, NodeUiSignals::StyleError);
            return false;
        }
    }
    return true;
}

bool CConnman::BindOne(const CService& addr, bool advertise, NetPermissionFlags permissions)
{
    bilingual_str error;
    const CService mapped{MapIPv6FcToCJDNS(addr)};
    if (BindListenPort(mapped, error, permissions)) {
        // A noban whitebind is for trusted local peers, not for the world.
        if (mapped.IsPubliclyRoutable() && g_discover && advertise &&
            !NetPermissions::HasFlag(permissions, NetPermissionFlags::NoBan)) {
            AddLocal(mapped, LocalScore::Bound);
        }
        return true;
    }
    if (m_ui) NodeUiSignals::ThreadSafeMessageBox(error, NodeUiSignals::StyleError);
    return false;
}

// A false result leaves the text for the user in error. A true result can leave text there too,
// from a socket option that failed without ending the bind, so callers must go by the return
// value.
bool CConnman::BindListenPort(const CService& addr, bilingual_str& error, NetPermissionFlags permissions)
{
    const auto fail{[&](bilingual_str text) {
        error = std::move(text);
        LogError("%s\n", error.source_text);
        return false;
    }};
    sockaddr_storage storage{};
    size_t len{sizeof(storage)};
    if (!addr.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), len)) {
        return fail(BilingualFromString(tfm::format("Bind address family for %s not supported", addr.FormatAddrPort())));
    }
    std::unique_ptr<Sock> sock{g_socket_factory(addr.SocketFamily(), SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        return fail(BilingualFromString(
            tfm::format("Couldn't open socket for incoming connections (socket returned error %s)", SocketErrorText(errno))));
    }
    const int on{1};
    if (sock->SetOption(SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        error = BilingualFromString(tfm::format("Error setting SO_REUSEADDR on socket: %s, continuing anyway", SocketErrorText(errno)));
        LogInfo("%s\n", error.source_text);
    }
    // Without this option an IPv6 wildcard socket may also claim the port for IPv4, and the IPv4
    // bind that follows in BindAll would fail.
    if (addr.IsIPv6() && sock->SetOption(IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
        error = BilingualFromString(tfm::format("Error setting IPV6_V6ONLY on socket: %s, continuing anyway", SocketErrorText(errno)));
        LogInfo("%s\n", error.source_text);
    }
    if (sock->BindTo(reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(len)) != 0) {
        const int err{errno};
        if (err == EADDRINUSE) {
            return fail(FormatBilingual("Unable to bind to %s on this computer. %s is probably already running.",
                                        addr.FormatAddrPort(), "Zolta Core"));
        }
        return fail(FormatBilingual("Unable to bind to %s on this computer (bind returned error %s)", addr.FormatAddrPort(),
                                    SocketErrorText(err)));
    }
    LogInfo("Bound to %s\n", addr.FormatAddrPort());
    if (sock->ListenOn(SOMAXCONN) != 0) {
        return fail(FormatBilingual("Listening for incoming connections failed (listen returned error %s)", SocketErrorText(errno)));
    }
    m_listen_sockets.push_back(ListenSocket{std::shared_ptr<Sock>{std::move(sock)}, permissions});
    return true;
}

void CConnman::AcceptConnection(const ListenSocket& listen)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    std::unique_ptr<Sock> sock{listen.socket->AcceptConnection(reinterpret_cast<sockaddr*>(&storage), &len)};
    if (!sock) {
        const int err{errno};
        // The listener itself is fine in these cases: no connection is waiting, the call was
        // interrupted or the client gave up. No pause is needed.
        if (err == EWOULDBLOCK || err == EAGAIN || err == EINTR || err == ECONNABORTED) return;
        // Out of descriptors (or another lasting failure): the connection
        // waits in the backlog while the loop serves the peers it has. Said
        // once until an accept succeeds again.
        m_accept_paused_until = SteadyNow() + ACCEPT_PAUSE;
        if (!m_accept_failing) {
            LogWarning("Accepting inbound connections is paused: accept failed: %s", SocketErrorText(err));
            m_accept_failing = true;
        }
        return;
    }
    if (m_accept_failing) {
        LogInfo("Accepting inbound connections again");
        m_accept_failing = false;
    }
    CService peer_addr;
    if (!peer_addr.FromSockAddr(reinterpret_cast<const sockaddr*>(&storage), len)) {
        LogWarning("Unknown socket family\n");
    } else {
        peer_addr = MapIPv6FcToCJDNS(peer_addr);
    }
    const CService local_addr{MapIPv6FcToCJDNS(GetBindAddress(*sock))};
    CreateNodeFromAcceptedSocket(std::move(sock), listen.bind_permissions, local_addr, peer_addr);
}

void CConnman::ThreadAcceptI2P()
{
    constexpr std::chrono::seconds FIRST_WAIT{1};
    constexpr std::chrono::seconds LONGEST_WAIT{300};
    std::optional<CService> advertised;
    std::chrono::seconds wait{FIRST_WAIT};
    // The wait grows by a second with each failure, 1, 2, 3 and so on up to 300, and only an
    // accepted connection sets it back to 1. Sleeping on the interrupt object lets shutdown end a
    // wait early.
    const auto back_off{[&] {
        m_net_interrupt->SleepFor(wait);
        if (wait < LONGEST_WAIT) wait += FIRST_WAIT;
    }};
    while (!m_net_interrupt->IsInterrupted()) {
        i2p::Connection conn;
        if (!m_i2p_listen_session->Listen(conn)) {
            // The link to the router is gone: so is our address there. The
            // one withdrawn is the one advertised, whatever a failed listen reports.
            if (advertised) {
                RemoveLocal(*advertised);
                advertised.reset();
            }
            back_off();
            continue;
        }
        // The address is announced once and remembered, so that repeated successful listens do not
        // add it again and a later failure withdraws exactly this one.
        if (!advertised) {
            AddLocal(conn.local_address, LocalScore::Manual);
            advertised = conn.local_address;
        }
        if (!m_i2p_listen_session->Accept(conn)) {
            back_off();
            continue;
        }
        CreateNodeFromAcceptedSocket(std::move(conn.stream_socket), NetPermissionFlags::None, conn.local_address,
                                     conn.remote_address);
        wait = FIRST_WAIT;
    }
}

// Flags of all matching subnets add up. Implicit is only a marker: it is cleared and replaced by
// Mempool and NoBan, plus the relay flags that the two settings allow. This happens after the loop
// because a matching entry may be what brings the marker in.
void CConnman::ApplyWhitelist(NetPermissionFlags& flags, const std::optional<CNetAddr>& addr,
                              const std::vector<WhitelistEntry>& whitelist) const
{
    if (addr) {
        for (const WhitelistEntry& entry : whitelist) {
            if (entry.m_subnet.Contains(*addr)) NetPermissions::AddFlag(flags, entry.m_flags);
        }
    }
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::Implicit)) {
        NetPermissions::ClearFlag(flags, NetPermissionFlags::Implicit);
        if (m_implicit_forcerelay) NetPermissions::AddFlag(flags, NetPermissionFlags::ForceRelay);
        if (m_implicit_relay) NetPermissions::AddFlag(flags, NetPermissionFlags::Relay);
        NetPermissions::AddFlag(flags, NetPermissionFlags::Mempool | NetPermissionFlags::NoBan);
    }
}

// Decides whether an accepted connection becomes a peer. On a return before the CNode is made,
// sock has not been moved from, so the connection closes when the caller's pointer goes away.
void CConnman::CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permissions,
                                            const CService& local_addr, const CService& peer_addr)
{
    const std::string peer_text{peer_addr.FormatAddrPort()};
    const bool onion{std::ranges::find(m_onion_bind_addresses, local_addr) != m_onion_bind_addresses.end()};
    // Connections through the onion listener show the address of the local Tor side, so a
    // whitelist entry for it would match them all. No address is passed for them, and just the
    // listener's own flags count.
    ApplyWhitelist(permissions, onion ? std::nullopt : std::optional<CNetAddr>{peer_addr}, m_inbound_whitelist);
    const size_t inbound{CountNodes(PeerDirection::In)};
    if (!m_network_active) {
        LogDebug(QDLog::NET, "connection from %s dropped: not accepting new connections\n", peer_text);
        return;
    }
    if (!sock->CanSelect()) {
        LogInfo("connection from %s dropped: non-selectable socket\n", peer_text);
        return;
    }
    const int on{1};
    if (sock->SetOption(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        LogDebug(QDLog::NET, "connection from %s: unable to set TCP_NODELAY, continuing anyway\n", peer_text);
    }
    // Read after ApplyWhitelist, so NoBan from a whitelist entry counts as well as one from the
    // listener. It exempts the peer from both the ban and the discouragement check.
    const bool noban{NetPermissions::HasFlag(permissions, NetPermissionFlags::NoBan)};
    if (m_ban_manager && m_ban_manager->IsAddressBanned(peer_addr) && !noban) {
        LogDebug(QDLog::NET, "connection from %s dropped (banned)\n", peer_text);
        return;
    }
    const bool discouraged{m_ban_manager && m_ban_manager->IsAddressDiscouraged(peer_addr)};
    // A discouraged peer may not take the last slot. With a limit of 10 and 9 inbound peers, 9 + 1
    // >= 10 drops it; with 8 it is let in, but evict_first marks it for a later eviction.
    if (!noban && inbound + 1 >= static_cast<size_t>(m_inbound_limit) && discouraged) {
        LogDebug(QDLog::NET, "connection from %s dropped (discouraged)\n", peer_text);
        return;
    }
    // Eviction only marks its victim, which stays in m_peers until the next DisconnectNodes, so
    // the number of peers may pass the limit for a moment.
    if (inbound >= static_cast<size_t>(m_inbound_limit) && !AttemptToEvictConnection()) {
        LogDebug(QDLog::NET, "failed to find an eviction candidate - connection dropped (full)\n");
        return;
    }
    const NodeId id{m_last_peer_id++};
    const uint64_t nonce{PurposeHasher(PURPOSE_LOCAL_NONCE).WriteUint64(static_cast<uint64_t>(id)).Finalize()};
    const std::vector<uint8_t> local_bytes{local_addr.AddrBytes()};
    // Hashes the network class with the local address and port: peers of one network that came in
    // on the same local endpoint share this key.
    const uint64_t net_key{PurposeHasher(PURPOSE_NETWORK_KEY)
                               .WriteUint64(static_cast<uint64_t>(onion ? NET_ONION : peer_addr.NetClass()))
                               .WriteBytes(local_bytes)
                               .WriteUint64(local_addr.Port())
                               .Finalize()};
    CNodeOptions options;
    options.permissions = permissions;
    options.evict_first = discouraged;
    options.recv_queue_limit = m_receive_flood_limit;
    options.use_v2transport = (m_our_services & NODE_P2P_V2) != 0;
    CNode* node{new CNode{id, std::shared_ptr<Sock>{std::move(sock)}, CAddress{peer_addr, NODE_NONE}, KeyedNetGroup(peer_addr),
                          nonce, local_addr, "", ConnectionType::INBOUND, onion, net_key, std::move(options)}};
    // This first count stands for the place in m_peers; DisconnectNodes takes it back when it
    // unlists the peer.
    ++node->nRefCount;
    // Must come before the peer is listed: once it is in m_peers, the message thread may pick it
    // up and call ProcessMessages for it.
    if (m_msgproc) m_msgproc->InitializePeer(*node, m_our_services);
    {
        std::lock_guard lock{m_peers_mutex};
        m_peers.push_back(node);
    }
    LogDebug(QDLog::NET, "connection from %s accepted\n", peer_text);
    MixEventEntropy(static_cast<uint32_t>(id));
}

// ---- The socket loop ----

void CConnman::ThreadSocketLoop()
{
    while (!m_net_interrupt->IsInterrupted()) {
        DisconnectNodes();
        ReportPeerCount();
        ServiceSockets();
    }
}

void CConnman::ReportPeerCount()
{
    size_t count;
    {
        std::lock_guard lock{m_peers_mutex};
        count = m_peers.size();
    }
    if (count == m_last_peer_count) return;
    m_last_peer_count = static_cast<unsigned>(count);
    if (m_ui) NodeUiSignals::PeerCountChanged(static_cast<int>(count));
}

void CConnman::ServiceSockets()
{
    constexpr std::chrono::milliseconds SELECT_TIMEOUT{50};
    // The snapshot keeps its peers alive for the whole pass, even if another thread marks them for
    // closing meanwhile.
    PeerSnapshot snapshot{*this, /*shuffle=*/false};
    Sock::SocketEventMap events{CollectWaitSockets(snapshot.Nodes())};
    // With no socket to wait for, or after a failed wait, the sleep keeps the loop from spinning.
    if (events.empty() || !events.begin()->first->WaitForMany(SELECT_TIMEOUT, events)) {
        m_net_interrupt->SleepFor(SELECT_TIMEOUT);
    }
    SocketHandlerConnected(snapshot.Nodes(), events);
    ServiceListenSockets(events);
}

void CConnman::ServiceListenSockets(const Sock::SocketEventMap& events)
{
    for (const ListenSocket& listen : m_listen_sockets) {
        if (m_net_interrupt->IsInterrupted()) return;
        const auto it{events.find(listen.socket)};
        if (it != events.end() && (it->second.ready & Sock::EV_RECV)) AcceptConnection(listen);
    }
}

Sock::SocketEventMap CConnman::CollectWaitSockets(const std::vector<CNode*>& nodes)
{
    Sock::SocketEventMap events;
    if (SteadyNow() >= m_accept_paused_until) {
        for (const ListenSocket& listen : m_listen_sockets) events.emplace(listen.socket, Sock::Events{Sock::EV_RECV});
    }
    for (CNode* node : nodes) {
        const bool want_recv{!node->m_recv_paused};
        bool want_send;
        {
            std::lock_guard lock{node->m_send_mutex};
            const Transport::SendChunk chunk{node->m_msg_transport->PeekBytesToSend(!node->m_send_queue.empty())};
            // more can be true without bytes at hand, when a queued message has yet to be loaded
            // into the transport. The socket must be watched then as well, or that message would
            // stay in the queue.
            want_send = !chunk.bytes.empty() || chunk.more;
        }
        if (!want_recv && !want_send) continue;
        std::lock_guard lock{node->m_socket_mutex};
        if (!node->m_socket) continue;
        const Sock::Event wanted{static_cast<Sock::Event>((want_send ? Sock::EV_SEND : 0) | (want_recv ? Sock::EV_RECV : 0))};
        events.emplace(node->m_socket, Sock::Events{wanted});
    }
    return events;
}

void CConnman::SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::SocketEventMap& events)
{
    const std::chrono::microseconds now{NowMicros()};
    for (CNode* node : nodes) {
        if (m_net_interrupt->IsInterrupted()) return;
        bool readable{false}, writable{false}, failed{false};
        {
            std::lock_guard lock{node->m_socket_mutex};
            if (!node->m_socket) continue;
            const auto it{events.find(node->m_socket)};
            // A paused peer with nothing to send was not waited for and is missing from events.
            // Its flags stay false, but it still gets the inactivity check below.
            if (it != events.end()) {
                readable = it->second.ready & Sock::EV_RECV;
                writable = it->second.ready & Sock::EV_SEND;
                failed = it->second.ready & Sock::EV_ERR;
            }
        }
        if (writable) {
            std::pair<size_t, bool> sent;
            {
                std::lock_guard lock{node->m_send_mutex};
                sent = SocketSendData(*node);
            }
            if (sent.first > 0) {
                AddBytesSent(sent.first);
                if (sent.second) readable = false; // the socket is full: send first
            }
        }
        // A socket error is handled by a read too: Recv then reports the cause, and
        // ReceiveFromPeer logs it and closes the peer.
        if (readable || failed) ReceiveFromPeer(*node);
        if (InactivityCheck(*node, now)) node->m_disconnect_requested = true;
    }
}

void CConnman::ReceiveFromPeer(CNode& node)
{
    // One buffer serves the peers in turn, which works because these reads happen one after
    // another on the socket thread.
    std::vector<uint8_t>& buffer{m_recv_buffer};
    ssize_t n;
    int err{0};
    {
        std::lock_guard lock{node.m_socket_mutex};
        if (!node.m_socket) return;
        n = node.m_socket->Recv(buffer.data(), buffer.size(), PEER_IO_NO_WAIT);
        if (n < 0) err = errno;
    }
    if (n > 0) {
        bool complete{false};
        if (!node.AcceptReceivedBytes(std::span{buffer.data(), static_cast<size_t>(n)}, complete)) {
            LogDebug(QDLog::NET, "receiving message bytes failed, %s\n", node.FormatDisconnectMessage(g_log_ips));
            node.CloseSocketDisconnect();
        }
        m_bytes_received_total += static_cast<uint64_t>(n);
        if (complete) {
            node.MarkReceivedForProcessing();
            WakeMsghand();
        }
    } else if (n == 0) {
        // A read of zero bytes is the peer's orderly close. The flag test keeps the log quiet when
        // the disconnect was already asked for on our side.
        if (!node.m_disconnect_requested) {
            LogDebug(QDLog::NET, "socket closed, %s\n", node.FormatDisconnectMessage(g_log_ips));
        }
        node.CloseSocketDisconnect();
    } else if (!TransientSocketError(err)) {
        if (!node.m_disconnect_requested) {
            LogDebug(QDLog::NET, "socket recv error, %s: %s\n", node.FormatDisconnectMessage(g_log_ips), SocketErrorText(err));
        }
        node.CloseSocketDisconnect();
    }
}

bool CConnman::PastConnectGrace(const CNode& node, std::chrono::microseconds now) const
{
    return node.m_connected_time + m_connect_grace < now;
}

bool CConnman::InactivityCheck(const CNode& node, std::chrono::microseconds now) const
{
    if (!PastConnectGrace(node, now)) return false;
    const std::chrono::seconds last_send{node.m_last_send_time.load()};
    const std::chrono::seconds last_recv{node.m_last_recv_time.load()};
    // Zero means that nothing has gone in that direction yet. Testing this first keeps the
    // timeouts below from measuring an interval that starts at the epoch.
    if (last_send.count() == 0 || last_recv.count() == 0) {
        LogDebug(QDLog::NET, "socket no message in first %i seconds%s%s, %s\n", m_connect_grace.count(),
                 last_recv.count() == 0 ? ", never received from peer" : "",
                 last_send.count() == 0 ? ", never sent to peer" : "", node.FormatDisconnectMessage(g_log_ips));
        return true;
    }
    if (now > last_send + TIMEOUT_INTERVAL) {
        LogDebug(QDLog::NET, "socket sending timeout: %is, %s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - last_send).count(), node.FormatDisconnectMessage(g_log_ips));
        return true;
    }
    if (now > last_recv + TIMEOUT_INTERVAL) {
        LogDebug(QDLog::NET, "socket receive timeout: %is, %s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - last_recv).count(), node.FormatDisconnectMessage(g_log_ips));
        return true;
    }
    // Bytes went both ways, yet the grace period ended without a finished handshake. DETECTING
    // means that the transport has not settled on a protocol; it changes only the log text, not
    // the result.
    if (!node.m_handshake_done) {
        if (node.m_msg_transport->InfoSnapshot().transport_type == TransportProtocolType::DETECTING) {
            LogDebug(QDLog::NET, "V2 handshake timeout, %s\n", node.FormatDisconnectMessage(g_log_ips));
        } else {
            LogDebug(QDLog::NET, "version handshake timeout, %s\n", node.FormatDisconnectMessage(g_log_ips));
        }
        return true;
    }
    return false;
}

// Works in two steps: marked peers leave m_peers at once, but are deleted only when their count
// has dropped to zero, which may take until a later pass if the message thread still holds a
// snapshot.
void CConnman::DisconnectNodes()
{
    std::list<V1RetryEntry> retries;
    {
        std::lock_guard lock{m_peers_mutex};
        const bool network_active{m_network_active};
        if (!network_active) {
            for (CNode* node : m_peers) {
                if (node->m_disconnect_requested) continue;
                LogDebug(QDLog::NET, "Network not active, %s\n", node->FormatDisconnectMessage(g_log_ips));
                node->m_disconnect_requested = true;
            }
        }
        // The loop walks a copy because erasing from m_peers would invalidate the iterators of a
        // loop over it.
        const std::vector<CNode*> peers{m_peers};
        for (CNode* node : peers) {
            if (!node->m_disconnect_requested) continue;
            m_peers.erase(std::ranges::find(m_peers, node));
            // The slot moves into the retry entry, so the V1 attempt keeps the place of the failed
            // V2 one, and the Release below then finds nothing held. While the network is inactive
            // no retry is noted.
            if (network_active && node->m_msg_transport->CanRetryAsV1()) {
                LogDebug(QDLog::NET, "retrying with v1 transport protocol for peer=%d\n", node->m_id);
                retries.push_back(V1RetryEntry{node->m_conn_proxy, node->m_addr, std::move(node->m_slot_grant),
                                               node->m_dest_text, node->m_connection_type, false});
            }
            node->m_slot_grant.Release();
            node->CloseSocketDisconnect();
            if (node->IsFullRelayOrManual()) --m_outbound_per_network[node->m_addr.RoutableNetwork()];
            --node->nRefCount;
            m_disconnected_peers.push_back(node);
        }
    }
    for (auto it = m_disconnected_peers.begin(); it != m_disconnected_peers.end();) {
        CNode* node{*it};
        Assert(node->nRefCount >= 0);
        if (node->nRefCount == 0) {
            it = m_disconnected_peers.erase(it);
            DeletePeer(node);
        } else {
            ++it;
        }
    }
    // The new entries are spliced in after m_peers_mutex has been released, so the two locks are
    // not held together.
    std::lock_guard lock{m_v1_retry_mutex};
    m_v1_retries.splice(m_v1_retries.end(), retries);
}

// ---- The send path ----

void CConnman::PushMessage(CNode& node, CSerializedNetMsg&& msg)
{
    const std::string type{msg.m_msg_type};
    // A private broadcast connection lets through just the five types listed here. Anything else
    // is dropped whatever the caller asked for, and the caller is not told.
    if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST &&
        !(type == NetMsgType::VERSION || type == NetMsgType::VERACK || type == NetMsgType::INV ||
          type == NetMsgType::TX || type == NetMsgType::PING)) {
        LogDebug(QDLog::PRIVATEBROADCAST, "Omitting send of message '%s', peer=%d%s", type, node.m_id,
                 node.LogAddrSuffix(g_log_ips));
        return;
    }
    // Sending VERACK to a Tor peer that we connected to means that its VERSION has arrived, which
    // shows that Tor connections work.
    if (!m_pb_tor_ok && type == NetMsgType::VERACK && !node.IsInbound() && node.m_addr.IsTor()) m_pb_tor_ok = true;
    LogDebug(QDLog::NET, "sending %s (%d bytes) peer=%d\n", type, msg.m_bytes.size(), node.m_id);
    if (m_capture_traffic) g_message_capture_hook(node.m_addr, type, msg.m_bytes, /*incoming=*/false);

    size_t written{0};
    {
        std::lock_guard lock{node.m_send_mutex};
        // Asked as if a message were waiting, so more tells whether the transport could send one
        // now. It can be false while a V2 handshake is unfinished, and trying to send at once
        // would then be pointless.
        const Transport::SendChunk chunk{node.m_msg_transport->PeekBytesToSend(/*have_next_message=*/true)};
        const bool queue_was_empty{chunk.bytes.empty() && node.m_send_queue.empty()};
        const bool more{chunk.more};
        node.m_send_memusage += msg.MemoryUsage();
        // A message over the limit is still queued; only the flag changes. SocketSendData
        // recomputes it as memory is freed.
        if (node.m_send_memusage + node.m_msg_transport->SendBufferUsage() > m_send_buffer_limit) node.m_send_paused = true;
        node.m_send_queue.push_back(std::move(msg));
        // Sending right away spares a trip through the socket loop. It is done only when nothing
        // was waiting; otherwise earlier data is still pending and the socket thread carries on
        // with it.
        if (queue_was_empty && more) written = SocketSendData(node).first;
    }
    if (written > 0) AddBytesSent(written);
}

// Writes as much as the socket takes, loading queued messages into the transport one by one, and
// returns the bytes written and whether some are left over. Both callers hold the peer's
// m_send_mutex, which keeps their writes from mixing.
std::pair<size_t, bool> CConnman::SocketSendData(CNode& node)
{
    auto it{node.m_send_queue.begin()};
    size_t written{0};
    bool data_left{false};
    bool held{false}; // the last bytes written were marked as followed by more
    for (;;) {
        if (it != node.m_send_queue.end()) {
            // Measured first, since QueueMessageToSend may empty the message it accepts, and the
            // amount taken off must equal what PushMessage added.
            const size_t usage{it->MemoryUsage()};
            // A refusal means that the transport cannot take a message yet; the same one is
            // offered again in the next round.
            if (node.m_msg_transport->QueueMessageToSend(*it)) {
                node.m_send_memusage -= usage;
                ++it;
            }
        }
        const Transport::SendChunk chunk{node.m_msg_transport->PeekBytesToSend(it != node.m_send_queue.end())};
        data_left = !chunk.bytes.empty();
        if (!data_left) break;
        // The transport's bytes that it says are followed by more (a header
        // before its payload, a message before the next) are sent marked so,
        // and go out together with what follows instead of a packet each.
        const int more_flag{chunk.more ? SEND_MORE_FOLLOWS : 0};
        ssize_t n;
        int err{0};
        {
            std::lock_guard lock{node.m_socket_mutex};
            if (!node.m_socket) break;
            n = node.m_socket->Send(chunk.bytes.data(), chunk.bytes.size(), more_flag | PEER_IO_NO_WAIT);
            if (n < 0) err = errno;
        }
        if (n > 0) {
            held = more_flag != 0;
            node.m_last_send_time = NowSeconds();
            node.m_bytes_sent += static_cast<uint64_t>(n);
            const std::string type{chunk.msg_type};
            const size_t chunk_size{chunk.bytes.size()};
            node.m_msg_transport->MarkBytesSent(static_cast<size_t>(n));
            if (!type.empty()) node.mapSendBytesPerMsgType[type] += static_cast<uint64_t>(n);
            written += static_cast<size_t>(n);
            // After a short write the socket has no room left, so the rest waits until it becomes
            // writable again.
            if (static_cast<size_t>(n) < chunk_size) break;
        } else {
            if (n < 0 && !TransientSocketError(err)) {
                LogDebug(QDLog::NET, "socket send error, %s: %s\n", node.FormatDisconnectMessage(g_log_ips), SocketErrorText(err));
                // The socket lock has been released by now, as CloseSocketDisconnect takes it
                // itself.
                node.CloseSocketDisconnect();
            }
            break;
        }
    }
    if (held) {
        // What was to follow did not go out in this call (a full socket): the
        // held bytes go now. Setting TCP_NODELAY sends what the kernel holds.
        const int on{1};
        std::lock_guard lock{node.m_socket_mutex};
        if (node.m_socket) node.m_socket->SetOption(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    node.m_send_paused = node.m_send_memusage + node.m_msg_transport->SendBufferUsage() > m_send_buffer_limit;
    // Each message handed to the transport took its own usage off the sum, so an empty queue must
    // leave it at zero.
    if (it == node.m_send_queue.end()) Assert(node.m_send_memusage == 0);
    node.m_send_queue.erase(node.m_send_queue.begin(), it);
    return {written, data_left};
}

// ---- Traffic totals ----

void CConnman::AddBytesSent(uint64_t n)
{
    const std::chrono::seconds now{NowSeconds()};
    std::lock_guard lock{m_traffic_mutex};
    m_bytes_sent_total += n;
    // While m_cycle_start is zero, the first send opens a cycle. Later cycles begin with the first
    // send after the old one has run out, not at fixed times.
    if (m_cycle_start + UPLOAD_CYCLE_LENGTH < now) {
        m_cycle_start = now;
        m_cycle_bytes_sent = 0;
    }
    m_cycle_bytes_sent += n;
}

uint64_t CConnman::BytesSentTotal() const
{
    std::lock_guard lock{m_traffic_mutex};
    return m_bytes_sent_total;
}

uint64_t CConnman::UploadTarget() const
{
    std::lock_guard lock{m_traffic_mutex};
    return m_upload_target;
}

// The caller must hold m_traffic_mutex; this form lets IsOutboundLimitReached read the time and
// the byte count under one lock. The result is zero without a target, a full cycle before the
// first send, and zero again once the cycle has run out.
std::chrono::seconds CConnman::UploadCycleTimeLeftLocked(std::chrono::seconds now) const
{
    if (m_upload_target == 0) return std::chrono::seconds{0};
    if (m_cycle_start.count() == 0) return UPLOAD_CYCLE_LENGTH;
    const std::chrono::seconds left{m_cycle_start + UPLOAD_CYCLE_LENGTH - now};
    return std::max(left, std::chrono::seconds{0});
}

std::chrono::seconds CConnman::UploadCycleTimeLeft() const
{
    const std::chrono::seconds now{NowSeconds()};
    std::lock_guard lock{m_traffic_mutex};
    return UploadCycleTimeLeftLocked(now);
}

// Zero has two meanings here, no target or a target used up; IsOutboundLimitReached tells them
// apart. The comparison avoids an unsigned wrap when more than the target was sent.
uint64_t CConnman::UploadBytesLeft() const
{
    std::lock_guard lock{m_traffic_mutex};
    if (m_upload_target == 0) return 0;
    return m_upload_target > m_cycle_bytes_sent ? m_upload_target - m_cycle_bytes_sent : 0;
}

bool CConnman::IsOutboundLimitReached(bool keep_buffer) const
{
    const std::chrono::seconds now{NowSeconds()};
    std::lock_guard lock{m_traffic_mutex};
    if (m_upload_target == 0) return false;
    if (keep_buffer) {
        // Sets aside one maximum-size message for each full 600 seconds left: 7200 seconds set
        // aside 12 of them, 599 seconds none.
        const uint64_t buffer{static_cast<uint64_t>(UploadCycleTimeLeftLocked(now).count() / 600) * MAX_PROTOCOL_MESSAGE_LENGTH};
        // The first test keeps the subtraction from wrapping. With a target of 100 and a buffer of
        // 30 the limit is reached at 70 bytes sent; with a buffer of 120 it counts as reached at
        // once.
        return buffer >= m_upload_target || m_cycle_bytes_sent >= m_upload_target - buffer;
    }
    return m_cycle_bytes_sent >= m_upload_target;
}

// ---- The message handler ----

void CConnman::ThreadProcessMessages()
{
    while (!m_msghand_interrupt) {
        bool more_work{false};
        {
            // Held per pass, not for the thread's life: two managers in one
            // process (tests) then take turns instead of one starving.
            std::lock_guard processing{g_msghand_mutex};
            PeerSnapshot snapshot{*this, /*shuffle=*/true};
            for (CNode* node : snapshot.Nodes()) {
                if (node->m_disconnect_requested) continue;
                const bool more{m_msgproc->ProcessMessages(*node, m_msghand_interrupt)};
                // A peer whose send side is paused does not count as pending work. Otherwise the
                // loop would skip its wait again and again while that peer's replies cannot leave.
                if (more && !node->m_send_paused) more_work = true;
                if (m_msghand_interrupt) return;
                m_msgproc->SendMessages(*node);
                if (m_msghand_interrupt) return;
            }
        }
        std::unique_lock lock{m_msghand_mutex};
        if (!more_work) {
            m_msghand_cv.WaitUntil(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds{100},
                                   [this] { return m_msghand_wake || m_msghand_interrupt; });
        }
        // Cleared under the mutex before the next pass looks at the queues, so a wake-up that
        // arrives during that pass sets it again and is not lost.
        m_msghand_wake = false;
    }
}

void CConnman::WakeMsghand()
{
    {
        std::lock_guard lock{m_msghand_mutex};
        m_msghand_wake = true;
    }
    m_msghand_cv.NotifyOne();
}

bool CConnman::IsFullyConnected(const CNode* node)
{
    return node && node->m_handshake_done && !node->m_disconnect_requested;
}

// func runs with m_peers_mutex held, which keeps the peer listed meanwhile but makes other users
// of the list wait. The result is false for an unknown id, for a peer that is not fully connected,
// and when func itself returns false.
bool CConnman::ForNodeWithId(NodeId id, const std::function<bool(CNode&)>& func)
{
    std::lock_guard lock{m_peers_mutex};
    const auto it{std::ranges::find_if(m_peers, [&](const CNode* node) { return node->m_id == id; })};
    return it != m_peers.end() && IsFullyConnected(*it) && func(**it);
}

void CConnman::ForEachConnectedNode(const std::function<void(CNode&)>& func)
{
    std::lock_guard lock{m_peers_mutex};
    for (CNode* node : m_peers) {
        if (IsFullyConnected(node)) func(*node);
    }
}

// Like the other overloads, it only marks peers; DisconnectNodes on the socket thread closes and
// removes them. The loop does not stop at the first hit, since a subnet can match several peers.
bool CConnman::DisconnectNode(const CSubNet& subnet)
{
    bool marked{false};
    std::lock_guard lock{m_peers_mutex};
    for (CNode* node : m_peers) {
        if (!subnet.Contains(node->m_addr)) continue;
        LogDebug(QDLog::NET, "disconnect by subnet%s match, %s",
                 g_log_ips ? tfm::format("=%s", subnet.FormatSubnet()) : std::string{}, node->FormatDisconnectMessage(g_log_ips));
        node->m_disconnect_requested = true;
        marked = true;
    }
    return marked;
}

// The address is treated as a subnet holding just itself, so peers on different ports of that
// address are all marked.
bool CConnman::DisconnectNode(const CNetAddr& addr) { return DisconnectNode(CSubNet{addr}); }

bool CConnman::DisconnectNode(const std::string& peer_name)
{
    std::lock_guard lock{m_peers_mutex};
    const auto it{std::ranges::find_if(m_peers, [&](const CNode* node) { return node->m_peer_name == peer_name; })};
    if (it == m_peers.end()) return false;
    LogDebug(QDLog::NET, "disconnect by address%s match, %s", g_log_ips ? tfm::format("=%s", peer_name) : std::string{},
             (*it)->FormatDisconnectMessage(g_log_ips));
    (*it)->m_disconnect_requested = true;
    return true;
}

bool CConnman::AttemptToEvictConnection()
{
    std::vector<NodeEvictionCandidate> candidates;
    {
        std::lock_guard lock{m_peers_mutex};
        for (const CNode* node : m_peers) {
            // Peers already on their way out are no candidates, as choosing one would free no
            // further slot.
            if (node->m_disconnect_requested) continue;
            candidates.push_back({
                .peer_id = node->m_id,
                .connected_since = node->m_connected_time.count(),
                .min_ping = node->m_min_ping_rtt.load().count(),
                .last_block_at = node->m_last_new_block_time.load().count(),
                .last_tx_at = node->m_last_new_tx_time.load().count(),
                .wanted_services = node->m_has_desired_services,
                .relays_tx = node->m_relays_tx,
                .bloom_loaded = node->m_has_bloom_filter,
                .group_key = node->m_netgroup_key,
                .evict_first = node->m_evict_first,
                .loopback = node->m_addr.IsLoopbackAddr(),
                .net = node->m_inbound_via_onion ? NET_ONION : node->m_addr.NetClass(),
                .no_ban = NetPermissions::HasFlag(node->m_permissions, NetPermissionFlags::NoBan),
                .conn_kind = node->m_connection_type,
            });
        }
    }
    // The choice runs on the copy; the peer may be gone by the time it is made.
    const std::optional<int64_t> chosen{SelectNodeToEvict(std::move(candidates))};
    if (!chosen) return false;
    // The id is looked up again because the peer may have been unlisted and deleted while no lock
    // was held. A false result makes the caller drop the new connection.
    std::lock_guard lock{m_peers_mutex};
    const auto it{std::ranges::find_if(m_peers, [&](const CNode* node) { return node->m_id == *chosen; })};
    if (it == m_peers.end()) return false;
    LogDebug(QDLog::NET, "selected %s connection for eviction, %s", ConnectionTypeName((*it)->m_connection_type),
             (*it)->FormatDisconnectMessage(g_log_ips));
    (*it)->m_disconnect_requested = true;
    return true;
}

bool CConnman::DisconnectNode(NodeId id)
{
    std::lock_guard lock{m_peers_mutex};
    const auto it{std::ranges::find_if(m_peers, [&](const CNode* node) { return node->m_id == id; })};
    if (it == m_peers.end()) return false;
    LogDebug(QDLog::NET, "disconnect by id, %s", (*it)->FormatDisconnectMessage(g_log_ips));
    (*it)->m_disconnect_requested = true;
    return true;
}

void CConnman::SetNetworkActive(bool active)
{
    LogInfo("%s: %s\n", "SetNetworkActive", active ? 1 : 0);
    // Repeating the current value sends no signal. After a change to false, DisconnectNodes marks
    // the listed peers in its next pass and CreateNodeFromAcceptedSocket turns new ones away.
    if (m_network_active == active) return;
    m_network_active = active;
    if (m_ui) NodeUiSignals::NetworkActiveChanged(active);
}

void CConnman::AddLocalServices(NodeServiceFlags services)
{
    NodeServiceFlags current{m_our_services.load()};
    // A failed exchange reloads current, so bits that another thread changed meanwhile are kept.
    // Adding 8 to a current value of 1 stores 9.
    while (!m_our_services.compare_exchange_weak(current, static_cast<NodeServiceFlags>(current | services))) {}
}

void CConnman::RemoveLocalServices(NodeServiceFlags services)
{
    NodeServiceFlags current{m_our_services.load()};
    while (!m_our_services.compare_exchange_weak(current, static_cast<NodeServiceFlags>(current & ~services))) {}
}

void CConnman::SetTryNewOutboundPeer(bool flag)
{
    m_try_new_outbound = flag;
    LogDebug(QDLog::NET, "setting try another outbound peer=%s\n", flag ? "true" : "false");
}

size_t CConnman::CountNodes(PeerDirection direction) const
{
    std::lock_guard lock{m_peers_mutex};
    // Counts what is listed, including peers still in the handshake and peers marked for
    // disconnect but not yet removed.
    if (direction == PeerDirection::Both) return m_peers.size();
    return static_cast<size_t>(std::ranges::count_if(m_peers, [&](const CNode* node) {
        return HasDirection(direction, node->IsInbound() ? PeerDirection::In : PeerDirection::Out);
    }));
}

void CConnman::CollectNodeStats(std::vector<NodeStatsRecord>& records) const
{
    records.clear();
    // m_peers_mutex stays held while FillStats takes each peer's own mutexes, so code that holds
    // one of those must not go on to lock m_peers_mutex.
    std::lock_guard lock{m_peers_mutex};
    records.reserve(m_peers.size());
    for (const CNode* node : m_peers) {
        records.emplace_back();
        node->FillStats(records.back());
        records.back().m_mapped_as = MapToASN(node->m_addr);
    }
}

int CConnman::ExtraBlockRelayCount() const
{
    std::lock_guard lock{m_peers_mutex};
    const auto count{std::ranges::count_if(m_peers, [](const CNode* node) {
        return node->m_connection_type == ConnectionType::BLOCK_RELAY && IsFullyConnected(node);
    })};
    // Positive only above the limit: with a limit of 2, three connected peers give 1, and one peer
    // gives max(0, -1) = 0. Peers in the handshake or on their way out do not count.
    return std::max(0, static_cast<int>(count) - m_block_relay_limit);
}

int CConnman::ExtraFullRelayCount() const
{
    std::lock_guard lock{m_peers_mutex};
    const auto count{std::ranges::count_if(m_peers, [](const CNode* node) {
        return node->m_connection_type == ConnectionType::OUTBOUND_FULL_RELAY && IsFullyConnected(node);
    })};
    return std::max(0, static_cast<int>(count) - m_full_relay_limit);
}

// Reads a running counter instead of walking the peers. DisconnectNodes lowers it for full-relay
// and manual peers, so only these two types belong in it.
bool CConnman::HasSeveralOutboundOn(Network net) const { return m_outbound_per_network[net] > 1; }

bool CConnman::IsConnectedToIP(const CNetAddr& addr) const
{
    std::lock_guard lock{m_peers_mutex};
    // Converting to CNetAddr drops the port, so the address matches on any port, unlike in
    // IsConnectedToService.
    return std::ranges::any_of(m_peers, [&](const CNode* node) { return CNetAddr{node->m_addr} == addr; });
}

bool CConnman::IsConnectedToService(const CService& addr) const
{
    std::lock_guard lock{m_peers_mutex};
    return std::ranges::any_of(m_peers, [&](const CNode* node) { return CService{node->m_addr} == addr; });
}
