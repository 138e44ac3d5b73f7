/*
 * Exercises block index entries, the active chain, locators, proof arithmetic and validation
 * states on small chains built in memory. The larger fixture, Tree, links entries through pprev,
 * gives them numbered hashes and calls LinkSkip as each one is added, so ancestor and fork lookups
 * have skip pointers to follow. Tests then fill in timestamps, bits or chain work by hand, in
 * height order where a value builds on the parent's. Expected results are mostly fixed numbers or
 * pointers into the fixture, so an entry is compared by identity and not just by height.
 */
#include <chain.h>

#include <consensus/params.h>
#include <consensus/validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

TEST(CBlockIndex, GetAncestorFindsEveryHeightThroughSkips)
{
    std::vector<std::unique_ptr<CBlockIndex>> chain;
    for (int i = 0; i < 3000; ++i) {
        auto e = std::make_unique<CBlockIndex>();
        e->nHeight = i;
        // Height and parent are set before LinkSkip, which needs both to find the skip target. The
        // raw parent pointer survives growth of the vector, because only the unique_ptr moves and
        // not the entry.
        e->pprev = i ? chain.back().get() : nullptr;
        e->LinkSkip();
        chain.push_back(std::move(e));
    }
    // The starting heights include both sides of powers of two, where the skip pattern changes
    // most. The step of 7 keeps the 3000-entry test short while still mixing odd and even targets.
    for (int from : {0, 1, 2, 17, 1024, 2047, 2999}) {
        for (int h = 0; h <= from; h += 7) {
            ASSERT_EQ(chain[from]->GetAncestor(h), chain[h].get()) << from << " " << h;
        }
        EXPECT_EQ(chain[from]->GetAncestor(from), chain[from].get());
        // A height above the entry itself or below zero has no ancestor, and the answer is null.
        EXPECT_EQ(chain[from]->GetAncestor(from + 1), nullptr);
        EXPECT_EQ(chain[from]->GetAncestor(-1), nullptr);
    }
}

namespace {

/** Entries 0..n-1 with hashes; `fork_at` > 0 adds a branch of `branch` entries from that height. */
struct Tree {
    std::vector<std::unique_ptr<CBlockIndex>> main, side;
    std::vector<std::unique_ptr<uint256>> hashes;
    CBlockIndex* Add(std::vector<std::unique_ptr<CBlockIndex>>& into, CBlockIndex* prev)
    {
        auto e = std::make_unique<CBlockIndex>();
        e->pprev = prev;
        e->nHeight = prev ? prev->nHeight + 1 : 0;
        auto h = std::make_unique<uint256>();
        // The creation index goes into the first two bytes, low byte first, so hashes stay
        // distinct for up to 65536 entries. Index 300 is stored as 44 and 1, and reads back as 44
        // + 256.
        h->data()[0] = static_cast<uint8_t>(hashes.size());
        h->data()[1] = static_cast<uint8_t>(hashes.size() >> 8);
        // The entry only points at its hash. The hashes vector owns it and must live as long as
        // the entries do.
        e->phashBlock = h.get();
        hashes.push_back(std::move(h));
        e->LinkSkip();
        into.push_back(std::move(e));
        return into.back().get();
    }
    // The main entries are added first, so their hash index equals their height, which the locator
    // tests rely on. With (100, 60, 10) the branch has heights 61 to 70 and hash indexes 100 to
    // 109. A positive fork_at must be below n, since it indexes main directly.
    Tree(int n, int fork_at, int branch)
    {
        for (int i = 0; i < n; ++i) Add(main, i ? main.back().get() : nullptr);
        CBlockIndex* prev = fork_at > 0 ? main[fork_at].get() : nullptr;
        for (int i = 0; i < branch; ++i) prev = Add(side, prev);
    }
};

} // namespace

