/*
 * Rebuilds the in-memory view of the block tree and chain from disk, and repairs what an
 * interrupted run left half done. The index comes first, because every later step looks blocks up
 * in it. ReplayBlocks must then finish a broken coins write before LoadChainTip takes the tip from
 * the coins' best block, and RewindFailedTip and NeedsWitnessRevalidation both walk back from that
 * tip. The functions share the entries of m_blockman, whose status flags decide what counts as
 * invalid. Most failures are logged and returned as false, while broken preconditions assert.
 */
#include <validation.h>

#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <deploymentstatus.h>
#include <kernel/notifications_interface.h>
#include <logging/logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

//! Replay progress goes to the log once per this many heights.
constexpr int REPLAY_LOG_INTERVAL{10000};

bilingual_str ReplayingTitle()
{
    return TranslateToBilingual(TranslatableText{"Replaying blocks…"});
}

} // namespace

// True does not promise a filled index: while the block files are still to be indexed, nothing is
// read and the call succeeds. False covers both a failed load and an interrupt, so a caller that
// needs to tell them apart has to look at m_interrupt.
bool ChainstateManager::LoadBlockIndexFromDisk()
{
    // A pending reindex rebuilds the index from the block files instead.
    if (!m_blockman.m_files_indexed) return true;

    if (!m_blockman.LoadBlockIndexDB(CurrentChainstate().m_from_snapshot_blockhash)) return false;
    m_blockman.DeleteLeftoverPrunedFiles();
    // Has to run before the scan below, since clearing failure marks changes which entries count
    // as invalid and which may become the best header.
    UndoUnfinishedRollbacks();

    std::vector<CBlockIndex*> entries{m_blockman.AllEntries()};
    // Parents come before their children. Among invalid entries of equal work the strict
    // comparison below keeps the one met first, so a lower entry wins over a higher one.
    std::sort(entries.begin(), entries.end(),
              [](const CBlockIndex* a, const CBlockIndex* b) { return a->nHeight < b->nHeight; });
    const node::BlockIndexCandidateLess less;
    for (CBlockIndex* entry : entries) {
        if (m_interrupt.IsRaised()) return false;
        if (entry->nStatus & BLOCK_FAILED_VALID) {
            if (!m_most_work_invalid || entry->nChainWork > m_most_work_invalid->nChainWork) {
                m_most_work_invalid = entry;
            }
        } else if (entry->MeetsValidity(BLOCK_VALID_TREE) && (!m_best_header || less(m_best_header, entry))) {
            m_best_header = entry;
        }
    }
    return true;
}

// Clears the failure marks left by temporary rollbacks that never finished, using the block hashes
// recorded in the tree database. Without records it changes nothing.
void ChainstateManager::UndoUnfinishedRollbacks()
{
    const std::vector<uint256> marks{m_blockman.TreeDB().LoadRollbackMarks()};
    if (marks.empty()) return;
    for (const uint256& hash : marks) {
        const CBlockIndex* rolled_back{m_blockman.LookupBlockIndex(hash)};
        // A hash the index does not know has no marks to clear, but its record is still removed at
        // the end.
        if (!rolled_back) continue;
        LogInfo("Undoing the unfinished temporary rollback below block %s", hash.ToHexString());
        // As reconsiderblock does: the block, its ancestors and its descendants.
        for (CBlockIndex* entry : m_blockman.AllEntries()) {
            if (!(entry->nStatus & BLOCK_FAILED_VALID)) continue;
            // Keeps only entries on one line with the rolled-back block. If that block is at
            // height 100, a descendant at 105 and an ancestor at 90 are cleared, while a sibling
            // at 100 and the sibling's children keep their marks.
            if (entry->GetAncestor(rolled_back->nHeight) != rolled_back &&
                rolled_back->GetAncestor(entry->nHeight) != entry) {
                continue;
            }
            entry->nStatus &= ~BLOCK_FAILED_VALID;
            m_blockman.m_dirty_entries.insert(entry);
        }
    }
    // The cleared marks are on disk before the records that ask for them go.
    m_blockman.WriteIndexChanges();
    for (const uint256& hash : marks) m_blockman.TreeDB().StoreRollbackMark(hash, /*rolled_back=*/false);
}

// May be called repeatedly: once the index knows the genesis block it returns true at once. It
// stores and indexes the block but does not connect it.
bool Chainstate::LoadGenesisBlock()
{
    MutexLockScope lock{cs_main};
    const CBlock& genesis{m_chainman.GetParams().GenesisBlock()};
    if (m_blockman.LookupBlockIndex(genesis.GetHash())) return true;
    try {
        // Written before the index entry is made, as the entry must record the position. A failed
        // write therefore adds no entry, and a later call tries again.
        const FlatFilePos pos{m_blockman.WriteBlock(genesis, 0)};
        if (pos.IsNull()) {
            LogError("%s: writing genesis block to disk failed\n", "LoadGenesisBlock");
            return false;
        }
        CBlockIndex* entry{m_blockman.AddHeaderEntry(genesis, m_chainman.m_best_header)};
        m_chainman.ReceivedBlockTransactions(genesis, entry, pos);
    } catch (const std::runtime_error& e) {
        LogError("%s: failed to write genesis block: %s\n", "LoadGenesisBlock", e.what());
        return false;
    }
    return true;
}

