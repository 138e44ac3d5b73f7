#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <test/util/chainstate_harness.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr CAmount FEE{1000};

TEST(ActivateBestChainTest, LongChainWithSpendsBecomesTheActiveChain)
{
    test::TestChain chain{"activate_long"};
    ASSERT_EQ(chain.Tip()->nHeight, 0);
    const auto blocks{chain.Extend(105)};
    // Coinbases of blocks 1..5 are mature now; spend them in the next blocks.
    for (int i = 0; i < 5; ++i) {
        const auto tx{test::TestChain::SpendCoinbase(*blocks[i], FEE)};
        const auto block{chain.Mine(nullptr, {tx}, FEE)};
        ASSERT_TRUE(chain.Process(block));
        ASSERT_EQ(chain.Tip()->GetBlockHash(), block->GetHash());
        MutexLockScope lock{cs_main};
        EXPECT_FALSE(chain.State().CoinsTip().HaveCoin(COutPoint{blocks[i]->vtx[0]->GetHash(), 0}));
        EXPECT_TRUE(chain.State().CoinsTip().HaveCoin(COutPoint{CTransaction{tx}.GetHash(), 0}));
    }
    EXPECT_EQ(chain.Tip()->nHeight, 110);
    MutexLockScope lock{cs_main};
    EXPECT_EQ(chain.State().CoinsTip().GetBestBlock(), chain.State().m_chain.Tip()->GetBlockHash());
    EXPECT_TRUE(chain.State().m_chain.Tip()->MeetsValidity(BLOCK_VALID_CONNECTED));
    // Only the tip remains a candidate.
    EXPECT_EQ(chain.State().setBlockIndexCandidates.size(), 1u);
}

} // namespace
