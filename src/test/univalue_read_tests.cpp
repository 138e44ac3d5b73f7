/*
 * Exercises the JSON reader at two levels: whole documents through parse_json, and single tokens
 * through ReadJsonToken. Tables of good and bad texts pin the grammar, the depth limit, numbers,
 * escapes and UTF-8 checks, and further tests look at the values built. A final loop feeds random
 * and damaged texts to the fuzz target, which must cope with all of them.
 */
#include <univalue/univalue.h>

#include <test/fuzz/fuzz.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

bool Parses(std::string_view text)
{
    UniValue v;
    return v.parse_json(text);
}

// A failed parse is recorded with its text but does not stop the test; the value is returned all
// the same.
UniValue Parse(std::string_view text)
{
    UniValue v;
    EXPECT_TRUE(v.parse_json(text)) << text;
    return v;
}

// Decodes the string token of text; nullopt when the token is not a string.
std::optional<std::string> StringToken(std::string_view text)
{
    std::string out;
    size_t consumed{0};
    // Reads just one token and ignores what follows it, so string decoding is tested apart from
    // document structure.
    if (ReadJsonToken(out, consumed, text.data(), text.data() + text.size()) != JsonToken::String) return std::nullopt;
    return out;
}

TEST(JsonReadTest, LoneScalarsParseWithSurroundingWhiteSpace)
{
    EXPECT_EQ(Parse(" 12 ").raw_text(), "12");
    EXPECT_EQ(Parse("\t\"s\"\r\n").get_str(), "s");
    EXPECT_TRUE(Parse("true").as_bool());
    EXPECT_FALSE(Parse("false").as_bool());
    EXPECT_TRUE(Parse(" null").is_null());
    EXPECT_FALSE(Parses(""));
    EXPECT_FALSE(Parses(" \t\r\n"));
    // Only the four JSON white-space characters count.
    EXPECT_FALSE(Parses("\f1"));
    EXPECT_FALSE(Parses("1\v"));
}

TEST(JsonReadTest, RefusesMalformedStructure)
{
    for (const char* good : {"[1,2]", "[]", "{}", "{\"a\":1,\"b\":[true,null]}", "[[],{}]", " [ 1 , { \"x\" : \"y\" } ] "}) {
        EXPECT_TRUE(Parses(good)) << good;
    }
    // Covers stray and missing commas or colons, mismatched and unclosed brackets, non-string
    // keys, text after the end, and misspelt or joined literals.
    for (const char* bad : {
             "[1,2,]", "[,1]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\"}", "{\"a\":}", "{\"a\":1 \"b\":2}",
             "{\"a\":1}x", "{\"a\":1}}", "1 2", "[1]]", "[1}", "{\"a\":1]", "[", "{", "{\"a\":1", "]", "}",
             ":", ",", "[:]", "{1:2}", "{,}", "[,]", "{\"a\"::1}", "[1:2]", "{\"a\":1:2}", "[\"a\":1]",
             "nul", "truex", "[1true]", "[1,,2]", "{\"a\",1}", "\"abc", "[\"a]", "{\"a\":1,,\"b\":2}"}) {
        EXPECT_FALSE(Parses(bad)) << bad;
    }
}

TEST(JsonReadTest, DepthLimitIs512)
{
    // The text is balanced for any n, so depth alone can make it fail.
    const auto nested{[](size_t n) { return std::string(n, '[') + std::string(n, ']'); }};
    EXPECT_TRUE(Parses(nested(JSON_MAX_DEPTH)));
    EXPECT_FALSE(Parses(nested(JSON_MAX_DEPTH + 1)));
    std::string objects;
    // Objects count towards the same limit as arrays: 513 levels are refused although each one is
    // closed.
    for (size_t i = 0; i < JSON_MAX_DEPTH + 1; ++i) objects += "{\"a\":";
    objects += "1" + std::string(JSON_MAX_DEPTH + 1, '}');
    EXPECT_FALSE(Parses(objects));
    // Far deeper input costs heap, not call depth, and still fails cleanly.
    EXPECT_FALSE(Parses(std::string(1'000'000, '[')));
}

