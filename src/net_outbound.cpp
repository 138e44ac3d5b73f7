// Opening outbound connections: the gate every kind passes, the connect
// itself, plain-transport retries, test connections and the "opencon" thread.

#include <net.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <logging/logging.h>
#include <net_local.h>
#include <netgroup.h>
#include <random/random.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <algorithm>

namespace {
using namespace std::chrono_literals;

constexpr auto PASS_PAUSE{500ms};
// These three are mean values: each next time is drawn from an exponential distribution, so
// feelers come 120 seconds apart on average, not at a fixed beat.
constexpr std::chrono::seconds FEELER_INTERVAL{120};
constexpr std::chrono::seconds EXTRA_BLOCK_RELAY_INTERVAL{300};
constexpr std::chrono::seconds EXTRA_NETWORK_PEER_INTERVAL{300};
constexpr std::chrono::seconds FIXED_SEED_DELAY{60};
constexpr std::chrono::seconds SEED_NODE_INTERVAL{10};
// With fewer full-relay peers than this, another seed node is queued, at most one per
// SEED_NODE_INTERVAL.
constexpr int SEED_NODES_BELOW_FULL_RELAY{2};
constexpr int MAX_TRIES_PER_PASS{100};
constexpr int64_t RECENT_TRY_SECONDS{600};
constexpr int RECENT_TRY_SKIP_TRIES{30};
constexpr int AVOIDED_PORT_SKIP_TRIES{50};
constexpr size_t ADDED_NODES_AVOIDED_UP_TO{24};
constexpr size_t MAX_CONNECT_CANDIDATES{256};
constexpr size_t MAX_SPARE_I2P_SESSIONS{10};

std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

std::string ProxyText(const Proxy& proxy)
{
    return proxy.m_is_local_socket ? proxy.m_local_socket_path : proxy.m_endpoint.FormatAddrPort();
}

bool IsPrivacyNetwork(const CNetAddr& addr) { return addr.IsTor() || addr.IsI2P() || addr.IsCJDNS(); }
} // namespace

// ---- The gate ----

bool CConnman::OpenPeerConnection(const CAddress& addr, bool count_failure, SlotGrant&& grant, const std::string& dest,
                                  ConnectionType conn_type, bool use_v2transport, const std::optional<Proxy>& proxy_override)
{
    Assert(conn_type != ConnectionType::INBOUND);
    if (m_net_interrupt->IsInterrupted() || !m_network_active) return false;
    // An empty dest means addr itself is the target, and it is checked against bans, our own
    // addresses and connected IPs. With a dest, addr is only a placeholder, so just the peer name
    // is compared here; ConnectNode later compares the resolved addresses with the connected
    // peers.
    if (dest.empty()) {
        if (m_ban_manager && (m_ban_manager->IsAddressDiscouraged(addr) || m_ban_manager->IsAddressBanned(addr))) return false;
        if (IsLocalAddress(addr) || IsConnectedToIP(addr)) return false;
    } else {
        std::lock_guard lock{m_peers_mutex};
        if (std::ranges::any_of(m_peers, [&](const CNode* node) { return node->m_peer_name == dest; })) return false;
    }
    CNode* node{ConnectNode(addr, dest, count_failure, conn_type, use_v2transport, proxy_override)};
    if (!node) return false;
    // Only a node that opened takes the slot. On each failure above, the grant stays with the
    // caller, which can reuse or release it.
    node->m_slot_grant = std::move(grant);
    // Must come before the push into m_peers: once the node is in that list other threads can find
    // it, and the message processor has to know it by then.
    if (m_msgproc) m_msgproc->InitializePeer(*node, m_our_services);
    std::lock_guard lock{m_peers_mutex};
    m_peers.push_back(node);
    // PickUnderservedNetwork reads these counts under the same mutex to find networks without a
    // full-relay or manual peer.
    if (node->IsFullRelayOrManual()) ++m_outbound_per_network[node->m_addr.RoutableNetwork()];
    return true;
}

// I2P destinations get port 0, everything else the chain's default. The added-node list and
// ConnectNode both use this, so an entry without a port is compared with the same port it is
// dialed on.
uint16_t CConnman::DefaultPortFor(const std::string& dest) const
{
    CNetAddr special;
    if (special.SetFromSpecialName(dest) && special.IsI2P()) return 0;
    return m_network_params.GetDefaultPort();
}

