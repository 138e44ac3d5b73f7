// Compact block relay: "cmpctblock", "getblocktxn" and "blocktxn", the
// high-bandwidth announcers, the announcement of new blocks before full
// validation, the most recent block's cache and the extra-transaction ring.

#include <net_processing_impl.h>

#include <consensus/validation.h>
#include <deploymentstatus.h>
#include <logging/logging.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <iterator>
#include <optional>

namespace peerman_detail {
namespace {

//! High-bandwidth announcers asked at once.
constexpr size_t MAX_HB_ANNOUNCERS{3};
//! Compact-block downloads of one block in flight at once.
constexpr size_t MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK{3};
//! Blocks this far below the tip or closer are answered from disk for "getblocktxn".
constexpr int MAX_BLOCKTXN_DEPTH{10};
//! Peers below this common version get no compact-block announcements.
constexpr int CMPCT_ANNOUNCE_VERSION{70015};
// Goes out with both forms of SENDCMPCT, the one that turns high-bandwidth announcements on and
// the one that turns them off.
constexpr uint64_t CMPCTBLOCKS_VERSION{2};

// Added to the inventory type when a full block is requested, so that only peers offering
// NODE_WITNESS are asked for witness data.
uint32_t WitnessFetchFlag(const Peer& peer)
{
    return (peer.m_remote_services & NODE_WITNESS) ? static_cast<uint32_t>(INV_WITNESS_FLAG) : 0u;
}

} // namespace

// Tells whether at least one outbound peer is already delivering this block. Peers that can no
// longer be looked up are passed over. ProcessCompactBlock uses the answer to decide on a further
// download from an inbound peer.
bool PeerManagerImpl::IsBlockInFlightFromOutbound(const uint256& hash) const
{
    const auto range{mapBlocksInFlight.equal_range(hash)};
    for (auto it = range.first; it != range.second; ++it) {
        const PeerRef peer{GetPeerRef(it->second.first)};
        if (peer && !peer->m_inbound) return true;
    }
    return false;
}

void PeerManagerImpl::RememberExtraTransaction(const CTransactionRef& tx)
{
    const size_t capacity{m_options.extra_txs_for_reconstruction};
    if (capacity == 0) return;
    // The ring grows as it fills, so that a large setting costs memory only when used.
    if (m_extra_txs.size() < capacity) {
        m_extra_txs.emplace_back(tx->GetWitnessHash(), tx);
    } else {
        m_extra_txs[m_extra_txs_next] = {tx->GetWitnessHash(), tx};
    }
    // While the ring fills, this index equals its size; once full, it points to the oldest entry,
    // which is overwritten next. With a capacity of 3 the fourth transaction replaces the first.
    m_extra_txs_next = (m_extra_txs_next + 1) % capacity;
}

// Accepts either kind of id, because NewPoWValidBlock files each transaction under both its txid
// and its witness hash. Returns null when no block is cached or the id is not in it.
CTransactionRef PeerManagerImpl::FindInMostRecentBlock(const GenTxid& gtxid)
{
    std::lock_guard lock{m_most_recent_block_mutex};
    if (!m_most_recent_block_txs) return nullptr;
    const auto it{m_most_recent_block_txs->find(gtxid)};
    return it == m_most_recent_block_txs->end() ? nullptr : it->second;
}

// Returns the cached compact form if it belongs to this block, sharing it without a copy.
// Otherwise a new one is built with a fresh random nonce, which is not put into the cache.
std::shared_ptr<const CBlockHeaderAndShortTxIDs> PeerManagerImpl::CompactRecordOf(const CBlock& block,
                                                                                  const uint256& hash)
{
    {
        std::lock_guard lock{m_most_recent_block_mutex};
        if (m_most_recent_compact_block && m_most_recent_block_hash == hash) return m_most_recent_compact_block;
    }
    return std::make_shared<const CBlockHeaderAndShortTxIDs>(block, m_random.NextUint64());
}

// Sends from the cache when this is the most recent block and reads it from disk otherwise. A
// false result means that nothing was sent, so the caller must not count the block as announced.
bool PeerManagerImpl::SendCompactBlockAnnouncement(CNode& node, const CBlockIndex& index)
{
    const uint256 hash{index.GetBlockHash()};
    LogDebug(QDLog::NET, "%s sending header-and-ids %s to peer=%d\n", "SendMessages", hash.ToHexString(), node.m_id);
    {
        std::lock_guard lock{m_most_recent_block_mutex};
        if (m_most_recent_compact_block && m_most_recent_block_hash == hash) {
            MakeAndPush(node, NetMsgType::CMPCTBLOCK, *m_most_recent_compact_block);
            return true;
        }
    }
    CBlock block;
    if (!m_chainman.m_blockman.ReadBlock(block, index)) {
        // Not the peer's fault: it hears of the block later by other means.
        LogError("Cannot load block from disk, %s\n", hash.ToHexString());
        return false;
    }
    MakeAndPush(node, NetMsgType::CMPCTBLOCK, CBlockHeaderAndShortTxIDs{block, m_random.NextUint64()});
    return true;
}

// Validation event: a block with valid proof of work goes out at once.

void PeerManagerImpl::NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block)
{
    // Built before cs_main is taken, so that hashing all the transactions does not hold up others
    // waiting for the lock.
    auto compact{std::make_shared<const CBlockHeaderAndShortTxIDs>(*block, FastRandomContext{}.NextUint64())};
    MutexLockScope lock{cs_main};
    // Only a height above every earlier one goes further, so a competing block at the same height
    // is neither cached nor announced here. The mark also moves for blocks before segwit, which
    // return two lines below.
    if (index->nHeight <= m_highest_announced_height) return;
    m_highest_announced_height = index->nHeight;
    if (!BuriedDeploymentActiveAt(*index, m_chainparams.GetConsensus(), Consensus::DEPLOYMENT_SEGWIT)) return;

    const uint256 hash{block->BlockHash()};
    auto txs{std::make_shared<std::map<GenTxid, CTransactionRef>>()};
    for (const CTransactionRef& tx : block->vtx) {
        txs->emplace(GenTxid{tx->GetHash()}, tx);
        txs->emplace(GenTxid{tx->GetWitnessHash()}, tx);
    }
    {
        // The hash and the three objects describing the block change under one lock. Readers
        // compare the hash and take the data under the same mutex, so they cannot pair one block's
        // hash with another's contents.
        std::lock_guard cache_lock{m_most_recent_block_mutex};
        m_most_recent_block_hash = hash;
        m_most_recent_block = block;
        m_most_recent_compact_block = compact;
        m_most_recent_block_txs = std::move(txs);
    }

    std::optional<CSerializedNetMsg> message; // serialized once, for the first peer that gets it
    m_connman.ForEachConnectedNode([&](CNode& node) {
        if (node.m_common_version < CMPCT_ANNOUNCE_VERSION || node.m_disconnect_requested) return;
        NodeSyncState* state{State(node.m_id)};
        if (!state) return;
        // Brings the peer's best known block up to date first, since PeerHasHeader is about to
        // judge what the peer already has.
        ResolveLastUnknownBlock(node.m_id);
        // Sent only to peers that asked for high-bandwidth relay, lack this header and have its
        // parent. Without the parent the peer could not connect the block and would have to ask
        // for headers first.
        if (!state->m_wants_hb_compact || PeerHasHeader(*state, index) || !PeerHasHeader(*state, index->pprev)) {
            return;
        }
        LogDebug(QDLog::NET, "%s sending header-and-ids %s to peer=%d\n", "PeerManager::NewPoWValidBlock",
                 hash.ToHexString(), node.m_id);
        if (!message) message = MakeSerializedNetMsg(NetMsgType::CMPCTBLOCK, *compact);
        m_connman.PushMessage(node, message->Copy());
        // Records the announcement, so that later checks against the last header sent take this
        // block into account.
        state->m_best_header_sent = index;
    });
}