TEST(CChain, AccessorsAndForkPoint)
{
    Tree t(100, 60, 10);
    CChain chain;
    EXPECT_EQ(chain.Height(), -1);
    EXPECT_EQ(chain.Tip(), nullptr);
    chain.MoveTipTo(*t.main.back());
    EXPECT_EQ(chain.Height(), 99);
    EXPECT_EQ(chain.Genesis(), t.main[0].get());
    EXPECT_EQ(chain[50], t.main[50].get());
    EXPECT_EQ(chain[100], nullptr);
    EXPECT_EQ(chain[-1], nullptr);
    EXPECT_TRUE(chain.Includes(t.main[7].get()));
    EXPECT_FALSE(chain.Includes(t.side[0].get()));
    EXPECT_EQ(chain.Next(t.main[7].get()), t.main[8].get());
    EXPECT_EQ(chain.Next(t.main[99].get()), nullptr);
    // This branch entry has height 64, where the chain holds a different entry, so matching by
    // height alone would wrongly return a successor.
    EXPECT_EQ(chain.Next(t.side[3].get()), nullptr);
    EXPECT_EQ(chain.ForkPoint(t.side.back().get()), t.main[60].get());
    EXPECT_EQ(chain.ForkPoint(t.main[42].get()), t.main[42].get());
    EXPECT_EQ(chain.ForkPoint(nullptr), nullptr);

    // Moving the tip to the branch replaces the entries above the fork.
    chain.MoveTipTo(*t.side.back());
    // The new tip is lower than the old one, so the chain must also shrink: heights 71 to 99 are
    // gone.
    EXPECT_EQ(chain.Height(), 70);
    EXPECT_EQ(chain[61], t.side[0].get());
    EXPECT_EQ(chain[60], t.main[60].get());
}

TEST(CChain, LocatorStepsDoubleAfterTenAndEndAtGenesis)
{
    Tree t(100, 0, 0);
    const auto have = LocatorEntries(t.main[99].get());
    std::vector<int> heights;
    for (const auto& h : have) heights.push_back(h.data()[0] | h.data()[1] << 8);
    // Twelve entries go down one at a time, from 99 to 88. Then the steps are 2, 4, 8, 16 and 32,
    // giving 86, 82, 74, 58 and 26. The next step of 64 would pass below zero, so it is cut to
    // genesis.
    EXPECT_EQ(heights, (std::vector<int>{99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 88, 86, 82, 74, 58, 26, 0}));
    // Genesis is both start and end here and must be listed once, not twice.
    EXPECT_EQ(BuildLocator(t.main[0].get()).vHave.size(), 1U);
    EXPECT_TRUE(BuildLocator(nullptr).IsNull());
}

