/*
 * Builds output scripts, by opcode or from raw hex, and checks which template MatchScriptTemplate
 * assigns and which data it extracts. Further tests take the multisig and tapscript multi-key
 * forms to their limits, and build a multisig script that must be matched back to its own parts.
 * Keys come from TestKey, and the match results are returned through a vector that the caller
 * passes in.
 */
#include <key.h>
#include <script/script_template.h>
#include <test/util/json_vectors.h>

#include <test/util/key_context.h>

#include <gtest/gtest.h>

// Adds nothing to test::KeyContextTest; it only gives these tests their own suite name.
class ScriptTemplateTest : public test::KeyContextTest
{
};

using test::HexBytes;

namespace {

CScript ScriptFromHex(std::string_view hex)
{
    const auto b = HexBytes(hex);
    return CScript(b.begin(), b.end());
}

CPubKey TestKey(unsigned char n, bool compressed = true)
{
    return test::KeyFromByte(n, compressed).DerivePubKey();
}

std::vector<uint8_t> Bytes(const CPubKey& k) { return {k.begin(), k.end()}; }

} // namespace

TEST_F(ScriptTemplateTest, ClassifiesTheStandardForms)
{
    // One compressed key of 33 bytes and one uncompressed key of 65, since both sizes are valid in
    // a pay-to-pubkey script.
    const CPubKey k = TestKey(1);
    const CPubKey u = TestKey(2, false);
    const std::vector<uint8_t> h20(20, 0xab), h32(32, 0xcd), p40(40, 0xee);
    struct Case {
        CScript script;
        ScriptTemplate kind;
        std::vector<std::vector<uint8_t>> solutions;
    };
    // For version 0 the program length decides: 20 bytes is a key hash, 32 a script hash, and 23
    // matches nothing. Version 1 with 4e73 is the anchor, while 4e74 is an unknown witness whose
    // solutions are the version and then the program. After 6a only complete pushes may follow: 61
    // is no push, and 0401 promises four bytes but holds one.
    const std::vector<Case> cases{
        {CScript() << OP_HASH160 << h20 << OP_EQUAL, ScriptTemplate::SCRIPTHASH, {h20}},
        {CScript() << OP_0 << h20, ScriptTemplate::WITNESS_V0_KEYHASH, {h20}},
        {CScript() << OP_0 << h32, ScriptTemplate::WITNESS_V0_SCRIPTHASH, {h32}},
        {CScript() << OP_1 << h32, ScriptTemplate::WITNESS_V1_TAPROOT, {h32}},
        {ScriptFromHex("51024e73"), ScriptTemplate::ANCHOR, {}},
        {ScriptFromHex("51024e74"), ScriptTemplate::WITNESS_UNKNOWN, {{0x01}, {0x4e, 0x74}}},
        {CScript() << OP_2 << p40, ScriptTemplate::WITNESS_UNKNOWN, {{0x02}, p40}},
        {CScript() << OP_0 << std::vector<uint8_t>(23, 1), ScriptTemplate::NONSTANDARD, {}},
        {ScriptFromHex("6a"), ScriptTemplate::NULL_DATA, {}},
        {ScriptFromHex("6a0401020304"), ScriptTemplate::NULL_DATA, {}},
        {ScriptFromHex("6a61"), ScriptTemplate::NONSTANDARD, {}},
        {ScriptFromHex("6a0401"), ScriptTemplate::NONSTANDARD, {}},
        {BuildPubKeyScript(k), ScriptTemplate::PUBKEY, {Bytes(k)}},
        {BuildPubKeyScript(u), ScriptTemplate::PUBKEY, {Bytes(u)}},
        {CScript() << OP_DUP << OP_HASH160 << h20 << OP_EQUALVERIFY << OP_CHECKSIG, ScriptTemplate::PUBKEYHASH, {h20}},
        {CScript() << OP_1 << Bytes(k) << OP_1 << OP_CHECKMULTISIG, ScriptTemplate::MULTISIG, {{1}, Bytes(k), {1}}},
    };
    for (const auto& c : cases) {
        // Starts with a leftover entry, so the match must clear old content even where it extracts
        // nothing.
        std::vector<std::vector<uint8_t>> solutions{{9}};
        EXPECT_EQ(MatchScriptTemplate(c.script, solutions), c.kind) << ScriptToHex(c.script);
        EXPECT_EQ(solutions, c.solutions) << ScriptToHex(c.script);
    }
}

TEST_F(ScriptTemplateTest, RejectsKeysWhoseSizeDoesNotMatchTheirHeader)
{
    std::vector<std::vector<uint8_t>> sol;
    std::vector<uint8_t> k33 = Bytes(TestKey(1));
    // Header 0x04 announces a 65-byte key, but only 33 bytes are there; the second case has 65
    // bytes under a header for 33.
    k33[0] = 0x04;
    EXPECT_EQ(MatchScriptTemplate(CScript() << k33 << OP_CHECKSIG, sol), ScriptTemplate::NONSTANDARD);
    std::vector<uint8_t> k65 = Bytes(TestKey(1, false));
    k65[0] = 0x02;
    EXPECT_EQ(MatchScriptTemplate(CScript() << k65 << OP_CHECKSIG, sol), ScriptTemplate::NONSTANDARD);
}

