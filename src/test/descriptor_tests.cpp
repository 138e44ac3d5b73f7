/*
 * Tests output descriptors end to end: parsing text into Descriptor objects, expanding them to
 * scripts, writing them back in public, private and normalized form, and inferring them from
 * scripts. Parse() collects the descriptors, the private keys found in the text and the error;
 * ScriptsAt() then expands one position with those keys. Further tests cover the key cache that
 * replaces private keys, the miniscript reader and its sanity rules, size estimates compared with
 * dummy signatures, and musig aggregates. Besides fixed tables, vectors from a data file and
 * generated or damaged texts are run through the same paths, so a change in one form of output
 * tends to show in several tests.
 */
#include <chainparams.h>
#include <core_io.h>
#include <univalue/univalue.h>
#include <chainparamsbase.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/descriptor_keys.h>
#include <script/miniscript.h>
#include <script/script_template.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <test/util/key_context.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* XPUB_A = "xpub6ERApfZwUNrhLCkDtcHTcxd75RbzS1ed54G1LkBUHQVHQKqhMkhgbmJbZRkrgZw4koxb5JaHWkY4ALHY2grBGRjaDMzQLcgJvLJuZZvRcEL";
constexpr const char* XPUB_B = "xpub68NZiKmJWnxxS6aaHmn81bvJeTESw724CRDs6HbuccFQN9Ku14VQrADWgqbhhTHBaohPX4CjNLf9fq9MYo6oDaPPLPxSb7gwQN3ih19Zm4Y";
constexpr const char* XPRV_A = "xprvA1RpRA33e1JQ7ifknakTFpgNXPmW2YvmhqLQYMmrj4xJXXWYpDPS3xz7iAxn8L39njGVyuoseXzU6rcxFLJ8HFsTjSyQbLYnMpCqE2VbFWc";
constexpr const char* XPRV_B = "xprv9uPDJpEQgRQfDcW7BkF7eTya6RPxXeJCqCJGHuCJ4GiRVLzkTXBAJMu2qaMWPrS7AANYqdq6vcBcBUdJCVVFceUvJFjaPdGZ2y9WACViL4L";
constexpr const char* XPRV_ROOT = "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPqm55Qn3LqFtT2emdEXVYsCzC2U";
constexpr const char* WIF_C = "PmM5K1ENaMZCHUERvhPY45Zit7Pnu5HbtYUeKYGZjzpvW8kv9m9R";
constexpr const char* PUB_C = "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
constexpr const char* PUB_D = "0260b2003c386519fc9eadf2b5cf124dd8eea4c4e68d5e154050a9346ea98ce600";
constexpr const char* PUB_E = "03dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";
constexpr const char* PUB_F = "023590a94e768f8e1815c2f24b4d80a8e3149316c3518ce7b7ad338368d038ca66";
// The same point as PUB_C with both coordinates written out: the digits after the 04 prefix are
// those after PUB_C's 03, and the odd last digit fits that prefix.
constexpr const char* PUB_UNCOMP = "04a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd5b8dec5235a0fa8722476c7709c02559e3aa73aa03918ba2d492eea75abea235";

// The static set-up hides the one of the base class, which therefore has to be called by hand. The
// main chain is selected afterwards, since addresses, WIF keys and extended keys are read and
// written with the selected chain's prefixes.
class DescriptorTest : public test::KeyContextTest
{
protected:
    static void SetUpTestSuite()
    {
        test::KeyContextTest::SetUpTestSuite();
        SelectChainParams(ChainKind::MAIN);
    }
};

// Takes up to four pieces as std::string, so that the char pointer constants above can be joined
// without converting each of them; adding two such pointers with + would not compile.
std::string S(const std::string& a, const std::string& b = "", const std::string& c = "", const std::string& d = "")
{
    return a + b + c + d;
}

// Without a '#' the search gives npos and substr() returns the whole text, so this also works on
// text that has no checksum.
std::string NoChecksum(const std::string& text) { return text.substr(0, text.find('#')); }

// The outcome of one parse. A multipath text gives one descriptor per alternative, a refused one
// gives an empty list and a reason in error. The private keys written in the text end up in keys
// and not in the public text form.
struct Parsed {
    std::vector<std::unique_ptr<Descriptor>> descs;
    FlatSigningProvider keys;
    std::string error;
};

Parsed Parse(const std::string& text, bool require_checksum = false)
{
    Parsed p;
    p.descs = ParseDescriptorString(text, p.keys, p.error, require_checksum);
    return p;
}

// Records a test failure when the text is accepted after all, then returns the error, which would
// be empty in that case.
std::string ParseError(const std::string& text)
{
    Parsed p = Parse(text);
    EXPECT_TRUE(p.descs.empty()) << text;
    return p.error;
}

// Returns the scripts of one position in hex. A failed expansion gives the single entry "<fail>",
// which no hex text can equal, so callers can compare for success as well as for failure. When a
// cache is passed, the expansion adds the extended public keys it derived to it.
std::vector<std::string> ScriptsAt(const Descriptor& d, int pos, const SigningProvider& keys, DescriptorCache* cache = nullptr)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!d.ExpandAt(pos, keys, scripts, out, cache)) return {"<fail>"};
    std::vector<std::string> hex;
    for (const auto& s : scripts) hex.push_back(BytesToHex(std::span<const uint8_t>{s.data(), s.size()}));
    return hex;
}

std::string Join(const std::vector<std::string>& v, const std::string& sep)
{
    std::string r;
    for (size_t i = 0; i < v.size(); ++i) r += (i ? sep : "") + v[i];
    return r;
}

// Keeps empty pieces, so n separators give n + 1 pieces: "a | b" split by " | " gives "a" and "b",
// and an empty text gives one empty piece. Columns of the vector file keep their places that way
// even when one is blank.
std::vector<std::string> SplitBy(const std::string& s, const std::string& sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t at = s.find(sep, start);
        // At the last piece `at` is npos and the count wraps to a huge number, which substr() cuts
        // down to the rest of the text.
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + sep.size();
    }
    return out;
}

struct VectorRow {
    std::string kind, text, expected, note;
};

// Reads tab-separated rows and takes columns 1 to 4; column 0 is not used. Blank lines, lines
// starting with '#' and lines with fewer than five columns are passed over. A file that cannot be
// opened gives an empty list rather than an error, so a caller that depends on the rows has to
// check their number.
std::vector<VectorRow> LoadVectors()
{
    std::ifstream file{std::string{QUENDAL_TEST_DATA_DIR} + "/descriptors.txt"};
    std::vector<VectorRow> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto cols = SplitBy(line, "\t");
        if (cols.size() < 5) continue;
        rows.push_back({cols[1], cols[2], cols[3], cols[4]});
    }
    return rows;
}

/** A key expression alone is tried where its function allows it. */
std::string AroundKey(const std::string& key) { return "pk(" + key + ")"; }

} // namespace

TEST_F(DescriptorTest, StandardVectorsParseExpandAndFail)
{
    const auto rows = LoadVectors();
    // Guards against a missing or cut-off data file, with which the loop below would pass without
    // testing anything.
    ASSERT_GT(rows.size(), 150U);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind + " " + row.text);
        if (row.kind == "checksum-valid" || row.kind == "checksum-invalid") {
            Parsed p = Parse(row.text);
            // The kind says whether parsing must succeed. On refusal there must also be a reason,
            // so an empty result with an empty error counts as a failure.
            EXPECT_EQ(!p.descs.empty(), row.kind == "checksum-valid");
            if (p.descs.empty()) {
                EXPECT_FALSE(p.error.empty());
            }
        } else if (row.kind == "key-valid") {
            Parsed p = Parse(AroundKey(row.text));
            ASSERT_EQ(p.descs.size(), 1U) << p.error;
        } else if (row.kind == "key-invalid") {
            EXPECT_FALSE(ParseError(AroundKey(row.text)).empty());
        } else if (row.kind == "desc-valid") {
            Parsed p = Parse(row.text);
            ASSERT_EQ(p.descs.size(), 1U) << p.error;
            // Some rows give no scripts; for these it is enough that the text parses.
            if (row.expected.empty()) continue;
            // The expected column lists positions separated by " | ", starting at position 0, and
            // the scripts of one position separated by single spaces, which is the form Join()
            // builds.
            const auto positions = SplitBy(row.expected, " | ");
            for (size_t pos = 0; pos < positions.size(); ++pos) {
                EXPECT_EQ(Join(ScriptsAt(*p.descs[0], pos, p.keys), " "), positions[pos]) << "position " << pos;
            }
            // A row with one position may be unranged. Several positions, or a descriptor that
            // reports ranged keys, must agree that it is ranged.
            if (positions.size() == 1 && !p.descs[0]->HasRangedKeys()) continue;
            EXPECT_TRUE(p.descs[0]->HasRangedKeys());
        } else if (row.kind == "desc-invalid" || row.kind == "multipath-invalid") {
            EXPECT_FALSE(ParseError(row.text).empty());
        } else if (row.kind == "multipath-valid") {
            Parsed p = Parse(row.text);
            const auto expected = SplitBy(row.expected, " | ");
            ASSERT_EQ(p.descs.size(), expected.size()) << p.error;
            for (size_t i = 0; i < expected.size(); ++i) {
                std::string text = p.descs[i]->ToText();
                // Rows written with private keys expect private text back. Where the text held no
                // private key the public text from the line before is compared.
                if (!p.keys.keys.empty()) p.descs[i]->ToPrivateText(p.keys, text);
                EXPECT_EQ(NoChecksum(text), expected[i]);
            }
        } else {
            // Makes a new or misspelt kind in the data file visible instead of skipping its rows.
            ADD_FAILURE() << "unknown kind";
        }
    }
}

TEST_F(DescriptorTest, ChecksumRules)
{
    const struct {
        std::string text;
        bool require;
        std::string error; // empty: accepted
    } cases[] = {
        {"raw(deadbeef)#89f8spxm", true, ""},
        {"raw(deadbeef)", false, ""},
        {"raw(deadbeef)", true, "Missing checksum"},
        {"raw(deadbeef)#", false, "Expected 8 character checksum, not 0 characters"},
        {"raw(deadbeef)#89f8spx", false, "Expected 8 character checksum, not 7 characters"},
        {"raw(deadbeef)#89f8spxm#", false, "Multiple '#' symbols"},
        {"raw(deadbeef)##9f8spxm", false, "Multiple '#' symbols"},
        {"raw(deadbeef)#89F8SPXM", false, "Provided checksum '89F8SPXM' does not match computed checksum '89f8spxm'"},
        {"raw(dead\tbeef)#89f8spxm", false, "Invalid characters in payload"},
        {"raw(dead\xc3\x9c)#12345678", false, "Invalid characters in payload"},
    };
    for (const auto& c : cases) {
        // The check narrows this span to the part before the '#'. That happens on success alone:
        // after a refusal the caller must still see the whole text, which the last comparison in
        // the loop verifies.
        std::span<const char> sp{c.text};
        std::string error;
        const bool ok = CheckDescriptorChecksum(sp, c.require, error);
        EXPECT_EQ(ok, c.error.empty()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        const std::string rest(sp.begin(), sp.end());
        EXPECT_EQ(rest, ok ? "raw(deadbeef)" : c.text);
    }
    // A tab is outside the characters a checksum covers, so no checksum can be computed and the
    // result is empty.
    EXPECT_EQ(ExtractDescriptorChecksum("raw(de\tadbeef)"), "");
    EXPECT_EQ(ExtractDescriptorChecksum("raw(deadbeef)"), "89f8spxm");
    // Not a meaningful descriptor, and it need not be: computing and checking a checksum looks at
    // the characters and does not parse functions or keys. The text mixes brackets, quotes, a
    // backslash and a space to reach the less usual characters.
    const std::string text = "wsh(multi(1,[deadbeef/0h]xpub/*,{} !~`\"\\))";
    std::string with = AppendDescriptorChecksum(text);
    std::span<const char> sp{with};
    std::string error;
    ASSERT_TRUE(CheckDescriptorChecksum(sp, true, error)) << error;
    EXPECT_EQ(std::string(sp.begin(), sp.end()), text);
}

TEST_F(DescriptorTest, KeyExpressionErrors)
{
    const std::string x = XPUB_A;
    // Each message starts with the function around the key, and a fault inside an aggregate
    // carries both names, as in "tr(): musig():". Hardened steps are reported by their full
    // number: 1h is 1 + 2147483648 = 2147483649. For the same reason a plain 2147483648 is out of
    // range. Only h and ' mark a hardened step, so "1H" is read as a bad number.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"pk(" + x + "/<0;1>/<2;3>)", "pk(): Multiple multipath key path specifiers found"},
        {"pk(" + x + "/<0>)", "pk(): Multipath key path specifiers must have at least two items"},
        {"pk(" + x + "/<1;1>)", "pk(): Duplicated key path value 1 in multipath specifier"},
        {"pk(" + x + "/<1h;1h>)", "pk(): Duplicated key path value 2147483649 in multipath specifier"},
        {"pk(" + x + "/<1;x>)", "pk(): Key path value 'x' is not a valid uint32"},
        {"pk([deadbeef/<0;1>]" + x + ")", "pk(): Key path value '<0;1>' specifies multipath in a section where multipath is not allowed"},
        {"pk(" + x + "/*/0)", "pk(): Key path value '*' is not a valid uint32"},
        {"pk(" + x + "/2147483648)", "pk(): Key path value 2147483648 is out of range"},
        {"pk(" + x + "/-1)", "pk(): Key path value '-1' is not a valid uint32"},
        {"pk(" + x + "/+1)", "pk(): Key path value '+1' is not a valid uint32"},
        {"pk(" + x + "/1H)", "pk(): Key path value '1H' is not a valid uint32"},
        {"pk([deadbee]" + x + ")", "pk(): Fingerprint is not 4 bytes (7 characters instead of 8 characters)"},
        {"pk([deadbeef0]" + x + ")", "pk(): Fingerprint is not 4 bytes (9 characters instead of 8 characters)"},
        {"pk([deadbeeg]" + x + ")", "pk(): Fingerprint 'deadbeeg' is not hex"},
        {"pk(a[deadbeef]" + x + ")", "pk(): Key origin start '[ character expected but not found, got 'a' instead"},
        {"pk(]" + x + ")", "pk(): Key origin start '[ character expected but not found, got ']' instead"},
        {"pk([a]b]c)", "pk(): Multiple ']' characters found for a single pubkey"},
        {"pk( " + std::string(PUB_C) + ")", "pk(): Key ' " + std::string(PUB_C) + "' is invalid due to whitespace"},
        {"pk()", "pk(): No key provided"},
        {"wsh(pk(" + std::string(PUB_UNCOMP) + "))", "pk(): Uncompressed keys are not allowed"},
        {"wpkh(" + std::string(PUB_UNCOMP) + ")", "wpkh(): Uncompressed keys are not allowed"},
        {"tr(" + std::string(PUB_UNCOMP) + ")", "tr(): Uncompressed keys are not allowed"},
        {"pk(06" + std::string(PUB_UNCOMP).substr(2) + ")", "pk(): Hybrid public keys are not allowed"},
        {"pk(a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd)",
         "pk(): Pubkey 'a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd' is invalid"},
        {"pk(notakey)", "pk(): key 'notakey' is not valid"},
        {"pk(musig(" + std::string(PUB_C) + "," + PUB_D + "))", "pk(): musig() is only allowed in tr() and rawtr()"},
        {"tr(musig(" + std::string(PUB_C) + "," + PUB_D + ")/0)",
         "tr(): musig(): derivation requires all participants to be xpubs or xprvs"},
        {"tr(musig(" + x + "/*," + XPUB_B + ")/0)",
         "tr(): musig(): Cannot have ranged participant keys if musig() also has derivation"},
        {"tr(musig(" + x + "," + XPUB_B + ")/0h)", "tr(): musig(): cannot have hardened derivation steps"},
        {"tr(musig(" + x + "," + XPUB_B + ")/*h)", "tr(): musig(): Cannot have hardened child derivation"},
        {"tr(musig(musig(" + std::string(PUB_C) + "," + PUB_D + ")," + PUB_E + "))",
         "tr(): musig(): musig() is only allowed in tr() and rawtr()"},
        {"tr(musig())", "tr(): musig(): Must contain key expressions"},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseError(c.text), c.error) << c.text;
}

