/*
 * Enforces the version-3 topology and size limits on a candidate, either alone against the pool or
 * as a member of a package. Both checks go from version agreement with pool parents through size
 * and ancestor count to the parent's descendant count, and return the text of the first broken
 * rule. The single check may also offer a sibling for eviction. The package check finds its
 * in-package parents through FindPackageParentIndexes and has to see the other members too, since
 * they may not be in the pool yet.
 */
#include <policy/truc_policy.h>

#include <tinyformat/tinyformat.h>
#include <txmempool.h>

#include <algorithm>

namespace {

std::string Names(const CTransaction& tx)
{
    return strprintf("%s (wtxid=%s)", tx.GetHash().ToHexString(), tx.GetWitnessHash().ToHexString());
}

// Expects versions already known to differ: the wording is chosen from tx alone.
std::string VersionMismatch(const CTransaction& tx, const CTransaction& parent)
{
    if (tx.version == TRUC_TX_VERSION) {
        return strprintf("version=3 tx %s cannot spend from non-version=3 tx %s", Names(tx), Names(parent));
    }
    return strprintf("non-version=3 tx %s cannot spend from version=3 tx %s", Names(tx), Names(parent));
}

std::string TooBig(const CTransaction& tx, int64_t vsize)
{
    return strprintf("version=3 tx %s is too big: %u > %u virtual bytes", Names(tx), vsize, TRUC_MAX_TX_VSIZE);
}

std::string ChildTooBig(const CTransaction& tx, int64_t vsize)
{
    return strprintf("version=3 child tx %s is too big: %u > %u virtual bytes", Names(tx), vsize, TRUC_MAX_CHILD_VSIZE);
}

std::string TooManyAncestors(const CTransaction& tx)
{
    return strprintf("tx %s would have too many ancestors", Names(tx));
}

std::string TooManyDescendants(const CTransaction& parent)
{
    return strprintf("tx %s would exceed descendant count limit", Names(parent));
}

} // namespace

std::optional<std::pair<std::string, CTransactionRef>> CheckTrucSingle(
    const CTxMemPool& pool, const CTransactionRef& ptx, const std::vector<const CTxMemPoolEntry*>& pool_parents,
    const std::set<Txid>& direct_conflicts, int64_t vsize)
{
    const CTransaction& tx{*ptx};
    const bool is_truc{tx.version == TRUC_TX_VERSION};
    // The rule runs both ways, so this loop comes before the early return for other versions: they
    // too may not spend an unconfirmed version-3 output.
    for (const CTxMemPoolEntry* parent : pool_parents) {
        if (is_truc != (parent->GetTx().version == TRUC_TX_VERSION)) {
            return std::make_pair(VersionMismatch(tx, parent->GetTx()), nullptr);
        }
    }
    if (!is_truc) return std::nullopt;
    if (vsize > TRUC_MAX_TX_VSIZE) return std::make_pair(TooBig(tx, vsize), nullptr);
    // With a limit of 2 that counts tx itself, two pool parents give 2 + 1 = 3 and fail. Past the
    // next line there is exactly one parent, which is why front() suffices.
    if (pool_parents.size() + 1 > TRUC_MAX_ANCESTORS) return std::make_pair(TooManyAncestors(tx), nullptr);
    if (pool_parents.empty()) return std::nullopt;

    const CTxMemPoolEntry& parent{*pool_parents.front()};
    // A parent that has an unconfirmed parent of its own counts 2 ancestors, and 2 + 1 exceeds the
    // limit.
    if (pool.CountAncestors(parent) + 1 > TRUC_MAX_ANCESTORS) return std::make_pair(TooManyAncestors(tx), nullptr);
    if (vsize > TRUC_MAX_CHILD_VSIZE) return std::make_pair(ChildTooBig(tx, vsize), nullptr);

    EntrySet children;
    pool.DescendantSet(parent, children);
    // The parent must not be among the children: begin() below has to yield a real child.
    children.erase(&parent);
    const bool child_will_be_replaced{std::any_of(children.begin(), children.end(), [&](const CTxMemPoolEntry* child) {
        return direct_conflicts.contains(child->GetTx().GetHash());
    })};
    const unsigned parent_descendants{pool.CountDescendants(parent)};
    // The count includes the parent. A childless parent gives 1 + 1 = 2 and passes; one with a
    // child gives 2 + 1 = 3 and fails, unless a descendant is a direct conflict and so leaves
    // anyway.
    if (parent_descendants + 1 > TRUC_MAX_DESCENDANTS && !child_will_be_replaced) {
        // Only a lone child without other unconfirmed ancestors can give way.
        CTransactionRef sibling;
        if (parent_descendants == 2 && pool.CountAncestors(**children.begin()) == 2) {
            sibling = (*children.begin())->GetSharedTx();
        }
        return std::make_pair(TooManyDescendants(parent.GetTx()), sibling);
    }
    return std::nullopt;
}

