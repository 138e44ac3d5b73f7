#ifndef QUENDAL_NET_PROCESSING_IMPL_H
#define QUENDAL_NET_PROCESSING_IMPL_H

// The peer manager's records and its implementation class, shared by the
// units of net_processing*.cpp only.

#include <net_processing.h>

#include <arith_uint256.h>
#include <blockencodings.h>
#include <chain.h>
#include <common/bloom.h>
#include <headerssync.h>
#include <netmessagemaker.h>
#include <node/timeoffsets.h>
#include <node/txdownloadman.h>
#include <node/txreconciliation.h>
#include <policy/fee_filter.h>
#include <primitives/block.h>
#include <primitives/gentxid.h>
#include <random/random.h>
#include <streams.h>
#include <uint256.h>
#include <util/sync.h>
#include <util/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class BlockFilterIndex;
class BlockValidationState;
class CBlock;
class CScheduler;
enum class BlockFilterType : uint8_t;
struct PackageMempoolAcceptResult;

namespace peerman_detail {

using std::chrono::microseconds;
using std::chrono::seconds;

/** The transaction-relay part of a peer, present only when the peer may be
 *  sent transaction announcements. */
struct TxRelayState {
    RecursiveMutex m_bloom_filter_mutex;
    bool m_announce_txs{false};                      // guarded by m_bloom_filter_mutex
    std::unique_ptr<Bip37BloomFilter> m_peer_filter; // guarded by m_bloom_filter_mutex; loaded by "filterload"

    RecursiveMutex m_tx_inventory_mutex;
    RollingBloomSet m_known_inventory{50000, 0.000001}; // guarded by m_tx_inventory_mutex
    std::set<uint256> m_inventory_to_announce;         // guarded by m_tx_inventory_mutex
    bool m_mempool_requested{false};                   // guarded by m_tx_inventory_mutex
    microseconds m_next_inv_at{0};                     // guarded by m_tx_inventory_mutex
    uint64_t m_last_inv_mempool_sequence{1};           // message-processing thread
    std::atomic<CAmount> m_peer_min_feerate{0};
};

/** One per connection, shared so that a thread may go on using it after the
 *  connection is gone. Fields without a lock are atomics or belong to the
 *  message-processing thread. */
struct Peer {
    Peer(NodeId id, ServiceFlags local_services, bool inbound)
        : m_id{id}, m_local_services{local_services}, m_inbound{inbound}
    {
    }

    const NodeId m_id;
    const ServiceFlags m_local_services;
    std::atomic<ServiceFlags> m_remote_services{NODE_NONE};
    const bool m_inbound;

    Mutex m_discourage_mutex;
    bool m_discourage{false}; // guarded by m_discourage_mutex

    Mutex m_block_inv_mutex;
    std::vector<uint256> m_inv_block_queue;    // guarded by m_block_inv_mutex
    std::vector<uint256> m_header_block_queue; // guarded by m_block_inv_mutex
    uint256 m_getblocks_continuation;          // guarded by m_block_inv_mutex

    bool m_version_sent{false};
    std::atomic<int> m_start_height{-1};
    std::atomic<uint64_t> m_ping_nonce{0};
    std::atomic<microseconds> m_ping_sent_at{microseconds{0}};
    std::atomic<bool> m_uses_wtxid{false};
    std::atomic<bool> m_addr_relay_on{false};
    std::atomic<bool> m_addrv2{false};
    std::atomic<uint64_t> m_addr_dropped{0};
    std::atomic<uint64_t> m_addr_accepted{0};
    bool m_inv_getheaders_sent{false};

    Mutex m_getdata_requests_mutex;
    std::deque<CInv> m_getdata_queue; // guarded by m_getdata_requests_mutex

    NodeClock::time_point m_last_getheaders_at{};
    std::atomic<bool> m_sendheaders_sent{false};
    microseconds m_headers_sync_deadline{0};
    bool m_wants_headers{false};
    std::atomic<seconds> m_clock_offset{seconds{0}};

