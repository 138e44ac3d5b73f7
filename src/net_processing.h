#ifndef QUENDAL_NET_PROCESSING_H
#define QUENDAL_NET_PROCESSING_H

// The peer manager: the node's peer-to-peer message processor. It keeps the
// protocol state of every connection, reads and answers each message the
// connection manager frames, synchronises headers and blocks with peers and
// punishes peers that break the protocol. The connection manager calls it
// through NetEventsInterface (ProcessMessages and SendMessages only on its
// "msghand" thread); the chain state reaches it through CValidationInterface;
// start-up and RPC use the PeerManager operations below, from any thread.

#include <consensus/amount.h>
#include <net.h>
#include <net_settings.h>
#include <node/txorphanage.h>
#include <primitives/transaction.h>
#include <private_broadcast.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AddrMan;
class BanMan;
class CBlockIndex;
class ChainstateManager;
class CScheduler;
class CTxMemPool;
namespace node {
class Warnings;
}

/** Our protocol version, sent in "version" and the upper bound of the common version. */
inline constexpr int PROTOCOL_VERSION{70016};
/** Peers below this version are disconnected. */
inline constexpr int MIN_PEER_PROTO_VERSION{31800};
/** Common versions above it carry a nonce in "ping". */
inline constexpr int BIP0031_VERSION{60000};
/** Common versions up to it are sent the final alert. */
inline constexpr int FINAL_ALERT_VERSION{70012};
/** From this common version on "sendheaders" may be sent. */
inline constexpr int SENDHEADERS_VERSION{70012};
/** From this common version on "sendcmpct" follows "verack". */
inline constexpr int SHORT_IDS_BLOCKS_VERSION{70014};
/** From this common version on "wtxidrelay" and "sendaddrv2" are exchanged. */
inline constexpr int WTXID_RELAY_VERSION{70016};
/** The longest user agent accepted in "version". */
inline constexpr size_t MAX_USER_AGENT_LENGTH{256};
/** The most locator hashes in "getheaders" and "getblocks". */
inline constexpr size_t MAX_LOCATOR_SZ{101};
/** The most entries in "inv" and "getdata". */
inline constexpr size_t MAX_INV_SZ{50000};
/** The most blocks requested from one peer at once. */
inline constexpr int MAX_BLOCKS_IN_TRANSIT_PER_PEER{16};
/** How far beyond the last common block blocks are fetched. */
inline constexpr int BLOCK_DOWNLOAD_WINDOW{1024};
/** The stalling timeout at start and its ceiling. */
inline constexpr std::chrono::seconds BLOCK_STALLING_TIMEOUT_DEFAULT{2};
inline constexpr std::chrono::seconds BLOCK_STALLING_TIMEOUT_MAX{64};
/** The user agent on private-broadcast connections. */
inline constexpr const char* PRIVATE_BROADCAST_USER_AGENT{"/pynode:0.0.1/"};

inline constexpr bool DEFAULT_TXRECONCILIATION_ENABLE{false};
inline constexpr uint32_t DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN{100};
inline constexpr bool DEFAULT_CAPTUREMESSAGES{false};
inline constexpr int32_t DEFAULT_HEADERS_PER_MESSAGE{2000};

/** Settings of the peer manager, filled by node::ApplyArgsManOptions. */
struct PeerManagerOptions {
    bool blocks_only_mode{false};
    bool tx_reconciliation{DEFAULT_TXRECONCILIATION_ENABLE};
    uint32_t extra_txs_for_reconstruction{DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN};
    bool record_messages{DEFAULT_CAPTUREMESSAGES};
    //! Reproducible random choices; tests only.
    bool deterministic_random{false};
    //! The most headers in one "headers" message, sent or accepted.
    int32_t headers_per_message{DEFAULT_HEADERS_PER_MESSAGE};
    bool private_broadcast_mode{false};
};

