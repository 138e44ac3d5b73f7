/*
 * Creates the optional indexes, checks that the block data they still need is on disk, and runs
 * their sync threads until shutdown. The global index pointers and the block filter registry hold
 * the indexes, while node.active_indexes lists plain pointers to them and drives each later step.
 * CreateAndInitIndexes fills that list, and StartIndexBackgroundSync or RestartIndexes, whichever
 * comes first, starts the threads. Both take node.index_start_mutex and consult
 * node.indexes_started, so the first start happens once even when they run on different threads.
 * StopIndexes destroys the indexes and resets the list and the flag.
 */
#include <init/indexes.h>

#include <blockfilter.h>
#include <chain.h>
#include <common/args.h>
#include <common/messages.h>
#include <dbwrapper.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <init.h>
#include <interfaces/chain.h>
#include <logging/logging.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/translation.h>
#include <validation.h>

#include <mutex>
#include <optional>
#include <string>

namespace {

double Mib(uint64_t bytes) { return static_cast<double>(bytes) / node::MiB; }

//! The lowest block from which an index resumes, with that index's name.
struct StartBlock {
    const CBlockIndex* block{nullptr};
    std::string name;
};

//! Where an unsynced index resumes on chain: its best block, the fork point
//! with it, or the genesis block. The caller holds cs_main.
const CBlockIndex* ResumeBlock(const BaseIndex& index, const Chainstate& chainstate)
{
    // The lookup gives null when the index has no known best block, which leads to the genesis
    // block below. If the best block is at height 120 on a branch that left the active chain after
    // 117, the fork point is block 117 and the index resumes there.
    const CBlockIndex* best{chainstate.m_blockman.LookupBlockIndex(index.GetIndexSummary().best_block_hash)};
    if (best && !chainstate.m_chain.Includes(best)) best = chainstate.m_chain.ForkPoint(best);
    return best ? best : chainstate.m_chain.Genesis();
}

void KeepLowest(std::optional<StartBlock>& start, const CBlockIndex* block, const std::string& name)
{
    // The comparison is strict, so of two indexes at the same height the first one keeps its name
    // in the error message.
    if (!start || block->nHeight < start->block->nHeight) start = StartBlock{block, name};
}

} // namespace

void LogIndexCacheSizes(const ArgsManager& args, const node::IndexCacheBytes& sizes)
{
    if (args.BoolOptionOr("-txindex", DEFAULT_TXINDEX)) {
        LogInfo("* Using %.1f MiB for transaction index database", Mib(sizes.tx_index));
    }
    if (args.BoolOptionOr("-txospenderindex", DEFAULT_TXOSPENDERINDEX)) {
        LogInfo("* Using %.1f MiB for transaction output spender index database", Mib(sizes.txospender_index));
    }
    // Each filter type has its own index, and sizes.filter_index is the cache of each one, not a
    // total shared between them.
    for (const BlockFilterType type : g_active_filter_types) {
        LogInfo("* Using %.1f MiB for %s block filter index database", Mib(sizes.filter_index),
                BlockFilterTypeToName(type));
    }
}

namespace {

// Creates every enabled index before initializing the first. A failed InitializeIndex therefore
// leaves the later ones created and listed but not initialized, and StopIndexes can still release
// them all. Constructor exceptions pass to CreateAndInitIndexes.
bool CreateAndInitIndexesOrThrow(node::NodeContext& node, const ArgsManager& args, const node::IndexCacheBytes& sizes,
                                 bool wipe)
{
    if (args.BoolOptionOr("-txindex", DEFAULT_TXINDEX)) {
        g_txindex = std::make_unique<TxIndex>(interfaces::CreateChainInterface(node), sizes.tx_index, false, wipe);
        node.active_indexes.push_back(g_txindex.get());
    }
    if (args.BoolOptionOr("-txospenderindex", DEFAULT_TXOSPENDERINDEX)) {
        g_txospenderindex = std::make_unique<TxoSpenderIndex>(interfaces::CreateChainInterface(node),
                                                              sizes.txospender_index, false, wipe);
        node.active_indexes.push_back(g_txospenderindex.get());
    }
    for (const BlockFilterType type : g_active_filter_types) {
        // The factory lambda lets the index obtain a chain interface of its own. The created index
        // is not returned here, so the next line looks it up by type.
        CreateBlockFilterIndex([&node] { return interfaces::CreateChainInterface(node); }, type, sizes.filter_index,
                               false, wipe);
        node.active_indexes.push_back(Assert(FindBlockFilterIndex(type)));
    }
    if (args.BoolOptionOr("-coinstatsindex", DEFAULT_COINSTATSINDEX)) {
        g_coin_stats_index = std::make_unique<CoinStatsIndex>(interfaces::CreateChainInterface(node), 0, false, wipe);
        node.active_indexes.push_back(g_coin_stats_index.get());
    }
    for (BaseIndex* index : node.active_indexes) {
        if (!index->InitializeIndex()) return false;
    }
    return true;
}

} // namespace

bool CreateAndInitIndexes(node::NodeContext& node, const ArgsManager& args, const node::IndexCacheBytes& sizes,
                          bool wipe)
{
    // An index whose directory or database cannot be opened ends the start
    // with words that name the path.
    try {
        return CreateAndInitIndexesOrThrow(node, args, sizes, wipe);
    } catch (const fs::filesystem_error& e) {
        // This handler must come before the next one: filesystem_error derives from runtime_error,
        // and the general handler would otherwise take it and lose the path message.
        return NodeUiSignals::InitError(common::PathAccessError(e));
    } catch (const std::runtime_error& e) {
        return NodeUiSignals::InitError(BilingualFromString(strprintf("Error opening index database: %s", e.what())));
    }
}

