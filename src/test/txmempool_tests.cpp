/*
 * Exercises CTxMemPool and its coins view with small hand-built transactions. The helpers make
 * distinct transactions and outpoints, and the PoolTest fixture adds them by staging an entry in a
 * change set and committing it under the pool's lock. Removals reach a recorder through validation
 * signals that stay queued until the test runs them, so tests compare exact event text, order and
 * sequence numbers. Most scenarios change the pool, then check membership, mining order, fee floor
 * or events, and often recompute the kept totals from the entries.
 */
#include <chain.h>
#include <coins.h>
#include <kernel/mempool_options.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <random/random.h>
#include <txmempool.h>
#include <util/scheduler.h>
#include <util/time.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace {

//! A transaction spending ins, with one P2WPKH output per value; salt makes
//! transactions with equal inputs and outputs distinct.
CTransactionRef MakeTx(const std::vector<COutPoint>& ins, const std::vector<CAmount>& outs, uint32_t salt = 0)
{
    CMutableTransaction tx;
    tx.version = 2;
    // The salt travels in the lock time, which is part of the txid, so two calls with equal inputs
    // and outputs still give different transactions.
    tx.nLockTime = salt;
    for (const COutPoint& in : ins) {
        tx.vin.emplace_back();
        tx.vin.back().prevout = in;
    }
    for (const CAmount value : outs) tx.vout.emplace_back(value, CScript{} << OP_0 << std::vector<uint8_t>(20, 7));
    return MakeTransactionRef(std::move(tx));
}

//! An outpoint of a confirmed coin, number i.
COutPoint Confirmed(uint32_t i)
{
    uint256 id;
    // Only the low 16 bits of i enter the id, least significant byte first: 258 gives bytes 2 and
    // 1. Numbers stay distinct up to 65,535.
    id.data()[0] = static_cast<uint8_t>(i);
    id.data()[1] = static_cast<uint8_t>(i >> 8);
    id.data()[31] = 0xcc;
    return COutPoint{Txid::FromUint256(id), 0};
}

// The index is not checked against the transaction's outputs; the coins view test uses this to
// name an output that does not exist.
COutPoint Out(const CTransactionRef& tx, uint32_t n = 0) { return COutPoint{tx->GetHash(), n}; }

//! Records the pool's removal events in order.
class RemovalRecorder : public CValidationInterface
{
public:
    std::vector<std::string> events;

protected:
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t sequence) override
    {
        // Gives text such as "replaced 1a2b3c4d #1": the reason, the first eight hex digits of the
        // txid and the sequence number.
        events.push_back(RemovalReasonName(reason) + " " + tx->GetHash().ToHexString().substr(0, 8) + " #" +
                         std::to_string(sequence));
    }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs, unsigned int height) override
    {
        // One event covers the whole block, so a block that removes nothing still leaves "block
        // 8:" with no ids after it.
        std::string text{"block " + std::to_string(height) + ":"};
        for (const auto& info : txs) text += " " + info.m_tx->GetHash().ToHexString().substr(0, 8);
        events.push_back(text);
    }
};

// Cuts the txid to the same eight digits as the recorder, so expected event strings can be built
// from a transaction.
std::string Short(const CTransactionRef& tx) { return tx->GetHash().ToHexString().substr(0, 8); }

class PoolTest : public ::testing::Test
{
protected:
    PoolTest()
    {
        // The recorder is registered before a pool exists, so no removal can go unseen. The
        // destructor takes it out again while the signals and the recorder are both still alive.
        m_signals.RegisterValidationInterface(&m_recorder);
        m_pool = MakePool(kernel::MemPoolOptions{});
    }
    ~PoolTest() override
    {
        m_signals.RemoveSubscriber(&m_recorder);
        // The mock clock is not part of the fixture, so it is set back to 0 here; otherwise the
        // time chosen by the trimming test would carry over into later tests.
        SetMockTimeSeconds(0);
    }

    // Takes the options by value so that the signals pointer can be set on the copy. Tests with
    // special limits assign the result to m_pool, which destroys the earlier pool along with its
    // entries, so references returned by Add before that must not be used afterwards.
    std::unique_ptr<CTxMemPool> MakePool(kernel::MemPoolOptions opts)
    {
        opts.signals = &m_signals;
        bilingual_str error;
        auto pool{std::make_unique<CTxMemPool>(opts, error)};
        EXPECT_TRUE(error.empty()) << error.source_text;
        return pool;
    }

    //! Adds tx with fee through a change set and returns its entry.
    const CTxMemPoolEntry& Add(const CTransactionRef& tx, CAmount fee, int64_t time = 1000, int64_t sigops = 0)
    {
        // Held from opening the change set until the entry has been looked up. The returned
        // reference points into the pool and is good only while that entry stays there.
        MutexLockScope lock{m_pool->cs};
        auto changeset{m_pool->OpenChangeSet()};
        changeset->StageEntry(tx, fee, time, 1, m_pool->GetSequence(), false, sigops, LockPoints{});
        // Does not stop the commit when it fails, so a test that needs an oversized cluster must
        // stage the entry itself instead of calling this helper.
        EXPECT_TRUE(changeset->WithinClusterLimits());
        changeset->Commit();
        return *m_pool->GetEntry(tx->GetHash());
    }

