#include <validation.h>

#include <chainparams.h>

#include <gtest/gtest.h>

TEST(Validation, Block1SubsidyOnlyAtHeightOne)
{
    const auto main = CChainParams::ForMain();
    const auto& c = main->GetConsensus();
    EXPECT_EQ(BlockSubsidyAtHeight(0, c), 50 * COIN);
    EXPECT_EQ(BlockSubsidyAtHeight(1, c), 1'000'000 * COIN);
    EXPECT_EQ(BlockSubsidyAtHeight(2, c), 50 * COIN);
    EXPECT_EQ(BlockSubsidyAtHeight(210000, c), 25 * COIN);
    EXPECT_EQ(BlockSubsidyAtHeight(210000 * 64, c), 0);
    const auto reg = CChainParams::ForRegtest({});
    EXPECT_EQ(BlockSubsidyAtHeight(1, reg->GetConsensus()), 50 * COIN);
    EXPECT_EQ(BlockSubsidyAtHeight(150, reg->GetConsensus()), 25 * COIN);
}

TEST(Validation, PinnedHashesRejectOtherBlocksAtTheirHeight)
{
    Consensus::Params c;
    const uint256 pinned{"00000000000000000000000000000000000000000000000000000000000000aa"};
    c.pinnedBlockHashes[1000] = pinned;
    EXPECT_FALSE(CheckPinnedBlockHash(c, 1000, pinned));
    EXPECT_FALSE(CheckPinnedBlockHash(c, 999, uint256::ONE));
    const auto v = CheckPinnedBlockHash(c, 1000, uint256::ONE);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->reason, "bad-pinned-block-hash");
    EXPECT_EQ(v->debug, "block at height 1000 does not match pinned hash " + pinned.ToHexString());
    EXPECT_FALSE(IsBip30ExceptionBlock(uint256{}, 91722));
    EXPECT_FALSE(IsBip30ExceptionBlock(uint256::ONE, 91812));
}
