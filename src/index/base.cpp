#include <index/base.h>

#include <chain.h>
#include <common/args.h>
#include <kernel/chain.h>
#include <logging/logging.h>
#include <node/abort.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <tinyformat/tinyformat.h>
#include <txdb.h>
#include <undo.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace {

//! The locator record's stored form: a version field that readers skip.
struct LocatorRecord {
    static constexpr int32_t VERSION{70016};
    CBlockLocator& locator;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteLE<Stream, int32_t>(s, VERSION);
        ::Serialize(s, locator.vHave);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        (void)ReadLE<int32_t>(s);
        ::Unserialize(s, locator.vHave);
    }
};

constexpr auto SYNC_LOG_INTERVAL{std::chrono::seconds{30}};
constexpr auto SYNC_LOCATOR_WRITE_INTERVAL{std::chrono::seconds{30}};

DBParams IndexDBParams(const fs::path& path, size_t cache_size, bool memory_only, bool wipe, bool obfuscate)
{
    DBOptions options;
    ApplyForceCompactDbArg(g_option_store, options);
    return DBParams{.db_path = path,
                    .cache_size_bytes = cache_size,
                    .in_memory = memory_only,
                    .wipe_existing = wipe,
                    .obfuscate_values = obfuscate,
                    .compact_on_open = options.force_compact};
}

//! The block the sync thread indexes after pindex (null: none yet). The
//! caller holds cs_main and rewinds to the fork point first.
const CBlockIndex* NextBlockToIndex(const CBlockIndex* pindex, const CChain& chain)
{
    if (!pindex) return chain.Genesis();
    if (const CBlockIndex* next{chain.Next(pindex)}) return next;
    if (chain.Includes(pindex)) return nullptr;
    return chain.Next(chain.ForkPoint(pindex));
}

} // namespace

IndexDatabase::IndexDatabase(const fs::path& path, size_t cache_size, bool memory_only, bool wipe, bool obfuscate)
    : CDBWrapper{IndexDBParams(path, cache_size, memory_only, wipe, obfuscate)}
{
}

CBlockLocator IndexDatabase::ReadLocatorRecord() const
{
    CBlockLocator locator;
    LocatorRecord record{locator};
    if (!ReadValue(DB_BEST_BLOCK, record)) locator.SetNull();
    return locator;
}

void IndexDatabase::WriteLocatorRecord(CDBBatch& batch, const CBlockLocator& locator)
{
    CBlockLocator copy{locator};
    batch.PutValue(DB_BEST_BLOCK, LocatorRecord{copy});
}

Chainstate& FullyValidatedChainstate(const ChainstateManager& chainman)
{
    // While a snapshot awaits validation only the chain state behind it is validated.
    for (auto it{chainman.m_chainstates.rbegin()}; it != chainman.m_chainstates.rend(); ++it) {
        if ((*it)->m_assumeutxo == Assumeutxo::VALIDATED) return **it;
    }
    ReportAssertionFailure(std::source_location::current(), "fully validated chainstate");
}

BaseIndex::BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name)
    : m_chain{std::move(chain)}, m_name{std::move(name)}
{
}

BaseIndex::~BaseIndex()
{
    Interrupt();
    Stop();
}