    std::vector<std::string> TakeEvents()
    {
        // Nothing in the fixture starts a thread for m_scheduler, so callbacks wait in its queue
        // until this call runs them on the test's own thread.
        m_signals.RunPendingCallbacks();
        // Leaves the recorder empty, so each call returns just the events raised since the
        // previous one.
        return std::exchange(m_recorder.events, {});
    }

    //! The pool's totals recomputed from its entries agree with the kept ones.
    void ExpectTotalsConsistent()
    {
        // Several tests call this while already holding cs, so it depends on the lock being
        // recursive.
        MutexLockScope lock{m_pool->cs};
        uint64_t vsize{0};
        CAmount fee{0};
        const auto entries{m_pool->AllEntriesSorted()};
        for (const CTxMemPoolEntry* e : entries) {
            vsize += e->GetTxSize();
            fee += e->GetFee();
        }
        EXPECT_EQ(entries.size(), m_pool->size());
        EXPECT_EQ(vsize, m_pool->GetTotalTxSize());
        EXPECT_EQ(fee, m_pool->GetTotalFee());
        const auto diagram{m_pool->MiningDiagram()};
        int64_t weight{0};
        for (const CTxMemPoolEntry* e : entries) weight += e->GetAdjustedWeight();
        // The diagram's last point carries the cumulative size. For an empty pool the sum is 0, so
        // the diagram must still hold a point, with size 0.
        EXPECT_EQ(diagram.back().size, weight);
    }

    // Declaration order matters: the task runner inside m_signals refers to m_scheduler, and the
    // pool points to m_signals. Members are destroyed in reverse, so the pool goes first and the
    // scheduler last.
    CScheduler m_scheduler;
    ValidationSignals m_signals{std::make_unique<SerialTaskRunner>(m_scheduler)};
    RemovalRecorder m_recorder;
    std::unique_ptr<CTxMemPool> m_pool;
};

} // namespace

TEST(MempoolConstruction, SizeLimitMustHoldFortyClusters)
{
    struct Case {
        int64_t max_bytes;
        std::string error;
    };
    // The boundary is inclusive and lies at 4,040,000 bytes, which is 101,000 for each of forty
    // clusters; one byte less is refused. Zero is accepted although it lies below the boundary,
    // while a negative limit is refused.
    const std::vector<Case> cases{
        {0, ""},
        {-1, "-maxmempool must be at least 5 MB"},
        {4'040'000, ""},
        {4'039'999, "-maxmempool must be at least 5 MB"},
        {4'000'000, "-maxmempool must be at least 5 MB"},
    };
    for (const Case& c : cases) {
        kernel::MemPoolOptions opts;
        opts.max_pool_bytes = c.max_bytes;
        bilingual_str error;
        CTxMemPool pool{opts, error};
        EXPECT_EQ(error.source_text, c.error) << c.max_bytes;
    }
}

TEST_F(PoolTest, EntriesAreFoundAndLinked)
{
    const auto parent{MakeTx({Confirmed(1)}, {5000, 5000})};
    // Spends both outputs of the parent, so the link sets below must name the parent and the child
    // once each, not once per outpoint.
    const auto child{MakeTx({Out(parent, 0), Out(parent, 1)}, {9000})};
    const auto other{MakeTx({Confirmed(2)}, {1000})};
    const CTxMemPoolEntry& p{Add(parent, 1000)};
    const CTxMemPoolEntry& c{Add(child, 5000)};
    Add(other, 100);

    MutexLockScope lock{m_pool->cs};
    EXPECT_EQ(m_pool->size(), 3u);
    EXPECT_TRUE(m_pool->exists(child->GetHash()));
    EXPECT_EQ(m_pool->FindByWtxid(child->GetWitnessHash()), &c);
    EXPECT_EQ(m_pool->get(parent->GetHash()), parent);
    EXPECT_TRUE(m_pool->IsOutpointSpent(Out(parent, 1)));
    EXPECT_FALSE(m_pool->IsOutpointSpent(Out(child, 0)));
    EXPECT_EQ(m_pool->SpenderOf(Out(parent, 0)), child.get());
    EXPECT_EQ(m_pool->InPoolChildren(p), EntrySet{&c});
    EXPECT_EQ(m_pool->InPoolParents(c), EntrySet{&p});
    // The ancestor set leaves out the entry itself, whereas the counts from Ancestry and
    // DescendantTotals below include it.
    EXPECT_EQ(m_pool->AncestorSet(c), EntrySet{&p});
    EXPECT_TRUE(m_pool->HasInPoolDescendants(parent->GetHash()));
    EXPECT_FALSE(m_pool->HasInPoolDescendants(child->GetHash()));
    EXPECT_FALSE(m_pool->HasInPoolDescendants(Confirmed(9).hash));
    EXPECT_TRUE(m_pool->SpendsNothingInPool(*MakeTx({}, {1})));
    EXPECT_FALSE(m_pool->SpendsNothingInPool(*child));

    size_t ancestors, cluster;
    CAmount fees;
    // The null argument skips a result the test does not need. Fees cover the entry and its
    // ancestors: 5000 + 1000 = 6000.
    m_pool->Ancestry(child->GetHash(), ancestors, cluster, nullptr, &fees);
    EXPECT_EQ(ancestors, 2u);
    EXPECT_EQ(cluster, 2u);
    EXPECT_EQ(fees, 6000);
    EXPECT_EQ(m_pool->DescendantTotals(p).count, 2u);
    // Both ids lie in one cluster, whose two members must be listed once.
    EXPECT_EQ(m_pool->ClusterMembersOf({parent->GetHash(), child->GetHash()}).size(), 2u);

    // The child pays for its parent, so their chunk is mined before the cheap one.
    const auto order{m_pool->AllEntriesSorted()};
    // Parent and child together pay 6000 against 100 for the unrelated transaction. Inside their
    // chunk the parent still comes first, because a child cannot be mined before it.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(&order[0]->GetTx(), parent.get());
    EXPECT_EQ(&order[2]->GetTx(), other.get());
    EXPECT_TRUE(m_pool->CompareMiningScoreWithTopology(child->GetWitnessHash(), other->GetWitnessHash()));
    // A default Wtxid matches no entry. An unknown id sorts before a known one, and two unknown
    // ids compare false both ways, which keeps the comparison a strict ordering that std::sort can
    // use.
    EXPECT_FALSE(m_pool->CompareMiningScoreWithTopology(Wtxid{}, Wtxid{}));
    EXPECT_TRUE(m_pool->CompareMiningScoreWithTopology(Wtxid{}, other->GetWitnessHash()));
    EXPECT_FALSE(m_pool->CompareMiningScoreWithTopology(other->GetWitnessHash(), Wtxid{}));
    ExpectTotalsConsistent();
}

