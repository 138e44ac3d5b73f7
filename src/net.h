#ifndef QUENDAL_NET_H
#define QUENDAL_NET_H

// The connection manager: one object per process that owns every peer
// connection, drives their sockets on the "net" thread and hands whole
// received messages, one per peer at a time, to the message processor on the
// "msghand" thread. The message processor (the peer manager) implements
// NetEventsInterface.
//
// Peer lifetime: a CNode is reference-counted. The peer list holds one
// reference and every PeerSnapshot one more; any thread may mark a peer for
// disconnection, but only the "net" thread removes marked peers and deletes
// them once no snapshot refers to them. Locks: m_peers_mutex (recursive) is
// never held while waiting on sockets or while the message processor runs;
// per peer the send lock is taken before the socket lock; the traffic lock
// is a leaf.

#include <chainparams.h>
#include <compat/futex_condition.h>
#include <i2p.h>
#include <crypto/siphash.h>
#include <net_local.h>
#include <net_permissions.h>
#include <net_settings.h>
#include <netaddress.h>
#include <netbase.h>
#include <protocol.h>
#include <transport.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

class AddrMan;
class BanMan;
class CScheduler;
class NetGroupManager;
class NodeUiSignals;

using NodeServiceFlags = ServiceFlags;

/** The kinds of connection; only INBOUND is inbound. */
enum class ConnectionType : uint32_t {
    INBOUND = 0,
    OUTBOUND_FULL_RELAY = 1,
    MANUAL = 2,
    FEELER = 3,
    BLOCK_RELAY = 4,
    ADDR_FETCH = 5,
    PRIVATE_BROADCAST = 6,
};

/** "inbound", "outbound-full-relay", …, "private-broadcast". */
std::string ConnectionTypeName(ConnectionType type);
/** "detecting", "v1" or "v2". */
std::string TransportTypeName(TransportProtocolType type);

/** Inactivity limit for sends and receives after the connect grace. */
inline constexpr std::chrono::seconds TIMEOUT_INTERVAL{20 * 60};
/** Bytes read from one socket per pass of the socket loop. */
inline constexpr size_t SOCKET_RECV_CHUNK{65536};
inline constexpr int MAX_OUTBOUND_FULL_RELAY_CONNECTIONS{8};
inline constexpr int MAX_BLOCK_RELAY_ONLY_CONNECTIONS{2};
inline constexpr int MAX_FEELER_CONNECTIONS{1};
inline constexpr std::chrono::seconds UPLOAD_CYCLE_LENGTH{86400};
/** The protocol version every connection starts with before negotiation. */
inline constexpr int INIT_PROTO_VERSION{209};

using SlotSemaphore = std::counting_semaphore<>;

/** One unit of a connection-slot semaphore, released when the grant is
 *  released, moved from or destroyed while held. */
class SlotGrant
{
public:
    SlotGrant() = default;
    /** Waits for a unit (try_only: takes one only when free). */
    SlotGrant(SlotSemaphore& sem, bool try_only);
    SlotGrant(SlotGrant&& other) noexcept;
    SlotGrant& operator=(SlotGrant&& other) noexcept;
    SlotGrant(const SlotGrant&) = delete;
    SlotGrant& operator=(const SlotGrant&) = delete;
    ~SlotGrant() { Release(); }

    void Release();
    bool Held() const { return m_held; }

private:
    SlotSemaphore* m_sem{nullptr};
    bool m_held{false};
};

/** What a new peer record is given besides its identity. */
struct CNodeOptions {
    NetPermissionFlags permissions{NetPermissionFlags::None};
    std::optional<Proxy> proxy;
    //! The transient I2P session of an outbound I2P connection, owned by the record.
    std::unique_ptr<i2p::sam::Session> i2p_sam_session;
    bool evict_first{false};
    size_t recv_queue_limit{0};
    bool use_v2transport{false};
};

