// Header acceptance, block acceptance and failed blocks.

#include <validation.h>

#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <common/clientversion.h>
#include <consensus/validation.h>
#include <deploymentstatus.h>
#include <kernel/notifications_interface.h>
#include <logging/logging.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <cmath>
#include <deque>
#include <stdexcept>

namespace {

//! An unrequested block further ahead of the active tip is not stored.
constexpr int UNREQUESTED_BLOCK_HORIZON{288};

/** Share of the headers synchronised when the one at height has time block_time. */
double HeaderSyncProgress(int64_t height, int64_t block_time, const Consensus::Params& params)
{
    // In the clock's 100-nanosecond units, divided as integers.
    const int64_t now_units{NodeClock::now().time_since_epoch().count() / 100};
    const int64_t spacing_units{params.nPowTargetSpacing * 10'000'000};
    // Integer division drops the partial block: with a spacing of 600 seconds, a header 1500
    // seconds old leaves 2 blocks to come, not 2.5.
    int64_t blocks_left{(now_units - block_time * 10'000'000) / spacing_units};
    // A header time ahead of the local clock gives a negative count. Clamped to zero, it reads as
    // 100%, never more.
    if (blocks_left < 0) blocks_left = 0;
    // Height 0 with nothing left would otherwise be 0/0. Elsewhere the ratio is plain: height 900
    // with 100 blocks left gives 90.0.
    if (height + blocks_left == 0) return 100.0;
    return static_cast<double>(height) * 100.0 / static_cast<double>(height + blocks_left);
}

// Only logs. The callers repair the count: ReceivedBlockTransactions resets it to zero,
// LinkStoredBlocks overwrites it.
void WarnChainTxCount(const CBlockIndex& entry, uint64_t expected)
{
    LogWarning("Internal bug detected: block %d has unexpected m_chain_tx_count %i that should be %i (%s %s). "
               "Please report this issue here: %s\n",
               entry.nHeight, entry.m_chain_tx_count, expected, CLIENT_PRODUCT_NAME, FullVersionString(),
               CLIENT_BUGREPORT);
}

// Returns 0 both for an entry without a parent and for a parent whose count is still unknown, so
// the sum built on it is a true total only once the parent has been linked.
uint64_t ChainTxBelow(const CBlockIndex& entry) { return entry.pprev ? entry.pprev->m_chain_tx_count : 0; }

} // namespace

bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state,
                                const ChainstateManager& chainman, const CBlockIndex* pindexPrev, bool check_pow)
{
    return ContextualCheckBlockHeader(header, state, chainman.GetConsensus(), pindexPrev, check_pow);
}

// ---------------------------------------------------------------------------
// Headers

bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& header, BlockValidationState& state,
                                          CBlockIndex** entry, bool min_pow_checked)
{
    const uint256 hash{header.GetHash()};
    const Consensus::Params& params{GetConsensus()};
    // The genesis header has no predecessor, so the parent look-up below would reject it. It skips
    // this whole branch, but not the min_pow_checked test after it.
    if (hash != params.hashGenesisBlock) {
        if (CBlockIndex* known{m_blockman.LookupBlockIndex(hash)}) {
            // Set before the failure test, so a caller gets the entry of a known invalid header
            // together with the false result.
            if (entry) *entry = known;
            if (known->nStatus & BLOCK_FAILED_VALID) {
                LogDebug(QDLog::VALIDATION, "%s: block %s is marked invalid\n", __func__, hash.ToHexString());
                return state.MarkInvalid(BlockValidationResult::BLOCK_PREVIOUSLY_INVALID, "duplicate-invalid",
                                         strprintf("block %s was previously marked invalid", hash.ToHexString()));
            }
            // A known header is accepted here whatever min_pow_checked says; that flag only guards
            // the adding of new entries.
            return true;
        }
        if (!CheckBlockHeader(header, state, params, true)) {
            LogDebug(QDLog::VALIDATION, "%s: Consensus::CheckBlockHeader: %s, %s\n", __func__, hash.ToHexString(),
                     state.Describe());
            return false;
        }
        CBlockIndex* prev{m_blockman.LookupBlockIndex(header.hashPrevBlock)};
        if (!prev) {
            LogDebug(QDLog::VALIDATION, "header %s has prev block not found: %s\n", hash.ToHexString(),
                     header.hashPrevBlock.ToHexString());
            return state.MarkInvalid(BlockValidationResult::BLOCK_PREV_NOT_FOUND, "prev-blk-not-found");
        }
        // Looking at the direct parent is enough: InvalidChainFound puts the mark on the indexed
        // descendants of a failed block, and this test keeps new ones from being added below them.
        if (prev->nStatus & BLOCK_FAILED_VALID) {
            LogDebug(QDLog::VALIDATION, "header %s has prev block invalid: %s\n", hash.ToHexString(),
                     header.hashPrevBlock.ToHexString());
            return state.MarkInvalid(BlockValidationResult::BLOCK_PREV_INVALID, "bad-prevblk");
        }
        if (!ContextualCheckBlockHeader(header, state, *this, prev, true)) {
            LogDebug(QDLog::VALIDATION, "%s: Consensus::ContextualCheckBlockHeader: %s, %s\n", __func__,
                     hash.ToHexString(), state.Describe());
            return false;
        }
    }
    // Tested last, so a header that is wrong in itself is reported with its own reason, and
    // BLOCK_TOO_LITTLE_WORK is left for headers that passed everything else.
    if (!min_pow_checked) {
        LogDebug(QDLog::VALIDATION, "%s: not adding new block header %s, missing anti-dos proof-of-work validation\n",
                 __func__, hash.ToHexString());
        return state.MarkInvalid(BlockValidationResult::BLOCK_TOO_LITTLE_WORK, "too-little-chainwork");
    }
    CBlockIndex* added{m_blockman.AddHeaderEntry(header, hash, m_best_header)};
    // Reached for newly added entries only, as known headers have returned above. The list
    // collects them while it is set.
    if (m_arrivals_during_invalidation) m_arrivals_during_invalidation->push_back(added);
    if (entry) *entry = added;
    return true;
}

// Takes the headers in order and stops at the first bad one. Those before it stay in the index,
// and *entry then points at the last accepted header, not at the failing one.
bool ChainstateManager::ProcessNewBlockHeaders(const std::vector<CBlockHeader>& headers, bool min_pow_checked,
                                               BlockValidationState& state, CBlockIndex** entry)
{
    {
        // Held for the whole batch, but released before NotifyBestHeaderTip, which takes the lock
        // itself and calls the notification handler without it.
        MutexLockScope lock{cs_main};
        for (const CBlockHeader& header : headers) {
            CBlockIndex* accepted{nullptr};
            const bool ok{AcceptBlockHeader(header, state, &accepted, min_pow_checked)};
            CheckBlockTree();
            if (!ok) return false;
            if (entry) *entry = accepted;
        }
    }
    // NotifyBestHeaderTip has to stay first in this condition: it sends the notification as a side
    // effect, and any test placed before it could suppress that. The others only decide about the
    // log line.
    if (NotifyBestHeaderTip() && InInitialDownload() && entry && *entry) {
        const CBlockIndex& last{**entry};
        LogInfo("Synchronizing blockheaders, height: %d (~%.2f%%)\n", last.nHeight,
                HeaderSyncProgress(last.nHeight, last.GetBlockTime(), GetConsensus()));
    }
    return true;
}

void ChainstateManager::ReportHeadersPresync(int64_t height, int64_t timestamp)
{
    {
        MutexLockScope lock{cs_main};
        // Once the best header carries the minimum chain work, progress of the preliminary phase
        // is no longer worth reporting.
        if (m_best_header && m_best_header->nChainWork >= ToArith(GetConsensus().nMinimumChainWork)) return;
        const SteadyTimePoint now{SteadyNow()};
        // At most one report per 250 ms: after one at 0 ms, a call at 100 ms is dropped and one at
        // 250 ms passes. Dropped calls leave the stored time alone, so a steady stream of them
        // cannot put off the next report.
        if (now < m_presync_log_time + std::chrono::milliseconds{250}) return;
        m_presync_log_time = now;
    }
    const bool in_ibd{InInitialDownload()};
    GetNotifications().headerTipUpdated(SynchronizationStateFor(in_ibd, m_blockman.m_files_indexed.load()), height, timestamp,
                                        /*presync=*/true);
    if (in_ibd) {
        LogInfo("Pre-synchronizing blockheaders, height: %d (~%.2f%%)\n", height,
                HeaderSyncProgress(height, timestamp, GetConsensus()));
    }
}