TEST_F(PoolTest, EqualRateChunksAreListedAndSortedByTxid)
{
    // Every transaction has one input, one output and the same fee, so every
    // chunk has the same rate; the child's chunk follows its parent's, and
    // the other chunks go by the stored bytes of their txids.
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 6; ++i) txs.push_back(MakeTx({Confirmed(i)}, {1000}));
    // The child pays the same rate as its parent, not a higher one, so the two are not merged into
    // a single chunk.
    txs.push_back(MakeTx({Out(txs[0])}, {900}));
    for (const auto& tx : txs) Add(tx, 500);

    MutexLockScope lock{m_pool->cs};
    const auto listed{m_pool->EntriesInMiningOrder()};
    ASSERT_EQ(listed.size(), txs.size());
    EXPECT_EQ(&listed.back()->GetTx(), txs[6].get());
    // Stops one short of the end: i runs from 1 to 5 and compares the six independent
    // transactions, leaving out the child at index 6.
    for (size_t i = 1; i + 1 < listed.size(); ++i) EXPECT_LT(listed[i - 1]->GetTx().GetHash(), listed[i]->GetTx().GetHash());
    auto pairwise{listed};
    // Starts from the reverse order so that the pairwise comparison has to rebuild the whole list
    // by itself.
    std::reverse(pairwise.begin(), pairwise.end());
    std::sort(pairwise.begin(), pairwise.end(), [&](const CTxMemPoolEntry* a, const CTxMemPoolEntry* b) {
        return m_pool->CompareMiningScoreWithTopology(a->GetTx().GetWitnessHash(), b->GetTx().GetWitnessHash());
    });
    EXPECT_EQ(pairwise, listed);
    // An arbitrary, shuffled part of the pool must come out in the same relative order as in the
    // full list: positions 5, 6, 0, 3 become 0, 3, 5, 6.
    std::vector<const CTxMemPoolEntry*> subset{listed[5], listed[6], listed[0], listed[3]};
    m_pool->SortInMiningOrder(subset);
    EXPECT_EQ(subset, (std::vector<const CTxMemPoolEntry*>{listed[0], listed[3], listed[5], listed[6]}));
}

TEST_F(PoolTest, StagedEntryAncestorsComeFromItsParents)
{
    const auto grandparent{MakeTx({Confirmed(1)}, {9000})};
    const auto parent{MakeTx({Out(grandparent)}, {4000, 4000})};
    Add(grandparent, 1000);
    Add(parent, 1000);
    MutexLockScope lock{m_pool->cs};
    // Declared after the lock, so an uncommitted change set is destroyed while cs is still held.
    auto changeset{m_pool->OpenChangeSet()};
    const CTxMemPoolEntry& staged{changeset->StageEntry(MakeTx({Out(parent, 0), Out(parent, 1)}, {7000}), 1000, 1000, 1, 0,
                                                        false, 0, LockPoints{})};
    // The staged entry spends two outputs of one parent, yet the parent appears once. The
    // grandparent is reached through the parent, and the staged entry itself is left out.
    const EntrySet expected{m_pool->GetEntry(grandparent->GetHash()), m_pool->GetEntry(parent->GetHash())};
    EXPECT_EQ(changeset->AncestorsOfStaged(staged), expected);
    // Asked a second time because the first query must not alter what later ones return.
    EXPECT_EQ(changeset->AncestorsOfStaged(staged), expected);
}

