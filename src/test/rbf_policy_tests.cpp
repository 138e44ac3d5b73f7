/*
 * Checks the mempool replacement rules one at a time: opt-in signalling, the limit on conflicting
 * clusters, the fee arithmetic, the feerate diagram and the ban on spending a replaced
 * transaction. The pool tests add transactions to the fixture's pool, take its lock and then hand
 * entries or a staged changeset to the function under test. The fee test needs no pool. Apart from
 * the opt-in queries, the checks return an empty optional on success and otherwise a message that
 * is compared word for word.
 */
#include <policy/rbf.h>

#include <policy/feerate.h>
#include <test/util/pool_test_util.h>
#include <txmempool.h>
#include <util/sync.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ReplacementPolicy : public PoolFixture
{
};

// The highest sequence number that still signals replaceability; 0xfffffffe and 0xffffffff do not.
constexpr uint32_t SIGNALS{0xfffffffd};

} // namespace

TEST_F(ReplacementPolicy, OptInLooksAtTheTransactionThenItsPoolAncestors)
{
    const auto signalling_parent{MakePoolTx({TestOutPoint(1)}, {5000}, 2, SIGNALS)};
    // Does not signal by itself, as its UNDETERMINED answer without the pool shows. REPLACEABLE
    // can thus come only from the parent in the pool.
    const auto child_of_signalling{MakePoolTx({OutOf(signalling_parent)}, {4000})};
    const auto final_parent{MakePoolTx({TestOutPoint(2)}, {5000}, 2, 0xfffffffe)};
    const auto child_of_final{MakePoolTx({OutOf(final_parent)}, {4000})};
    // Parents go in before their children, so the pool already holds the output that a child
    // spends. The two outside transactions below are never added.
    for (const auto& tx : {signalling_parent, child_of_signalling, final_parent, child_of_final}) Add(tx, 1000);
    const auto outside_signalling{MakePoolTx({TestOutPoint(3)}, {5000}, 2, SIGNALS)};
    const auto outside_final{MakePoolTx({TestOutPoint(4)}, {5000})};

    // Without its ancestors a transaction that does not signal stays UNDETERMINED, because an
    // unconfirmed parent might signal for it. NOT_REPLACEABLE needs an entry in the pool whose
    // ancestors can be looked up, so outside_final stays UNDETERMINED even with the pool.
    const struct {
        CTransactionRef tx;
        RBFTransactionState with_pool;
        RBFTransactionState without_pool;
    } cases[]{
        {outside_signalling, RBFTransactionState::REPLACEABLE, RBFTransactionState::REPLACEABLE},
        {outside_final, RBFTransactionState::UNDETERMINED, RBFTransactionState::UNDETERMINED},
        {child_of_signalling, RBFTransactionState::REPLACEABLE, RBFTransactionState::UNDETERMINED},
        {child_of_final, RBFTransactionState::NOT_REPLACEABLE, RBFTransactionState::UNDETERMINED},
        {final_parent, RBFTransactionState::NOT_REPLACEABLE, RBFTransactionState::UNDETERMINED},
    };
    MutexLockScope lock{m_pool->cs};
    for (const auto& c : cases) {
        EXPECT_EQ(IsRBFOptIn(*c.tx, *m_pool), c.with_pool);
        EXPECT_EQ(IsRBFOptInWithoutPool(*c.tx), c.without_pool);
    }
}

