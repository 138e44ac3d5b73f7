/*
 * Checks hex encoding with fixed strings and by reading the digits of each byte value back through
 * HexDigitValue, which has its own tests for accepted and refused characters.
 */
#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <vector>

TEST(BytesToHex, EncodesLowerCaseTwoDigitsPerByte)
{
    EXPECT_EQ(BytesToHex(std::span<const uint8_t>{}), "");
    const std::array<uint8_t, 4> bytes{0x00, 0x0a, 0xa0, 0xff};
    EXPECT_EQ(BytesToHex(bytes), "000aa0ff");
    const std::array<std::byte, 2> untyped{std::byte{0xde}, std::byte{0xad}};
    EXPECT_EQ(BytesToHex(untyped), "dead");

    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const std::string hex = BytesToHex(all);
    ASSERT_EQ(hex.size(), 512u);
    for (int i = 0; i < 256; ++i) {
        // The high half comes first: byte 0xa5 puts 'a' at index 330 and '5' at 331.
        EXPECT_EQ(HexDigitValue(hex[2 * i]), i >> 4);
        EXPECT_EQ(HexDigitValue(hex[2 * i + 1]), i & 15);
    }
    // Needed because HexDigitValue also accepts capitals, so the loop above would not notice them.
    EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);
}

TEST(BytesToHex, LongInputGivesTwiceTheLength)
{
    const std::vector<uint8_t> big(3'000'000, 0x5a);
    const std::string hex = BytesToHex(big);
    EXPECT_EQ(hex.size(), 6'000'000u);
    EXPECT_EQ(hex.substr(hex.size() - 4), "5a5a");
}

TEST(HexDigitValue, AcceptsBothCasesOnly)
{
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('a'), 10);
    EXPECT_EQ(HexDigitValue('A'), 10);
    EXPECT_EQ(HexDigitValue('f'), 15);
    EXPECT_EQ(HexDigitValue('F'), 15);
    int valid = 0;
    for (int c = 0; c < 256; ++c) valid += HexDigitValue(static_cast<char>(c)) >= 0;
    // Ten decimal digits plus six letters in either case.
    EXPECT_EQ(valid, 22);
    // Includes the direct neighbours of the valid ranges, and byte values that are negative where
    // char is signed.
    for (char c : {'g', 'G', ' ', '\0', '/', ':', '@', '`', static_cast<char>(0x80), static_cast<char>(0xff)}) {
        EXPECT_EQ(HexDigitValue(c), -1) << int(c);
    }
}
