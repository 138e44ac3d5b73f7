// Serving blocks: "getdata" for blocks and "getblocks" with its continuation.

#include <net_processing_impl.h>

#include <consensus/validation.h>
#include <logging/logging.h>
#include <util/time.h>
#include <validation.h>

namespace peerman_detail {
namespace {

constexpr int64_t STALE_SERVE_AGE{30 * 24 * 60 * 60};
constexpr int64_t HISTORICAL_BLOCK_AGE{7 * 24 * 60 * 60};
// Makes 290 blocks, two more than the 288 that a limited node promises, which leaves room for a
// peer whose view of the tip is slightly behind.
constexpr int LIMITED_SERVE_DEPTH{288 + 2};
constexpr int GETBLOCKS_LIMIT{500};
constexpr int MAX_CMPCTBLOCK_DEPTH{5};

bool IsBlockType(uint32_t type)
{
    return type == INV_BLOCK || type == INV_FILTERED_BLOCK || type == INV_CMPCT_BLOCK ||
           type == (INV_BLOCK | INV_WITNESS_FLAG);
}

} // namespace

// A block in the active chain always qualifies. A block off it must have been fully connected at
// some time and lie less than 30 days behind the best header, both by timestamp and by the work
// between them. Without a best header it is refused.
bool PeerManagerImpl::IsBlockServable(const CBlockIndex& index) const
{
    if (m_chainman.ActiveChain().Includes(&index)) return true;
    const CBlockIndex* best{m_chainman.m_best_header};
    return index.MeetsValidity(BLOCK_VALID_CONNECTED) && best &&
           best->GetBlockTime() - index.GetBlockTime() < STALE_SERVE_AGE &&
           BlockProofEquivalentTime(*best, index, *best, m_chainparams.GetConsensus()) < STALE_SERVE_AGE;
}

void PeerManagerImpl::ProcessGetData(Peer& peer, CNode& node, DataStream& recv, const std::atomic<bool>& interrupt)
{
    std::vector<CInv> invs;
    recv >> invs;
    if (invs.size() > MAX_INV_SZ) {
        Misbehaving(peer, tfm::format("getdata message size = %u", invs.size()));
        return;
    }
    LogDebug(QDLog::NET, "received getdata (%u invsz) peer=%d\n", invs.size(), node.m_id);
    if (!invs.empty()) LogDebug(QDLog::NET, "received getdata for: %s peer=%d\n", invs.front().Describe(), node.m_id);
    // These requests are answered at once by their own handler and never enter the queue.
    if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST) return ServePrivateBroadcastGetData(node, peer, invs);
    std::lock_guard lock{peer.m_getdata_requests_mutex};
    // New requests go behind those left over from earlier calls. The mutex stays held while the
    // queue is served, because ServeGetDataQueue changes it without taking a lock itself.
    peer.m_getdata_queue.insert(peer.m_getdata_queue.end(), invs.begin(), invs.end());
    ServeGetDataQueue(node, peer, interrupt);
}

// Serves the transactions at the front and then at most one other entry, so that one call cannot
// load many blocks. From tx, tx, block, tx, block the first call takes the first three and leaves
// the last two.
void PeerManagerImpl::ServeGetDataQueue(CNode& node, Peer& peer, const std::atomic<bool>& interrupt)
{
    auto& queue{peer.m_getdata_queue};
    auto it{queue.begin()};
    std::vector<CInv> not_found;
    while (it != queue.end() && it->IsGenTxMsg()) {
        if (interrupt) return;
        if (node.m_send_paused) break;
        const CInv inv{*it++};
        // Without transaction relay state the request is dropped and does not appear in the
        // notfound message either.
        if (TxRelayState* relay{peer.RelayStateOrNull()}) ServeTransaction(node, *relay, inv, not_found);
    }
    if (it != queue.end() && !node.m_send_paused) {
        const CInv inv{*it++};
        // An entry of an unknown type has already been stepped over, so it is erased below without
        // an answer and cannot block the queue.
        if (IsBlockType(inv.m_inv_type)) ProcessGetBlockData(node, peer, inv);
    }
    queue.erase(queue.begin(), it);
    if (!not_found.empty()) MakeAndPush(node, NetMsgType::NOTFOUND, not_found);
}

// Blocks are read without cs_main, so pruning may remove the file between the lookup and the read.
// The index is looked up again to tell that case from a real disk error; the peer is disconnected
// in both.
void PeerManagerImpl::FailBlockRead(CNode& node, const uint256& hash)
{
    MutexLockScope lock{cs_main};
    const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(hash)};
    if (index && m_chainman.m_blockman.BlockDataPruned(*index)) {
        LogDebug(QDLog::NET, "Block was pruned before it could be read, %s\n", node.FormatDisconnectMessage(g_log_ips));
    } else {
        LogError("Cannot load block from disk, %s\n", node.FormatDisconnectMessage(g_log_ips));
    }
    node.m_disconnect_requested = true;
}

