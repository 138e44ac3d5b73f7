/*
 * Moves a chainstate to the best block it can reach and reports the change. ActivateBestChain
 * repeatedly picks a candidate with FindMostWorkCandidate and hands it to StepToMostWorkChain,
 * which disconnects back to the fork and connects forward through ConnectTip. Connected blocks are
 * collected in a ConnectTrace and announced after the step. The candidate set is shared state:
 * seeding fills it, the search drops unreachable entries, and pruning trims what sorts below the
 * tip. The activation mutex is taken before cs_main, and cs_main is released between rounds so
 * that other threads can proceed. ProcessNewBlock and ActivateAllBestChains are the entry points
 * that start activation.
 */
#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/notifications_interface.h>
#include <logging/logging.h>
#include <primitives/block.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <txmempool.h>
#include <validationinterface.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

namespace {

//! Ancestors collected for one batch of connections.
constexpr int MAX_CONNECT_BATCH{32};

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot make a stage look negative or too
// long.
int64_t NanosSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Divides as a double to keep the fraction: 2,500,000 ns gives 2.5 ms.
double Millis(int64_t nanos) { return static_cast<double>(nanos) / 1e6; }

/** Makes entry wait on its predecessor's data, once. */
void AddUnlinked(std::multimap<CBlockIndex*, CBlockIndex*>& unlinked, CBlockIndex* entry)
{
    // A multimap accepts identical pairs, so the entries under this predecessor are scanned first.
    // Without the scan, a block dropped from the candidates twice would be listed twice.
    for (auto [it, end]{unlinked.equal_range(entry->pprev)}; it != end; ++it) {
        if (it->second == entry) return;
    }
    unlinked.emplace(entry->pprev, entry);
}

/** Adds the stage's time to its total and logs both (the format must be a literal). */
#define LOG_BENCH(format, stage_start, total, blocks)                                                              \
    do {                                                                                                           \
        const int64_t stage_nanos{NanosSince(stage_start)};                                                        \
        (total) += stage_nanos;                                                                                    \
        LogDebug(QDLog::BENCH, format, Millis(stage_nanos), static_cast<double>(total) / 1e9,                      \
                 Millis(total) / static_cast<double>(blocks));                                                     \
    } while (0)

} // namespace

// The list keeps one empty entry at its end. This call fills that entry and appends a new empty
// one, so the next call again finds a free slot; the first assert checks this.
void ConnectTrace::BlockConnected(CBlockIndex* pindex, std::shared_ptr<const CBlock> pblock)
{
    assert(!blocksConnected.back().pindex);
    assert(pindex);
    assert(pblock);
    blocksConnected.back().pindex = pindex;
    blocksConnected.back().pblock = std::move(pblock);
    blocksConnected.emplace_back();
}

// Removes the empty trailing entry and returns the list by reference, so the result lives no
// longer than the trace. Call it once per trace: afterwards the last entry is a filled one, and a
// second call would hit the assert or find an empty list.
std::vector<PerBlockConnectTrace>& ConnectTrace::GetBlocksConnected()
{
    assert(!blocksConnected.back().pindex);
    blocksConnected.pop_back();
    return blocksConnected;
}