TEST_F(PoolTest, ClusterMembersOfGivesUpAboveFiveHundred)
{
    std::vector<Txid> heads;
    uint32_t added{0};
    // Builds chains of at most 64 transactions until 501 exist: seven full chains make 448 and the
    // eighth holds the remaining 53. The counter is shared by both loops, so the last chain is cut
    // short at the total.
    for (uint32_t cluster = 0; added < 501; ++cluster) {
        CTransactionRef tx{MakeTx({Confirmed(cluster)}, {1'000'000})};
        heads.push_back(tx->GetHash());
        Add(tx, 1000);
        ++added;
        for (uint32_t depth = 1; depth < 64 && added < 501; ++depth, ++added) {
            tx = MakeTx({Out(tx)}, {1'000'000 - depth});
            Add(tx, 1000);
        }
    }
    MutexLockScope lock{m_pool->cs};
    // Eight heads reach 501 transactions, one above the bound. An empty result here means "too
    // many", not "no members".
    EXPECT_TRUE(m_pool->ClusterMembersOf(heads).empty());
    // Clusters named twice are listed once.
    const std::vector<Txid> seven(heads.begin(), heads.begin() + 7);
    EXPECT_EQ(m_pool->ClusterMembersOf(seven).size(), 448u);
    std::vector<Txid> repeated{seven};
    repeated.push_back(heads[0]);
    // Counting the first cluster twice would give 512 and so trip the bound; 448 shows that
    // repeats are dropped before the count is judged.
    EXPECT_EQ(m_pool->ClusterMembersOf(repeated).size(), 448u);
}

TEST_F(PoolTest, DiscardedChangeSetLeavesThePoolAsItWas)
{
    const auto original{MakeTx({Confirmed(1)}, {5000})};
    Add(original, 1000);
    // Taken before staging and compared exactly afterwards, so memory still charged for a dropped
    // change set would show up.
    const size_t usage{m_pool->DynamicMemoryUsage()};
    {
        MutexLockScope lock{m_pool->cs};
        auto changeset{m_pool->OpenChangeSet()};
        // The new transaction spends the same coin as the original, so the original's eviction is
        // staged alongside it. Leaving the block without Commit drops both steps.
        changeset->StageEviction(*m_pool->GetEntry(original->GetHash()));
        changeset->StageEntry(MakeTx({Confirmed(1)}, {4000}), 2000, 1000, 1, 0, false, 0, LockPoints{});
        const auto diagrams{changeset->ReplacementDiagrams()};
        ASSERT_TRUE(diagrams);
        EXPECT_FALSE(diagrams.value().first.empty());
    }
    EXPECT_EQ(m_pool->size(), 1u);
    EXPECT_TRUE(m_pool->exists(original->GetHash()));
    EXPECT_EQ(m_pool->DynamicMemoryUsage(), usage);
    EXPECT_TRUE(TakeEvents().empty());
    ExpectTotalsConsistent();
}

TEST_F(PoolTest, CommittedReplacementRaisesItsEvent)
{
    const auto original{MakeTx({Confirmed(1)}, {5000})};
    Add(original, 1000);
    const auto replacement{MakeTx({Confirmed(1)}, {4000})};
    {
        MutexLockScope lock{m_pool->cs};
        auto changeset{m_pool->OpenChangeSet()};
        changeset->StageEviction(*m_pool->GetEntry(original->GetHash()));
        changeset->StageEntry(replacement, 2000, 1000, 1, 0, false, 0, LockPoints{});
        changeset->Commit();
    }
    EXPECT_FALSE(m_pool->exists(original->GetHash()));
    EXPECT_TRUE(m_pool->exists(replacement->GetHash()));
    // One event with number 1: the evicted transaction takes the first sequence number, and the
    // two earlier additions did not use any.
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"replaced " + Short(original) + " #1"});
    ExpectTotalsConsistent();
}

TEST_F(PoolTest, ClusterLimitsAreJudgedOnTheStagedState)
{
    kernel::MemPoolOptions opts;
    opts.pool_limits.cluster_count_max = 2;
    m_pool = MakePool(opts);
    const auto a{MakeTx({Confirmed(1)}, {5000})};
    const auto b{MakeTx({Out(a)}, {4000})};
    Add(a, 1000);
    Add(b, 1000);
    MutexLockScope lock{m_pool->cs};
    // Spending b would join a chain of two and make a cluster of three, above the limit of 2. The
    // next transaction stands alone in a cluster of one and fits.
    EXPECT_FALSE(m_pool->FitsClusterLimits(MakeTx({Out(b)}, {3000})));
    EXPECT_TRUE(m_pool->FitsClusterLimits(MakeTx({Confirmed(2)}, {3000})));
    auto changeset{m_pool->OpenChangeSet()};
    changeset->StageEntry(MakeTx({Out(b)}, {3000}), 1000, 1000, 1, 0, false, 0, LockPoints{});
    // Staging accepts an entry that breaks the limit. The breach shows up when the limits or the
    // diagrams are asked for, so callers must check before they commit.
    EXPECT_FALSE(changeset->WithinClusterLimits());
    const auto diagrams{changeset->ReplacementDiagrams()};
    ASSERT_FALSE(diagrams);
    EXPECT_EQ(util::ResultErrorText(diagrams).source_text, "cluster size limit exceeded");
}