// Builds a list of candidates from addr or dest, tries them in order and wraps the first socket
// that opens in a node. Returns null when none opens, when the target is already connected or when
// a resolved address is invalid. The node comes back with one reference taken but is not yet in
// m_peers; the caller has to put it there.
CNode* CConnman::ConnectNode(CAddress addr, const std::string& dest, bool count_failure, ConnectionType conn_type,
                             bool use_v2transport, const std::optional<Proxy>& proxy_override)
{
    Assert(conn_type != ConnectionType::INBOUND);
    if (dest.empty()) {
        if (IsLocalAddress(addr)) return nullptr;
        if (IsConnectedToService(addr)) {
            LogInfo("Failed to open new connection to %s, already connected\n", addr.FormatAddrPort());
            return nullptr;
        }
    }
    LogDebug(QDLog::NET, "trying %s connection (%s) to %s, lastseen=%.1fhrs\n", use_v2transport ? "v2" : "v1",
             ConnectionTypeName(conn_type), dest.empty() ? addr.FormatAddrPort() : dest,
             dest.empty() ? (NodeClock::Current() - addr.m_time) / 3600.0 : 0.0);

    const uint16_t default_port{dest.empty() ? m_network_params.GetDefaultPort() : DefaultPortFor(dest)};
    std::vector<CAddress> candidates;
    if (!dest.empty()) {
        // With a host-name proxy set, names are not looked up locally, so no DNS query bypasses
        // the proxy. The result is then empty and the name itself goes to the proxy further down.
        std::vector<CService> resolved{ResolveServices(dest, default_port, g_allow_name_lookup && !HasHostNameProxy(),
                                                       MAX_CONNECT_CANDIDATES)};
        FastRandomContext rng;
        // Fisher-Yates shuffle, so each order is equally likely. With three addresses, index 2
        // swaps with one of 0 to 2, then index 1 with one of 0 to 1. Without it, the resolver's
        // order would decide which address is dialed first.
        for (size_t i = resolved.size(); i > 1; --i) std::swap(resolved[i - 1], resolved[rng.UniformBelow(uint64_t{i})]);
        for (const CService& service : resolved) {
            const CAddress candidate{MapIPv6FcToCJDNS(service), NODE_NONE};
            if (!candidate.IsValidAddress()) {
                LogDebug(QDLog::NET, "Resolver returned invalid address %s for %s\n", candidate.FormatAddrPort(), dest);
                return nullptr;
            }
            // One connected address is enough to give up the whole destination; trying the others
            // could open a second connection to the same node under another address.
            if (IsConnectedToService(candidate)) {
                LogInfo("Not opening a connection to %s, already connected to %s\n", dest, candidate.FormatAddrPort());
                return nullptr;
            }
            candidates.push_back(candidate);
        }
    }
    // A name that did not resolve keeps the invalid default: it may still go
    // to the host-name proxy below.
    if (candidates.empty()) candidates.push_back(addr);

    // Candidates are tried one at a time, and those after the first success are never dialed.
    for (const CAddress& candidate : candidates) {
        CandidateSocket connected;
        Proxy name_proxy;
        if (candidate.IsValidAddress()) {
            connected = ConnectCandidate(candidate, count_failure, conn_type, proxy_override);
        } else if (!dest.empty() && GetHostNameProxy(name_proxy)) {
            std::string host;
            // Preset so that a dest written without a port is dialed on the default one.
            uint16_t port{default_port};
            SplitHostAndPort(dest, port, host);
            // Not used afterwards: a bare name has no address whose attempt could be recorded,
            // unlike in ConnectCandidate.
            bool proxy_failed{false};
            connected.sock = ConnectViaProxy(name_proxy, host, port, proxy_failed);
        }
        if (!connected.sock) continue;
        return CreateOutboundNode(std::move(connected), candidate, dest, conn_type, use_v2transport, proxy_override);
    }
    return nullptr;
}