// Completes a coins write that stopped partway. It undoes blocks from the old tip to the fork
// point, applies those up to the new tip, and writes the result in one go at the end.
bool Chainstate::ReplayBlocks()
{
    MutexLockScope lock{cs_main};
    CCoinsViewDB& db{CoinsDB()};
    // Discarded unwritten on every failure, so the database keeps its heads.
    CCoinsViewCache cache{&db};

    // No heads means the last write completed. Otherwise heads[0] is the block the write was
    // moving to and heads[1] the one it came from, which may be null.
    const std::vector<uint256> heads{db.GetFlushHeads()};
    if (heads.empty()) return true;
    if (heads.size() != 2) {
        LogError("ReplayBlocks(): unknown inconsistent state\n");
        return false;
    }

    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    notifications.progressUpdated(ReplayingTitle(), 0, false);
    LogInfo("Replaying blocks");

    const CBlockIndex* pindexNew{m_blockman.LookupBlockIndex(heads[0])};
    if (!pindexNew) {
        LogError("ReplayBlocks(): reorganization to unknown block requested\n");
        return false;
    }
    const CBlockIndex* pindexOld{nullptr};
    const CBlockIndex* pindexFork{nullptr};
    if (!heads[1].IsNull()) {
        pindexOld = m_blockman.LookupBlockIndex(heads[1]);
        if (!pindexOld) {
            LogError("ReplayBlocks(): reorganization from unknown block requested\n");
            return false;
        }
        pindexFork = FindLastCommonAncestor(pindexOld, pindexNew);
        Assert(pindexFork != nullptr);
    }
    // With a null heads[1] both pointers stay null, so the rollback is skipped and the replay
    // starts at height 1, leaving out the genesis block.
    const int fork_height{pindexFork ? pindexFork->nHeight : 0};

    // With the old tip at 105, the new one at 107 and the fork at 103, blocks 105 and 104 are
    // taken off, then 104 to 107 of the new branch are applied.
    if (pindexOld != pindexFork) {
        LogInfo("Rolling back from %s (%i to %i)", pindexOld->GetBlockHash().ToHexString(), pindexOld->nHeight,
                fork_height);
        for (; pindexOld != pindexFork; pindexOld = pindexOld->pprev) {
            // The genesis block's outputs were never added, so it is never taken off.
            if (pindexOld->nHeight == 0) continue;
            CBlock block;
            // Damaged data would restore coins other than the ones the block spent.
            if (const auto read{m_blockman.ReadCheckedBlock(block, *pindexOld)}; !read) {
                LogError("RollbackBlock(): %s at %d\n", read.error().message, pindexOld->nHeight);
                return false;
            }
            if (pindexOld->nHeight % REPLAY_LOG_INTERVAL == 0) {
                LogInfo("Rolling back %s (%i)", pindexOld->GetBlockHash().ToHexString(), pindexOld->nHeight);
            }
            // An unclean disconnect still reaches the predecessor's state.
            if (DisconnectBlock(block, pindexOld, cache) == DisconnectResult::Failed) {
                LogError("RollbackBlock(): DisconnectBlock failed at %d, hash=%s\n", pindexOld->nHeight,
                         pindexOld->GetBlockHash().ToHexString());
                return false;
            }
        }
        LogInfo("Rolled back to %s", pindexFork->GetBlockHash().ToHexString());
    }

    if (fork_height < pindexNew->nHeight) {
        LogInfo("Rolling forward to %s (%i to %i)", pindexNew->GetBlockHash().ToHexString(), fork_height,
                pindexNew->nHeight);
        for (int nHeight = fork_height + 1; nHeight <= pindexNew->nHeight; ++nHeight) {
            const CBlockIndex* entry{Assert(pindexNew->GetAncestor(nHeight))};
            if (nHeight % REPLAY_LOG_INTERVAL == 0) {
                LogInfo("Rolling forward %s (%i)", entry->GetBlockHash().ToHexString(), nHeight);
            }
            // The divisor cannot be zero inside this branch. Going from 103 to 107, block 104
            // reports 25 and block 107 reports 100.
            notifications.progressUpdated(
                ReplayingTitle(),
                static_cast<int>((nHeight - fork_height) * 100.0 / (pindexNew->nHeight - fork_height)), false);
            if (!RollforwardBlock(entry, cache)) return false;
        }
        LogInfo("Rolled forward to %s", pindexNew->GetBlockHash().ToHexString());
    }

    // RollforwardBlock does not move the best block, so it is set here, ahead of the flush that
    // writes it with the coins.
    cache.SetBestBlock(pindexNew->GetBlockHash());
    cache.Flush();
    notifications.progressUpdated(bilingual_str{}, 100, false);
    return true;
}