// Takes the last entry of the ordered set and walks back until it meets the active chain. A
// candidate whose path has a failed block or missing data is dropped and the search starts over,
// so each round shrinks the set and the loop ends. Returns null once no candidate is left.
CBlockIndex* Chainstate::FindMostWorkCandidate()
{
    while (true) {
        if (setBlockIndexCandidates.empty()) return nullptr;
        CBlockIndex* candidate{*setBlockIndexCandidates.rbegin()};

        CBlockIndex* test{candidate};
        bool failed{false};
        bool missing_data{false};
        // Blocks already in the active chain need no check, so the walk covers just the part that
        // would have to be connected.
        while (test && !m_chain.Includes(test)) {
            if (test->nStatus & BLOCK_FAILED_VALID) {
                // Remembers the candidate, not the failed ancestor, because the candidate carries
                // the greater work of the whole branch.
                if (!m_chainman.m_most_work_invalid || m_chainman.m_most_work_invalid->nChainWork < candidate->nChainWork) {
                    m_chainman.m_most_work_invalid = candidate;
                }
                failed = true;
                break;
            }
            // Not linked: an ancestor's data is missing (a target block's
            // count can come from a snapshot before its history).
            if (!(test->nStatus & BLOCK_HAVE_DATA) || (!test->HaveNumChainTxs() && test->nHeight != 0)) {
                missing_data = true;
                break;
            }
            test = test->pprev;
        }
        if (!failed && !missing_data) return candidate;

        // The candidate cannot be reached: drop it and everything between it and the stop.
        for (CBlockIndex* walk{candidate}; walk != test; walk = walk->pprev) {
            if (failed) {
                // Descendants of a failed block inherit its flag, so a later search that starts
                // from one of them stops at once.
                walk->nStatus |= BLOCK_FAILED_VALID;
                m_blockman.m_dirty_entries.insert(walk);
            } else {
                // It becomes a candidate again once the missing data arrives.
                AddUnlinked(m_blockman.m_unlinked_blocks, walk);
            }
            setBlockIndexCandidates.erase(walk);
        }
        // The loop ends before the stopping block, which may be a candidate itself. It is not null
        // here, since a walk that runs off the start of the chain has already returned its
        // candidate. Erasing an absent entry does nothing.
        setBlockIndexCandidates.erase(test);
    }
}

// Erases from the low end of the set until an entry no longer sorts below the tip. The tip must be
// set, and it or something better must be in the set, or the final assert fails.
void Chainstate::PruneCandidatesBelowTip()
{
    const CBlockIndex* tip{m_chain.Tip()};
    auto it{setBlockIndexCandidates.begin()};
    while (it != setBlockIndexCandidates.end() && node::BlockIndexCandidateLess{}(*it, tip)) {
        it = setBlockIndexCandidates.erase(it);
    }
    assert(!setBlockIndexCandidates.empty());
}

// Offers entries that have not failed, whose transactions were validated and whose chain
// transaction count is known; a block without a predecessor needs no count. The snapshot base and
// the target are offered even if they miss these conditions.
void Chainstate::SeedBlockIndexCandidates()
{
    const CBlockIndex* snapshot_base{SnapshotBase()};
    const CBlockIndex* target{TargetBlock()};
    for (CBlockIndex* entry : m_blockman.AllEntries()) {
        const bool special{entry == snapshot_base || entry == target};
        const bool usable{!(entry->nStatus & BLOCK_FAILED_VALID) && entry->MeetsValidity(BLOCK_VALID_TRANSACTIONS) &&
                          (entry->HaveNumChainTxs() || !entry->pprev)};
        if (special || usable) OfferBlockIndexCandidate(entry);
    }
}

// A chainstate without a target never reports arrival. With one, the tip has to lie on the path to
// the target, which the assert enforces.
bool Chainstate::AtTargetBlock()
{
    const CBlockIndex* target{TargetBlock()};
    if (!target) return false;
    assert(target->GetAncestor(m_chain.Height()) == m_chain.Tip());
    return m_chain.Tip() == target;
}

// Goes through the hashes in the order given and stops at the first that can be placed on this
// chain, so the locator should list the newest blocks first. Unknown hashes are skipped, and if
// none fits the answer is the genesis block.
const CBlockIndex* Chainstate::FindLocatorFork(const CBlockLocator& locator) const
{
    for (const uint256& hash : locator.vHave) {
        const CBlockIndex* entry{m_blockman.LookupBlockIndex(hash)};
        if (!entry) continue;
        if (m_chain.Includes(entry)) return entry;
        // The peer may be ahead on the same chain. With our tip at 100 and a known entry at 105
        // whose ancestor at 100 is our tip, the shared point is the tip itself.
        if (entry->GetAncestor(m_chain.Height()) == m_chain.Tip()) return m_chain.Tip();
    }
    return m_chain.Genesis();
}

