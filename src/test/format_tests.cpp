/*
 * Pins exact output of the text helpers at their edges: an empty list joins to an empty string
 * without a bullet, and numbers at the type limits print in full.
 */
#include <util/format.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(JoinPrefixedItems, BulletsItemsWithSeparatorBetween)
{
    EXPECT_EQ(JoinPrefixedItems({}, "\n"), "");
    EXPECT_EQ(JoinPrefixedItems({"x"}, "\n"), "- x");
    EXPECT_EQ(JoinPrefixedItems({"a", "b"}, "\n"), "- a\n- b");
}

TEST(DecimalText, ExtremesWithoutGrouping)
{
    EXPECT_EQ(Int64ToString(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(Int64ToString(1234567), "1234567");
    EXPECT_EQ(ToDecimalString(std::numeric_limits<uint32_t>::max()), "4294967295");
    EXPECT_EQ(ToDecimalString(0), "0");
}
