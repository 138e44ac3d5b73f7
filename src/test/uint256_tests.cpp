/*
 * Pins how the fixed-size hash types relate text, stored bytes, ordering and 64-bit words. Hex
 * text shows the last stored byte first, while comparison starts at the first stored byte, so
 * ordering does not follow the printed number.
 */
#include <uint256.h>

#include <gtest/gtest.h>

#include <string>

TEST(Uint256, HexTextIsReversedStorageOrder)
{
    uint256 one{uint8_t{1}};
    EXPECT_EQ(one.ToHexString(), std::string(63, '0') + "1");
    EXPECT_EQ(one, uint256::ONE);
    EXPECT_TRUE(uint256{}.IsNull());
    EXPECT_FALSE(one.IsNull());

    constexpr uint256 c{"00000000000000000000000000000000000000000000000000000000000000ab"};
    EXPECT_EQ(c.data()[0], 0xab);
    constexpr Blob160 b{"0102030405060708090a0b0c0d0e0f1011121314"};
    EXPECT_EQ(b.data()[0], 0x14);
    EXPECT_EQ(b.ToHexString(), "0102030405060708090a0b0c0d0e0f1011121314");
}

TEST(Uint256, ParseAcceptsOnlyExactly64HexDigits)
{
    auto v = ParseUint256Hex(std::string(63, '0') + "1");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, uint256::ONE);
    // The first pair of digits lands in the last byte, 31, and upper-case digits are accepted.
    EXPECT_EQ(ParseUint256Hex("AB" + std::string(62, '0'))->data()[31], 0xab);
    EXPECT_FALSE(ParseUint256Hex(std::string(63, '0')));
    EXPECT_FALSE(ParseUint256Hex(std::string(65, '0')));
    EXPECT_FALSE(ParseUint256Hex(std::string(63, '0') + "g"));
    EXPECT_FALSE(ParseUint256Hex(""));
    EXPECT_FALSE(ParseBlob160Hex(std::string(39, '0') + " "));
    EXPECT_TRUE(ParseBlob160Hex(std::string(40, 'F')));
}

TEST(Uint256, OrderingIsLexicographicOnStoredBytes)
{
    uint256 a{uint8_t{1}};
    uint256 b;
    b.data()[31] = 0; // zero
    // Read as numbers b is 256 and a is 1, yet b sorts first because byte 0 decides.
    b.data()[1] = 1;  // byte 0 is 0, byte 1 is 1: smaller than a in storage order
    EXPECT_LT(b, a);
    EXPECT_GT(a, uint256{});
    EXPECT_EQ(a.Compare(a), 0);
    b.SetNull();
    EXPECT_TRUE(b.IsNull());
}

TEST(Uint256, GetUint64ReadsLittleEndianWords)
{
    uint256 v;
    for (int i = 0; i < 32; ++i) v.data()[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(v.GetUint64(0), 0x0706050403020100ULL);
    // Word 3 covers bytes 24 to 31, with byte 24 (0x18) lowest.
    EXPECT_EQ(v.GetUint64(3), 0x1f1e1d1c1b1a1918ULL);
}
