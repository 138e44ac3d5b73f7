// The version handshake and the feature messages around it.

#include <net_processing_impl.h>

#include <addrman.h>
#include <logging/logging.h>
#include <netbase.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <array>
#include <ios>

namespace peerman_detail {
namespace {

/** An address in the 16-byte form followed by its port in network byte order. */
struct WireAddrV1 {
    std::array<uint8_t, 16> ip{};
    // Held in host order; the conversion to network order happens only while reading and writing.
    uint16_t port{0};

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{ip}));
        // The high byte goes first whatever the machine's own byte order: port 8333 is 0x208D and
        // is sent as 0x20, 0x8D.
        const std::array<uint8_t, 2> be{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
        s.write(std::as_bytes(std::span{be}));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s.read(std::as_writable_bytes(std::span{ip}));
        std::array<uint8_t, 2> be{};
        s.read(std::as_writable_bytes(std::span{be}));
        port = static_cast<uint16_t>((be[0] << 8) | be[1]);
    }
    CService ToService() const { return CService{CNetAddr{std::span<const uint8_t, 16>{ip}}, port}; }
};

WireAddrV1 ToWire(const CService& addr) { return WireAddrV1{addr.ToV1Array(), addr.Port()}; }

// The length is checked before the string is allocated, so a huge announced length costs no
// memory. An oversized one throws, which abandons the rest of the version message.
std::string ReadUserAgent(DataStream& recv)
{
    const uint64_t length{ReadCompactSize(recv)};
    if (length > MAX_USER_AGENT_LENGTH) throw std::ios_base::failure("String length limit exceeded");
    std::string text(length, '\0');
    recv.read(std::as_writable_bytes(std::span{text}));
    return text;
}

std::string MappedAsSuffix(const CConnman& connman, const CNode& node)
{
    const uint32_t asn{connman.MapToASN(node.m_addr)};
    // ASN 0 stands for an address with no mapping, and the log line then carries no suffix.
    return asn == 0 ? std::string{} : tfm::format(", mapped_as=%d", asn);
}

// Lists the connection types that are dropped when the peer lacks the services we want. Types not
// listed, such as FEELER, go on with whatever the peer offers.
bool ExpectsServices(ConnectionType type)
{
    return type == ConnectionType::OUTBOUND_FULL_RELAY || type == ConnectionType::BLOCK_RELAY ||
           type == ConnectionType::ADDR_FETCH || type == ConnectionType::PRIVATE_BROADCAST;
}

// Builds the record first, then wraps it and the signature as two length-prefixed byte vectors.
// The record takes 96 bytes and the signature 70, so with a one-byte prefix each the payload is
// 168 bytes.
std::vector<unsigned char> BuildFinalAlert()
{
    std::vector<unsigned char> record;
    ByteVectorWriter w{record, 0};
    w << int32_t{1} << int64_t{0} << int64_t{2147483647} << int32_t{2147483647} << int32_t{2147483646};
    EmitCompactSize(w, 1);
    w << int32_t{2147483647} << int32_t{0} << int32_t{2147483647};
    EmitCompactSize(w, 0); // no sub-versions
    w << int32_t{2147483647} << std::string{} << std::string{"URGENT: Alert key compromised, upgrade required"}
      << std::string{};
    // A DER sequence of two 32-byte integers; the key that signed the retired
    // alerts is gone, so the bytes only need the shape.
    std::vector<unsigned char> signature{0x30, 0x44, 0x02, 0x20};
    for (unsigned char i = 0; i < 32; ++i) signature.push_back(static_cast<unsigned char>(0x11 + i));
    signature.insert(signature.end(), {0x02, 0x20});
    for (unsigned char i = 0; i < 32; ++i) signature.push_back(static_cast<unsigned char>(0x41 + i));
    std::vector<unsigned char> payload;
    ByteVectorWriter{payload, 0, record, signature};
    return payload;
}

} // namespace

const std::vector<unsigned char>& FinalAlertPayload()
{
    // Built once on the first call and then shared, so callers can hold the reference for the life
    // of the program.
    static const std::vector<unsigned char> payload{BuildFinalAlert()};
    return payload;
}