    // Pings and fee filters (net_processing_ping.cpp).
    std::atomic<bool> m_ping_requested{false};
    CAmount m_feefilter_sent{0};         // message-processing thread
    microseconds m_next_feefilter_at{0}; // message-processing thread

    // Header pre-synchronisation (net_processing_presync.cpp).
    Mutex m_presync_mutex;
    std::unique_ptr<HeadersSyncState> m_low_work_sync; // guarded by m_presync_mutex

    // Address relay (net_processing_addr.cpp); message-processing thread
    // unless noted.
    std::vector<CAddress> m_addr_send_queue;
    std::unique_ptr<RollingBloomSet> m_addr_known; // exists once relay is set up
    bool m_getaddr_outstanding{false};
    bool m_getaddr_answered{false};
    double m_addr_tokens{1.0};
    microseconds m_addr_tokens_time{
        std::chrono::duration_cast<microseconds>(NodeClock::now().time_since_epoch())};
    Mutex m_addr_timer_mutex;
    microseconds m_next_addr_at{0};          // guarded by m_addr_timer_mutex
    microseconds m_next_self_announce_at{0}; // guarded by m_addr_timer_mutex

    /** Replaces the relay record (set once, while "version" is handled). */
    TxRelayState* CreateRelayState()
    {
        std::lock_guard lock{m_relay_state_mutex};
        m_relay_state = std::make_unique<TxRelayState>();
        return m_relay_state.get();
    }
    TxRelayState* RelayStateOrNull()
    {
        std::lock_guard lock{m_relay_state_mutex};
        return m_relay_state.get();
    }

private:
    Mutex m_relay_state_mutex;
    std::unique_ptr<TxRelayState> m_relay_state; // guarded by m_relay_state_mutex
};

using PeerRef = std::shared_ptr<Peer>;

struct QueuedBlock {
    const CBlockIndex* pindex;
    //! Set for a block that arrives as a compact block.
    std::unique_ptr<PartiallyDownloadedBlock> m_partial_block{};
};

/** Block-synchronisation state of one connection; guarded by cs_main. */
struct NodeSyncState {
    const CBlockIndex* m_best_known_block{nullptr};
    uint256 m_last_unknown_block_hash;
    const CBlockIndex* m_last_common_block{nullptr};
    const CBlockIndex* m_best_header_sent{nullptr};
    bool m_sync_started{false};
    microseconds m_stalling_since{0};
    std::list<QueuedBlock> m_blocks_in_flight;
    microseconds m_downloading_since{0};
    bool m_preferred_download{false};
    bool m_wants_hb_compact{false};
    bool m_provides_compact{false};
    struct ChainSync {
        seconds m_timeout{0};
        const CBlockIndex* m_work_header{nullptr};
        bool m_sent_getheaders{false};
        bool m_protect{false};
    } m_chain_sync;
    int64_t m_last_block_announce_time{0};
};

/** A peer's pre-synchronisation progress: the work so far and, in the first
 *  pass, the height and time of the last header. */
struct PresyncProgress {
    arith_uint256 work;
    std::optional<std::pair<int64_t, uint32_t>> height_and_time;

    bool operator<(const PresyncProgress& other) const;
};

/** The fixed payload of the retired alert system's final alert. */
const std::vector<unsigned char>& FinalAlertPayload();

class PeerManagerImpl final : public PeerManager
{
public:
    PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                    CTxMemPool* mempool, node::Warnings& warnings, PeerManagerOptions opts);