// High-bandwidth announcers.

void PeerManagerImpl::MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId id)
{
    if (m_options.blocks_only_mode) return;
    const NodeSyncState* state{State(id)};
    if (!state || !state->m_provides_compact) return;
    int outbound_announcers{0};
    for (auto it = m_hb_announcers.begin(); it != m_hb_announcers.end(); ++it) {
        if (*it == id) {
            // A peer already listed moves to the back, so the list runs from the least to the most
            // recently useful announcer. splice moves the node without a copy, and no message is
            // needed because the peer is already announcing.
            m_hb_announcers.splice(m_hb_announcers.end(), m_hb_announcers, it);
            return;
        }
        const PeerRef listed{GetPeerRef(*it)};
        if (listed && !listed->m_inbound) ++outbound_announcers;
    }
    const PeerRef peer{GetPeerRef(id)};
    // Matters when an inbound peer is to join a full list with a single outbound member. If that
    // member is at the front, it changes places with the second: outbound A, inbound B, inbound C
    // becomes B, A, C, and B is dropped.
    if (peer && peer->m_inbound && m_hb_announcers.size() >= MAX_HB_ANNOUNCERS && outbound_announcers == 1) {
        // Keep the one outbound announcer from being the next one dropped.
        const PeerRef front{GetPeerRef(m_hb_announcers.front())};
        if (front && !front->m_inbound) std::iter_swap(m_hb_announcers.begin(), std::next(m_hb_announcers.begin()));
    }
    m_connman.ForNodeWithId(id, [&](CNode& node) {
        // Runs only if the new peer can be reached, so nobody loses a place for a peer that is
        // gone. The oldest is told to stop if it is still connected, but its entry is removed in
        // either case.
        if (m_hb_announcers.size() >= MAX_HB_ANNOUNCERS) {
            m_connman.ForNodeWithId(m_hb_announcers.front(), [&](CNode& oldest) {
                MakeAndPush(oldest, NetMsgType::SENDCMPCT, false, CMPCTBLOCKS_VERSION);
                oldest.m_hb_compact_to = false;
                return true;
            });
            m_hb_announcers.pop_front();
        }
        MakeAndPush(node, NetMsgType::SENDCMPCT, true, CMPCTBLOCKS_VERSION);
        node.m_hb_compact_to = true;
        m_hb_announcers.push_back(id);
        return true;
    });
}