TEST_F(ScriptTemplateTest, MultisigCountsMustBeMinimalAndInRange)
{
    const std::vector<uint8_t> k = Bytes(TestKey(1));
    std::vector<std::vector<uint8_t>> sol;
    // Both counts are passed as scripts so that a test can supply odd encodings. The key count is
    // inserted byte by byte, which keeps it exactly as given, and sol holds the result of the
    // latest call.
    auto multisig = [&](const CScript& m, int nkeys, const CScript& n) {
        CScript s = m;
        for (int i = 0; i < nkeys; ++i) s << k;
        s.insert(s.end(), n.begin(), n.end());
        s << OP_CHECKMULTISIG;
        return MatchScriptTemplate(s, sol);
    };
    // The refused cases in turn: zero signatures required, 2 of 1, 21 keys where 20 is the most,
    // 17 pushed through OP_PUSHDATA1 where 01 11 is shorter, and 5 pushed as data where OP_5
    // exists.
    EXPECT_EQ(multisig(CScript() << OP_0, 1, CScript() << OP_1), ScriptTemplate::NONSTANDARD);
    EXPECT_EQ(multisig(CScript() << OP_2, 1, CScript() << OP_1), ScriptTemplate::NONSTANDARD);
    EXPECT_EQ(multisig(CScript() << OP_1, 21, CScript() << 21), ScriptTemplate::NONSTANDARD);
    EXPECT_EQ(multisig(CScript() << OP_1, 17, ScriptFromHex("4c0111")), ScriptTemplate::NONSTANDARD);
    EXPECT_EQ(multisig(ScriptFromHex("0105"), 5, CScript() << OP_5), ScriptTemplate::NONSTANDARD);
    // Counts above 16 have no opcode of their own and appear as a one-byte push, 01 11 for 17.
    for (int n = 17; n <= 20; ++n) {
        EXPECT_EQ(multisig(CScript() << OP_1, n, CScript() << n), ScriptTemplate::MULTISIG) << n;
        // The solutions are the required count, the keys and the key count, so 17 keys give 19
        // entries.
        EXPECT_EQ(sol.size(), static_cast<size_t>(n) + 2);
    }
    // An extra byte between the count and OP_CHECKMULTISIG.
    EXPECT_EQ(multisig(CScript() << OP_1, 1, CScript() << OP_1 << OP_NOP), ScriptTemplate::NONSTANDARD);
}

TEST_F(ScriptTemplateTest, BuildsMultisigThatClassifiesBack)
{
    const std::vector<CPubKey> keys{TestKey(1), TestKey(2), TestKey(3)};
    const CScript s = BuildMultisigScript(2, keys);
    EXPECT_EQ(s[0], OP_2);
    // The last byte is OP_CHECKMULTISIG, so the key count sits just before it.
    EXPECT_EQ(s[s.size() - 2], OP_3);
    std::vector<std::vector<uint8_t>> sol;
    ASSERT_EQ(MatchScriptTemplate(s, sol), ScriptTemplate::MULTISIG);
    EXPECT_EQ(sol, (std::vector<std::vector<uint8_t>>{{2}, Bytes(keys[0]), Bytes(keys[1]), Bytes(keys[2]), {3}}));
}

TEST_F(ScriptTemplateTest, MatchesTapscriptMultiA)
{
    // Each 32-byte key is followed by OP_CHECKSIG for the first and OP_CHECKSIGADD for the rest,
    // then k and OP_NUMEQUAL. With add_first the first key gets OP_CHECKSIGADD too, which is not a
    // valid start.
    auto multi_a = [](int k, int n, bool add_first = false) {
        CScript s;
        for (int i = 0; i < n; ++i) {
            s << std::vector<uint8_t>(32, static_cast<uint8_t>(i + 1));
            s << ((i == 0 && !add_first) ? OP_CHECKSIG : OP_CHECKSIGADD);
        }
        s << k << OP_NUMEQUAL;
        return s;
    };
    const CScript big = multi_a(999, 999);
    const auto m = MatchMultiAScript(big);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, 999);
    EXPECT_EQ(m->second.size(), 999u);
    // Key i is filled with the byte i + 1, so the second key starts with 2 and the order is
    // confirmed.
    EXPECT_EQ(m->second[1][0], 2);
    // Refused in turn: one key over the limit of 999, a threshold of zero, a threshold above the
    // key count, and a wrong first opcode.
    EXPECT_FALSE(MatchMultiAScript(multi_a(1, 1000)));
    EXPECT_FALSE(MatchMultiAScript(multi_a(0, 3)));
    EXPECT_FALSE(MatchMultiAScript(multi_a(4, 3)));
    EXPECT_FALSE(MatchMultiAScript(multi_a(1, 3, true)));
    EXPECT_TRUE(MatchMultiAScript(multi_a(2, 3)));
}

TEST_F(ScriptTemplateTest, NamesEachKind)
{
    EXPECT_EQ(ScriptTemplateName(ScriptTemplate::NONSTANDARD), "nonstandard");
    EXPECT_EQ(ScriptTemplateName(ScriptTemplate::WITNESS_V0_KEYHASH), "witness_v0_keyhash");
    EXPECT_EQ(ScriptTemplateName(ScriptTemplate::NULL_DATA), "nulldata");
    EXPECT_EQ(ScriptTemplateName(ScriptTemplate::WITNESS_UNKNOWN), "witness_unknown");
}