std::optional<std::string> CheckTrucPackage(const CTxMemPool& pool, const CTransactionRef& ptx, int64_t vsize,
                                            const TxPackage& package,
                                            const std::vector<const CTxMemPoolEntry*>& pool_parents)
{
    const CTransaction& tx{*ptx};
    const std::vector<size_t> in_package{FindPackageParentIndexes(package, ptx)};
    if (tx.version != TRUC_TX_VERSION) {
        for (const CTxMemPoolEntry* parent : pool_parents) {
            if (parent->GetTx().version == TRUC_TX_VERSION) return VersionMismatch(tx, parent->GetTx());
        }
        for (const size_t index : in_package) {
            if (package[index]->version == TRUC_TX_VERSION) return VersionMismatch(tx, *package[index]);
        }
        return std::nullopt;
    }

    if (vsize > TRUC_MAX_TX_VSIZE) return TooBig(tx, vsize);
    if (pool_parents.size() + in_package.size() + 1 > TRUC_MAX_ANCESTORS) return TooManyAncestors(tx);
    // Covers a pool parent that already has an ancestor: 0 + 2 + 1 = 3 is over the limit even
    // though tx has a single direct parent.
    if (!pool_parents.empty() && in_package.size() + pool.CountAncestors(*pool_parents.front()) + 1 > TRUC_MAX_ANCESTORS) {
        return TooManyAncestors(tx);
    }
    if (pool_parents.empty() && in_package.empty()) return std::nullopt;
    if (vsize > TRUC_MAX_CHILD_VSIZE) return ChildTooBig(tx, vsize);

    // The ancestor limit leaves exactly one parent here, from the pool or from the package, so one
    // of the two lists is empty.
    const CTransaction& parent{pool_parents.empty() ? *package[in_package.front()] : pool_parents.front()->GetTx()};
    // Above 1 because the parent counts itself among its descendants.
    const bool parent_has_pool_child{!pool_parents.empty() && pool.CountDescendants(*pool_parents.front()) > 1};
    if (parent.version != TRUC_TX_VERSION) return VersionMismatch(tx, parent);

    // Another member spending the same parent would be a second child; one spending tx would be a
    // third generation. A chain A, B, C inside the package is caught when B is checked, not when C
    // is, so every member needs its own call.
    for (const CTransactionRef& other : package) {
        if (other.get() == ptx.get()) continue;
        for (const CTxIn& in : other->vin) {
            if (in.prevout.hash == parent.GetHash()) return TooManyDescendants(parent);
            if (in.prevout.hash == tx.GetHash()) return TooManyAncestors(*other);
        }
    }
    if (parent_has_pool_child) return TooManyDescendants(parent);
    return std::nullopt;
}

std::vector<size_t> FindPackageParentIndexes(const TxPackage& package, const CTransactionRef& tx)
{
    // A set, so spending several outputs of one parent still yields a single index.
    std::set<Txid> spent;
    for (const CTxIn& in : tx->vin) spent.insert(in.prevout.hash);
    std::vector<size_t> indexes;
    // Stops at tx by pointer, not by txid, so the caller must pass the same object the package
    // holds. Parents placed after tx would be missed, hence the need for a sorted package.
    for (size_t i = 0; i < package.size() && package[i].get() != tx.get(); ++i) {
        if (spent.contains(package[i]->GetHash())) indexes.push_back(i);
    }
    return indexes;
}