// Returns true only if the best header differs from the one last announced. Comparing and
// recording happen under one lock, so two threads do not both announce the same change.
bool ChainstateManager::NotifyBestHeaderTip()
{
    const CBlockIndex* best;
    bool in_ibd;
    {
        MutexLockScope lock{cs_main};
        if (m_best_header == m_notified_header_tip) return false;
        in_ibd = InInitialDownload();
        // Copied under the lock because m_best_header may move on before the notification below is
        // sent.
        best = m_best_header;
        m_notified_header_tip = best;
    }
    GetNotifications().headerTipUpdated(SynchronizationStateFor(in_ibd, m_blockman.m_files_indexed.load()), best->nHeight,
                                        best->GetBlockTime(), /*presync=*/false);
    return true;
}

// Scans the whole block index, so it is costly. The search starts from the active tip and replaces
// it only for strictly more work, so a header that merely equals the tip's work does not displace
// it.
void ChainstateManager::RecomputeBestHeader()
{
    m_best_header = CurrentChainstate().m_chain.Tip();
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        if (entry.nStatus & BLOCK_FAILED_VALID) continue;
        if (!m_best_header || entry.nChainWork > m_best_header->nChainWork) m_best_header = &entry;
    }
}

// ---------------------------------------------------------------------------
// Candidates and failed blocks

void Chainstate::OfferBlockIndexCandidate(CBlockIndex* entry)
{
    if (m_assumeutxo == Assumeutxo::FAILED) return;
    const CBlockIndex* tip{m_chain.Tip()};
    // Only entries ranking below the tip are refused; the tip itself is not less than itself and
    // may be in the set. Data and validity are not tested here, so callers must offer only entries
    // whose transactions and ancestors are present.
    if (tip && node::BlockIndexCandidateLess{}(entry, tip)) return;
    if (!CanReachTip(entry)) return;
    setBlockIndexCandidates.insert(entry);
}

// With a target block, only the target and its ancestors qualify. For a target at height 100, an
// entry at 101 is refused, since GetAncestor gives null for heights above the block it is called
// on.
bool Chainstate::CanReachTip(const CBlockIndex* entry)
{
    const CBlockIndex* target{TargetBlock()};
    if (target && target->GetAncestor(entry->nHeight) != entry) return false;
    // Until the snapshot is validated, the chain may only grow from its base: with a base at
    // height 800, an entry at 750 or on a branch that bypasses the base is refused.
    const CBlockIndex* base{SnapshotBase()};
    return !base || m_assumeutxo == Assumeutxo::VALIDATED || entry->GetAncestor(base->nHeight) == base;
}

void Chainstate::MarkBlockFailed(CBlockIndex* entry, const BlockValidationState& state)
{
    // A mutated block says nothing of the header: the right data may still come.
    if (state.GetResult() == BlockValidationResult::BLOCK_MUTATED) return;
    // The mark must be set before InvalidChainFound runs: that method skips the entry itself, and
    // RecomputeBestHeader passes over failed entries by this flag.
    entry->nStatus |= BLOCK_FAILED_VALID;
    m_blockman.m_dirty_entries.insert(entry);
    setBlockIndexCandidates.erase(entry);
    InvalidChainFound(entry);
}

