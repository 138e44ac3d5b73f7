/*
 * Checks CScript at byte level: how numbers and data are appended, how NextOp walks the opcodes,
 * and how the form, push and signature-operation checks judge the result. ToBytes and FromBytes
 * convert between scripts and plain vectors, so broken scripts can be built that the append
 * operators would not produce. Script numbers, minimal pushes, opcode names and serialization are
 * covered as well. Many cases sit directly on either side of a limit.
 */
#include <script/script.h>

#include <streams.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const CScript& s) { return Bytes(s.begin(), s.end()); }
CScript FromBytes(const Bytes& b) { return CScript(b.begin(), b.end()); }

} // namespace

TEST(CScript, AppendIntegerUsesSmallOpcodesAndScriptNums)
{
    // 0, -1 and 1 to 16 become single opcodes; other values become a length and a little-endian
    // number with the sign in the top bit. So -2 is 01 82, and 128 needs a spare zero byte because
    // 80 alone would carry the sign bit.
    const std::pair<int64_t, Bytes> cases[] = {
        {0, {0x00}}, {-1, {0x4f}}, {1, {0x51}}, {16, {0x60}}, {17, {0x01, 0x11}}, {-2, {0x01, 0x82}}, {128, {0x02, 0x80, 0x00}},
    };
    for (const auto& [n, expect] : cases) {
        CScript s;
        s << n;
        EXPECT_EQ(ToBytes(s), expect) << n;
    }
    CScript one;
    one << Bytes{0x05};
    EXPECT_EQ(ToBytes(one), (Bytes{0x01, 0x05})); // a one-byte push stays a push
    CScript bad;
    // An opcode is one byte, so 256 must be refused and not cut down to 0.
    EXPECT_THROW(bad << static_cast<opcodetype>(256), std::runtime_error);
}

TEST(CScript, PushSizePrefixPicksTheShortestForm)
{
    // Only the prefix is written, no data. Lengths up to 75 are their own opcode, then 4c, 4d and
    // 4e are followed by a length of one, two or four bytes, lowest byte first: 256 gives 4d 00
    // 01.
    const std::pair<size_t, Bytes> cases[] = {
        {75, {0x4b}}, {76, {0x4c, 0x4c}}, {255, {0x4c, 0xff}}, {256, {0x4d, 0x00, 0x01}},
        {65535, {0x4d, 0xff, 0xff}}, {65536, {0x4e, 0x00, 0x00, 0x01, 0x00}},
    };
    for (const auto& [n, expect] : cases) {
        CScript s;
        s.PushSizePrefix(n);
        EXPECT_EQ(ToBytes(s), expect) << n;
    }
}

TEST(CScript, NextOpRefusesCutPushes)
{
    // Each script ends at a different point: before the length byte, inside a two-byte length,
    // inside the data, and inside a four-byte length.
    for (const Bytes& b : {Bytes{0x4c}, Bytes{0x4d, 0x01}, Bytes{0x02, 0xaa}, Bytes{0x4e, 0x01, 0x00, 0x00}}) {
        const CScript s = FromBytes(b);
        auto pc = s.begin();
        opcodetype op;
        EXPECT_FALSE(s.NextOp(pc, op));
        EXPECT_EQ(op, OP_INVALIDOPCODE);
    }
    const CScript s = FromBytes({0x4c, 0x02, 0xab, 0xcd, 0xac});
    auto pc = s.begin();
    opcodetype op;
    Bytes data;
    ASSERT_TRUE(s.NextOp(pc, op, &data));
    EXPECT_EQ(op, OP_PUSHDATA1);
    EXPECT_EQ(data, (Bytes{0xab, 0xcd}));
    ASSERT_TRUE(s.NextOp(pc, op, &data));
    EXPECT_EQ(op, OP_CHECKSIG);
    // An opcode without data clears the vector, so the bytes of the previous push do not linger.
    EXPECT_TRUE(data.empty());
    // The end of the script gives false just as a cut push does.
    EXPECT_FALSE(s.NextOp(pc, op, &data));
}