bool BaseIndex::InitializeIndex()
{
    m_interrupt.Clear();
    node::NodeContext& node{*Assert(m_chain->nodeContext())};
    {
        MutexLockScope lock{cs_main};
        m_chainstate = &FullyValidatedChainstate(*Assert(node.chainman));
    }
    // Subscribed before the synced flag can be set, so that no block is missed.
    Assert(node.validation_signals)->RegisterValidationInterface(this);

    const CBlockLocator locator{GetIndexDB().ReadLocatorRecord()};
    std::optional<bilingual_str> rebuilding;
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex* best{nullptr};
        if (!locator.IsNull()) {
            // The catch-up commits blocks the block index may only write at its
            // next flush; after a crash the index resumes from the newest block of
            // its locator that is still known (it holds the data of all of them).
            for (const uint256& hash : locator.vHave) {
                best = m_chainstate->m_blockman.LookupBlockIndex(hash);
                if (best) break;
            }
            if (!best) {
                return NodeUiSignals::InitError(
                    BilingualFromString(strprintf("best block of %s not found. Please rebuild the index.", m_name)));
            }
            if (best->GetBlockHash() != locator.vHave.front() && StateOnlyAtBestBlock()) {
                rebuilding = BilingualFromString(
                    strprintf("%s: best block %s is not in the block index and the index cannot resume from an older "
                              "block; rebuilding the index",
                              m_name, locator.vHave.front().ToHexString()));
                best = nullptr;
            } else if (best->GetBlockHash() != locator.vHave.front()) {
                LogWarning("%s: best block %s is not in the block index; resuming from height %d", m_name,
                           locator.vHave.front().ToHexString(), best->nHeight);
            }
        }
        MoveBestBlock(best);
        m_stored_block = best;
        std::optional<interfaces::BlockRef> ref;
        if (best) ref = interfaces::BlockRef{best->GetBlockHash(), best->nHeight};
        if (!CustomInit(ref)) return false;
        m_synced = best == m_chainstate->m_chain.Tip();
        m_init = true;
    }
    // Shown without cs_main: the user is told why the index starts over.
    if (rebuilding) NodeUiSignals::InitWarning(*rebuilding);
    return true;
}

bool BaseIndex::StartBackgroundSync()
{
    if (!m_init) throw std::logic_error("Error: Cannot start a non-initialized index");
    m_thread_sync = std::thread(util::TraceThread, m_name, [this] { Sync(); });
    return true;
}

void BaseIndex::Interrupt() { m_interrupt.Trigger(); }

void BaseIndex::Stop()
{
    if (node::NodeContext* node{m_chain ? m_chain->nodeContext() : nullptr}; node && node->validation_signals) {
        node->validation_signals->RemoveSubscriber(this);
    }
    if (m_thread_sync.joinable()) m_thread_sync.join();
}

void BaseIndex::Sync()
{
    const CBlockIndex* pindex{m_best_block.load()};
    if (!m_synced) {
        auto last_log{NodeClock::now()};
        auto last_locator_write{last_log};
        while (true) {
            if (m_interrupt) {
                LogInfo("%s: m_interrupt set; exiting ThreadSync", m_name);
                MoveBestBlock(pindex);
                CommitIfBestBlockStored();
                return;
            }
            const CBlockIndex* next;
            {
                MutexLockScope lock{cs_main};
                next = NextBlockToIndex(pindex, m_chainstate->m_chain);
            }
            if (!next) {
                MoveBestBlock(pindex);
                CommitIfBestBlockStored();
                MutexLockScope lock{cs_main};
                next = NextBlockToIndex(pindex, m_chainstate->m_chain);
                if (!next) {
                    m_synced = true;
                    break;
                }
            }
            if (pindex && next->pprev != pindex && !Rewind(pindex, next->pprev)) {
                FailFatally(strprintf("Failed to rewind %s to a previous chain tip", m_name));
                return;
            }
            pindex = next;
            if (!IndexOneBlock(pindex, nullptr)) return;

            const auto now{NodeClock::now()};
            if (now - last_log >= SYNC_LOG_INTERVAL) {
                LogInfo("Syncing %s with block chain from height %d", m_name, pindex->nHeight);
                last_log = now;
            }
            if (now - last_locator_write >= SYNC_LOCATOR_WRITE_INTERVAL) {
                MoveBestBlock(pindex);
                last_locator_write = now;
                CommitIfBestBlockStored();
            }
        }
    }
    if (pindex) {
        LogInfo("%s is enabled at height %d", m_name, pindex->nHeight);
    } else {
        LogInfo("%s is enabled", m_name);
    }
}

bool BaseIndex::IndexOneBlock(const CBlockIndex* entry, const CBlock* data)
{
    interfaces::BlockInfo info{kernel::BuildBlockInfo(entry, data)};
    CBlock read_block;
    if (!data) {
        // Data damaged on disk would build the index from what the block never held.
        if (const auto read{m_chainstate->m_blockman.ReadCheckedBlock(read_block, *entry)}; !read) {
            FailFatally(read.error().message);
            return false;
        }
        info.data = &read_block;
    }
    CBlockUndo undo;
    if (CustomOptionsFlag().connect_undo_data) {
        if (entry->nHeight > 0 && !m_chainstate->m_blockman.ReadBlockUndo(undo, *entry)) {
            FailFatally(strprintf("Failed to read undo block data %s from disk", entry->GetBlockHash().ToHexString()));
            return false;
        }
        info.undo_data = &undo;
    }
    std::string cause;
    bool appended{false};
    try {
        appended = CustomAppend(info);
    } catch (const std::runtime_error& e) {
        // A write that fails (a full disk) stops the node, never by an abort.
        cause = strprintf(": %s", e.what());
    }
    if (!appended) {
        FailFatally(strprintf("Failed to write block %s to index database%s", entry->GetBlockHash().ToHexString(),
                              cause));
        return false;
    }
    return true;
}