TEST_F(DescriptorTest, KeyExpressionContextsAndIndexes)
{
    // Dropping the two prefix digits of a compressed key leaves the 64 digits of its x coordinate.
    const std::string xonly = std::string(PUB_C).substr(2);
    // A 64-digit key is x-only only inside tr(); a WIF key there becomes x-only too.
    EXPECT_EQ(ParseError("pk(" + xonly + ")"), "pk(): Pubkey '" + xonly + "' is invalid");
    // The internal key is given x-only and the leaf key with its prefix. Both must come back the
    // way they were written, so the parser has to remember which form it read.
    Parsed tr_hex = Parse("tr(" + xonly + ",pk(" + PUB_C + "))");
    ASSERT_EQ(tr_hex.descs.size(), 1U) << tr_hex.error;
    EXPECT_EQ(NoChecksum(tr_hex.descs[0]->ToText()), "tr(" + xonly + ",pk(" + PUB_C + "))");
    Parsed tr_wif = Parse(S("tr(", WIF_C, ")"));
    ASSERT_EQ(tr_wif.descs.size(), 1U);
    EXPECT_EQ(NoChecksum(tr_wif.descs[0]->ToText()), "tr(" + xonly + ")");
    // Uncompressed keys are accepted in plain P2SH, while wsh(), wpkh() and tr() refuse them, as
    // the table of key errors shows.
    EXPECT_EQ(Parse(S("sh(pk(", PUB_UNCOMP, "))")).descs.size(), 1U);

    // musig participants take n and n+1, the aggregate n+2, the next key n+3.
    Parsed mu = Parse(S("tr(", PUB_F, ",{pk(musig(", XPUB_A) + "," + XPUB_B + ")/*),pk(" + PUB_E + ")})");
    ASSERT_EQ(mu.descs.size(), 1U) << mu.error;
    // Counted through: PUB_F takes 0, the two participants 1 and 2, their aggregate 3 and PUB_E 4.
    // The highest index is therefore 4 and the count 5. Cache entries are stored under these
    // indexes, so a change in the numbering would make stored caches point at other keys.
    EXPECT_EQ(mu.descs[0]->MaxKeyExprIndex(), 4U);
    EXPECT_EQ(mu.descs[0]->TotalKeyCount(), 5U);
    Parsed trk = Parse(S("tr(", PUB_F, ",{pk(", PUB_C) + "),pk(" + PUB_E + ")})");
    EXPECT_EQ(trk.descs[0]->MaxKeyExprIndex(), 2U);
    EXPECT_EQ(Parse(S("pk(", PUB_C, ")")).descs[0]->MaxKeyExprIndex(), 0U);

    // Two alternatives share one index.
    Parsed mp = Parse(S("wpkh(", XPUB_A, "/<0;1>/*)"));
    ASSERT_EQ(mp.descs.size(), 2U);
    // The alternatives must agree on the index because they differ in a path step and not in their
    // number of keys.
    EXPECT_EQ(mp.descs[0]->MaxKeyExprIndex(), mp.descs[1]->MaxKeyExprIndex());
}

TEST_F(DescriptorTest, ParserErrors)
{
    const std::string k = PUB_C;
    std::string keys16;
    std::string keys15;
    {
        // 16 distinct compressed keys: multiples of the generator would do, the order does not matter.
        CKey key;
        // Gives private keys 1 to 16. A 1-of-16 script takes 1 + 16 * 34 + 1 + 1 = 547 bytes, over
        // the 520 a P2SH script may have, while 15 keys take 513 and fit. Both sides of that limit
        // appear in the table.
        for (int i = 1; i <= 16; ++i) {
            std::vector<unsigned char> secret(32, 0);
            secret[31] = static_cast<unsigned char>(i);
            key.SetSecret(secret, true);
            const std::string hex = BytesToHex(key.DerivePubKey().AsBytes());
            keys16 += "," + hex;
            if (i <= 15) keys15 += "," + hex;
        }
    }
    // An empty error marks a text that must be accepted. The remaining rows pin the exact wording,
    // including which function a message names, since the checks run in a fixed order and a
    // reordering would report another fault for the same text.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "'' is not a valid descriptor function"},
        {"foo(" + k + ")", "'foo(" + k + ")' is not a valid descriptor function"},
        {"raw()", "Raw script is not hex"},
        {"sh(" + k + ")", "A function is needed within P2SH"},
        {"wsh(" + k + ")", "A function is needed within P2WSH"},
        {"multi(1," + k + "," + PUB_D + "," + PUB_E + "," + PUB_F + ")", "Cannot have 4 pubkeys in bare multisig; only at most 3 pubkeys"},
        {"sh(multi(1" + keys16 + "))", "P2SH script is too large, 547 bytes is larger than 520 bytes"},
        {"multi(1)", "Cannot have 0 keys in multisig; must have between 1 and 20 keys, inclusive"},
        {"multi(0," + k + ")", "Multisig threshold cannot be 0, must be at least 1"},
        {"multi(2," + k + ")", "Multisig threshold cannot be larger than the number of keys; threshold is 2 but only 1 keys specified"},
        {"multi(x," + k + ")", "Multi threshold 'x' is not valid"},
        {"multi(-1," + k + ")", "Multi threshold '-1' is not valid"},
        {"multi_a(1," + k + ")", "Can only have multi_a/sortedmulti_a inside tr()"},
        {"wsh(sortedmulti_a(1," + k + "))", "Can only have multi_a/sortedmulti_a inside tr()"},
        {"tr(" + k + ",multi(1," + k + "))", "Can only have multi/sortedmulti at top level, in sh(), or in wsh()"},
        {"wsh(wpkh(" + k + "))", "Can only have wpkh() at top level or inside sh()"},
        {"sh(sh(pk(" + k + ")))", "Can only have sh() at top level"},
        {"wsh(wsh(pk(" + k + ")))", "Can only have wsh() at top level or inside sh()"},
        {"sh(combo(" + k + "))", "Can only have combo() at top level"},
        {"sh(addr(x))", "Can only have addr() at top level"},
        {"addr(x)", "Address is not valid"},
        {"sh(tr(" + k + "))", "Can only have tr at top level"},
        {"sh(rawtr(" + k + "))", "Can only have rawtr at top level"},
        {"sh(raw(00))", "Can only have raw() at top level"},
        {"rawtr(" + k + "," + k + ")", "rawtr(): only one key expected."},
        {"tr(" + k + ",{pk(" + k + ")})", "tr(): expected ',' after script expression"},
        {"tr(" + k + ",pk(" + k + "),pk(" + k + "))", "tr(): expected ')' after script expression"},
        {"tr(" + k + ",{pk(" + k + "),pk(" + k + "),pk(" + k + ")})", "tr(): expected '}' after script expression"},
        {"tr(" + k + "x" + k + ")", "tr(): key '" + k + "x" + k + "' is not valid"},
        {"sh(pk(" + k + ")", "A function is needed within P2SH"},
        {"sh(wpkh(" + k + "))" + "x", "'sh(wpkh(" + k + "))x' is not a valid descriptor function"},
        {"sh(multi(1" + keys15 + "))", ""},
        {"wsh(multi(1," + k + "," + PUB_D + "," + PUB_E + "," + PUB_F + "))", ""},
        {"wsh(multi(1," + std::string(XPUB_A) + "/<0;1>," + XPUB_B + "/<0;1;2>))", "multi(): Multipath derivation paths have mismatched lengths"},
        {"tr(" + std::string(XPUB_A) + "/<0;1>,pk(" + XPUB_B + "/<0;1;2>))", "tr(): Multipath internal key mismatches multipath subscripts lengths"},
        {"tr(" + k + ",{pk(" + std::string(XPUB_A) + "/<0;1>),pk(" + XPUB_B + "/<0;1;2>)})", "tr(): Multipath subscripts have mismatched lengths"},
    };
    for (const auto& c : cases) {
        Parsed p = Parse(c.text);
        // Descriptors and error exclude each other: a refused text returns none, an accepted one
        // leaves the error empty.
        EXPECT_EQ(p.descs.empty(), !c.error.empty()) << c.text;
        EXPECT_EQ(p.error, c.error) << c.text;
    }
}

TEST_F(DescriptorTest, TaprootTreeNestingLimit)
{
    const std::string leaf = S("pk(", PUB_C, ")");
    // Builds a tree that leans to the right. For depth 2 the result is tr(D,{leaf,{leaf,leaf}}),
    // so the last leaf sits at the given depth and there is one leaf more than there are levels.
    const auto nested = [&](int depth) {
        std::string t = "tr(" + std::string(PUB_D) + ",";
        for (int i = 0; i < depth; ++i) t += "{" + leaf + ",";
        t += leaf;
        for (int i = 0; i < depth; ++i) t += "}";
        return t + ")";
    };
    // 128 levels are the deepest path a taproot commitment can prove. Text and expansion are
    // checked at the limit too, since a tree that parses could still fail there.
    Parsed ok = Parse(nested(128));
    ASSERT_EQ(ok.descs.size(), 1U) << ok.error;
    EXPECT_EQ(NoChecksum(ok.descs[0]->ToText()), nested(128));
    EXPECT_EQ(ScriptsAt(*ok.descs[0], 0, ok.keys).size(), 1U);
    EXPECT_EQ(ParseError(nested(129)), "tr() supports at most 128 nesting levels");
}

// The four faults mended here.
TEST_F(DescriptorTest, MusigTextAfterClosingBracketIsRefused)
{
    // The stray text goes between the closing bracket of musig() and that of tr(), where a
    // derivation path would otherwise follow.
    const std::string mu = S("musig(", PUB_C, ",", PUB_D) + ")";
    EXPECT_EQ(ParseError("tr(" + mu + "x)"), "tr(): musig(): unexpected text 'x' after the closing bracket");
    EXPECT_EQ(Parse("tr(" + mu + ")").descs.size(), 1U);
}

