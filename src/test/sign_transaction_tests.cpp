/*
 * Exercises SignTransactionInputs, which signs a transaction's inputs in place and reports
 * failures in a map keyed by input index. Providers supply the keys, and a fixture built from
 * output scripts supplies the transaction and the coins it spends, with inputs in the order of the
 * scripts. Tests alter the coins before signing, then compare the return value, the error map and
 * the scripts left in the inputs. Because the transaction keeps its scripts, a second call
 * continues from the first.
 */
#include <addresstype.h>
#include <coins.h>
#include <key.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <test/util/key_context.h>
#include <test/util/sign_templates.h>
#include <test/util/spend_fixture.h>

#include <gtest/gtest.h>

class SignTransactionTest : public test::KeyContextTest
{
};

namespace {

using test::TapMultiA;
using test::TestKey;

using SpendFixture = test::SpendFixture<Coin>;

} // namespace

TEST_F(SignTransactionTest, PartialMultisigIsPaddedAndCompletedLater)
{
    const CKey k1 = TestKey(31), k2 = TestKey(32), k3 = TestKey(33);
    const CScript ms = BuildMultisigScript(2, {k1.DerivePubKey(), k2.DerivePubKey(), k3.DerivePubKey()});
    SpendFixture f({ms});
    FlatSigningProvider one;
    one.keys[k1.DerivePubKey().GetID()] = k1;
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransactionInputs(f.tx, one, f.coins, 1, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].source_text, "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)");
    EXPECT_EQ(errors[0].localized_text, errors[0].source_text);
    // OP_0 sig OP_0.
    std::vector<std::vector<uint8_t>> stack;
    // Running the scriptSig alone only pushes its items, so no flags or real signature checker are
    // needed. The three items are the dummy that CHECKMULTISIG pops, k1's signature and an empty
    // slot for the missing one.
    ExecuteScript(stack, f.tx.vin[0].scriptSig, SCRIPT_VERIFY_NONE, BaseSignatureChecker(), SigVersion::BASE);
    ASSERT_EQ(stack.size(), 3u);
    EXPECT_TRUE(stack[0].empty());
    EXPECT_TRUE(stack[2].empty());

    const SignatureData extracted = ExtractSignatureData(f.tx, 0, f.coins.begin()->second.out);
    EXPECT_EQ(extracted.partial_signatures.size(), 1u);

    // This provider lacks k1, so success shows that the earlier signature was kept even though
    // that call returned false: 1 recovered plus 1 new makes the 2 required.
    FlatSigningProvider other;
    other.keys[k3.DerivePubKey().GetID()] = k3;
    EXPECT_TRUE(SignTransactionInputs(f.tx, other, f.coins, 1, errors));
    EXPECT_TRUE(errors.empty());
    f.ExpectAllVerify();
}

TEST_F(SignTransactionTest, PerInputErrors)
{
    const CKey key = TestKey(51), wrong = TestKey(52);
    FlatSigningProvider provider;
    provider.keys[wrong.DerivePubKey().GetID()] = wrong;
    provider.pubkeys[wrong.DerivePubKey().GetID()] = wrong.DerivePubKey();
    const std::vector<CScript> outputs{
        ScriptForDestination(PKHash(key.DerivePubKey())),                                 // key unknown
        BuildPubKeyScript(key.DerivePubKey()),                                            // wrong key only
        ScriptForDestination(WitnessV0KeyHash(wrong.DerivePubKey())),                     // amount not given
        ScriptForDestination(WitnessV0KeyHash(wrong.DerivePubKey()))};                    // coin missing
    SpendFixture f(outputs);
    // The provider can sign for inputs 2 and 3, so their errors come from the coins alone: this
    // value is reported as a missing amount, the erased coin as not found.
    f.coins[f.tx.vin[2].prevout].out.nValue = 2'100'000'000'000'000;
    f.coins.erase(f.tx.vin[3].prevout);
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransactionInputs(f.tx, provider, f.coins, 1, errors));
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].source_text, "Unable to sign input, invalid stack size (possibly missing key)");
    EXPECT_EQ(errors[1].source_text, "Unable to sign input, invalid stack size (possibly missing key)");
    EXPECT_EQ(errors[2].source_text, "Missing amount");
    EXPECT_EQ(errors[3].source_text, "Input not found or already spent");
}