namespace {

//! StartIndexBackgroundSync under node.index_start_mutex.
bool StartIndexThreads(node::NodeContext& node)
{
    node.indexes_started = true;
    ChainstateManager& chainman{*Assert(node.chainman)};
    const Chainstate* chainstate;
    int height;
    {
        // cs_main covers only the read of the chain state and its height, and is released before
        // the indexes are queried. index_start_mutex is already held, so the order is that mutex
        // first, then cs_main.
        MutexLockScope lock{cs_main};
        chainstate = &FullyValidatedChainstate(chainman);
        height = chainstate->m_chain.Height();
    }
    // At height 0 the chain holds only the genesis block, so there is no range of data to check.
    if (height > 0) {
        std::optional<StartBlock> undo_start, block_start;
        for (const BaseIndex* index : node.active_indexes) {
            if (index->GetIndexSummary().synced) continue;
            MutexLockScope lock{cs_main};
            const CBlockIndex* start{ResumeBlock(*index, *chainstate)};
            // Indexes that need undo data are tracked apart, because undo files can be missing
            // where block files are present. Only the lowest start in each group matters: data
            // reaching down to block 100 also serves an index that resumes at 150.
            KeepLowest(index->CustomOptionsFlag().connect_undo_data ? undo_start : block_start, start,
                       index->IndexName());
        }
        if (undo_start) {
            MutexLockScope lock{cs_main};
            const CBlockIndex& tip{*Assert(chainstate->m_chain.Tip())};
            // The mask asks for block and undo data together, for all blocks from the tip down to
            // the lowest undo start.
            if (!chainstate->m_blockman.HasDataDownTo(tip, *Assert(undo_start->block), BLOCK_HAVE_MASK)) {
                return NodeUiSignals::InitError(BilingualFromString(strprintf(
                    "%s best block of the index goes beyond pruned data (including undo data). Please disable the "
                    "index or reindex (which will download the whole blockchain again)",
                    undo_start->name)));
            }
        }
        // The first check already covered block data down to undo_start. With undo_start at 100, a
        // block_start at 150 needs nothing more, while one at 80 needs this check for the part
        // below 100.
        if (block_start && (!undo_start || block_start->block->nHeight < undo_start->block->nHeight)) {
            MutexLockScope lock{cs_main};
            const CBlockIndex& tip{*Assert(chainstate->m_chain.Tip())};
            if (!chainstate->m_blockman.HasDataDownTo(tip, *Assert(block_start->block), BLOCK_HAVE_DATA)) {
                return NodeUiSignals::InitError(BilingualFromString(
                    strprintf("%s best block of the index goes beyond pruned data. Please disable the index or "
                              "reindex (which will download the whole blockchain again)",
                              block_start->name)));
            }
        }
    }
    // Threads start only after both checks have passed, so pruned data is reported before any
    // index begins to sync.
    for (BaseIndex* index : node.active_indexes) {
        if (!index->StartBackgroundSync()) return false;
    }
    return true;
}

} // namespace

bool StartIndexBackgroundSync(node::NodeContext& node)
{
    std::lock_guard lock{node.index_start_mutex};
    // The end of a snapshot's background validation during the import started them already.
    if (node.indexes_started) return true;
    return StartIndexThreads(node);
}

void InterruptIndexes(node::NodeContext& node)
{
    for (BaseIndex* index : node.active_indexes) index->Interrupt();
}

void StopIndexes(node::NodeContext& node)
{
    // All indexes are stopped before the first is destroyed. The resets leave the pointers in
    // active_indexes dangling, so the list is cleared before anything can walk it again.
    for (BaseIndex* index : node.active_indexes) index->Stop();
    g_txindex.reset();
    g_txospenderindex.reset();
    g_coin_stats_index.reset();
    DestroyAllBlockFilterIndexes();
    node.active_indexes.clear();
    std::lock_guard lock{node.index_start_mutex};
    // Lets indexes created afterwards be started again.
    node.indexes_started = false;
}

// The two cases treat failure differently. Before the first start, one failing index ends the call
// with false; once the threads run, a failure is logged, the remaining indexes are still restarted
// and the result is true.
bool RestartIndexes(node::NodeContext& node)
{
    std::lock_guard lock{node.index_start_mutex};
    if (!node.indexes_started) {
        // Still importing: the indexes move to the validated chain state and start now, once.
        for (BaseIndex* index : node.active_indexes) {
            index->Stop();
            if (!index->InitializeIndex()) return false;
        }
        // Calls the inner function because the mutex is already held here;
        // StartIndexBackgroundSync would lock the same std::mutex a second time.
        return StartIndexThreads(node);
    }
    for (BaseIndex* index : node.active_indexes) {
        index->Interrupt();
        index->Stop();
        // The sync thread starts only if initialization succeeded, so an index that could not load
        // its state stays stopped.
        if (!index->InitializeIndex() || !index->StartBackgroundSync()) {
            LogWarning("[snapshot] Failed to restart index %s on snapshot chain", index->IndexName());
        }
    }
    return true;
}