// Dials over the listening session if there is one, else over a separate session, reusing a spare
// when possible. On success out receives our own I2P address and, for a separate session, the
// session too, so that it passes to the node together with the stream. Returns null on failure,
// with proxy_error telling whether the proxy was to blame.
std::unique_ptr<Sock> CConnman::ConnectI2P(const CAddress& candidate, const Proxy& proxy, ConnectionType conn_type,
                                           CandidateSocket& out, bool& proxy_error)
{
    i2p::Connection conn;
    // Private broadcast never shows our listening identity.
    if (m_i2p_listen_session && conn_type != ConnectionType::PRIVATE_BROADCAST) {
        if (!m_i2p_listen_session->Connect(candidate, conn, proxy_error)) return nullptr;
    } else {
        std::unique_ptr<i2p::sam::Session> session;
        {
            // Held only while a spare is taken out; the dial itself runs without the lock, and no
            // other thread can pick the same session.
            std::lock_guard lock{m_spare_i2p_mutex};
            if (!m_spare_i2p_sessions.empty()) {
                session = std::move(m_spare_i2p_sessions.front());
                m_spare_i2p_sessions.pop_front();
            }
        }
        if (!session) session = std::make_unique<i2p::sam::Session>(proxy, m_net_interrupt);
        if (!session->Connect(candidate, conn, proxy_error)) {
            // The dial failed but the session can serve a later one, which saves setting up a new
            // session. When ten spares are already kept, this one is destroyed on return.
            std::lock_guard lock{m_spare_i2p_mutex};
            if (m_spare_i2p_sessions.size() < MAX_SPARE_I2P_SESSIONS) m_spare_i2p_sessions.push_back(std::move(session));
            return nullptr;
        }
        out.i2p_session = std::move(session);
    }
    out.local_address = conn.local_address;
    return std::move(conn.stream_socket);
}

// Chooses the route: the override proxy if given, else the proxy configured for the address's
// network, else a direct connection. An empty out.sock means that nothing opened, and ConnectNode
// goes on to the next candidate.
CConnman::CandidateSocket CConnman::ConnectCandidate(const CAddress& candidate, bool count_failure, ConnectionType conn_type,
                                                     const std::optional<Proxy>& proxy_override)
{
    CandidateSocket out;
    Proxy proxy;
    // With an override the lookup is skipped by short-circuit and proxy is still empty here; the
    // next line fills it.
    const bool have_proxy{proxy_override || LookupProxyForNetwork(candidate.RoutableNetwork(), proxy)};
    if (proxy_override) proxy = *proxy_override;
    bool proxy_failed{false};
    if (have_proxy && candidate.IsI2P()) {
        out.sock = ConnectI2P(candidate, proxy, conn_type, out, proxy_failed);
    } else if (have_proxy) {
        LogDebug(QDLog::PROXY, "Using proxy: %s to connect to %s\n", ProxyText(proxy), candidate.FormatAddrPort());
        out.sock = ConnectViaProxy(proxy, candidate.FormatAddr(), candidate.Port(), proxy_failed);
    } else if (conn_type != ConnectionType::PRIVATE_BROADCAST) {
        // Private broadcast goes only through a proxy or over I2P.
        out.sock = ConnectDirectly(candidate, conn_type == ConnectionType::MANUAL);
    }
    // A proxy that could not be reached says nothing about the address.
    if (!proxy_failed) m_address_manager.MarkAttempt(candidate, count_failure, NodeClock::Current());
    return out;
}