TEST_F(SignTransactionTest, MissingCoinDisablesTaprootOnly)
{
    const CKey k = TestKey(61);
    FlatSigningProvider provider;
    provider.keys[k.DerivePubKey().GetID()] = k;
    provider.pubkeys[k.DerivePubKey().GetID()] = k.DerivePubKey();
    TaprootBuilder b;
    b.FinalizeWithKey(XOnlyPubKey(k.DerivePubKey()));
    // The signer looks up the builder by output key to get the internal key and tweak. No leaves
    // were added, so only the key path can be spent.
    provider.tr_trees[b.OutputKey()] = b;
    SpendFixture f({CScript() << OP_TRUE, ScriptForDestination(WitnessV0KeyHash(k.DerivePubKey())),
                    ScriptForDestination(WitnessV1Taproot(b.OutputKey()))});
    // A taproot signature here commits to the amounts and scripts of all spent outputs, so losing
    // coin 0 also stops input 2. A version 0 witness commits only to its own input's amount, so
    // input 1 is still signed.
    f.coins.erase(f.tx.vin[0].prevout);
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransactionInputs(f.tx, provider, f.coins, 0, errors));
    EXPECT_TRUE(errors.count(0));
    EXPECT_FALSE(errors.count(1));
    EXPECT_TRUE(errors.count(2));
    EXPECT_FALSE(f.tx.vin[1].scriptWitness.IsNull());
}

TEST_F(SignTransactionTest, SighashSingleLeavesSurplusInputsUnsigned)
{
    const CKey k = TestKey(62);
    FlatSigningProvider provider;
    provider.keys[k.DerivePubKey().GetID()] = k;
    provider.pubkeys[k.DerivePubKey().GetID()] = k.DerivePubKey();
    const CScript s = ScriptForDestination(PKHash(k.DerivePubKey()));
    SpendFixture f({s, s});
    std::map<int, bilingual_str> errors;
    // 0x83 is SIGHASH_SINGLE (3) with SIGHASH_ANYONECANPAY (0x80). SINGLE pairs input i with
    // output i; without that output a legacy signature would cover the constant hash 1 instead of
    // the transaction, so input 1 must stay empty.
    EXPECT_FALSE(SignTransactionInputs(f.tx, provider, f.coins, 0x83, errors));
    EXPECT_FALSE(errors.count(0));
    EXPECT_TRUE(errors.count(1));
    EXPECT_TRUE(f.tx.vin[1].scriptSig.empty());
}


TEST_F(SignTransactionTest, EveryTemplateSignsAndVerifies)
{
    FlatSigningProvider provider;
    const std::vector<CScript> outputs{test::EveryTemplateOutput(provider)};

    SpendFixture f(outputs);
    std::map<int, bilingual_str> errors;
    EXPECT_TRUE(SignTransactionInputs(f.tx, provider, f.coins, 0 /* SIGHASH_DEFAULT */, errors));
    for (const auto& [i, e] : errors) ADD_FAILURE() << i << ": " << e.source_text;
    f.ExpectAllVerify();
    test::ExpectTemplateWitnessForms(f.tx);

    // Signing again changes nothing and clears stale errors.
    const CMutableTransaction before = f.tx;
    errors[3] = BilingualFromString("stale");
    EXPECT_TRUE(SignTransactionInputs(f.tx, provider, f.coins, 0, errors));
    EXPECT_TRUE(errors.empty());
    // The witness hash also covers witness data, which the txid leaves out, so a changed witness
    // signature would show here.
    EXPECT_EQ(CTransaction(before).GetWitnessHash(), CTransaction(f.tx).GetWitnessHash());
}

