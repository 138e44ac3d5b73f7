/*
 * Pins down the text helpers of util/strencodings.h by example: hex, Base64, Base32, wrapping,
 * filtering, host and port splitting, and number and amount parsing. Mostly the tests walk a table
 * of accepted texts and a list of refused ones, streaming the input into the failure message so
 * that the failing row shows. Parsers returning an optional must give nullopt for refused text;
 * those with output parameters start from a marker value that shows whether they wrote. The tests
 * share no state and can run in any order.
 */
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(HexParseTest, TryParseHexBytesAllowsSpaceOnlyBetweenBytes)
{
    EXPECT_EQ(TryParseHexBytes(" 0a ff"), (Bytes{0x0a, 0xff}));
    EXPECT_EQ(TryParseHexBytes("DEADbeef\t\n"), (Bytes{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(TryParseHexBytes(""), Bytes{});
    // White space alone is valid input and gives an empty vector, not nullopt, so callers must
    // test for emptiness separately.
    EXPECT_EQ(TryParseHexBytes(" \f\v"), Bytes{});
    // "0 a" fails because the space splits one byte's two digits, "abc" because half a byte is
    // left over. The 0xff bytes are negative where char is signed, so a digit lookup has to cope
    // with them.
    for (const char* bad : {"0 a", "abc", "0g", "x0", "0x00", "-1", "\xff\xff"}) {
        EXPECT_EQ(TryParseHexBytes(bad), std::nullopt) << bad;
    }
}

TEST(HexParseTest, TryParseHexBytesSkipsExactlyTheSixWhiteSpaceCharacters)
{
    const std::string_view white{" \f\n\r\t\v"};
    for (int c = 0; c < 256; ++c) {
        // Appending a char rather than a C string keeps the zero byte as a real character, so c ==
        // 0 is tested like the rest.
        const std::string text{std::string{"ab"} + static_cast<char>(c) + "cd"};
        const bool hex_digit{std::isxdigit(c) != 0};
        // A hex digit here would make five digits, refused for the odd count, which says nothing
        // about white space.
        if (hex_digit) continue;
        const bool skipped{TryParseHexBytes(text).has_value()};
        EXPECT_EQ(skipped, white.find(static_cast<char>(c)) != std::string_view::npos) << c;
    }
}

// Stricter than TryParseHexBytes: empty text and white space, which that parser takes, are refused
// here.
TEST(HexParseTest, IsHexStringNeedsEvenNonEmptyDigits)
{
    EXPECT_FALSE(IsHexString(""));
    EXPECT_FALSE(IsHexString("abc"));
    EXPECT_FALSE(IsHexString("0 "));
    EXPECT_FALSE(IsHexString(" 00"));
    EXPECT_TRUE(IsHexString("0A"));
    EXPECT_TRUE(IsHexString("00ff"));
    EXPECT_EQ(BytesToHex(Bytes{0x00, 0xab}), "00ab");
}

// RFC 4648 section 10.
TEST(Base64Test, EncodesAndDecodesStandardVectors)
{
    const std::pair<const char*, const char*> vectors[]{
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64Encode(std::string_view{plain}), encoded);
        EXPECT_EQ(Base64Decode(encoded), B(plain)) << encoded;
    }
    // The first three bytes split into the six-bit groups 0, 15, 47 and 63, written A, P, v and /.
    // The last two hold 16 bits, so their third group is filled with two zero bits and one =
    // follows.
    const Bytes all_bytes{0x00, 0xfb, 0xff, 0x3e, 0x3f};
    EXPECT_EQ(Base64Encode(all_bytes), "APv/Pj8=");
    EXPECT_EQ(Base64Decode("APv/Pj8="), all_bytes);
}

TEST(Base64Test, DecodesOnlyCanonicalPaddedText)
{
    // "Zg==" is the only text for "f": "Zh==" carries the same eight bits but has a set bit among
    // the four unused ones, so it is refused. The - and _ rows belong to the URL alphabet, which
    // is not accepted.
    for (const char* bad : {"Zh==", "Zg=", "Z===", "Zg", "Zm9v\n", "Zm-v", "Zm_v", "Zg=a", "====", "Zm9v Zg==", "Zm=v"}) {
        EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
    }
}

TEST(Base32Test, EncodesAndDecodesStandardVectors)
{
    const std::pair<const char*, const char*> vectors[]{
        {"", ""}, {"f", "my======"}, {"fo", "mzxq===="}, {"foo", "mzxw6==="},
        {"foob", "mzxw6yq="}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi======"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base32Encode(std::string_view{plain}), encoded);
        EXPECT_EQ(Base32Decode(encoded), B(plain)) << encoded;
        // Encoding writes lower case, but decoding takes either case.
        EXPECT_EQ(Base32Decode(ToUpperAscii(encoded)), B(plain)) << encoded;
    }
    // Without padding the text is shorter but Base32Decode no longer takes it: "my" is among the
    // refused texts below.
    EXPECT_EQ(Base32Encode(std::string_view{"f"}, false), "my");
    // 32 bytes are 256 bits; 51 digits of five bits hold 255, so a 52nd is needed for the last
    // one.
    EXPECT_EQ(Base32Encode(Bytes(32, 0xff), false).size(), 52U);
}

TEST(Base32Test, DecodesOnlyCanonicalText)
{
    // In "mz======" the two unused low bits of z are not zero. Three or six digits, as in
    // "mzx=====" and "mzxw6y==", match no whole number of bytes, and 0 and 1 are outside the
    // alphabet.
    for (const char* bad : {"my", "my=====", "mz======", "m=======", "========", "my====== ", "my0=====", "1y======",
                            "mzx=====", "mzxw6y=="}) {
        EXPECT_EQ(Base32Decode(bad), std::nullopt) << bad;
    }
}

TEST(WrapParagraphTest, BreaksAtSpacesAndIndentsContinuations)
{
    // "aaaa bbbb" takes 9 columns and another word would make 14, so the space before cccc becomes
    // a line feed plus the indent of 2.
    EXPECT_EQ(WrapParagraph("aaaa bbbb cccc", 10, 2), "aaaa bbbb\n  cccc");
    EXPECT_EQ(WrapParagraph("short", 10, 2), "short");
    // Existing line feeds are kept and end the indentation.
    EXPECT_EQ(WrapParagraph("aaaa\nbbbb cccc dddd", 10, 2), "aaaa\nbbbb cccc\n  dddd");
    // A word longer than the width stays whole on its own line.
    EXPECT_EQ(WrapParagraph("aaaaaaaaaaaaaa bb", 10, 0), "aaaaaaaaaaaaaa\nbb");
    EXPECT_EQ(WrapParagraph("aaaaaaaaaaaaaa", 10, 0), "aaaaaaaaaaaaaa");
    EXPECT_EQ(WrapParagraph("", 10, 0), "");
}

TEST(WrapParagraphDeathTest, WidthBelowIndentEndsProgram)
{
    // An indent wider than the line is a caller's error that ends the program; the pattern is
    // matched against the assertion text on stderr.
    EXPECT_DEATH(WrapParagraph("a", 2, 3), "width >= indent");
}

TEST(TextTest, AsciiCaseChangesKeepOtherBytes)
{
    // The two bytes after Z are one UTF-8 letter; changing either of them would corrupt it, so
    // only ASCII letters may change.
    EXPECT_EQ(ToLowerAscii("AbC-Z\xC3\x89"), "abc-z\xC3\x89");
    EXPECT_EQ(ToUpperAscii("aBc-z\xC3\xA9"), "ABC-Z\xC3\xA9");
    EXPECT_EQ(UppercaseFirstChar("hello"), "Hello");
    EXPECT_EQ(UppercaseFirstChar("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(UppercaseFirstChar(""), "");
}

TEST(TextTest, FilterSafeCharsKeepsRuleSet)
{
    EXPECT_EQ(FilterSafeChars("a b<c>(d)/e\x01\xC3\xA9"), "a bc(d)/e");
    EXPECT_EQ(FilterSafeChars("Name/1.0 (x)", USER_AGENT_COMMENT), "Name1.0 x");
    // Characters are dropped one by one without regard to path meaning: the slash and space go,
    // both points stay.
    EXPECT_EQ(FilterSafeChars("../wal let_1.dat", FILE_NAME), "..wallet_1.dat");
    EXPECT_EQ(FilterSafeChars("http://x/?a=b&c=%20#f \"q\"", URI_TEXT), "http://x/?a=b&c=%20#fq");
}

TEST(TextTest, FileNameSetIsAlphanumericsPointHyphenUnderscore)
{
    for (int c = 0; c < 256; ++c) {
        const bool expected{(c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '.' || c == '-' || c == '_'};
        EXPECT_EQ(!FilterSafeChars(std::string(1, char(c)), FILE_NAME).empty(), expected) << c;
    }
}

TEST(SplitHostAndPortTest, Cases)
{
    struct Case {
        const char* text;
        const char* host;
        uint16_t port; // 7 means left unchanged
        bool result;
    };
    // The host is written in every row, even on failure, where it is mostly the whole text.
    // "host:0" differs: it is split and port 0 stored, yet the result is false. Several colons
    // without brackets, as in "::1", are read as a bare host.
    const Case cases[]{
        {"1.2.3.4:8333", "1.2.3.4", 8333, true},
        {"[::1]:8333", "::1", 8333, true},
        {"::1", "::1", 7, true},
        {"[::1]", "::1", 7, true},
        {"host", "host", 7, true},
        {"host:0", "host", 0, false},
        {"host:abc", "host:abc", 7, false},
        {"host:65536", "host:65536", 7, false},
        {"host:+1", "host:+1", 7, false},
        {"host:", "host:", 7, false},
        {":1", "", 1, true},
        {"[::1]:", "[::1]:", 7, false},
        {"", "", 7, true},
    };
    for (const Case& c : cases) {
        uint16_t port{7};
        std::string host{"old"};
        EXPECT_EQ(SplitHostAndPort(c.text, port, host), c.result) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(RegexReplaceAllTest, ReplacesEveryMatch)
{
    std::string cmd{"notify %s and %s"};
    RegexReplaceAll(cmd, "%s", "abc");
    EXPECT_EQ(cmd, "notify abc and abc");
    std::string quoted{R"(a"b"c)"};
    // Only $ is special in the replacement, so the backslash goes in as it stands.
    RegexReplaceAll(quoted, "\"", "\\\"");
    EXPECT_EQ(quoted, R"(a\"b\"c)");
    std::string groups{"x1y2"};
    // Each match swaps its two groups and adds a dollar sign, which is written $$: "x1" becomes
    // "1x$" and "y2" becomes "2y$".
    RegexReplaceAll(groups, "([a-z])([0-9])", "$2$1$$");
    EXPECT_EQ(groups, "1x$2y$");
    std::string same{"abc"};
    // An empty pattern leaves the text alone, although as a regex it would match at every
    // position.
    RegexReplaceAll(same, "", "z");
    EXPECT_EQ(same, "abc");
    EXPECT_THROW(RegexReplaceAll(same, "(", "z"), std::regex_error);
}

TEST(PercentDecodeTest, DecodesOnlyValidEscapes)
{
    EXPECT_EQ(PercentDecode("a%20b"), "a b");
    EXPECT_EQ(PercentDecode("%2f%2F"), "//");
    EXPECT_EQ(PercentDecode("%2"), "%2");
    EXPECT_EQ(PercentDecode("%zz"), "%zz");
    EXPECT_EQ(PercentDecode("100%"), "100%");
    EXPECT_EQ(PercentDecode("a+b"), "a+b");
    // The first % has no two hex digits after it and stays; scanning resumes at the very next
    // character, so "%41" still becomes A.
    EXPECT_EQ(PercentDecode("%%41"), "%A");
    EXPECT_EQ(PercentDecode("%00"), std::string(1, '\0'));
}

TEST(ParseSizeWithUnitTest, Cases)
{
    // Case selects the base: upper-case units are powers of 1024, lower-case ones powers of 1000.
    // Text without a unit is scaled by the second argument.
    EXPECT_EQ(ParseSizeWithUnit("1K", 1), 1024U);
    EXPECT_EQ(ParseSizeWithUnit("1k", 1), 1000U);
    EXPECT_EQ(ParseSizeWithUnit("5", 1048576), 5242880U);
    EXPECT_EQ(ParseSizeWithUnit("2T", 1), 2ULL << 40);
    EXPECT_EQ(ParseSizeWithUnit("3g", 1), 3'000'000'000ULL);
    EXPECT_EQ(ParseSizeWithUnit("18446744073709551615", 1), std::numeric_limits<uint64_t>::max());
    // 18014398509481983 is 2^54 - 1, so times 1024 it is 2^64 - 1024 and fits. One more gives
    // exactly 2^64, which is refused below instead of wrapping to 0.
    EXPECT_EQ(ParseSizeWithUnit("18014398509481983K", 1), 18014398509481983ULL * 1024);
    for (const char* bad : {"", "K", "1x", "-1", "+1", " 1", "1 K", "1KK", "18446744073709551615K", "18014398509481984K"}) {
        EXPECT_EQ(ParseSizeWithUnit(bad, 1), std::nullopt) << bad;
    }
}

TEST(ParseScaledDecimalTest, ExactValuesWithinBound)
{
    // With 8 decimals the result is the value times 10^8, so "1000E-11" is 10^-8 and gives 1.
    // Surplus trailing zeros are harmless, and the largest magnitude is 10^18 - 1.
    const std::pair<const char*, int64_t> good[]{
        {"0.00000001", 1}, {"1e-8", 1}, {"1e+3", 100000000000}, {"-1.5", -150000000},
        {"9999999999.99999999", 999999999999999999}, {"-9999999999.99999999", -999999999999999999},
        {"0", 0}, {"-0", 0}, {"1.10000000000000000000", 110000000}, {"1000E-11", 1}, {"0.1E1", 100000000},
    };
    for (const auto& [text, expected] : good) {
        int64_t value{-42};
        EXPECT_TRUE(ParseScaledDecimal(text, 8, &value)) << text;
        EXPECT_EQ(value, expected) << text;
    }
    EXPECT_TRUE(ParseScaledDecimal("12", 0, nullptr));
    // Refused for three reasons: a value finer than the scale ("1e-9"), one beyond the bound
    // ("10000000000" scales to 10^18), or syntax such as a leading zero or a bare point. The
    // output must then keep its marker value.
    for (const char* bad : {"0.000000001", "10000000000", "01", ".5", "1.", "", "-", "+1", "1e", "1e+", "1 ",
                            " 1", "1e-9", "0x1", "1.5.5", "99999999999999999999999999999e-30",
                            "1e99999999999999999999"}) {
        int64_t value{-42};
        EXPECT_FALSE(ParseScaledDecimal(bad, 8, &value)) << bad;
        EXPECT_EQ(value, -42) << bad;
    }
}

TEST(ParseIntegerExactTest, WholeTextOnly)
{
    EXPECT_EQ(ParseIntegerExact<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ParseIntegerExact<uint64_t>("0"), 0U);
    EXPECT_EQ(ParseIntegerExact<uint32_t>("fF", 16), 255U);
    EXPECT_EQ(ParseIntegerExact<int32_t>("-5"), -5);
    // Nothing is clamped or wrapped: 2^64 and "-1" give nullopt, unlike the ParseLeadingInt
    // functions, which saturate.
    for (const char* bad : {"", "18446744073709551616", "-1", "+1", " 1", "1 ", "0x1", "1a"}) {
        EXPECT_EQ(ParseIntegerExact<uint64_t>(bad), std::nullopt) << bad;
    }
}

TEST(ParseLeadingIntTest, LenientAndSaturating)
{
    // Reading stops at the first character that does not fit, so "1e5" is 1, and text with no
    // leading number gives 0, which callers cannot tell from a real "0".
    const std::pair<const char*, int32_t> cases[]{
        {"  12abc ", 12}, {"+-5", 0}, {"-2147483649", std::numeric_limits<int32_t>::min()},
        {"2147483648", std::numeric_limits<int32_t>::max()}, {"x", 0}, {"", 0}, {"+7", 7}, {"-", 0},
        {"\v\f-3\n", -3}, {"1e5", 1}, {"--1", 0}, {"007", 7},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ParseLeadingInt32(text), expected) << text;
    }
    EXPECT_EQ(ParseLeadingInt64("9223372036854775808"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(ParseLeadingInt64(" -4294967296x"), -4294967296LL);
}

TEST(AmountTest, FormatKeepsTwoToEightDecimals)
{
    // Zeros are trimmed from eight decimals down to two: 10 is 0.00000010 and prints as
    // "0.0000001". The sign of -0.50 cannot come from its whole part, which is 0, and the smallest
    // int64_t has no positive counterpart, so plain negation would overflow.
    const std::pair<int64_t, const char*> cases[]{
        {0, "0.00"}, {100000000, "1.00"}, {123456789, "1.23456789"}, {-50000000, "-0.50"},
        {1, "0.00000001"}, {-1, "-0.00000001"}, {2100000000000000, "21000000.00"}, {10, "0.0000001"},
        {std::numeric_limits<int64_t>::min(), "-92233720368.54775808"},
    };
    for (const auto& [amount, text] : cases) {
        EXPECT_EQ(FormatAmount(amount), text) << amount;
    }
}

TEST(AmountTest, ParseAcceptsPlainDecimalsInRange)
{
    // Looser than ParseScaledDecimal: outer white space, leading zeros, ".5" and "1." are all
    // accepted.
    const std::pair<const char*, int64_t> good[]{
        {"1", 100000000}, {" 0.5 ", 50000000}, {"21000000", 2100000000000000}, {".5", 50000000},
        {"1.", 100000000}, {"0.00000001", 1}, {"\t1.23456789\n", 123456789}, {"0000000001", 100000000},
    };
    for (const auto& [text, expected] : good) {
        EXPECT_EQ(ParseAmount(text), expected) << text;
    }
    for (const char* bad : {"1.123456789", "1 0", "-1", "+1", "21000000.00000001", "12345678901", "", "  ",
                            "1e3", "0x1", "1.2.3", "1,5", "99999999999999999999"}) {
        EXPECT_EQ(ParseAmount(bad), std::nullopt) << bad;
    }
    // The explicit length keeps the embedded zero byte, which must not cut the text short to a
    // valid "1".
    EXPECT_EQ(ParseAmount(std::string("1\0", 2)), std::nullopt);
    // Every formatted amount in range parses back to itself.
    for (const int64_t amount : {int64_t{0}, int64_t{1}, int64_t{123456789}, int64_t{2100000000000000}}) {
        EXPECT_EQ(ParseAmount(FormatAmount(amount)), amount);
    }
}

} // namespace
