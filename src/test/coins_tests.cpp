#include <coins.h>

#include <gtest/gtest.h>

#include <vector>

TEST(Coin, EmptyCoinIsSpentNullRecord)
{
    EXPECT_TRUE(coinEmpty.IsSpent());
    EXPECT_EQ(coinEmpty.out.nValue, -1);
    EXPECT_TRUE(coinEmpty.out.scriptPubKey.empty());
    EXPECT_EQ(coinEmpty.nHeight, 0U);
    EXPECT_FALSE(coinEmpty.IsCoinBase());
    EXPECT_EQ(coinEmpty.DynamicMemoryUsage(), 0U);
}

TEST(Coin, OutputBoundsFollowFromTheSmallestOutput)
{
    EXPECT_EQ(MIN_TRANSACTION_OUTPUT_WEIGHT, 36U);
    EXPECT_EQ(MAX_OUTPUTS_PER_BLOCK, 111'111U);
}

TEST(Coin, HeightAndCoinbaseShareOneWordAndClearReleasesTheScript)
{
    const std::vector<uint8_t> long_script(100, 0x51);
    Coin coin{CTxOut{5000, CScript{std::span{long_script}}}, (1U << 31) - 1, true};
    EXPECT_EQ(coin.nHeight, (1U << 31) - 1);
    EXPECT_TRUE(coin.IsCoinBase());
    EXPECT_FALSE(coin.IsSpent());
    EXPECT_EQ(coin.DynamicMemoryUsage(), 128U); // 100 + 31 rounded down to 16

    coin.Clear();
    EXPECT_TRUE(coin.IsSpent());
    EXPECT_EQ(coin.nHeight, 0U);
    EXPECT_FALSE(coin.IsCoinBase());
    EXPECT_EQ(coin.DynamicMemoryUsage(), 0U);
}