TEST_F(DescriptorTest, DuplicateKeysFoundWithoutPrivateKeysAndInEveryAlternative)
{
    const std::string a = XPUB_A;
    const std::string b = XPUB_B;
    // Different keys behind hardened steps are not duplicates, the same one is.
    Parsed two = Parse("wsh(and_v(v:pk(" + a + "/0h/*),pk(" + b + "/0h/*)))");
    EXPECT_EQ(two.descs.size(), 1U) << two.error;
    EXPECT_EQ(ParseError("wsh(and_v(v:pk(" + a + "/0h/*),pk(" + a + "/0h/*)))"),
              "and_v(v:pk(" + a + "/0h/*),pk(" + a + "/0h/*)) is not sane: contains duplicate public keys");
    // The second alternative holds one key twice.
    EXPECT_EQ(ParseError("wsh(and_v(v:pk(" + a + "/<0;1>/*),pk(" + a + "/<2;1>/*)))"),
              "and_v(v:pk(" + a + "/1/*),pk(" + a + "/1/*)) is not sane: contains duplicate public keys");
    // Alternatives are paired item by item: 0 with 2 and 1 with 3, so neither descriptor repeats a
    // key. With <0;1> and <2;1> above, the second pair was 1 with 1.
    EXPECT_EQ(Parse("wsh(and_v(v:pk(" + a + "/<0;1>/*),pk(" + a + "/<2;3>/*)))").descs.size(), 2U);
}

TEST_F(DescriptorTest, LeftoverTextIsNamed)
{
    const std::string k = PUB_C;
    EXPECT_EQ(ParseError("pkh(" + k + "),x"), "Unexpected text ',x' after the expression");
    EXPECT_EQ(ParseError("sh(pkh(" + k + "),x)"), "Unexpected text ',x' after the expression");
    // The leftover runs up to the bracket that closes wsh(), so the whole second pkh() including
    // its own bracket is named.
    EXPECT_EQ(ParseError("wsh(pkh(" + k + "),pkh(" + k + "))"), "Unexpected text ',pkh(" + k + ")' after the expression");
}

TEST_F(DescriptorTest, CacheMergeIsAllOrNothing)
{
    const CExtPubKey a = ParseExtPubKey(XPUB_A);
    const CExtPubKey b = ParseExtPubKey(XPUB_B);
    DescriptorCache mine;
    // Index 1 is the point of conflict: this cache holds key a there and the other one key b. The
    // other entries of `other` are harmless and would fit.
    mine.StoreParentXpub(1, a);
    DescriptorCache other;
    other.StoreParentXpub(0, a);
    other.StoreDerivedXpub(2, 5, b);
    other.StoreLastHardenedXpub(1, b);
    other.StoreParentXpub(1, b); // conflicts
    EXPECT_THROW(mine.MergeAndDiff(other), std::runtime_error);
    // The failed merge must leave no trace. The entries at other indexes did not conflict, and a
    // merge that stored them before reaching the conflict would show up in these counts.
    EXPECT_EQ(mine.ParentXpubs().size(), 1U);
    EXPECT_TRUE(mine.DerivedXpubs().empty());
    EXPECT_TRUE(mine.LastHardenedXpubs().empty());
    // Runs the same merge again to read its message. That it throws at all was established above,
    // and since the first attempt changed nothing the same conflict is met again.
    try {
        mine.MergeAndDiff(other);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MergeAndDiff: New cached parent xpub does not match already cached parent xpub");
    }

    // Into an empty cache: a copy; twice: nothing new; version bytes are not compared.
    DescriptorCache empty;
    other.StoreParentXpub(1, a);
    const DescriptorCache diff = empty.MergeAndDiff(other);
    EXPECT_EQ(diff.ParentXpubs().size(), 2U);
    // Derived keys are kept by key index and then by position: one entry under index 2, for
    // position 5.
    EXPECT_EQ(diff.DerivedXpubs().at(2).size(), 1U);
    EXPECT_TRUE(empty.MergeAndDiff(other).ParentXpubs().empty());
    CExtPubKey a2 = a;
    // a2 is key a with other version bytes. Merging it neither throws nor counts as new, so the
    // same key read with another network's prefix is no conflict.
    a2.version = {1, 2, 3, 4};
    DescriptorCache same;
    same.StoreParentXpub(0, a2);
    EXPECT_TRUE(empty.MergeAndDiff(same).ParentXpubs().empty());
    CExtPubKey found;
    // A lookup needs the exact position; the entry at 5 does not answer for 6.
    EXPECT_FALSE(empty.FindDerivedXpub(2, 6, found));
    EXPECT_TRUE(empty.FindDerivedXpub(2, 5, found));
}

TEST_F(DescriptorTest, CacheEntriesPerKind)
{
    // Unhardened range: one parent entry however many positions; hardened range: one derived entry per position.
    Parsed p = Parse(S("tr(", XPRV_A, "/0/*,pk(") + XPRV_B + "/1h/*h))");
    ASSERT_EQ(p.descs.size(), 1U) << p.error;
    DescriptorCache cache;
    for (int pos = 0; pos < 5; ++pos) ASSERT_NE(ScriptsAt(*p.descs[0], pos, p.keys, &cache)[0], "<fail>");
    EXPECT_EQ(cache.ParentXpubs().size(), 1U);
    EXPECT_EQ(cache.DerivedXpubs().at(1).size(), 5U);
    for (int pos = 0; pos < 5; ++pos) {
        std::vector<CScript> a, b;
        FlatSigningProvider oa, ob;
        ASSERT_TRUE(p.descs[0]->ExpandAt(pos, p.keys, a, oa));
        // No key provider is passed here, so the scripts come from the cache and the public parts
        // of the descriptor.
        ASSERT_TRUE(p.descs[0]->ExpandUsingCache(pos, cache, b, ob));
        EXPECT_EQ(a, b);
    }
    std::vector<CScript> s;
    FlatSigningProvider o;
    // Position 5 was not expanded, so key 1 has no entry for it. Key 0 could still be derived from
    // its parent, yet nothing of it may remain in the output after the failure.
    EXPECT_FALSE(p.descs[0]->ExpandUsingCache(5, cache, s, o));
    EXPECT_TRUE(o.pubkeys.empty());

    // Hardened steps after a public key: no key without the cache, every position with it.
    Parsed pub = Parse(S("wpkh(", XPUB_A, "/1h/*)"));
    EXPECT_EQ(ScriptsAt(*pub.descs[0], 0, pub.keys)[0], "<fail>");
    Parsed priv = Parse(S("wpkh(", XPRV_A, "/1h/*)"));
    DescriptorCache c2;
    // Called for what it leaves in the cache: a single expansion at position 0 stores the key
    // after the last hardened step.
    ScriptsAt(*priv.descs[0], 0, priv.keys, &c2);
    EXPECT_EQ(c2.LastHardenedXpubs().size(), 1U);
    // The remaining step is unhardened, so positions far beyond the one that was expanded can be
    // derived from the cached key. The private descriptor is expanded without the cache to have
    // something independent to compare with.
    for (int pos : {0, 7, 1000}) {
        std::vector<CScript> a;
        FlatSigningProvider oa;
        EXPECT_TRUE(pub.descs[0]->ExpandUsingCache(pos, c2, a, oa));
        EXPECT_EQ(ScriptsAt(*priv.descs[0], pos, priv.keys)[0], BytesToHex(std::span<const uint8_t>{a[0].data(), a[0].size()}));
    }
}

namespace {

enum class CacheVerdict { CLEAN, REBUILT, UNSETTLED, UNCHECKED };

// The argument is a copy, so the caller's key stays as it was. Changing the chain code leaves the
// public key itself valid but gives different children, damage that no format check would notice.
CExtPubKey FlipChainCode(CExtPubKey xpub)
{
    xpub.chaincode.data()[17] ^= 0x04;
    return xpub;
}

//! Every entry of a cache with one bit of its chain code flipped.
void FlipParents(DescriptorCache& c)
{
    for (const auto& [i, x] : c.ParentXpubs()) c.StoreParentXpub(i, FlipChainCode(x));
}
// Stores under an index that is already there, so the value is replaced and the number of entries
// stays the same.
void FlipLastHardened(DescriptorCache& c)
{
    for (const auto& [i, x] : c.LastHardenedXpubs()) c.StoreLastHardenedXpub(i, FlipChainCode(x));
}
void FlipDerived(DescriptorCache& c)
{
    for (const auto& [i, xs] : c.DerivedXpubs()) {
        for (const auto& [pos, x] : xs) c.StoreDerivedXpub(i, pos, FlipChainCode(x));
    }
}

} // namespace

TEST_F(DescriptorTest, CacheCheckFindsKeysTheDescriptorDoesNotDerive)
{
    // One way of damaging a cache and what CheckCache() must report about it. `rebuilt` expects
    // replacement entries, `unsettled` a disagreement that cannot be decided with the keys at
    // hand, and `unchecked` entries that could not be verified.
    struct Case {
        std::string text; // without keys, its public form is checked
        bool with_keys;
        std::function<void(DescriptorCache&)> damage;
        bool rebuilt;   // storing what the check rebuilt gives the undamaged cache back
        bool unsettled;
        bool unchecked;
    };
    // Here 0h is the last hardened step, and the parent used for positions lies one unhardened
    // step further, at /0h/1. The cached parent can therefore be compared with one derived from
    // the cached last hardened key.
    const std::string hardened_path = S("wpkh(", XPRV_A, "/0h/1/*)");
    const std::string public_path = S("wpkh(", XPUB_A, "/1/*)");
    // The range itself is hardened, so no public key in the cache leads to the keys of the
    // positions. Without the private key a changed entry stays unnoticed and is reported as
    // unchecked.
    const std::string hardened_range = S("wpkh(", XPRV_A, "/1h/*h)");
    // The path follows the aggregate, and both participants are public keys. The parent can be
    // computed afresh without private keys, so a damaged one can be rebuilt.
    const std::string musig = S("tr(musig(", XPUB_A, ",", XPUB_B) + ")/0/*)";
    const auto nothing = [](DescriptorCache&) {};
    // Makes a damage function that loads the last hardened key of index 0, lets `change` alter one
    // field and stores it back. A failed ASSERT leaves only the inner function and not the whole
    // test.
    const auto last_hardened_field = [](auto change) {
        return [change](DescriptorCache& c) {
            CExtPubKey x;
            ASSERT_TRUE(c.FindLastHardenedXpub(0, x));
            change(x);
            c.StoreLastHardenedXpub(0, x);
        };
    };
    // The wallet writes no derived key of an unhardened range, but an
    // expansion would read one before deriving from the parent.
    const auto wrong_derived_key = [](DescriptorCache& c) {
        // Stores the child of position 4 under position 3: a proper key of the right parent in the
        // wrong place. The set-up expands positions 0 to 2, so this entry is an extra one and
        // replaces nothing.
        CExtPubKey parent, child;
        ASSERT_TRUE(c.FindParentXpub(0, parent));
        ASSERT_TRUE(parent.DeriveChild(child, 4));
        c.StoreDerivedXpub(0, 3, child);
    };
    // Empties the cache apart from the parent, then adds the wrong derived key. With the last
    // hardened key gone, the cached parent is all that entry can be compared with.
    const auto only_parent_and_wrong_derived_key = [wrong_derived_key](DescriptorCache& c) {
        CExtPubKey parent;
        ASSERT_TRUE(c.FindParentXpub(0, parent));
        c = DescriptorCache{};
        c.StoreParentXpub(0, parent);
        wrong_derived_key(c);
    };
    // The three flags at the end of a row are rebuilt, unsettled and unchecked. With private keys,
    // or with a path that needs none, the check can derive the true value, so damage ends in a
    // rebuilt entry. With public keys behind a hardened step it can at best notice that two
    // entries disagree.
    const std::vector<Case> cases{
        {hardened_path, true, nothing, false, false, false},
        {hardened_path, true, FlipParents, true, false, false},
        {hardened_path, true, FlipLastHardened, true, false, false},
        // Without the private key the last hardened key stands for it: a
        // parent that disagrees with it cannot tell which one is wrong.
        {hardened_path, false, nothing, false, false, true},
        {hardened_path, false, FlipParents, false, true, true},
        {hardened_path, false, FlipLastHardened, false, true, true},
        {hardened_path, false, last_hardened_field([](CExtPubKey& x) { ++x.nChild; }), false, true, true},
        {hardened_path, false, last_hardened_field([](CExtPubKey& x) { ++x.nDepth; }), false, true, true},
        // Its parent's fingerprint is fixed by no public key.
        {hardened_path, false, last_hardened_field([](CExtPubKey& x) { x.vchFingerprint[0] ^= 1; }), false, false, true},
        {hardened_path, true, last_hardened_field([](CExtPubKey& x) { x.vchFingerprint[0] ^= 1; }), true, false, false},
        // Derived keys are checked against the parent the cached last hardened
        // key gives, or failing that the cached parent, and neither settles them.
        {hardened_path, false, wrong_derived_key, false, true, true},
        {hardened_path, false, only_parent_and_wrong_derived_key, false, true, true},
        {public_path, false, nothing, false, false, false},
        {public_path, false, FlipParents, true, false, false},
        {public_path, false, wrong_derived_key, true, false, false},
        {hardened_range, true, FlipDerived, true, false, false},
        {hardened_range, false, FlipDerived, false, false, true},
        {musig, false, FlipParents, true, false, false},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c{cases[n]};
        SCOPED_TRACE(testing::Message() << "case " << n << ": " << c.text);
        Parsed p = Parse(c.text);
        ASSERT_EQ(p.descs.size(), 1U) << p.error;
        DescriptorCache pristine;
        // Three expansions fill the cache that serves as the undamaged reference. The damage goes
        // to a copy of it.
        for (int pos = 0; pos < 3; ++pos) ASSERT_NE(ScriptsAt(*p.descs[0], pos, p.keys, &pristine)[0], "<fail>");
        DescriptorCache cache{pristine};
        c.damage(cache);
        // Parsing the public text again gives a descriptor with no access to the private keys,
        // which is what the rows without keys need.
        const Parsed pub = Parse(p.descs[0]->ToText());
        ASSERT_EQ(pub.descs.size(), 1U) << pub.error;
        const DescriptorCacheCheck check = c.with_keys ? p.descs[0]->CheckCache(p.keys, cache)
                                                       : pub.descs[0]->CheckCache(DUMMY_SIGNING_PROVIDER, cache);
        // Entries may be offered for storing only where the row expects it. A guess in a case that
        // cannot be settled would overwrite a possibly correct key.
        EXPECT_EQ(!check.rebuilt.IsEmpty(), c.rebuilt);
        EXPECT_EQ(check.unsettled, c.unsettled);
        EXPECT_EQ(check.unchecked, c.unchecked);
        if (!c.rebuilt) continue;
        // Applies the rebuilt entries the way a caller would, over the damaged ones, so that the
        // comparison at the end shows whether they repair the whole cache.
        for (const auto& [i, x] : check.rebuilt.ParentXpubs()) cache.StoreParentXpub(i, x);
        for (const auto& [i, xs] : check.rebuilt.DerivedXpubs()) {
            for (const auto& [pos, x] : xs) cache.StoreDerivedXpub(i, pos, x);
        }
        for (const auto& [i, x] : check.rebuilt.LastHardenedXpubs()) cache.StoreLastHardenedXpub(i, x);
        CExtPubKey extra;
        // Holds for the row that planted a wrong key at position 3 of the public path. The repair
        // corrects that entry but does not remove it, while the reference has no entry for this
        // position, so the correct child is added to the reference before comparing.
        if (cache.FindDerivedXpub(0, 3, extra) && !c.with_keys && c.text == public_path) {
            // The added entry is now the key at its position.
            CExtPubKey parent, child;
            ASSERT_TRUE(pristine.FindParentXpub(0, parent));
            ASSERT_TRUE(parent.DeriveChild(child, 3));
            pristine.StoreDerivedXpub(0, 3, child);
        }
        EXPECT_TRUE(cache == pristine);
    }
}

