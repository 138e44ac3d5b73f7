#ifndef QUENDAL_POLICY_TRUC_POLICY_H
#define QUENDAL_POLICY_TRUC_POLICY_H

// Version-3 transactions opt into a restricted topology while unconfirmed: at
// most one unconfirmed parent and one unconfirmed child, both of version 3,
// and small sizes, so that a parent can always be bumped by a child.

#include <policy/packages.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CTxMemPool;
class CTxMemPoolEntry;

static constexpr int32_t TRUC_TX_VERSION{3};
static constexpr int64_t TRUC_MAX_TX_VSIZE{10000};
static constexpr int64_t TRUC_MAX_CHILD_VSIZE{1000};
//! Unconfirmed ancestors and descendants, the transaction itself included.
static constexpr unsigned TRUC_MAX_ANCESTORS{2};
static constexpr unsigned TRUC_MAX_DESCENDANTS{2};

/** tx against the pool. pool_parents are its in-pool parents, each once, in
 *  txid order; direct_conflicts the txids it conflicts with directly. On
 *  failure, the text and, when the parent's only child could make room, that
 *  child (a sibling to evict); else a null sibling. Requires the pool lock. */
std::optional<std::pair<std::string, CTransactionRef>> CheckTrucSingle(
    const CTxMemPool& pool, const CTransactionRef& tx, const std::vector<const CTxMemPoolEntry*>& pool_parents,
    const std::set<Txid>& direct_conflicts, int64_t vsize);

/** tx inside a sorted package, against its in-package and in-pool parents.
 *  No sibling is ever evicted inside a package. Requires the pool lock. */
std::optional<std::string> CheckTrucPackage(const CTxMemPool& pool, const CTransactionRef& tx, int64_t vsize,
                                            const TxPackage& package,
                                            const std::vector<const CTxMemPoolEntry*>& pool_parents);

/** Ascending positions of the package transactions before tx (found by
 *  identity) whose txid tx spends. */
std::vector<size_t> FindPackageParentIndexes(const TxPackage& package, const CTransactionRef& tx);

#endif // QUENDAL_POLICY_TRUC_POLICY_H
