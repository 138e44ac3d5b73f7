/*
 * Unit tests that drive the orphan pool from node::CreateOrphanPool through its public calls and
 * compare its counters, membership answers and eviction choices with hand-computed values. The
 * helpers at the top build transactions with chosen inputs, size and weight, so that a test can
 * land exactly on a limit or one unit past it. Each test starts from an empty pool, adds orphans
 * under small integer peer ids, and then queues, removes or evicts them. The order of additions
 * matters, since eviction and child listing depend on announcement age. Nearly all tests finish
 * with CheckConsistency, and the last one runs it after every random step.
 */
#include <node/txorphanage.h>

#include <primitives/transaction.h>
#include <random/random.h>
#include <script/script.h>
#include <serialize.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

using node::TxOrphanage;

// The stripped size counts three times and the full size once, so a non-witness byte weighs 4 and
// a witness byte 1. The result is signed because MakeOfWeight subtracts it from a target.
int64_t Weight(const CTransaction& tx)
{
    return static_cast<int64_t>(GetSerializeSize(TX_NO_WITNESS(tx))) * 3 +
           static_cast<int64_t>(GetSerializeSize(TX_WITH_WITNESS(tx)));
}

// Builds a distinct parent id from the low 24 bits of n; 300, for example, sets the first bytes to
// 0x2c, 0x01, 0x00. Values that differ only in the top byte would give the same id, so callers
// must stay below 2^24.
Txid SomeTxid(uint32_t n)
{
    uint256 h;
    h.data()[0] = static_cast<uint8_t>(n);
    h.data()[1] = static_cast<uint8_t>(n >> 8);
    h.data()[2] = static_cast<uint8_t>(n >> 16);
    h.data()[31] = 0xaa;
    return Txid::FromUint256(h);
}

//! A transaction spending ins with one output whose script pads it by pad
//! bytes; salt keeps equal shapes apart.
CTransactionRef MakeOrphan(const std::vector<COutPoint>& ins, uint32_t salt, size_t pad = 0, size_t outputs = 1)
{
    // Every output gets the same padded script, so pad is paid once per output. With one input,
    // one output and pad 10,000 the size is 4 + 1 + 41 + 1 + 8 + 3 + 10,001 + 4 = 10,063 bytes,
    // and without a witness that weighs 40,252.
    CMutableTransaction tx;
    tx.nLockTime = salt;
    for (const COutPoint& in : ins) tx.vin.emplace_back(in);
    for (size_t i{0}; i < outputs; ++i) tx.vout.emplace_back(1000, CScript(std::vector<unsigned char>(pad + 1, OP_1)));
    return MakeTransactionRef(std::move(tx));
}

//! n inputs from parents no one knows.
std::vector<COutPoint> UnknownInputs(size_t n, uint32_t base)
{
    std::vector<COutPoint> ins;
    // The index also serves as the output number, so the inputs differ in both fields. Two calls
    // share no parent as long as their ranges base to base + n - 1 do not overlap.
    for (uint32_t i{0}; i < n; ++i) ins.emplace_back(SomeTxid(base + i), i);
    return ins;
}