TEST_F(PoolTest, PrioritisationDeltasAddUpAndSaturate)
{
    const auto tx{MakeTx({Confirmed(1)}, {5000})};
    // The delta is set before the transaction arrives and waits under its txid; Add then yields
    // 1000 + 700 = 1700.
    m_pool->PrioritiseTransaction(tx->GetHash(), 700);
    const CTxMemPoolEntry& e{Add(tx, 1000)};
    EXPECT_EQ(e.GetModifiedFee(), 1700);
    {
        MutexLockScope lock{m_pool->cs};
        EXPECT_EQ(m_pool->AncestorTotals(e).fee, 1700);
    }

    const auto absent{MakeTx({Confirmed(2)}, {5000})};
    m_pool->PrioritiseTransaction(absent->GetHash(), 5);
    // The two deltas cancel to 0 and the record disappears, so the list below holds just the pool
    // transaction.
    m_pool->PrioritiseTransaction(absent->GetHash(), -5);
    const auto list{m_pool->PrioritisedList()};
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].in_pool);
    EXPECT_EQ(list[0].delta, 700);
    EXPECT_EQ(list[0].effective_fee, std::optional<CAmount>{1700});

    constexpr CAmount max{std::numeric_limits<CAmount>::max()};
    m_pool->PrioritiseTransaction(tx->GetHash(), max);
    // The delta already sits at the maximum after 700 + max, and adding max again must leave it
    // there. The modified fee, 1000 plus the delta, is clamped too; plain signed addition would
    // overflow, which is undefined in C++.
    m_pool->PrioritiseTransaction(tx->GetHash(), max);
    EXPECT_EQ(m_pool->PrioritisedList()[0].delta, max);
    EXPECT_EQ(e.GetModifiedFee(), max);
}

TEST_F(PoolTest, ConnectedBlockRemovesIncludedAndConflictingTransactions)
{
    const auto parent{MakeTx({Confirmed(1)}, {5000})};
    const auto child{MakeTx({Out(parent)}, {4000})};
    const auto loser{MakeTx({Confirmed(2)}, {5000})};
    const auto loser_child{MakeTx({Out(loser)}, {4000})};
    Add(parent, 1000);
    Add(child, 1000);
    Add(loser, 1000);
    Add(loser_child, 1000);
    m_pool->PrioritiseTransaction(loser->GetHash(), 10);
    m_pool->PrioritiseTransaction(loser_child->GetHash(), 10);
    // Never enters the pool. It reaches removeForBlock as a mined transaction, which makes loser a
    // conflict and loser_child its descendant.
    const auto winner{MakeTx({Confirmed(2)}, {4500}, 1)}; // spends what loser spends
    m_pool->PrioritiseTransaction(winner->GetHash(), 10);
    TakeEvents();

    {
        MutexLockScope lock{m_pool->cs};
        m_pool->removeForBlock({parent, winner}, 7);
    }
    // Being mined is not a conflict: the child stays, since the output it spends is now confirmed.
    EXPECT_TRUE(m_pool->exists(child->GetHash()));
    EXPECT_FALSE(m_pool->exists(parent->GetHash()));
    EXPECT_FALSE(m_pool->exists(loser->GetHash()));
    EXPECT_FALSE(m_pool->exists(loser_child->GetHash()));
    // The parent's removal takes sequence number 1 without an event.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"conflict " + Short(loser) + " #2",
                                                      "conflict " + Short(loser_child) + " #3",
                                                      "block 7: " + Short(parent)}));
    const auto list{m_pool->PrioritisedList()};
    // Four transactions are involved but one delta is left. Those of the mined winner and of the
    // direct conflict are cleared, while the conflict's descendant keeps its own.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].txid, loser_child->GetHash());
    ExpectTotalsConsistent();

    // An empty pool still reports the block.
    m_pool = MakePool(kernel::MemPoolOptions{});
    {
        MutexLockScope lock{m_pool->cs};
        m_pool->removeForBlock({}, 8);
    }
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"block 8:"});
}

TEST_F(PoolTest, PoolAfterABlockEqualsAFreshPoolOfTheSurvivors)
{
    const auto a{MakeTx({Confirmed(1)}, {5000, 5000})};
    const auto b{MakeTx({Out(a, 0)}, {4000})};
    const auto c{MakeTx({Out(a, 1)}, {4000})};
    const auto d{MakeTx({Out(b), Out(c)}, {7000})};
    const auto e{MakeTx({Confirmed(2)}, {4000})};
    // In the full pool b pays for a. Once both are mined, d has to pay for c, 3050 for the two, so
    // the survivors need new chunks and not just the old order with gaps.
    const std::vector<std::pair<CTransactionRef, CAmount>> txs{{a, 100}, {b, 9000}, {c, 50}, {d, 3000}, {e, 700}};
    for (const auto& [tx, fee] : txs) Add(tx, fee);
    {
        MutexLockScope lock{m_pool->cs};
        m_pool->removeForBlock({a, b}, 5);
    }
    auto fresh{MakePool(kernel::MemPoolOptions{})};
    {
        MutexLockScope lock{fresh->cs};
        auto changeset{fresh->OpenChangeSet()};
        for (const auto& [tx, fee] : txs) {
            // Compares shared pointers, which works because the list holds the same references as
            // a and b. The survivors keep their listed order, so c is staged before d, which
            // spends it.
            if (tx != a && tx != b) changeset->StageEntry(tx, fee, 1000, 1, 0, false, 0, LockPoints{});
        }
        changeset->Commit();
    }
    MutexLockScope lock{m_pool->cs};
    MutexLockScope fresh_lock{fresh->cs};
    const auto ids{[](const std::vector<const CTxMemPoolEntry*>& entries) {
        std::vector<Txid> out;
        for (const auto* entry : entries) out.push_back(entry->GetTx().GetHash());
        return out;
    }};
    EXPECT_EQ(ids(m_pool->AllEntriesSorted()), ids(fresh->AllEntriesSorted()));
    // Comparing diagrams as well as ids catches chunk boundaries left over from the removed
    // transactions even when the order happens to agree.
    EXPECT_EQ(m_pool->MiningDiagram(), fresh->MiningDiagram());
    EXPECT_EQ(m_pool->GetTotalTxSize(), fresh->GetTotalTxSize());
    EXPECT_EQ(m_pool->GetTotalFee(), fresh->GetTotalFee());
}