// Expects the entry to be marked already and the chain to have a tip. It spreads the mark to
// descendants, moves the best header off the failed branch and refreshes the fork warning.
void Chainstate::InvalidChainFound(CBlockIndex* entry)
{
    if (!m_chainman.m_most_work_invalid || m_chainman.m_most_work_invalid->nChainWork < entry->nChainWork) {
        m_chainman.m_most_work_invalid = entry;
    }
    for (auto& [hash, other] : m_blockman.m_block_index) {
        // An entry descends from the failed block if its ancestor at that height is that very
        // block. The block itself would match too, hence the first test.
        if (&other == entry || other.GetAncestor(entry->nHeight) != entry) continue;
        other.nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_entries.insert(&other);
    }
    // Has to follow the loop above: recomputing before the descendants are marked could choose one
    // of them again.
    if (m_chainman.m_best_header && m_chainman.m_best_header->GetAncestor(entry->nHeight) == entry) {
        m_chainman.RecomputeBestHeader();
    }
    LogInfo("%s: invalid block=%s  height=%d  log2_work=%f  date=%s\n", __func__, entry->GetBlockHash().ToHexString(),
            entry->nHeight, Log2Work(*entry), FormatIso8601DateTime(entry->GetBlockTime()));
    const CBlockIndex* tip{m_chain.Tip()};
    assert(tip);
    LogInfo("%s:  current best=%s  height=%d  log2_work=%f  date=%s\n", __func__, tip->GetBlockHash().ToHexString(),
            m_chain.Height(), Log2Work(*tip), FormatIso8601DateTime(tip->GetBlockTime()));
    CheckForkWarningConditions();
}

void Chainstate::CheckForkWarningConditions()
{
    // A chain state building towards a fixed block leaves the warning as it is, because its tip is
    // not a measure of the best chain.
    if (m_target_blockhash) return;
    const CBlockIndex* tip{m_chain.Tip()};
    const CBlockIndex* invalid{m_chainman.m_most_work_invalid};
    auto& notifications{m_chainman.GetNotifications()};
    // The margin is work, not height: six blocks at the tip's difficulty. With a tip work of 1000
    // and a block proof of 10, an invalid chain of 1060 raises nothing and one of 1061 does.
    if (invalid && tip && invalid->nChainWork > tip->nChainWork + ComputeBlockProof(*tip) * 6) {
        LogWarning("Found invalid chain more than 6 blocks longer than our best chain. This could be due to "
                   "database corruption or consensus incompatibility with peers.");
        notifications.warningRaised(
            kernel::KernelWarning::LARGE_WORK_INVALID_CHAIN,
            TranslateToBilingual({"Warning: Found invalid chain more than 6 blocks longer than our best chain. This "
                                  "could be due to database corruption or consensus incompatibility with peers."}));
    } else {
        notifications.warningCleared(kernel::KernelWarning::LARGE_WORK_INVALID_CHAIN);
    }
}

// Works in both directions, since a block cannot be valid on top of a failed ancestor. For an
// entry at height 100, marks at 98 below it and 103 above it go, while a failed sibling at 100
// keeps its own.
void Chainstate::ClearFailureFlagsAround(CBlockIndex* entry)
{
    for (auto& [hash, other] : m_blockman.m_block_index) {
        if (!(other.nStatus & BLOCK_FAILED_VALID)) continue;
        const bool descendant{other.GetAncestor(entry->nHeight) == entry};
        const bool ancestor{entry->GetAncestor(other.nHeight) == &other};
        if (!descendant && !ancestor) continue;
        // Must come off before the offer below, because OfferToEveryChainstate returns at once for
        // a failed entry.
        other.nStatus &= ~BLOCK_FAILED_VALID;
        m_blockman.m_unfinal_failures.erase(&other);
        m_blockman.m_dirty_entries.insert(&other);
        m_chainman.OfferToEveryChainstate(&other);
        if (m_chainman.m_most_work_invalid == &other) m_chainman.m_most_work_invalid = nullptr;
    }
}

void ChainstateManager::OfferToEveryChainstate(CBlockIndex* entry)
{
    // Only an entry with its transactions received and a known chain count, which needs linked
    // ancestors, can be activated. Headers alone are turned away.
    if ((entry->nStatus & BLOCK_FAILED_VALID) || !entry->MeetsValidity(BLOCK_VALID_TRANSACTIONS) ||
        !entry->HaveNumChainTxs()) {
        return;
    }
    // A mark taken off frees the entry for each chain state: one that dropped
    // it as failed (at a start, or while activating) gets it nowhere else.
    for (const auto& chainstate : m_chainstates) {
        if (!chainstate || chainstate->m_target_utxohash) continue;
        chainstate->OfferBlockIndexCandidate(entry);
    }
}