//! A witness transaction of exactly the given weight (at least about 300).
CTransactionRef MakeOfWeight(int64_t target, uint32_t salt)
{
    CMutableTransaction tx;
    tx.nLockTime = salt;
    tx.vin.emplace_back(COutPoint{SomeTxid(salt), 0});
    tx.vout.emplace_back(1000, CScript{});
    // One empty stack item is enough to make the input carry a witness. The transaction then
    // starts at 60 plain bytes and 4 witness bytes, a weight of 244, which is why small targets
    // cannot be reached.
    tx.vin[0].scriptWitness.stack.push_back({});
    // Witness bytes count once, other bytes four times: fill most with the
    // output script, the rest with the witness item.
    for (int round{0}; round < 4; ++round) {
        // Measured afresh each round, because growing the script can also lengthen its size
        // prefix. For target 45,000, 44,756 is missing at first; a script of 11,185 bytes brings
        // the weight to 44,992, and the next round adds 8 witness bytes.
        const int64_t missing{target - Weight(CTransaction{tx})};
        if (missing == 0) break;
        if (missing >= 4 * 10) {
            auto& script{tx.vout[0].scriptPubKey};
            // The 4 bytes held back cover the size prefix growing from 1 to 5 bytes. Without them
            // a large target could be overshot, and the negative remainder would then be applied
            // to an empty witness item and wrap to a huge size.
            script = CScript(std::vector<unsigned char>(script.size() + missing / 4 - 4, OP_1));
        } else {
            auto& item{tx.vin[0].scriptWitness.stack[0]};
            // Fewer than 40 units are left here, so the item's own size prefix stays at one byte
            // and each added byte raises the weight by exactly 1.
            item.resize(static_cast<size_t>(static_cast<int64_t>(item.size()) + missing));
        }
    }
    auto ref{MakeTransactionRef(std::move(tx))};
    EXPECT_EQ(Weight(*ref), target);
    return ref;
}