// Adds one block on top of the current tip. The order matters: validate into the overlay, flush
// the coins, write state if needed, clean the pool, and then move the tip. A false return leaves
// the tip where it was; the state tells an invalid block from a system error.
bool Chainstate::ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew,
                            const std::shared_ptr<const CBlock>& block_to_connect, ConnectTrace& connectTrace,
                            DisconnectedBlockTransactions& disconnectpool)
{
    assert(pindexNew->pprev == m_chain.Tip());
    const auto time_1{Clock::now()};
    auto& bench{m_chainman.m_bench};

    std::shared_ptr<const CBlock> pthisBlock{block_to_connect};
    // A null block means the caller has no copy in memory, so it is read from disk. A failed read
    // is a fatal error and does not mark the block invalid.
    if (!pthisBlock) {
        auto read{std::make_shared<CBlock>()};
        if (!m_blockman.ReadBlock(*read, *pindexNew)) {
            const bilingual_str message{TranslateToBilingual({"Failed to read block."})};
            m_chainman.GetNotifications().fatalErrorOccurred(message);
            return state.MarkError(message.source_text);
        }
        pthisBlock = std::move(read);
    } else {
        LogDebug(QDLog::BENCH, "  - Using cached block\n");
    }
    const auto time_2{Clock::now()};
    bench.time_read_from_disk += NanosSince(time_1);
    LogDebug(QDLog::BENCH, "  - Load block from disk: %.2fms\n", Millis(NanosSince(time_1)));

    ValidationSignals* signals{m_chainman.m_options.signals};
    {
        CCoinsViewCache& view{CoinsOverlay()};
        const bool connected{ConnectBlock(*pthisBlock, state, pindexNew, view)};
        // Subscribers get the verdict for success and failure alike, before the failure path below
        // returns.
        if (signals) signals->BlockChecked(pthisBlock, state);
        if (!connected) {
            // A system error says nothing about the block itself, so the failed mark is set just
            // for an invalid one.
            if (state.IsInvalid()) MarkBlockFailed(pindexNew, state);
            LogError("%s: ConnectBlock %s failed, %s\n", __func__, pindexNew->GetBlockHash().ToHexString(),
                     state.Describe());
            // Throws away the changes the failed block left in the overlay, so they cannot leak
            // into the next block's validation.
            view.Reset();
            return false;
        }
        // The count is the divisor of the per-block averages logged below, so it must not be zero.
        assert(bench.blocks_connected > 0);
        // For example, a 2 ms stage that brings the total to 500 ms over 100 blocks logs 2.00ms
        // [0.50s (5.00ms/blk)].
        LOG_BENCH("  - Connect total: %.2fms [%.2fs (%.2fms/blk)]\n", time_2, bench.time_connect_total,
                 bench.blocks_connected);
        const auto time_3{Clock::now()};
        // Only a valid block's coins reach the cache.
        view.Flush(/*reallocate=*/false);
        view.Reset();
        LOG_BENCH("  - Flush: %.2fms [%.2fs (%.2fms/blk)]\n", time_3, bench.time_flush,
                 bench.blocks_connected);
    }

    const auto time_4{Clock::now()};
    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;
    LOG_BENCH("  - Writing chainstate: %.2fms [%.2fs (%.2fms/blk)]\n", time_4, bench.time_chainstate,
             bench.blocks_connected);

    if (m_mempool) {
        MutexLockScope pool_lock{m_mempool->cs};
        m_mempool->removeForBlock(pthisBlock->vtx, static_cast<unsigned int>(pindexNew->nHeight));
        // Transactions that an earlier disconnect put aside and this block confirms again must not
        // return to the pool after the reorg.
        disconnectpool.RemoveBlockTransactions(pthisBlock->vtx);
    }

    const auto time_5{Clock::now()};
    m_chain.MoveTipTo(*pindexNew);
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindexNew);
    LOG_BENCH("  - Connect postprocess: %.2fms [%.2fs (%.2fms/blk)]\n", time_5, bench.time_post_connect,
             bench.blocks_connected);
    LOG_BENCH("- Connect block: %.2fms [%.2fs (%.2fms/blk)]\n", time_1, bench.time_block_total,
             bench.blocks_connected);

    // The block pointer is moved away here, so this has to come after its last use.
    connectTrace.BlockConnected(pindexNew, std::move(pthisBlock));
    return true;
}