TEST_F(PoolTest, TrimmingEvictsLowestChunksAndRaisesTheFloor)
{
    // Set before the pool is built, so that its times and the later jumps are measured on the same
    // clock.
    SetMockTimeSeconds(1'000'000);
    m_pool = MakePool(kernel::MemPoolOptions{});
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 10; ++i) {
        txs.push_back(MakeTx({Confirmed(i)}, {5000}));
        Add(txs.back(), 1000 * (i + 1));
    }
    // A cheap child of the richest transaction leaves with it only if its chunk is lowest.
    const auto child{MakeTx({Out(txs[9])}, {4000})};
    Add(child, 1);
    const int32_t vsize{m_pool->GetEntry(txs[0]->GetHash())->GetTxSize()};
    const int32_t child_vsize{m_pool->GetEntry(child->GetHash())->GetTxSize()};
    EXPECT_EQ(m_pool->CurrentMinFeeRate(1), FeeRate(0, 1000));

    std::vector<COutPoint> no_spends;
    {
        MutexLockScope lock{m_pool->cs};
        // A limit one byte below the usage makes a single eviction enough, so each call shows
        // which chunk is judged lowest.
        m_pool->TrimToSize(static_cast<int64_t>(m_pool->DynamicMemoryUsage()) - 1, &no_spends);
    }
    EXPECT_FALSE(m_pool->exists(child->GetHash()));
    EXPECT_TRUE(m_pool->exists(txs[0]->GetHash()));
    // The child spent an output of a transaction that is still in the pool, so its input is not
    // reported. The second trim does report Confirmed(0), which no pool transaction creates.
    EXPECT_EQ(no_spends, std::vector<COutPoint>{});
    // The floor becomes the evicted chunk's rate plus the incremental 100 per thousand, so a
    // newcomer must pay more than what was just thrown out.
    EXPECT_EQ(m_pool->RollingMinFee(), 100 + FeeRate(1, child_vsize).FeePerThousand());
    {
        MutexLockScope lock{m_pool->cs};
        m_pool->TrimToSize(static_cast<int64_t>(m_pool->DynamicMemoryUsage()) - 1, &no_spends);
    }
    EXPECT_FALSE(m_pool->exists(txs[0]->GetHash()));
    EXPECT_EQ(no_spends, std::vector<COutPoint>{Confirmed(0)});
    // For example, a fee of 1000 over 82 virtual bytes is about 12,195 per thousand, which gives a
    // floor near 12,295.
    const CAmount bumped{FeeRate(1000, vsize).FeePerThousand() + 100};
    EXPECT_EQ(m_pool->RollingMinFee(), bumped);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"sizelimit " + Short(child) + " #1",
                                                      "sizelimit " + Short(txs[0]) + " #2"}));

    // Without a block since the bump the floor holds.
    SetMockTimeSeconds(1'000'000 + 100'000);
    EXPECT_EQ(m_pool->CurrentMinFeeRate(1), FeeRate(bumped, 1000));
    {
        MutexLockScope lock{m_pool->cs};
        // A block without transactions is enough to let the floor start decaying, counted from the
        // current mock time.
        m_pool->removeForBlock({}, 1);
    }
    // Within ten seconds of the block nothing decays; then one half-life of
    // the full-pool rate (the limit is below the usage) halves it.
    SetMockTimeSeconds(1'000'000 + 100'010);
    EXPECT_EQ(m_pool->CurrentMinFeeRate(1), FeeRate(bumped, 1000));
    SetMockTimeSeconds(1'000'000 + 100'000 + 43'200);
    // The stored value changes only when CurrentMinFeeRate is called, so it must be read once
    // before that call and once after.
    EXPECT_DOUBLE_EQ(m_pool->RollingMinFee(), bumped);
    const FeeRate halved{m_pool->CurrentMinFeeRate(1)};
    EXPECT_NEAR(m_pool->RollingMinFee(), bumped / 2.0, 1.0);
    // The returned rate is the rounded floor but not less than the incremental rate. With a floor
    // near 6,147 the first operand wins.
    EXPECT_EQ(halved, std::max(FeeRate(std::llround(m_pool->RollingMinFee()), 1000), FeeRate(100, 1000)));
    // Once below half the incremental fee it drops to zero.
    SetMockTimeSeconds(1'000'000 + 100'000 + 43'200 * 20);
    // Nineteen more half-lives bring the floor far below 50, so this call stores zero, which the
    // next line reads back.
    EXPECT_EQ(m_pool->CurrentMinFeeRate(1), FeeRate(0, 1000));
    EXPECT_EQ(m_pool->RollingMinFee(), 0);

    {
        MutexLockScope lock{m_pool->cs};
        m_pool->TrimToSize(0);
    }
    EXPECT_EQ(m_pool->size(), 0u);
    ExpectTotalsConsistent();
}

TEST_F(PoolTest, ExpiryTakesYoungDescendantsOfOldEntries)
{
    const auto old_parent{MakeTx({Confirmed(1)}, {5000})};
    const auto young_child{MakeTx({Out(old_parent)}, {4000})};
    const auto young{MakeTx({Confirmed(2)}, {5000})};
    Add(old_parent, 1000, 100);
    Add(young_child, 1000, 500);
    Add(young, 1000, 500);
    {
        MutexLockScope lock{m_pool->cs};
        // The cutoff is strict: an entry with time 100 survives a cutoff of 100 and goes at 101.
        // The result of 2 includes the child, whose own time of 500 would have kept it.
        EXPECT_EQ(m_pool->ExpireOlderThan(100), 0);
        EXPECT_EQ(m_pool->ExpireOlderThan(101), 2);
    }
    EXPECT_EQ(m_pool->size(), 1u);
    EXPECT_TRUE(m_pool->exists(young->GetHash()));
    ExpectTotalsConsistent();
}

TEST_F(PoolTest, ReorgRelinksReturnedParentsAndTrimsOversizedClusters)
{
    kernel::MemPoolOptions opts;
    opts.pool_limits.cluster_count_max = 2;
    m_pool = MakePool(opts);
    // A disconnected block's transaction comes back after its children.
    const auto parent{MakeTx({Confirmed(1)}, {5000, 5000})};
    const auto child1{MakeTx({Out(parent, 0)}, {4000})};
    const auto child2{MakeTx({Out(parent, 1)}, {4000})};
    // With the parent absent, each child is added as a cluster of its own. Adding the parent later
    // does not link them, so the limit of 2 is not reached yet.
    Add(child1, 3000);
    Add(child2, 1);
    Add(parent, 1000);
    MutexLockScope lock{m_pool->cs};
    EXPECT_TRUE(m_pool->AncestorSet(*m_pool->GetEntry(child1->GetHash())).empty());
    TakeEvents();
    // Linking joins the three into one cluster. Child1 pays 3000 and lifts the parent, while
    // child2 pays 1 and comes last, so it is the one evicted.
    m_pool->RelinkAfterReorg({parent->GetHash()});
    // Three in one cluster is over the limit: the worst-placed transaction goes.
    EXPECT_EQ(m_pool->size(), 2u);
    EXPECT_FALSE(m_pool->exists(child2->GetHash()));
    EXPECT_EQ(m_pool->AncestorSet(*m_pool->GetEntry(child1->GetHash())), EntrySet{m_pool->GetEntry(parent->GetHash())});
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"sizelimit " + Short(child2) + " #1"});

    // The reorganisation predicate takes the parent, and with it the child.
    CChain chain;
    // The predicate matches the parent alone; its child has to follow because the output it spends
    // would no longer exist. The chain is empty and plays no part in the predicate.
    m_pool->removeForReorg(chain, [&](const CTxMemPoolEntry& e) { return e.GetTx().GetHash() == parent->GetHash(); });
    EXPECT_EQ(m_pool->size(), 0u);
    const auto events{TakeEvents()};
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].substr(0, 6), "reorg ");
    ExpectTotalsConsistent();
}