TEST(TxOrphanage, WeightLimitIsInclusive)
{
    auto pool{node::CreateOrphanPool()};
    const auto at_limit{MakeOfWeight(400'000, 1)};
    const auto above{MakeOfWeight(400'001, 2)};
    // The pool is still empty, so a refusal can only come from the transaction's own weight and
    // not from a lack of room.
    EXPECT_FALSE(pool->AddTx(above, 1));
    EXPECT_FALSE(pool->ContainsTx(above->GetWitnessHash()));
    EXPECT_TRUE(pool->AddTx(at_limit, 1));
    EXPECT_EQ(pool->TotalOrphanUsage(), 400'000);
    pool->CheckConsistency();
}

TEST(TxOrphanage, SharedOrphanCountsOnceInTotalsAndForEachPeer)
{
    auto pool{node::CreateOrphanPool()};
    const auto tx{MakeOrphan(UnknownInputs(2, 0), 0)};
    EXPECT_TRUE(pool->AddTx(tx, 1));
    EXPECT_FALSE(pool->AddTx(tx, 2)); // not new, but peer 2 now announces it
    EXPECT_TRUE(pool->AddAnnouncer(tx->GetWitnessHash(), 3));
    EXPECT_FALSE(pool->AddAnnouncer(tx->GetWitnessHash(), 3));
    EXPECT_FALSE(pool->AddTx(tx, 1));
    // An announcer can only be added to an orphan the pool already holds; this transaction was
    // never added.
    EXPECT_FALSE(pool->AddAnnouncer(MakeOrphan({}, 9)->GetWitnessHash(), 1));

    EXPECT_EQ(pool->CountUniqueOrphans(), 1u);
    EXPECT_EQ(pool->AnnouncementCount(), 3u);
    EXPECT_EQ(pool->TotalOrphanUsage(), Weight(*tx));
    for (NodeId peer : {1, 2, 3}) {
        // Each announcer is charged the full weight and not a third of it. The orphan has two
        // inputs and weighs 102 * 4 = 408, so all three peers show 408 while the total is 408 as
        // well, not 1,224.
        EXPECT_EQ(pool->UsageByPeer(peer), Weight(*tx));
        EXPECT_TRUE(pool->ContainsTxFrom(tx->GetWitnessHash(), peer));
    }
    const auto list{pool->ListOrphans()};
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].announcers, (std::set<NodeId>{1, 2, 3}));
    pool->CheckConsistency();
}

TEST(TxOrphanage, LatencyScoreCountsTenInputsAsOneMore)
{
    struct Case {
        size_t inputs;
        TxOrphanage::Count score;
    };
    // The pairs sit on both sides of each step of 1 + inputs / 10 in integer division: 9 gives 1,
    // 10 gives 2, 19 still gives 2 and 20 gives 3.
    for (const Case c : {Case{1, 1}, Case{9, 1}, Case{10, 2}, Case{19, 2}, Case{20, 3}}) {
        auto pool{node::CreateOrphanPool()};
        pool->AddTx(MakeOrphan(UnknownInputs(c.inputs, 0), 0), 5);
        EXPECT_EQ(pool->LatencyScoreOf(5), c.score) << c.inputs << " inputs";
        EXPECT_EQ(pool->TotalLatency(), c.score);
    }
}

TEST(TxOrphanage, LatencyOverflowEvictsTheOverSharePeersOldestAnnouncement)
{
    // Twenty peers announce the same 150 orphans of nine inputs: latency
    // 3,000, each peer exactly at its share of 150, memory well below its reserve.
    auto pool{node::CreateOrphanPool()};
    std::vector<CTransactionRef> txs;
    for (uint32_t i{0}; i < 150; ++i) {
        // Nine inputs keep the score of an announcement at 1, so latency equals the number of
        // announcements. The stride of 16 exceeds the nine ids used, so no two orphans share a
        // parent.
        txs.push_back(MakeOrphan(UnknownInputs(9, i * 16), i));
        for (NodeId peer{0}; peer < 20; ++peer) pool->AddTx(txs.back(), peer);
    }
    ASSERT_EQ(pool->TotalLatency(), 3000u);
    ASSERT_EQ(pool->AnnouncementCount(), 3000u);
    EXPECT_EQ(pool->PeerLatencyLimit(), 150u);
    // Rules out memory as the cause of the eviction below: an orphan weighs 389 * 4 = 1,556, so a
    // peer's 150 come to 233,400.
    ASSERT_LT(pool->UsageByPeer(0), pool->PerPeerUsageReserve());

    const auto extra{MakeOrphan(UnknownInputs(9, 100'000), 999)};
    // This makes the total 3,001 and peer 7 the only one above its share, with 151 against 150.
    // Dropping one of its announcements restores both limits, so every peer ends at 150.
    EXPECT_TRUE(pool->AddTx(extra, 7));
    EXPECT_EQ(pool->TotalLatency(), 3000u);
    EXPECT_FALSE(pool->ContainsTxFrom(txs[0]->GetWitnessHash(), 7)); // its oldest
    EXPECT_TRUE(pool->ContainsTx(txs[0]->GetWitnessHash()));         // others keep it
    EXPECT_TRUE(pool->ContainsTxFrom(txs[1]->GetWitnessHash(), 7));
    EXPECT_TRUE(pool->ContainsTxFrom(extra->GetWitnessHash(), 7));
    for (NodeId peer{0}; peer < 20; ++peer) EXPECT_EQ(pool->AnnouncementCountOf(peer), 150u);
    pool->CheckConsistency();
}

TEST(TxOrphanage, EvictionSparesTheWorkSetUntilLast)
{
    auto pool{node::CreateOrphanPool()};
    const auto parent{MakeOrphan(UnknownInputs(1, 0), 0, 0, 2)};
    // Eleven orphans of 40,252 each: one more than the one-peer reserve holds.
    const auto queued{MakeOrphan({COutPoint{parent->GetHash(), 0}}, 1, 10'000)};
    ASSERT_TRUE(pool->AddTx(queued, 1));
    FastRandomContext rng{true};
    // Queues the orphan before the pool fills up. It is the oldest announcement, so age alone
    // would make it the first to go.
    ASSERT_EQ(pool->AddChildrenToWorkSet(*parent, rng).size(), 1u);

    ASSERT_EQ(pool->TotalOrphanUsage(), 40'252);
    std::vector<CTransactionRef> rest;
    for (uint32_t i{0}; i < 10; ++i) {
        rest.push_back(MakeOrphan(UnknownInputs(1, 100 + i), 10 + i, 10'000));
        // The tenth addition brings usage to 11 * 40,252 = 442,772. One eviction leaves 402,520,
        // which fits again, so ten announcements remain.
        pool->AddTx(rest.back(), 1);
    }
    EXPECT_EQ(pool->AnnouncementCount(), 10u);
    // The oldest announcement outside the work set goes, not the queued one.
    EXPECT_FALSE(pool->ContainsTx(rest[0]->GetWitnessHash()));
    EXPECT_TRUE(pool->ContainsTx(queued->GetWitnessHash()));
    EXPECT_EQ(pool->TakeTxToReconsider(1), queued);
    EXPECT_EQ(pool->TakeTxToReconsider(1), nullptr);
    pool->CheckConsistency();
}

TEST(TxOrphanage, AtEqualPressureTheHigherPeerIdIsTrimmedFirst)
{
    // Peers 1 and 2 hold nine orphans of 45,000 each (405,000: above their
    // reserve), peer 3 a small one. Peer 3 leaving lowers the global limit to
    // 808,000, one orphan less than held.
    auto pool{node::CreateOrphanPool()};
    std::vector<CTransactionRef> of1, of2;
    for (uint32_t i{0}; i < 9; ++i) {
        of1.push_back(MakeOfWeight(45'000, 100 + i));
        of2.push_back(MakeOfWeight(45'000, 200 + i));
    }
    // Peer 3 must be present while the others fill up: its share of the global limit is what lets
    // 810,000 of large orphans stay.
    pool->AddTx(MakeOrphan(UnknownInputs(1, 500), 500), 3);
    // Interleaved so that no peer rises above the global limit of its count.
    for (uint32_t i{0}; i < 9; ++i) {
        pool->AddTx(of1[i], 1);
        pool->AddTx(of2[i], 2);
    }
    ASSERT_EQ(pool->AnnouncementCount(), 19u);
    // Both remaining peers hold 405,000, so only the peer id can break the tie. Losing one orphan
    // of peer 2 brings the total from 810,000 to 765,000, below 808,000, and trimming stops there.
    pool->EraseForPeer(3);
    EXPECT_EQ(pool->AnnouncementCountOf(1), 9u);
    EXPECT_EQ(pool->AnnouncementCountOf(2), 8u);
    EXPECT_FALSE(pool->ContainsTx(of2[0]->GetWitnessHash()));
    pool->CheckConsistency();
}

TEST(TxOrphanage, ChildrenAreQueuedOnceWithOneOfTheirAnnouncers)
{
    auto pool{node::CreateOrphanPool()};
    const auto parent{MakeOrphan(UnknownInputs(1, 0), 0, 0, 2)};
    const auto child_a{MakeOrphan({COutPoint{parent->GetHash(), 0}}, 1)};
    // Spends both outputs of the parent, so a search by outpoint meets it twice; it must still be
    // queued only once.
    const auto child_b{MakeOrphan({COutPoint{parent->GetHash(), 1}, COutPoint{parent->GetHash(), 0}}, 2)};
    for (NodeId peer : {4, 5, 6}) {
        pool->AddTx(child_a, peer);
        pool->AddTx(child_b, peer);
    }
    FastRandomContext rng{true};
    const auto queued{pool->AddChildrenToWorkSet(*parent, rng)};
    ASSERT_EQ(queued.size(), 2u);
    std::set<Wtxid> wtxids;
    for (const auto& [wtxid, peer] : queued) {
        wtxids.insert(wtxid);
        EXPECT_TRUE(peer >= 4 && peer <= 6);
        EXPECT_TRUE(pool->HasTxToReconsider(peer));
    }
    EXPECT_EQ(wtxids, (std::set<Wtxid>{child_a->GetWitnessHash(), child_b->GetWitnessHash()}));
    // Both children are already in a work set, so a second call with the same parent queues
    // nothing new.
    EXPECT_TRUE(pool->AddChildrenToWorkSet(*parent, rng).empty());
    pool->CheckConsistency();

    // Newest first from one peer, work set before the rest.
    const auto children{pool->ChildrenFromPeer(parent, 4)};
    EXPECT_EQ(children.size(), 2u);
    EXPECT_TRUE(pool->ChildrenFromPeer(parent, 9).empty());
}

TEST(TxOrphanage, ChildrenFromPeerListsTheNewestFirst)
{
    auto pool{node::CreateOrphanPool()};
    const auto parent{MakeOrphan(UnknownInputs(1, 0), 0, 0, 3)};
    std::vector<CTransactionRef> kids;
    for (uint32_t i{0}; i < 3; ++i) {
        kids.push_back(MakeOrphan({COutPoint{parent->GetHash(), i}}, 10 + i));
        pool->AddTx(kids.back(), 1);
    }
    pool->AddTx(MakeOrphan(UnknownInputs(1, 50), 50), 1); // spends something else
    // The comparison covers order as well as content: kids were added 0, 1, 2 and must come back
    // reversed, without the unrelated orphan.
    EXPECT_EQ(pool->ChildrenFromPeer(parent, 1), (std::vector<CTransactionRef>{kids[2], kids[1], kids[0]}));
}

TEST(TxOrphanage, LastAnnouncerLeavingRemovesTheOrphanAndItsOutpoints)
{
    auto pool{node::CreateOrphanPool()};
    const auto parent{MakeOrphan(UnknownInputs(1, 0), 0)};
    const auto child{MakeOrphan({COutPoint{parent->GetHash(), 0}}, 1)};
    pool->AddTx(child, 1);
    pool->AddAnnouncer(child->GetWitnessHash(), 2);
    pool->EraseForPeer(1);
    EXPECT_TRUE(pool->ContainsTx(child->GetWitnessHash()));
    pool->EraseForPeer(2);
    pool->EraseForPeer(2); // nothing left: a no-op
    EXPECT_FALSE(pool->ContainsTx(child->GetWitnessHash()));
    FastRandomContext rng{true};
    // Asks through the parent's outputs and not by the orphan's id, so an outpoint entry left
    // behind after the removal would show up here.
    EXPECT_TRUE(pool->AddChildrenToWorkSet(*parent, rng).empty());
    EXPECT_EQ(pool->TotalOrphanUsage(), 0);
    pool->CheckConsistency();
}

TEST(TxOrphanage, BlockRemovesIncludedAndConflictingOrphans)
{
    auto pool{node::CreateOrphanPool()};
    const COutPoint shared{SomeTxid(1), 0};
    const auto included{MakeOrphan({shared}, 1)};
    // Shares only one of its two inputs with the included transaction; a single spent outpoint is
    // enough to make it a conflict.
    const auto conflicting{MakeOrphan({shared, COutPoint{SomeTxid(2), 0}}, 2)};
    const auto unrelated{MakeOrphan({COutPoint{SomeTxid(3), 0}}, 3)};
    for (const auto& tx : {included, conflicting, unrelated}) pool->AddTx(tx, 1);
    CBlock block;
    block.vtx.push_back(included);
    pool->EraseForBlock(block);
    EXPECT_FALSE(pool->ContainsTx(included->GetWitnessHash()));
    EXPECT_FALSE(pool->ContainsTx(conflicting->GetWitnessHash()));
    EXPECT_TRUE(pool->ContainsTx(unrelated->GetWitnessHash()));
    EXPECT_TRUE(pool->RemoveTx(unrelated->GetWitnessHash()));
    EXPECT_FALSE(pool->RemoveTx(unrelated->GetWitnessHash()));
    pool->CheckConsistency();
}

TEST(TxOrphanage, MorePeersThanTheLatencyLimitStillEvict)
{
    // Beyond 3,000 peers each share would be 0; it stays 1 and eviction works.
    auto pool{node::CreateOrphanPool()};
    for (NodeId peer{0}; peer < 3'001; ++peer) {
        pool->AddTx(MakeOrphan(UnknownInputs(1, static_cast<uint32_t>(peer) * 2), static_cast<uint32_t>(peer)), peer);
        ASSERT_GE(pool->PeerLatencyLimit(), 1u);
    }
    // Each orphan has one input and scores 1, so the last peer raises the total to 3,001 and one
    // announcement has to go. Integer division of 3,000 by 3,001 would give a share of 0.
    EXPECT_EQ(pool->TotalLatency(), 3'000u);
    EXPECT_EQ(pool->PeerLatencyLimit(), 1u);
    pool->CheckConsistency();
}

TEST(TxOrphanage, RandomOperationsKeepTheInvariants)
{
    // A fixed seed makes a failure repeatable. The generator lives outside the loop, so the six
    // runs continue one sequence and do not repeat the same steps.
    FastRandomContext rng{true};
    for (int run{0}; run < 6; ++run) {
        auto pool{node::CreateOrphanPool()};
        std::vector<CTransactionRef> known; // parents and orphans seen so far
        for (uint32_t i{0}; i < 4; ++i) known.push_back(MakeOrphan(UnknownInputs(1, 90'000 + i), i, 0, 3));
        for (int step{0}; step < 1500; ++step) {
            const NodeId peer{static_cast<NodeId>(rng.UniformBelow(uint64_t{8}))};
            // known is never shrunk, so this may pick a transaction that was removed, evicted or
            // never added, and the calls below must cope with that. The reference must not be used
            // after the push_back in the adding case, which can move the vector's elements.
            const auto& some{known[rng.UniformBelow(uint64_t{known.size()})]};
            switch (rng.UniformBelow(uint64_t{10})) {
            case 0:
            case 1:
            case 2: {
                // Spend outputs of known transactions, sometimes many inputs, sometimes large.
                std::vector<COutPoint> ins;
                // About one draw in four allows up to 25 inputs, which reaches scores of 1 to 3;
                // the others stay at 1 to 3 inputs and score 1. Outpoints are drawn with
                // replacement, so an orphan may name the same one twice.
                const uint64_t in_bound{rng.UniformBelow(uint64_t{4}) == 0 ? 25u : 3u};
                const size_t n_in{1 + rng.UniformBelow(in_bound)};
                for (size_t i{0}; i < n_in; ++i) {
                    const auto& p{known[rng.UniformBelow(uint64_t{known.size()})]};
                    ins.emplace_back(p->GetHash(), static_cast<uint32_t>(rng.UniformBelow(uint64_t{p->vout.size()})));
                }
                // Even the largest shape, 25 inputs and three padded outputs, weighs 91,071 * 4 =
                // 364,284. That is below the 400,000 limit, so large orphans put pressure on
                // memory and are not refused for weight.
                const size_t pad{rng.UniformBelow(uint64_t{8}) == 0 ? size_t{30'000} : size_t{0}};
                auto tx{MakeOrphan(ins, static_cast<uint32_t>(step), pad, 1 + rng.UniformBelow(uint64_t{3}))};
                pool->AddTx(tx, peer);
                known.push_back(std::move(tx));
                break;
            }
            case 3:
                pool->AddAnnouncer(some->GetWitnessHash(), peer);
                break;
            case 4:
                pool->AddChildrenToWorkSet(*some, rng);
                break;
            case 5:
                pool->TakeTxToReconsider(peer);
                break;
            case 6:
                pool->RemoveTx(some->GetWitnessHash());
                break;
            case 7:
                // The extra draw makes a departure happen in about one step of fifty, which gives
                // the peers time to build up orphans.
                if (rng.UniformBelow(uint64_t{5}) == 0) pool->EraseForPeer(peer);
                break;
            case 8: {
                CBlock block;
                block.vtx.push_back(some);
                pool->EraseForBlock(block);
                break;
            }
            case 9:
                pool->ChildrenFromPeer(some, peer);
                break;
            }
            pool->CheckConsistency();
            // The limits are read again after each step because they can move: a departing peer
            // lowers the global usage limit, so even a removal may have to trim.
            ASSERT_LE(pool->TotalLatency(), pool->GlobalLatencyLimit());
            ASSERT_LE(pool->TotalOrphanUsage(), pool->GlobalUsageLimit());
        }
        // Announcers were drawn from ids 0 to 7, so this loop reaches all of them and must leave
        // both counters at zero.
        for (NodeId peer{0}; peer < 8; ++peer) pool->EraseForPeer(peer);
        EXPECT_EQ(pool->AnnouncementCount(), 0u);
        EXPECT_EQ(pool->TotalOrphanUsage(), 0);
        pool->CheckConsistency();
    }
}

} // namespace