// The field order is the wire format that ProcessVersion reads back, so the two have to change
// together. A private broadcast connection gets zeros or a fixed user agent in place of our
// services, clock, height and agent, and the peer's address is left blank.
void PeerManagerImpl::PushNodeVersion(CNode& node, const Peer& peer)
{
    const bool private_broadcast{node.m_connection_type == ConnectionType::PRIVATE_BROADCAST};
    const uint64_t our_services{private_broadcast ? 0 : static_cast<uint64_t>(peer.m_local_services)};
    const int64_t our_time{private_broadcast ? 0 : NodeClock::Current()};
    const uint64_t their_services{private_broadcast ? 0 : node.m_addr.m_services};
    // The old address format cannot carry every network. An address that does not fit, is not
    // routable or belongs to a proxy is sent as the all-zero default.
    const bool show_addr{!private_broadcast && node.m_addr.IsPubliclyRoutable() && !IsProxyAddress(node.m_addr) &&
                         node.m_addr.FitsAddrV1()};
    const WireAddrV1 their_addr{show_addr ? ToWire(node.m_addr) : WireAddrV1{}};
    const std::string user_agent{private_broadcast ? PRIVATE_BROADCAST_USER_AGENT : g_user_agent};
    const int32_t start_height{private_broadcast ? 0 : m_tip_height.load()};
    const bool relay{private_broadcast ? false : !RefusesIncomingTxs(node)};
    MakeAndPush(node, NetMsgType::VERSION, int32_t{PROTOCOL_VERSION}, our_services, our_time, their_services,
                their_addr, our_services, WireAddrV1{}, node.m_local_nonce, user_agent, start_height,
                uint8_t{relay});
    LogDebug(QDLog::NET, "send version message: version=%d, blocks=%d%s, txrelay=%d, peer=%d\n", PROTOCOL_VERSION,
             start_height, g_log_ips ? tfm::format(", them=%s", their_addr.ToService().FormatAddrPort()) : "", relay,
             node.m_id);
}

