#include <core_io.h>

#include <gtest/gtest.h>

TEST(SighashTypeName, NamesTheSixDefinedTypesOnly)
{
    EXPECT_EQ(SighashTypeName(0x01), "ALL");
    EXPECT_EQ(SighashTypeName(0x02), "NONE");
    EXPECT_EQ(SighashTypeName(0x03), "SINGLE");
    EXPECT_EQ(SighashTypeName(0x81), "ALL|ANYONECANPAY");
    EXPECT_EQ(SighashTypeName(0x82), "NONE|ANYONECANPAY");
    EXPECT_EQ(SighashTypeName(0x83), "SINGLE|ANYONECANPAY");
    for (const unsigned char other : {0x00, 0x04, 0x80, 0x84, 0xff}) EXPECT_EQ(SighashTypeName(other), "") << int{other};
    EXPECT_EQ(SighashTypeNames.size(), 6U);
}
