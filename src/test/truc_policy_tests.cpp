/*
 * Checks the version-3 relay rules against a small pool and compares the rejection text word for
 * word. The fixture adds parents and children to the pool, Parents turns the chosen ones into the
 * entry list the checks take, and tables drive each check. Sizes are passed as plain numbers, so
 * the limits are reached without building large transactions. One test judges a lone transaction
 * against the pool, one judges a package member against package and pool together, and the last
 * covers how package parents are located. The pool is filled before a table runs, so its cases
 * share one unchanging state.
 */
#include <policy/truc_policy.h>

#include <test/util/pool_test_util.h>
#include <txmempool.h>
#include <util/sync.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Expected strings are compared whole with the policy's message, so a change to its wording, or to
// the order of the two hashes, fails the cases that expect an error.
std::string Names(const CTransactionRef& tx)
{
    return tx->GetHash().ToHexString() + " (wtxid=" + tx->GetWitnessHash().ToHexString() + ")";
}
std::string Ancestors(const CTransactionRef& tx) { return "tx " + Names(tx) + " would have too many ancestors"; }
std::string Descendants(const CTransactionRef& tx) { return "tx " + Names(tx) + " would exceed descendant count limit"; }

class TrucPolicy : public PoolFixture
{
protected:
    //! A version-3 pool transaction of a confirmed coin, with two outputs.
    CTransactionRef PoolRoot(uint32_t i, int32_t version = 3)
    {
        const auto tx{MakePoolTx({TestOutPoint(i)}, {5000, 5000}, version)};
        Add(tx, 1000);
        return tx;
    }
    // Takes outpoints, not a parent, so that one child can join two families. Its output of 3000
    // differs from the 100 paid by the tested transactions, so third_child and the pool child
    // spending the same output of busy_parent still have different hashes.
    CTransactionRef PoolChild(const std::vector<COutPoint>& ins, int32_t version = 3)
    {
        const auto tx{MakePoolTx(ins, {3000}, version, CTxIn::SEQUENCE_FINAL, 1)};
        Add(tx, 1000);
        return tx;
    }
    std::vector<const CTxMemPoolEntry*> Parents(const std::vector<CTransactionRef>& txs) const
    {
        // Going through the set yields the entries in EntrySet's order, whatever the order in the
        // table, and folds a repeated parent into one.
        EntrySet sorted;
        for (const auto& tx : txs) sorted.insert(&Entry(tx));
        return {sorted.begin(), sorted.end()};
    }
};

} // namespace