// Makes one step towards the given block, possibly less than the full way. An invalid block still
// returns true, with fInvalidFound set and the state cleared; false is left for system errors. The
// caller must therefore look at the flag and the tip to learn how far the step came.
bool Chainstate::StepToMostWorkChain(BlockValidationState& state, CBlockIndex* pindexMostWork,
                                     const std::shared_ptr<const CBlock>& pblock, bool& fInvalidFound,
                                     ConnectTrace& connectTrace)
{
    const CBlockIndex* old_tip{m_chain.Tip()};
    const CBlockIndex* fork{m_chain.ForkPoint(pindexMostWork)};
    DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};

    bool blocks_disconnected{false};
    // With no common block, fork is null and the loop disconnects until there is no tip.
    while (m_chain.Tip() && m_chain.Tip() != fork) {
        if (!DisconnectTip(state, &disconnectpool)) {
            MaybeUpdateMempoolForReorg(disconnectpool, false);
            const bilingual_str message{TranslateToBilingual({"Failed to disconnect block."})};
            m_chainman.GetNotifications().fatalErrorOccurred(message);
            return state.MarkError(message.source_text);
        }
        blocks_disconnected = true;
    }

    // Starting at -1 when there is no fork makes the first batch include height 0.
    int height{fork ? fork->nHeight : -1};
    std::vector<CBlockIndex*> to_connect;
    bool keep_going{true};
    while (keep_going && height != pindexMostWork->nHeight) {
        // From a fork at 100 to a block at 180, the batch ends would be 132, 164 and 180. Batching
        // avoids listing a long branch when the step ends early.
        const int target{std::min(height + MAX_CONNECT_BATCH, pindexMostWork->nHeight)};
        to_connect.clear();
        for (CBlockIndex* walk{pindexMostWork->GetAncestor(target)}; walk && walk->nHeight != height;
             walk = walk->pprev) {
            to_connect.push_back(walk);
        }
        height = target;

        // The batch was gathered from the highest block down, so it is walked backwards to connect
        // parents before children.
        for (auto it{to_connect.rbegin()}; it != to_connect.rend(); ++it) {
            CBlockIndex* entry{*it};
            // The block in memory belongs to pindexMostWork, so ancestors get null and are read
            // from disk.
            if (!ConnectTip(state, entry, entry == pindexMostWork ? pblock : nullptr, connectTrace, disconnectpool)) {
                if (!state.IsInvalid()) {
                    MaybeUpdateMempoolForReorg(disconnectpool, false);
                    return false;
                }
                // A consensus failure ends this branch, not the activation.
                if (state.GetResult() != BlockValidationResult::BLOCK_MUTATED) InvalidChainFound(to_connect.front());
                // Clears the verdict so that the caller can go on to another candidate with the
                // same state object.
                state = BlockValidationState{};
                fInvalidFound = true;
                keep_going = false;
                break;
            }
            PruneCandidatesBelowTip();
            // With equal work per block, a fork at 100 and an old tip at 102, the step connects
            // 101 and 102, which merely ties, and stops after 103. A plain extension stops after
            // one block.
            if (!old_tip || m_chain.Tip()->nChainWork > old_tip->nChainWork) {
                // More work than before: let the caller release cs_main.
                keep_going = false;
                break;
            }
        }
    }

    if (blocks_disconnected) MaybeUpdateMempoolForReorg(disconnectpool, true);
    if (m_mempool) m_mempool->check(CoinsTip(), m_chain.Height() + 1);
    CheckForkWarningConditions();
    return true;
}