// Reads the peer's version message, runs the checks that can end the connection, and only then
// stores what it learned. The tail of the message is optional, so missing fields keep their
// defaults. Private broadcast connections finish here, and the others go on to FinishVersion.
void PeerManagerImpl::ProcessVersion(Peer& peer, CNode& node, DataStream& recv)
{
    // The peer version is stored only after the checks below have passed, so a nonzero value means
    // an earlier version message was accepted.
    if (node.m_peer_version != 0) {
        LogDebug(QDLog::NET, "redundant version message from peer=%d\n", node.m_id);
        return;
    }
    int32_t version{0};
    uint64_t services{0};
    int64_t peer_time{0};
    WireAddrV1 addr_me;
    recv >> version >> services >> peer_time;
    // With a nonnegative time, the later subtraction of our own clock cannot overflow.
    if (peer_time < 0) peer_time = 0;
    // Skips the 8-byte services field that precedes the address the peer sees us under.
    recv.ignore(8);
    recv >> addr_me;
    const auto peer_services{static_cast<ServiceFlags>(services)};
    // This runs before the service check, so the address manager learns the claimed services even
    // of a peer that is about to be dropped. Private broadcast peers leave no trace here.
    if (!node.IsInbound() && node.m_connection_type != ConnectionType::PRIVATE_BROADCAST) {
        m_addrman.UpdateServices(node.m_addr, services);
    }
    if (ExpectsServices(node.m_connection_type) && !HasDesiredServices(peer_services)) {
        LogDebug(QDLog::NET, "peer does not offer the expected services (%08x offered, %08x expected), %s\n",
                 services, static_cast<uint64_t>(DesiredServiceFlags(peer_services)),
                 node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
        return;
    }
    if (version < MIN_PEER_PROTO_VERSION) {
        LogDebug(QDLog::NET, "peer using obsolete version %i, %s\n", version, node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
        return;
    }
    uint64_t nonce{0};
    std::string user_agent;
    // Stays -1 when the message ends before the height field.
    int32_t start_height{-1};
    bool relay{true};
    if (!recv.empty()) {
        // The peer's own address entry is skipped: 8 bytes of services, 16 of address and 2 of
        // port make 26.
        recv.ignore(26);
        recv >> nonce;
    }
    if (!recv.empty()) user_agent = FilterSafeChars(ReadUserAgent(recv));
    if (!recv.empty()) recv >> start_height;
    if (!recv.empty()) {
        uint8_t flag{0};
        recv >> flag;
        relay = flag != 0;
    }
    // An inbound nonce that is not foreign is one we sent ourselves, so both ends are this node.
    // The test precedes our reply, so a self-connection gets no version message back.
    if (node.IsInbound() && !IsForeignNonce(nonce)) {
        LogInfo("connected to self at %s, disconnecting\n", node.m_addr.FormatAddrPort());
        node.m_disconnect_requested = true;
        return;
    }
    if (node.IsInbound()) PushNodeVersion(node, peer);

    // Later feature checks use this common version, the lower of the two. A peer announcing 70012
    // is treated as 70012 even though we speak a newer protocol, and a peer newer than us is
    // treated as our own version.
    node.m_common_version = std::min<int>(version, PROTOCOL_VERSION);
    node.m_peer_version = version;
    node.m_has_desired_services = HasDesiredServices(peer_services);
    peer.m_remote_services = peer_services;
    node.SetReportedLocalAddress(addr_me.ToService());
    {
        // The user agent is a string that other threads may read, so it is replaced under its own
        // mutex.
        std::lock_guard lock{node.m_user_agent_mutex};
        node.m_user_agent = user_agent;
    }
    peer.m_start_height = start_height;
    const bool relay_capable{node.m_connection_type != ConnectionType::BLOCK_RELAY &&
                             node.m_connection_type != ConnectionType::FEELER};
    // A peer that declined transactions still gets relay state if we offer bloom filters, because
    // under BIP 37 it can load a filter later and so turn relay on. Until then m_announce_txs
    // stays false.
    if (relay_capable && (relay || (peer.m_local_services & NODE_BLOOM))) {
        TxRelayState* relay_state{peer.CreateRelayState()};
        {
            std::lock_guard lock{relay_state->m_bloom_filter_mutex};
            relay_state->m_announce_txs = relay;
        }
        if (relay) node.m_relays_tx = true;
    }
    LogDebug(QDLog::NET, "receive version message: %s: version %d, blocks=%d, us=%s, txrelay=%d, peer=%d%s%s\n",
             user_agent, version, start_height, addr_me.ToService().FormatAddrPort(), relay, node.m_id,
             node.LogAddrSuffix(g_log_ips), MappedAsSuffix(m_connman, node));
    // The transaction is the sole purpose of this connection, so a peer that does not relay is
    // useless. Returning here also skips feature negotiation, address requests, address manager
    // updates and clock samples.
    if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST) {
        if (relay) {
            MakeAndPush(node, NetMsgType::VERACK);
        } else {
            LogDebug(QDLog::PRIVATEBROADCAST,
                     "Disconnecting: does not support transaction relay (connected in vain), peer=%d%s", node.m_id,
                     node.LogAddrSuffix(g_log_ips));
            node.m_disconnect_requested = true;
        }
        return;
    }
    FinishVersion(peer, node, peer_time);
}

void PeerManagerImpl::FinishVersion(Peer& peer, CNode& node, int64_t peer_time)
{
    // These feature messages have to go out before our verack. ProcessFeatureMessage shows the
    // other side of the rule: wtxidrelay or sendaddrv2 arriving after the handshake leads to a
    // disconnect.
    if (node.m_common_version >= WTXID_RELAY_VERSION) {
        MakeAndPush(node, NetMsgType::WTXIDRELAY);
        MakeAndPush(node, NetMsgType::SENDADDRV2);
        MaybeSendTxRcncl(peer, node);
    }
    MakeAndPush(node, NetMsgType::VERACK);
    {
        MutexLockScope lock{cs_main};
        NodeSyncState* state{State(node.m_id)};
        Assert(state);
        const bool serves{(peer.m_remote_services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0};
        // Preferred for download are peers we chose ourselves or granted NoBan, provided they
        // serve blocks and are not there just to fetch addresses. The counter mirrors this flag,
        // so code that clears the flag has to lower the counter too.
        state->m_preferred_download = (!node.IsInbound() || NetPermissions::HasFlag(node.m_permissions,
                                                                                      NetPermissionFlags::NoBan)) &&
                                      node.m_connection_type != ConnectionType::ADDR_FETCH && serves;
        m_num_preferred_download_peers += state->m_preferred_download ? 1 : 0;
    }
    // The order of the conditions matters: address relay is set up here for outbound peers only,
    // since an inbound peer stops the test before the call.
    if (!node.IsInbound() && SetupAddressRelay(node, peer)) {
        MakeAndPush(node, NetMsgType::GETADDR);
        peer.m_getaddr_outstanding = true;
        peer.m_addr_tokens += 1000; // lets the answer through; may exceed the bucket's capacity
    }
    if (!node.IsInbound()) m_addrman.Good(node.m_addr, NodeClock::Current());
    // Positive when the peer's clock is ahead: its 1000 against our 990 gives 10 s.
    const std::chrono::seconds offset{peer_time - NodeClock::Current()};
    peer.m_clock_offset = offset;
    // An inbound offset is kept on the peer but stays out of the shared sample, so peers that
    // picked us cannot sway the clock warning.
    if (!node.IsInbound()) {
        m_outbound_offsets.Add(offset);
        m_outbound_offsets.WarnIfOutOfSync();
    }
    if (node.m_common_version <= FINAL_ALERT_VERSION) {
        CSerializedNetMsg alert;
        // The payload is already serialized, so the message is filled in by hand instead of going
        // through MakeAndPush.
        alert.m_msg_type = "alert";
        alert.m_bytes = FinalAlertPayload();
        m_connman.PushMessage(node, std::move(alert));
    }
    // A feeler connection only tests whether an address answers. The address was marked good
    // above, so the connection has done its work and can close.
    if (node.m_connection_type == ConnectionType::FEELER) {
        LogDebug(QDLog::NET, "feeler connection completed, %s\n", node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
    }
}

// Completes the handshake. Private broadcast peers get their transaction at once and skip the
// rest, while the others are registered for compact blocks and transaction download.
void PeerManagerImpl::ProcessVerack(Peer& peer, CNode& node)
{
    if (node.m_handshake_done) {
        LogDebug(QDLog::NET, "ignoring redundant verack message from peer=%d\n", node.m_id);
        return;
    }
    const auto transport{node.m_msg_transport->InfoSnapshot().transport_type};
    // Inbound peers come and go in numbers: their line is a debug line.
    const bool inbound{node.IsInbound()};
    // Checking the category first avoids gathering and formatting the arguments for an inbound
    // line that would not be logged.
    if (!inbound || LogCategoryEnabled(QDLog::NET, util::log::Level::Debug)) {
        LogPrintLevel_(inbound ? QDLog::NET : QDLog::ALL, inbound ? util::log::Level::Debug : util::log::Level::Info,
                       !inbound, "New %s peer connected: transport: %s, version: %d, blocks=%d peer=%d%s%s\n",
                       ConnectionTypeName(node.m_connection_type), TransportTypeName(transport),
                       node.m_peer_version.load(), peer.m_start_height.load(), node.m_id,
                       node.LogAddrSuffix(g_log_ips), MappedAsSuffix(m_connman, node));
    }
    if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST) {
        // Set before the transaction is pushed, so the connection already counts as fully
        // connected at that point.
        node.m_handshake_done = true;
        PushPrivateBroadcastTx(node);
        return;
    }
    if (node.m_common_version >= SHORT_IDS_BLOCKS_VERSION) {
        // Announces compact block version 2 with the high-bandwidth flag off, so the peer is not
        // asked to push blocks unannounced.
        MakeAndPush(node, NetMsgType::SENDCMPCT, uint8_t{0}, uint64_t{2});
    }
    ForgetUnregisteredReconciliationPeer(peer, node.m_id);
    ConnectTxDownloadPeer(peer, node);
    // Set last, after the setup that depends on negotiation. From here on wtxidrelay and
    // sendaddrv2 are violations, so the choices they made can no longer change.
    node.m_handshake_done = true;
}

// Handles announcements that change how we talk to the peer. A type matching no branch is ignored
// without a log line.
void PeerManagerImpl::ProcessFeatureMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& recv)
{
    if (msg_type == NetMsgType::SENDHEADERS) {
        peer.m_wants_headers = true;
    } else if (msg_type == NetMsgType::SENDCMPCT) {
        uint8_t high_bandwidth{0};
        uint64_t version{0};
        recv >> high_bandwidth >> version;
        // A peer may offer several versions in separate messages; the others are skipped without
        // touching the stored state. A later version 2 message overwrites the bandwidth choice, so
        // the peer can switch modes at any time.
        if (version != 2) return;
        MutexLockScope lock{cs_main};
        NodeSyncState* state{State(node.m_id)};
        Assert(state);
        state->m_provides_compact = true;
        state->m_wants_hb_compact = high_bandwidth != 0;
        node.m_hb_compact_from = high_bandwidth != 0;
    } else if (msg_type == NetMsgType::WTXIDRELAY) {
        if (node.m_handshake_done) {
            LogDebug(QDLog::NET, "wtxidrelay received after verack, %s\n", node.FormatDisconnectMessage(g_log_ips));
            node.m_disconnect_requested = true;
        } else if (node.m_common_version >= WTXID_RELAY_VERSION) {
            // The exchange returns the old value, so the shared counter rises once per peer
            // however often the message is repeated.
            if (!peer.m_uses_wtxid.exchange(true)) {
                ++m_wtxid_relay_peers;
            } else {
                LogDebug(QDLog::NET, "ignoring duplicate wtxidrelay from peer=%d\n", node.m_id);
            }
        } else {
            LogDebug(QDLog::NET, "ignoring wtxidrelay due to old common version=%d from peer=%d\n",
                     node.m_common_version.load(), node.m_id);
        }
    } else if (msg_type == NetMsgType::SENDADDRV2) {
        if (node.m_handshake_done) {
            LogDebug(QDLog::NET, "sendaddrv2 received after verack, %s\n", node.FormatDisconnectMessage(g_log_ips));
            node.m_disconnect_requested = true;
        } else {
            // No common-version check is made here, and repeating the message changes nothing.
            peer.m_addrv2 = true;
        }
    } else if (msg_type == NetMsgType::SENDTXRCNCL) {
        ProcessSendTxRcncl(peer, node, recv);
    }
}

} // namespace peerman_detail