// Applies only the block's coin changes to inputs, without checking scripts or amounts.
// Transactions go in block order, because a later one may spend an output of an earlier one.
bool Chainstate::RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs)
{
    CBlock block;
    if (const auto read{m_blockman.ReadCheckedBlock(block, *pindex)}; !read) {
        LogError("ReplayBlock(): %s at %d\n", read.error().message, pindex->nHeight);
        return false;
    }
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            // The result is ignored on purpose: the half-done write may already have removed this
            // coin from the database.
            for (const CTxIn& txin : tx->vin) inputs.SpendCoin(txin.prevout);
        }
        // Some of these outputs may already be in the database from the half-done write.
        AddCoins(inputs, *tx, pindex->nHeight, /*check_for_overwrite=*/true);
    }
    return true;
}

// Sets the chain to the coins' best block, which must not be null. Returns false if the index
// lacks that block.
bool Chainstate::LoadChainTip()
{
    const CCoinsViewCache& coins_cache{CoinsTip()};
    Assert(!coins_cache.GetBestBlock().IsNull());
    const CBlockIndex* tip{m_chain.Tip()};
    if (tip && tip->GetBlockHash() == coins_cache.GetBestBlock()) return true;

    CBlockIndex* entry{m_blockman.LookupBlockIndex(coins_cache.GetBestBlock())};
    if (!entry) return false;
    m_chain.MoveTipTo(*entry);
    m_chainman.UpdateIBDStatus();

    // The sets are ordered by sequence id among other things, so changing ids of entries already
    // in them would break their order. They may be filled only afterwards.
    for (const auto& cs : m_chainman.m_chainstates) Assert(cs->setBlockIndexCandidates.empty());
    // The loaded chain wins ties against other chains of equal work.
    for (CBlockIndex* e{entry}; e; e = e->pprev) e->nSequenceId = 0;

    const double progress{m_chainman.GuessVerificationProgress(entry)};
    LogInfo("Loaded best chain: hashBestChain=%s height=%d date=%s progress=%f", entry->GetBlockHash().ToHexString(),
            m_chain.Height(), FormatIso8601DateTime(entry->GetBlockTime()), progress);

    if (!m_target_blockhash) {
        const SynchronizationState sync{m_blockman.m_files_indexed ? SynchronizationState::INIT_DOWNLOAD
                                                                   : SynchronizationState::INIT_REINDEX};
        (void)m_chainman.GetNotifications().blockTip(sync, *entry, progress);
    }
    CheckForkWarningConditions();
    return true;
}

// Needs the tip set by LoadChainTip; an empty chain or an unmarked tip needs no work. With blocks
// 103 to 105 marked and the tip at 105, three disconnects bring the chain to 102.
bool Chainstate::RewindFailedTip()
{
    const CBlockIndex* tip{m_chain.Tip()};
    if (!tip || !(tip->nStatus & BLOCK_FAILED_VALID)) return true;
    // A cut between the write of an invalidation's marks and that of its
    // coins leaves the coins at a block the index calls invalid.
    const CBlockIndex* valid{tip};
    while (valid && (valid->nStatus & BLOCK_FAILED_VALID)) valid = valid->pprev;
    const CBlockIndex* base{SnapshotBase()};
    // Checked before anything is disconnected, so a refusal leaves the chain as it was. Ending on
    // the snapshot base itself is allowed: with a base at 500, 500 passes and 499 does not.
    if (!valid || (base && valid->nHeight < base->nHeight)) {
        LogError("The chain state's tip %s is marked invalid, and so is every block down to %s",
                 tip->GetBlockHash().ToHexString(), base ? "its snapshot base" : "the genesis block");
        return false;
    }
    LogInfo("The chain state's tip %s (height %d) is marked invalid: taking the chain back to block %s (height %d)",
            tip->GetBlockHash().ToHexString(), tip->nHeight, valid->GetBlockHash().ToHexString(), valid->nHeight);
    BlockValidationState state;
    while (m_chain.Tip() != valid) {
        if (m_chainman.m_interrupt.IsRaised()) return false;
        // No pool is passed, so unlike in InvalidateBlock no disconnected transactions are
        // gathered for the mempool.
        if (!DisconnectTip(state, nullptr)) {
            // A block that cannot be read back leaves state valid, which is how the message tells
            // the two kinds of failure apart.
            LogError("Failed to take block %s off the chain (%s)", m_chain.Tip()->GetBlockHash().ToHexString(),
                     state.IsValid() ? "its block or undo data cannot be read" : state.Describe());
            return false;
        }
    }
    // Written at once, so that the next start finds the chain where it is now.
    return FlushStateToDisk(state, FlushStateMode::FORCE_SYNC);
}

// Tells whether the active chain holds a block stored without witness data although segwit applied
// to it. A buried deployment is active from a fixed height upwards, so the walk can end at the
// first block below it: with activation at 100 and the tip at 105, it checks 105 down to 100. An
// empty chain gives false.
bool Chainstate::NeedsWitnessRevalidation()
{
    const Consensus::Params& params{m_chainman.GetConsensus()};
    for (const CBlockIndex* entry{m_chain.Tip()};
         entry && BuriedDeploymentActiveAt(*entry, params, Consensus::DEPLOYMENT_SEGWIT); entry = entry->pprev) {
        if (!(entry->nStatus & BLOCK_STORED_WITH_WITNESS)) return true;
    }
    return false;
}