// Takes over the socket and any I2P session. What belongs to the connection is settled here,
// before another thread can see the node.
CNode* CConnman::CreateOutboundNode(CandidateSocket&& connected, const CAddress& candidate, const std::string& dest,
                                    ConnectionType conn_type, bool use_v2transport,
                                    const std::optional<Proxy>& proxy_override)
{
    NetPermissionFlags permissions{NetPermissionFlags::None};
    // Outbound whitelist permissions go to manual connections only; an automatically chosen peer
    // that happens to match gets none.
    if (conn_type == ConnectionType::MANUAL) ApplyWhitelist(permissions, candidate, m_outbound_whitelist);
    const NodeId id{m_last_peer_id++};
    // Derived from the id with a keyed hash, so it differs per connection and cannot be predicted
    // from outside. IsForeignNonce looks for it among outbound peers still in their handshake,
    // which is how a connection to ourselves is recognised.
    const uint64_t nonce{PurposeHasher(PURPOSE_LOCAL_NONCE).WriteUint64(static_cast<uint64_t>(id)).Finalize()};
    // Over I2P the connection reports our address; for other sockets it is read from the socket.
    const CService bind_addr{connected.local_address.IsValidAddress() ? connected.local_address : GetBindAddress(*connected.sock)};
    const std::vector<uint8_t> local_bytes{bind_addr.AddrBytes()};
    // The system picks a new local port for each outbound socket, so including it would give each
    // connection its own key. With 0 in its place, peers of the same network class reached from
    // the same local address share one.
    const uint64_t net_key{PurposeHasher(PURPOSE_NETWORK_KEY)
                               .WriteUint64(static_cast<uint64_t>(candidate.NetClass()))
                               .WriteBytes(local_bytes)
                               .WriteUint64(0) // in place of the port
                               .Finalize()};
    CNodeOptions options;
    options.permissions = permissions;
    options.proxy = proxy_override;
    options.recv_queue_limit = m_receive_flood_limit;
    options.use_v2transport = use_v2transport;
    options.i2p_sam_session = std::move(connected.i2p_session);
    CNode* node{new CNode{id, std::shared_ptr<Sock>{std::move(connected.sock)}, candidate, KeyedNetGroup(candidate), nonce, bind_addr,
                          dest, conn_type, /*inbound_onion=*/false, net_key, std::move(options)}};
    // Counts the reference that comes with the pointer handed back, and is taken before the node
    // is shared, so nothing can drop the count to zero first.
    ++node->nRefCount;
    MixEventEntropy(static_cast<uint32_t>(id));
    return node;
}

// Both the "addcon" and the "opencon" thread call this. Each entry is removed under the lock
// before it is dialed, so just one thread handles it and it is not repeated if the dial fails. The
// lock is free during the dial, and entries queued meanwhile are picked up before the loop ends.
void CConnman::RunV1Retries()
{
    for (;;) {
        V1RetryEntry entry;
        {
            std::lock_guard lock{m_v1_retry_mutex};
            if (m_v1_retries.empty()) return;
            entry = std::move(m_v1_retries.front());
            m_v1_retries.pop_front();
        }
        // If this fails, the grant is still in entry and its slot is released when entry goes out
        // of scope.
        OpenPeerConnection(entry.addr, /*count_failure=*/false, std::move(entry.grant), entry.dest_text, entry.conn_type,
                           entry.use_v2transport, entry.proxy);
    }
}

size_t CConnman::PendingV1Retries() const
{
    std::lock_guard lock{m_v1_retry_mutex};
    return m_v1_retries.size();
}

// True means that a connection was attempted, not that it opened: the result of OpenPeerConnection
// is not passed on. Kinds that do not belong to the automatic outbound slots are refused.
bool CConnman::OpenTestConnection(const std::string& dest, ConnectionType conn_type, bool use_v2transport)
{
    std::optional<int> limit;
    switch (conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::PRIVATE_BROADCAST: return false;
    case ConnectionType::OUTBOUND_FULL_RELAY: limit = m_full_relay_limit; break;
    case ConnectionType::BLOCK_RELAY: limit = m_block_relay_limit; break;
    // No limit of their own, but like the other kinds they still need a free outbound slot below.
    case ConnectionType::FEELER:
    case ConnectionType::ADDR_FETCH: break;
    }
    if (limit) {
        std::lock_guard lock{m_peers_mutex};
        const auto count{std::ranges::count_if(m_peers, [&](const CNode* node) { return node->m_connection_type == conn_type; })};
        if (count >= *limit) return false;
    }
    if (!m_outbound_slots) return false;
    // Only tries, so the caller is not blocked while all slots are in use.
    SlotGrant grant{*m_outbound_slots, /*try_only=*/true};
    if (!grant.Held()) return false;
    OpenPeerConnection(CAddress{}, /*count_failure=*/false, std::move(grant), dest, conn_type, use_v2transport);
    return true;
}

// ---- The "opencon" thread ----

void CConnman::StartExtraBlockRelayPeers()
{
    LogDebug(QDLog::NET, "enabling extra block-relay-only peers\n");
    // ThreadOpenConnections reads this flag; until it is set, the timer for extra block-relay
    // peers has no effect.
    m_extra_block_relay = true;
}