namespace {

/** Descriptors of every function and key kind. */
std::vector<std::string> GeneratedDescriptors()
{
    // Each text has to parse, since the round-trip test asserts it; the random test also uses them
    // as material to mutate. They cover public, WIF and extended keys, both hardened markers, key
    // origins, multipath, musig aggregates and miniscript in wsh() and in tr() leaves.
    const std::string a = XPUB_A, b = XPUB_B, pa = XPRV_A, pb = XPRV_B;
    const std::string c = PUB_C, d = PUB_D, e = PUB_E, f = PUB_F, w = WIF_C;
    std::vector<std::string> v = {
        "pk(" + c + ")", "pkh([deadbeef/1h/2']" + a + "/3/*)", "wpkh(" + pa + "/0h/<0;1>/*)", "combo(" + w + ")",
        "sh(wpkh([01020304/7']" + pb + "/1/*h))", "multi(1," + c + "," + PUB_UNCOMP + ")",
        "sortedmulti(2," + a + "/*," + b + "/*," + c + ")", "sh(wsh(sortedmulti(1," + pa + "/1h/*," + d + ")))",
        "wsh(multi(2,[00000000/1h]" + pb + "/0/*," + e + "," + f + "))", "addr(baWdkGMA9W9tkBSyhnZFjmvYDgYKsriZ5N)",
        "raw(deadbeef)", "tr(" + a + "/0/*)", "tr(" + c + ",{pk(" + d + "),{multi_a(1," + e + "," + pa + "/2/*),sortedmulti_a(2," + f + "," + pb + "/0h/*)}})",
        "rawtr(" + pb + "/1/*)", "tr(musig(" + a + "," + b + ")/0/*)", "tr(" + d + ",pk(musig(" + c + "," + e + ")))",
        "wsh(or_d(pk(" + pa + "/0h/*),and_v(v:pkh(" + b + "/1/*),older(144))))",
        "tr(" + d + ",{and_v(v:pk(" + c + "),after(500000)),or_i(pk(" + pb + "/0/*),and_v(v:sha256(" + std::string(64, 'a') + "),pk(" + e + ")))})",
        "wsh(thresh(2,pk(" + c + "),s:pk(" + d + "),sln:older(12)))",
        "wsh(andor(pk(" + c + "),older(1000),pk(" + d + ")))",
    };
    // A deep tree.
    std::string deep = "tr(" + c + ",";
    // Nests to 128 levels, the most the parser accepts, so the round trips run at that limit too.
    for (int i = 0; i < 128; ++i) deep += "{pk(" + d + "),";
    deep += "pk(" + e + ")";
    for (int i = 0; i < 128; ++i) deep += "}";
    v.push_back(deep + ")");
    return v;
}

// Expands positions 0 to n - 1 without a cache. A failed position is recorded as a test failure
// and still gets its empty entry, so the result has n entries and two results can be compared
// position by position.
std::vector<std::vector<CScript>> ExpandAll(const Descriptor& d, const SigningProvider& keys, int n)
{
    std::vector<std::vector<CScript>> all;
    for (int pos = 0; pos < n; ++pos) {
        std::vector<CScript> s;
        FlatSigningProvider o;
        EXPECT_TRUE(d.ExpandAt(pos, keys, s, o)) << d.ToText();
        all.push_back(std::move(s));
    }
    return all;
}

} // namespace

TEST_F(DescriptorTest, RoundTripsKeepTextScriptsAndIdentity)
{
    std::vector<std::string> texts = GeneratedDescriptors();
    for (const auto& row : LoadVectors()) {
        if (row.kind == "desc-valid" || row.kind == "multipath-valid") texts.push_back(row.text);
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        Parsed p = Parse(text);
        ASSERT_FALSE(p.descs.empty()) << p.error;
        for (const auto& d : p.descs) {
            const std::string pub = d->ToText();
            // The checksum is required here, so the public text must carry a correct one. Parsing
            // has to give a single descriptor even when d came from a multipath text, because each
            // alternative is written out with its own step.
            Parsed again = Parse(pub, true);
            ASSERT_EQ(again.descs.size(), 1U) << again.error;
            EXPECT_EQ(again.descs[0]->ToText(), pub);
            EXPECT_EQ(DescriptorHashId(*again.descs[0]), DescriptorHashId(*d));
            // The other marker for hardened steps: another text, the same identity.
            std::string other = NoChecksum(pub);
            // Swaps the two hardened markers by way of H as a placeholder. From /1h/2' the first
            // line makes /1h/2H, the second /1'/2H and the third /1'/2h. Without the placeholder
            // the second replacement could not tell the markers just written from those still to
            // be changed.
            other = std::regex_replace(other, std::regex("/([0-9]+|\\*)'"), "/$1H");
            other = std::regex_replace(other, std::regex("/([0-9]+|\\*)h"), "/$1'");
            other = std::regex_replace(other, std::regex("/([0-9]+|\\*)H"), "/$1h");
            if (other.find("addr(") == std::string::npos) {
                Parsed swapped = Parse(other);
                ASSERT_EQ(swapped.descs.size(), 1U) << other << " " << swapped.error;
                EXPECT_EQ(DescriptorHashId(*swapped.descs[0]), DescriptorHashId(*d));
            }
            // Position 0 says everything about an unranged descriptor; ranged ones are tried at
            // three positions.
            const int n = d->HasRangedKeys() ? 3 : 1;
            DescriptorCache cache;
            for (int pos = 0; pos < n; ++pos) {
                std::vector<CScript> s1, s2, s3;
                FlatSigningProvider o1, o2, o3;
                ASSERT_TRUE(d->ExpandAt(pos, p.keys, s1, o1, &cache));
                // The re-read public text holds no private keys, so the provider of the first
                // parse is passed to get past hardened steps.
                ASSERT_TRUE(again.descs[0]->ExpandAt(pos, p.keys, s2, o2));
                EXPECT_EQ(s1, s2);
                // Relies on the expansion with the cache above having run for this very position,
                // which is needed for hardened ranges.
                ASSERT_TRUE(d->ExpandUsingCache(pos, cache, s3, o3));
                EXPECT_EQ(s1, s3);
                // Inference with the expansion's solving data gives a descriptor of each script.
                for (const CScript& script : s1) {
                    // o1 holds the public keys, scripts and trees of this position. The inferred
                    // descriptor may be worded differently from d, so it is judged by the script
                    // it produces. It describes one concrete script and is therefore expanded at
                    // position 0.
                    const auto inferred = DescriptorFromScript(script, o1);
                    std::vector<CScript> s4;
                    FlatSigningProvider o4;
                    ASSERT_TRUE(inferred->ExpandAt(0, o1, s4, o4)) << inferred->ToText();
                    EXPECT_EQ(s4.at(0), script) << inferred->ToText();
                }
            }
            // Private text parses back to the same scripts.
            std::string priv;
            // False means that no private key was available, as with purely public texts, and then
            // there is no private form to test.
            if (d->ToPrivateText(p.keys, priv)) {
                Parsed pp = Parse(priv, true);
                ASSERT_EQ(pp.descs.size(), 1U) << pp.error;
                EXPECT_EQ(pp.descs[0]->ToText(), pub);
            }
        }
    }
}

TEST_F(DescriptorTest, NormalizedTextExpandsWithoutPrivateKeys)
{
    const std::string a = XPRV_A;
    // The texts cover an existing origin in front of the key, both markers in one path, a hardened
    // step at the very end and two keys in one tr().
    for (const std::string& text : std::vector<std::string>{"wpkh([deadbeef/44h]" + a + "/0h/1'/2/*)", "sh(wsh(multi(1," + a + "/1h/0/*," + XPRV_B + "/5h)))",
                                   "tr(" + a + "/86h/0/*,pk(" + XPRV_B + "/1h/*))"}) {
        SCOPED_TRACE(text);
        Parsed p = Parse(text);
        ASSERT_EQ(p.descs.size(), 1U) << p.error;
        std::string normalized;
        // Normalizing carries out the hardened steps and writes the key found there, with those
        // steps moved into its origin. What remains is unhardened and can be followed with public
        // keys.
        ASSERT_TRUE(p.descs[0]->ToNormalizedText(p.keys, normalized));
        EXPECT_EQ(normalized.find('\''), std::string::npos);
        Parsed n = Parse(normalized, true);
        ASSERT_EQ(n.descs.size(), 1U) << n.error;
        const FlatSigningProvider none;
        // The normalized text is expanded with an empty provider, the original with its private
        // keys. A thousand positions must agree.
        EXPECT_EQ(ExpandAll(*n.descs[0], none, 1000), ExpandAll(*p.descs[0], p.keys, 1000));
        // Without the private key only a cache makes it possible.
        const FlatSigningProvider empty;
        std::string out;
        EXPECT_FALSE(p.descs[0]->ToNormalizedText(empty, out));
        DescriptorCache cache;
        // One expansion is enough to store the keys after the hardened steps, which is what the
        // normalized form needs in place of the private key.
        ScriptsAt(*p.descs[0], 0, p.keys, &cache);
        ASSERT_TRUE(p.descs[0]->ToNormalizedText(empty, out, &cache));
        EXPECT_EQ(out, normalized);
    }
    // One bracket holds the outer origin and the moved steps.
    Parsed o = Parse("pkh([deadbeef/44h]" + a + "/0h/1)");
    std::string out;
    ASSERT_TRUE(o.descs[0]->ToNormalizedText(o.keys, out));
    // The 23 characters run into the start of the key. They show that 0h joined the existing 44h
    // inside the same bracket rather than opening a second one.
    EXPECT_EQ(NoChecksum(out).substr(0, 23), "pkh([deadbeef/44h/0h]xp");
    Parsed fixed = Parse(S("pk(", PUB_C, ")"));
    ASSERT_TRUE(fixed.descs[0]->ToNormalizedText(fixed.keys, out));
    // A plain public key has no steps to move, so both forms are equal, checksum included.
    EXPECT_EQ(out, fixed.descs[0]->ToText());
}

