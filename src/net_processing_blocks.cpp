// Block download: in-flight bookkeeping, choosing blocks to fetch, direct
// fetch of announced blocks, "block" and the validation events.

#include <net_processing_impl.h>

#include <consensus/validation.h>
#include <deploymentstatus.h>
#include <logging/logging.h>
#include <util/time.h>
#include <validation.h>

#include <array>
#include <span>

namespace peerman_detail {

// Picks the blocks to ask each peer for, tracks the requests until they are answered or dropped,
// and hands arriving blocks to validation. A request lives twice, as a QueuedBlock in the peer's
// own list and as an entry of mapBlocksInFlight that holds an iterator to it, so MarkBlockInFlight
// and RemoveBlockRequest change both together. The regular and historical searches only return
// candidates, while direct fetch and FetchBlock also mark and send them. A received block has its
// request removed and its sender noted in m_block_sources before ProcessNewBlock runs;
// BlockChecked uses that note to punish or promote the sender.
bool PeerManagerImpl::MarkBlockInFlight(NodeId id, const CBlockIndex& index,
                                        std::list<QueuedBlock>::iterator* partial)
{
    NodeSyncState* state{State(id)};
    Assert(state);
    const uint256 hash{index.GetBlockHash()};
    // Several peers may have the same block in flight, so the range is searched for this peer's
    // own entry. A repeated request returns false with the existing entry and leaves list, clock
    // and counter alone.
    auto range{mapBlocksInFlight.equal_range(hash)};
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.first != id) continue;
        if (partial) *partial = it->second.second;
        return false;
    }
    const auto entry{state->m_blocks_in_flight.insert(
        state->m_blocks_in_flight.end(),
        QueuedBlock{&index, partial ? std::make_unique<PartiallyDownloadedBlock>(m_mempool) : nullptr})};
    if (partial) *partial = entry;
    // Only the step from no requests to one starts the clock and counts the peer as downloading;
    // RemoveBlockRequest takes the count back when the list empties.
    if (state->m_blocks_in_flight.size() == 1) {
        state->m_downloading_since = NowMicros();
        ++m_peers_downloading_from;
    }
    // The map keeps the list iterator itself, which std::list leaves valid while other elements
    // come and go, so RemoveBlockRequest can erase this very element without a search.
    mapBlocksInFlight.emplace_hint(range.second, hash, std::make_pair(id, entry));
    return true;
}

// Drops the request for hash from only_peer, or from every peer holding one if only_peer is empty.
// An unknown hash gives an empty range, so callers need not check first.
void PeerManagerImpl::RemoveBlockRequest(const uint256& hash, std::optional<NodeId> only_peer)
{
    auto range{mapBlocksInFlight.equal_range(hash)};
    while (range.first != range.second) {
        const auto [id, entry]{range.first->second};
        if (only_peer && id != *only_peer) {
            ++range.first;
            continue;
        }
        NodeSyncState* state{State(id)};
        Assert(state);
        if (entry == state->m_blocks_in_flight.begin()) {
            // The next block in line starts its clock now.
            state->m_downloading_since = std::max(state->m_downloading_since, NowMicros());
        }
        state->m_blocks_in_flight.erase(entry);
        if (state->m_blocks_in_flight.empty()) --m_peers_downloading_from;
        // Any removed request clears the stalling mark, whatever its place in the list was.
        state->m_stalling_since = std::chrono::microseconds{0};
        range.first = mapBlocksInFlight.erase(range.first);
    }
}

bool PeerManagerImpl::IsBlockInFlight(const uint256& hash) const { return mapBlocksInFlight.contains(hash); }

// Retries a hash from this peer that had no usable block index entry before. It stays stored while
// the block is unknown or has no chain work, and is cleared once resolved, even if the peer's best
// known block has more work and is kept.
void PeerManagerImpl::ResolveLastUnknownBlock(NodeId id)
{
    NodeSyncState* state{State(id)};
    Assert(state);
    if (state->m_last_unknown_block_hash.IsNull()) return;
    const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(state->m_last_unknown_block_hash)};
    if (!index || index->nChainWork.IsZero()) return;
    if (!state->m_best_known_block || index->nChainWork >= state->m_best_known_block->nChainWork) {
        state->m_best_known_block = index;
    }
    state->m_last_unknown_block_hash.SetNull();
}