void PeerManagerImpl::ProcessGetBlockData(CNode& node, Peer& peer, const CInv& inv)
{
    std::shared_ptr<const CBlock> recent_block;
    uint256 recent_hash;
    {
        // Block and hash are copied under one lock so that they belong together; the shared
        // pointer keeps the block alive after the lock is gone.
        std::lock_guard lock{m_most_recent_block_mutex};
        recent_block = m_most_recent_block;
        recent_hash = m_most_recent_block_hash;
    }
    {
        const CBlockIndex* index{nullptr};
        {
            MutexLockScope lock{cs_main};
            index = m_chainman.m_blockman.LookupBlockIndex(inv.m_hash);
        }
        // A block that is valid but not yet connected may be on its way to the tip.
        if (index && index->HaveNumChainTxs() && index->MeetsValidity(BLOCK_VALID_TREE) &&
            !index->MeetsValidity(BLOCK_VALID_CONNECTED)) {
            BlockValidationState state;
            // Activation runs after cs_main has been released, because it must not be entered with
            // that lock held. A failure is only logged: the checks below decide on the state as it
            // then is.
            if (!m_chainman.GetActiveChainstate().ActivateBestChain(state, recent_block)) {
                LogDebug(QDLog::NET, "failed to activate chain (%s)\n", state.Describe());
            }
        }
    }
    FlatFilePos pos;
    bool tip_recent{false};
    int depth{0};
    {
        MutexLockScope lock{cs_main};
        // Looked up afresh, since the activation above may have changed the chain while the lock
        // was free.
        const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(inv.m_hash)};
        if (!index) return;
        if (!IsBlockServable(*index)) {
            LogDebug(QDLog::NET, "%s: ignoring request from peer=%i for old block that isn't in the main chain\n",
                     "ProcessGetBlockData", node.m_id);
            return;
        }
        const CBlockIndex* best{m_chainman.m_best_header};
        // Once the upload limit is reached, blocks more than a week older than the best header and
        // all filtered block requests lead to a disconnect, unless the peer has the download
        // permission.
        if (m_connman.IsOutboundLimitReached(true) &&
            ((best && best->GetBlockTime() - index->GetBlockTime() > HISTORICAL_BLOCK_AGE) ||
             inv.m_inv_type == INV_FILTERED_BLOCK) &&
            !NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::Download)) {
            LogDebug(QDLog::NET, "historical block serving limit reached, %s\n", node.FormatDisconnectMessage(g_log_ips));
            node.m_disconnect_requested = true;
            return;
        }
        const CBlockIndex* tip{m_chainman.ActiveTip()};
        // Applies when this node offered the peer only limited service. With the tip at height
        // 1,000, block 710 is 290 deep and still served, while a request for 709 ends the
        // connection.
        if (!NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::NoBan) &&
            (peer.m_local_services & NODE_NETWORK_LIMITED) && !(peer.m_local_services & NODE_NETWORK) &&
            tip->nHeight - index->nHeight > LIMITED_SERVE_DEPTH) {
            LogDebug(QDLog::NET, "Ignore block request below NODE_NETWORK_LIMITED threshold, %s\n",
                     node.FormatDisconnectMessage(g_log_ips));
            node.m_disconnect_requested = true;
            return;
        }
        if (!(index->nStatus & BLOCK_HAVE_DATA)) return;
        // What is needed later is copied here, since the reading and sending below happen without
        // cs_main.
        tip_recent = TipIsRecent();
        depth = tip->nHeight - index->nHeight;
        pos = index->GetBlockPos();
    }
    std::shared_ptr<const CBlock> block;
    if (recent_block && recent_hash == inv.m_hash) {
        block = recent_block;
    } else if (inv.m_inv_type == (INV_BLOCK | INV_WITNESS_FLAG)) {
        // The stored form is the witness form: sent as it is, undecoded.
        auto raw{m_chainman.m_blockman.ReadRawBlock(pos)};
        if (!raw) return FailBlockRead(node, inv.m_hash);
        CSerializedNetMsg msg;
        msg.m_msg_type = NetMsgType::BLOCK;
        const auto* bytes{reinterpret_cast<const unsigned char*>(raw.value().data())};
        msg.m_bytes.assign(bytes, bytes + raw.value().size());
        m_connman.PushMessage(node, std::move(msg));
    } else {
        auto read{std::make_shared<CBlock>()};
        if (!m_chainman.m_blockman.ReadBlock(*read, pos, inv.m_hash)) return FailBlockRead(node, inv.m_hash);
        block = std::move(read);
    }
    // The pointer is empty if the raw bytes were already sent above, so the block is not sent
    // twice and control still reaches the continuation step.
    if (block) {
        if (inv.m_inv_type == INV_BLOCK) {
            MakeAndPush(node, NetMsgType::BLOCK, TX_NO_WITNESS(*block));
        } else if (inv.m_inv_type == (INV_BLOCK | INV_WITNESS_FLAG)) {
            MakeAndPush(node, NetMsgType::BLOCK, TX_WITH_WITNESS(*block));
        } else if (inv.m_inv_type == INV_CMPCT_BLOCK) {
            // Peers asking for older blocks this way would have most of them
            // missing from their pools: the full block serves them better.
            if (tip_recent && depth <= MAX_CMPCTBLOCK_DEPTH) {
                // Both conditions are needed: at a recent tip, depths 0 to 5 get the compact form
                // and depth 6 gets the full block with witnesses.
                MakeAndPush(node, NetMsgType::CMPCTBLOCK, *CompactRecordOf(*block, inv.m_hash));
            } else {
                MakeAndPush(node, NetMsgType::BLOCK, TX_WITH_WITNESS(*block));
            }
        }
        // A filtered block needs a loaded filter, which no peer can have yet: nothing is sent.
    }
    uint256 tip_hash;
    {
        MutexLockScope lock{cs_main};
        tip_hash = m_chainman.ActiveTip()->GetBlockHash();
    }
    std::lock_guard lock{peer.m_block_inv_mutex};
    // This hash is the last one of a full getblocks batch. A peer fetching it has worked through
    // the batch, and an inv for the tip prompts it to ask for the next. It is pushed directly, and
    // the mark is cleared so that it works once.
    if (inv.m_hash == peer.m_getblocks_continuation) {
        MakeAndPush(node, NetMsgType::INV, std::vector<CInv>{CInv{INV_BLOCK, tip_hash}});
        peer.m_getblocks_continuation.SetNull();
    }
}