TEST_F(ReplacementPolicy, ConflictsMayTouchAtMostOneHundredClusters)
{
    std::vector<CTransactionRef> independent;
    // The outpoints differ and no transaction spends another, so each one forms a cluster of its
    // own.
    for (uint32_t i = 0; i < 101; ++i) {
        independent.push_back(MakePoolTx({TestOutPoint(i)}, {5000}));
        Add(independent.back(), 1000);
    }
    // Spends an outpoint that none of the pool transactions use. The check works on the set of
    // direct conflicts handed to it, and the candidate supplies the hash for the message.
    const auto candidate{MakePoolTx({TestOutPoint(500)}, {1000})};
    MutexLockScope lock{m_pool->cs};
    EntrySet direct;
    for (uint32_t i = 0; i < 100; ++i) direct.insert(&Entry(independent[i]));
    EntrySet all;
    EXPECT_EQ(CollectReplacementConflicts(*candidate, *m_pool, direct, all), std::nullopt);
    // Exactly 100 clusters are still accepted. None of the entries has descendants, so the result
    // is as large as the input.
    EXPECT_EQ(all.size(), 100u);

    direct.insert(&Entry(independent[100]));
    EntrySet untouched;
    EXPECT_EQ(CollectReplacementConflicts(*candidate, *m_pool, direct, untouched),
              "rejecting replacement " + candidate->GetHash().ToHexString() +
                  "; too many conflicting clusters (101 > 100)");
    // The cluster limit is checked before conflicts are collected, so a refusal leaves the output
    // set empty.
    EXPECT_TRUE(untouched.empty());
}

TEST_F(ReplacementPolicy, ConflictsInOneClusterCountOnceAndDescendantsJoinOnce)
{
    // One cluster of 60: a parent with 59 children. The parent and every
    // child are direct conflicts; each child is also the parent's descendant.
    const auto parent{MakePoolTx({TestOutPoint(1)}, std::vector<CAmount>(59, 1000))};
    Add(parent, 1000);
    std::vector<CTransactionRef> children;
    for (uint32_t i = 0; i < 59; ++i) {
        children.push_back(MakePoolTx({OutOf(parent, i)}, {900}));
        Add(children.back(), 100);
    }
    const auto candidate{MakePoolTx({TestOutPoint(1)}, {1000})};
    MutexLockScope lock{m_pool->cs};
    EntrySet direct{&Entry(parent)};
    for (const auto& child : children) direct.insert(&Entry(child));
    // Sixty direct conflicts, yet one cluster: the limit of 100 counts clusters, not transactions.
    EXPECT_EQ(m_pool->CountConflictClusters(direct), 1u);
    EntrySet all;
    EXPECT_EQ(CollectReplacementConflicts(*candidate, *m_pool, direct, all), std::nullopt);
    // Each child is reached twice, as a direct conflict and as a descendant of the parent, but the
    // set keeps it once: 1 + 59 = 60.
    EXPECT_EQ(all.size(), 60u);
}

TEST(ReplacementFees, MustCoverTheConflictsAndTheirOwnRelay)
{
    const Txid txid{Txid::FromUint256(uint256::ONE)};
    const std::string id{txid.ToHexString()};
    // 100 satoshis per 1000 vbytes: 141 vbytes cost 14.1, rounded up to 15. With conflicts paying
    // 2000, a replacement paying 2014 is one short and 2015 is enough.
    const FeeRate incremental{100, 1000};
    // Total fees are compared first, so 1000 against 2000 fails before relay cost matters. Equal
    // fees pass that step and fail the second with nothing left over. With zero size and zero fees
    // there is nothing to cover.
    const struct {
        CAmount conflict_fees;
        CAmount replacement_fees;
        int32_t vsize;
        std::optional<std::string> error;
    } cases[]{
        {2000, 1000, 141, "rejecting replacement " + id + ", less fees than conflicting txs; 0.00001 < 0.00002"},
        {2000, 2000, 141, "rejecting replacement " + id + ", not enough additional fees to relay; 0.00 < 0.00000015"},
        {2000, 2014, 141, "rejecting replacement " + id + ", not enough additional fees to relay; 0.00000014 < 0.00000015"},
        {2000, 2015, 141, std::nullopt},
        {0, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckReplacementFees(c.conflict_fees, c.replacement_fees, c.vsize, incremental, txid), c.error)
            << c.conflict_fees << " " << c.replacement_fees;
    }
}