TEST_F(TrucPolicy, SingleTransactionRules)
{
    const auto v3_parent{PoolRoot(1)};
    const auto v2_parent{PoolRoot(2, 2)};
    const auto v3_other{PoolRoot(3)};
    const auto lone_parent{PoolRoot(4)};
    const auto only_child{PoolChild({OutOf(lone_parent, 0)})};
    const auto busy_parent{PoolRoot(5)};
    PoolChild({OutOf(busy_parent, 0)});
    PoolChild({OutOf(busy_parent, 1)});
    // This child already has a pool parent, so a spend of it would be third in a chain.
    const auto grandchild_parent{PoolChild({OutOf(v3_other, 0)})};
    const auto shared_parent{PoolRoot(6)};
    PoolChild({OutOf(shared_parent, 0), OutOf(v3_other, 1)}); // a child with a second pool ancestor

    const auto tx{[](int32_t version, std::vector<COutPoint> ins) { return MakePoolTx(ins, {100}, version, CTxIn::SEQUENCE_FINAL, 9); }};
    const auto v2_child{tx(2, {OutOf(v3_parent, 0)})};
    const auto v3_on_v2{tx(3, {OutOf(v2_parent, 0)})};
    const auto v3_root{tx(3, {TestOutPoint(20)})};
    const auto v3_child{tx(3, {OutOf(v3_parent, 0)})};
    // lone_parent already has a child, so this spend breaks the descendant limit as well. The
    // table expects the ancestor message, which fixes the order of the two checks.
    const auto two_parents{tx(3, {OutOf(v3_parent, 0), OutOf(lone_parent, 1)})};
    const auto grandchild{tx(3, {OutOf(grandchild_parent, 0)})};
    const auto second_child{tx(3, {OutOf(lone_parent, 1)})};
    // busy_parent has two pool children, so replacing one of them would not make room and the
    // expected sibling is null.
    const auto third_child{tx(3, {OutOf(busy_parent, 0)})};
    // shared_parent has a single child, as lone_parent does, but that child also descends from
    // v3_other. It is therefore not offered as a sibling, while only_child is.
    const auto shared_sibling{tx(3, {OutOf(shared_parent, 1)})};
    const auto v2_plain{tx(2, {OutOf(v2_parent, 1)})};

    // The pairs around each limit show that it is inclusive: 10000 passes and 10001 fails without
    // a pool parent, 1000 passes and 1001 fails with one. The version-2 case passes at 500000
    // because these limits bind version 3 only.
    const struct {
        CTransactionRef tx;
        std::vector<CTransactionRef> parents;
        // Pool transactions taken as replaced. With only_child in this set, second_child passes
        // where it otherwise exceeds the descendant limit.
        std::set<Txid> conflicts;
        int64_t vsize;
        std::optional<std::string> error;
        CTransactionRef sibling;
    } cases[]{
        {v2_child, {v3_parent}, {}, 100, "non-version=3 tx " + Names(v2_child) + " cannot spend from version=3 tx " + Names(v3_parent), nullptr},
        // The parents' versions are judged before any size.
        {v3_on_v2, {v2_parent}, {}, 20000, "version=3 tx " + Names(v3_on_v2) + " cannot spend from non-version=3 tx " + Names(v2_parent), nullptr},
        {v3_root, {}, {}, 10000, std::nullopt, nullptr},
        {v3_root, {}, {}, 10001, "version=3 tx " + Names(v3_root) + " is too big: 10001 > 10000 virtual bytes", nullptr},
        {v3_child, {v3_parent}, {}, 1000, std::nullopt, nullptr},
        {v3_child, {v3_parent}, {}, 1001, "version=3 child tx " + Names(v3_child) + " is too big: 1001 > 1000 virtual bytes", nullptr},
        {two_parents, {v3_parent, lone_parent}, {}, 100, Ancestors(two_parents), nullptr},
        {grandchild, {grandchild_parent}, {}, 100, Ancestors(grandchild), nullptr},
        {second_child, {lone_parent}, {}, 100, Descendants(lone_parent), only_child},
        {second_child, {lone_parent}, {only_child->GetHash()}, 100, std::nullopt, nullptr},
        {third_child, {busy_parent}, {}, 100, Descendants(busy_parent), nullptr},
        {shared_sibling, {shared_parent}, {}, 100, Descendants(shared_parent), nullptr},
        {v2_plain, {v2_parent}, {}, 500000, std::nullopt, nullptr},
    };
    MutexLockScope lock{m_pool->cs};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c{cases[i]};
        const auto result{CheckTrucSingle(*m_pool, c.tx, Parents(c.parents), c.conflicts, c.vsize)};
        if (!c.error) {
            EXPECT_EQ(result, std::nullopt) << i;
            continue;
        }
        // Leaves the test before an empty result is dereferenced, so a failure here also skips the
        // remaining cases.
        ASSERT_TRUE(result) << i;
        EXPECT_EQ(result->first, *c.error) << i;
        EXPECT_EQ(result->second, c.sibling) << i;
    }
}