TEST_F(DescriptorTest, TextForms)
{
    const std::string a = XPUB_A;
    Parsed mixed = Parse("pkh([deadbeef/1h/2']" + a + "/3h/4')");
    ASSERT_EQ(mixed.descs.size(), 1U);
    // The last marker read decides the key's and the origin's.
    EXPECT_EQ(NoChecksum(mixed.descs[0]->ToText()), "pkh([deadbeef/1'/2']" + a + "/3'/4')");
    Parsed hs = Parse("pkh([deadbeef/1h]" + a + "/3h)");
    EXPECT_EQ(NoChecksum(hs.descs[0]->ToText()), "pkh([deadbeef/1h]" + a + "/3h)");
    // With the argument true the hardened steps are written with ' whatever marker was read, in
    // the origin as well as in the path.
    EXPECT_EQ(NoChecksum(hs.descs[0]->ToText(true)), "pkh([deadbeef/1']" + a + "/3')");
    for (const std::string& text : std::vector<std::string>{S("sh(multi(1,", PUB_C, ",", PUB_D) + "))", S("tr(", PUB_D, ")"),
                                   S("tr(", PUB_D, ",pk(", PUB_C) + "))",
                                   S("tr(", PUB_D, ",{pk(", PUB_C) + "),{pk(" + PUB_E + "),pk(" + PUB_F + ")}})"}) {
        const std::string xtext = [&] {
            Parsed p = Parse(text);
            return NoChecksum(p.descs.at(0)->ToText());
        }();
        // tr() keys are written x-only.
        if (text.rfind("sh", 0) == 0) {
            EXPECT_EQ(xtext, text);
        }
        // The text written out must be readable again, also where its keys look different from the
        // input.
        EXPECT_EQ(Parse(xtext).descs.size(), 1U);
    }
    // Private text: the keys the provider holds, and whether there were any.
    Parsed m = Parse(S("wsh(multi(2,", WIF_C, ",", PUB_D) + "))");
    std::string priv;
    // True means that at least one private key was found. The other key has none in the provider
    // and is written as a public key.
    EXPECT_TRUE(m.descs[0]->ToPrivateText(m.keys, priv));
    EXPECT_EQ(NoChecksum(priv), S("wsh(multi(2,", WIF_C, ",", PUB_D) + "))");
    const FlatSigningProvider none;
    EXPECT_FALSE(m.descs[0]->ToPrivateText(none, priv));
    // With no private key found the call returns false but still fills in the public text.
    EXPECT_EQ(NoChecksum(priv), NoChecksum(m.descs[0]->ToText()));
    Parsed t = Parse(S("tr(", WIF_C, ")"));
    EXPECT_TRUE(t.descs[0]->ToPrivateText(t.keys, priv));
    EXPECT_FALSE(t.descs[0]->ToPrivateText(none, priv));
    Parsed r = Parse("raw(DEADBEEF)");
    // raw() has no keys at all, and then the string is left as it was. The marker makes that
    // visible, since an empty string could also have been written by the call.
    priv = "untouched";
    EXPECT_FALSE(r.descs[0]->ToPrivateText(r.keys, priv));
    EXPECT_EQ(priv, "untouched");
    EXPECT_EQ(NoChecksum(r.descs[0]->ToText()), "raw(deadbeef)");
}

TEST_F(DescriptorTest, ScriptsAndSolvingData)
{
    // combo over a compressed key: four scripts and the witness script; uncompressed: two, nothing stored.
    Parsed c = Parse(S("combo(", PUB_C, ")"));
    std::vector<CScript> s;
    FlatSigningProvider out;
    ASSERT_TRUE(c.descs[0]->ExpandAt(0, c.keys, s, out));
    ASSERT_EQ(s.size(), 4U);
    EXPECT_EQ(out.scripts.size(), 1U);
    // The third script is the witness key hash output and the fourth its P2SH form. Spending the
    // fourth needs the third as redeem script, hence the one stored entry.
    EXPECT_EQ(out.scripts.begin()->second, s[2]);
    Parsed cu = Parse(S("combo(", PUB_UNCOMP, ")"));
    FlatSigningProvider outu;
    // An uncompressed key cannot be used in a witness program, which leaves the key and key hash
    // scripts. s still holds four entries from before, so the size of 2 also shows that an
    // expansion replaces the contents of the vector.
    ASSERT_TRUE(cu.descs[0]->ExpandAt(0, cu.keys, s, outu));
    EXPECT_EQ(s.size(), 2U);
    EXPECT_TRUE(outu.scripts.empty());
    // sortedmulti with descending keys equals multi with ascending keys.
    const std::string lo = PUB_D, hi = PUB_C;
    EXPECT_EQ(ScriptsAt(*Parse("sortedmulti(1," + hi + "," + lo + ")").descs[0], 0, out),
              ScriptsAt(*Parse("multi(1," + lo + "," + hi + ")").descs[0], 0, out));
    EXPECT_NE(ScriptsAt(*Parse("multi(1," + hi + "," + lo + ")").descs[0], 0, out),
              ScriptsAt(*Parse("multi(1," + lo + "," + hi + ")").descs[0], 0, out));
    // multi_a with a threshold above 16 pushes it as a number.
    std::string keys17;
    // Seventeen distinct keys for a threshold of 17: the opcodes for small numbers end at 16, so
    // this is the first threshold that needs a data push.
    for (int i = 1; i <= 17; ++i) {
        std::vector<unsigned char> secret(32, 0);
        secret[31] = static_cast<unsigned char>(i);
        CKey key;
        key.SetSecret(secret, true);
        keys17 += "," + BytesToHex(key.DerivePubKey().AsBytes());
    }
    Parsed ma = Parse("tr(" + lo + ",multi_a(17" + keys17 + "))");
    ASSERT_EQ(ma.descs.size(), 1U) << ma.error;
    // A failing second key leaves the output provider empty.
    Parsed fail = Parse(S("wsh(multi(1,", PUB_C, ",", XPUB_A) + "/0h))");
    // The first key could be expanded, the second cannot, as 0h after a public key needs the
    // private one. The output must not keep the first key.
    FlatSigningProvider fo;
    std::vector<CScript> fs;
    EXPECT_FALSE(fail.descs[0]->ExpandAt(0, fail.keys, fs, fo));
    EXPECT_TRUE(fo.pubkeys.empty());
    EXPECT_TRUE(fs.empty());
    // tr(K) keeps a builder under its output key.
    Parsed tk = Parse(S("tr(", PUB_D, ")"));
    FlatSigningProvider to;
    ASSERT_TRUE(tk.descs[0]->ExpandAt(0, tk.keys, s, to));
    // The builder is what a spender needs to get from the output key back to the internal key, so
    // it is kept even though this output has no script tree.
    EXPECT_EQ(to.tr_trees.size(), 1U);
    // Output types and private keys.
    EXPECT_EQ(Parse(S("sh(wpkh(", PUB_C, "))")).descs[0]->OutputTypeOf(), OutputType::P2SH_SEGWIT);
    EXPECT_EQ(Parse(S("sh(multi(1,", PUB_C, "))")).descs[0]->OutputTypeOf(), OutputType::LEGACY);
    EXPECT_EQ(Parse(S("tr(", PUB_D, ")")).descs[0]->OutputTypeOf(), OutputType::BECH32M);
    // Without any key the answer is no, rather than yes for want of a counterexample.
    EXPECT_FALSE(Parse("raw(00)").descs[0]->HasAllPrivateKeys(out));
    Parsed shw = Parse(S("sh(wpkh(", WIF_C, "))"));
    EXPECT_TRUE(shw.descs[0]->HasAllPrivateKeys(shw.keys));
    // This provider came from expanding a public key and holds no private ones.
    EXPECT_FALSE(shw.descs[0]->HasAllPrivateKeys(out));
}

TEST_F(DescriptorTest, MiniscriptText)
{
    const std::string k = PUB_C, l = PUB_D;
    const std::string xk = k.substr(2);
    // Where a refused row leaves the result empty, any error text will do. Two kinds of refusal
    // are told apart: text that cannot be read as miniscript gives the general P2WSH message,
    // while text that reads well but breaks a rule is quoted together with the rule. Time locks
    // run from 1 to 2147483647, so 0 and 2147483648 are not read at all; 05 is read and written
    // back as 5.
    const struct {
        std::string text;
        std::string result; // the text written back, or the error
        bool ok;
    } cases[] = {
        {"wsh(pk(" + k + "))", "wsh(pk(" + k + "))", true},
        {"wsh(vc:pk_k(" + k + "))", "", false},
        {"wsh(and_v(vc:pk_k(" + k + "),pk(" + l + ")))", "wsh(and_v(v:pk(" + k + "),pk(" + l + ")))", true},
        {"wsh(and_v(vv:pk(" + k + "),pk(" + l + ")))", "A function is needed within P2WSH", false},
        {"wsh(and_v(:pk(" + k + "),pk(" + l + ")))", "A function is needed within P2WSH", false},
        {"wsh(and_v(v:pk(" + k + "),older(0)))", "A function is needed within P2WSH", false},
        {"wsh(and_v(v:pk(" + k + "),after(2147483648)))", "A function is needed within P2WSH", false},
        {"wsh(and_v(v:pk(" + k + "),older(+5)))", "A function is needed within P2WSH", false},
        {"wsh(and_v(v:pk(" + k + "),older(05)))", "wsh(and_v(v:pk(" + k + "),older(5)))", true},
        {"wsh(and_v(v:pk(" + k + "),older(2147483647)))", "wsh(and_v(v:pk(" + k + "),older(2147483647)))", true},
        {"wsh(thresh(2,pk(" + k + ")))", "A function is needed within P2WSH", false},
        {"wsh(thresh(0,pk(" + k + ")))", "A function is needed within P2WSH", false},
        {"wsh(thresh(1))", "A function is needed within P2WSH", false},
        {"wsh(pk(" + k + ")x)", "A function is needed within P2WSH", false},
        {"tr(" + xk + ",and_v(v:multi(1," + k + "),pk(" + l + ")))", "'and_v(v:multi(1," + k + "),pk(" + l + "))' is not a valid descriptor function", false},
        {"wsh(and_v(v:multi_a(1," + k + "),pk(" + l + ")))", "A function is needed within P2WSH", false},
        {"wsh(multi(0," + k + "))", "Multisig threshold cannot be 0, must be at least 1", false},
        {"wsh(and_v(v:pk(" + k + "),pk(" + k + ")))", "and_v(v:pk(" + k + "),pk(" + k + ")) is not sane: contains duplicate public keys", false},
        {"sh(and_v(v:pk(" + k + "),pk(" + l + ")))", "Miniscript expressions can only be used in wsh or tr.", false},
        {"and_v(v:pk(" + k + "),pk(" + l + "))", "Miniscript expressions can only be used in wsh or tr.", false},
        {"wsh(or_b(pk(" + k + "),s:pk(" + l + ")))", "wsh(or_b(pk(" + k + "),s:pk(" + l + ")))", true},
        {"wsh(older(10))", "older(10) is not sane: witnesses without signature exist", false},
        {"wsh(or_i(pk(" + k + "),sha256(" + std::string(64, 'a') + ")))", "", false},
        {"wsh(and_b(older(10),a:after(500000001)))", "", false},
        {"wsh(and_v(v:pk(" + k + "),and_v(v:older(10),older(4194400))))", "", false},
        {"wsh(and_v(v:pk(" + k + "),pk(musig(" + k + "," + l + "))))", "musig() is only allowed in tr() and rawtr()", false},
        {"tr(" + xk + ",pk(musig(" + k + "," + l + ")))", "tr(" + xk + ",pk(musig(" + k + "," + l + ")))", true},
        {"wsh(and_v(v:pk(" + std::string(XPUB_A) + "/<0;1>/*),pk(" + XPUB_B + "/<0;1;2>/*)))",
         "Miniscript: Multipath derivation paths have mismatched lengths", false},
    };
    for (const auto& c : cases) {
        Parsed p = Parse(c.text);
        EXPECT_EQ(!p.descs.empty(), c.ok) << c.text << " " << p.error;
        // For an empty result the check comes down to this: a refused text must have given some
        // error.
        if (c.result.empty()) {
            EXPECT_FALSE(p.error.empty() && !c.ok) << c.text;
        } else if (c.ok) {
            EXPECT_EQ(NoChecksum(p.descs.at(0)->ToText()), c.result);
        } else {
            EXPECT_EQ(p.error, c.result) << c.text;
        }
    }
    // Sugar forms and the trees they stand for.
    const struct {
        std::string in, out;
    } sugar[] = {
        {"l:pk(" + k + ")", "or_i(0,pk(" + k + "))"},
        {"u:pk(" + k + ")", "or_i(pk(" + k + "),0)"},
        {"tv:pk(" + k + ")", "and_v(v:pk(" + k + "),1)"},
    };
    for (const auto& c : sugar) {
        // Both forms give the same script.
        Parsed a = Parse("wsh(or_d(pk(" + l + ")," + c.in + "))");
        Parsed b = Parse("wsh(or_d(pk(" + l + ")," + c.out + "))");
        // Some of these combinations may be refused. Both spellings must then fail in the same
        // way; scripts are compared only when there are descriptors.
        EXPECT_EQ(a.error, b.error);
        ASSERT_EQ(a.descs.size(), b.descs.size());
        if (!a.descs.empty()) {
            // Equal scripts and equal text show that the short form is turned into the same tree,
            // and that one spelling is chosen for writing.
            EXPECT_EQ(ScriptsAt(*a.descs[0], 0, a.keys), ScriptsAt(*b.descs[0], 0, b.keys));
            EXPECT_EQ(a.descs[0]->ToText(), b.descs[0]->ToText());
        }
    }
}

TEST_F(DescriptorTest, MiniscriptOlderWarnings)
{
    const std::string k = PUB_C;
    // A relative lock time counts in its lowest 16 bits, and bit 22 (4194304) switches from blocks
    // to units of 512 seconds. 65536 therefore has a count of zero, and so has 4259840 = 4194304 +
    // 65536; both get a warning. The largest count, 65535, passes in either unit.
    const struct {
        uint32_t n;
        std::string warning;
    } cases[] = {
        {65535, ""},
        {65536, "height-based relative locktime: older(65536) > 65535 blocks is unsafe"},
        {4259840, "time-based relative locktime: older(4259840) > (65535 * 512) seconds is unsafe"},
        {4194304 + 65535, ""},
    };
    for (const auto& c : cases) {
        Parsed p = Parse("sh(wsh(and_v(v:pk(" + k + "),older(" + std::to_string(c.n) + "))))");
        ASSERT_EQ(p.descs.size(), 1U) << p.error;
        const auto w = p.descs[0]->CollectWarnings();
        // Compares the first warning, or an empty text when there is none.
        EXPECT_EQ(w.empty() ? "" : w[0], c.warning);
    }
}