// Adds blocks on the way to this peer's best known block, lowest first. Nothing is added if that
// block is unknown, or has less work than our tip or than the minimum chain work.
void PeerManagerImpl::FindNextBlocksToDownload(const Peer& peer, unsigned count,
                                               std::vector<const CBlockIndex*>& blocks, NodeId& staller)
{
    if (count == 0) return;
    blocks.reserve(blocks.size() + count);
    ResolveLastUnknownBlock(peer.m_id);
    NodeSyncState* state{State(peer.m_id)};
    Assert(state);
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    const CBlockIndex* best{state->m_best_known_block};
    if (!best || !tip || best->nChainWork < tip->nChainWork || best->nChainWork < m_chainman.MinimumChainWork()) {
        return;
    }
    Chainstate& current{m_chainman.CurrentChainstate()};
    // While the snapshot is PENDING, the peer's best chain has to run through the snapshot's base
    // block. A best block below the base height fails this too, as it has no ancestor there.
    if (const CBlockIndex* base{current.SnapshotBase()};
        base && current.m_assumeutxo == Assumeutxo::PENDING && best->GetAncestor(base->nHeight) != base) {
        LogDebug(QDLog::NET,
                 "Not downloading blocks from peer=%d, which doesn't have the snapshot block in its best chain.\n",
                 peer.m_id);
        return;
    }
    const CBlockIndex* fork{FindLastCommonAncestor(best, tip)};
    // The last common block is where the previous search got to, so the next one need not start at
    // the fork again. It is reset to the fork when unset, when the fork has more work, or when the
    // peer's best chain no longer contains it.
    if (!state->m_last_common_block || fork->nChainWork > state->m_last_common_block->nChainWork ||
        best->GetAncestor(state->m_last_common_block->nHeight) != state->m_last_common_block) {
        state->m_last_common_block = fork;
    }
    if (state->m_last_common_block == best) return;
    CollectBlocksToFetch(blocks, peer, *state, state->m_last_common_block, count,
                         state->m_last_common_block->nHeight + BLOCK_DOWNLOAD_WINDOW, &m_chainman.ActiveChain(),
                         &staller);
}

void PeerManagerImpl::TryDownloadingHistoricalBlocks(const Peer& peer, unsigned count,
                                                     std::vector<const CBlockIndex*>& blocks,
                                                     const CBlockIndex* from_tip, const CBlockIndex* target_block)
{
    Assert(from_tip && target_block);
    if (blocks.size() >= count) return;
    blocks.reserve(count);
    NodeSyncState* state{State(peer.m_id)};
    Assert(state);
    const CBlockIndex* best{state->m_best_known_block};
    if (!best || best->GetAncestor(target_block->nHeight) != target_block) return;
    // The null chain means that only stored data counts as having a block and that
    // m_last_common_block, which belongs to the regular search, stays untouched. The window ends
    // at the target, so nothing above it is picked.
    CollectBlocksToFetch(blocks, peer, *state, from_tip, count,
                         std::min(from_tip->nHeight + BLOCK_DOWNLOAD_WINDOW, target_block->nHeight), nullptr,
                         nullptr);
}