/** One row of peer statistics. */
struct NodeStatsRecord {
    NodeId m_peer_id{0};
    std::chrono::seconds m_last_send_time{0};
    std::chrono::seconds m_last_recv_time{0};
    std::chrono::seconds m_last_new_block_time{0};
    std::chrono::seconds m_last_new_tx_time{0};
    std::chrono::seconds m_connected_time{0};
    std::string m_peer_name;
    int m_peer_version{0};
    std::string m_user_agent;
    bool m_inbound{false};
    bool m_hb_compact_to{false};
    bool m_hb_compact_from{false};
    uint64_t m_bytes_sent{0};
    std::map<std::string, uint64_t> mapSendBytesPerMsgType;
    uint64_t m_bytes_received{0};
    std::map<std::string, uint64_t> mapRecvBytesPerMsgType;
    NetPermissionFlags m_permissions{NetPermissionFlags::None};
    std::chrono::microseconds m_last_ping_rtt{0};
    std::chrono::microseconds m_min_ping_rtt{0};
    std::string m_local_addr_text;
    CAddress m_addr;
    CService m_bind_addr;
    Network m_network{NET_UNROUTABLE};
    uint32_t m_mapped_as{0};
    ConnectionType m_connection_type{ConnectionType::INBOUND};
    TransportProtocolType m_transport_type{TransportProtocolType::DETECTING};
    std::string m_session_id_hex;
};

/** The transport of a new connection: encrypted with fresh key, entropy and
 *  0 to 4,095 bytes of garbage, or plain. */
std::unique_ptr<Transport> CreatePeerTransport(NodeId id, bool use_v2transport, bool inbound);

/** The record of one live peer connection. Constant members never change;
 *  atomics are read and written without a lock; the rest are guarded by the
 *  lock named beside them. */
class CNode
{
public:
    CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t netgroup_key, uint64_t local_nonce,
          const CService& bind_addr, const std::string& name, ConnectionType conn_type, bool inbound_onion,
          uint64_t local_net_key, CNodeOptions&& options);
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    const std::unique_ptr<Transport> m_msg_transport;
    const NetPermissionFlags m_permissions;

    std::shared_ptr<Sock> m_socket;                    // guarded by m_socket_mutex
    size_t m_send_memusage{0};                         // guarded by m_send_mutex
    uint64_t m_bytes_sent{0};                          // guarded by m_send_mutex
    std::deque<CSerializedNetMsg> m_send_queue;        // guarded by m_send_mutex
    mutable std::mutex m_send_mutex;
    std::mutex m_socket_mutex;
    mutable std::mutex m_recv_mutex;
    uint64_t m_bytes_received{0};                      // guarded by m_recv_mutex
    std::atomic<std::chrono::seconds> m_last_send_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_recv_time{std::chrono::seconds{0}};
    const std::chrono::seconds m_connected_time;
    const std::optional<Proxy> m_conn_proxy;
    //! Lives as long as the connection it carries.
    const std::unique_ptr<i2p::sam::Session> m_i2p_sam_session;
    const CAddress m_addr;
    const CService m_bind_addr;
    const std::string m_peer_name;
    const std::string m_dest_text;
    const bool m_inbound_via_onion;
    std::atomic<int> m_peer_version{0};
    mutable std::mutex m_user_agent_mutex;
    std::string m_user_agent;                          // guarded by m_user_agent_mutex
    const bool m_evict_first;
    std::atomic<bool> m_handshake_done{false};
    std::atomic<bool> m_disconnect_requested{false};
    SlotGrant m_slot_grant;
    std::atomic<int> nRefCount{0};
    const uint64_t m_netgroup_key;
    std::atomic<bool> m_recv_paused{false};
    std::atomic<bool> m_send_paused{false};
    const uint64_t m_local_net_key;
    const ConnectionType m_connection_type;
    std::atomic<bool> m_hb_compact_to{false};
    std::atomic<bool> m_hb_compact_from{false};
    std::atomic<bool> m_has_desired_services{false};
    std::atomic<bool> m_relays_tx{false};
    std::atomic<bool> m_has_bloom_filter{false};
    std::atomic<std::chrono::seconds> m_last_new_block_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_new_tx_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::microseconds> m_last_ping_rtt{std::chrono::microseconds{0}};
    std::atomic<std::chrono::microseconds> m_min_ping_rtt{std::chrono::microseconds::max()};
    const NodeId m_id;
    const uint64_t m_local_nonce;
    std::atomic<int> m_common_version{INIT_PROTO_VERSION};
    const size_t m_recv_queue_limit;
    std::list<CNetMessage> m_recv_ready;               // the socket thread's alone
    std::mutex m_process_queue_mutex;
    std::list<CNetMessage> m_process_queue;            // guarded by m_process_queue_mutex
    size_t m_process_queue_bytes{0};                   // guarded by m_process_queue_mutex
    std::map<std::string, uint64_t> mapSendBytesPerMsgType; // guarded by m_send_mutex
    std::map<std::string, uint64_t> mapRecvBytesPerMsgType; // guarded by m_recv_mutex

    bool IsInbound() const { return m_connection_type == ConnectionType::INBOUND; }
    /** Outbound-full-relay or manual. */
    bool IsFullRelayOrManual() const;

    /** Feeds bytes from the socket to the transport and collects complete
     *  messages; false is a protocol violation (close the connection). */
    bool AcceptReceivedBytes(std::span<const uint8_t> bytes, bool& complete);
    /** Moves the collected messages to the processing queue (socket thread). */
    void MarkReceivedForProcessing();
    /** The oldest queued message and whether more wait. */
    std::optional<std::pair<CNetMessage, bool>> TakeNextMessage();

    /** Marks the peer and drops its socket; any thread, any number of times. */
    void CloseSocketDisconnect();
    /** "disconnecting peer=%d" with the address suffix. */
    std::string FormatDisconnectMessage(bool log_addr) const;
    /** " peeraddr=…" when addresses may be logged, else "". */
    std::string LogAddrSuffix(bool log_addr) const;

    /** A measured ping round trip: the last and the lowest are kept. */
    void RecordPingTime(std::chrono::microseconds rtt);
    void FillStats(NodeStatsRecord& stats) const;

    void SetReportedLocalAddress(const CService& addr);
    CService ReportedLocalAddress() const;