// Runs rounds until the best candidate is the tip, the target is reached or an interrupt comes.
// The given block may be null; it just saves a disk read. True means no system error occurred, not
// that the given block was connected.
bool Chainstate::ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock)
{
    // Held across the rounds, because cs_main is released between them and a second activation of
    // this chainstate could otherwise slip in.
    MutexLockScope activation{m_activation_mutex};
    {
        MutexLockScope lock{cs_main};
        if (m_target_utxohash) {
            LogError("%s", FormatInternalBugReport("m_target_utxohash is set - this chainstate should not be in operation.",
                                                   std::source_location::current()));
            return false;
        }
    }

    ValidationSignals* signals{m_chainman.m_options.signals};
    CBlockIndex* pindexMostWork{nullptr};
    CBlockIndex* pindexNewTip{nullptr};
    bool exited_ibd{false};
    bool validated_snapshot{false};
    while (true) {
        // Back-pressure: never run far ahead of the subscribers, and never
        // wait for them while holding cs_main.
        if (signals) LimitValidationInterfaceQueue(*signals);

        bool at_target{false};
        {
            MutexLockScope lock{cs_main};
            // The pool follows every connected and disconnected block under its own lock.
            std::optional<MutexLockScope<RecursiveMutex>> pool_lock;
            if (m_mempool) pool_lock.emplace(m_mempool->cs);
            const bool was_in_ibd{m_chainman.InInitialDownload()};
            const CBlockIndex* starting_tip{m_chain.Tip()};
            bool blocks_connected{false};
            // Repeats while the tip sorts below the starting one, so other threads never see the
            // chain go backwards after a failed reorg. If a branch forking at 100 breaks before
            // passing the old tip at 102, the search runs again and can lead back to the old
            // branch.
            do {
                ConnectTrace connectTrace;
                if (!pindexMostWork) pindexMostWork = FindMostWorkCandidate();
                if (!pindexMostWork || pindexMostWork == m_chain.Tip()) break;

                // Taken before the step, which may complete a background validation.
                const kernel::ChainstateRole role{GetRole()};
                // The caller's block is passed on when its hash matches the goal, since the search
                // may have picked a different block.
                const std::shared_ptr<const CBlock> given{
                    pblock && pblock->GetHash() == pindexMostWork->GetBlockHash() ? pblock : nullptr};
                bool fInvalidFound{false};
                if (!StepToMostWorkChain(state, pindexMostWork, given, fInvalidFound, connectTrace)) return false;
                blocks_connected = true;
                pindexNewTip = m_chain.Tip();

                for (const PerBlockConnectTrace& trace : connectTrace.GetBlocksConnected()) {
                    assert(trace.pblock && trace.pindex);
                    if (signals) signals->BlockConnected(role, trace.pblock, trace.pindex);
                }
                // The goal lies on a branch that just failed, so the next pass has to search
                // again.
                if (fInvalidFound) pindexMostWork = nullptr;

                const CBlockIndex* target{TargetBlock()};
                assert(!target || target->GetAncestor(m_chain.Height()) == m_chain.Tip());
                if (target && m_chain.Tip() == target) break;
            } while (!m_chain.Tip() ||
                     (starting_tip && node::BlockIndexCandidateLess{}(m_chain.Tip(), starting_tip)));
            // Leaves at once when there was nothing to connect, skipping the notifications and the
            // periodic flush.
            if (!blocks_connected) return true;

            const CBlockIndex* fork{m_chain.ForkPoint(starting_tip)};
            const bool still_in_ibd{m_chainman.InInitialDownload()};
            if (was_in_ibd && !still_in_ibd) exited_ibd = true;
            const bool current{this == &m_chainman.CurrentChainstate()};
            // If the fork is the new tip itself, no block was added beyond the starting chain and
            // there is no new tip to announce. A chainstate other than the current one stays
            // silent here.
            if (current && fork != pindexNewTip) {
                if (signals) signals->UpdatedBlockTip(pindexNewTip, fork, still_in_ibd);
                const kernel::InterruptResult result{m_chainman.GetNotifications().blockTip(
                    SynchronizationStateFor(still_in_ibd, m_chainman.m_blockman.m_files_indexed.load()), *pindexNewTip,
                    m_chainman.GuessVerificationProgress(pindexNewTip))};
                // Leaves the outer loop, so the tree check below still runs and the result is
                // true.
                if (std::holds_alternative<kernel::Interrupted>(result)) break;
            }
            // Subscribers take their own locks here (transaction download), which come before the pool's.
            pool_lock.reset();
            if (signals && current) signals->ActiveTipChange(*Assert(pindexNewTip), still_in_ibd);
        }
        {
            MutexLockScope lock{cs_main};
            if (exited_ibd) m_chainman.MaybeRebalanceCaches();
            if (!FlushStateToDisk(state, FlushStateMode::PERIODIC)) return false;
            at_target = AtTargetBlock();
            // Reaching the snapshot base is when the snapshot can be checked.
            if (at_target) {
                validated_snapshot = m_chainman.MaybeValidateSnapshot(*this, m_chainman.CurrentChainstate()) ==
                                     SnapshotCompletionResult::COMPLETED;
            }
        }
        if (at_target) {
            // Called after cs_main has been released.
            if (m_chainman.m_background_done) m_chainman.m_background_done();
            break;
        }
        // If an invalid block cleared the goal, the two pointers differ and another round looks
        // for the next candidate.
        if (m_chainman.m_interrupt.IsRaised() || pindexNewTip == pindexMostWork) break;
    }

    m_chainman.CheckBlockTree();
    if (validated_snapshot) {
        // The tips the snapshot chain held back while its history was unchecked
        // are open to it now: it takes the best at once, not at the next block.
        activation.unlock();
        Chainstate* current;
        {
            MutexLockScope lock{cs_main};
            current = &m_chainman.CurrentChainstate();
        }
        // A separate state keeps a failure of the other chainstate out of this call's result; it
        // is logged and no more.
        BlockValidationState current_state;
        if (!current->ActivateBestChain(current_state)) {
            LogError("[snapshot] could not activate the best chain after the validation (%s)",
                     current_state.Describe());
        }
    }
    return true;
}