// "cmpctblock".

void PeerManagerImpl::ProcessCompactBlock(Peer& peer, CNode& node, DataStream& recv)
{
    if (IsLoadingBlocks()) {
        LogDebug(QDLog::NET, "Unexpected cmpctblock message received from peer %d\n", node.m_id);
        return;
    }
    CBlockHeaderAndShortTxIDs cmpctblock;
    recv >> cmpctblock;
    const uint256 hash{cmpctblock.header.BlockHash()};
    bool new_header{false};
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(cmpctblock.header.hashPrevBlock)};
        if (!prev) {
            // It does not connect: learn the headers in between first.
            if (!m_chainman.InInitialDownload()) {
                SendGetHeadersUnlessPending(node, BuildLocator(m_chainman.m_best_header), peer);
            }
            return;
        }
        // Work is the parent's total plus what this header's difficulty target claims. Stopping
        // here keeps headers of low-work chains out of the block index and justifies passing
        // min_pow_checked as true below.
        if (prev->nChainWork + ComputeBlockProof(cmpctblock.header.nBits) < HeadersWorkThreshold()) {
            LogDebug(QDLog::NET, "Ignoring low-work compact block from peer %d\n", node.m_id);
            return;
        }
        // Has to be determined before ProcessNewBlockHeaders, which adds the header to the index
        // and would make every block look known.
        new_header = m_chainman.m_blockman.LookupBlockIndex(hash) == nullptr;
    }

    CBlockIndex* index{nullptr};
    BlockValidationState state;
    if (!m_chainman.ProcessNewBlockHeaders({cmpctblock.header}, /*min_pow_checked=*/true, state, &index)) {
        if (state.IsInvalid()) {
            MaybePunishNodeForBlock(node.m_id, state, /*from_compact_block=*/true, "invalid header via cmpctblock");
        }
        return;
    }
    Assert(index);
    if (new_header) LogBlockHeader(*index, node, /*from_compact_block=*/true);

    bool complete_now{false};
    bool as_header{false};
    auto reconstructed{std::make_shared<CBlock>()};
    bool rebuilt{false};
    {
        MutexLockScope lock{cs_main};
        NoteBlockAvailability(node.m_id, hash);
        NodeSyncState* sync{Assert(State(node.m_id))};
        const CBlockIndex* tip{m_chainman.ActiveTip()};
        // Only a header that is both new and better than our tip counts as a fresh announcement;
        // repeating a known one does not renew the peer's time.
        if (new_header && index->nChainWork > tip->nChainWork) sync->m_last_block_announce_time = NodeClock::Current();
        if (index->nStatus & BLOCK_HAVE_DATA) return;

        const auto range{mapBlocksInFlight.equal_range(hash)};
        const size_t in_flight{static_cast<size_t>(std::distance(range.first, range.second))};
        // The first peer in the range has priority: it may fall back to a full block when
        // rebuilding fails, while later ones give up their request. With nobody in flight yet,
        // this peer becomes the first.
        const bool first_in_flight{in_flight == 0 || range.first->second.first == node.m_id};
        bool requested_here{false};
        for (auto it = range.first; it != range.second; ++it) requested_here |= it->second.first == node.m_id;
        const auto request_full_block{[&] {
            MakeAndPush(node, NetMsgType::GETDATA, std::vector<CInv>{CInv{INV_BLOCK | WitnessFetchFlag(peer), hash}});
        }};

        if (index->nChainWork <= tip->nChainWork || index->nTx != 0) {
            // Not better than our tip, or stored once and pruned since.
            if (requested_here) request_full_block();
            return;
        }
        if (in_flight == 0 && !TipIsRecent()) return; // parallel download will fetch it
        // Blocks more than two above the tip are not rebuilt from the pool. With the tip at 100,
        // 102 is still tried and 103 is not: it is fetched whole if already requested from this
        // peer, and otherwise treated as a plain header.
        if (index->nHeight > tip->nHeight + 2) {
            if (requested_here) {
                request_full_block();
                return;
            }
            as_header = true;
        } else if ((in_flight < MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK &&
                    sync->m_blocks_in_flight.size() < static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)) ||
                   requested_here) {
            std::list<QueuedBlock>::iterator entry;
            // False means that this peer already has a request for the block. With a partial block
            // attached, the message is a repeat and is ignored; without one, the request was for a
            // plain block and is now turned into a compact download.
            if (!MarkBlockInFlight(node.m_id, *index, &entry)) {
                if (entry->m_partial_block) {
                    LogDebug(QDLog::NET, "Peer sent us compact block we were already syncing!\n");
                    return;
                }
                entry->m_partial_block = std::make_unique<PartiallyDownloadedBlock>(m_mempool);
            }
            PartiallyDownloadedBlock& partial{*entry->m_partial_block};
            const ReadStatus_t status{partial.InitData(cmpctblock, m_extra_txs)};
            // Invalid data is held against the peer, while Failed is not: then the first peer is
            // asked for the full block and keeps its request, and any other peer's request is
            // dropped.
            if (status == ReadStatus_t::Invalid) {
                RemoveBlockRequest(hash, node.m_id);
                Misbehaving(peer, "invalid compact block");
                return;
            }
            if (status == ReadStatus_t::Failed) {
                if (first_in_flight) {
                    request_full_block();
                } else {
                    RemoveBlockRequest(hash, node.m_id);
                }
                return;
            }
            BlockTransactionsRequest req{.blockhash = hash, .indexes = {}};
            // Asks only for the positions that neither the message nor our own transactions could
            // fill. If 2 and 7 are open, those two indexes are requested; if none is, the block
            // can be completed without a round trip.
            for (size_t i = 0; i < cmpctblock.BlockTxCount(); ++i) {
                if (!partial.HasTransaction(i)) req.indexes.push_back(static_cast<uint16_t>(i));
            }
            if (req.indexes.empty()) {
                complete_now = true;
            } else if (first_in_flight || (node.m_hb_compact_to && (!node.IsInbound() ||
                                                                    IsBlockInFlightFromOutbound(hash) ||
                                                                    in_flight < MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK - 1))) {
                // Besides the first peer, only one we chose as high-bandwidth announcer gets here.
                // If it is inbound and no outbound peer is delivering the block, at most one
                // download may have been running before: the last of the three places is kept for
                // an outbound peer.
                MakeAndPush(node, NetMsgType::GETBLOCKTXN, req);
            } else {
                RemoveBlockRequest(hash, node.m_id);
            }
        } else {
            // Enough downloads of it already: try once without a round trip.
            PartiallyDownloadedBlock partial{m_mempool};
            // This partial block is local and never enters mapBlocksInFlight, so a failure needs
            // no cleanup and the downloads already running go on as before.
            if (partial.InitData(cmpctblock, m_extra_txs) != ReadStatus_t::Ok) return;
            const CBlockIndex* prev{Assert(index->pprev)};
            rebuilt = partial.FillBlock(*reconstructed, {},
                                        BuriedDeploymentActiveAfter(prev, m_chainparams.GetConsensus(),
                                                                    Consensus::DEPLOYMENT_SEGWIT)) == ReadStatus_t::Ok;
        }
    }

    // The outcomes chosen above are carried out only after that lock scope has ended, since the
    // rebuilt block goes through ProcessNewBlock. An empty transaction list is enough for the
    // first case, because nothing is missing.
    if (complete_now) {
        BlockTransactions none;
        none.blockhash = hash;
        ProcessCompactBlockTxns(node, peer, none);
    } else if (as_header) {
        ProcessHeadersMessage(node, peer, {cmpctblock.header}, /*from_compact_block=*/true);
    } else if (rebuilt) {
        {
            MutexLockScope lock{cs_main};
            m_block_sources.try_emplace(hash, node.m_id, false);
        }
        SubmitReceivedBlock(node, reconstructed, /*force=*/true, /*pow_checked=*/true);
        MutexLockScope lock{cs_main};
        // This path made no request of its own, so others may still be in flight. They are
        // withdrawn only once the block has passed the transaction checks; if it has not, those
        // peers can still deliver a good copy.
        if (index->MeetsValidity(BLOCK_VALID_TRANSACTIONS)) RemoveBlockRequest(hash, std::nullopt);
    }
}