    // CValidationInterface
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download) override;
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override;
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override;
    void ActiveTipChange(const CBlockIndex& new_tip, bool initial_download) override;
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override;

    // PeerManager
    std::optional<std::string> FetchBlock(NodeId peer_id, const CBlockIndex& index) override;
    bool FillPeerStats(NodeId peer_id, PeerStateStats& stats) const override;
    PeerManagerInfo GetManagerInfo() const override;
    void SetBestBlockInfo(int height, std::chrono::seconds time) override;
    void UnitTestMisbehaving(NodeId peer_id) override;
    ServiceFlags DesiredServiceFlags(ServiceFlags services) const override;
    void InitiateTxBroadcastPrivate(const CTransactionRef& tx) override;
    std::vector<PrivateBroadcastTxInfo> PrivateBroadcastList() const override;
    std::vector<CTransactionRef> AbortPrivateBroadcast(const uint256& id) override;
    void QueuePingForAllPeers() override;
    void AnnounceTx(const Txid& txid, const Wtxid& wtxid) override;
    std::vector<node::TxOrphanage::OrphanInfo> OrphanList() override;

    // NetEventsInterface
    void InitializePeer(CNode& node, NodeServiceFlags our_services) override;
    void FinalizeNode(const CNode& node) override;
    bool HasDesiredServices(NodeServiceFlags services) override;
    bool ProcessMessages(CNode& node, std::atomic<bool>& interrupt) override;
    bool SendMessages(CNode& node) override;