TEST_F(TrucPolicy, PackageRules)
{
    const auto tx{[](int32_t version, std::vector<COutPoint> ins, uint32_t outs = 1) {
        return MakePoolTx(ins, std::vector<CAmount>(outs, 1000), version);
    }};
    const auto parent{tx(3, {TestOutPoint(1)}, 2)};
    const auto child1{tx(3, {OutOf(parent, 0)})};
    const auto child2{tx(3, {OutOf(parent, 1)})};
    // A chain of three is refused when middle is judged, with bottom named in the message, and
    // passes when bottom is judged. The rule therefore holds for a package only if the check runs
    // for its other members too.
    const auto grandparent{tx(3, {TestOutPoint(2)})};
    const auto middle{tx(3, {OutOf(grandparent)})};
    const auto bottom{tx(3, {OutOf(middle)})};
    const auto v2_parent{tx(2, {TestOutPoint(3)})};
    const auto v3_on_v2{tx(3, {OutOf(v2_parent)})};
    const auto v2_on_v3{tx(2, {OutOf(parent, 0)})};
    const auto pool_parent{PoolRoot(4)};
    PoolChild({OutOf(pool_parent, 0)});
    const auto on_busy_pool_parent{tx(3, {OutOf(pool_parent, 1)})};
    const auto pool_v2{PoolRoot(5, 2)};
    const auto v2_on_pool_v2_and_v2{tx(2, {OutOf(pool_v2, 0), OutOf(v2_parent)})};

    // pool_parents lists just the parents already in the pool; those inside the package are found
    // from the package itself.
    const struct {
        TxPackage package;
        CTransactionRef tx;
        std::vector<CTransactionRef> pool_parents;
        int64_t vsize;
        std::optional<std::string> error;
    } cases[]{
        {{parent, child1}, child1, {}, 1000, std::nullopt},
        {{parent, child1}, parent, {}, 10000, std::nullopt},
        {{parent, child1}, parent, {}, 10001, "version=3 tx " + Names(parent) + " is too big: 10001 > 10000 virtual bytes"},
        {{parent, child1}, child1, {}, 1001, "version=3 child tx " + Names(child1) + " is too big: 1001 > 1000 virtual bytes"},
        {{parent, child1, child2}, child1, {}, 100, Descendants(parent)},
        {{grandparent, middle, bottom}, middle, {}, 100, Ancestors(bottom)},
        {{grandparent, middle, bottom}, bottom, {}, 100, std::nullopt}, // caught at the middle
        {{v2_parent, v3_on_v2}, v3_on_v2, {}, 100, "version=3 tx " + Names(v3_on_v2) + " cannot spend from non-version=3 tx " + Names(v2_parent)},
        {{parent, v2_on_v3}, v2_on_v3, {}, 100, "non-version=3 tx " + Names(v2_on_v3) + " cannot spend from version=3 tx " + Names(parent)},
        {{on_busy_pool_parent}, on_busy_pool_parent, {pool_parent}, 100, Descendants(pool_parent)},
        {{v2_parent, v2_on_pool_v2_and_v2}, v2_on_pool_v2_and_v2, {pool_v2}, 500000, std::nullopt},
    };
    MutexLockScope lock{m_pool->cs};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c{cases[i]};
        EXPECT_EQ(CheckTrucPackage(*m_pool, c.tx, c.vsize, c.package, Parents(c.pool_parents)), c.error) << i;
    }
}

TEST(TrucPackageParents, OnlyEarlierTransactionsFoundByIdentity)
{
    const auto a{MakePoolTx({TestOutPoint(1)}, {1000})};
    const auto b{MakePoolTx({TestOutPoint(2)}, {1000})};
    const auto c{MakePoolTx({OutOf(a), OutOf(b)}, {1000})};
    const auto copy_of_c{MakePoolTx({OutOf(a), OutOf(b)}, {1000})};
    // The result holds package positions in ascending order. In the second call b stands after c
    // and is left out although c spends it; in the third, copy_of_c spends the same outputs as c
    // but is no parent of it.
    EXPECT_EQ(FindPackageParentIndexes({a, b, c}, c), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(FindPackageParentIndexes({a, c, b}, c), (std::vector<size_t>{0}));
    EXPECT_EQ(FindPackageParentIndexes({b, a, copy_of_c, c}, c), (std::vector<size_t>{0, 1}));
}