// ---------------------------------------------------------------------------
// Blocks

bool ChainstateManager::AcceptBlock(const std::shared_ptr<const CBlock>& block, BlockValidationState& state,
                                    CBlockIndex** entry_out, bool requested, const FlatFilePos* known_pos,
                                    bool* new_block, bool min_pow_checked)
{
    const CBlock& blk{*block};
    CBlockIndex* local{nullptr};
    // An alias for the caller's pointer or the local one, so the caller sees the entry even when a
    // later step fails.
    CBlockIndex*& entry{entry_out ? *entry_out : local};
    // Cleared first, so that the early returns below, successful or not, report the block as not
    // new.
    if (new_block) *new_block = false;

    const bool header_ok{AcceptBlockHeader(blk, state, &entry, min_pow_checked)};
    CheckBlockTree();
    if (!header_ok) return false;

    const CBlockIndex* tip{ActiveTip()};
    const bool already_have{(entry->nStatus & BLOCK_HAVE_DATA) != 0};
    const bool more_or_same_work{!tip || entry->nChainWork >= tip->nChainWork};
    // With the active tip at height 1000, an unrequested block at 1288 may still be stored and one
    // at 1289 is not.
    const bool too_far_ahead{entry->nHeight > ActiveHeight() + UNREQUESTED_BLOCK_HORIZON};
    // A duplicate is no error: it returns true with new_block left false.
    if (already_have) return true;
    // A requested block skips these tests, so one that was received before but has no data now can
    // be stored again. For the others, true means ignored, not stored.
    if (!requested) {
        // Unasked-for blocks are stored only when they can matter.
        if (entry->nTx != 0) return true;
        if (!more_or_same_work) return true;
        if (too_far_ahead) return true;
        if (entry->nChainWork < MinimumChainWork()) return true;
    }

    if (!CheckBlock(blk, state, GetConsensus(), true, true) ||
        !ContextualCheckBlock(blk, state, *this, entry->pprev)) {
        // A state holding an error rather than a verdict must not condemn the block.
        // MarkBlockFailed makes the further exception for mutated data.
        if (state.IsInvalid()) CurrentChainstate().MarkBlockFailed(entry, state);
        LogError("%s: %s\n", __func__, state.Describe());
        return false;
    }

    // Announced before the block is written, and only when it directly extends the tip sampled
    // above. The block has passed the checks so far but is not yet connected.
    if (!InInitialDownload() && tip == entry->pprev && m_options.signals) {
        m_options.signals->NewPoWValidBlock(entry, block);
    }

    if (new_block) *new_block = true;
    try {
        FlatFilePos pos;
        // A known position means the bytes are already in the block files, so only the bookkeeping
        // is updated and nothing is written twice.
        if (known_pos) {
            pos = *known_pos;
            m_blockman.RecordStoredBlock(blk, entry->nHeight, pos);
        } else {
            pos = m_blockman.WriteBlock(blk, entry->nHeight);
            // Failing to store is an error of this node, not a fault of the block, so the entry is
            // not marked failed.
            if (pos.IsNull()) {
                return state.MarkError(strprintf("%s: Failed to find position to write new block to disk", __func__));
            }
        }
        // Runs after the write, as it sets BLOCK_HAVE_DATA and the file position, which must refer
        // to bytes already there.
        ReceivedBlockTransactions(blk, entry, pos);
        // The bytes at pos are those of the block whose roots and witness
        // commitment were checked above (written from it, or read from them
        // when reindexing): a look-up in it need not read it whole again.
        m_blockman.MarkStoredDataChecked(*entry);
    } catch (const std::runtime_error& e) {
        const bilingual_str message{FormatBilingual({"System error while saving block to disk: %s"}, e.what())};
        GetNotifications().fatalErrorOccurred(message);
        return state.MarkError(message.source_text);
    }

    // Whatever pruning now requires; a failure has already stopped the node.
    CurrentChainstate().FlushStateToDisk(state, FlushStateMode::NONE, 0);
    CheckBlockTree();
    return true;
}