/** What the peer manager knows of one peer, for "getpeerinfo". */
struct PeerStateStats {
    int sync_height{-1};
    int common_height{-1};
    int start_height{-1};
    std::chrono::microseconds ping_wait{0};
    std::vector<int> heights_in_flight;
    bool relay_txs{false};
    uint32_t inv_to_send{0};
    uint64_t last_inv_sequence{0};
    CAmount fee_filter_received{0};
    uint64_t addr_processed{0};
    uint64_t addr_rate_limited{0};
    bool addr_relay_enabled{false};
    ServiceFlags their_services{NODE_NONE};
    int64_t presync_height{-1};
    std::chrono::seconds time_offset{0};
};

/** Manager-wide facts, for "getnetworkinfo". */
struct PeerManagerInfo {
    std::chrono::seconds median_outbound_time_offset{0};
    bool ignores_incoming_txs{false};
};

class PeerManager : public CValidationInterface, public NetEventsInterface
{
public:
    /** The manager over these components; banman and mempool may be null.
     *  All references must outlive it. Nothing starts and nothing is sent
     *  until the connection manager calls it. */
    static std::unique_ptr<PeerManager> Create(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                               ChainstateManager& chainman, CTxMemPool* mempool,
                                               node::Warnings& warnings, PeerManagerOptions opts);
    ~PeerManager() override = default;

    /** Asks peer_id for the block of index, taking the request from any
     *  other peer; an error text when it cannot be asked. Any thread. */
    virtual std::optional<std::string> FetchBlock(NodeId peer_id, const CBlockIndex& index) = 0;
    /** False (stats partly filled at most) when the peer is unknown. */
    virtual bool FillPeerStats(NodeId peer_id, PeerStateStats& stats) const = 0;
    virtual PeerManagerInfo GetManagerInfo() const = 0;
    /** Records the active tip's height and time (start-up and every new tip). */
    virtual void SetBestBlockInfo(int height, std::chrono::seconds time) = 0;
    /** Marks the peer as misbehaving; the peer must exist. Tests only. */
    virtual void UnitTestMisbehaving(NodeId peer_id) = 0;
    /** The services a peer offering services must have to be kept. */
    virtual ServiceFlags DesiredServiceFlags(ServiceFlags services) const = 0;

    // Private broadcast (net_processing_privbcast.cpp); any thread.
    /** Queues tx for private broadcast and asks for connections to carry it;
     *  a transaction queued already is left as it is. */
    virtual void InitiateTxBroadcastPrivate(const CTransactionRef& tx) = 0;
    /** A snapshot of the private-broadcast queue. */
    virtual std::vector<PrivateBroadcastTxInfo> PrivateBroadcastList() const = 0;
    /** Drops every queued transaction whose txid or wtxid is id and cancels
     *  the connections still to open for them; the dropped transactions. */
    virtual std::vector<CTransactionRef> AbortPrivateBroadcast(const uint256& id) = 0;

    // Pings (net_processing_ping.cpp).
    /** Asks for a ping to every peer at its next send pass, also where one
     *  is outstanding; the round trips show in the peer statistics. Any thread. */
    virtual void QueuePingForAllPeers() = 0;

    // Transaction relay (net_processing_tx.cpp).
    /** Queues the transaction for announcement to every peer that relays
     *  transactions and has finished its handshake. Any thread. */
    virtual void AnnounceTx(const Txid& txid, const Wtxid& wtxid) = 0;
    /** The orphan pool's transactions, each with the peers that announced it. */
    virtual std::vector<node::TxOrphanage::OrphanInfo> OrphanList() = 0;

    // Outbound eviction and stale tips (net_processing_evict.cpp).
    /** Trims surplus outbound peers and decides, at most every 600 s, whether
     *  our tip looks stale enough to want an extra outbound peer. Takes
     *  cs_main; runs every 45 s on the scheduler. */
    virtual void CheckForStaleTipAndEvictPeers() = 0;
    /** Records when the peer last announced a new block to us (seconds since
     *  the epoch); nothing for an unknown peer. */
    virtual void RecordLastBlockAnnounce(NodeId peer_id, int64_t time) = 0;
    /** Puts the periodic tasks on the scheduler; once, after the connection
     *  manager has started. */
    virtual void StartScheduledTasks(CScheduler& scheduler) = 0;
};

#endif // QUENDAL_NET_PROCESSING_H