void BaseIndex::BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                               const CBlockIndex* index)
{
    if (!role.fully_validated || !m_synced || m_failed) return;
    const CBlockIndex* best{m_best_block.load()};
    if (!best) {
        if (index->nHeight != 0) {
            FailFatally(strprintf("First block connected is not the genesis block (height=%d)", index->nHeight));
            return;
        }
    } else if (!index->pprev) {
        // The genesis block, whose event came after the sync thread had taken
        // it: it is in every chain, so there is nothing to rewind or add.
        return;
    } else {
        if (best->GetAncestor(index->nHeight - 1) != index->pprev) {
            LogWarning("Block %s does not connect to an ancestor of known best chain (tip=%s); not updating index",
                       index->GetBlockHash().ToHexString(), best->GetBlockHash().ToHexString());
            return;
        }
        if (best != index->pprev && !Rewind(best, index->pprev)) {
            FailFatally(strprintf("Failed to rewind %s to a previous chain tip", m_name));
            return;
        }
    }
    if (IndexOneBlock(index, block.get())) MoveBestBlock(index);
}

void BaseIndex::ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator)
{
    if (!role.fully_validated || !m_synced) return;
    // An index that started synced on an empty chain has nothing to write before its genesis block.
    const CBlockIndex* best{m_best_block.load()};
    if (!best || locator.IsNull()) return;
    const uint256& locator_hash{locator.vHave.front()};
    const CBlockIndex* locator_block;
    {
        MutexLockScope lock{cs_main};
        locator_block = m_chainstate->m_blockman.LookupBlockIndex(locator_hash);
    }
    if (!locator_block) {
        FailFatally(strprintf("First block (hash=%s) in locator was not found", locator_hash.ToHexString()));
        return;
    }
    if (best->GetAncestor(locator_block->nHeight) != locator_block) {
        LogWarning("Locator contains block (hash=%s) not on known best chain (tip=%s); not writing index locator",
                   locator_hash.ToHexString(), best->GetBlockHash().ToHexString());
        return;
    }
    Commit();
}

bool BaseIndex::Commit()
{
    bool ok{false};
    const CBlockIndex* best{m_best_block.load()};
    try {
        // After a fatal failure what is in memory may be ahead of what was stored.
        if (best && !m_failed) {
            CDBBatch batch{GetIndexDB()};
            if (CustomCommit(batch)) {
                CBlockLocator locator;
                Assert(m_chain->findBlock(best->GetBlockHash(), interfaces::FoundBlock().locator(locator)));
                Assert(!locator.IsNull());
                IndexDatabase::WriteLocatorRecord(batch, locator);
                GetIndexDB().WriteBatch(batch);
                m_stored_block = best;
                ok = true;
            }
        }
    } catch (const std::runtime_error& e) {
        FailFatally(strprintf("Failed to commit latest %s state: %s", m_name, e.what()));
        return false;
    }
    if (!ok) LogError("Failed to commit latest %s state", m_name);
    return ok;
}

bool BaseIndex::ReportUnreadableState() const
{
    return NodeUiSignals::InitError(
        BilingualFromString(strprintf("Cannot read current %s state; index may be corrupted", m_name)));
}

void BaseIndex::CommitIfBestBlockStored()
{
    // A locator naming a block the block index has not written yet would,
    // after a crash, leave the index's state without the block it belongs
    // to. Left out, the commit comes once a flush of the chain state wrote it.
    if (const CBlockIndex* best{m_best_block.load()}) {
        MutexLockScope lock{cs_main};
        node::BlockManager& blockman{m_chainstate->m_blockman};
        if (blockman.m_dirty_entries.contains(blockman.LookupBlockIndex(best->GetBlockHash()))) return;
    }
    Commit();
}

