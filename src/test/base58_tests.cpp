/*
 * Checks Base58 text encoding and decoding, first plain and then in the form that carries a
 * checksum. Fixed strings pin down the leading zeros, whitespace and length limits. A seeded
 * random run then feeds both decoders arbitrary bytes and checks that whatever is encoded decodes
 * to the same bytes.
 */
#include <base58.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

TEST(Base58Test, EncodesLeadingZerosAsOnes)
{
    EXPECT_EQ(Base58Encode(Bytes{}), "");
    EXPECT_EQ(Base58Encode(Bytes{0x00}), "1");
    EXPECT_EQ(Base58Encode(Bytes{0x00, 0x00, 0x01}), "112");
    // 0x61 is 97 = 1 * 58 + 39, and digits 1 and 39 are '2' and 'g'.
    EXPECT_EQ(Base58Encode(Bytes{0x61}), "2g");
    EXPECT_EQ(Base58Encode(Bytes{0x62, 0x62, 0x62}), "a3gV");
    EXPECT_EQ(Base58Encode(Bytes{0x00, 0xeb, 0x15, 0x23, 0x1d, 0xfc, 0xeb, 0x60, 0x92, 0x58, 0x86, 0xb6, 0x7d, 0x06,
                                 0x52, 0x99, 0x92, 0x59, 0x15, 0xae, 0xb1, 0x72, 0xc0, 0x66, 0x47}),
              "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L");
}

TEST(Base58Test, DecodesWithWhitespaceRules)
{
    Bytes out{0xaa};
    ASSERT_TRUE(Base58Decode("  112  ", out, 10));
    EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x01}));
    ASSERT_TRUE(Base58Decode("a3gV", out, 3));
    EXPECT_EQ(out, (Bytes{0x62, 0x62, 0x62}));

    out = {0xaa};
    EXPECT_FALSE(Base58Decode("11 2", out, 10));
    EXPECT_FALSE(Base58Decode("0", out, 10));
    EXPECT_FALSE(Base58Decode("I", out, 10));
    // The explicit length keeps the embedded NUL in the string, and the split literal stops \0 and
    // 2 from being read as one octal escape.
    EXPECT_FALSE(Base58Decode(std::string("11\0" "2", 4), out, 10));
    EXPECT_EQ(out, Bytes{0xaa}) << "failure leaves the output alone";
}

TEST(Base58Test, RefusesResultsLongerThanTheMaximum)
{
    Bytes out;
    // Every '1' decodes to a zero byte, and those count towards the maximum too.
    EXPECT_FALSE(Base58Decode(std::string(21, '1'), out, 20));
    EXPECT_TRUE(Base58Decode(std::string(20, '1'), out, 20));
    EXPECT_FALSE(Base58Decode("a3gV", out, 2));
    // A huge text is refused early rather than decoded whole.
    EXPECT_FALSE(Base58Decode(std::string(100000, 'z'), out, 32));
}

TEST(Base58Test, CheckedFormRoundTripsAndCatchesChanges)
{
    const Bytes payload{0x00, 0x01, 0x02, 0x03, 0xff};
    const std::string text{Base58CheckEncode(payload)};
    Bytes out;
    ASSERT_TRUE(Base58CheckDecode(text, out, 5));
    EXPECT_EQ(out, payload);
    // The limit counts the payload without its checksum. Unlike the plain decoder, a failure here
    // clears the output.
    EXPECT_FALSE(Base58CheckDecode(text, out, 4));
    EXPECT_TRUE(out.empty());

    std::string changed{text};
    // The replacement always differs from the old character and is itself a Base58 digit, so the
    // checksum has to catch it.
    changed[3] = changed[3] == 'a' ? 'b' : 'a';
    out = {1};
    EXPECT_FALSE(Base58CheckDecode(changed, out, 100));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(Base58CheckDecode("1", out, 100)) << "fewer than four bytes";
    // Adding the four checksum bytes to this limit would overflow a 32-bit int, yet decoding must
    // still succeed.
    EXPECT_TRUE(Base58CheckDecode(Base58CheckEncode(payload), out, 0x7fffffff));
}

TEST(Base58Test, RandomTextNeverCrashesAndRoundTrips)
{
    std::mt19937 rng{7};
    for (int i = 0; i < 3000; ++i) {
        const size_t len = rng() % 40;
        std::string text(len, ' ');
        for (char& c : text) c = static_cast<char>(rng() % 256);
        Bytes out;
        if (Base58Decode(text, out, 64)) {
            Bytes again;
            // Bytes are compared rather than text, since accepted text may have had whitespace
            // around it.
            ASSERT_TRUE(Base58Decode(Base58Encode(out), again, 64));
            EXPECT_EQ(again, out);
        }
        Base58CheckDecode(text, out, 64);
        Bytes bytes(len);
        // At least a quarter of the bytes are zero, so leading zeros come up often.
        for (auto& b : bytes) b = static_cast<unsigned char>(rng() % 4 == 0 ? 0 : rng());
        ASSERT_TRUE(Base58Decode(Base58Encode(bytes), out, 64));
        EXPECT_EQ(out, bytes);
    }
}