TEST(CScript, MinimalPushRules)
{
    EXPECT_TRUE(IsMinimalPush({}, OP_0));
    EXPECT_FALSE(IsMinimalPush({}, static_cast<opcodetype>(1)));
    // 05 and 81 stand for 5 and -1, which have their own opcodes, so pushing them as data is not
    // minimal. 0x20 has no such opcode, and 76 bytes is the first length that needs OP_PUSHDATA1.
    const Bytes five{0x05}, neg{0x81}, big(76, 0x11), plain{0x20};
    EXPECT_FALSE(IsMinimalPush(five, static_cast<opcodetype>(1)));
    EXPECT_FALSE(IsMinimalPush(neg, static_cast<opcodetype>(1)));
    EXPECT_TRUE(IsMinimalPush(plain, static_cast<opcodetype>(1)));
    EXPECT_TRUE(IsMinimalPush(big, OP_PUSHDATA1));
    EXPECT_FALSE(IsMinimalPush(big, OP_PUSHDATA2));
    EXPECT_TRUE(IsMinimalPush(Bytes(256), OP_PUSHDATA2));
    EXPECT_TRUE(IsMinimalPush(Bytes(65536), OP_PUSHDATA4));
}

TEST(ScriptNum, EncodesAndDecodesWithMinimalityAndOverflow)
{
    const std::pair<int64_t, Bytes> forms[] = {
        {0, {}}, {-1, {0x81}}, {127, {0x7f}}, {128, {0x80, 0x00}}, {-128, {0x80, 0x80}},
        {255, {0xff, 0x00}}, {256, {0x00, 0x01}}, {-0x7fffffff, {0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& [n, b] : forms) {
        EXPECT_EQ(EncodeScriptNum(n), b) << n;
        EXPECT_EQ(ScriptNum(b, true).GetInt64(), n) << n;
    }
    // Zero spelled as 00, as negative zero 80 and as 00 80, and 1 with a needless zero byte.
    for (const Bytes& b : {Bytes{0x00}, Bytes{0x80}, Bytes{0x00, 0x80}, Bytes{0x01, 0x00}}) {
        try {
            ScriptNum(b, true);
            FAIL();
        } catch (const scriptnum_error& e) {
            EXPECT_STREQ(e.what(), "non-minimally encoded script number");
        }
        // Without the minimal rule the same bytes decode: only 01 00 gives 1, the other three give
        // 0.
        EXPECT_EQ(ScriptNum(b, false).GetInt64(), b.size() == 2 && b[0] == 1 ? 1 : 0);
    }
    for (bool minimal : {true, false}) {
        try {
            // Five bytes exceed the default limit of four. The bytes are non-minimal as well, so
            // the overflow message under minimal = true shows that the size is checked first.
            ScriptNum(Bytes{0x01, 0x00, 0x00, 0x00, 0x00}, minimal);
            FAIL();
        } catch (const scriptnum_error& e) {
            EXPECT_STREQ(e.what(), "script number overflow");
        }
    }
    // With the limit raised to five, the last byte carries nothing but the sign.
    EXPECT_EQ(ScriptNum(Bytes{0xff, 0xff, 0xff, 0xff, 0x80}, true, 5).GetInt64(), -0xffffffffLL);
    // Values outside the 32-bit range are clamped, not truncated: the low 32 bits of 1 << 40 would
    // be 0.
    EXPECT_EQ(ScriptNum(int64_t{1} << 40).GetInt32(), 0x7fffffff);
}

TEST(CScript, CountsSignatureOperations)
{
    const Bytes key(33, 0x02);
    CScript multi;
    // The count comes from the opcode just before CHECKMULTISIG (the key count).
    multi << OP_1 << key << key << OP_2 << OP_CHECKMULTISIG;
    // The accurate count reads OP_2 and gives 2; the other mode charges the maximum of 20.
    EXPECT_EQ(multi.CountSigOps(true), 2U);
    EXPECT_EQ(multi.CountSigOps(false), 20U);
    CScript keys_last;
    keys_last << OP_2 << key << key << key << OP_CHECKMULTISIG;
    // The opcode before OP_CHECKMULTISIG is a key push and not a small number, so even the
    // accurate count falls back to 20.
    EXPECT_EQ(keys_last.CountSigOps(true), 20U);

    CScript cut;
    cut << OP_CHECKSIG << OP_CHECKSIGVERIFY;
    cut.push_back(0x05); // push of 5 bytes with none following
    cut.push_back(OP_CHECKSIG);
    // The final OP_CHECKSIG byte is taken as part of the cut push. Counting stops there and keeps
    // the 2 found so far.
    EXPECT_EQ(cut.CountSigOps(true), 2U);
    CScript add;
    add << OP_CHECKSIGADD;
    EXPECT_EQ(add.CountSigOps(true), 0U);
}

TEST(CScript, CountsP2SHSigOpsFromTheLastPush)
{
    CScript redeem;
    redeem << OP_1 << Bytes(33, 0x02) << Bytes(33, 0x03) << OP_2 << OP_CHECKMULTISIG;
    CScript p2sh;
    p2sh << OP_HASH160 << Bytes(20, 0xaa) << OP_EQUAL;
    ASSERT_TRUE(p2sh.IsP2SH());

    CScript spend;
    // The redeem script is the last push of the input script, and its own operations are what gets
    // counted.
    spend << OP_0 << Bytes(72, 0x30) << Bytes(redeem.begin(), redeem.end());
    EXPECT_EQ(p2sh.CountP2SHSigOps(spend), 2U);
    CScript nop;
    nop << OP_0 << OP_NOP;
    // The input script contains an opcode that is no push, so nothing is counted.
    EXPECT_EQ(p2sh.CountP2SHSigOps(nop), 0U);
    CScript ends_small;
    ends_small << Bytes(redeem.begin(), redeem.end()) << OP_1;
    // OP_1 is the last push and carries no data bytes, so the redeem script found is empty,
    // although a real one precedes it.
    EXPECT_EQ(p2sh.CountP2SHSigOps(ends_small), 0U);
    // Not pay-to-script-hash: the input script is ignored.
    EXPECT_EQ(redeem.CountP2SHSigOps(spend), 2U);
}

TEST(CScript, RecognisesStandardForms)
{
    int version = -1;
    // Marker values, so the failing calls below can show that they leave both outputs untouched.
    Bytes program{0x99};
    EXPECT_TRUE(FromBytes({0x00, 0x02, 0xab, 0xcd}).MatchWitnessProgram(version, program));
    EXPECT_EQ(version, 0);
    EXPECT_EQ(program, (Bytes{0xab, 0xcd}));
    version = -1;
    program = {0x99};
    EXPECT_FALSE(FromBytes({0x00, 0x03, 0xab, 0xcd}).MatchWitnessProgram(version, program));
    // Version 1 with a program of 41 bytes, one more than the longest allowed, in a script of 43
    // bytes.
    Bytes long_form{0x51, 41};
    long_form.resize(43, 0x01);
    EXPECT_FALSE(FromBytes(long_form).MatchWitnessProgram(version, program));
    EXPECT_EQ(version, -1);
    EXPECT_EQ(program, Bytes{0x99});

    const CScript p2a = FromBytes({0x51, 0x02, 0x4e, 0x73});
    EXPECT_TRUE(p2a.IsP2A());
    ASSERT_TRUE(p2a.MatchWitnessProgram(version, program));
    EXPECT_TRUE(CScript::IsP2AProgram(version, program));
    // The same program under version 0 is no anchor; version and program must both fit.
    EXPECT_FALSE(CScript::IsP2AProgram(0, program));

    Bytes wsh{0x00, 0x20};
    wsh.resize(34, 0x07);
    EXPECT_TRUE(FromBytes(wsh).IsP2WSH());
    EXPECT_FALSE(FromBytes(wsh).IsP2TR());
    // Only the version opcode changes: 32 bytes under version 0 is a script hash, under version 1
    // a taproot output.
    wsh[0] = 0x51;
    EXPECT_TRUE(FromBytes(wsh).IsP2TR());
}

TEST(CScript, PushOnlyAndKnownOps)
{
    CScript pushes;
    pushes << OP_0 << Bytes{1, 2, 3} << OP_16 << OP_1NEGATE;
    EXPECT_TRUE(pushes.HasOnlyPushes());
    pushes << OP_NOP;
    EXPECT_FALSE(pushes.HasOnlyPushes());
    // A push of two bytes with one present makes the whole check fail.
    EXPECT_FALSE(FromBytes({0x02, 0x01}).HasOnlyPushes());

    CScript known;
    known << OP_DUP << OP_NOP10;
    EXPECT_TRUE(known.HasOnlyKnownOps());
    CScript add;
    add << OP_CHECKSIGADD;
    // OP_CHECKSIGADD lies above OP_NOP10, the last opcode accepted here, though OpcodeName does
    // know it.
    EXPECT_FALSE(add.HasOnlyKnownOps());
    CScript huge;
    // 520 bytes is the largest push accepted, so 521 fails even though the opcode itself is known.
    huge << Bytes(521, 0x01);
    EXPECT_FALSE(huge.HasOnlyKnownOps());
    CScript ok;
    ok << Bytes(520, 0x01);
    EXPECT_TRUE(ok.HasOnlyKnownOps());
}

TEST(CScript, OpcodeNamesAndSuccessOpcodes)
{
    // A direct push length has no name, and 0xbb is the value right after OP_CHECKSIGADD.
    EXPECT_EQ(OpcodeName(static_cast<opcodetype>(0x05)), "OP_UNKNOWN");
    EXPECT_EQ(OpcodeName(static_cast<opcodetype>(0xbb)), "OP_UNKNOWN");
    EXPECT_EQ(OpcodeName(OP_RESERVED), "OP_RESERVED");
    EXPECT_EQ(OpcodeName(OP_0), "0");
    EXPECT_EQ(OpcodeName(OP_1NEGATE), "-1");
    EXPECT_EQ(OpcodeName(OP_16), "16");
    EXPECT_EQ(OpcodeName(OP_CHECKSIG), "OP_CHECKSIG");
    EXPECT_EQ(OpcodeName(OP_NOP10), "OP_NOP10");
    EXPECT_EQ(OpcodeName(OP_CHECKSIGADD), "OP_CHECKSIGADD");
    EXPECT_EQ(OpcodeName(OP_INVALIDOPCODE), "OP_INVALIDOPCODE");
    EXPECT_EQ(OpcodeName(OP_PUSHDATA1), "OP_PUSHDATA1");
    // 0x50 is named OP_RESERVED and is a success opcode too; 0xff, the invalid marker, is not one.
    EXPECT_TRUE(IsSuccessOpcode(static_cast<opcodetype>(0x50)));
    EXPECT_TRUE(IsSuccessOpcode(static_cast<opcodetype>(0xfe)));
    EXPECT_FALSE(IsSuccessOpcode(OP_CHECKSIGADD));
    EXPECT_FALSE(IsSuccessOpcode(OP_INVALIDOPCODE));
    EXPECT_EQ(CScript::DecodeSmallInt(OP_0), 0);
    EXPECT_EQ(CScript::DecodeSmallInt(OP_16), 16);
}

TEST(CScript, SerializesWithLengthAndKeepsShortScriptsInline)
{
    CScript s;
    s << OP_DUP << OP_HASH160 << Bytes(20, 0xab) << OP_EQUALVERIFY << OP_CHECKSIG;
    // Three opcodes, a length byte, 20 data bytes and two opcodes, less the one counted twice, is
    // 25 bytes, which fit without heap memory.
    EXPECT_EQ(s.allocated_memory(), 0U);
    DataStream ds;
    ds << s;
    // One length byte in front of the 25 script bytes.
    EXPECT_EQ(ds.size(), 26U);
    CScript back;
    ds >> back;
    EXPECT_EQ(back, s);
    CScriptWitness w;
    w.stack = {{0x01, 0xab}, {}};
    // An empty stack element prints as nothing, which leaves the trailing comma and space.
    EXPECT_EQ(w.DebugString(), "CScriptWitness(01ab, )");
}
