/*
 * Checks Bech32 and Bech32m decoding, encoding and error location. Rows from a data file drive the
 * decoder and the locator together, and the two must agree on which strings are good. Handmade
 * strings then fix the locator's messages and positions, and seeded random runs damage good
 * strings in one or two places or feed in noise.
 */
#include <bech32.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace bech32;

namespace {

struct VectorRow {
    Encoding encoding;
    bool valid;
    std::string text;
};

// Turns each \xNN in the data file into one byte, so the file can hold unprintable characters: the
// four characters \x7f become the single byte 0x7f. An escape cut short at the end of the text
// stays as written, while one without hex digits makes std::stoi throw.
std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            // Skips three characters; the loop's own increment passes the fourth.
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<VectorRow> LoadVectors()
{
    std::ifstream file{std::string{QUENDAL_TEST_DATA_DIR} + "/bech32.txt"};
    std::vector<VectorRow> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#' || line.starts_with("encoding")) continue;
        std::istringstream in{line};
        std::string enc, validity, text;
        std::getline(in, enc, '\t');
        std::getline(in, validity, '\t');
        std::getline(in, text, '\t');
        // Any encoding cell other than "bech32" counts as Bech32m, and any validity cell other
        // than "valid" as invalid.
        rows.push_back({enc == "bech32" ? Encoding::BECH32 : Encoding::BECH32M, validity == "valid", Unescape(text)});
    }
    return rows;
}

} // namespace