private:
    // Records (net_processing.cpp).
    PeerRef GetPeerRef(NodeId id) const;
    PeerRef TakePeer(NodeId id);
    NodeSyncState* State(NodeId id);
    const NodeSyncState* State(NodeId id) const;
    bool RefusesIncomingTxs(const CNode& node) const;
    bool IsForeignNonce(uint64_t nonce) const;
    bool IsLoadingBlocks() const;
    bool TipIsRecent() const;
    bool PeerHasHeader(const NodeSyncState& state, const CBlockIndex* index) const;
    void NoteBlockAvailability(NodeId id, const uint256& hash);
    template <typename... Args>
    void MakeAndPush(CNode& node, std::string msg_type, const Args&... args);
    void ProcessMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& recv,
                        std::chrono::microseconds time_received, const std::atomic<bool>& interrupt);
    bool HandleHandshakeMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& recv);
    bool HandleRelayMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& recv,
                            const std::atomic<bool>& interrupt);

    // Misbehaviour.
    void Misbehaving(Peer& peer, const std::string& message);
    bool MaybeDiscourageAndDisconnect(CNode& node, Peer& peer);
    void MaybePunishNodeForBlock(NodeId id, const BlockValidationState& state, bool from_compact_block,
                                 const std::string& message);

    // Handshake (net_processing_handshake.cpp).
    void PushNodeVersion(CNode& node, const Peer& peer);
    void ProcessVersion(Peer& peer, CNode& node, DataStream& recv);
    void FinishVersion(Peer& peer, CNode& node, int64_t peer_time);
    void ProcessVerack(Peer& peer, CNode& node);
    void ProcessFeatureMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& recv);

    // Headers (net_processing_headers.cpp).
    arith_uint256 HeadersWorkThreshold() const;
    void ProcessGetHeaders(Peer& peer, CNode& node, DataStream& recv);
    void ProcessHeadersMessage(CNode& node, Peer& peer, std::vector<CBlockHeader>&& headers,
                               bool from_compact_block);
    bool CheckHeaderTargetsAndContinuity(const std::vector<CBlockHeader>& headers, Peer& peer);
    void HandleUnconnectingHeaders(CNode& node, Peer& peer, const std::vector<CBlockHeader>& headers);
    bool SendGetHeadersUnlessPending(CNode& node, const CBlockLocator& locator, Peer& peer);
    void SendSendHeadersOnce(CNode& node, Peer& peer);
    void UpdatePeerStateForReceivedHeaders(CNode& node, Peer& peer, const CBlockIndex& last, bool new_header,
                                           bool more_possible);
    void LogBlockHeader(const CBlockIndex& index, const CNode& node, bool from_compact_block) const;
    void ProcessInv(Peer& peer, CNode& node, DataStream& recv, const std::atomic<bool>& interrupt);
    void HandleBlockInvs(Peer& peer, CNode& node, const std::vector<uint256>& block_hashes);

    // Block download (net_processing_blocks.cpp).
    /** With partial, a new entry gets an empty PartiallyDownloadedBlock and
     *  *partial is set to the entry, also to this peer's existing one. */
    bool MarkBlockInFlight(NodeId id, const CBlockIndex& index,
                           std::list<QueuedBlock>::iterator* partial = nullptr);
    void RemoveBlockRequest(const uint256& hash, std::optional<NodeId> only_peer);
    bool IsBlockInFlight(const uint256& hash) const;
    void ResolveLastUnknownBlock(NodeId id);
    void FindNextBlocksToDownload(const Peer& peer, unsigned count, std::vector<const CBlockIndex*>& blocks,
                                  NodeId& staller);
    void TryDownloadingHistoricalBlocks(const Peer& peer, unsigned count, std::vector<const CBlockIndex*>& blocks,
                                        const CBlockIndex* from_tip, const CBlockIndex* target_block);
    void CollectBlocksToFetch(std::vector<const CBlockIndex*>& blocks, const Peer& peer, NodeSyncState& state,
                              const CBlockIndex* start, unsigned count, int window_end, const CChain* active_chain,
                              NodeId* staller);
    void HeadersDirectFetchBlocks(CNode& node, const Peer& peer, const CBlockIndex& last);
    void ProcessBlock(Peer& peer, CNode& node, DataStream& recv);
    void SubmitReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force, bool pow_checked);

    // Block serving (net_processing_serve.cpp).
    bool IsBlockServable(const CBlockIndex& index) const;
    void ProcessGetData(Peer& peer, CNode& node, DataStream& recv, const std::atomic<bool>& interrupt);
    void ServeGetDataQueue(CNode& node, Peer& peer, const std::atomic<bool>& interrupt);
    void ProcessGetBlockData(CNode& node, Peer& peer, const CInv& inv);
    void FailBlockRead(CNode& node, const uint256& hash);
    void ProcessGetBlocks(Peer& peer, CNode& node, DataStream& recv);

    // Pings, fee filters, "mempool" and the filter commands (net_processing_ping.cpp).
    bool HandleControlMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& recv,
                              std::chrono::microseconds time_received);
    void ProcessPong(Peer& peer, CNode& node, DataStream& recv, std::chrono::microseconds time_received);
    void ProcessFeeFilter(Peer& peer, CNode& node, DataStream& recv);
    void ProcessMempoolRequest(Peer& peer, CNode& node);
    //! Disconnects a peer that sent a filter command although we offer no filters.
    bool RefusedWithoutBloom(const Peer& peer, CNode& node, const std::string& msg_type);
    void ProcessFilterLoad(Peer& peer, CNode& node, DataStream& recv);
    void ProcessFilterAdd(Peer& peer, DataStream& recv);
    void ProcessFilterClear(Peer& peer, CNode& node);
    //! The answer to a filtered-block request: nothing without a loaded filter.
    void SendFilteredBlock(CNode& node, Peer& peer, const CBlock& block);
    void MaybeSendPing(CNode& node, Peer& peer, std::chrono::microseconds now);
    void SendFeeFilterIfDue(CNode& node, Peer& peer, std::chrono::microseconds now);

    // Header pre-synchronisation (net_processing_presync.cpp).
    bool TryLowWorkHeadersSync(Peer& peer, CNode& node, const CBlockIndex& chain_start,
                               std::vector<CBlockHeader>& headers);
    /** Called with peer.m_presync_mutex held. */
    bool IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& node, std::vector<CBlockHeader>& headers);
    void NotePresyncProgress(NodeId id, const HeadersSyncState& sync);
    void DiscardLowWorkHeadersSync(Peer& peer);
    void MaybeReportHeadersPresync();

    // Compact block filters (net_processing_cfilters.cpp).
    bool PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type, uint32_t start_height,
                                   const uint256& stop_hash, uint32_t max_height_diff,
                                   const CBlockIndex*& stop_index, BlockFilterIndex*& filter_index);
    void ProcessGetCFilters(CNode& node, Peer& peer, DataStream& recv);
    void ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& recv);
    void ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& recv);

    // Periodic sending (net_processing_send.cpp).
    void StartHeaderSync(CNode& node, Peer& peer, NodeSyncState& state, bool sync_blocks_and_headers,
                         std::chrono::microseconds now);
    void SendBlockAnnouncements(CNode& node, Peer& peer, NodeSyncState& state);
    bool CollectHeadersToAnnounce(Peer& peer, NodeSyncState& state, std::vector<const CBlockIndex*>& headers);
    void SendBlockInventory(CNode& node, Peer& peer);
    bool CheckDownloadTimeouts(CNode& node, Peer& peer, NodeSyncState& state, std::chrono::microseconds now);
    void RequestBlocks(CNode& node, Peer& peer, NodeSyncState& state, bool sync_blocks_and_headers,
                       std::vector<CInv>& requests, std::chrono::microseconds now);

    // Reconciliation registration (net_processing_txrcncl.cpp).
    void MaybeSendTxRcncl(Peer& peer, CNode& node);
    void ProcessSendTxRcncl(Peer& peer, CNode& node, DataStream& recv);
    void ForgetUnregisteredReconciliationPeer(const Peer& peer, NodeId id);

    // Private broadcast (net_processing_privbcast.cpp).
    void PushPrivateBroadcastTx(CNode& node);
    void ServePrivateBroadcastGetData(CNode& node, Peer& peer, const std::vector<CInv>& invs);
    void ConfirmPrivateBroadcast(CNode& node);
    void ReplaceUnconfirmedPrivateBroadcast(const CNode& node);
    void StopPrivateBroadcastOnReceipt(const CTransactionRef& tx, const CNode& node);
    void ReattemptPrivateBroadcast(CScheduler& scheduler);
    void ReattemptInitialBroadcast(CScheduler& scheduler);
    void ScheduleBroadcastRetries(CScheduler& scheduler);

    // Transaction relay (net_processing_tx.cpp).
    void ConnectTxDownloadPeer(const Peer& peer, const CNode& node);
    void TxDownloadBlockConnected(const std::shared_ptr<const CBlock>& block);
    void ProcessTxInvs(Peer& peer, CNode& node, const std::vector<CInv>& invs, const std::atomic<bool>& interrupt);
    void ProcessTx(Peer& peer, CNode& node, DataStream& recv);
    void ProcessNotFound(Peer& peer, DataStream& recv);
    bool ProcessOrphanTx(Peer& peer);
    bool HasOrphanWork(NodeId id) const;
    void ProcessValidTx(NodeId id, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced);
    std::optional<node::PackageToValidate> ProcessInvalidTx(NodeId id, const CTransactionRef& tx,
                                                            const TxValidationState& state, bool first_time_failure);
    void ApplyPackageResult(const node::PackageToValidate& package, const PackageMempoolAcceptResult& result);
    void SubmitPackage(const node::PackageToValidate& package);
    CTransactionRef FindTransactionToServe(TxRelayState& relay, const GenTxid& gtxid);
    void ServeTransaction(CNode& node, TxRelayState& relay, const CInv& inv, std::vector<CInv>& not_found);
    void SendTxInventory(CNode& node, Peer& peer, std::chrono::microseconds now);
    void RequestTransactions(CNode& node, const Peer& peer, std::vector<CInv>& requests, std::chrono::microseconds now);
    std::chrono::microseconds NextInboundInvTime(uint64_t network_key, std::chrono::microseconds now);
    //! Shared trickle times of inbound peers, per network key; message-processing thread.
    std::map<uint64_t, microseconds> m_next_inbound_inv_at;

    // Compact blocks (net_processing_cmpct.cpp).
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block) override;
    void ProcessCompactBlock(Peer& peer, CNode& node, DataStream& recv);
    void ProcessGetBlockTxn(Peer& peer, CNode& node, DataStream& recv);
    void ProcessBlockTxn(Peer& peer, CNode& node, DataStream& recv);
    void ProcessCompactBlockTxns(CNode& node, Peer& peer, const BlockTransactions& reply);
    void SendBlockTransactions(CNode& node, Peer& peer, const CBlock& block, const BlockTransactionsRequest& req);
    void MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId id);
    bool IsBlockInFlightFromOutbound(const uint256& hash) const;
    /** Keeps tx for rebuilding compact blocks, overwriting the oldest once
     *  the ring is full. Message-processing thread only. */
    void RememberExtraTransaction(const CTransactionRef& tx);
    /** The transaction of the most recent block with this id and kind, or null. */
    CTransactionRef FindInMostRecentBlock(const GenTxid& gtxid);
    /** Announces index to a high-bandwidth peer as "cmpctblock" (cs_main
     *  held); false when its block cannot be read. */
    bool SendCompactBlockAnnouncement(CNode& node, const CBlockIndex& index);
    /** The compact record of block (whose hash is hash): the cached one or a new one. */
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> CompactRecordOf(const CBlock& block, const uint256& hash);

    Mutex m_most_recent_block_mutex;
    uint256 m_most_recent_block_hash;                                               // guarded by m_most_recent_block_mutex
    std::shared_ptr<const CBlock> m_most_recent_block;                              // guarded by m_most_recent_block_mutex
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> m_most_recent_compact_block;   // guarded by m_most_recent_block_mutex
    std::shared_ptr<const std::map<GenTxid, CTransactionRef>> m_most_recent_block_txs; // guarded by m_most_recent_block_mutex
    int m_highest_announced_height{0}; // guarded by cs_main
    std::list<NodeId> m_hb_announcers; // guarded by cs_main; oldest first
    std::vector<std::pair<Wtxid, CTransactionRef>> m_extra_txs; // message-processing thread
    size_t m_extra_txs_next{0};                                   // message-processing thread

    // Address relay (net_processing_addr.cpp).
    bool SetupAddressRelay(const CNode& node, Peer& peer);
    void QueueAddressForPeer(Peer& peer, const CAddress& addr);
    void ForwardAddress(NodeId originator, const CAddress& addr, bool reachable);
    void ProcessAddrMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& recv,
                            const std::atomic<bool>& interrupt);
    void ProcessGetAddr(Peer& peer, CNode& node);
    void SendQueuedAddresses(CNode& node, Peer& peer, std::chrono::microseconds now);
    void SendSelfAnnouncement(CNode& node, Peer& peer, std::chrono::microseconds now);

    // Outbound eviction and stale tips (net_processing_evict.cpp).
    void CheckForStaleTipAndEvictPeers() override;
    void RecordLastBlockAnnounce(NodeId peer_id, int64_t time) override;
    void StartScheduledTasks(CScheduler& scheduler) override;
    void ConsiderEviction(CNode& node, Peer& peer, std::chrono::seconds now);
    void EvictExtraOutboundPeers(std::chrono::seconds now);
    bool TipMayBeStale(std::chrono::seconds now);

    FastRandomContext m_random;
    const CChainParams& m_chainparams;
    CConnman& m_connman;
    AddrMan& m_addrman;
    BanMan* const m_banman;
    ChainstateManager& m_chainman;
    CTxMemPool* const m_mempool;

    std::atomic<int> m_tip_height{-1};
    std::atomic<seconds> m_tip_time{seconds{0}};

    node::Warnings& m_warnings;
    TimeOffsets m_outbound_offsets;
    const PeerManagerOptions m_options;

    // Lock order, outermost first: cs_main, m_tx_download_mutex, the pool's cs,
    // m_peers_mutex, a peer's m_tx_inventory_mutex. None is taken while a later
    // one is held, also on paths without cs_main, so that no two can deadlock.
    // (Validation calls some subscribers with the pool's lock held.)
    mutable Mutex m_peers_mutex;
    std::map<NodeId, PeerRef> m_peers; // guarded by m_peers_mutex
    //! The connection of each peer in m_peers, valid while it is there.
    std::map<NodeId, const CNode*> m_connections; // guarded by m_peers_mutex

    // The rest is guarded by cs_main unless atomic.
    std::map<NodeId, NodeSyncState> m_node_sync;
    int m_sync_started_count{0};
    uint256 m_inv_getheaders_block;
    std::map<uint256, std::pair<NodeId, bool>> m_block_sources;
    std::atomic<int> m_wtxid_relay_peers{0};
    int m_outbound_peers_with_protect_from_disconnect{0};
    int m_num_preferred_download_peers{0};
    std::atomic<seconds> m_stall_timeout{BLOCK_STALLING_TIMEOUT_DEFAULT};
    std::multimap<uint256, std::pair<NodeId, std::list<QueuedBlock>::iterator>> mapBlocksInFlight;
    std::atomic<seconds> m_last_tip_update{seconds{0}};
    int m_peers_downloading_from{0};

    // Fee filters (net_processing_ping.cpp): rounds what we announce, with a generator of its own.
    FeeFilterQuantizer m_fee_filter_rounding{FeeRate{100, 1000}};

    // Reconciliation registration (net_processing_txrcncl.cpp); present only with -txreconciliation.
    const std::unique_ptr<TxReconciliationTracker> m_reconciliation{
        m_options.tx_reconciliation ? std::make_unique<TxReconciliationTracker>(TXRECONCILIATION_VERSION) : nullptr};

    // Transaction download (net_processing_tx.cpp). Taken after cs_main and
    // before the pool's lock (see the order at m_peers_mutex). Without a pool
    // there is nothing to download into.
    mutable Mutex m_tx_download_mutex;
    std::unique_ptr<node::TxDownloadManager> m_txdownloadman; // guarded by m_tx_download_mutex

    // Header pre-synchronisation (net_processing_presync.cpp); taken after a peer's m_presync_mutex.
    Mutex m_headers_presync_mutex;
    std::map<NodeId, PresyncProgress> m_presync_progress; // guarded by m_headers_presync_mutex
    NodeId m_presync_best_peer{-1};                      // guarded by m_headers_presync_mutex
    std::atomic<bool> m_presync_report_due{false};

    // Outbound eviction and stale tips (net_processing_evict.cpp); guarded by cs_main.
    std::chrono::seconds m_stale_tip_check_time{0};
    bool m_initial_sync_done{false};

    // Private broadcast (net_processing_privbcast.cpp).
    PrivateBroadcastQueue m_private_broadcast;
};

template <typename... Args>
void PeerManagerImpl::MakeAndPush(CNode& node, std::string msg_type, const Args&... args)
{
    m_connman.PushMessage(node, MakeSerializedNetMsg(std::move(msg_type), args...));
}

/** The most transactions one trickle announces with waiting ones queued:
 *  70, and 5 more per 1000 waiting, at most 1000. */
constexpr size_t TxTrickleLimit(size_t waiting) { return std::min<size_t>(1000, 70 + waiting / 1000 * 5); }

/** The current node-clock time in microseconds. */
std::chrono::microseconds NowMicros();

/** The signed time the work between from and to represents at tip's difficulty. */
int64_t BlockProofEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip,
                                 const Consensus::Params& params);

} // namespace peerman_detail

#endif // QUENDAL_NET_PROCESSING_IMPL_H