// One snapshot under the lock, from which a whole pass of ThreadOpenConnections decides. Manual
// peers are in neither of the two type counts but do occupy a group, so automatic peers are chosen
// away from them.
CConnman::OutboundCensus CConnman::TakeOutboundCensus() const
{
    OutboundCensus census;
    std::lock_guard lock{m_peers_mutex};
    for (const CNode* node : m_peers) {
        const ConnectionType type{node->m_connection_type};
        if (type == ConnectionType::OUTBOUND_FULL_RELAY) ++census.full_relay;
        if (type == ConnectionType::BLOCK_RELAY) ++census.block_relay;
        // Inbound peers must not occupy a group, or anyone connecting to us could steer which
        // groups we dial. Feelers and address fetches are left out as well.
        if (type != ConnectionType::OUTBOUND_FULL_RELAY && type != ConnectionType::MANUAL &&
            type != ConnectionType::BLOCK_RELAY) {
            continue;
        }
        // Groups on these networks say nothing about the route to a peer, so such peers are only
        // counted. The count still enters the count_failure decision.
        if (IsPrivacyNetwork(node->m_addr)) {
            ++census.privacy_peers;
        } else {
            census.groups.insert(m_netgroup_manager.ComputeGroupKey(node->m_addr));
        }
    }
    return census;
}

// Finds a reachable network that we know addresses for but have no full-relay or manual peer on.
// The random order matters when several qualify: a fixed one would favour the first of them each
// time.
std::optional<Network> CConnman::PickUnderservedNetwork() const
{
    std::array<Network, 5> nets{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    FastRandomContext rng;
    for (size_t i = nets.size(); i > 1; --i) std::swap(nets[i - 1], nets[rng.UniformBelow(uint64_t{i})]);
    std::lock_guard lock{m_peers_mutex};
    for (const Network net : nets) {
        if (g_reachable_networks.Contains(net) && m_outbound_per_network[net] == 0 && m_address_manager.Count(net) != 0) {
            return net;
        }
    }
    return std::nullopt;
}

// A network leaves this set as soon as the address manager holds one address for it, so fixed
// seeds go only where nothing is known.
std::set<Network> CConnman::ReachableNetworksWithoutAddresses() const
{
    std::set<Network> out;
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) {
        if (g_reachable_networks.Contains(net) && m_address_manager.Count(net) == 0) out.insert(net);
    }
    return out;
}

// Compares text, both with and without the port. An entry given as a host name is not resolved
// here and so does not match an address.
bool CConnman::IsAddedNodeAddress(const CAddress& addr) const
{
    const std::string text{addr.FormatAddr()};
    const std::string text_port{addr.FormatAddrPort()};
    std::lock_guard lock{m_added_nodes_mutex};
    // Past 23 entries added nodes may also be reached automatically.
    if (m_added_node_list.size() >= ADDED_NODES_AVOIDED_UP_TO) return false;
    return std::ranges::any_of(m_added_node_list, [&](const AddedNodeEntry& entry) {
        return entry.m_added_node == text || entry.m_added_node == text_port;
    });
}