TEST(JsonReadTest, NumberTokens)
{
    for (const char* good : {"-0", "0.5", "1E+2", "-12.5e-3", "0e0", "123456789012345678901234567890"}) {
        const UniValue v{Parse(good)};
        EXPECT_TRUE(v.is_number()) << good;
        // The number's text is kept as written, so 30 digits survive although no 64-bit integer
        // could hold them.
        EXPECT_EQ(v.raw_text(), good);
    }
    for (const char* bad : {"01", "1.", ".5", "+1", "-x", "-", "1e", "1e+", "-01", "1.e5", "0x10"}) {
        EXPECT_FALSE(Parses(bad)) << bad;
    }
}

TEST(JsonReadTest, EscapesAndSurrogatePairsBecomeUtf8)
{
    EXPECT_EQ(StringToken("\"\\u00e9\""), "\xC3\xA9");
    EXPECT_EQ(StringToken("\"\\u00E9\""), "\xC3\xA9");
    // The halves d83d and de00 combine to 0x10000 + 0x3d * 0x400 + 0x200 = U+1F600, which takes
    // four bytes in UTF-8.
    EXPECT_EQ(StringToken("\"\\ud83d\\ude00\""), "\xF0\x9F\x98\x80");
    EXPECT_EQ(StringToken(R"("\"\\\/\b\f\n\r\t")"), "\"\\/\b\f\n\r\t");
    // The expected value needs an explicit length, since a plain literal would end at the zero
    // byte and compare as empty.
    EXPECT_EQ(StringToken("\"\\u0000\""), std::string(1, '\0'));
    // A high half must be followed directly by a low half: alone, before another high half or
    // before an ordinary character it is refused, and so is a low half alone. The rest are
    // unknown, short, non-hex or unterminated escapes.
    for (const char* bad : {"\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\ud83d\\ud83d\\ude00\"",
                            "\"\\ud83dA\\ude00\"", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\", "\"\\u0041"}) {
        EXPECT_EQ(StringToken(bad), std::nullopt) << bad;
    }
}

TEST(JsonReadTest, RawUtf8IsCheckedForStructure)
{
    EXPECT_EQ(StringToken("\"\xC3\xA9\""), "\xC3\xA9");
    EXPECT_EQ(StringToken("\"\xF0\x9F\x98\x80\""), "\xF0\x9F\x98\x80");
    // A surrogate pair written directly in UTF-8 pairs up like escaped halves.
    EXPECT_EQ(StringToken("\"\xED\xA0\xBD\xED\xB8\x80\""), "\xF0\x9F\x98\x80");
    // These are a lead byte without its followers, a lone continuation byte, a lead byte outside
    // UTF-8, and sequences cut short by the closing quote, a letter or an escape.
    for (const char* bad : {"\"\xE9\"", "\"\x80\"", "\"\xF8\x80\x80\x80\x80\"", "\"\xC3\"", "\"\xC3\x41\"",
                            "\"\xE2\x82\"", "\"\xC3\\u0041\""}) {
        EXPECT_EQ(StringToken(bad), std::nullopt) << bad;
    }
}

TEST(JsonReadTest, RefusesOverLongFormsAndCodePointsBeyondUnicode)
{
    // The shortest and longest code point of each sequence length stay valid.
    for (const char* good : {"\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
                             "\xF4\x8F\xBF\xBF"}) {
        EXPECT_EQ(StringToken("\"" + std::string{good} + "\""), good) << good;
    }
    // Over-long forms of "/" and "i", then U+110000 and the largest four-byte value.
    for (const char* bad : {"\xC0\xAF", "\xC1\xA9", "\xE0\x80\xAF", "\xE0\x9F\xBF", "\xF0\x80\x80\xAF",
                            "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF"}) {
        EXPECT_EQ(StringToken("\"" + std::string{bad} + "\""), std::nullopt) << bad;
        // The same bytes must also fail inside a string of a whole document, not just as a lone
        // token.
        EXPECT_FALSE(Parses("{\"method\":\"a" + std::string{bad} + "b\"}")) << bad;
    }
}

TEST(JsonReadTest, ControlCharactersMustBeEscaped)
{
    EXPECT_FALSE(Parses("\"a\tb\""));
    // The length of 5 is given so that the raw zero byte in the middle does not end the text.
    EXPECT_FALSE(Parses(std::string("\"a\0b\"", 5)));
    EXPECT_EQ(Parse("\"a\\tb\"").get_str(), "a\tb");
    // 0x7F lies above the range that must be escaped, which ends at 0x1F, so it may stand raw.
    EXPECT_EQ(Parse("\"\x7F\"").get_str(), "\x7F");
}

