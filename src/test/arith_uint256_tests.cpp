/*
 * Checks a 256-bit unsigned integer type against fixed expected results. The tests cover the
 * compact encoding in both directions, division, wraparound, shifts, comparisons and the byte and
 * hex forms. They share only a helper that builds powers of two by shifting, so a broken left
 * shift would show in several of them at once.
 */
#include <arith_uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

arith_uint256 Pow2(unsigned int n) { return arith_uint256{1} << n; }

} // namespace

TEST(ArithUint256, FromCompactDecodesMantissaAndSize)
{
    struct Case {
        uint32_t compact;
        arith_uint256 value;
        bool negative;
        bool overflow;
    };
    // The top byte is a size in bytes, bit 0x00800000 is the sign, and the low 23 bits are the
    // mantissa. Size 3 leaves the mantissa in place: 0x05009234 shifts 0x9234 left by 8 * (5 - 3)
    // = 16 bits, and 0x01123456 shifts right by 16, leaving 0x12. A result of zero is not negative
    // even with the sign bit set, as in 0x01803456. The last three rows reach the same 2^248 from
    // different sizes.
    const Case cases[] = {
        {0x01003456, 0, false, false},
        {0x01123456, 0x12, false, false},
        {0x02123456, 0x1234, false, false},
        {0x03123456, 0x123456, false, false},
        {0x04123456, 0x12345600, false, false},
        {0x05009234, 0x92340000, false, false},
        {0x20123456, arith_uint256{0x123456} << 232, false, false},
        {0x04923456, 0x12345600, true, false},
        {0x01fedcba, 0x7e, true, false},
        {0x00923456, 0, false, false},
        {0x01803456, 0, false, false},
        {0x03800000, 0, false, false},
        {0x04800000, 0, false, false},
        {0x22000001, Pow2(248), false, false},
        {0x21000100, Pow2(248), false, false},
        {0x20010000, Pow2(248), false, false},
    };
    for (const auto& c : cases) {
        // Starting each flag at the opposite of its expected value proves that the call writes
        // both.
        bool neg = !c.negative, ovf = !c.overflow;
        arith_uint256 v;
        v.FromCompact(c.compact, &neg, &ovf);
        EXPECT_EQ(v, c.value) << std::hex << c.compact;
        EXPECT_EQ(neg, c.negative) << std::hex << c.compact;
        EXPECT_EQ(ovf, c.overflow) << std::hex << c.compact;
    }
    // The last three values each come to exactly 2^256, the first that does not fit: 0x22000100 is
    // 0x100 shifted left by 248. The sign pointer may be null.
    for (uint32_t compact : {0xff123456U, 0x23000001U, 0x22000100U, 0x21010000U}) {
        bool ovf = false;
        arith_uint256{}.FromCompact(compact, nullptr, &ovf);
        EXPECT_TRUE(ovf) << std::hex << compact;
    }
}

TEST(ArithUint256, ToCompactRoundsAndMovesSetTopBit)
{
    // 0x80 at size 1 would put its top bit on the sign bit, so the mantissa moves down a byte and
    // the size grows to 2.
    EXPECT_EQ(arith_uint256{0x80}.ToCompact(), 0x02008000U);
    EXPECT_EQ(arith_uint256{0}.ToCompact(), 0U);
    EXPECT_EQ(arith_uint256{0x12}.ToCompact(), 0x01120000U);
    // The argument asks for the sign bit: 0x04123456 becomes 0x04923456. Zero, on the next line,
    // does not take it.
    EXPECT_EQ(arith_uint256{0x12345600}.ToCompact(true), 0x04923456U);
    EXPECT_EQ(arith_uint256{0}.ToCompact(true), 0U);
    EXPECT_EQ((arith_uint256{0xffff} << 208).ToCompact(), 0x1d00ffffU);
    arith_uint256 v;
    v.FromCompact(0x1d00ffff);
    EXPECT_EQ(v.ToCompact(), 0x1d00ffffU);
    // Low bits below the mantissa are lost.
    EXPECT_EQ(arith_uint256{0x12345678}.ToCompact(), 0x04123456U);
}