TEST_F(DescriptorTest, SizeEstimates)
{
    const std::string c = PUB_C, d = PUB_D, e = PUB_E, u = PUB_UNCOMP;
    using O = std::optional<int64_t>;
    const struct {
        std::string text;
        // Script size in bytes, the weight of an input's satisfaction with ordinary and with
        // largest signatures, and the number of stack elements. An empty value means that no
        // estimate can be given.
        O script, weight, weight_max, elems;
    } cases[] = {
        {"pkh(" + c + ")", 25, 424, 428, 2},
        {"pkh(" + u + ")", 25, 4 * 138, 4 * 139, 2},
        {"wpkh(" + c + ")", 22, 106, 107, 2},
        {"sh(wpkh(" + c + "))", 23, 198, 199, 3},
        {"multi(2," + c + "," + d + "," + e + ")", 105, 580, 588, 3},
        {"wsh(multi(2," + c + "," + d + "," + e + "))", 34, 251, 253, 4},
        {"sh(multi(1," + c + "))", 23, 444, 448, 3},
        {"pk(" + c + ")", 35, 288, 292, 1},
        {"tr(" + d + ",multi_a(2," + c + "," + d + "," + e + "))", 34, 66, 66, 1},
        {"rawtr(" + d + ")", 34, 66, 66, 1},
        {"combo(" + c + ")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"raw(deadbeef)", 4, std::nullopt, std::nullopt, std::nullopt},
        {"addr(baWdkGMA9W9tkBSyhnZFjmvYDgYKsriZ5N)", 23, std::nullopt, std::nullopt, std::nullopt},
    };
    // The numbers can be worked out from 71-byte ordinary and 72-byte largest ECDSA signatures.
    // For pkh() that is (1 + 71 + 1 + 33) * 4 = 424 and 4 more for the longer signature. Witness
    // bytes weigh one unit, so wpkh() has 106, and sh(wpkh()) adds 23 * 4 = 92 for its script
    // push, 198 in all. For tr() a single 65-byte signature with its length byte gives 66, even
    // when there are leaves.
    for (const auto& t : cases) {
        Parsed p = Parse(t.text);
        ASSERT_EQ(p.descs.size(), 1U) << t.text << p.error;
        EXPECT_EQ(p.descs[0]->ScriptByteSize(), t.script) << t.text;
        EXPECT_EQ(p.descs[0]->MaxWitnessWeight(false), t.weight) << t.text;
        EXPECT_EQ(p.descs[0]->MaxWitnessWeight(true), t.weight_max) << t.text;
        EXPECT_EQ(p.descs[0]->MaxStackElements(), t.elems) << t.text;
    }
    // multi_a on its own: 104 bytes of script, 133 of satisfaction, 3 elements.
    Parsed ma = Parse("tr(" + d + ",multi_a(2," + c + "," + d + "," + e + "))");
    std::vector<CScript> s;
    FlatSigningProvider out;
    ASSERT_TRUE(ma.descs[0]->ExpandAt(0, ma.keys, s, out));
    ASSERT_EQ(out.tr_trees.size(), 1U);
    const auto leaves = out.tr_trees.begin()->second.ListLeaves();
    // Three keys with a push byte and a checking opcode take 3 * 34 = 102 bytes; the threshold and
    // the final comparison add one each.
    EXPECT_EQ(std::get<2>(leaves.at(0)).size(), 104U);
}

TEST_F(DescriptorTest, InferenceTable)
{
    const std::string c = PUB_C, d = PUB_D, e = PUB_E, u = PUB_UNCOMP;
    // What the provider knows: 0 nothing, 1 keys, scripts and trees, 2 also origins.
    const auto infer = [](const std::string& text, int provider) {
        Parsed p = Parse(text);
        EXPECT_EQ(p.descs.size(), 1U) << text << " " << p.error;
        std::vector<CScript> s;
        FlatSigningProvider out;
        EXPECT_TRUE(p.descs[0]->ExpandAt(0, p.keys, s, out));
        // With the origins gone the inferred key is written bare. Rows that expect a bracket in
        // front of the key have to pass 2.
        if (provider < 2) out.origins.clear();
        const FlatSigningProvider none;
        // The inference sees the script and whatever the provider holds, and nothing of the
        // original text.
        auto inferred = DescriptorFromScript(s.at(0), provider ? static_cast<const SigningProvider&>(out) : none);
        // Whatever it infers produces the same script.
        std::vector<CScript> s2;
        FlatSigningProvider o2;
        // Expanded with an empty provider: an inferred descriptor must carry the public keys it
        // needs in itself.
        EXPECT_TRUE(inferred->ExpandAt(0, none, s2, o2));
        EXPECT_EQ(s2.at(0), s.at(0)) << text;
        return NoChecksum(inferred->ToText());
    };
    const std::string xd = d.substr(2), xc = c.substr(2);
    // Hashes hide what is behind them, so without a provider key hash outputs fall back to addr()
    // and taproot outputs to rawtr(). A bare multisig shows its keys and needs no help. That keys
    // were sorted leaves no mark in a script: sortedmulti over C and D comes back as multi with D
    // first, the order in the script.
    const struct {
        std::string text;
        int provider;
        std::string inferred; // "addr", "raw" or "rawtr": just that function
    } cases[] = {
        {"pkh([deadbeef/1'/2]" + c + ")", 2, "pkh([deadbeef/1h/2]" + c + ")"},
        {"pkh(" + c + ")", 0, "addr"},
        {"wpkh(" + c + ")", 1, "wpkh(" + c + ")"},
        {"sh(wpkh(" + c + "))", 1, "sh(wpkh(" + c + "))"},
        {"sh(wpkh(" + c + "))", 0, "addr"},
        {"multi(2," + c + "," + d + "," + e + ")", 0, "multi(2," + c + "," + d + "," + e + ")"},
        {"sortedmulti(2," + c + "," + d + ")", 1, "multi(2," + d + "," + c + ")"},
        {"wsh(multi(1," + c + "," + d + "))", 1, "wsh(multi(1," + c + "," + d + "))"},
        {"sh(multi(1," + c + "," + u + "))", 1, "sh(multi(1," + c + "," + u + "))"},
        {"wsh(or_d(pk(" + c + "),and_v(v:pkh(" + d + "),older(144))))", 1, "wsh(or_d(pk(" + c + "),and_v(v:pkh(" + d + "),older(144))))"},
        {"wsh(and_v(v:pk(" + c + "),pk(" + d + ")))", 1, "wsh(and_v(v:pk(" + c + "),pk(" + d + ")))"},
        {"tr(" + xd + ")", 0, "rawtr"},
        {"tr(" + xd + ",{pk(" + xc + "),multi_a(1," + xc + "," + e.substr(2) + ")})", 1, "tr(" + xd + ",{pk(" + xc + "),multi_a(1," + xc + "," + e.substr(2) + ")})"},
        {"tr(" + xd + ",and_v(v:pk(" + xc + "),older(10)))", 1, "tr(" + xd + ",and_v(v:pk(" + xc + "),older(10)))"},
        {"tr(" + xd + ",pk(" + xc + "))", 0, "rawtr"},
        {"raw(6a0401020304)", 0, "raw(6a0401020304)"},
        {"pk(" + c + ")", 0, "pk(" + c + ")"},
    };
    for (const auto& t : cases) {
        const std::string got = infer(t.text, t.provider);
        if (t.inferred == "addr" || t.inferred == "raw" || t.inferred == "rawtr") {
            // The opening bracket is part of the comparison, so "raw(" is not mistaken for the
            // beginning of "rawtr(".
            EXPECT_EQ(got.substr(0, t.inferred.size() + 1), t.inferred + "(") << t.text << " -> " << got;
        } else {
            EXPECT_EQ(got, t.inferred) << t.text;
        }
    }
    // A witness key hash whose provider has only an uncompressed key for the id stays addr().
    FlatSigningProvider only_uncompressed;
    const CPubKey uk{*TryParseHexBytes(u)};
    // The hash matches this key, but a version 0 key hash output can be spent with a compressed
    // key only. Inferring wpkh() from it would describe an output that its own rules refuse.
    only_uncompressed.pubkeys.emplace(uk.GetID(), uk);
    const CKeyID uk_id = uk.GetID();
    CScript wpkh;
    wpkh << OP_0 << std::vector<uint8_t>(uk_id.begin(), uk_id.end());
    EXPECT_EQ(NoChecksum(DescriptorFromScript(wpkh, only_uncompressed)->ToText()).substr(0, 5), "addr(");
    // A witness multisig with an uncompressed key, a lone s:pk and a v:pk alone stay addr().
    const CPubKey ck{*TryParseHexBytes(c)};
    CScript swap_pk;
    // This is s:pk() on its own: it expects a further element on the stack to swap with, so it has
    // meaning inside a larger expression but not as a whole witness script.
    swap_pk << OP_SWAP << std::vector<uint8_t>(ck.begin(), ck.end()) << OP_CHECKSIG;
    CScript wsh_swap = ScriptForDestination(WitnessV0ScriptHash(swap_pk));
    FlatSigningProvider holds;
    holds.scripts.emplace(ScriptIdFromScript(swap_pk), swap_pk);
    const CScript bare = BuildMultisigScript(1, {ck, uk});
    // The provider collects the witness scripts of all three cases. Each one is thus found by its
    // hash, and the fallback to addr() comes from what the script says and not from a missing
    // script.
    holds.scripts.emplace(ScriptIdFromScript(bare), bare);
    EXPECT_EQ(NoChecksum(DescriptorFromScript(ScriptForDestination(WitnessV0ScriptHash(bare)), holds)->ToText()).substr(0, 5), "addr(");
    EXPECT_EQ(NoChecksum(DescriptorFromScript(wsh_swap, holds)->ToText()).substr(0, 5), "addr(");
    CScript vpk;
    // The verifying opcode leaves nothing on the stack, whereas a complete witness script has to
    // end with a true value there.
    vpk << std::vector<uint8_t>(ck.begin(), ck.end()) << OP_CHECKSIGVERIFY;
    holds.scripts.emplace(ScriptIdFromScript(vpk), vpk);
    EXPECT_EQ(NoChecksum(DescriptorFromScript(ScriptForDestination(WitnessV0ScriptHash(vpk)), holds)->ToText()).substr(0, 5), "addr(");
}

TEST_F(DescriptorTest, TextsHoldNoSecrets)
{
    // Between them the texts hold extended and WIF keys, hardened paths, multipath and a lock time
    // that triggers a warning, so errors, warnings and each public form of text get something to
    // leak.
    const std::vector<std::string> texts = {
        S("wsh(and_v(v:pk(", XPRV_A, "/0h/*),pk(", WIF_C) + ")))",
        S("tr(", XPRV_ROOT, "/86h/0h/0h/<0;1>/*,pk(", WIF_C) + "))",
        S("sh(wsh(and_v(v:pk(", XPRV_B, "/1),older(70000))))"),
        S("wsh(and_v(v:pk(", XPRV_A, "),pk(", XPRV_A) + ")))", // insane: its error text
    };
    // The bare "xprv" also catches extended private keys that were derived from the ones listed
    // and so look different.
    const std::vector<std::string> secrets = {XPRV_A, XPRV_B, XPRV_ROOT, WIF_C, "xprv"};
    for (const auto& text : texts) {
        Parsed p = Parse(text);
        // Starts with the error text, because the last descriptor is refused and an error quotes
        // the expression. Its keys must appear there in public form.
        std::vector<std::string> outputs{p.error};
        for (const auto& d : p.descs) {
            outputs.push_back(d->ToText());
            outputs.push_back(d->ToText(true));
            std::string n;
            // The result is not checked, since a descriptor that cannot be normalized leaves
            // nothing to search. Whatever text was written is examined.
            d->ToNormalizedText(p.keys, n);
            outputs.push_back(n);
            for (const auto& w : d->CollectWarnings()) outputs.push_back(w);
        }
        for (const auto& o : outputs) {
            for (const auto& s : secrets) EXPECT_EQ(o.find(s), std::string::npos) << o;
            // Nor the secret bytes in hex.
            for (const auto& [id, key] : p.keys.keys) {
                const std::string hex = BytesToHex(std::span<const uint8_t>{key.begin(), key.size()});
                EXPECT_EQ(o.find(hex), std::string::npos);
            }
        }
        // Makes sure that private keys were really read, for the refused text too; with an empty
        // map the search for the hex bytes would have compared nothing.
        EXPECT_FALSE(p.keys.keys.empty());
    }
}

TEST_F(DescriptorTest, BadInputNeverCrashes)
{
    // The fixed seed makes the sequence of numbers, and so the generated texts, the same on each
    // run, which lets a failure be repeated.
    std::mt19937 rng(12345);
    const std::string alphabet = "0123456789()[],'/*abcdefgh@:$%{}IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ";
    std::vector<std::string> seeds = GeneratedDescriptors();
    for (const auto& row : LoadVectors()) seeds.push_back(row.text);
    // Miniscript pieces, so that random texts often are well formed.
    const std::string k = PUB_C, l = PUB_D, h(64, 'b');
    const std::vector<std::string> tokens = {"and_v(", "and_b(", "and_n(", "or_b(", "or_c(", "or_d(", "or_i(", "andor(",
                                             "thresh(2,", "v:", "s:", "a:", "n:", "d:", "j:", "l:", "u:", "t:", "c:",
                                             "pk(" + k + ")", "pkh(" + l + ")", "pk_k(" + l + ")", "pk_h(" + k + ")",
                                             "older(5)", "after(500000001)", "sha256(" + h + ")", "hash160(" + h.substr(24) + ")",
                                             "multi(1," + k + "," + l + ")", "multi_a(1," + k + ")", "0", "1", ",", ",", ")", ")"};
    int parsed_pieces = 0;
    // Three kinds of text take turns by i % 3: a known text with small edits, random characters,
    // and random miniscript pieces inside wsh() or tr(). The edited and pieced ones get far deeper
    // into the parser than random characters do.
    for (int i = 0; i < 12000; ++i) {
        std::string text;
        if (i % 3 == 2) {
            text = i % 2 ? "wsh(" : "tr(" + l + ",";
            for (size_t j = 0, n = 1 + rng() % 12; j < n; ++j) text += tokens[rng() % tokens.size()];
            text += ")";
        } else if (i % 3 == 1) {
            const size_t len = rng() % 60;
            for (size_t j = 0; j < len; ++j) text += alphabet[rng() % alphabet.size()];
        } else {
            text = seeds[rng() % seeds.size()];
            // One to four edits, each deleting, inserting or replacing one character. The loop
            // stops when the text has become empty, because taking the remainder by its size would
            // divide by zero.
            for (int m = 0, n = 1 + rng() % 4; m < n && !text.empty(); ++m) {
                const size_t at = rng() % text.size();
                switch (rng() % 3) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                default: text[at] = alphabet[rng() % alphabet.size()]; break;
                }
            }
        }
        Parsed p = Parse(text);
        if (p.descs.empty()) {
            EXPECT_FALSE(p.error.empty()) << text;
            continue;
        }
        // Counts accepted texts of the third kind only, the ones put together from pieces.
        parsed_pieces += i % 3 == 2;
        for (const auto& d : p.descs) {
            std::vector<CScript> s;
            FlatSigningProvider o;
            // May fail, for instance when a hardened step lacks its private key. What matters is
            // that the call returns for whatever the parser let through.
            d->ExpandAt(0, p.keys, s, o);
            // What was accepted must be accepted again from its own public text, so the writer
            // cannot produce something the parser refuses.
            Parsed again = Parse(d->ToText());
            EXPECT_FALSE(again.descs.empty()) << text << " -> " << d->ToText() << " " << again.error;
        }
    }
    // Shows that the piece list still produces well-formed expressions. If it stopped doing so,
    // the later stages would no longer be reached this way and nothing else would tell.
    EXPECT_GT(parsed_pieces, 20);
}