private:
    mutable std::mutex m_local_addr_mutex;
    CService m_local_addr_seen; // guarded by m_local_addr_mutex
};

/** Our best address for the peer from the local-address map: the most
 *  reachable from it, then the highest score; none while not listening. An
 *  onion or I2P address is offered only on its own network. */
std::optional<CService> BestLocalForPeer(const CNode& peer);
/** The address to advertise to the peer: BestLocalForPeer, at times replaced
 *  by the address the peer reported for us; none unless publicly routable. */
std::optional<CService> GetLocalAddrForPeer(const CNode& peer);

/** The built-in seed list: BIP155 services, each seen one to two weeks ago
 *  with the network and witness services. Throws on a truncated record. */
std::vector<CAddress> ConvertSeeds(const std::vector<uint8_t>& data);

/** The message processor's side of each connection. InitializePeer and
 *  FinalizeNode are called once per record; ProcessMessages and SendMessages
 *  only from the "msghand" thread, under g_msghand_mutex. */
class NetEventsInterface
{
public:
    virtual void InitializePeer(CNode& node, NodeServiceFlags our_services) = 0;
    /** The record is about to be deleted; its socket is closed. */
    virtual void FinalizeNode(const CNode& node) = 0;
    virtual bool HasDesiredServices(NodeServiceFlags services) = 0;
    /** At most one message of the peer; true when more work waits. */
    virtual bool ProcessMessages(CNode& node, std::atomic<bool>& interrupt) = 0;
    virtual bool SendMessages(CNode& node) = 0;

protected:
    ~NetEventsInterface() = default;
};

/** Held by the message handler for its whole life: one per process. */
extern std::mutex g_msghand_mutex;

/** Appends a message to the peer's capture file (address, type, payload,
 *  incoming). Replaceable by tests. */
using MessageCaptureHook = std::function<void(const CAddress&, const std::string&, std::span<const unsigned char>, bool)>;
extern MessageCaptureHook g_message_capture_hook;
/** Appends one record (time, type, length, payload) to
 *  capture_dir/<addr_port>/msgs_{recv,sent}.dat. A file that cannot be
 *  created or written is logged and the record dropped (false); it never
 *  throws, since the callers are network and RPC threads. */
bool AppendCaptureRecord(const fs::path& capture_dir, const CAddress& addr, const std::string& msg_type,
                         std::span<const unsigned char> payload, bool incoming);