TEST(ArithUint256, DivisionTruncatesAndRefusesZero)
{
    EXPECT_EQ(arith_uint256{7} / arith_uint256{2}, arith_uint256{3});
    EXPECT_EQ(arith_uint256{2} / arith_uint256{7}, arith_uint256{0});
    EXPECT_EQ(Pow2(255) / Pow2(3), Pow2(252));
    // The product stays below 2^236, so nothing wraps and dividing must give back the first factor
    // exactly.
    const arith_uint256 big = (Pow2(200) + arith_uint256{12345}) * arith_uint256{0xfedcba987ULL};
    EXPECT_EQ(big / arith_uint256{0xfedcba987ULL}, Pow2(200) + arith_uint256{12345});
    try {
        arith_uint256{1} / arith_uint256{0};
        FAIL();
    } catch (const uint_error& e) {
        EXPECT_STREQ(e.what(), "Division by zero");
    }
}

TEST(ArithUint256, ArithmeticWrapsModulo2To256)
{
    const arith_uint256 max = ~arith_uint256{0};
    EXPECT_EQ(max + arith_uint256{1}, arith_uint256{0});
    EXPECT_EQ(arith_uint256{0} - arith_uint256{1}, max);
    EXPECT_EQ(-arith_uint256{1}, max);
    EXPECT_EQ(Pow2(255) * 2U, arith_uint256{0});
    EXPECT_EQ(Pow2(128) * Pow2(128), arith_uint256{0});
    EXPECT_EQ(Pow2(100) * Pow2(100), Pow2(200));
    // (2^64 - 1)^2 is 2^128 - 2^65 + 1, which needs carries between limbs.
    EXPECT_EQ(arith_uint256{0xffffffffffffffffULL} * arith_uint256{0xffffffffffffffffULL},
              (Pow2(128) - Pow2(65)) + arith_uint256{1});
}

TEST(ArithUint256, ShiftsDropBitsAndSaturateAt256)
{
    EXPECT_EQ(Pow2(255) << 1, arith_uint256{0});
    // A shift by the full width or more must give zero, where a built-in integer shift would be
    // undefined.
    EXPECT_EQ(arith_uint256{1} << 256, arith_uint256{0});
    EXPECT_EQ(Pow2(200) >> 300, arith_uint256{0});
    EXPECT_EQ(Pow2(77) >> 77, arith_uint256{1});
    EXPECT_EQ(arith_uint256{0xabcdef} << 64 >> 64, arith_uint256{0xabcdef});
    EXPECT_EQ(arith_uint256{3} >> 1, arith_uint256{1});
}

TEST(ArithUint256, ComparisonsBitLengthAndConversions)
{
    EXPECT_EQ(Pow2(64).CompareWith(arith_uint256{~0ULL}), 1);
    EXPECT_EQ(arith_uint256{5}.CompareWith(arith_uint256{5}), 0);
    EXPECT_EQ(arith_uint256{4}.CompareWith(arith_uint256{5}), -1);
    EXPECT_TRUE(arith_uint256{42}.EqualsU64(42));
    // The low 64 bits do equal 42, so only a check of the higher limbs tells the two apart.
    EXPECT_FALSE((Pow2(128) + arith_uint256{42}).EqualsU64(42));
    EXPECT_EQ(arith_uint256{0}.BitLength(), 0U);
    EXPECT_EQ(arith_uint256{1}.BitLength(), 1U);
    EXPECT_EQ(Pow2(255).BitLength(), 256U);
    EXPECT_DOUBLE_EQ(Pow2(100).ToDouble(), 1267650600228229401496703205376.0);

    // Byte 0 is the lowest and each limb takes four bytes, so byte 4 starts limb 1 and byte 31 is
    // the top of limb 7.
    uint256 u;
    u.data()[0] = 0x01;
    u.data()[4] = 0x02;
    u.data()[31] = 0x80;
    const arith_uint256 a = ToArith(u);
    EXPECT_EQ(a.GetLimb(0), 1U);
    EXPECT_EQ(a.GetLimb(1), 2U);
    EXPECT_EQ(a.GetLimb(7), 0x80000000U);
    EXPECT_EQ(FromArith(a), u);
    EXPECT_EQ(a.ToHexString(), u.ToHexString());
    EXPECT_EQ(arith_uint256{0x1234}.ToHexString(), std::string(60, '0') + "1234");
}