// "blocktxn".

void PeerManagerImpl::ProcessBlockTxn(Peer& peer, CNode& node, DataStream& recv)
{
    if (IsLoadingBlocks()) {
        LogDebug(QDLog::NET, "Unexpected blocktxn message received from peer %d\n", node.m_id);
        return;
    }
    BlockTransactions reply;
    recv >> reply;
    ProcessCompactBlockTxns(node, peer, reply);
}

// Completes a block from its partial form and the transactions in reply, which is empty when
// ProcessCompactBlock found them all. It needs a request from this peer with a partial block
// attached; a plain request for the same hash does not count.
void PeerManagerImpl::ProcessCompactBlockTxns(CNode& node, Peer& peer, const BlockTransactions& reply)
{
    auto block{std::make_shared<CBlock>()};
    {
        MutexLockScope lock{cs_main};
        auto range{mapBlocksInFlight.equal_range(reply.blockhash)};
        const bool first_in_flight{range.first == range.second || range.first->second.first == node.m_id};
        auto it{range.first};
        while (it != range.second && !(it->second.first == node.m_id && it->second.second->m_partial_block)) ++it;
        if (it == range.second) {
            LogDebug(QDLog::NET, "Peer %d sent us block transactions for block we weren't expecting\n", node.m_id);
            return;
        }
        PartiallyDownloadedBlock& partial{*it->second.second->m_partial_block};
        // A null header marks a partial block that was already used in an attempt. An entry can
        // outlive its attempt, because the Failed case below keeps the first peer's request while
        // the full block is on its way.
        if (partial.header.IsNull()) {
            RemoveBlockRequest(reply.blockhash, node.m_id);
            Misbehaving(peer, "previous compact block reconstruction attempt failed");
            LogDebug(QDLog::NET, "Peer %d sent compact block transactions multiple times", node.m_id);
            return;
        }
        const CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(partial.header.hashPrevBlock)};
        const bool witness_active{
            BuriedDeploymentActiveAfter(prev, m_chainparams.GetConsensus(), Consensus::DEPLOYMENT_SEGWIT)};
        const ReadStatus_t status{partial.FillBlock(*block, reply.txn, witness_active)};
        if (status == ReadStatus_t::Invalid) {
            RemoveBlockRequest(reply.blockhash, node.m_id);
            Misbehaving(peer, "invalid compact block/non-matching block transactions");
            return;
        }
        if (status == ReadStatus_t::Failed) {
            if (first_in_flight) {
                // Keeps the request and its timer: the full block completes it.
                MakeAndPush(node, NetMsgType::GETDATA,
                            std::vector<CInv>{CInv{INV_BLOCK | WitnessFetchFlag(peer), reply.blockhash}});
            } else {
                RemoveBlockRequest(reply.blockhash, node.m_id);
                LogDebug(QDLog::NET,
                         "Peer %d sent us a compact block but it failed to reconstruct, waiting on first download to "
                         "complete\n",
                         node.m_id);
            }
            return;
        }
        // Only this peer's request is settled here; those of other peers go in SubmitReceivedBlock
        // if the block turns out to be new. The false flag makes BlockChecked report a compact
        // block as the origin.
        RemoveBlockRequest(reply.blockhash, node.m_id);
        m_block_sources.try_emplace(reply.blockhash, node.m_id, false);
    }
    SubmitReceivedBlock(node, block, /*force=*/true, /*pow_checked=*/true);
}