TEST(Bech32Test, PublishedChecksumStrings)
{
    const auto rows = LoadVectors();
    // A data file that cannot be opened yields no rows, and without this check the loop would then
    // pass having tested nothing.
    ASSERT_GT(rows.size(), 30U);
    for (const auto& row : rows) {
        const DecodeResult dec = Bech32Decode(row.text);
        if (row.valid) {
            ASSERT_EQ(dec.encoding, row.encoding) << row.text;
            std::string lower;
            // Uppercase strings decode too, but the encoder writes lowercase, so the text is
            // lowered before the comparison.
            for (char c : row.text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            EXPECT_EQ(Bech32Encode(dec.encoding, dec.hrp, dec.data), lower);
            EXPECT_EQ(Bech32LocateErrors(row.text).first, "");
            EXPECT_NE(dec.encoding, row.encoding == Encoding::BECH32 ? Encoding::BECH32M : Encoding::BECH32);
        } else {
            EXPECT_EQ(dec.encoding, Encoding::INVALID) << row.text;
            EXPECT_TRUE(dec.hrp.empty());
            EXPECT_TRUE(dec.data.empty());
            EXPECT_NE(Bech32LocateErrors(row.text).first, "") << row.text;
        }
    }
}

TEST(Bech32Test, CaseRules)
{
    EXPECT_EQ(Bech32Decode("A12UEL5L").hrp, "a");
    EXPECT_EQ(Bech32Decode("A12uEL5L").encoding, Encoding::INVALID);
    const auto [msg, pos] = Bech32LocateErrors("A12uEL5L");
    EXPECT_EQ(msg, "Invalid character or mixed case");
    // The 'A' settles on uppercase, so the first lowercase letter, at index 3, is the one
    // reported.
    EXPECT_EQ(pos, std::vector<int>{3});
}

TEST(Bech32Test, LocatorMessagesAndPositions)
{
    struct Case {
        std::string text;
        std::string message;
        std::vector<int> positions;
    };
    const std::string good_m{Bech32Encode(Encoding::BECH32M, "zvk", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
    // Positions count from zero. A string of 91 characters is reported at 90, the first index past
    // the limit, and "abc1qqqqq" at its separator, which has only five characters after it. The
    // split literal in the \x7f row keeps the following 1 out of the hex escape.
    const std::vector<Case> cases{
        {std::string(91, 'q'), "Bech32 string too long", {90}},
        {"abc\x7f" "1qqqqqq", "Invalid character or mixed case", {3}},
        {"ab c1qqqqqq", "Invalid character or mixed case", {2}},
        {"qqqqqqqqqq", "Missing separator", {}},
        {"abc1qqqqq", "Invalid separator position", {3}},
        {"1qqqqqqq", "Invalid separator position", {0}},
        {"abc1qqbqqq", "Invalid Base 32 character", {6}},
        {"abc1qqqiqq", "Invalid Base 32 character", {7}},
        {"abc1qoqqqq", "Invalid Base 32 character", {5}},
    };
    for (const auto& c : cases) {
        const auto [msg, pos] = Bech32LocateErrors(c.text);
        EXPECT_EQ(msg, c.message) << c.text;
        EXPECT_EQ(pos, c.positions) << c.text;
    }
    // Exactly six characters after the separator pass the position rule.
    EXPECT_NE(Bech32LocateErrors("abc1qqqqqq").first, "Invalid separator position");
    EXPECT_EQ(Bech32LocateErrors(good_m).first, "");
}

TEST(Bech32Test, LocatesOneAndTwoWrongCharacters)
{
    std::mt19937 rng{42};
    const char* charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    for (const Encoding enc : {Encoding::BECH32, Encoding::BECH32M}) {
        for (int round = 0; round < 50; ++round) {
            // With "zvk", the separator and six checksum characters, 20 to 49 values make 30 to 59
            // characters, well under the length limit.
            std::vector<uint8_t> values(20 + rng() % 30);
            for (auto& v : values) v = rng() % 32;
            const std::string good{Bech32Encode(enc, "zvk", values)};
            const std::string expected_msg{enc == Encoding::BECH32M ? "Invalid Bech32m checksum" : "Invalid Bech32 checksum"};

            std::string one{good};
            // Index 4 is the first character after "zvk1", so the damage falls in the data or the
            // checksum and leaves the prefix and separator whole.
            const int p = 4 + static_cast<int>(rng() % (good.size() - 4));
            one[p] = one[p] == 'q' ? 'p' : 'q';
            auto [msg1, pos1] = Bech32LocateErrors(one);
            EXPECT_EQ(msg1, expected_msg);
            EXPECT_EQ(pos1, std::vector<int>{p});

            std::string two{good};
            int a = 4 + static_cast<int>(rng() % (good.size() - 4));
            int b = 4 + static_cast<int>(rng() % (good.size() - 4));
            // Equal positions would give one error at most, so such a round ends after its
            // single-error check.
            if (a == b) continue;
            // Moves 1 to 31 places round the 32-character set, so the result always differs: from
            // 'q' at 0, a draw of 30 lands on 'l' at 31.
            two[a] = charset[(std::string_view{charset}.find(two[a]) + 1 + rng() % 31) % 32];
            two[b] = charset[(std::string_view{charset}.find(two[b]) + 1 + rng() % 31) % 32];
            auto [msg2, pos2] = Bech32LocateErrors(two);
            EXPECT_EQ(msg2, expected_msg) << two;
            // The locator reports positions in ascending order, whichever was drawn first.
            EXPECT_EQ(pos2, (std::vector<int>{std::min(a, b), std::max(a, b)})) << two;
        }
    }
}

TEST(Bech32Test, RandomTextNeverCrashes)
{
    std::mt19937 rng{3};
    const std::string alphabet{"qpzry9x8gf2tvdw0s3jn54khce6mua7l1QPZbio \x7f"};
    for (int i = 0; i < 3000; ++i) {
        std::string text(rng() % 100, 'q');
        // Mostly near-valid characters, including the separator, uppercase letters and some
        // outside the set, so that texts get past the first checks more often than pure noise
        // would.
        for (char& c : text) c = (rng() % 4 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
        const auto dec = Bech32Decode(text);
        const auto [msg, pos] = Bech32LocateErrors(text);
        EXPECT_EQ(dec.encoding != Encoding::INVALID, msg.empty()) << text;
        // For an empty text the bound becomes 1, which allows a reported position of 0.
        for (int p : pos) EXPECT_LT(static_cast<size_t>(p), std::max<size_t>(text.size(), 1));
    }
}