/** The default hook: AppendCaptureRecord under data directory/message_capture. */
void WriteCaptureRecord(const CAddress& addr, const std::string& msg_type, std::span<const unsigned char> payload,
                        bool incoming);

class CConnman
{
public:
    struct Options {
        NodeServiceFlags local_services{NODE_NONE};
        int max_connections{0};
        NodeUiSignals* ui{nullptr};
        NetEventsInterface* msgproc{nullptr};
        BanMan* ban_manager{nullptr};
        uint32_t send_buffer_limit{0};
        uint32_t receive_flood_limit{0};
        uint64_t upload_target{0};
        std::chrono::seconds connect_grace{60};
        std::vector<std::string> seed_nodes;
        std::vector<WhitelistEntry> inbound_whitelist;
        std::vector<WhitelistEntry> outbound_whitelist;
        std::vector<WhitebindEntry> whitebinds;
        std::vector<CService> bind_addresses;
        std::vector<CService> onion_bind_addresses;
        bool bind_wildcard{false};
        bool outbound_from_addrman{true};
        std::vector<std::string> specified_outbound;
        std::vector<std::string> added_nodes;
        bool accept_i2p_inbound{false};
        bool implicit_forcerelay{false};
        bool implicit_relay{true};
        bool capture_traffic{false};
        //! Query the network's DNS seeds ("-dnsseed").
        bool dns_seed{true};
        //! Query every DNS seed at once even with known addresses ("-forcednsseed").
        bool force_dns_seed{false};
        //! Add the built-in seeds when a reachable network has no addresses ("-fixedseeds").
        bool fixed_seeds{true};
        //! Open private-broadcast connections ("-privatebroadcast").
        bool private_broadcast{false};
        //! Told why peers.dat could not be written, to stop the node.
        std::function<void(const std::string&)> write_failed;
    };

    //! One added node: its text and whether to try the encrypted transport.
    struct AddedNodeEntry {
        std::string m_added_node;
        bool m_use_v2transport{false};
    };
    //! One row of ListAddedNodes.
    struct AddedNodeStatus {
        AddedNodeEntry m_params;
        CService m_resolved_address;
        bool m_connected{false};
        bool m_inbound{false};
    };
    //! Who holds which outbound connections, counted for one "opencon" pass.
    struct OutboundCensus {
        int full_relay{0};
        int block_relay{0};
        int privacy_peers{0}; //!< full-relay, manual and block-relay peers on onion, I2P or CJDNS
        std::set<std::vector<unsigned char>> groups; //!< network groups of the other such peers
    };

    //! The connection limits derived from max_connections.
    struct Limits {
        int max_connections;
        int full_relay;
        int block_relay;
        int feeler;
        int automatic_outbound;
        int inbound;
        int manual;
    };

    CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
             const CChainParams& params, bool network_active = true,
             std::shared_ptr<CThreadInterrupt> interrupt = std::make_shared<CThreadInterrupt>());
    ~CConnman();
    CConnman(const CConnman&) = delete;
    CConnman& operator=(const CConnman&) = delete;

    void ApplyOptions(const Options& options);
    /** Starts the threads; false when start-up must stop (the error went to
     *  the UI when one is attached). */
    bool Start(CScheduler& scheduler, const Options& options);
    /** Makes every thread leave its loop promptly; any thread, any number of times. */
    void RaiseInterrupt();
    void JoinThreads();
    /** Saves addresses and anchors (once), deletes every peer record; a
     *  second call finds nothing to do. */
    void StopNodes();
    /** Writes peers.dat (also every 15 minutes on the scheduler); a failure
     *  goes to the write_failed option. */
    void DumpAddresses();
    /** The anchors read at start: at most two block-relay-only peers of the last run. */
    const std::vector<CAddress>& AnchorAddresses() const { return m_anchor_addresses; }

    Limits ConnectionLimits() const;

    /** The one gate of every outbound connection: refuses it while stopping
     *  or offline, for a banned, discouraged, local or already connected
     *  address, or for a destination text some peer already has as its name;
     *  then connects and registers the peer, which takes over the grant. */
    bool OpenPeerConnection(const CAddress& addr, bool count_failure, SlotGrant&& grant, const std::string& dest,
                            ConnectionType conn_type, bool use_v2transport,
                            const std::optional<Proxy>& proxy_override = std::nullopt);
    /** A test connection ("addconnection"): false for inbound, manual and
     *  private-broadcast types, when the type is at its limit or no outbound
     *  slot is free; otherwise the attempt is made. */
    bool OpenTestConnection(const std::string& dest, ConnectionType conn_type, bool use_v2transport);
    /** 0 for an I2P name (I2P has no ports), else the network's default port. */
    uint16_t DefaultPortFor(const std::string& dest) const;
    /** Opens the listening sockets of the options; false when a required bind failed. */
    bool BindAll(const Options& options);
    /** Admits an accepted inbound connection or drops it (network off, banned,
     *  discouraged while slots are short, inbound slots full). */
    void CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permissions,
                                      const CService& local_addr, const CService& peer_addr);
    /** Adds the flags of the entries containing addr and resolves the implicit flag. */
    void ApplyWhitelist(NetPermissionFlags& flags, const std::optional<CNetAddr>& addr,
                        const std::vector<WhitelistEntry>& whitelist) const;

    // Added nodes ("-addnode", "addnode"): kept connected on manual slots.
    /** False when the text, or the numeric address and port it denotes, is listed. */
    bool InsertAddedNode(const AddedNodeEntry& entry);
    /** Removes the entry of exactly this text; false when there is none. */
    bool EraseAddedNode(const std::string& text);
    /** Each entry with its connection state, in list order; connected
     *  entries only with include_connected. */
    std::vector<AddedNodeStatus> ListAddedNodes(bool include_connected) const;
    /** Whether an automatic connection to addr would take an added node's
     *  place (compared only while at most 23 are listed). */
    bool IsAddedNodeAddress(const CAddress& addr) const;

    // Address-fetch destinations, taken one per "opencon" pass.
    void QueueAddrFetch(const std::string& dest);
    void OpenNextAddrFetch();
    /** Outbound-full-relay peers whose handshake is done. */
    int CountReadyFullRelayPeers() const;

    // One "opencon" pass, in steps.
    OutboundCensus TakeOutboundCensus() const;
    /** The address for a connection of conn_type: from the anchors first
     *  when from_anchors, else from the address manager, avoiding used
     *  network groups, recent tries, unwanted services, avoided ports and
     *  added nodes; none when the pass is given up. */
    std::optional<CAddress> ChooseOutboundAddress(ConnectionType conn_type, bool from_anchors,
                                                  std::optional<Network> preferred,
                                                  const std::set<std::vector<unsigned char>>& used_groups);
    /** A reachable network without outbound-full-relay or manual peers for
     *  which addresses are known, in random order. */
    std::optional<Network> PickUnderservedNetwork() const;
    /** Reachable networks (IPv4 … CJDNS) of which no address is known. */
    std::set<Network> ReachableNetworksWithoutAddresses() const;
    /** Lets "opencon" add a block-relay-only peer above the target now and then. */
    void StartExtraBlockRelayPeers();

    // Private broadcast.
    /** The network of the next private-broadcast connection, with the Tor
     *  proxy to force for IPv4 and IPv6; none when neither Tor nor I2P is reachable. */
    std::optional<Network> PickPrivateBroadcastNetwork(std::optional<Proxy>& proxy) const;
    void AddPrivateBroadcastToOpen(size_t n);
    /** Lowers the wanted count by n (not below 0); the new count. */
    size_t TakePrivateBroadcastToOpen(size_t n);
    size_t PrivateBroadcastToOpen() const { return m_pb_to_open; }

    // Addresses for relay.
    /** Known addresses without banned or discouraged ones. */
    std::vector<CAddress> SampleKnownAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                               bool filtered = true) const;
    /** The answer to a peer's "getaddr", cached per local network key for
     *  21 to 27 hours. Message-handler thread only. */
    std::vector<CAddress> CachedAddressResponse(const CNode& requester, size_t max_addresses, size_t max_pct);
    /** Logs how the AS map covers the known clearnet addresses. */
    void RunASMapHealthCheck();

    /** Re-opens queued failed encrypted outbound attempts with the plain transport. */
    void RunV1Retries();
    size_t PendingV1Retries() const;

    /** Queues msg for the peer and sends at once when its queue was idle. */
    void PushMessage(CNode& node, CSerializedNetMsg&& msg);
    /** Feeds the transport from the send queue and writes to the socket; the
     *  caller holds node.m_send_mutex. Returns bytes written, data left. */
    std::pair<size_t, bool> SocketSendData(CNode& node);

    // Peer control and queries.
    void WakeMsghand();
    bool ForNodeWithId(NodeId id, const std::function<bool(CNode&)>& func);
    void ForEachConnectedNode(const std::function<void(CNode&)>& func);
    bool DisconnectNode(const CSubNet& subnet);
    bool DisconnectNode(const CNetAddr& addr);
    bool DisconnectNode(const std::string& peer_name);
    bool DisconnectNode(NodeId id);
    void SetNetworkActive(bool active);
    bool NetworkActive() const { return m_network_active; }
    void SetTryNewOutboundPeer(bool flag);
    bool GetTryNewOutboundPeer() const { return m_try_new_outbound; }
    //! Whether automatic outbound connections come from the address manager.
    bool OutboundFromAddrman() const { return m_outbound_from_addrman; }
    NodeServiceFlags OurServices() const { return m_our_services; }
    /** Sets or clears bits of the services we advertise to peers that connect from now on. */
    void AddLocalServices(NodeServiceFlags services);
    void RemoveLocalServices(NodeServiceFlags services);
    size_t CountNodes(PeerDirection direction) const;
    void CollectNodeStats(std::vector<NodeStatsRecord>& records) const;
    static bool IsFullyConnected(const CNode* node);
    int ExtraBlockRelayCount() const;
    int ExtraFullRelayCount() const;
    /** The caller holds m_peers_mutex. */
    bool HasSeveralOutboundOn(Network net) const;
    bool IsConnectedToIP(const CNetAddr& addr) const;
    bool IsConnectedToService(const CService& addr) const;
    /** False when nonce is the version nonce of one of our own outbound
     *  connections still in its handshake: we connected to ourselves. */
    bool IsForeignNonce(uint64_t nonce) const;
    std::map<CNetAddr, LocalAddressInfo> LocalAddressesSnapshot() const;
    /** A SipHash state keyed by the manager's seeds with purpose written first. */
    SipHasher PurposeHasher(uint64_t purpose) const;
    /** The keyed hash of the address's network group. */
    uint64_t KeyedNetGroup(const CNetAddr& addr) const;
    /** Marks the inbound peer that eviction picks for disconnection, for a
     *  new inbound connection on a full node; false when none may go. */
    bool AttemptToEvictConnection();
    /** The AS number of the address from the AS map; 0 without one. */
    uint32_t MapToASN(const CNetAddr& addr) const;

    // Traffic totals and the upload target.
    void AddBytesSent(uint64_t n);
    uint64_t BytesReceivedTotal() const { return m_bytes_received_total; }
    uint64_t BytesSentTotal() const;
    uint64_t UploadTarget() const;
    static std::chrono::seconds UploadCycleLength() { return UPLOAD_CYCLE_LENGTH; }
    std::chrono::seconds UploadCycleTimeLeft() const;
    uint64_t UploadBytesLeft() const;
    bool IsOutboundLimitReached(bool keep_buffer) const;

    /** Whether a peer past the connect grace is idle or stuck in its handshake. */
    bool InactivityCheck(const CNode& node, std::chrono::microseconds now) const;
    bool PastConnectGrace(const CNode& node, std::chrono::microseconds now) const;

    mutable std::recursive_mutex m_peers_mutex;

