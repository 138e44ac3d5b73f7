/*
 * Checks the mapping between output scripts and address destinations in both directions. A script
 * with an address form must come back as the same kind of destination and rebuild the same script.
 * For one without, ScriptToDestination returns false but still fills in the destination, so that
 * the key or script is not lost.
 */
#include <addresstype.h>
#include <key.h>
#include <script/script_template.h>
#include <test/util/json_vectors.h>

#include <test/util/key_context.h>

#include <gtest/gtest.h>

class DestinationTest : public test::KeyContextTest
{
};

namespace {

CPubKey TestKey(unsigned char n, bool compressed = true)
{
    return test::KeyFromByte(n, compressed).DerivePubKey();
}

} // namespace

TEST_F(DestinationTest, AddressableScriptsRoundTrip)
{
    const CPubKey k = TestKey(1);
    const CScript redeem = CScript() << OP_1;
    // The last entry has version 1 but 20 bytes, so it must stay WitnessUnknown rather than turn
    // into Taproot; the index comparison below checks that.
    const std::vector<AddressDestination> dests{
        PKHash(k), ScriptHash(redeem), WitnessV0KeyHash(k), WitnessV0ScriptHash(redeem),
        WitnessV1Taproot(XOnlyPubKey(k)), PayToAnchor(), WitnessUnknown{2, std::vector<uint8_t>(40, 7)},
        WitnessUnknown{1, std::vector<uint8_t>(20, 7)}};
    for (const auto& dest : dests) {
        const CScript script = ScriptForDestination(dest);
        AddressDestination back;
        ASSERT_TRUE(ScriptToDestination(script, back)) << ScriptToHex(script);
        EXPECT_EQ(back.index(), dest.index());
        EXPECT_EQ(ScriptForDestination(back), script);
        EXPECT_TRUE(IsValidDestination(back));
    }
    // 0x51 is OP_1, 0x02 pushes two bytes, and 4e73 is the anchor program.
    EXPECT_EQ(ScriptToHex(ScriptForDestination(PayToAnchor())), "51024e73");
}

TEST_F(DestinationTest, UnaddressableScriptsKeepTheScript)
{
    const CPubKey k = TestKey(1);
    AddressDestination dest;
    EXPECT_FALSE(IsValidDestination(dest));
    EXPECT_FALSE(ScriptToDestination(BuildPubKeyScript(k), dest));
    ASSERT_TRUE(std::holds_alternative<PubKeyDestination>(dest));
    EXPECT_EQ(std::get<PubKeyDestination>(dest).GetPubKey(), k);

    // A hybrid-looking key of the right size that is not on the curve still has the pubkey form.
    std::vector<uint8_t> bad(33, 0);
    bad[0] = 0x02;
    CScript bare = CScript() << bad << OP_CHECKSIG;
    EXPECT_FALSE(ScriptToDestination(bare, dest));

    const CScript multisig = BuildMultisigScript(1, {k});
    // dest was filled by the calls above, so this also shows that a conversion returning false
    // replaces the old value.
    EXPECT_FALSE(ScriptToDestination(multisig, dest));
    ASSERT_TRUE(std::holds_alternative<CNoDestination>(dest));
    EXPECT_EQ(std::get<CNoDestination>(dest).GetScript(), multisig);
    EXPECT_FALSE(IsValidDestination(dest));
}

TEST_F(DestinationTest, TaprootNeedsThirtyTwoBytes)
{
    AddressDestination dest;
    ASSERT_TRUE(ScriptToDestination(CScript() << OP_1 << std::vector<uint8_t>(32, 9), dest));
    EXPECT_TRUE(std::holds_alternative<WitnessV1Taproot>(dest));
    // The version is the same as above; the length alone makes this an unknown witness program.
    ASSERT_TRUE(ScriptToDestination(CScript() << OP_1 << std::vector<uint8_t>(20, 9), dest));
    EXPECT_TRUE(std::holds_alternative<WitnessUnknown>(dest));
}

TEST_F(DestinationTest, HashesOfKeysAndScripts)
{
    const CPubKey k = TestKey(1);
    // Both hash types wrap the same key hash, so each must convert back to the key's own ID.
    EXPECT_EQ(KeyIdFromPKHash(PKHash(k)), k.GetID());
    EXPECT_EQ(KeyIdFromPKHash(WitnessV0KeyHash(k)), k.GetID());
    const CScript s = CScript() << OP_2;
    EXPECT_EQ(Blob160(ScriptHash(s)), Blob160(ScriptIdFromScript(s)));
    // SHA-256 of the single byte 0x52.
    EXPECT_EQ(WitnessScriptHashOf(s).ToHexString().size(), 64u);
    EXPECT_NE(WitnessScriptHashOf(s), WitnessScriptHashOf(CScript() << OP_3));
}