// Returns the address to dial in this pass, or nothing, in which case the caller starts a new
// pass. Anchors come first if asked for. After that up to 100 addresses are drawn from the address
// manager and run through the filters below, two of which relax as the tries go up.
std::optional<CAddress> CConnman::ChooseOutboundAddress(ConnectionType conn_type, bool from_anchors,
                                                        std::optional<Network> preferred,
                                                        const std::set<std::vector<unsigned char>>& used_groups)
{
    const bool feeler{conn_type == ConnectionType::FEELER};
    const int64_t now{NodeClock::Current()};
    std::unordered_set<Network> reachable;
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}) {
        if (g_reachable_networks.Contains(net)) reachable.insert(net);
    }
    // Every anchor is tried at most once, taken or not.
    while (from_anchors && !m_anchor_addresses.empty()) {
        const CAddress anchor{m_anchor_addresses.back()};
        m_anchor_addresses.pop_back();
        if (anchor.IsValidAddress() && !IsLocalAddress(anchor) && g_reachable_networks.Contains(anchor) &&
            m_msgproc->HasDesiredServices(static_cast<NodeServiceFlags>(anchor.m_services)) &&
            !used_groups.contains(m_netgroup_manager.ComputeGroupKey(anchor))) {
            LogDebug(QDLog::NET, "Trying to make an anchor connection to %s\n", anchor.FormatAddrPort());
            return anchor;
        }
        if (m_net_interrupt->IsInterrupted()) return std::nullopt;
    }
    for (int tries = 1; tries <= MAX_TRIES_PER_PASS && !m_net_interrupt->IsInterrupted(); ++tries) {
        std::pair<CAddress, int64_t> picked;
        if (feeler) {
            // A feeler first tests an address whose place in the tried table is disputed, as the
            // outcome decides which one keeps it. With no dispute open it probes an address from
            // the new table.
            picked = m_address_manager.PickTriedCollision();
            if (!picked.first.IsValidAddress()) {
                picked = m_address_manager.Select(/*new_only=*/true, reachable);
            } else if (IsConnectedToIP(picked.first)) {
                // Already connected: the collision is settled in its favour.
                m_address_manager.Good(picked.first, now);
                picked = m_address_manager.Select(/*new_only=*/true, reachable);
            }
        } else if (preferred) {
            picked = m_address_manager.Select(/*new_only=*/false, {*preferred});
        } else {
            picked = m_address_manager.Select(/*new_only=*/false, reachable);
        }
        const auto& [addr, last_try] = picked;
        // Keeps lasting outbound peers in distinct groups, so that one network operator cannot
        // easily hold them all. Feelers are exempt, and they do not occupy a group in the census
        // either.
        if (!feeler && used_groups.contains(m_netgroup_manager.ComputeGroupKey(addr))) continue;
        // Ends the search instead of drawing again, unlike the filters around it; the caller's
        // next pass starts afresh after its pause.
        if (!addr.IsValidAddress() || IsLocalAddress(addr)) return std::nullopt;
        if (!g_reachable_networks.Contains(addr)) continue;
        // An address last tried 300 seconds ago is skipped in tries 1 to 29 and allowed from try
        // 30 on, so a small address table still yields a peer. After 600 seconds it passes at
        // once.
        if (now - last_try < RECENT_TRY_SECONDS && tries < RECENT_TRY_SKIP_TRIES) continue;
        if (feeler) {
            // A feeler only tests whether the node is there, so either of the two block-serving
            // flags will do; lasting peers need all that the message processor asks for.
            if (!(addr.m_services & (NODE_NETWORK | NODE_NETWORK_LIMITED))) continue;
        } else if (!m_msgproc->HasDesiredServices(static_cast<NodeServiceFlags>(addr.m_services))) {
            continue;
        }
        // Applies to IPv4 and IPv6 in tries 1 to 49. From try 50 on such a port is accepted rather
        // than ending with no peer.
        if (tries < AVOIDED_PORT_SKIP_TRIES && (addr.IsIPv4() || addr.IsIPv6()) && IsAvoidedPort(addr.Port())) continue;
        // Leaves the node to ThreadAddedNodes, which uses a manual slot; dialing it here would
        // spend an automatic slot on it.
        if (IsAddedNodeAddress(addr)) {
            LogDebug(QDLog::NET, "Not making automatic %s%s connection to %s peer selected for manual (addnode) connection%s\n",
                     preferred ? "network-specific " : "", ConnectionTypeName(conn_type), NetworkToName(addr.GetNetwork()),
                     g_log_ips ? tfm::format(": %s", addr.FormatAddrPort()) : std::string{});
            continue;
        }
        return addr;
    }
    return std::nullopt;
}

// Always returns true, even when no seed fits the given networks. The caller clears its flag with
// that, so fixed seeds are added at most once per run.
bool CConnman::AddFixedSeeds(const std::set<Network>& networks)
{
    std::vector<CAddress> seeds{ConvertSeeds(m_network_params.FixedSeeds())};
    std::erase_if(seeds, [&](const CAddress& addr) { return !networks.contains(addr.RoutableNetwork()); });
    CNetAddr source;
    // Gives the seeds a recognisable source of their own in the address manager, apart from
    // addresses learned from peers.
    source.SetInternalName("fixedseeds");
    m_address_manager.Add(seeds, source);
    LogInfo("Added %d fixed seeds from reachable networks.\n", seeds.size());
    return true;
}

// Used instead of automatic selection when destinations are given. It passes an empty grant, so
// these connections take no slot. Destinations already connected are turned away by name in
// OpenPeerConnection, so repeating the list only redials those that are missing.
void CConnman::ThreadConnectMode(const std::vector<std::string>& connect)
{
    const bool v2{(m_our_services & NODE_P2P_V2) != 0};
    for (int pass = 0;; ++pass) {
        for (const std::string& dest : connect) {
            OpenPeerConnection(CAddress{}, /*count_failure=*/false, SlotGrant{}, dest, ConnectionType::MANUAL, v2);
            // The pause after each destination grows with the passes: none in pass 0, 1.5 seconds
            // in pass 3 and 5 seconds from pass 10 on. With two destinations a late pass thus
            // takes at least 10.5 seconds.
            for (int i = 0; i < std::min(pass, 10); ++i) {
                if (!m_net_interrupt->SleepFor(PASS_PAUSE)) return;
            }
        }
        if (!m_net_interrupt->SleepFor(PASS_PAUSE)) return;
        RunV1Retries();
    }
}

