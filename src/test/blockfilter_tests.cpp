#include <blockfilter.h>

#include <gtest/gtest.h>

TEST(BlockFilterType, NamesOnlyTheBasicFilter)
{
    EXPECT_EQ(BlockFilterTypeToName(BlockFilterType::Basic), "basic");
    EXPECT_EQ(BlockFilterTypeToName(BlockFilterType::Invalid), "");
    EXPECT_EQ(BlockFilterTypeToName(static_cast<BlockFilterType>(1)), "");

    BlockFilterType type{BlockFilterType::Invalid};
    EXPECT_TRUE(BlockFilterTypeFromName("basic", type));
    EXPECT_EQ(type, BlockFilterType::Basic);

    for (const char* name : {"Basic", "basic ", "", "extended"}) {
        type = BlockFilterType::Invalid;
        EXPECT_FALSE(BlockFilterTypeFromName(name, type)) << name;
        EXPECT_EQ(type, BlockFilterType::Invalid) << name;
    }
}