bool BaseIndex::Rewind(const CBlockIndex* current, const CBlockIndex* new_tip)
{
    Assert(current->GetAncestor(new_tip->nHeight) == new_tip);
    // Removing, or later overwriting, entries of blocks the stored position
    // vouches for would leave that position naming entries that are gone if
    // the node stopped before the next commit; the next start resumes from
    // new_tip instead. An index whose state belongs to its best block alone
    // keeps what it removes (under the blocks' hashes) and stays where it is.
    const CBlockIndex* stored{m_stored_block.load()};
    if (stored && new_tip->GetAncestor(stored->nHeight) != stored && !StateOnlyAtBestBlock()) {
        try {
            StoreAncestorPosition(new_tip);
        } catch (const std::runtime_error& e) {
            LogError("Failed to write the position of %s before a rewind: %s", m_name, e.what());
            return false;
        }
    }
    const IndexDataNeeds needs{CustomOptionsFlag()};
    for (const CBlockIndex* iter{current}; iter != new_tip; iter = iter->pprev) {
        interfaces::BlockInfo info{kernel::BuildBlockInfo(iter, nullptr)};
        CBlock block;
        if (needs.disconnect_data) {
            if (const auto read{m_chainstate->m_blockman.ReadCheckedBlock(block, *iter)}; !read) {
                LogError("%s", read.error().message);
                return false;
            }
            info.data = &block;
        }
        CBlockUndo undo;
        if (needs.disconnect_undo_data && iter->nHeight > 0) {
            if (!m_chainstate->m_blockman.ReadBlockUndo(undo, *iter)) return false;
            info.undo_data = &undo;
        }
        try {
            if (!CustomRemove(info)) return false;
        } catch (const std::runtime_error& e) {
            LogError("Failed to remove block %s from %s: %s", iter->GetBlockHash().ToHexString(), m_name, e.what());
            return false;
        }
    }
    MoveBestBlock(new_tip);
    return true;
}

void BaseIndex::StoreAncestorPosition(const CBlockIndex* block)
{
    CBlockLocator locator;
    Assert(m_chain->findBlock(block->GetBlockHash(), interfaces::FoundBlock().locator(locator)));
    // The hook's state stays as last committed: it belongs to a descendant of
    // block, and the entries past block are written again from there.
    CDBBatch batch{GetIndexDB()};
    IndexDatabase::WriteLocatorRecord(batch, locator);
    GetIndexDB().WriteBatch(batch);
    m_stored_block = block;
}

void BaseIndex::MoveBestBlock(const CBlockIndex* block)
{
    node::BlockManager& blockman{m_chainstate->m_blockman};
    Assert(!blockman.IsPruneMode() || AllowPrune());
    // A fresh index holds from the genesis block on: its catch-up reads every block.
    if (AllowPrune()) {
        MutexLockScope lock{cs_main};
        blockman.SetPruneHold(m_name, node::PruneHold{.height_first = block ? block->nHeight : 0});
    }
    // Stored last: whoever sees the new best block finds it processed and held.
    m_best_block = block;
}

bool BaseIndex::BlockUntilSyncedToCurrentChain() const
{
    if (!m_synced) return false;
    const CBlockIndex* best{m_best_block.load()};
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex* tip{m_chainstate->m_chain.Tip()};
        if (!tip || (best && best->GetAncestor(tip->nHeight) == tip)) return true;
    }
    LogInfo("%s is catching up on block notifications", m_name);
    Assert(m_chain->nodeContext()->validation_signals)->SyncWithValidationInterfaceQueue();
    return true;
}

IndexSyncSummary BaseIndex::GetIndexSummary() const
{
    IndexSyncSummary summary;
    summary.name = m_name;
    summary.synced = m_synced;
    if (const CBlockIndex* best{m_best_block.load()}) {
        summary.best_block_height = best->nHeight;
        summary.best_block_hash = best->GetBlockHash();
    } else if (m_chain->tipHeight()) {
        summary.best_block_hash = m_chain->getBlockHash(0);
    }
    return summary;
}

void BaseIndex::FailFatally(const std::string& message)
{
    m_failed = true;
    node::NodeContext& node{*Assert(m_chain->nodeContext())};
    node::AbortNode(node.shutdown_request, node.exit_code, BilingualFromString(message), node.warnings.get());
}