// Each pass feeds address sources, waits for a slot, counts the peers, picks at most one kind of
// connection to open and dials one address for it. Leaving a pass early releases its grant, as the
// grant lives in the loop body.
void CConnman::ThreadOpenConnections(std::vector<std::string> connect, std::vector<std::string> seed_nodes)
{
    if (!connect.empty()) return ThreadConnectMode(connect);

    FastRandomContext rng;
    const std::chrono::microseconds start{NowMicros()};
    std::chrono::microseconds next_feeler{start + rng.ExponentialDuration<int64_t, std::micro>(FEELER_INTERVAL)};
    std::chrono::microseconds next_extra_block_relay{start + rng.ExponentialDuration<int64_t, std::micro>(EXTRA_BLOCK_RELAY_INTERVAL)};
    std::chrono::microseconds next_extra_network_peer{start + rng.ExponentialDuration<int64_t, std::micro>(EXTRA_NETWORK_PEER_INTERVAL)};
    const bool dns_seeding{m_dns_seed && !m_network_params.DNSSeeds().empty()};
    bool add_fixed_seeds{m_fixed_seeds};
    const bool seed_nodes_given{!seed_nodes.empty()};
    std::chrono::microseconds seed_node_timer{start};
    // With no known address the first seed node is used at once; otherwise the timer further down
    // gives known addresses 10 seconds to produce peers.
    bool add_seed_node{m_address_manager.Count() == 0 && !seed_nodes.empty()};
    if (!m_fixed_seeds) LogInfo("Fixed seeds are disabled\n");

    while (!m_net_interrupt->IsInterrupted()) {
        if (add_seed_node) {
            add_seed_node = false;
            // Taken from the back and removed, so the last one given goes first and each is used
            // once.
            const std::string seed{seed_nodes.back()};
            seed_nodes.pop_back();
            QueueAddrFetch(seed);
            if (m_address_manager.Count() == 0) {
                LogInfo("Empty addrman, adding seednode (%s) to addrfetch\n", seed);
            } else {
                LogInfo("Couldn't connect to peers from addrman after %d seconds. Adding seednode (%s) to addrfetch\n",
                        SEED_NODE_INTERVAL.count(), seed);
            }
        }
        // Address fetches and retries come before the wait for a slot, since the thread can stay
        // in that wait for long once all slots are taken.
        OpenNextAddrFetch();
        if (!m_net_interrupt->SleepFor(PASS_PAUSE)) return;
        RunV1Retries();

        // Blocks until an outbound slot is free. Shutdown may have begun during the wait, so the
        // flag is checked before anything is dialed.
        SlotGrant grant{*m_outbound_slots, /*try_only=*/false};
        if (m_net_interrupt->IsInterrupted()) return;

        const std::set<Network> empty_networks{ReachableNetworksWithoutAddresses()};
        if (add_fixed_seeds && !empty_networks.empty()) {
            const auto now_s{std::chrono::duration_cast<std::chrono::seconds>(NowMicros())};
            // Compares whole seconds and needs strictly more: started in second 100, it first
            // holds in second 161. The wait gives DNS seeds, seed nodes and added nodes time to
            // deliver addresses first.
            if (now_s > std::chrono::duration_cast<std::chrono::seconds>(start) + FIXED_SEED_DELAY) {
                LogInfo("Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one reachable network\n");
                add_fixed_seeds = !AddFixedSeeds(empty_networks);
            } else if (!dns_seeding && !seed_nodes_given) {
                // Reached when neither DNS seeds nor seed nodes can help. If there are no added
                // nodes either, nothing is left to wait for and the minute is skipped.
                bool no_added_nodes;
                {
                    std::lock_guard lock{m_added_nodes_mutex};
                    no_added_nodes = m_added_node_list.empty();
                }
                if (no_added_nodes) {
                    LogInfo("Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and neither -addnode nor -seednode are provided\n");
                    add_fixed_seeds = !AddFixedSeeds(empty_networks);
                }
            }
        }

        // Taken after the wait for the slot, as peers may have come and gone meanwhile.
        const OutboundCensus census{TakeOutboundCensus()};
        const std::chrono::microseconds now{NowMicros()};
        // Only sets the flag; the seed node is queued at the top of the next pass. It stands
        // before the choice of type because that choice may leave the pass early.
        if (!seed_nodes.empty() && census.full_relay < SEED_NODES_BELOW_FULL_RELAY && now > seed_node_timer + SEED_NODE_INTERVAL) {
            seed_node_timer = now;
            add_seed_node = true;
        }

        ConnectionType conn_type{ConnectionType::OUTBOUND_FULL_RELAY};
        bool from_anchors{false};
        std::optional<Network> preferred;
        // The order sets the priority: anchors, missing full-relay peers, missing block-relay
        // peers, then the extras. The branches below the first three are reached only when both
        // limits are met.
        if (!m_anchor_addresses.empty() && census.block_relay < m_block_relay_limit) {
            conn_type = ConnectionType::BLOCK_RELAY;
            from_anchors = true;
        } else if (census.full_relay < m_full_relay_limit) {
            conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
        } else if (census.block_relay < m_block_relay_limit) {
            conn_type = ConnectionType::BLOCK_RELAY;
        } else if (m_try_new_outbound) {
            conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
        } else if (now > next_extra_block_relay && m_extra_block_relay) {
            // The next time is drawn when the kind is chosen, so a pass that finds no address
            // still uses up its turn. The same goes for feelers.
            next_extra_block_relay = now + rng.ExponentialDuration<int64_t, std::micro>(EXTRA_BLOCK_RELAY_INTERVAL);
            conn_type = ConnectionType::BLOCK_RELAY;
        } else if (now > next_feeler) {
            next_feeler = now + rng.ExponentialDuration<int64_t, std::micro>(FEELER_INTERVAL);
            conn_type = ConnectionType::FEELER;
        } else if (census.full_relay == m_full_relay_limit && m_full_relay_limit == MAX_OUTBOUND_FULL_RELAY_CONNECTIONS &&
                   now > next_extra_network_peer && (preferred = PickUnderservedNetwork())) {
            // The network is picked last in the condition, so only when an extra peer is due, and
            // the timer moves only if one was found. The type stays full relay.
            next_extra_network_peer = now + rng.ExponentialDuration<int64_t, std::micro>(EXTRA_NETWORK_PEER_INTERVAL);
        } else {
            continue;
        }

        // Settles the disputes that can be decided before a feeler asks for one, so that it does
        // not test an address already dealt with.
        m_address_manager.ResolveCollisions();
        const std::optional<CAddress> chosen{ChooseOutboundAddress(conn_type, from_anchors, preferred, census.groups)};
        if (!chosen) continue;
        if (conn_type == ConnectionType::FEELER) {
            // A random wait of less than a second, so feelers do not start at a predictable
            // moment. The slot stays held during it.
            const auto delay{std::chrono::nanoseconds{rng.UniformBelow(uint64_t{1'000'000'000})}};
            if (!m_net_interrupt->SleepFor(delay)) return;
            LogDebug(QDLog::NET, "Making feeler connection to %s\n", chosen->FormatAddrPort());
        }
        if (preferred) {
            LogDebug(QDLog::NET, "Making network specific connection to %s on %s.\n", chosen->FormatAddrPort(),
                     NetworkToName(*preferred));
        }
        // With few distinct groups connected a failure says more about our
        // own connectivity than about the address.
        const bool count_failure{census.privacy_peers + static_cast<int>(census.groups.size()) >=
                                 std::min(m_max_connections - 1, 2)};
        // Needs the flag on both sides: the services recorded for the address and our own.
        const bool v2{(chosen->m_services & NODE_P2P_V2) && (m_our_services & NODE_P2P_V2)};
        // Example for count_failure: with 125 allowed connections the threshold is the smaller of
        // 124 and 2, so one IPv4 group plus one onion peer is enough for a failure to count. If
        // the dial fails, the grant is released at the end of this pass.
        OpenPeerConnection(*chosen, count_failure, std::move(grant), /*dest=*/"", conn_type, v2);
    }
}