// "getblocktxn".

void PeerManagerImpl::ProcessGetBlockTxn(Peer& peer, CNode& node, DataStream& recv)
{
    BlockTransactionsRequest req;
    recv >> req;
    std::shared_ptr<const CBlock> recent;
    {
        std::lock_guard lock{m_most_recent_block_mutex};
        // The shared pointer is copied under the mutex, so the block stays alive while the reply
        // is built, even if a newer one replaces it in the cache meanwhile.
        if (m_most_recent_block_hash == req.blockhash) recent = m_most_recent_block;
    }
    if (recent) return SendBlockTransactions(node, peer, *recent, req);

    std::optional<FlatFilePos> pos;
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(req.blockhash)};
        if (!index || !(index->nStatus & BLOCK_HAVE_DATA)) {
            LogDebug(QDLog::NET, "Peer %d sent us a getblocktxn for a block we don't have\n", node.m_id);
            return;
        }
        // With the tip at 1000 and a depth of 10, height 990 is still read from disk and 989 is
        // not. Only the position is taken under cs_main; the slow read happens after the lock is
        // released.
        if (index->nHeight >= m_chainman.ActiveChain().Height() - MAX_BLOCKTXN_DEPTH) pos = index->GetBlockPos();
    }
    if (pos) {
        CBlock block;
        if (!m_chainman.m_blockman.ReadBlock(block, *pos, req.blockhash)) return FailBlockRead(node, req.blockhash);
        return SendBlockTransactions(node, peer, block, req);
    }
    // Deeper blocks are rarely asked for this way: the full block is cheaper to serve.
    LogDebug(QDLog::NET, "Peer %d sent us a getblocktxn for a block > %i deep\n", node.m_id, MAX_BLOCKTXN_DEPTH);
    // The full block is not sent from here but put in the peer's getdata queue, as if the peer had
    // asked for it with getdata, under the mutex that guards the queue.
    std::lock_guard lock{peer.m_getdata_requests_mutex};
    peer.m_getdata_queue.emplace_back(INV_BLOCK | INV_WITNESS_FLAG, req.blockhash);
}