void PeerManagerImpl::ProcessGetBlocks(Peer& peer, CNode& node, DataStream& recv)
{
    CBlockLocator locator;
    uint256 stop_hash;
    recv >> locator >> stop_hash;
    if (locator.vHave.size() > MAX_LOCATOR_SZ) {
        LogDebug(QDLog::NET, "getblocks locator size %lld > %d, %s\n", locator.vHave.size(), MAX_LOCATOR_SZ,
                 node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
        return;
    }
    {
        std::shared_ptr<const CBlock> recent_block;
        {
            std::lock_guard lock{m_most_recent_block_mutex};
            recent_block = m_most_recent_block;
        }
        BlockValidationState state;
        // Brings in blocks that have arrived but are not yet connected, so that the answer is not
        // short of them. It comes before cs_main is taken below.
        if (!m_chainman.GetActiveChainstate().ActivateBestChain(state, recent_block)) {
            LogDebug(QDLog::NET, "failed to activate chain (%s)\n", state.Describe());
        }
    }
    MutexLockScope lock{cs_main};
    const CChain& chain{m_chainman.ActiveChain()};
    // The first block after the fork point. If the locator already reaches the tip this is null,
    // and the loop below queues nothing.
    const CBlockIndex* index{chain.Next(m_chainman.CurrentChainstate().FindLocatorFork(locator))};
    int limit{GETBLOCKS_LIMIT};
    LogDebug(QDLog::NET, "getblocks %d to %s limit %d from peer=%d\n", index ? index->nHeight : -1,
             stop_hash.IsNull() ? "end" : stop_hash.ToHexString(), limit, node.m_id);
    // An hour of blocks is taken off the 288, so that an announced block is still there when the
    // peer comes to fetch it. At 600 seconds a block this is 288 - 6 = 282; with the tip at 10,000
    // the walk stops at heights up to 9,718.
    const int prune_depth{288 - static_cast<int>(3600 / m_chainparams.GetConsensus().nPowTargetSpacing)};
    for (; index; index = chain.Next(index)) {
        // The stop block itself is not queued.
        if (index->GetBlockHash() == stop_hash) {
            LogDebug(QDLog::NET, "  getblocks stopping at %d %s\n", index->nHeight, index->GetBlockHash().ToHexString());
            break;
        }
        if (m_chainman.m_blockman.IsPruneMode() &&
            (!(index->nStatus & BLOCK_HAVE_DATA) || index->nHeight <= chain.Tip()->nHeight - prune_depth)) {
            LogDebug(QDLog::NET, " getblocks stopping, pruned or too old block at %d %s\n", index->nHeight,
                     index->GetBlockHash().ToHexString());
            break;
        }
        std::lock_guard inv_lock{peer.m_block_inv_mutex};
        // Only queued here; SendBlockInventory sends the hashes on a later pass.
        peer.m_inv_block_queue.push_back(index->GetBlockHash());
        if (--limit == 0) {
            LogDebug(QDLog::NET, "  getblocks stopping at limit %d %s\n", index->nHeight,
                     index->GetBlockHash().ToHexString());
            // The 500th block is queued and also remembered, which lets ProcessGetBlockData notice
            // when the peer has reached the end of the batch.
            peer.m_getblocks_continuation = index->GetBlockHash();
            break;
        }
    }
}

} // namespace peerman_detail
