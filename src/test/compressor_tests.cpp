/*
 * Checks the compact stored form of amounts and output scripts in both directions. Amounts are
 * compared with fixed codes and then round-tripped in bulk; scripts go through RoundTrip(), which
 * serialises a whole output and reads it back. The last test writes streams by hand to reach
 * lengths that no packed script here produces.
 */
#include <compressor.h>

#include <streams.h>
#include <test/util/test_signer.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

using Bytes = std::vector<unsigned char>;

TEST(CompressorTest, PacksAmounts)
{
    // The codes fold trailing zeros away: 5000000000 is 5 with nine zeros and gives 1 + (5 - 1) *
    // 10 + 9 = 50, while 123456789 has none and grows to 1111111101.
    const std::vector<std::pair<uint64_t, uint64_t>> cases{
        {0, 0}, {1, 1}, {10, 2}, {1000000, 7}, {100000000, 9}, {1000000000, 10}, {5000000000, 50},
        {2100000000000000, 21000000}, {123456789, 1111111101},
    };
    for (const auto& [amount, code] : cases) {
        EXPECT_EQ(PackAmount(amount), code) << amount;
        EXPECT_EQ(UnpackAmount(code), amount);
    }
    std::mt19937_64 rng{1};
    for (int i = 0; i < 20000; ++i) {
        const uint64_t n = rng() >> (rng() % 64);
        // Without trailing zeros a code is about nine times its amount, so larger amounts might
        // not fit in 64 bits.
        if (n > UINT64_MAX / 10) continue;
        EXPECT_EQ(UnpackAmount(PackAmount(n)), n) << n;
    }
    for (uint64_t n = 0; n < 100000; ++n) ASSERT_EQ(UnpackAmount(PackAmount(n)), n);
}

namespace {

Bytes RoundTrip(const CTxOut& out, CTxOut& back)
{
    DataStream ds;
    ds << Using<TxOutCompression>(out);
    // The bytes are copied before the read below, which consumes the stream.
    const Bytes bytes(reinterpret_cast<const unsigned char*>(ds.data()), reinterpret_cast<const unsigned char*>(ds.data()) + ds.size());
    ds >> Using<TxOutCompression>(back);
    EXPECT_TRUE(ds.empty());
    return bytes;
}

} // namespace

TEST(CompressorTest, SpecialScriptsShrink)
{
    const CPubKey compressed{test::TestSigner{4}.PubKey(true)};
    const CPubKey uncompressed{test::TestSigner{4}.PubKey(false)};
    struct Case {
        CScript script;
        size_t code_size; // 0: stored raw
    };
    // A packed hash takes a kind byte and 20 bytes, a packed key a kind byte and the 32 bytes of
    // x. The 33-byte key starting with 0x04 has the prefix of an uncompressed key at the wrong
    // length, so it stays raw.
    const std::vector<Case> cases{
        {CScript() << OP_DUP << OP_HASH160 << Bytes(20, 7) << OP_EQUALVERIFY << OP_CHECKSIG, 21},
        {CScript() << OP_HASH160 << Bytes(20, 8) << OP_EQUAL, 21},
        {CScript() << Bytes(compressed.begin(), compressed.end()) << OP_CHECKSIG, 33},
        {CScript() << Bytes(uncompressed.begin(), uncompressed.end()) << OP_CHECKSIG, 33},
        {CScript() << [] { Bytes b(65, 0x11); b[0] = 0x04; return b; }() << OP_CHECKSIG, 0}, // off the curve
        {CScript() << [] { Bytes b(33, 0x11); b[0] = 0x04; return b; }() << OP_CHECKSIG, 0},
        {CScript() << OP_1 << Bytes(32, 3), 0},
        {CScript(), 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        CompressedScript code;
        EXPECT_EQ(PackScript(cases[i].script, code), cases[i].code_size != 0) << i;
        if (cases[i].code_size) {
            EXPECT_EQ(code.size(), cases[i].code_size) << i;
        }
        CTxOut back;
        const Bytes bytes{RoundTrip(CTxOut(5000000000, cases[i].script), back)};
        EXPECT_EQ(back.scriptPubKey, cases[i].script) << i;
        EXPECT_EQ(back.nValue, 5000000000);
        // The leading 1 is the amount, whose code 50 fits one byte. A raw script adds one length
        // byte.
        EXPECT_EQ(bytes.size(), 1 + (cases[i].code_size ? cases[i].code_size : 1 + cases[i].script.size())) << i;
    }
    EXPECT_EQ(PackedScriptSize(0), 20U);
    EXPECT_EQ(PackedScriptSize(5), 32U);
    EXPECT_EQ(PackedScriptSize(6), 0U);
    CScript untouched{CScript() << OP_1};
    EXPECT_FALSE(UnpackScript(untouched, 6, Bytes(32, 1)));
    EXPECT_FALSE(UnpackScript(untouched, 4, Bytes(32, 0xff))) << "x off the curve";
    EXPECT_EQ(untouched, CScript() << OP_1);
}

TEST(CompressorTest, OverlongStoredScriptReadsAsReturn)
{
    DataStream ds;
    EmitVarInt(ds, uint64_t{0});
    // Raw lengths are stored with SPECIAL_SCRIPT_KINDS added, because the codes below it name the
    // packed kinds.
    EmitVarInt(ds, uint32_t{10001 + SPECIAL_SCRIPT_KINDS});
    const Bytes filler(10001, 0x51);
    ds.write(std::as_bytes(std::span{filler}));
    // This marker differs from the 0x51 filler, so skipping too few bytes would show up as a wrong
    // value.
    ds << uint8_t{0x99};
    CTxOut out;
    ds >> Using<TxOutCompression>(out);
    EXPECT_EQ(out.scriptPubKey, CScript() << OP_RETURN);
    uint8_t next;
    ds >> next;
    EXPECT_EQ(next, 0x99) << "the skipped bytes are consumed";

    DataStream shortened;
    EmitVarInt(shortened, uint64_t{0});
    EmitVarInt(shortened, uint32_t{20 + SPECIAL_SCRIPT_KINDS});
    // One byte follows where 20 were announced.
    shortened << uint8_t{1};
    EXPECT_THROW(shortened >> Using<TxOutCompression>(out), std::ios_base::failure);
}