void PeerManagerImpl::SendBlockTransactions(CNode& node, Peer& peer, const CBlock& block,
                                            const BlockTransactionsRequest& req)
{
    // Filling by index below relies on reply.txn having one slot per requested index from this
    // construction on.
    BlockTransactions reply{req};
    for (size_t i = 0; i < req.indexes.size(); ++i) {
        // The indexes come from the peer, so each is compared with the block's size before use. A
        // block of 5 transactions allows 0 to 4; a single bad index counts as misbehaviour, and no
        // reply is sent even if earlier ones were fine.
        if (req.indexes[i] >= block.vtx.size()) {
            Misbehaving(peer, "getblocktxn with out-of-bounds tx indices");
            return;
        }
        reply.txn[i] = block.vtx[req.indexes[i]];
    }
    // The category is tested first because adding up the sizes means a pass over all the
    // transactions, which is only worthwhile if the line is really logged.
    if (LogCategoryEnabled(QDLog::CMPCTBLOCK, util::log::Level::Debug)) {
        uint64_t bytes{0};
        for (const CTransactionRef& tx : reply.txn) bytes += tx->ComputeTotalSize();
        LogDebug(QDLog::CMPCTBLOCK,
                 "Peer %d sent us a GETBLOCKTXN for block %s, sending a BLOCKTXN with %u txns. (%u bytes)\n",
                 node.m_id, req.blockhash.ToHexString(), reply.txn.size(), bytes);
    }
    MakeAndPush(node, NetMsgType::BLOCKTXN, reply);
}

} // namespace peerman_detail