TEST(JsonReadTest, RepeatedKeysAreKeptInOrder)
{
    const UniValue v{Parse(R"({"a":1,"b":2,"a":3})")};
    EXPECT_EQ(v.member_names(), (std::vector<std::string>{"a", "b", "a"}));
    // Lookup by name finds the first "a"; the later one with value 3 is reachable only by
    // position.
    EXPECT_EQ(v.find_member("a").AsInteger<int32_t>(), 1);
    EXPECT_EQ(v.at_index(2).AsInteger<int32_t>(), 3);
}

TEST(JsonReadTest, BuildsNestedValues)
{
    const UniValue v{Parse(R"({"list":[1,"two",{"three":[]}],"empty":{},"t":true})")};
    ASSERT_TRUE(v.is_object());
    const UniValue& list{v.find_member("list")};
    ASSERT_EQ(list.element_count(), 3U);
    EXPECT_EQ(list.at_index(1).get_str(), "two");
    EXPECT_TRUE(list.at_index(2).find_member("three").is_array());
    EXPECT_TRUE(v.find_member("empty").is_object());
    EXPECT_TRUE(v.find_member("t").as_bool());
}

TEST(JsonReadTest, TokenConsumedCountsWhiteSpaceAndToken)
{
    std::string text{"  true ,"};
    std::string token;
    size_t consumed{0};
    EXPECT_EQ(ReadJsonToken(token, consumed, text.data(), text.data() + text.size()), JsonToken::True);
    // Two spaces and four letters make 6. The space and comma after the token stay unread for the
    // next call.
    EXPECT_EQ(consumed, 6U);
    text = " -1.5e3]";
    EXPECT_EQ(ReadJsonToken(token, consumed, text.data(), text.data() + text.size()), JsonToken::Number);
    EXPECT_EQ(token, "-1.5e3");
    // One space and six characters make 7; the bracket ends the number without being consumed.
    EXPECT_EQ(consumed, 7U);
    text = "   ";
    EXPECT_EQ(ReadJsonToken(token, consumed, text.data(), text.data() + text.size()), JsonToken::None);
    // The text of the previous number must not linger in the reused string.
    EXPECT_TRUE(token.empty());
}

// Random bytes and mutations of valid documents must give a value or a
// failure, never a crash or a hang.
TEST(JsonReadTest, FuzzedInputNeverCrashes)
{
    // The fixed seed makes each run try the same texts, so a failure can be repeated.
    std::mt19937_64 rng{20261218};
    const std::string seeds[]{
        R"({"a":[1,2.5e-3,"x\u00e9\ud83d\ude00",true,false,null],"b":{"c":{}}})",
        R"([[[[["deep"]]]],{"k":"v","k":-0}])",
        "\"\xC3\xA9\\n\\\"\"",
    };
    // Mostly characters that mean something in JSON, plus a few UTF-8 lead and continuation bytes,
    // so random texts get past the first token more often than pure noise does.
    const char alphabet[]{"{}[]:,\"\\/-+.0123456789eEntrufalsbx \t\r\n\xC3\xA9\xED\xF0"};
    size_t accepted{0};
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        // Of every four rounds, one uses arbitrary bytes, one uses characters from the alphabet,
        // and the two odd ones damage a valid seed. The alphabet's size is reduced by one to leave
        // out its terminating zero.
        if (i % 2 == 0) {
            const size_t len{rng() % 64};
            for (size_t j = 0; j < len; ++j) {
                text.push_back(i % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % (sizeof(alphabet) - 1)]);
            }
        } else {
            text = seeds[rng() % std::size(seeds)];
            const int edits{1 + static_cast<int>(rng() % 4)};
            // The check for empty text protects the modulo below from a zero divisor, as an edit
            // may erase characters.
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const size_t pos{rng() % text.size()};
                switch (rng() % 3) {
                case 0: text[pos] = static_cast<char>(rng()); break;
                case 1: text.erase(pos, 1); break;
                default: text.insert(pos, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
                }
            }
        }
        // The fuzz target's body: whatever was accepted writes out and reads back the same.
        if (fuzz::Json({reinterpret_cast<const uint8_t*>(text.data()), text.size()})) ++accepted;
    }
    // If every text were refused, the loop would pass without once testing the write and read-back
    // path.
    EXPECT_GT(accepted, 0U);
}

} // namespace