void ChainstateManager::ReceivedBlockTransactions(const CBlock& block, CBlockIndex* entry, const FlatFilePos& pos)
{
    entry->nTx = static_cast<uint32_t>(block.vtx.size());
    const uint64_t expected{ChainTxBelow(*entry) + entry->nTx};
    // Zero means not known yet. A differing count is legitimate only for a snapshot base, whose
    // total is known ahead of its ancestors' blocks. Otherwise it is dropped and computed anew
    // when the block is linked.
    if (entry->m_chain_tx_count != 0 && entry->m_chain_tx_count != expected) {
        bool snapshot_base{false};
        for (const auto& chainstate : m_chainstates) {
            if (chainstate && chainstate->SnapshotBase() == entry) snapshot_base = true;
        }
        if (!snapshot_base) {
            WarnChainTxCount(*entry, expected);
            entry->m_chain_tx_count = 0;
        }
    }
    entry->nFile = pos.nFile;
    entry->nBlockDataPos = pos.nPos;
    // Undo data belongs to connecting the block, which has not happened for this newly stored
    // copy.
    entry->nUndoDataPos = 0;
    entry->nStatus |= BLOCK_HAVE_DATA;
    if (BuriedDeploymentActiveAt(*entry, GetConsensus(), Consensus::DEPLOYMENT_SEGWIT)) {
        entry->nStatus |= BLOCK_STORED_WITH_WITNESS;
    }
    entry->PromoteValidity(BLOCK_VALID_TRANSACTIONS);
    m_blockman.m_dirty_entries.insert(entry);

    // The block is parked under its parent and offered to no chain state. If 12 arrives before 11,
    // it waits here until LinkStoredBlocks handles 11 and pulls it out.
    if (entry->pprev && !entry->pprev->HaveNumChainTxs()) {
        // Wait for the missing ancestors; a failed predecessor's child waits nowhere.
        if (entry->pprev->MeetsValidity(BLOCK_VALID_TREE)) m_blockman.m_unlinked_blocks.emplace(entry->pprev, entry);
        return;
    }
    // Every ancestor has its data: link this block and the stored ones waiting on it.
    LinkStoredBlocks({entry});
}

// For an entry whose own count is already in place: only the blocks waiting on it are linked, and
// the entry itself is neither recounted nor offered.
void ChainstateManager::LinkStoredDescendants(CBlockIndex* entry)
{
    std::deque<CBlockIndex*> queue;
    auto range{m_blockman.m_unlinked_blocks.equal_range(entry)};
    for (auto it{range.first}; it != range.second;) {
        queue.push_back(it->second);
        // Erasing yields the next iterator and leaves range.second valid, so the loop can empty
        // the range while walking it.
        it = m_blockman.m_unlinked_blocks.erase(it);
    }
    LinkStoredBlocks(std::move(queue));
}

// Works breadth first, parent before child, so ChainTxBelow reads a finished count. If 10 arrives
// while 11 and 12 wait, 10 is linked, then 11, then 12. Each entry passed in must have a linked
// parent or none.
void ChainstateManager::LinkStoredBlocks(std::deque<CBlockIndex*> queue)
{
    while (!queue.empty()) {
        CBlockIndex* e{queue.front()};
        queue.pop_front();
        const uint64_t count{ChainTxBelow(*e) + e->nTx};
        if (e->m_chain_tx_count != 0 && e->m_chain_tx_count != count) WarnChainTxCount(*e, count);
        e->m_chain_tx_count = count;
        // Numbers follow the order of linking, not of arrival: a block that waited for an ancestor
        // gets a later number than those linked meanwhile. It is assigned before the entry is
        // offered as a candidate.
        e->nSequenceId = m_next_sequence_id++;
        for (const auto& chainstate : m_chainstates) {
            if (chainstate) chainstate->OfferBlockIndexCandidate(e);
        }
        // Children leave the waiting map as they join the queue, so each stored block is taken up
        // once.
        auto range{m_blockman.m_unlinked_blocks.equal_range(e)};
        for (auto it{range.first}; it != range.second;) {
            queue.push_back(it->second);
            it = m_blockman.m_unlinked_blocks.erase(it);
        }
    }
}
