/*
 * Checks three consensus helpers directly, without a running chain: the block subsidy by height,
 * the pinned block hashes and the tables of duplicate coinbases.
 */
#include <validation.h>

#include <chain.h>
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
    // After 64 halvings nothing is left; shifting a 64-bit amount that far would be undefined, so
    // this edge needs its own result.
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
    // An empty result means acceptance: the pinned hash passes at its height, and heights without
    // a pin take any hash.
    EXPECT_FALSE(CheckPinnedBlockHash(c, 1000, pinned));
    EXPECT_FALSE(CheckPinnedBlockHash(c, 999, uint256::ONE));
    const auto v = CheckPinnedBlockHash(c, 1000, uint256::ONE);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->reason, "bad-pinned-block-hash");
    EXPECT_EQ(v->debug, "block at height 1000 does not match pinned hash " + pinned.ToHexString());
}

TEST(Validation, DuplicateCoinbaseTablesNeedHeightAndHash)
{
    const uint256 h91842{"00000000000a4d0a398161ffc163c503763b1f4360639393e0e4c8e300e0caec"};
    const uint256 h91722{"00000000000271a2dc26e7667f8419f2e15416dc6955e5a6c6cdf3f2574dd08e"};
    CBlockIndex e;
    // The entry stores a pointer, so the hash must outlive it.
    e.phashBlock = &h91842;
    e.nHeight = 91842;
    EXPECT_TRUE(IsDuplicateCoinbaseExceptionBlock(e));
    e.nHeight = 91843;
    EXPECT_FALSE(IsDuplicateCoinbaseExceptionBlock(e));
    EXPECT_TRUE(IsOverwrittenCoinbaseBlock(h91722, 91722));
    // Hash and height are both listed values here, but they belong to different entries, so the
    // pair must not match.
    EXPECT_FALSE(IsOverwrittenCoinbaseBlock(h91722, 91812));
    EXPECT_FALSE(IsOverwrittenCoinbaseBlock(h91842, 91842));
}
