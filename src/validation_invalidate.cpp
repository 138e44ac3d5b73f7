// Overriding chain selection on request: invalidating a block and
// preferring one tip among tips of equal work.

#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/notifications_interface.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <validationinterface.h>

#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace {

// Only the newest disconnected blocks go back to the pool; re-adding deep
// reorganisations would take long for transactions that rarely matter.
constexpr int MAX_DISCONNECTS_READDED_TO_POOL{10};

bool IsCandidateWorthy(const CBlockIndex& entry)
{
    return !(entry.nStatus & BLOCK_FAILED_VALID) && entry.MeetsValidity(BLOCK_VALID_TRANSACTIONS) &&
           entry.HaveNumChainTxs();
}

/** Collects into arrivals the entries header acceptance adds while it lives. */
class ArrivalsWatch
{
public:
    ArrivalsWatch(ChainstateManager& chainman, std::vector<CBlockIndex*>& arrivals) : m_chainman{chainman}
    {
        MutexLockScope lock{cs_main};
        m_chainman.m_arrivals_during_invalidation = &arrivals;
    }
    ~ArrivalsWatch()
    {
        MutexLockScope lock{cs_main};
        m_chainman.m_arrivals_during_invalidation = nullptr;
    }
    ArrivalsWatch(const ArrivalsWatch&) = delete;
    ArrivalsWatch& operator=(const ArrivalsWatch&) = delete;

private:
    ChainstateManager& m_chainman;
};

} // namespace

void Chainstate::TakeBackFailureMarks(const std::vector<CBlockIndex*>& marks)
{
    for (CBlockIndex* entry : marks) {
        entry->nStatus &= ~BLOCK_FAILED_VALID;
        m_blockman.m_unfinal_failures.erase(entry);
        // Written again, so that no record keeps a mark taken back.
        m_blockman.m_dirty_entries.insert(entry);
    }
    for (auto& [hash, entry] : m_blockman.m_block_index) m_chainman.OfferToEveryChainstate(&entry);
    m_chainman.RecomputeBestHeader();
    CBlockIndex*& most_work_invalid{m_chainman.m_most_work_invalid};
    if (most_work_invalid && !(most_work_invalid->nStatus & BLOCK_FAILED_VALID)) {
        most_work_invalid = nullptr;
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if ((entry.nStatus & BLOCK_FAILED_VALID) &&
                (!most_work_invalid || entry.nChainWork > most_work_invalid->nChainWork)) {
                most_work_invalid = &entry;
            }
        }
        CheckForkWarningConditions();
    }
}

bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex,
                                 std::vector<CBlockIndex*>* temporary_marks)
{
    Assert(pindex);
    if (pindex->nHeight == 0) return false;

    MutexLockScope activation{m_activation_mutex};
    ValidationSignals* signals{m_chainman.m_options.signals};

    // Entries off the active chain that might become tips once the chain
    // moves below pindex, by work; headers and blocks that arrive while the
    // call runs join them before each step.
    std::multimap<const arith_uint256, CBlockIndex*> candidate_blocks_by_work;
    const auto consider{[&](CBlockIndex* entry) {
        if (m_chain.Includes(entry) || (entry->nStatus & BLOCK_FAILED_VALID)) return;
        if (node::BlockIndexCandidateLess{}(entry, pindex->pprev)) return;
        candidate_blocks_by_work.emplace(entry->nChainWork, entry);
    }};
    std::vector<CBlockIndex*> arrivals;
    std::optional<ArrivalsWatch> watch;
    {
        MutexLockScope lock{cs_main};
        watch.emplace(m_chainman, arrivals);
        for (auto& [hash, entry] : m_blockman.m_block_index) consider(&entry);
    }

    bool pindex_was_in_chain{false};
    int disconnected{0};
    // The marks this call sets stay off the index on disk until the block is
    // out of the chain, also through a write in the middle; a shutdown or a
    // failure before that takes them back. The caller holds cs_main.
    std::vector<CBlockIndex*> marked;
    const auto mark{[&](CBlockIndex* entry) {
        entry->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_unfinal_failures.insert(entry);
        marked.push_back(entry);
    }};
    while (!m_chainman.m_interrupt.IsRaised()) {
        if (signals) LimitValidationInterfaceQueue(*signals);
        MutexLockScope lock{cs_main};
        std::optional<MutexLockScope<RecursiveMutex>> pool_lock;
        if (m_mempool) pool_lock.emplace(m_mempool->cs);
        if (!m_chain.Includes(pindex)) break;
        for (CBlockIndex* entry : arrivals) consider(entry);
        arrivals.clear();

        pindex_was_in_chain = true;
        CBlockIndex* disconnected_tip{m_chain.Tip()};
        DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
        const bool ret{DisconnectTip(state, &disconnectpool)};
        ++disconnected;
        MaybeUpdateMempoolForReorg(disconnectpool, ret && disconnected <= MAX_DISCONNECTS_READDED_TO_POOL);
        if (!ret) {
            // A block that cannot be read back leaves the state clean; the caller must still learn of it.
            if (state.IsValid()) state.MarkError("Failed to disconnect block.");
            TakeBackFailureMarks(marked);
            return false;
        }

        CBlockIndex* new_tip{m_chain.Tip()};
        Assert(disconnected_tip->pprev == new_tip);

        mark(disconnected_tip);
        setBlockIndexCandidates.erase(disconnected_tip);
        setBlockIndexCandidates.insert(new_tip);

        const bool best_header_needs_update{m_chainman.m_best_header &&
                                            m_chainman.m_best_header->GetAncestor(disconnected_tip->nHeight) ==
                                                disconnected_tip};
        if (best_header_needs_update) m_chainman.m_best_header = new_tip;

        // Descendants of the disconnected block fail with it; other branches
        // with enough work become candidates again, and the best header is
        // the one with the most work of them, with data or without.
        for (auto it{candidate_blocks_by_work.lower_bound(new_tip->nChainWork)};
             it != candidate_blocks_by_work.end();) {
            CBlockIndex* candidate{it->second};
            if (candidate->nStatus & BLOCK_FAILED_VALID) {
                // Found invalid by a check meanwhile, with its descendants.
                it = candidate_blocks_by_work.erase(it);
                continue;
            }
            if (candidate->GetAncestor(disconnected_tip->nHeight) == disconnected_tip) {
                mark(candidate);
                setBlockIndexCandidates.erase(candidate);
                it = candidate_blocks_by_work.erase(it);
                continue;
            }
            if (!node::BlockIndexCandidateLess{}(candidate, new_tip) && IsCandidateWorthy(*candidate) &&
                CanReachTip(candidate)) {
                setBlockIndexCandidates.insert(candidate);
            }
            if (best_header_needs_update && m_chainman.m_best_header->nChainWork < candidate->nChainWork) {
                m_chainman.m_best_header = candidate;
            }
            ++it;
        }
    }

    m_chainman.CheckBlockTree();

    {
        MutexLockScope lock{cs_main};
        if (m_chain.Includes(pindex)) {
            // Cut short by a shutdown: the block stays in the chain unmarked,
            // and the next start reconnects what was taken off.
            TakeBackFailureMarks(marked);
            return false;
        }
        if (!pindex_was_in_chain && !(pindex->nStatus & BLOCK_FAILED_VALID)) {
            mark(pindex);
            setBlockIndexCandidates.erase(pindex);
        }
        // Descendants the walk did not reach, such as headers without data.
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (!(entry.nStatus & BLOCK_FAILED_VALID) && entry.GetAncestor(pindex->nHeight) == pindex) {
                mark(&entry);
                setBlockIndexCandidates.erase(&entry);
            }
        }
        if (temporary_marks) {
            *temporary_marks = marked;
        } else {
            for (CBlockIndex* entry : marked) m_blockman.m_unfinal_failures.erase(entry);
            m_blockman.m_dirty_entries.insert(marked.begin(), marked.end());
        }
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (IsCandidateWorthy(entry) && CanReachTip(&entry) &&
                !node::BlockIndexCandidateLess{}(&entry, m_chain.Tip())) {
                setBlockIndexCandidates.insert(&entry);
            }
        }
        InvalidChainFound(pindex);
    }

    if (pindex_was_in_chain) {
        CBlockIndex* reported{pindex->pprev};
        double progress;
        bool in_ibd;
        {
            MutexLockScope lock{cs_main};
            progress = m_chainman.GuessVerificationProgress(reported);
            in_ibd = m_chainman.InInitialDownload();
        }
        (void)m_chainman.GetNotifications().blockTip(
            SynchronizationStateFor(in_ibd, m_chainman.m_blockman.m_files_indexed.load()), *reported, progress);
        if (signals) {
            MutexLockScope lock{cs_main};
            signals->ActiveTipChange(*Assert(m_chain.Tip()), in_ibd);
        }
    }
    return true;
}

bool Chainstate::MakeBlockPrecious(BlockValidationState& state, CBlockIndex* pindex)
{
    {
        MutexLockScope lock{cs_main};
        CBlockIndex* tip{m_chain.Tip()};
        if (pindex->nChainWork < tip->nChainWork) return true;
        if (tip->nChainWork > m_chainman.m_last_precious_work) {
            // The chain grew since the last call: start again below the ordinary ids.
            m_chainman.m_next_reverse_sequence_id = -1;
        }
        m_chainman.m_last_precious_work = tip->nChainWork;
        setBlockIndexCandidates.erase(pindex);
        pindex->nSequenceId = m_chainman.m_next_reverse_sequence_id;
        if (m_chainman.m_next_reverse_sequence_id > std::numeric_limits<int32_t>::min()) {
            --m_chainman.m_next_reverse_sequence_id;
        }
        if (IsCandidateWorthy(*pindex) && CanReachTip(pindex)) {
            setBlockIndexCandidates.insert(pindex);
            PruneCandidatesBelowTip();
        }
    }
    return ActivateBestChain(state, nullptr);
}
