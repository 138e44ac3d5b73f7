/*
 * Checks that chain kinds and their names convert into each other without loss, that unknown names
 * are refused and that a kind outside the enumeration ends the process.
 */
#include <util/chaintype.h>

#include <gtest/gtest.h>

TEST(ChainType, NamesRoundTripExactly)
{
    for (int i = 0; i <= 4; ++i) {
        const auto kind = static_cast<ChainKind>(i);
        EXPECT_EQ(ChainTypeFromName(ChainTypeName(kind)), kind);
    }
    EXPECT_EQ(ChainTypeName(ChainKind::TESTNET), "test");
    EXPECT_EQ(ChainTypeFromName("testnet4"), ChainKind::TESTNET4);
    EXPECT_EQ(ChainTypeFromName("regtest"), ChainKind::REGTEST);
    // Matching is exact: case counts, and "testnet" is no alias for "test".
    EXPECT_FALSE(ChainTypeFromName("Main"));
    EXPECT_FALSE(ChainTypeFromName("testnet"));
    EXPECT_FALSE(ChainTypeFromName(""));
}

TEST(ChainTypeDeathTest, OutOfRangeKindEndsProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ChainTypeName(static_cast<ChainKind>(5)), "Assertion `false' failed");
}
