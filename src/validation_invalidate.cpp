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

} // namespace

bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    Assert(pindex);
    if (pindex->nHeight == 0) return false;

    MutexLockScope activation{m_activation_mutex};
    ValidationSignals* signals{m_chainman.m_options.signals};

    // Entries off the active chain that might become tips once the chain
    // moves below pindex, by work.
    std::multimap<const arith_uint256, CBlockIndex*> candidate_blocks_by_work;
    {
        MutexLockScope lock{cs_main};
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (m_chain.Includes(&entry)) continue;
            if (node::BlockIndexCandidateLess{}(&entry, pindex->pprev)) continue;
            if (entry.nStatus & BLOCK_FAILED_VALID) continue;
            candidate_blocks_by_work.emplace(entry.nChainWork, &entry);
        }
    }

    CBlockIndex* to_mark_failed{pindex};
    bool pindex_was_in_chain{false};
    int disconnected{0};
    // What this call marks failed reaches the index on disk only once the
    // block is out of the chain; a shutdown before that takes the marks back.
    std::vector<CBlockIndex*> marked;
    // The caller holds cs_main.
    const auto take_back_marks{[&] {
        for (CBlockIndex* entry : marked) entry->nStatus &= ~BLOCK_FAILED_VALID;
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (IsCandidateWorthy(entry) && !node::BlockIndexCandidateLess{}(&entry, m_chain.Tip())) {
                setBlockIndexCandidates.insert(&entry);
            }
        }
        m_chainman.RecomputeBestHeader();
    }};
    while (!m_chainman.m_interrupt.IsRaised()) {
        if (signals) LimitValidationInterfaceQueue(*signals);
        MutexLockScope lock{cs_main};
        std::optional<MutexLockScope<RecursiveMutex>> pool_lock;
        if (m_mempool) pool_lock.emplace(m_mempool->cs);
        if (!m_chain.Includes(pindex)) break;

        pindex_was_in_chain = true;
        CBlockIndex* disconnected_tip{m_chain.Tip()};
        DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
        const bool ret{DisconnectTip(state, &disconnectpool)};
        ++disconnected;
        MaybeUpdateMempoolForReorg(disconnectpool, ret && disconnected <= MAX_DISCONNECTS_READDED_TO_POOL);
        if (!ret) {
            // A block that cannot be read back leaves the state clean; the caller must still learn of it.
            if (state.IsValid()) state.MarkError("Failed to disconnect block.");
            take_back_marks();
            return false;
        }

        CBlockIndex* new_tip{m_chain.Tip()};
        Assert(disconnected_tip->pprev == new_tip);

        disconnected_tip->nStatus |= BLOCK_FAILED_VALID;
        marked.push_back(disconnected_tip);
        setBlockIndexCandidates.erase(disconnected_tip);
        setBlockIndexCandidates.insert(new_tip);

        const bool best_header_needs_update{m_chainman.m_best_header &&
                                            m_chainman.m_best_header->GetAncestor(disconnected_tip->nHeight) ==
                                                disconnected_tip};
        if (best_header_needs_update) m_chainman.m_best_header = new_tip;

        // Descendants of the disconnected block fail with it; other branches
        // with enough work become candidates again.
        for (auto it{candidate_blocks_by_work.lower_bound(new_tip->nChainWork)};
             it != candidate_blocks_by_work.end();) {
            CBlockIndex* candidate{it->second};
            if (candidate->GetAncestor(disconnected_tip->nHeight) == disconnected_tip) {
                candidate->nStatus |= BLOCK_FAILED_VALID;
                marked.push_back(candidate);
                it = candidate_blocks_by_work.erase(it);
                continue;
            }
            if (!node::BlockIndexCandidateLess{}(candidate, new_tip) && IsCandidateWorthy(*candidate)) {
                setBlockIndexCandidates.insert(candidate);
                if (best_header_needs_update && m_chainman.m_best_header->nChainWork < candidate->nChainWork) {
                    m_chainman.m_best_header = candidate;
                }
            }
            ++it;
        }
        to_mark_failed = disconnected_tip;
    }

    m_chainman.CheckBlockTree();

    {
        MutexLockScope lock{cs_main};
        if (m_chain.Includes(pindex)) {
            // Cut short by a shutdown: the block stays in the chain unmarked,
            // and the next start reconnects what was taken off.
            take_back_marks();
            return false;
        }
        m_blockman.m_dirty_entries.insert(marked.begin(), marked.end());
        if (!pindex_was_in_chain && !(pindex->nStatus & BLOCK_FAILED_VALID)) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_entries.insert(pindex);
            setBlockIndexCandidates.erase(pindex);
        }
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (IsCandidateWorthy(entry) && !node::BlockIndexCandidateLess{}(&entry, m_chain.Tip())) {
                setBlockIndexCandidates.insert(&entry);
            }
        }
        InvalidChainFound(to_mark_failed);
    }

    if (pindex_was_in_chain) {
        CBlockIndex* reported{to_mark_failed->pprev};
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
        if (IsCandidateWorthy(*pindex)) {
            setBlockIndexCandidates.insert(pindex);
            PruneCandidatesBelowTip();
        }
    }
    return ActivateBestChain(state, nullptr);
}
