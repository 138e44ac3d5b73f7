#ifndef QUENDAL_POLICY_RBF_H
#define QUENDAL_POLICY_RBF_H

// Replacement policy: when a transaction or package may evict the pool
// transactions it conflicts with. Each check returns nothing on success or the
// debug text of the failure; acceptance wraps the text into its reject reason.
// All of them run with the pool lock held.

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <txmempool.h>
#include <util/rbf.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

/** The most distinct pool clusters the direct conflicts of one replacement may touch. */
static constexpr unsigned MAX_REPLACEMENT_CLUSTERS{100};

/** Why a fee-rate diagram comparison failed. */
enum class DiagramCheckFailure {
    NOT_COMPUTABLE, //!< the change set cannot produce its diagrams
    NOT_IMPROVED,
};

/** Whether tx or one of its in-pool ancestors signals replaceability;
 *  UNDETERMINED when tx does not signal and is not in the pool. */
RBFTransactionState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool);

/** Adds every direct conflict and its in-pool descendants to all_conflicts,
 *  unless the conflicts span more than MAX_REPLACEMENT_CLUSTERS clusters: then
 *  all_conflicts is left untouched and the error text returned. */
std::optional<std::string> CollectReplacementConflicts(const CTransaction& tx, const CTxMemPool& pool,
                                                       const EntrySet& direct_conflicts, EntrySet& all_conflicts);

/** The replacement pays at least the conflicts' modified fees and, on top,
 *  its own virtual size at relay_fee (the incremental relay rate). */
std::optional<std::string> CheckReplacementFees(CAmount conflict_fees, CAmount replacement_fees,
                                                int32_t replacement_vsize, const FeeRate& relay_fee, const Txid& txid);

/** The staged change strictly improves the fee-rate diagram of the clusters it touches. */
std::optional<std::pair<DiagramCheckFailure, std::string>> CheckDiagramImprovement(CTxMemPool::ChangeSet& change_set);

/** No in-pool ancestor of the candidate is one of its direct conflicts. */
std::optional<std::string> CheckAncestorsNotConflicting(const EntrySet& ancestors,
                                                        const std::set<Txid>& direct_conflict_txids, const Txid& txid);

#endif // QUENDAL_POLICY_RBF_H