TEST_F(ReplacementPolicy, DiagramMustImprove)
{
    const auto original{MakePoolTx({TestOutPoint(1)}, {5000})};
    const auto bystander{MakePoolTx({TestOutPoint(2)}, {5000})};
    Add(original, 1000);
    // Unrelated to the replacement, so its 700 must not sway the cases below.
    Add(bystander, 700);
    const struct {
        CAmount fee;
        std::optional<DiagramCheckFailure> failure;
    } cases[]{
        {1001, std::nullopt},
        {1000, DiagramCheckFailure::NOT_IMPROVED}, // same chunk: not better
        {999, DiagramCheckFailure::NOT_IMPROVED},
    };
    for (const auto& c : cases) {
        // Same shape as the original, so the same size: only the fee differs.
        const auto replacement{MakePoolTx({TestOutPoint(1)}, {5000}, 2, CTxIn::SEQUENCE_FINAL, 7)};
        MutexLockScope lock{m_pool->cs};
        // Never applied and dropped at the end of each pass, so the original is still in the pool
        // for the next fee.
        auto changeset{m_pool->OpenChangeSet()};
        changeset->StageEviction(Entry(original));
        changeset->StageEntry(replacement, c.fee, 1000, 1, m_pool->GetSequence(), false, 0, LockPoints{});
        const auto result{CheckDiagramImprovement(*changeset)};
        if (!c.failure) {
            EXPECT_EQ(result, std::nullopt) << c.fee;
        } else {
            ASSERT_TRUE(result) << c.fee;
            EXPECT_EQ(result->first, *c.failure);
            EXPECT_EQ(result->second, "insufficient feerate: does not improve feerate diagram");
        }
    }
}

TEST_F(ReplacementPolicy, DiagramOfAnOversizedChangeIsNotComputable)
{
    kernel::MemPoolOptions opts;
    opts.pool_limits.cluster_count_max = 2;
    // Replaced before the first Add, so that the entries below live in the pool with the small
    // limit.
    m_pool = MakePool(opts);
    const auto a{MakePoolTx({TestOutPoint(1)}, {5000, 5000})};
    const auto b{MakePoolTx({OutOf(a, 0)}, {4000})};
    const auto conflict{MakePoolTx({TestOutPoint(2)}, {4000})};
    Add(a, 1000);
    Add(b, 1000);
    Add(conflict, 100);
    // Replaces conflict, but joins a's full cluster.
    const auto joiner{MakePoolTx({OutOf(a, 1), TestOutPoint(2)}, {3000})};
    MutexLockScope lock{m_pool->cs};
    auto changeset{m_pool->OpenChangeSet()};
    changeset->StageEviction(Entry(conflict));
    // The fee of 50000 dwarfs the 100 of the evicted transaction, so a refusal cannot be about
    // fees. The cluster of a and b already holds the two allowed, and joiner would be the third.
    changeset->StageEntry(joiner, 50000, 1000, 1, m_pool->GetSequence(), false, 0, LockPoints{});
    const auto result{CheckDiagramImprovement(*changeset)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, DiagramCheckFailure::NOT_COMPUTABLE);
    EXPECT_EQ(result->second, "cluster size limit exceeded");
}

TEST_F(ReplacementPolicy, CandidateMayNotSpendWhatItReplaces)
{
    const auto parent{MakePoolTx({TestOutPoint(1)}, {5000})};
    const auto other{MakePoolTx({TestOutPoint(2)}, {5000})};
    Add(parent, 1000);
    Add(other, 1000);
    // Spends parent's output and conflicts with parent through TestOutPoint(1).
    const auto candidate{MakePoolTx({OutOf(parent), TestOutPoint(1)}, {3000})};
    MutexLockScope lock{m_pool->cs};
    // The caller names the ancestors; the candidate does not really spend from the second one. It
    // is there to show that the message picks out the ancestor that conflicts.
    const EntrySet ancestors{&Entry(parent), &Entry(other)};
    EXPECT_EQ(CheckAncestorsNotConflicting(ancestors, {parent->GetHash()}, candidate->GetHash()),
              candidate->GetHash().ToHexString() + " spends conflicting transaction " + parent->GetHash().ToHexString());
    // This hash belongs to neither ancestor, so the two sets do not overlap.
    EXPECT_EQ(CheckAncestorsNotConflicting(ancestors, {TestOutPoint(9).hash}, candidate->GetHash()), std::nullopt);
}