TEST(TxValidationState, InvalidKeepsErrorMode)
{
    TxValidationState state;
    EXPECT_TRUE(state.IsValid());
    EXPECT_TRUE(state.GetRejectReason().empty());
    // MarkInvalid returns false, so a failing check can hand its result straight back to the
    // caller.
    EXPECT_FALSE(state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vin-empty", "detail"));
    EXPECT_TRUE(state.IsInvalid());
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-vin-empty");
    EXPECT_EQ(state.GetDebugMessage(), "detail");
    TxValidationState err;
    err.MarkError("internal");
    // The later invalid mark must not turn an internal error into a verdict on the transaction.
    err.MarkInvalid(TxValidationResult::TX_CONSENSUS, "x");
    EXPECT_TRUE(err.IsError());
}

TEST(CChain, LocatorOfHeightThirtyAndEleven)
{
    Tree t(31, 0, 0);
    auto heights_of = [](const CBlockLocator& loc) {
        std::vector<int> out;
        for (const auto& h : loc.vHave) out.push_back(h.data()[0] | h.data()[1] << 8);
        return out;
    };
    EXPECT_EQ(heights_of(BuildLocator(t.main[30].get())),
              (std::vector<int>{30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 17, 13, 5, 0}));
    // Single steps from 11 reach genesis exactly at the twelfth entry, so no second genesis is
    // appended.
    EXPECT_EQ(BuildLocator(t.main[11].get()).vHave.size(), 12U);
}

TEST(CBlockIndex, SkipTargetsOfKnownHeights)
{
    // The skip height is observable as the height of pskip.
    const std::vector<std::pair<int, int>> cases{{2, 0},   {4, 0},   {8, 0},     {1024, 0}, {3, 1},    {5, 1},
                                                 {7, 1},   {9, 1},   {11, 1},    {13, 1},   {1025, 1}, {6, 4},
                                                 {10, 8},  {12, 8},  {100, 96},  {101, 65}, {1000, 992}, {1001, 961}};
    // An even height skips to itself with its lowest set bit cleared: 100 is 64 + 32 + 4 and goes
    // to 96. An odd height clears the two lowest set bits of the height minus one and adds one:
    // 101 takes 100 to 96, then to 64, and ends at 65.
    Tree t(1100, 0, 0);
    EXPECT_EQ(t.main[0]->pskip, nullptr);
    for (const auto& [h, skip] : cases) {
        ASSERT_NE(t.main[h]->pskip, nullptr) << h;
        EXPECT_EQ(t.main[h]->pskip->nHeight, skip) << h;
    }
}

TEST(CBlockIndex, MedianTimePastUsesUpToElevenTimes)
{
    Tree t(20, 0, 0);
    // As 7 and 20 share no factor, this gives twenty distinct times out of height order: 1000,
    // 1070, 1140, 1010 and so on. A median taken without sorting would show up.
    for (int i = 0; i < 20; ++i) t.main[i]->nTimestamp = 1000 + ((i * 7) % 20) * 10;
    EXPECT_EQ(t.main[0]->MedianTimePast(), t.main[0]->nTimestamp);
    // With an even count the upper middle is taken: index 2 / 2 = 1 of the sorted pair, here 1070.
    EXPECT_EQ(t.main[1]->MedianTimePast(), std::max(t.main[0]->nTimestamp, t.main[1]->nTimestamp));
    // Height 9 has only ten entries to look at, height 10 exactly eleven, and height 19 must leave
    // out the entries below 9. For height 9 the sixth smallest time is 1080.
    for (int h : {9, 10, 19}) {
        std::vector<int64_t> times;
        for (int i = std::max(0, h - 10); i <= h; ++i) times.push_back(t.main[i]->nTimestamp);
        std::sort(times.begin(), times.end());
        EXPECT_EQ(t.main[h]->MedianTimePast(), times[times.size() / 2]) << h;
    }
}

TEST(CBlockIndex, ValidityPromotionNeverLowersAndStopsAtFailure)
{
    CBlockIndex e;
    EXPECT_FALSE(e.MeetsValidity(BLOCK_VALID_TREE));
    EXPECT_TRUE(e.PromoteValidity(BLOCK_VALID_TREE));
    EXPECT_TRUE(e.PromoteValidity(BLOCK_VALID_CONNECTED));
    // Asking for a level below the one already reached changes nothing and returns false.
    EXPECT_FALSE(e.PromoteValidity(BLOCK_VALID_TRANSACTIONS));
    EXPECT_TRUE(e.MeetsValidity(BLOCK_VALID_SPENDS));
    e.nStatus |= BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA;
    e.nFile = 3;
    e.nBlockDataPos = 8;
    e.nUndoDataPos = 16;
    EXPECT_EQ(e.GetBlockPos(), FlatFilePos(3, 8));
    EXPECT_EQ(e.GetUndoPos(), FlatFilePos(3, 16));
    // The failure flag overrides the stored level: even the lowest check fails now, and no
    // promotion is accepted.
    e.nStatus |= BLOCK_FAILED_VALID;
    EXPECT_FALSE(e.MeetsValidity(BLOCK_VALID_TREE));
    EXPECT_FALSE(e.PromoteValidity(BLOCK_VALID_CONNECTED));
    // The file number and offsets are still set, so the null positions below come from the cleared
    // status flags alone.
    e.nStatus = 0;
    EXPECT_TRUE(e.GetBlockPos().IsNull());
    EXPECT_TRUE(e.GetUndoPos().IsNull());
    EXPECT_EQ(FlatFilePos(7, 12).ToString(), "FlatFilePos(nFile=7, nPos=12)");
}

TEST(ChainWork, BlockProofOfKnownTargets)
{
    // Proof is 2^256 divided by target + 1, rounded down. The target 2^255 from 0x21008000
    // therefore gives 1, while the slightly smaller one from 0x207fffff gives 2.
    EXPECT_EQ(ComputeBlockProof(0x1d00ffff), arith_uint256(4295032833ULL));
    EXPECT_EQ(ComputeBlockProof(0x207fffff), arith_uint256(2));
    EXPECT_EQ(ComputeBlockProof(0x21008000), arith_uint256(1));
    // In order: a negative target, an overflowing one, zero, and a mantissa shifted down to zero.
    // Each counts as no work.
    for (uint32_t bad : {0x04923456U, 0xff123456U, 0U, 0x01003456U}) EXPECT_TRUE(ComputeBlockProof(bad).IsZero()) << bad;
    std::vector<CBlockHeader> headers(3);
    headers[0].nBits = 0x1d00ffff;
    headers[1].nBits = 0x207fffff;
    headers[2].nBits = 0;
    EXPECT_EQ(SumHeadersWork(headers), arith_uint256(4295032835ULL));
    EXPECT_TRUE(SumHeadersWork({}).IsZero());
}

TEST(ChainWork, ProofEquivalentSecondsIsAntisymmetric)
{
    Tree t(10, 0, 0);
    for (auto& e : t.main) {
        e->nBits = 0x207fffff;
        // Entries are visited from genesis up, so the parent's total is ready. Each block adds 2,
        // and height h ends with 2 * (h + 1).
        e->nChainWork = (e->pprev ? e->pprev->nChainWork : arith_uint256()) + ComputeBlockProof(*e);
    }
    Consensus::Params params;
    params.nPowTargetSpacing = 600;
    const CBlockIndex& tip = *t.main[9];
    EXPECT_EQ(ProofEquivalentSeconds(tip, tip, tip, params), 0);
    // The work differs by 10, the tip's proof is 2, and so the gap is worth five blocks of 600
    // seconds.
    EXPECT_EQ(ProofEquivalentSeconds(*t.main[9], *t.main[4], tip, params), 5 * 600);
    EXPECT_EQ(ProofEquivalentSeconds(*t.main[4], *t.main[9], tip, params), -5 * 600);
    // A work difference too large for the result is clamped to the largest int64_t.
    t.main[9]->nChainWork = ~arith_uint256();
    EXPECT_EQ(ProofEquivalentSeconds(*t.main[9], *t.main[0], *t.main[0], params), std::numeric_limits<int64_t>::max());
}

TEST(CChain, LastCommonAncestorAndSearchByTime)
{
    Tree t(100, 60, 10);
    EXPECT_EQ(FindLastCommonAncestor(t.side.back().get(), t.main[99].get()), t.main[60].get());
    EXPECT_EQ(FindLastCommonAncestor(t.main[80].get(), t.main[30].get()), t.main[30].get());
    // The second tree repeats the first one's hash bytes but has its own genesis, so null also
    // shows that entries are matched by identity.
    Tree other(5, 0, 0);
    EXPECT_EQ(FindLastCommonAncestor(other.main[4].get(), t.main[50].get()), nullptr);

    CChain chain;
    chain.MoveTipTo(*t.main.back());
    for (auto& e : t.main) {
        e->nTimestamp = 1000 + e->nHeight * 10;
        // The running maximum needs the parent's value first, so the loop must go up from genesis.
        e->nMaxTimestamp = std::max(e->nTimestamp, e->pprev ? e->pprev->nMaxTimestamp : 0U);
    }
    EXPECT_EQ(chain.FirstWithTimeAndHeight(0, 0), t.main[0].get());
    // Height 50 has time 1500 and height 51 has 1510, the first that is not below 1505.
    EXPECT_EQ(chain.FirstWithTimeAndHeight(1505, 0), t.main[51].get());
    EXPECT_EQ(chain.FirstWithTimeAndHeight(1000, 70), t.main[70].get());
    EXPECT_EQ(chain.FirstWithTimeAndHeight(5000, 0), nullptr);
    // An entry above the tip on the same chain forks at the tip.
    chain.MoveTipTo(*t.main[50]);
    EXPECT_EQ(chain.ForkPoint(t.main[90].get()), t.main[50].get());
}

TEST(BlockValidationState, DescribeAndModeTransitions)
{
    BlockValidationState state;
    EXPECT_EQ(state.Describe(), "Valid");
    EXPECT_FALSE(state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "high-hash", "proof of work failed"));
    EXPECT_EQ(state.Describe(), "high-hash, proof of work failed");
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_BAD_HEADER);
    // An error after an invalid mark keeps the invalid reason.
    EXPECT_FALSE(state.MarkError("disk"));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "high-hash");
    // An invalid mark after an error replaces the texts but the mode stays.
    state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot");
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.Describe(), "bad-txnmrklroot");

    BlockValidationState fresh;
    fresh.MarkError("read failed");
    EXPECT_TRUE(fresh.IsError());
    EXPECT_EQ(fresh.Describe(), "read failed");
}
