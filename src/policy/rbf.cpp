/*
 * Judges whether a candidate may push conflicting transactions out of the pool, as separate checks
 * that keep no state between calls. CollectReplacementConflicts turns the direct conflicts into
 * the full eviction set, whose fees can then be totalled for CheckReplacementFees.
 * CheckDiagramImprovement works on a staged change set, and CheckAncestorsNotConflicting on the
 * candidate's ancestors.
 */
#include <policy/rbf.h>

#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/feefrac.h>
#include <util/strencodings.h>
#include <util/sync.h>

#include <compare>

RBFTransactionState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool)
{
    // The candidate's own inputs come first because they need no pool lookup; ancestors can be
    // walked only from a pool entry.
    if (AnyInputSignalsReplacement(tx)) return RBFTransactionState::REPLACEABLE;
    if (!pool.exists(tx.GetHash())) return RBFTransactionState::UNDETERMINED;
    MutexLockScope lock{pool.cs};
    const CTxMemPoolEntry* entry{Assert(pool.GetEntry(tx.GetHash()))};
    for (const CTxMemPoolEntry* ancestor : pool.AncestorSet(*entry)) {
        if (AnyInputSignalsReplacement(ancestor->GetTx())) return RBFTransactionState::REPLACEABLE;
    }
    return RBFTransactionState::NOT_REPLACEABLE;
}

std::optional<std::string> CollectReplacementConflicts(const CTransaction& tx, const CTxMemPool& pool,
                                                       const EntrySet& direct_conflicts, EntrySet& all_conflicts)
{
    // Counted before the descendant walk, so a refused replacement costs no walk and leaves the
    // output set alone. Exactly 100 clusters still pass.
    const unsigned clusters{pool.CountConflictClusters(direct_conflicts)};
    if (clusters > MAX_REPLACEMENT_CLUSTERS) {
        return strprintf("rejecting replacement %s; too many conflicting clusters (%u > %d)",
                         tx.GetHash().ToHexString(), clusters, MAX_REPLACEMENT_CLUSTERS);
    }
    for (const CTxMemPoolEntry* conflict : direct_conflicts) {
        all_conflicts.insert(conflict);
        pool.DescendantSet(*conflict, all_conflicts);
    }
    return std::nullopt;
}

std::optional<std::string> CheckReplacementFees(CAmount conflict_fees, CAmount replacement_fees,
                                                int32_t replacement_vsize, const FeeRate& relay_fee, const Txid& txid)
{
    if (replacement_fees < conflict_fees) {
        return strprintf("rejecting replacement %s, less fees than conflicting txs; %s < %s", txid.ToHexString(),
                         FormatAmount(replacement_fees), FormatAmount(conflict_fees));
    }
    // Not negative after the test above. With conflict fees 1000, replacement fees 1015, 200
    // virtual bytes and a rate of 100 per 1,000, the extra 15 is short of the required 20; fees of
    // 1020 would pass.
    const CAmount additional{replacement_fees - conflict_fees};
    const CAmount required{relay_fee.FeeForSize(replacement_vsize)};
    if (additional < required) {
        return strprintf("rejecting replacement %s, not enough additional fees to relay; %s < %s", txid.ToHexString(),
                         FormatAmount(additional), FormatAmount(required));
    }
    return std::nullopt;
}

std::optional<std::pair<DiagramCheckFailure, std::string>> CheckDiagramImprovement(CTxMemPool::ChangeSet& change_set)
{
    const auto diagrams{change_set.ReplacementDiagrams()};
    if (!diagrams) return std::make_pair(DiagramCheckFailure::NOT_COMPUTABLE, util::ResultErrorText(diagrams).source_text);
    const auto& [old_diagram, new_diagram] = *diagrams;
    // The ordering is partial: equal diagrams, and diagrams that cross so that neither dominates,
    // fail just like a worse one.
    if (CompareFeeDiagrams(new_diagram, old_diagram) != std::partial_ordering::greater) {
        return std::make_pair(DiagramCheckFailure::NOT_IMPROVED,
                              std::string{"insufficient feerate: does not improve feerate diagram"});
    }
    return std::nullopt;
}

std::optional<std::string> CheckAncestorsNotConflicting(const EntrySet& ancestors,
                                                        const std::set<Txid>& direct_conflict_txids, const Txid& txid)
{
    for (const CTxMemPoolEntry* ancestor : ancestors) {
        const Txid& ancestor_txid{ancestor->GetTx().GetHash()};
        // Evicting this ancestor would remove an output the candidate depends on, directly or
        // through other ancestors.
        if (direct_conflict_txids.contains(ancestor_txid)) {
            return strprintf("%s spends conflicting transaction %s", txid.ToHexString(), ancestor_txid.ToHexString());
        }
    }
    return std::nullopt;
}