void PeerManagerImpl::CollectBlocksToFetch(std::vector<const CBlockIndex*>& blocks, const Peer& peer,
                                           NodeSyncState& state, const CBlockIndex* start, unsigned count,
                                           int window_end, const CChain* active_chain, NodeId* staller)
{
    const CBlockIndex* best{state.m_best_known_block};
    // One height past the window is visited as well: a block still needed there shows that the
    // window is what holds the download back. With a window end of 1500 the walk may reach 1501,
    // but never adds it.
    const int max_height{std::min(best->nHeight, window_end + 1)};
    const ServiceFlags services{peer.m_remote_services};
    const bool limited{(services & NODE_NETWORK_LIMITED) && !(services & NODE_NETWORK)};
    const bool witness{(services & NODE_WITNESS) != 0};
    const Consensus::Params& consensus{m_chainparams.GetConsensus()};
    NodeId waiting_for{-1};
    // The entries are visited in increasing height and the walk usually ends
    // a few entries past the blocks in flight, so they are read backwards in
    // short pieces: the visits, and so the result, are those of one long read.
    constexpr int PIECE{32};
    std::array<const CBlockIndex*, PIECE> batch;
    const CBlockIndex* walk{start};
    while (walk->nHeight < max_height) {
        const int n{std::min(max_height - walk->nHeight, PIECE)};
        walk = best->GetAncestor(walk->nHeight + n);
        batch[n - 1] = walk;
        // GetAncestor finds the top of a piece and pprev fills it downwards. From height 100 to a
        // maximum of 150 the pieces are 101 to 132 and 133 to 150.
        for (int i = n - 1; i > 0; --i) batch[i - 1] = batch[i]->pprev;
        for (const CBlockIndex* index : std::span{batch.data(), static_cast<size_t>(n)}) {
            if (!index->MeetsValidity(BLOCK_VALID_TREE)) return; // the peer's chain is invalid
            if (!witness && BuriedDeploymentActiveAt(*index, consensus, Consensus::DEPLOYMENT_SEGWIT)) return;
            if ((index->nStatus & BLOCK_HAVE_DATA) || (active_chain && active_chain->Includes(index))) {
                // The resume point moves only over blocks whose earlier transactions are known
                // too. Without HaveNumChainTxs it could jump a gap, and later searches would start
                // above the missing block.
                if (active_chain && index->HaveNumChainTxs()) state.m_last_common_block = index;
                continue;
            }
            if (const auto it{mapBlocksInFlight.find(index->GetBlockHash())}; it != mapBlocksInFlight.end()) {
                if (waiting_for == -1) waiting_for = it->second.first;
                continue;
            }
            // A staller is reported only if no block at all could be picked and the lowest block
            // in flight waits for another peer. With none in flight, staller receives -1.
            if (index->nHeight > window_end) {
                if (blocks.empty() && waiting_for != peer.m_id && staller) *staller = waiting_for;
                return;
            }
            // With the peer's best block at height 1000, height 714 is skipped and 715 is
            // requested. The walk goes on because higher blocks can still qualify.
            if (limited && index->nHeight <= best->nHeight - 286) continue;
            blocks.push_back(index);
            if (blocks.size() == count) return;
        }
    }
}

void PeerManagerImpl::HeadersDirectFetchBlocks(CNode& node, const Peer& peer, const CBlockIndex& last)
{
    MutexLockScope lock{cs_main};
    const CChain& chain{m_chainman.ActiveChain()};
    const CBlockIndex* tip{chain.Tip()};
    if (!TipIsRecent() || !last.MeetsValidity(BLOCK_VALID_TREE) || !tip || tip->nChainWork > last.nChainWork) return;
    const Consensus::Params& consensus{m_chainparams.GetConsensus()};
    const bool witness{(peer.m_remote_services & NODE_WITNESS) != 0};
    std::vector<const CBlockIndex*> to_fetch;
    const CBlockIndex* walk{&last};
    // Walks back from the announced block to our active chain. The size test admits one block more
    // than the peer's limit, so a walk that ends off the chain means that too many blocks are
    // missing.
    while (walk && !chain.Includes(walk) && to_fetch.size() <= static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)) {
        if (!(walk->nStatus & BLOCK_HAVE_DATA) && !IsBlockInFlight(walk->GetBlockHash()) &&
            (!BuriedDeploymentActiveAt(*walk, consensus, Consensus::DEPLOYMENT_SEGWIT) || witness)) {
            to_fetch.push_back(walk);
        }
        walk = walk->pprev;
    }
    if (walk && !chain.Includes(walk)) {
        LogDebug(QDLog::NET, "Large reorg, won't direct fetch to %s (%d)\n", last.GetBlockHash().ToHexString(),
                 last.nHeight);
        return;
    }
    NodeSyncState* state{State(node.m_id)};
    Assert(state);
    std::vector<CInv> getdata;
    const uint32_t fetch_flags{witness ? static_cast<uint32_t>(INV_WITNESS_FLAG) : 0u};
    // to_fetch runs from newest to oldest, so reading it backwards asks for parents first; when
    // the peer's slots run out, the newest blocks are left out.
    for (auto it = to_fetch.rbegin(); it != to_fetch.rend(); ++it) {
        if (state->m_blocks_in_flight.size() >= static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)) break;
        getdata.emplace_back(INV_BLOCK | fetch_flags, (*it)->GetBlockHash());
        MarkBlockInFlight(node.m_id, **it);
        LogDebug(QDLog::NET, "Requesting block %s from  peer=%d\n", (*it)->GetBlockHash().ToHexString(), node.m_id);
    }
    if (getdata.size() > 1) {
        LogDebug(QDLog::NET, "Downloading blocks toward %s (%d) via headers direct fetch\n",
                 last.GetBlockHash().ToHexString(), last.nHeight);
    }
    if (getdata.empty()) return;
    // A lone new block from a compact-block peer: most of it is in our pool already.
    if (!m_options.blocks_only_mode && state->m_provides_compact && getdata.size() == 1 &&
        mapBlocksInFlight.size() == 1 && last.pprev && last.pprev->MeetsValidity(BLOCK_VALID_SPENDS)) {
        // The one entry in mapBlocksInFlight is the request marked just above, so no peer is
        // sending anything else. It was marked without a partial block; ProcessCompactBlock
        // attaches one when the answer arrives.
        getdata[0] = CInv{INV_CMPCT_BLOCK, getdata[0].m_hash};
    }
    MakeAndPush(node, NetMsgType::GETDATA, getdata);
}