TEST_F(PoolTest, UnbroadcastSetHoldsOnlyPoolTransactions)
{
    const auto tx{MakeTx({Confirmed(1)}, {5000})};
    // The transaction is not in the pool yet, so the request is ignored and not remembered for
    // when it arrives.
    m_pool->AddToUnbroadcastSet(tx->GetHash());
    EXPECT_TRUE(m_pool->CopyUnbroadcastSet().empty());
    Add(tx, 1000);
    m_pool->AddToUnbroadcastSet(tx->GetHash());
    EXPECT_EQ(m_pool->CopyUnbroadcastSet(), std::set<Txid>{tx->GetHash()});
    {
        MutexLockScope lock{m_pool->cs};
        m_pool->removeWithDescendants(*tx, MemPoolRemovalReason::CONFLICT);
    }
    EXPECT_TRUE(m_pool->CopyUnbroadcastSet().empty());
}

TEST_F(PoolTest, RandomAcceptMineTrimAndExpirePassTheConsistencyCheck)
{
    kernel::MemPoolOptions opts;
    opts.consistency_check_ratio = 1;
    m_pool = MakePool(opts);
    CCoinsView empty;
    CCoinsViewCache tip{&empty};
    // Runs in deterministic mode, so a failing step can be reproduced.
    FastRandomContext rng{true};
    // Candidate outpoints with their values. Entries can go stale, because outputs stay listed
    // after their transaction is evicted or expired; the accept branch filters them out.
    std::map<COutPoint, CAmount> spendable;
    for (uint32_t i = 0; i < 40; ++i) {
        spendable.emplace(Confirmed(i), 1'000'000);
        tip.AddCoin(Confirmed(i), Coin{CTxOut{1'000'000, CScript{}}, 1, false}, false);
    }
    int64_t now{1000};
    for (int step = 0; step < 300; ++step) {
        // Values 0 to 5 accept, 6 and 7 mine, 8 trims and 9 expires. When nothing is spendable, an
        // accept roll falls through to mining.
        const uint64_t action{rng.UniformBelow(uint64_t{10})};
        MutexLockScope lock{m_pool->cs};
        if (action < 6 && !spendable.empty()) {
            auto pick{spendable.begin()};
            std::advance(pick, rng.UniformBelow(uint64_t{spendable.size()}));
            // Copied before the erase, which invalidates the iterator. The outpoint is dropped
            // whether or not the transaction is accepted, so it is not offered twice.
            const auto [in, value]{*pick};
            spendable.erase(pick);
            // Only coins of the chain or of pool transactions can be spent.
            if (value < 100 || (!tip.HaveCoin(in) && !m_pool->exists(in.hash))) continue;
            // Splits the coin into two equal outputs: 1,000,000 becomes 499,990 twice. The minimum
            // of 100 above keeps each output at 40 or more. The step number as salt keeps
            // transactions distinct.
            const auto tx{MakeTx({in}, {value / 2 - 10, value / 2 - 10}, static_cast<uint32_t>(step))};
            auto changeset{m_pool->OpenChangeSet()};
            // The time advances by one per staged entry, even if the limits then reject it. Expiry
            // at now - 20 therefore spares entries from the latest twenty stagings.
            changeset->StageEntry(tx, 20 + static_cast<CAmount>(rng.UniformBelow(uint64_t{5000})), now++, 1,
                                  m_pool->GetSequence(), false, 0, LockPoints{});
            if (changeset->WithinClusterLimits()) {
                changeset->Commit();
                // Outputs become candidates after the commit, so a rejected transaction never
                // offers coins that do not exist.
                spendable.emplace(Out(tx, 0), tx->vout[0].nValue);
                spendable.emplace(Out(tx, 1), tx->vout[1].nValue);
            }
        } else if (action < 8) {
            // Mine the first chunks in mining order, as a block would.
            const auto entries{m_pool->AllEntriesSorted()};
            std::vector<CTransactionRef> block;
            // Mining order puts parents before children, so cutting it off after three entries
            // never takes a child without its pool parents.
            for (size_t i = 0; i < entries.size() && i < 3; ++i) block.push_back(entries[i]->GetSharedTx());
            m_pool->removeForBlock(block, static_cast<unsigned int>(step));
            for (const auto& tx : block) {
                EXPECT_FALSE(m_pool->exists(tx->GetHash()));
                for (const CTxIn& in : tx->vin) {
                    EXPECT_FALSE(m_pool->IsOutpointSpent(in.prevout));
                    tip.SpendCoin(in.prevout);
                }
                // Follows the spending of the inputs and happens one transaction at a time, so a
                // later one in the block can spend these outputs. The tip must stay in step with
                // the pool for the check below.
                AddCoins(tip, *tx, step);
            }
        } else if (action == 8) {
            // Asks for nine tenths of the present usage, so a pool holding transactions has to
            // evict something.
            m_pool->TrimToSize(static_cast<int64_t>(m_pool->DynamicMemoryUsage() * 9 / 10));
        } else {
            m_pool->ExpireOlderThan(now - 20);
        }
        m_pool->check(tip, step + 1);
        ExpectTotalsConsistent();
        TakeEvents();
    }
}