private:
    struct ListenSocket {
        std::shared_ptr<Sock> socket;
        NetPermissionFlags bind_permissions;
    };
    struct V1RetryEntry {
        std::optional<Proxy> proxy;
        CAddress addr;
        SlotGrant grant;
        std::string dest_text;
        ConnectionType conn_type;
        bool use_v2transport;
    };

    // Copies the peer list under the lock with a reference on each peer.
    class PeerSnapshot
    {
    public:
        PeerSnapshot(CConnman& connman, bool shuffle);
        ~PeerSnapshot();
        PeerSnapshot(const PeerSnapshot&) = delete;
        PeerSnapshot& operator=(const PeerSnapshot&) = delete;
        const std::vector<CNode*>& Nodes() const { return m_nodes; }

    private:
        std::vector<CNode*> m_nodes;
    };

    // Purposes of the keyed hashes derived from the manager's seeds.
    static constexpr uint64_t PURPOSE_LOCAL_NONCE{0x9a5c3ce7b8ba0fd3ULL};
    static constexpr uint64_t PURPOSE_NETWORK_KEY{0x3e0e2f6b1e5c9a41ULL};
    static constexpr uint64_t PURPOSE_NETGROUP{0x6c0edd8036ef4036ULL};

    struct AddrResponseCacheEntry {
        std::vector<CAddress> addresses;
        std::chrono::microseconds expiry{0};
    };

    CNode* ConnectNode(CAddress addr, const std::string& dest, bool count_failure, ConnectionType conn_type,
                       bool use_v2transport, const std::optional<Proxy>& proxy_override);
    //! A socket to a candidate, and for I2P the local address and the
    //! transient session used.
    struct CandidateSocket {
        std::unique_ptr<Sock> sock;
        CService local_address;
        std::unique_ptr<i2p::sam::Session> i2p_session;
    };
    CandidateSocket ConnectCandidate(const CAddress& candidate, bool count_failure, ConnectionType conn_type,
                                     const std::optional<Proxy>& proxy_override);
    std::unique_ptr<Sock> ConnectI2P(const CAddress& candidate, const Proxy& proxy, ConnectionType conn_type,
                                     CandidateSocket& out, bool& proxy_error);
    CNode* CreateOutboundNode(CandidateSocket&& connected, const CAddress& candidate, const std::string& dest,
                              ConnectionType conn_type, bool use_v2transport, const std::optional<Proxy>& proxy_override);
    void ThreadAcceptI2P();
    void ThreadOpenConnections(std::vector<std::string> connect, std::vector<std::string> seed_nodes);
    void ThreadConnectMode(const std::vector<std::string>& connect);
    void ThreadDNSAddressSeed();
    void ThreadAddedNodes();
    void ThreadPrivateBroadcast();
    bool AddFixedSeeds(const std::set<Network>& networks);
    std::vector<CAddress> BlockRelayPeerAddresses() const;
    void DeletePeer(CNode* node);
    bool BindListenPort(const CService& addr, bilingual_str& error, NetPermissionFlags permissions);
    /** Every bind of BindAll reports its error; advertise = false for
     *  binds whose address is never to become a local address. */
    bool BindOne(const CService& addr, bool advertise, NetPermissionFlags permissions);
    void AcceptConnection(const ListenSocket& listen);
    void ServiceListenSockets(const Sock::SocketEventMap& events);

    void ThreadSocketLoop();
    void ReportPeerCount();
    void ServiceSockets();
    Sock::SocketEventMap CollectWaitSockets(const std::vector<CNode*>& nodes);
    void SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::SocketEventMap& events);
    void ReceiveFromPeer(CNode& node);
    void DisconnectNodes();
    void ThreadProcessMessages();
    std::chrono::seconds UploadCycleTimeLeftLocked(std::chrono::seconds now) const;

    std::atomic<bool> m_pb_tor_ok{false};
    SlotSemaphore m_pb_slots{MAX_PRIVATE_BROADCAST_CONNECTIONS};
    std::atomic<size_t> m_pb_to_open{0};
    mutable std::mutex m_traffic_mutex;
    std::atomic<uint64_t> m_bytes_received_total{0};
    uint64_t m_bytes_sent_total{0};           // guarded by m_traffic_mutex
    uint64_t m_cycle_bytes_sent{0};           // guarded by m_traffic_mutex
    std::chrono::seconds m_cycle_start{0};    // guarded by m_traffic_mutex
    uint64_t m_upload_target{0};              // guarded by m_traffic_mutex
    std::chrono::seconds m_connect_grace{60};
    std::vector<WhitelistEntry> m_inbound_whitelist;
    std::vector<WhitelistEntry> m_outbound_whitelist;
    uint32_t m_send_buffer_limit{0};
    uint32_t m_receive_flood_limit{0};
    std::vector<ListenSocket> m_listen_sockets;
    std::atomic<bool> m_network_active{true};
    std::deque<std::string> m_addr_fetch_queue; // guarded by m_addr_fetch_mutex
    std::mutex m_addr_fetch_mutex;
    mutable std::mutex m_added_nodes_mutex;
    std::vector<AddedNodeEntry> m_added_node_list; // guarded by m_added_nodes_mutex
    std::vector<CNode*> m_peers;                   // guarded by m_peers_mutex
    std::list<CNode*> m_disconnected_peers;        // "net" thread only
    std::vector<uint8_t> m_recv_buffer = std::vector<uint8_t>(SOCKET_RECV_CHUNK); // "net" thread only
    //! A failed accept (no descriptor to spare) keeps the listening sockets
    //! out of the wait until then, instead of waking the loop at once again.
    SteadyTimePoint m_accept_paused_until{};       // "net" thread only
    bool m_accept_failing{false};                  // "net" thread only
    std::atomic<NodeId> m_last_peer_id{0};
    unsigned m_last_peer_count{0};
    std::array<unsigned, NET_MAX> m_outbound_per_network{}; // guarded by m_peers_mutex
    std::map<uint64_t, AddrResponseCacheEntry> m_addr_response_cache; // message-handler thread only
    std::atomic<NodeServiceFlags> m_our_services{NODE_NONE};
    std::unique_ptr<SlotSemaphore> m_outbound_slots;
    std::unique_ptr<SlotSemaphore> m_manual_slots;
    int m_max_connections{0};
    int m_full_relay_limit{0};
    int m_block_relay_limit{0};
    int m_manual_limit{MAX_ADDNODE_CONNECTIONS};
    int m_feeler_limit{MAX_FEELER_CONNECTIONS};
    int m_automatic_outbound_limit{0};
    int m_inbound_limit{0};
    bool m_outbound_from_addrman{true};
    bool m_addresses_loaded{false};
    AddrMan& m_address_manager;
    const NetGroupManager& m_netgroup_manager;
    std::vector<CAddress> m_anchor_addresses;
    //! The anchors file could not be read at the start: no anchors are
    //! written over it while it stands there.
    bool m_anchors_file_kept{false};
    NodeUiSignals* m_ui{nullptr};
    NetEventsInterface* m_msgproc{nullptr};
    BanMan* m_ban_manager{nullptr};
    std::function<void(const std::string&)> m_write_failed;
    const uint64_t m_hash_seed0;
    const uint64_t m_hash_seed1;
    bool m_msghand_wake{false}; // guarded by m_msghand_mutex
    // Woken on every hand-off of received messages: a wake-up of the C
    // library's condition variable would cost the handler a system call more.
    compat::FutexCondition m_msghand_cv;
    std::mutex m_msghand_mutex;
    std::atomic<bool> m_msghand_interrupt{false};
    const std::shared_ptr<CThreadInterrupt> m_net_interrupt;
    std::thread m_thread_dnsseed;
    std::thread m_thread_net;
    std::thread m_thread_addcon;
    std::thread m_thread_opencon;
    std::thread m_thread_msghand;
    std::thread m_thread_i2paccept;
    std::thread m_thread_privbcast;
    //! Inbound I2P: a persistent session with its key in the data directory.
    std::unique_ptr<i2p::sam::Session> m_i2p_listen_session;
    std::mutex m_spare_i2p_mutex;
    //! Transient sessions kept after a failed connect, for reuse.
    std::deque<std::unique_ptr<i2p::sam::Session>> m_spare_i2p_sessions; // guarded by m_spare_i2p_mutex
    std::atomic<bool> m_try_new_outbound{false};
    std::atomic<bool> m_extra_block_relay{false};
    bool m_dns_seed{true};
    bool m_force_dns_seed{false};
    bool m_fixed_seeds{true};
    bool m_seed_nodes_given{false};
    std::vector<CService> m_onion_bind_addresses;
    bool m_implicit_forcerelay{false};
    bool m_implicit_relay{true};
    bool m_capture_traffic{false};
    mutable std::mutex m_v1_retry_mutex;
    std::list<V1RetryEntry> m_v1_retries; // guarded by m_v1_retry_mutex
    const CChainParams& m_network_params;
};

#endif // QUENDAL_NET_H