std::optional<std::string> PeerManagerImpl::FetchBlock(NodeId peer_id, const CBlockIndex& index)
{
    if (IsLoadingBlocks()) return "Loading blocks ...";
    PeerRef peer{GetPeerRef(peer_id)};
    if (!peer) return "Peer does not exist";
    if (!(peer->m_remote_services & NODE_WITNESS)) return "Pre-SegWit peer";
    const uint256 hash{index.GetBlockHash()};
    {
        MutexLockScope lock{cs_main};
        // Requests to other peers are withdrawn first, leaving this peer alone in charge of the
        // block. Marking precedes sending, so that a quick answer already finds its request.
        RemoveBlockRequest(hash, std::nullopt);
        if (!MarkBlockInFlight(peer_id, index)) return "Already requested from this peer";
    }
    const bool sent{m_connman.ForNodeWithId(peer_id, [&](CNode& node) {
        MakeAndPush(node, NetMsgType::GETDATA, std::vector<CInv>{CInv{INV_BLOCK | INV_WITNESS_FLAG, hash}});
        return true;
    })};
    if (!sent) {
        // Without its request gone nobody would deliver the block until the download timeout.
        MutexLockScope lock{cs_main};
        RemoveBlockRequest(hash, peer_id);
        return "Peer not fully connected";
    }
    LogDebug(QDLog::NET, "Requesting block %s from peer=%d\n", hash.ToHexString(), peer_id);
    return std::nullopt;
}

void PeerManagerImpl::ProcessBlock(Peer& peer, CNode& node, DataStream& recv)
{
    if (IsLoadingBlocks()) {
        LogDebug(QDLog::NET, "Unexpected block message received from peer %d\n", node.m_id);
        return;
    }
    auto block{std::make_shared<CBlock>()};
    recv >> TX_WITH_WITNESS(*block);
    const uint256 hash{block->BlockHash()};
    LogDebug(QDLog::NET, "received block %s peer=%d\n", hash.ToHexString(), node.m_id);
    bool pow_checked{false};
    bool force{false};
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(block->hashPrevBlock)};
        // The test needs the parent to know whether segwit rules apply, so it is skipped for an
        // unknown one. On a mutated block only this peer's request goes, and another peer can
        // still deliver the block.
        if (prev && IsBlockMutated(*block, BuriedDeploymentActiveAfter(prev, m_chainman.GetConsensus(),
                                                                       Consensus::DEPLOYMENT_SEGWIT))) {
            LogDebug(QDLog::NET, "Received mutated block from peer=%d\n", peer.m_id);
            Misbehaving(peer, "mutated block");
            RemoveBlockRequest(hash, peer.m_id);
            return;
        }
        // Must be read before the next line, which may remove the very request it looks for. A
        // request to any peer counts, not just one to the sender.
        force = IsBlockInFlight(hash);
        RemoveBlockRequest(hash, peer.m_id);
        // try_emplace keeps a source that is already noted, so a second sender does not take the
        // first one's place. BlockChecked negates the flag to tell whether a compact block was the
        // origin.
        m_block_sources.try_emplace(hash, peer.m_id, true);
        pow_checked = prev && prev->nChainWork + ComputeBlockProof(block->nBits) >= HeadersWorkThreshold();
    }
    SubmitReceivedBlock(node, block, force, pow_checked);
}