TEST(MempoolCoinsView, PackageCoinsThenPoolThenBase)
{
    kernel::MemPoolOptions opts;
    bilingual_str error;
    CTxMemPool pool{opts, error};
    const auto in_pool{MakeTx({Confirmed(1)}, {5000, 6000})};
    {
        MutexLockScope lock{pool.cs};
        auto changeset{pool.OpenChangeSet()};
        changeset->StageEntry(in_pool, 1000, 1, 1, 0, false, 0, LockPoints{});
        changeset->Commit();
    }
    CCoinsView empty;
    CCoinsViewCache base{&empty};
    base.AddCoin(Confirmed(7), Coin{CTxOut{700, CScript{}}, 5, true}, false);
    // Plants a coin at index 2 of a pool transaction that has just outputs 0 and 1, to show which
    // source the view believes.
    base.AddCoin(Out(in_pool, 2), Coin{CTxOut{1, CScript{}}, 5, false}, false);
    CCoinsViewMemPool view{&base, pool};

    const auto from_pool{view.GetCoin(Out(in_pool, 1))};
    ASSERT_TRUE(from_pool);
    EXPECT_EQ(from_pool->out.nValue, 6000);
    // A coin from the pool has no block yet, so it carries the marker height and does not count as
    // coinbase.
    EXPECT_EQ(from_pool->nHeight, MEMPOOL_HEIGHT);
    EXPECT_FALSE(from_pool->IsCoinBase());
    // Past the pool transaction's outputs: nothing, even though the base has it.
    EXPECT_FALSE(view.GetCoin(Out(in_pool, 2)));
    const auto from_base{view.GetCoin(Confirmed(7))};
    ASSERT_TRUE(from_base);
    EXPECT_EQ(from_base->nHeight, 5u);
    // Just the coin served from the pool is noted; the failed lookup and the one answered by the
    // base add nothing.
    EXPECT_EQ(view.GetNonBaseCoins().size(), 1u);

    // A package coin shadows pool and base; a second add keeps the first coins.
    const auto package_tx{MakeTx({Confirmed(1)}, {1111, 2222})};
    view.AddPackageOutputs(*package_tx);
    view.AddPackageOutputs(*package_tx);
    EXPECT_EQ(view.GetCoin(Out(package_tx, 1))->out.nValue, 2222);
    // Two package outputs plus the pool coin noted earlier. The repeated add does not raise the
    // count.
    EXPECT_EQ(view.GetNonBaseCoins().size(), 3u);
    view.ClearPackageOutputs();
    // Clearing forgets the noted pool coin as well as the package outputs, so the lookup two lines
    // further on has to note one afresh.
    EXPECT_TRUE(view.GetNonBaseCoins().empty());
    EXPECT_FALSE(view.GetCoin(Out(package_tx, 1)));
    EXPECT_EQ(view.GetCoin(Out(in_pool, 0))->out.nValue, 5000);
    EXPECT_EQ(view.GetNonBaseCoins().size(), 1u);
}
