#include <chain.h>

#include <consensus/validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

TEST(CBlockIndex, GetAncestorFindsEveryHeightThroughSkips)
{
    std::vector<std::unique_ptr<CBlockIndex>> chain;
    for (int i = 0; i < 3000; ++i) {
        auto e = std::make_unique<CBlockIndex>();
        e->nHeight = i;
        e->pprev = i ? chain.back().get() : nullptr;
        e->BuildSkip();
        chain.push_back(std::move(e));
    }
    for (int from : {0, 1, 2, 17, 1024, 2047, 2999}) {
        for (int h = 0; h <= from; h += 7) {
            ASSERT_EQ(chain[from]->GetAncestor(h), chain[h].get()) << from << " " << h;
        }
        EXPECT_EQ(chain[from]->GetAncestor(from), chain[from].get());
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
        h->data()[0] = static_cast<uint8_t>(hashes.size());
        h->data()[1] = static_cast<uint8_t>(hashes.size() >> 8);
        e->phashBlock = h.get();
        hashes.push_back(std::move(h));
        e->BuildSkip();
        into.push_back(std::move(e));
        return into.back().get();
    }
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
    chain.SetTip(*t.main.back());
    EXPECT_EQ(chain.Height(), 99);
    EXPECT_EQ(chain.Genesis(), t.main[0].get());
    EXPECT_EQ(chain[50], t.main[50].get());
    EXPECT_EQ(chain[100], nullptr);
    EXPECT_EQ(chain[-1], nullptr);
    EXPECT_TRUE(chain.Contains(t.main[7].get()));
    EXPECT_FALSE(chain.Contains(t.side[0].get()));
    EXPECT_EQ(chain.Next(t.main[7].get()), t.main[8].get());
    EXPECT_EQ(chain.Next(t.main[99].get()), nullptr);
    EXPECT_EQ(chain.Next(t.side[3].get()), nullptr);
    EXPECT_EQ(chain.ForkPointWith(t.side.back().get()), t.main[60].get());
    EXPECT_EQ(chain.ForkPointWith(t.main[42].get()), t.main[42].get());
    EXPECT_EQ(chain.ForkPointWith(nullptr), nullptr);

    // Moving the tip to the branch replaces the entries above the fork.
    chain.SetTip(*t.side.back());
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
    EXPECT_EQ(heights, (std::vector<int>{99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 88, 86, 82, 74, 58, 26, 0}));
    EXPECT_EQ(BuildLocator(t.main[0].get()).vHave.size(), 1U);
    EXPECT_TRUE(BuildLocator(nullptr).IsNull());
}

TEST(TxValidationState, InvalidKeepsErrorMode)
{
    TxValidationState state;
    EXPECT_TRUE(state.IsValid());
    EXPECT_TRUE(state.GetRejectReason().empty());
    EXPECT_FALSE(state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vin-empty", "detail"));
    EXPECT_TRUE(state.IsInvalid());
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-vin-empty");
    EXPECT_EQ(state.GetDebugMessage(), "detail");
    TxValidationState err;
    err.Error("internal");
    err.Invalid(TxValidationResult::TX_CONSENSUS, "x");
    EXPECT_TRUE(err.IsError());
}