TEST_F(DescriptorTest, HugeTextIsLinear)
{
    // About 10 MB of nesting, of keys and of trailing text: refused, in time linear in the length.
    // This thread's CPU time, which a loaded machine does not inflate.
    const auto cpu_now = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
    };
    // Returns the time for one refusal. The text is built by the caller beforehand and is not part
    // of the measurement.
    const auto time = [&](const std::string& text) {
        const auto start = cpu_now();
        EXPECT_FALSE(ParseError(text).empty());
        return cpu_now() - start;
    };
    const std::string c = PUB_C, d = PUB_D;
    // Each maker aims at a different loop of the parser: opening braces that are not closed,
    // brackets with nothing in them, deeply nested well-formed miniscript, and long trailing text
    // inside and after an expression.
    const std::vector<std::function<std::string(size_t)>> makers = {
        [&](size_t n) { return "tr(" + d + "," + std::string(n, '{') + ")"; },
        [&](size_t n) { return "wsh(" + std::string(n / 2, '(') + std::string(n / 2, ')') + ")"; },
        [&](size_t n) {
            std::string t = "wsh(";
            // Counts the opened and_v( calls, as the same number of brackets must close them
            // behind the innermost pk().
            size_t count = 0;
            while (t.size() < n) {
                t += "and_v(v:pk(" + c + "),";
                ++count;
            }
            return t + "pk(" + d + ")" + std::string(count, ')') + ")";
        },
        [&](size_t n) { return "wsh(pk(" + c + ")" + std::string(n, 'x') + ")"; },
        [&](size_t n) { return "pkh(" + c + ")," + std::string(n, 'x'); },
    };
    for (const auto& make : makers) {
        // A linear parser needs about ten times as long for ten times the text. The bound allows
        // forty times plus two seconds; the fixed part keeps a very short first measurement from
        // failing the test through noise.
        const auto tenth = time(make(1'000'000));
        const auto full = time(make(10'000'000));
        // Generous: a quadratic parse would be about a hundred times slower.
        EXPECT_LT(full, tenth * 40 + std::chrono::seconds(2));
    }
}

TEST_F(DescriptorTest, InferenceWithoutProviderMatchesScriptJson)
{
    const std::string c = PUB_C, d = PUB_D;
    const std::vector<std::string> texts = {
        "pk(" + c + ")", "pk(" + std::string(PUB_UNCOMP) + ")", "pkh(" + c + ")", "wpkh(" + c + ")", "sh(wpkh(" + c + "))",
        "multi(1," + c + "," + d + ")", "wsh(multi(1," + c + "," + d + "))", "tr(" + d.substr(2) + ")",
        "raw(6a0401020304)", "raw(deadbeef)", "addr(baWdkGMA9W9tkBSyhnZFjmvYDgYKsriZ5N)",
    };
    const FlatSigningProvider none;
    for (const auto& text : texts) {
        Parsed p = Parse(text);
        ASSERT_EQ(p.descs.size(), 1U) << p.error;
        std::vector<CScript> s;
        FlatSigningProvider out;
        ASSERT_TRUE(p.descs[0]->ExpandAt(0, p.keys, s, out));
        UniValue json(UniValue::VOBJ);
        // The JSON output of a script has its own "desc" field. It must equal the inferred text,
        // checksum included, so the two ways of describing a script cannot drift apart.
        ScriptToJSONObject(s[0], json, false, true, nullptr);
        EXPECT_EQ(DescriptorFromScript(s[0], none)->ToText(), json.at_key("desc").get_str()) << text;
    }
}

TEST_F(DescriptorTest, MiniscriptSanityMessages)
{
    const std::string k = PUB_C, l = PUB_D, h(64, 'a'), x = XPUB_A;
    // One pkh() and fifty more wrapped in a:, 51 different keys in all. Each pkh() takes two
    // witness items, a signature or an empty one and the key, which makes 102 for a single
    // required signature.
    std::string many = "thresh(1,pkh(" + x + "/0)";
    for (int i = 1; i <= 50; ++i) many += ",a:pkh(" + x + "/" + std::to_string(i) + ")";
    many += ")";
    // The message quotes the innermost part that breaks the rule and not the whole expression: in
    // the second row only the or_d() is named, in the fourth the inner and_v() with the two kinds
    // of lock. Where no particular reason applies the text ends after "is not sane", and an
    // expression that can never be met has wording of its own.
    const struct {
        std::string ms;
        std::string error;
    } cases[] = {
        {"and_b(pk(" + k + "),pk(" + l + "))", "and_b(pk(" + k + "),pk(" + l + ")) is invalid"},
        {"and_v(v:pk(" + k + "),or_d(sha256(" + h + "),older(1)))", "or_d(sha256(" + h + "),older(1)) is not sane: malleable witnesses exist"},
        {"or_i(pk(" + k + "),sha256(" + h + "))", "or_i(pk(" + k + "),sha256(" + h + ")) is not sane: witnesses without signature exist"},
        {"and_v(v:pk(" + k + "),and_v(v:older(10),older(4194400)))",
         "and_v(v:older(10),older(4194400)) is not sane: contains mixes of timelocks expressed in blocks and seconds"},
        {"and_v(v:pk(" + k + "),pk(" + k + "))", "and_v(v:pk(" + k + "),pk(" + k + ")) is not sane: contains duplicate public keys"},
        {many, many + " is not sane: needs witnesses that may exceed resource limits"},
        {"or_c(pk(" + k + "),v:pk(" + l + "))", "or_c(pk(" + k + "),v:pk(" + l + ")) is not sane"},
        {"and_v(v:pk(" + k + "),0)", "and_v(v:pk(" + k + "),0) is not satisfiable"},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseError("wsh(" + c.ms + ")"), c.error) << c.ms;
}

namespace {

/** Reads hex keys and counts them; for the text reader alone. */
struct HexKeyCtx {
    using Key = CPubKey;
    miniscript::MiniscriptContext ctx;
    // Mutable because the reader calls ParseKeyText() through a const context. It counts attempts,
    // including those that turn out to be no key.
    mutable int keys_read{0};
    miniscript::MiniscriptContext MsContext() const { return ctx; }
    std::optional<Key> ParseKeyText(std::span<const char> text) const
    {
        ++keys_read;
        const auto bytes = TryParseHexBytes(std::string_view{text.data(), text.size()});
        if (!bytes) return std::nullopt;
        const CPubKey key{*bytes};
        if (!key.IsValid()) return std::nullopt;
        return key;
    }
    bool KeyLess(const Key& a, const Key& b) const { return a < b; }
    // The flag is left alone; this context has no private keys or ranges to report and writes the
    // same hex text for a key each time.
    std::optional<std::string> KeyText(const Key& key, bool&) const { return BytesToHex(key.AsBytes()); }
    std::vector<unsigned char> KeyToBytes(const Key& key) const
    {
        // Tapscript keys are 32 bytes, so the prefix byte of the compressed form is dropped. This
        // is what makes the sizes in the two contexts differ by one byte per key.
        if (miniscript::IsTapscript(ctx)) return {key.begin() + 1, key.end()};
        return {key.begin(), key.end()};
    }
};

// Spreads the index over the last two bytes, so 300 becomes 1 and 44. The first byte is set to 1
// because index 0 would otherwise give an all-zero secret, which is no valid private key.
std::string NthKey(int i)
{
    std::vector<unsigned char> secret(32, 0);
    secret[30] = static_cast<unsigned char>(i >> 8);
    secret[31] = static_cast<unsigned char>(i & 0xff);
    secret[0] = 1;
    CKey key;
    key.SetSecret(secret, true);
    return BytesToHex(key.DerivePubKey().AsBytes());
}

} // namespace

TEST_F(DescriptorTest, MiniscriptReader)
{
    using miniscript::MiniscriptContext;
    const std::string k = PUB_C, l = PUB_D;
    const HexKeyCtx wsh{MiniscriptContext::P2WSH};
    const HexKeyCtx tap{MiniscriptContext::TAPSCRIPT};
    const auto read = [](const std::string& text, const HexKeyCtx& ctx) { return miniscript::FromString(text, ctx); };
    // Gives a fixed marker when the text cannot be read, so that a comparison fails with a
    // readable message instead of dereferencing nothing.
    const auto text = [&](const std::string& t, const HexKeyCtx& ctx) {
        const auto n = read(t, ctx);
        return n ? *n->ToString(ctx) : std::string("<none>");
    };
    // A push byte, 33 key bytes and the checking opcode make 35; a 32-byte tapscript key makes 34.
    // pkh() has four opcodes and a 21-byte hash push, 25 in all.
    EXPECT_EQ(read("pk(" + k + ")", wsh)->ScriptSize(), 35U);
    EXPECT_EQ(read("pk(" + k + ")", tap)->ScriptSize(), 34U);
    EXPECT_EQ(read("pkh(" + k + ")", wsh)->ScriptSize(), 25U);
    // pk() is short for c:pk_k(), so the top of the tree is the c wrapper.
    EXPECT_EQ(read("pk(" + k + ")", wsh)->fragment, miniscript::Fragment::WRAP_C);
    EXPECT_EQ(text("vc:pk_k(" + k + ")", wsh), "v:pk(" + k + ")");
    EXPECT_EQ(read("l:pk(" + k + ")", wsh)->fragment, miniscript::Fragment::OR_I);
    // l: puts the constant 0 in the first branch of an or_i and u: in the second.
    EXPECT_EQ(read("l:pk(" + k + ")", wsh)->subs[0].fragment, miniscript::Fragment::CONST_0);
    EXPECT_EQ(read("u:pk(" + k + ")", wsh)->subs[1].fragment, miniscript::Fragment::CONST_0);
    EXPECT_EQ(read("tv:pk(" + k + ")", wsh)->fragment, miniscript::Fragment::AND_V);
    EXPECT_EQ(read("older(05)", wsh)->k, 5U);
    EXPECT_EQ(read("older(2147483647)", wsh)->k, 2147483647U);
    // None of these may give a tree: wrappers that do not fit or are empty, numbers out of range
    // or with a sign, thresholds without enough arguments, leftover or missing brackets, hashes of
    // wrong length or with other characters, and multi_a() outside tapscript.
    for (const std::string& bad : std::vector<std::string>{
             "vv:pk(" + k + ")", ":pk(" + k + ")", "older(0)", "after(2147483648)", "older(+5)", "older(-1)",
             "thresh(2,pk(" + k + "))", "thresh(0,pk(" + k + "))", "thresh(1)", "pk(" + k + ")x", "pk(" + k + "))",
             "multi(0," + k + ")", "multi(2," + k + ")", "sha256(00)", "hash160(" + std::string(40, 'g') + ")",
             "and_v(v:pk(" + k + ")", "and_v(v:pk(" + k + "),pk(" + l + "),1)", "multi_a(1," + k + ")"}) {
        EXPECT_FALSE(read(bad, wsh)) << bad;
    }
    EXPECT_FALSE(read("multi(1," + k + ")", tap));
    EXPECT_TRUE(read("multi_a(1," + k + ")", tap));
    // 20 keys for multi, 21 fail; 999 for multi_a.
    std::string keys;
    for (int i = 0; i < 21; ++i) keys += "," + NthKey(i);
    // Each key adds a comma and 66 digits, so cutting 67 characters from the end leaves exactly 20
    // keys.
    EXPECT_TRUE(read("multi(1" + keys.substr(0, keys.size() - 67) + ")", wsh));
    EXPECT_FALSE(read("multi(1" + keys + ")", wsh));
    std::string keys999;
    for (int i = 0; i < 999; ++i) keys999 += "," + NthKey(i);
    EXPECT_TRUE(read("multi_a(1" + keys999 + ")", tap));
    // Repeated keys get a tree marked as having duplicates.
    EXPECT_FALSE(read("and_v(v:pk(" + k + "),pk(" + k + "))", wsh)->NoDuplicateKeys());
    // The size guard stops the read before the rest of the keys.
    std::string chain = "pk(" + l + ")";
    // The full chain has 301 keys at 35 bytes each, 10535 bytes of script. Fewer than 110 keys,
    // which would be 3850 bytes, may be read before the reader gives up, so an oversized text does
    // not cost the parsing of all its keys.
    for (int i = 0; i < 300; ++i) chain = "and_v(v:pk(" + k + ")," + chain + ")";
    const HexKeyCtx counting{MiniscriptContext::P2WSH};
    EXPECT_FALSE(read(chain, counting));
    EXPECT_LT(counting.keys_read, 110);
    // Deep nesting uses the heap, not the stack.
    const auto deep = read(std::string(100000, 'n') + ":pk(" + k + ")", tap);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->ScriptSize(), 100034U);
}