// Shared end of the full and compact block paths. The callers note the source first, because
// BlockChecked looks it up, and do not hold cs_main through their own lock scope when calling.
void PeerManagerImpl::SubmitReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force,
                                          bool pow_checked)
{
    bool new_block{false};
    m_chainman.ProcessNewBlock(block, force, pow_checked, &new_block);
    MutexLockScope lock{cs_main};
    if (new_block) {
        node.m_last_new_block_time = std::chrono::seconds{NodeClock::Current()};
        RemoveBlockRequest(block->BlockHash(), std::nullopt);
    } else {
        m_block_sources.erase(block->BlockHash());
    }
}

// Validation events.

void PeerManagerImpl::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download)
{
    SetBestBlockInfo(new_tip->nHeight, std::chrono::seconds{new_tip->GetBlockTime()});
    if (initial_download) return;
    std::vector<uint256> hashes;
    // Collects newest first: from fork 100 to tip 103 it gives 103, 102, 101. The reverse
    // iterators below then queue 101, 102, 103, so parents come before children.
    for (const CBlockIndex* index = new_tip; index && index != fork; index = index->pprev) {
        hashes.push_back(index->GetBlockHash());
        if (hashes.size() == 8) break; // a deeper reorganisation announces only the newest
    }
    {
        std::lock_guard lock{m_peers_mutex};
        for (const auto& [id, peer] : m_peers) {
            std::lock_guard inv_lock{peer->m_block_inv_mutex};
            peer->m_header_block_queue.insert(peer->m_header_block_queue.end(), hashes.rbegin(), hashes.rend());
        }
    }
    m_connman.WakeMsghand();
}

void PeerManagerImpl::BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                                     const CBlockIndex* index)
{
    (void)index;
    m_last_tip_update = std::chrono::seconds{NodeClock::Current()};
    auto timeout{m_stall_timeout.load()};
    if (timeout != BLOCK_STALLING_TIMEOUT_DEFAULT) {
        // Each connected block takes off 15 percent, cut to whole seconds, down to the default at
        // the lowest: 64 becomes 54, then 45, as long as the default is smaller.
        const auto lowered{std::max(BLOCK_STALLING_TIMEOUT_DEFAULT,
                                    std::chrono::seconds{static_cast<int64_t>(timeout.count() * 0.85)})};
        if (m_stall_timeout.compare_exchange_strong(timeout, lowered)) {
            LogDebug(QDLog::NET, "Decreased stalling timeout to %d seconds\n", lowered.count());
        }
    }
    if (role.background || m_chainman.InInitialDownload()) return;
    TxDownloadBlockConnected(block);
}

void PeerManagerImpl::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state)
{
    MutexLockScope lock{cs_main};
    const uint256 hash{block->BlockHash()};
    const auto it{m_block_sources.find(hash)};
    if (it == m_block_sources.end()) return;
    // The sender's state may be gone by now, in which case nobody is punished. In the valid branch
    // the two counts match only if nothing but this block is in flight: 2 of 2 passes, 2 of 3 does
    // not.
    if (state.IsInvalid() && State(it->second.first)) {
        MaybePunishNodeForBlock(it->second.first, state, /*from_compact_block=*/!it->second.second, "");
    } else if (state.IsValid() && !m_chainman.InInitialDownload() &&
               mapBlocksInFlight.count(hash) == mapBlocksInFlight.size()) {
        // A peer that alone delivered a good new block quickly is worth hearing first.
        MaybeSetPeerAsAnnouncingHeaderAndIDs(it->second.first);
    }
    m_block_sources.erase(it);
}

} // namespace peerman_detail