// Checks and stores the block under cs_main, then activates the current chainstate and after it a
// background one, if present. True means these steps ran without error; the block need not have
// become the tip.
bool ChainstateManager::ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing,
                                        bool min_pow_checked, bool* new_block)
{
    // Set up front because a block that fails the first check never reaches AcceptBlock, which
    // receives this pointer.
    if (new_block) *new_block = false;
    {
        BlockValidationState state;
        MutexLockScope lock{cs_main};
        bool accepted{CheckBlock(*block, state, GetConsensus(), true, true)};
        if (accepted) accepted = AcceptBlock(block, state, nullptr, force_processing, nullptr, new_block, min_pow_checked);
        if (!accepted) {
            if (m_options.signals) m_options.signals->BlockChecked(block, state);
            LogError("%s: AcceptBlock FAILED (%s)\n", __func__, state.Describe());
            return false;
        }
    }
    NotifyBestHeaderTip();

    BlockValidationState state;
    // cs_main is no longer held here, since activation may wait for subscribers and takes its own
    // mutex first.
    if (!GetActiveChainstate().ActivateBestChain(state, block)) {
        LogError("%s: ActivateBestChain failed (%s)\n", __func__, state.Describe());
        return false;
    }

    Chainstate* background{nullptr};
    {
        MutexLockScope lock{cs_main};
        for (const auto& chainstate : m_chainstates) {
            // A background chainstate has a target block but no target UTXO hash yet;
            // ActivateBestChain refuses one that has the hash.
            if (chainstate && chainstate->m_assumeutxo != Assumeutxo::FAILED && chainstate->m_target_blockhash &&
                !chainstate->m_target_utxohash) {
                background = chainstate.get();
                break;
            }
        }
    }
    if (background) {
        BlockValidationState bg_state;
        if (!background->ActivateBestChain(bg_state, block)) {
            LogError("%s: [background] ActivateBestChain failed (%s)\n", __func__, bg_state.Describe());
            return false;
        }
    }
    return true;
}

// Collects the usable chainstates under cs_main and activates them after releasing it, to keep the
// lock order. The first failure ends the run and is returned as the error, leaving later
// chainstates untouched.
util::Result<void> ChainstateManager::ActivateAllBestChains()
{
    std::vector<Chainstate*> chainstates;
    {
        MutexLockScope lock{cs_main};
        for (const auto& chainstate : m_chainstates) {
            if (chainstate && chainstate->m_assumeutxo != Assumeutxo::FAILED && !chainstate->m_target_utxohash) {
                chainstates.push_back(chainstate.get());
            }
        }
    }
    for (Chainstate* chainstate : chainstates) {
        BlockValidationState state;
        if (!chainstate->ActivateBestChain(state, nullptr)) {
            MutexLockScope lock{cs_main};
            return util::Error{BilingualFromString(
                strprintf("%s Failed to connect best block (%s)", chainstate->ToString(), state.Describe()))};
        }
    }
    return {};
}