TEST_F(DescriptorTest, SignedInputsStayWithinTheEstimates)
{
    const std::string w1 = WIF_C;
    const std::string w2 = "PdiUUh8dnXB36B2XcbPdodUX5Ujoj2VDubJwcW1V8DJu79HqmLn4";
    const std::string pa = XPRV_A;
    // With the DER framing and the hash type byte, r and s of 33 and 32 bytes give 72 bytes, the
    // size the largest estimate counts with.
    const DummySignatureCreator creator(33, 32); // the largest ECDSA signatures
    for (const std::string& text : std::vector<std::string>{
             "pkh(" + w1 + ")", "wpkh(" + pa + "/0/*)", "sh(wpkh(" + w1 + "))", "sh(multi(1," + w1 + "," + w2 + "))",
             "wsh(multi(2," + w1 + "," + w2 + "))", "sh(wsh(multi(2," + w1 + "," + pa + "/1/*)))", "tr(" + pa + "/2/*)",
             "tr(" + w1 + ",{pk(" + w2 + "),pk(" + pa + "/3/*)})", "wsh(and_v(v:pk(" + w1 + "),pk(" + w2 + ")))",
             "wsh(or_d(pk(" + w1 + "),and_v(v:pk(" + w2 + "),older(144))))", "pk(" + w1 + ")"}) {
        SCOPED_TRACE(text);
        Parsed p = Parse(text);
        ASSERT_EQ(p.descs.size(), 1U) << p.error;
        const Descriptor& d = *p.descs[0];
        std::vector<CScript> scripts;
        FlatSigningProvider provider;
        ASSERT_TRUE(d.ExpandAt(0, p.keys, scripts, provider));
        // The expansion supplies public keys and scripts. The private keys of the same position
        // have to be added to the same provider, otherwise nothing could be signed.
        d.ExpandPrivateKeys(0, p.keys, provider);
        SignatureData sigdata;
        ASSERT_TRUE(ProduceInputSignature(provider, creator, scripts.at(0), sigdata));
        // Bytes in the script signature weigh four units and witness bytes one. The length prefix
        // of each witness item is added as well: one byte below 253 and three from there on.
        int64_t weight = 4 * static_cast<int64_t>(sigdata.script_sig.size());
        int64_t elements = static_cast<int64_t>(sigdata.script_witness.stack.size());
        for (const auto& e : sigdata.script_witness.stack) weight += static_cast<int64_t>(e.size()) + (e.size() < 253 ? 1 : 3);
        opcodetype op;
        // Counts each operation in the script signature as one element, since there every push
        // puts one item on the stack.
        for (CScript::const_iterator pc = sigdata.script_sig.begin(); sigdata.script_sig.NextOp(pc, op);) ++elements;
        const auto max_weight = d.MaxWitnessWeight(true);
        ASSERT_TRUE(max_weight);
        // The estimate is an upper bound. A real input may be lighter, but if it were heavier a
        // fee based on the estimate would be too low.
        EXPECT_LE(weight, *max_weight);
        EXPECT_LE(elements, d.MaxStackElements().value());
    }
}

TEST_F(DescriptorTest, WitnessScriptsDecodeAsMiniscript)
{
    const auto bytes = [](const char* hex) { return *TryParseHexBytes(hex); };
    const std::vector<uint8_t> a = bytes(PUB_C), b = bytes(PUB_D), u = bytes(PUB_UNCOMP);
    std::vector<uint8_t> bad = a;
    // No public key format starts with 5, so the push has the right length but holds no valid key.
    bad[0] = 5;
    // A hash for which the provider has no key, so a key hash expression cannot be completed.
    const std::vector<uint8_t> unknown_hash(20, 7);
    // Registers the witness script under its hash and infers from the P2WSH output, so decoding
    // starts with the script known. The provider holds no public keys, which leaves those in the
    // script itself.
    const auto infer = [](const CScript& ws) {
        FlatSigningProvider provider;
        provider.scripts.emplace(ScriptIdFromScript(ws), ws);
        return NoChecksum(DescriptorFromScript(ScriptForDestination(WitnessV0ScriptHash(ws)), provider)->ToText());
    };
    const std::string A = PUB_C, B = PUB_D;
    // The rows that fall back to addr() each break one thing: an uncompressed or malformed key, an
    // unknown key hash, a script that leaves nothing on the stack, a relative lock of 0, the
    // number 5 pushed as data instead of by its opcode, and an extra constant in front. Accepting
    // the unusual push would give a descriptor whose script differs from the one decoded.
    const struct {
        CScript ws;
        std::string expected; // "addr" for no descriptor of the witness script
    } cases[] = {
        {CScript() << a << OP_CHECKSIGVERIFY << b << OP_CHECKSIG, "wsh(and_v(v:pk(" + A + "),pk(" + B + ")))"},
        {CScript() << a << OP_CHECKSIG << OP_IFDUP << OP_NOTIF << b << OP_CHECKSIGVERIFY << int64_t{144} << OP_CHECKSEQUENCEVERIFY << OP_ENDIF,
         "wsh(or_d(pk(" + A + "),and_v(v:pk(" + B + "),older(144))))"},
        {CScript() << int64_t{1} << a << b << int64_t{2} << OP_CHECKMULTISIG, "wsh(multi(1," + A + "," + B + "))"},
        {CScript() << u << OP_CHECKSIG, "addr"},
        {CScript() << bad << OP_CHECKSIG, "addr"},
        {CScript() << OP_DUP << OP_HASH160 << unknown_hash << OP_EQUALVERIFY << OP_CHECKSIG, "addr"},
        {CScript() << a << OP_CHECKSIGVERIFY, "addr"},
        {CScript() << a << OP_CHECKSIGVERIFY << OP_0 << OP_CHECKSEQUENCEVERIFY, "addr"},
        {CScript() << a << OP_CHECKSIGVERIFY << std::vector<uint8_t>{5} << OP_CHECKSEQUENCEVERIFY, "addr"},
        {CScript() << OP_1 << a << OP_CHECKSIG, "addr"},
    };
    for (const auto& c : cases) {
        const std::string got = infer(c.ws);
        if (c.expected == "addr") {
            EXPECT_EQ(got.substr(0, 5), "addr(") << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
    // In a leaf: multi_a only with OP_CHECKSIG first; CHECKMULTISIG is no tapscript.
    const XOnlyPubKey xa{CPubKey{a}}, xb{CPubKey{b}};
    const std::vector<uint8_t> va(xa.begin(), xa.end()), vb(xb.begin(), xb.end());
    // Builds an output whose tree is one single leaf at depth 0, with b as internal key. The
    // builder is stored under the output key, where the inference looks it up to get at the leaf.
    const auto leaf = [&](const CScript& script) {
        TaprootBuilder builder;
        builder.AddLeaf(0, std::span<const unsigned char>{script.data(), script.size()}, 0xc0);
        builder.FinalizeWithKey(xb);
        FlatSigningProvider provider;
        provider.tr_trees.emplace(builder.OutputKey(), builder);
        return NoChecksum(DescriptorFromScript(ScriptForDestination(WitnessV1Taproot(builder.OutputKey())), provider)->ToText());
    };
    const std::string xA = A.substr(2), xB = B.substr(2);
    EXPECT_EQ(leaf(CScript() << va << OP_CHECKSIG << vb << OP_CHECKSIGADD << int64_t{1} << OP_NUMEQUAL), "tr(" + xB + ",multi_a(1," + xA + "," + xB + "))");
    // The first key of multi_a() is checked with OP_CHECKSIG, which starts the count;
    // OP_CHECKSIGADD needs a count to add to. A leaf that cannot be described makes the whole
    // output fall back to rawtr().
    EXPECT_EQ(leaf(CScript() << va << OP_CHECKSIGADD << vb << OP_CHECKSIGADD << int64_t{1} << OP_NUMEQUAL).substr(0, 6), "rawtr(");
    EXPECT_EQ(leaf(CScript() << int64_t{1} << a << b << int64_t{2} << OP_CHECKMULTISIG).substr(0, 6), "rawtr(");
    EXPECT_EQ(leaf(CScript() << va << OP_CHECKSIG), "tr(" + xB + ",pk(" + xA + "))");
}

TEST_F(DescriptorTest, MusigAggregates)
{
    Parsed fixed = Parse(S("tr(musig(", PUB_C, ",", PUB_D) + "))");
    ASSERT_EQ(fixed.descs.size(), 1U) << fixed.error;
    FlatSigningProvider out;
    std::vector<CScript> s0, s5;
    ASSERT_TRUE(fixed.descs[0]->ExpandAt(0, fixed.keys, s0, out));
    // There is no range, so position 5 gives the same script. Both expansions write into one
    // provider, and the single aggregate counted below shows that the second one added nothing
    // new.
    ASSERT_TRUE(fixed.descs[0]->ExpandAt(5, fixed.keys, s5, out));
    EXPECT_EQ(s0, s5);
    ASSERT_EQ(out.aggregate_pubkeys.size(), 1U);
    // The entry lists the participants behind the aggregate, which signers need in order to know
    // whose shares belong to it.
    EXPECT_EQ(out.aggregate_pubkeys.begin()->second.size(), 2U);
    // Participant order does not change the aggregate.
    Parsed swapped = Parse(S("tr(musig(", PUB_D, ",", PUB_C) + "))");
    // The participants are brought into one order before they are combined, so parties that list
    // them differently still get the same output.
    EXPECT_EQ(ScriptsAt(*swapped.descs[0], 0, swapped.keys), ScriptsAt(*fixed.descs[0], 0, fixed.keys));
    // A ranged aggregate differs per position and still records one aggregate.
    Parsed ranged = Parse(S("tr(musig(", XPUB_A, ",", XPUB_B) + ")/0/*)");
    FlatSigningProvider rout;
    std::vector<CScript> r0, r1;
    ASSERT_TRUE(ranged.descs[0]->ExpandAt(0, ranged.keys, r0, rout));
    ASSERT_TRUE(ranged.descs[0]->ExpandAt(1, ranged.keys, r1, rout));
    EXPECT_NE(r0, r1);
    // The steps come after the aggregate here. The participants and their combined key are the
    // same for both positions, and only the key derived from it changes.
    EXPECT_EQ(rout.aggregate_pubkeys.size(), 1U);
    // Ranged participants: one aggregate per position.
    Parsed parts = Parse(S("tr(musig(", XPUB_A, "/*,", XPUB_B) + "/*))");
    FlatSigningProvider pout;
    ASSERT_TRUE(parts.descs[0]->ExpandAt(0, parts.keys, r0, pout));
    ASSERT_TRUE(parts.descs[0]->ExpandAt(1, parts.keys, r1, pout));
    EXPECT_NE(r0, r1);
    // Here the steps are taken by the participants, so each position combines other keys and has
    // an aggregate of its own to record.
    EXPECT_EQ(pout.aggregate_pubkeys.size(), 2U);
}
