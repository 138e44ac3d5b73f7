/*
 * Drives input signing from end to end: a provider supplies keys and scripts, a creator makes
 * signatures for one input, and a SignatureData record carries partial results between rounds and
 * parties. The usual cycle is to extract the record from the input, produce what the provider
 * allows, write the record back and run script verification. The tests cover templates, multisig,
 * MuSig2, taproot paths and miniscript, along with records that must fail quietly. Precomputed
 * transaction data has to be ready before a Schnorr signature is asked for.
 */
#include <addresstype.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <test/util/json_vectors.h>
#include <test/util/key_context.h>
#include <test/util/miniscript_random.h>
#include <test/util/sign_templates.h>
#include <test/util/spend_fixture.h>

#include <gtest/gtest.h>

#include <functional>

class SignTest : public test::KeyContextTest
{
};

namespace {

using test::TapMultiA;
using test::TestKey;

constexpr CAmount AMOUNT{test::SPEND_AMOUNT};

// The spend fixture with a signer for all its inputs.
struct SpendFixture : test::SpendFixture<CTxOut> {
    using test::SpendFixture<CTxOut>::SpendFixture;

    // Signs every input as transaction signing does; true when all are complete.
    bool SignAll(const SigningProvider& provider, int hash_type)
    {
        // Spent outputs are listed in input order, because Prepare pairs them with inputs by
        // position.
        std::vector<CTxOut> spent;
        for (const auto& in : tx.vin) spent.push_back(coins.at(in.prevout));
        PrecomputedTransactionData txdata;
        txdata.Prepare(CTransaction(tx), std::move(spent), true);
        bool all = true;
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            const CTxOut& out = coins.at(tx.vin[i].prevout);
            // Starting from what the input already holds lets a second signer add to the work of
            // the first, and lets a finished input stay as it is.
            SignatureData data = ExtractSignatureData(tx, i, out);
            // With &= the loop still visits the remaining inputs after one stays incomplete, so
            // they get their signatures too.
            all &= ProduceInputSignature(provider, MutableTransactionSignatureCreator(tx, i, out.nValue, &txdata, hash_type),
                                         out.scriptPubKey, data);
            // Written back even when incomplete, so that partial signatures survive in the input
            // for the next call.
            ApplySignatureData(tx.vin[i], data);
        }
        return all;
    }
};

std::vector<uint8_t> Bytes(const CPubKey& k) { return {k.begin(), k.end()}; }

} // namespace

TEST_F(SignTest, EveryTemplateSignsAndVerifies)
{
    FlatSigningProvider provider;
    // This call also fills the provider with what the outputs need, so it has to run before
    // signing.
    const std::vector<CScript> outputs{test::EveryTemplateOutput(provider)};

    SpendFixture f(outputs);
    // Type 0 is meant for Schnorr signatures; for ECDSA the creator signs with SIGHASH_ALL
    // instead, so one value serves all templates.
    EXPECT_TRUE(f.SignAll(provider, 0 /* SIGHASH_DEFAULT */));
    f.ExpectAllVerify();
    test::ExpectTemplateWitnessForms(f.tx);

    // Signing again changes nothing.
    const CMutableTransaction before = f.tx;
    EXPECT_TRUE(f.SignAll(provider, 0));
    // The witness hash covers scriptSigs and witnesses alike, so any signature that was remade
    // differently would show.
    EXPECT_EQ(CTransaction(before).GetWitnessHash(), CTransaction(f.tx).GetWitnessHash());
}

TEST_F(SignTest, MuSig2KeyPathTakesThreeRounds)
{
    const CKey a = TestKey(21), b = TestKey(22);
    const std::vector<CPubKey> parts{a.DerivePubKey(), b.DerivePubKey()};
    const auto agg = AggregateMuSig2PubKeys(parts);
    ASSERT_TRUE(agg);
    TaprootBuilder builder;
    // The aggregate serves as the internal key and no leaves are added, so the key path is the
    // only way to spend.
    builder.FinalizeWithKey(XOnlyPubKey(*agg));

    MuSig2SessionNonces nonces_a, nonces_b;
    FlatSigningProvider pa, pb;
    // Both parties know the tree and the participant list, but below each gets only its own secret
    // key and its own store for secret nonces.
    for (auto* p : {&pa, &pb}) {
        p->tr_trees[builder.OutputKey()] = builder;
        p->aggregate_pubkeys[*agg] = parts;
    }
    pa.keys[parts[0].GetID()] = a;
    pa.musig2_secnonces = &nonces_a;
    pb.keys[parts[1].GetID()] = b;
    pb.musig2_secnonces = &nonces_b;

    SpendFixture f({ScriptForDestination(WitnessV1Taproot(builder.OutputKey()))});
    const CTxOut out = f.coins.begin()->second;
    std::vector<CTxOut> spent{out};
    PrecomputedTransactionData txdata;
    txdata.Prepare(CTransaction(f.tx), std::move(spent), true);
    // The creator reads txdata on every Schnorr signature, so txdata is prepared first and kept
    // alive beside it.
    const MutableTransactionSignatureCreator creator(f.tx, 0, out.nValue, &txdata, 0);

    SignatureData da, db;
    // Round 1: each party publishes its nonce only.
    EXPECT_FALSE(ProduceInputSignature(pa, creator, out.scriptPubKey, da));
    EXPECT_FALSE(ProduceInputSignature(pb, creator, out.scriptPubKey, db));
    ASSERT_EQ(da.musig2_pubnonces.size(), 1u);
    // Party a holds one of the two keys, so its record has one nonce, and one nonce is not enough
    // to start partial signing.
    EXPECT_EQ(da.musig2_pubnonces.begin()->second.size(), 1u);
    EXPECT_TRUE(da.musig2_partial_sigs.empty());
    // Exchange nonces; round 2 gives partial signatures.
    auto& na = da.musig2_pubnonces.begin()->second;
    auto& nb = db.musig2_pubnonces.begin()->second;
    // insert keeps a's own entry and adds b's; copying the result back gives both records the same
    // two nonces. Partial signatures made over different nonce sets could not be combined.
    na.insert(nb.begin(), nb.end());
    nb = na;
    EXPECT_FALSE(ProduceInputSignature(pa, creator, out.scriptPubKey, da));
    EXPECT_FALSE(ProduceInputSignature(pb, creator, out.scriptPubKey, db));
    // Making the partial signature consumed the secret nonce. Using one nonce for two different
    // signatures would reveal the private key, so it must not stay in the store.
    EXPECT_TRUE(nonces_a.empty());
    ASSERT_EQ(da.musig2_partial_sigs.size(), 1u);
    auto& sa = da.musig2_partial_sigs.begin()->second;
    const auto& sb = db.musig2_partial_sigs.begin()->second;
    // Only a's record gets both partial signatures; one party is enough to aggregate.
    sa.insert(sb.begin(), sb.end());
    // Round 3 aggregates.
    EXPECT_TRUE(ProduceInputSignature(pa, creator, out.scriptPubKey, da));
    // The default hash type adds no byte, which leaves the bare 64-byte Schnorr signature.
    EXPECT_EQ(da.taproot_key_path_sig.size(), 64u);
    ApplySignatureData(f.tx.vin[0], da);
    f.ExpectAllVerify();
    // A second partial signature with the spent nonce is impossible.
    uint256 psig;
    EXPECT_FALSE(creator.CreateMuSig2PartialSignature(pa, psig, *agg, *agg, parts[0], nullptr, {}, SigVersion::TAPROOT, da));
}

TEST_F(SignTest, AllKeysAreCollectedButOnlyTheFirstMUsed)
{
    const CKey k1 = TestKey(41), k2 = TestKey(42), k3 = TestKey(43);
    const CScript ms = BuildMultisigScript(2, {k1.DerivePubKey(), k2.DerivePubKey(), k3.DerivePubKey()});
    SpendFixture f({ms});
    FlatSigningProvider all;
    for (const CKey* k : {&k1, &k2, &k3}) all.keys[k->DerivePubKey().GetID()] = *k;
    // No precomputed data is passed: a bare multisig signs with the legacy digest, which can be
    // computed from the transaction alone.
    const MutableTransactionSignatureCreator creator(f.tx, 0, AMOUNT, 1);
    SignatureData data;
    EXPECT_TRUE(ProduceInputSignature(all, creator, ms, data));
    // The script needs two signatures, yet the record keeps all three, so a later combination is
    // free to choose among them.
    EXPECT_EQ(data.partial_signatures.size(), 3u);
    FlatSigningProvider one;
    one.keys[k1.DerivePubKey().GetID()] = k1;
    SignatureData partial;
    EXPECT_FALSE(ProduceInputSignature(one, creator, ms, partial));
    EXPECT_EQ(partial.partial_signatures.size(), 1u);
    // k2 and k3 are noted as missing, although one more signature would be enough for this 2-of-3
    // script.
    EXPECT_EQ(partial.missing_signatures.size(), 2u);
}

TEST_F(SignTest, PlaceholderCreatorsGiveSizedSignatures)
{
    std::vector<unsigned char> sig;
    FlatSigningProvider none;
    ASSERT_TRUE(PLACEHOLDER_SIG_CREATOR.CreateEcdsaSignature(none, sig, CKeyID(), CScript(), SigVersion::BASE));
    // 71 bytes are a 2-byte header, two elements of 2 + 32 bytes and the hash type. The length
    // byte 0x44 is 68, the two elements together.
    EXPECT_EQ(sig.size(), 71u);
    EXPECT_EQ(std::vector<unsigned char>(sig.begin(), sig.begin() + 5), (std::vector<unsigned char>{0x30, 0x44, 0x02, 0x20, 0x01}));
    EXPECT_EQ(sig.back(), 0x01);
    ASSERT_TRUE(PLACEHOLDER_MAX_SIG_CREATOR.CreateEcdsaSignature(none, sig, CKeyID(), CScript(), SigVersion::BASE));
    // The larger placeholder gives R 33 bytes, so the length byte becomes 0x45 and the total 72.
    EXPECT_EQ(sig.size(), 72u);
    EXPECT_EQ(std::vector<unsigned char>(sig.begin(), sig.begin() + 5), (std::vector<unsigned char>{0x30, 0x45, 0x02, 0x21, 0x01}));
    ASSERT_TRUE(PLACEHOLDER_SIG_CREATOR.CreateSchnorrSignature(none, sig, XOnlyPubKey(), nullptr, nullptr, SigVersion::TAPROOT));
    EXPECT_EQ(sig.size(), 64u);
    uint256 psig;
    EXPECT_TRUE(PLACEHOLDER_SIG_CREATOR.CreateMuSig2PartialSignature(none, psig, CPubKey(), CPubKey(), CPubKey(), nullptr, {},
                                                                     SigVersion::TAPROOT, SignatureData()));
    EXPECT_EQ(psig, uint256::ONE);

    // Solving a P2WPKH output with placeholders.
    const CKey k = TestKey(63);
    FlatSigningProvider provider;
    // Only the public key is known here. Placeholders need no secret, so the size of a spend can
    // be estimated without being able to sign it.
    provider.pubkeys[k.DerivePubKey().GetID()] = k.DerivePubKey();
    SignatureData data;
    EXPECT_TRUE(ProduceInputSignature(provider, PLACEHOLDER_SIG_CREATOR, ScriptForDestination(WitnessV0KeyHash(k.DerivePubKey())), data));
    // A P2WPKH witness holds the signature first and the public key second.
    EXPECT_EQ(data.script_witness.stack[0].size(), 71u);
}

TEST_F(SignTest, CreatorChecksVersionRulesAndHashTypes)
{
    const CKey compressed = TestKey(64), uncompressed = TestKey(65, false);
    FlatSigningProvider provider;
    provider.keys[compressed.DerivePubKey().GetID()] = compressed;
    provider.keys[uncompressed.DerivePubKey().GetID()] = uncompressed;
    SpendFixture f({CScript() << OP_TRUE});
    std::vector<unsigned char> sig;
    const CScript code = ScriptForDestination(PKHash(compressed.DerivePubKey()));
    // One amount is negative and the other is one unit above 21 million coins. Witness v0
    // signatures commit to the amount and are refused, while legacy signatures do not include it
    // and still succeed.
    for (const CAmount amount : {CAmount{-1}, CAmount{2'100'000'000'000'001}}) {
        const MutableTransactionSignatureCreator c(f.tx, 0, amount, 1);
        EXPECT_FALSE(c.CreateEcdsaSignature(provider, sig, compressed.DerivePubKey().GetID(), code, SigVersion::WITNESS_V0));
        EXPECT_TRUE(c.CreateEcdsaSignature(provider, sig, compressed.DerivePubKey().GetID(), code, SigVersion::BASE));
    }
    const MutableTransactionSignatureCreator zero(f.tx, 0, AMOUNT, 0);
    // Witness v0 takes compressed keys only, so holding the secret of an uncompressed one does not
    // help.
    EXPECT_FALSE(zero.CreateEcdsaSignature(provider, sig, uncompressed.DerivePubKey().GetID(), code, SigVersion::WITNESS_V0));
    ASSERT_TRUE(zero.CreateEcdsaSignature(provider, sig, compressed.DerivePubKey().GetID(), code, SigVersion::BASE));
    // ECDSA has no default hash type, so the requested 0 ends up as SIGHASH_ALL at the end of the
    // signature.
    EXPECT_EQ(sig.back(), 0x01);
    // Without precomputed data no Schnorr signature can be made.
    EXPECT_FALSE(zero.CreateSchnorrSignature(provider, sig, XOnlyPubKey(compressed.DerivePubKey()), nullptr, nullptr, SigVersion::TAPROOT));
}

TEST_F(SignTest, MergeRules)
{
    SignatureData a, b;
    // Both records hold a signature under the same key id, told apart by their bytes 1 and 2. The
    // merge must keep the one already in a, take over the entry it lacks and fill its empty redeem
    // script.
    a.partial_signatures[CKeyID()] = {CPubKey(), {1}};
    b.partial_signatures[CKeyID()] = {CPubKey(), {2}};
    b.partial_signatures[CKeyID(Blob160(std::vector<uint8_t>(20, 1)))] = {CPubKey(), {3}};
    b.redeem_script = CScript() << OP_1;
    a.Merge(b);
    EXPECT_EQ(a.partial_signatures.size(), 2u);
    EXPECT_EQ(a.partial_signatures[CKeyID()].second, std::vector<unsigned char>{1});
    EXPECT_EQ(a.redeem_script, b.redeem_script);
    SignatureData complete;
    complete.complete = true;
    complete.script_sig = CScript() << OP_2;
    // A complete record replaces the final scripts outright, and a merge with an incomplete one
    // afterwards must not disturb them.
    a.Merge(complete);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.script_sig, complete.script_sig);
    a.Merge(b);
    EXPECT_EQ(a.script_sig, complete.script_sig);
}

TEST_F(SignTest, WitnessScriptMiniscriptWithHashLock)
{
    const CKey k = TestKey(71);
    // The preimage has to be 32 bytes long, because the script checks the size before it hashes.
    const std::vector<unsigned char> preimage(32, 0x42);
    uint256 hash;
    SHA256Hasher().Write(preimage.data(), preimage.size()).Finalize(hash.data());
    const std::vector<unsigned char> h(hash.begin(), hash.end());
    // and_v(v:sha256(H), pk(K))
    const CScript ws = CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << h << OP_EQUALVERIFY << Bytes(k.DerivePubKey())
                                 << OP_CHECKSIG;
    FlatSigningProvider provider;
    provider.keys[k.DerivePubKey().GetID()] = k;
    // The output holds only a hash of the witness script, so the signer must be able to find the
    // script itself through the provider.
    provider.scripts[ScriptIdFromScript(ws)] = ws;
    const CScript out = ScriptForDestination(WitnessV0ScriptHash(ws));
    SpendFixture f({out});
    const MutableTransactionSignatureCreator creator(f.tx, 0, AMOUNT, 1);
    // The key is available here, so what keeps this attempt incomplete is the missing preimage.
    SignatureData without;
    EXPECT_FALSE(ProduceInputSignature(provider, creator, out, without));
    SignatureData with;
    // Preimages travel in the record, filed under their hash, and not in the provider.
    with.sha256_preimages[h] = preimage;
    EXPECT_TRUE(ProduceInputSignature(provider, creator, out, with));
}

TEST_F(SignTest, NestedP2shAndAnchorAndIsWitnessOutput)
{
    FlatSigningProvider provider;
    // This redeem script is itself a P2SH output. Script evaluation unwraps one P2SH level only,
    // so a nested one is not a form that signing can complete.
    const CScript inner = ScriptForDestination(ScriptHash(CScript() << OP_TRUE));
    provider.scripts[ScriptIdFromScript(inner)] = inner;
    SpendFixture f({ScriptForDestination(ScriptHash(inner))});
    const MutableTransactionSignatureCreator creator(f.tx, 0, AMOUNT, 1);
    SignatureData data;
    EXPECT_FALSE(ProduceInputSignature(provider, creator, ScriptForDestination(ScriptHash(inner)), data));

    SignatureData anchor;
    // An anchor output can be spent by anyone with an empty witness, so signing succeeds while
    // producing nothing.
    EXPECT_TRUE(ProduceInputSignature(provider, creator, ScriptForDestination(PayToAnchor()), anchor));
    EXPECT_TRUE(anchor.script_sig.empty());
    EXPECT_TRUE(anchor.script_witness.IsNull());

    const CScript wpkh = ScriptForDestination(WitnessV0KeyHash(TestKey(1).DerivePubKey()));
    provider.scripts[ScriptIdFromScript(wpkh)] = wpkh;
    EXPECT_TRUE(IsWitnessOutput(provider, wpkh));
    // To see through P2SH the check has to look up the redeem script in the provider, which is why
    // wpkh was registered first.
    EXPECT_TRUE(IsWitnessOutput(provider, ScriptForDestination(ScriptHash(wpkh))));
    EXPECT_FALSE(IsWitnessOutput(provider, ScriptForDestination(ScriptHash(inner))));
}

// A musig() key derived below the aggregate: the BIP32 tweaks come before the
// taproot tweak; an origin whose path leads elsewhere is skipped, not fatal.
TEST_F(SignTest, MuSig2DerivedKeyAndForeignOrigin)
{
    const CKey a = TestKey(23), b = TestKey(24);
    const std::vector<CPubKey> parts{a.DerivePubKey(), b.DerivePubKey()};
    const auto agg = AggregateMuSig2PubKeys(parts);
    ASSERT_TRUE(agg);
    CExtPubKey derived;
    // The aggregate has no chain code of its own, so a synthetic extended key supplies one, and
    // child 7 of it becomes the internal key.
    ASSERT_TRUE(MakeMuSig2SyntheticXpub(*agg).DeriveChild(derived, 7));
    const XOnlyPubKey internal{derived.pubkey};
    TaprootBuilder builder;
    builder.FinalizeWithKey(internal);
    KeyOrigin origin;
    const CKeyID agg_id = agg->GetID();
    // A fingerprint is the first four bytes of the parent's key id. It links the derived key back
    // to the aggregate it came from.
    std::copy(agg_id.begin(), agg_id.begin() + 4, origin.fingerprint.begin());
    origin.path = {7};

    MuSig2SessionNonces nonces;
    FlatSigningProvider p;
    p.tr_trees[builder.OutputKey()] = builder;
    p.aggregate_pubkeys[*agg] = parts;
    // One provider holds both secrets, so one call yields two nonces or two partial signatures and
    // no exchange between records is needed.
    p.keys[parts[0].GetID()] = a;
    p.keys[parts[1].GetID()] = b;
    // Without this origin nothing would connect the internal key with the aggregate, since the
    // tree names only the derived key.
    p.origins[derived.pubkey.GetID()] = {derived.pubkey, origin};
    p.musig2_secnonces = &nonces;

    SpendFixture f({ScriptForDestination(WitnessV1Taproot(builder.OutputKey()))});
    const CTxOut out = f.coins.begin()->second;
    PrecomputedTransactionData txdata;
    txdata.Prepare(CTransaction(f.tx), std::vector<CTxOut>{out}, true);
    const MutableTransactionSignatureCreator creator(f.tx, 0, out.nValue, &txdata, 0);

    SignatureData data;
    EXPECT_FALSE(ProduceInputSignature(p, creator, out.scriptPubKey, data)); // both nonces
    ASSERT_EQ(data.musig2_pubnonces.size(), 1u);
    EXPECT_EQ(data.musig2_pubnonces.begin()->second.size(), 2u);
    EXPECT_FALSE(ProduceInputSignature(p, creator, out.scriptPubKey, data)); // both partial signatures
    ASSERT_EQ(data.musig2_partial_sigs.size(), 1u);
    EXPECT_EQ(data.musig2_partial_sigs.begin()->second.size(), 2u);
    EXPECT_TRUE(ProduceInputSignature(p, creator, out.scriptPubKey, data)); // aggregate
    ApplySignatureData(f.tx.vin[0], data);
    f.ExpectAllVerify();

    // The same aggregate with an origin pointing at another child: nothing is produced.
    FlatSigningProvider q = p;
    q.musig2_secnonces = &nonces;
    // The fingerprint still matches, but child 8 is a different key from the internal one, so the
    // aggregate does not belong to this output.
    origin.path = {8};
    q.origins[derived.pubkey.GetID()] = {derived.pubkey, origin};
    SignatureData other;
    EXPECT_FALSE(ProduceInputSignature(q, creator, out.scriptPubKey, other));
    // The record may lack an entry or hold an empty one; either way no nonce was published.
    EXPECT_TRUE(other.musig2_pubnonces.empty() || other.musig2_pubnonces.begin()->second.empty());
    EXPECT_TRUE(other.taproot_key_path_sig.empty());
    // A fingerprint that does not match skips the aggregate too.
    origin.path = {7};
    // The path is correct again and one bit of the fingerprint is wrong, so this tests the
    // fingerprint by itself.
    origin.fingerprint[0] ^= 1;
    q.origins[derived.pubkey.GetID()] = {derived.pubkey, origin};
    SignatureData skipped;
    EXPECT_FALSE(ProduceInputSignature(q, creator, out.scriptPubKey, skipped));
    EXPECT_TRUE(skipped.musig2_pubnonces.empty() || skipped.musig2_pubnonces.begin()->second.empty());
}

TEST_F(SignTest, ExtractsScriptsAndSignaturesOfWrappedWitnessMultisig)
{
    const CKey k1 = TestKey(81), k2 = TestKey(82), k3 = TestKey(83);
    const CScript ms = BuildMultisigScript(2, {k1.DerivePubKey(), k2.DerivePubKey(), k3.DerivePubKey()});
    // Three layers: the P2SH output hashes the P2WSH script, which in turn hashes the multisig.
    // Both inner scripts must be in the provider for signing to reach the keys.
    const CScript wsh = ScriptForDestination(WitnessV0ScriptHash(ms));
    const CScript out = ScriptForDestination(ScriptHash(wsh));
    FlatSigningProvider provider;
    provider.keys[k2.DerivePubKey().GetID()] = k2;
    provider.scripts[ScriptIdFromScript(ms)] = ms;
    provider.scripts[ScriptIdFromScript(wsh)] = wsh;
    SpendFixture f({out});
    // Only k2 is available, so one of the two needed signatures is made and written into the
    // input.
    EXPECT_FALSE(f.SignAll(provider, 1));

    const SignatureData data = ExtractSignatureData(f.tx, 0, f.coins.begin()->second);
    EXPECT_FALSE(data.complete);
    EXPECT_EQ(data.redeem_script, wsh);
    EXPECT_EQ(data.witness_script, ms);
    ASSERT_EQ(data.partial_signatures.size(), 1u);
    // A witness does not say which key made a signature. Finding k2's id here means that
    // extraction matched the signature to one of the script's keys.
    EXPECT_TRUE(data.partial_signatures.count(k2.DerivePubKey().GetID()));

    // An empty input gives an empty record.
    CMutableTransaction empty = f.tx;
    empty.vin[0].scriptSig.clear();
    empty.vin[0].scriptWitness.SetNull();
    const SignatureData none = ExtractSignatureData(empty, 0, f.coins.begin()->second);
    EXPECT_TRUE(none.partial_signatures.empty());
    EXPECT_TRUE(none.redeem_script.empty());
    EXPECT_TRUE(none.witness_script.empty());

    // The second party completes it from the extracted signature.
    FlatSigningProvider second;
    // This provider has k3 but not k2, so completion depends on the signature carried inside the
    // transaction.
    second.keys[k3.DerivePubKey().GetID()] = k3;
    second.scripts = provider.scripts;
    EXPECT_TRUE(f.SignAll(second, 1));
    f.ExpectAllVerify();
}

namespace {

// Knows keys and the spend data of outputs by output key only, as a
// partially signed transaction supplies them.
class SpendDataProvider final : public SigningProvider
{
public:
    std::map<CKeyID, CKey> keys;
    std::map<XOnlyPubKey, TaprootSpendInfo> spends;

    // On a miss it returns false and leaves the output argument unchanged.
    bool LookupKey(const CKeyID& id, CKey& key) const override
    {
        const auto it = keys.find(id);
        if (it == keys.end()) return false;
        key = it->second;
        return true;
    }
    // The lookup uses the tweaked key found in the output script, not the internal key stored in
    // the result.
    bool LookupTaprootSpendData(const XOnlyPubKey& output, TaprootSpendInfo& spend) const override
    {
        const auto it = spends.find(output);
        if (it == spends.end()) return false;
        spend = it->second;
        return true;
    }
};

} // namespace

// The whole key-path signing path (signature hash, tweak, hash type byte)
// against the BIP341 wallet vectors.
TEST_F(SignTest, KeyPathSpendingOfBip341)
{
    const UniValue v = test::ReadJsonVectors("bip341.json");
    for (const UniValue& c : v.at_key("keyPathSpending").element_values()) {
        const auto raw = test::FromHex(c.at_key("given").at_key("rawUnsignedTx").get_str());
        CMutableTransaction mtx;
        // The reader only views the bytes, so raw has to stay alive until the transaction is read.
        SpanReader reader{raw};
        reader >> TX_WITH_WITNESS(mtx);
        std::vector<CTxOut> spent;
        for (const UniValue& u : c.at_key("given").at_key("utxosSpent").element_values()) {
            const auto script = test::HexValue(u.at_key("scriptPubKey"));
            spent.emplace_back(u.at_key("amountSats").AsInteger<int64_t>(), CScript(script.begin(), script.end()));
        }
        PrecomputedTransactionData txdata;
        txdata.Prepare(CTransaction(mtx), std::vector<CTxOut>(spent), true);
        int checked = 0;
        for (const UniValue& in : c.at_key("inputSpending").element_values()) {
            const auto& given = in.at_key("given");
            const unsigned int idx = given.at_key("txinIndex").AsInteger<uint32_t>();
            CKey key;
            key.SetSecret(test::HexValue(given.at_key("internalPrivkey")), true);
            SpendDataProvider provider;
            provider.keys[key.DerivePubKey().GetID()] = key;
            TaprootSpendInfo spend;
            spend.internal_key = XOnlyPubKey{key.DerivePubKey()};
            // A null root means an output without scripts. The field then keeps its default, and
            // the tweak commits to the internal key alone.
            if (!given.at_key("merkleRoot").is_null()) {
                spend.merkle_root = uint256{std::span<const uint8_t>{test::HexValue(given.at_key("merkleRoot"))}};
            }
            const CScript& out = spent[idx].scriptPubKey;
            // A taproot script is OP_1, a push of 32 bytes and the key, so the key starts at
            // offset 2.
            provider.spends[XOnlyPubKey{std::span<const unsigned char>{out.data() + 2, 32}}] = spend;
            const MutableTransactionSignatureCreator creator(mtx, idx, spent[idx].nValue, &txdata,
                                                             given.at_key("hashType").AsInteger<int>());
            SignatureData data;
            EXPECT_TRUE(ProduceInputSignature(provider, creator, out, data)) << idx;
            std::vector<std::vector<unsigned char>> expected;
            for (const UniValue& w : in.at_key("expected").at_key("witness").element_values()) expected.push_back(test::HexValue(w));
            // Comparing whole witnesses works only because signing here is deterministic: the same
            // key and digest must give the same signature bytes.
            EXPECT_EQ(data.script_witness.stack, expected) << idx;
            ++checked;
        }
        // The counter starts again for each transaction, so every case in the file has to supply
        // at least seven inputs.
        EXPECT_GE(checked, 7);
    }
}

TEST_F(SignTest, TaprootScriptPathPicksTheSmallestWitness)
{
    const CKey k1 = TestKey(91), k2 = TestKey(92), unknown = TestKey(93);
    const XOnlyPubKey x1{k1.DerivePubKey()}, x2{k2.DerivePubKey()};
    // 2-of-2 multi_a (two signatures) and a single-key leaf (one signature).
    const CScript two = TapMultiA(2, {x1, x2});
    const CScript one = CScript() << std::vector<uint8_t>(x2.begin(), x2.end()) << OP_CHECKSIG;
    // Its key is held and it is as short as the other single-key leaf, yet version 0xc2 is not
    // tapscript, whose leaves use 0xc0, so it must not be chosen.
    const CScript other_version = CScript() << std::vector<uint8_t>(x1.begin(), x1.end()) << OP_CHECKSIG;
    TaprootBuilder tree;
    // Depths 1, 2 and 2 fill the tree: one half and two quarters. The internal key's secret is not
    // in the provider, which rules out the key path and leaves the scripts.
    tree.AddLeaf(1, two, 0xc0).AddLeaf(2, one, 0xc0).AddLeaf(2, other_version, 0xc2).FinalizeWithKey(XOnlyPubKey(unknown.DerivePubKey()));
    FlatSigningProvider provider;
    provider.keys[k1.DerivePubKey().GetID()] = k1;
    provider.keys[k2.DerivePubKey().GetID()] = k2;
    provider.tr_trees[tree.OutputKey()] = tree;
    const CScript out = ScriptForDestination(WitnessV1Taproot(tree.OutputKey()));
    SpendFixture f({out});
    EXPECT_TRUE(f.SignAll(provider, 0));
    f.ExpectAllVerify();
    const auto& stack = f.tx.vin[0].scriptWitness.stack;
    // One signature, the script and the control block make three elements; the two-signature leaf
    // would need four.
    ASSERT_EQ(stack.size(), 3u);
    EXPECT_EQ(CScript(stack[1].begin(), stack[1].end()), one);
    // The 0xc2 leaf was never signed.
    SignatureData data = ExtractSignatureData(f.tx, 0, f.coins.begin()->second);
    std::vector<std::vector<unsigned char>> res;
    const MutableTransactionSignatureCreator creator(f.tx, 0, AMOUNT, 0);
    EXPECT_FALSE(SignTapscriptLeaf(provider, creator, data, 0xc2, other_version, res));
}

TEST_F(SignTest, KeyPathSignatureInTheRecordIsUsedWithoutKeys)
{
    const CKey k = TestKey(94);
    TaprootBuilder b;
    b.FinalizeWithKey(XOnlyPubKey(k.DerivePubKey()));
    FlatSigningProvider with_key;
    with_key.keys[k.DerivePubKey().GetID()] = k;
    with_key.tr_trees[b.OutputKey()] = b;
    const CScript out = ScriptForDestination(WitnessV1Taproot(b.OutputKey()));
    SpendFixture f({out});
    // 0x83 is SIGHASH_SINGLE with ANYONECANPAY. A type other than the default has to be stored
    // with the signature, hence 65 bytes instead of 64.
    ASSERT_TRUE(f.SignAll(with_key, 0x83));
    EXPECT_EQ(f.tx.vin[0].scriptWitness.stack[0].size(), 65u); // with its hash type byte
    SignatureData data;
    data.taproot_key_path_sig = f.tx.vin[0].scriptWitness.stack[0];
    // The signature now lives only in the record, so success below cannot come from the input
    // itself.
    f.tx.vin[0].scriptWitness.SetNull();
    std::vector<CTxOut> spent{f.coins.begin()->second};
    PrecomputedTransactionData txdata;
    txdata.Prepare(CTransaction(f.tx), std::move(spent), true);
    // This provider knows no keys, so the signature in the record has to be put to use as it is.
    EXPECT_TRUE(ProduceInputSignature(DUMMY_SIGNING_PROVIDER, MutableTransactionSignatureCreator(f.tx, 0, AMOUNT, &txdata, 0x83),
                                      out, data));
    EXPECT_EQ(data.script_witness.stack.size(), 1u);
}

// Records may come from a partially signed transaction: hardened paths,
// unusable aggregate keys and leaves without control blocks end quietly.
TEST_F(SignTest, CraftedRecordsDoNotEndTheProcess)
{
    const CKey a = TestKey(25), b = TestKey(26);
    const std::vector<CPubKey> parts{a.DerivePubKey(), b.DerivePubKey()};
    const auto agg = AggregateMuSig2PubKeys(parts);
    ASSERT_TRUE(agg);
    // The output key has nothing to do with the aggregate; only the records below claim a
    // connection.
    const XOnlyPubKey script_key{TestKey(27).DerivePubKey()};
    SpendFixture f({ScriptForDestination(WitnessV1Taproot(script_key))});
    std::vector<CTxOut> spent{f.coins.begin()->second};
    PrecomputedTransactionData txdata;
    txdata.Prepare(CTransaction(f.tx), std::move(spent), true);
    const MutableTransactionSignatureCreator creator(f.tx, 0, AMOUNT, &txdata, 0);
    FlatSigningProvider provider;
    provider.keys[parts[0].GetID()] = a;

    SignatureData data;
    CPubKey uncompressed = *agg;
    ASSERT_TRUE(uncompressed.ToUncompressed());
    // The same participants are filed under a compressed, an uncompressed and an empty aggregate
    // key. The last two are not usable as aggregates and must be passed over.
    data.musig2_participant_pubkeys[*agg] = parts;
    data.musig2_participant_pubkeys[uncompressed] = parts;
    data.musig2_participant_pubkeys[CPubKey()] = parts;
    KeyOrigin origin;
    const CKeyID agg_id = agg->GetID();
    // The fingerprint is made to match, so the origin is not dismissed early and its path is
    // really looked at.
    std::copy(agg_id.begin(), agg_id.begin() + 4, origin.fingerprint.begin());
    // The high bit marks a hardened step, which cannot be derived from a public key. Signing has
    // to report this with false.
    origin.path = {0x80000001u};
    data.taproot_bip32_derivs[script_key] = {{}, origin};
    std::vector<unsigned char> sig;
    EXPECT_FALSE(SignMuSig2(creator, data, provider, sig, script_key, nullptr, nullptr, SigVersion::TAPROOT));
    data.taproot_bip32_derivs[script_key].second.path = {1};
    // True does not mean that a signature exists, only that nothing failed: child 1 of the
    // aggregate is not script_key, and the nonce map stays empty.
    EXPECT_TRUE(SignMuSig2(creator, data, provider, sig, script_key, nullptr, nullptr, SigVersion::TAPROOT));
    EXPECT_TRUE(data.musig2_pubnonces.empty());

    SignatureData leafless;
    leafless.taproot_spend.internal_key = script_key;
    const std::vector<unsigned char> leaf_script(1, 0x51);
    // The leaf gets an empty set of control blocks. A script-path witness must end in a control
    // block, so this leaf cannot be used, and the internal key's secret is not available either.
    leafless.taproot_spend.scripts.try_emplace(std::make_pair(leaf_script, 0xc0));
    std::vector<std::vector<unsigned char>> res;
    EXPECT_FALSE(SignTaprootOutput(provider, creator, script_key, leafless, res));
}

namespace {

std::vector<unsigned char> Sha256(const std::vector<unsigned char>& in)
{
    // Finalize writes into memory that is already there, so the vector needs its full size
    // beforehand; the 20-byte helpers below do the same.
    std::vector<unsigned char> out(32);
    SHA256Hasher().Write(in.data(), in.size()).Finalize(out.data());
    return out;
}
std::vector<unsigned char> Ripemd160(const std::vector<unsigned char>& in)
{
    std::vector<unsigned char> out(20);
    RIPEMD160Hasher().Write(in.data(), in.size()).Finalize(out.data());
    return out;
}
// Applies SHA256 first and RIPEMD160 to that result, which is what OP_HASH160 computes.
std::vector<unsigned char> Hash160Of(const std::vector<unsigned char>& in)
{
    std::vector<unsigned char> out(20);
    Hash160Hasher().Write(in.data(), in.size()).Finalize(out);
    return out;
}

// One miniscript input spent as P2WSH or as the only leaf of a taproot output.
struct MiniscriptSpend {
    FlatSigningProvider provider; // before f, which fills it
    SpendFixture f;

    // The initializer of f calls Output, which writes into provider, and members are built in the
    // order they are declared. The keys are added in the body, once both exist.
    MiniscriptSpend(const CScript& script, bool tapscript, const std::vector<CKey>& keys) : f{{Output(script, tapscript, provider)}}
    {
        for (const CKey& k : keys) provider.keys[k.DerivePubKey().GetID()] = k;
        // Version 2 switches relative locks on, lock time 200 satisfies an absolute lock of 100,
        // and sequence 144 satisfies a relative lock of 144 while keeping the input non-final.
        // Signatures commit to these fields, so they are set before signing.
        f.tx.version = 2;
        f.tx.nLockTime = 200;
        f.tx.vin[0].nSequence = 144;
    }

    static CScript Output(const CScript& script, bool tapscript, FlatSigningProvider& provider)
    {
        if (!tapscript) {
            provider.scripts[ScriptIdFromScript(script)] = script;
            return ScriptForDestination(WitnessV0ScriptHash(script));
        }
        TaprootBuilder tree;
        // At depth 0 the leaf is the whole tree. The key path cannot be signed, because the secret
        // of the internal key is never handed to the provider.
        tree.AddLeaf(0, script, 0xc0).FinalizeWithKey(XOnlyPubKey(TestKey(99).DerivePubKey()));
        provider.tr_trees[tree.OutputKey()] = tree;
        return ScriptForDestination(WitnessV1Taproot(tree.OutputKey()));
    }

    // The callback runs after extraction and before signing, so it can put preimages into the
    // record. The input is updated whatever the outcome, and the result tells whether it is
    // complete.
    bool Sign(const std::function<void(SignatureData&)>& add)
    {
        const CTxOut& out = f.coins.begin()->second;
        std::vector<CTxOut> spent{out};
        PrecomputedTransactionData txdata;
        txdata.Prepare(CTransaction(f.tx), std::move(spent), true);
        SignatureData data = ExtractSignatureData(f.tx, 0, out);
        add(data);
        const bool ok = ProduceInputSignature(provider, MutableTransactionSignatureCreator(f.tx, 0, out.nValue, &txdata, 0),
                                              out.scriptPubKey, data);
        ApplySignatureData(f.tx.vin[0], data);
        return ok;
    }
};

} // namespace

TEST_F(SignTest, MiniscriptFragmentsSignAndVerifyInBothContexts)
{
    // The scripts that name k3 therefore need a way around it: another branch, or an empty
    // signature that counts as zero.
    const CKey k1 = TestKey(101), k2 = TestKey(102), k3 = TestKey(103); // k3's secret is not given
    const std::vector<unsigned char> pre(32, 0x51), pre2(32, 0x52);
    // All four digests come from the same preimage, so one secret opens each kind of hash lock.
    const std::vector<unsigned char> sha = Sha256(pre), h256 = Sha256(Sha256(pre)), rip = Ripemd160(pre), h160 = Hash160Of(pre);
    const struct {
        const char* name;
        // Takes the key encoding as a parameter, because the same script needs 33-byte keys in
        // P2WSH and 32-byte keys in tapscript.
        std::function<CScript(std::function<std::vector<unsigned char>(const CKey&)>)> script;
    } cases[]{
        {"or_d", [&](auto key) { return CScript() << key(k3) << OP_CHECKSIG << OP_IFDUP << OP_NOTIF << key(k1) << OP_CHECKSIG << OP_ENDIF; }},
        {"or_i", [&](auto key) { return CScript() << OP_IF << key(k3) << OP_CHECKSIG << OP_ELSE << key(k1) << OP_CHECKSIG << OP_ENDIF; }},
        {"andor", [&](auto key) {
             // A valid k1 signature skips the NOTIF part and leads to the relative lock, which
             // sequence 144 meets. Without that signature k3 would have to sign.
             return CScript() << key(k1) << OP_CHECKSIG << OP_NOTIF << key(k3) << OP_CHECKSIG << OP_ELSE << 144
                              << OP_CHECKSEQUENCEVERIFY << OP_ENDIF;
         }},
        {"thresh", [&](auto key) {
             // Adds up three check results and wants exactly 2: k1 and k2 give one each, and k3
             // gets an empty signature and gives 0. The running sum waits on the alt stack while
             // k2 is checked.
             return CScript() << key(k1) << OP_CHECKSIG << OP_SWAP << key(k3) << OP_CHECKSIG << OP_ADD << OP_TOALTSTACK << key(k2)
                              << OP_CHECKSIG << OP_FROMALTSTACK << OP_ADD << 2 << OP_EQUAL;
         }},
        {"and_b a:sha256", [&](auto key) {
             // The k1 result is parked on the alt stack during the hash check, then both results
             // must be true.
             return CScript() << key(k1) << OP_CHECKSIG << OP_TOALTSTACK << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << sha
                              << OP_EQUAL << OP_FROMALTSTACK << OP_BOOLAND;
         }},
        {"j:", [&](auto key) {
             // An empty element would skip the IF and leave zero on the stack, so the witness must
             // bring a real k2 signature here.
             return CScript() << key(k1) << OP_CHECKSIGVERIFY << OP_SIZE << OP_0NOTEQUAL << OP_IF << key(k2) << OP_CHECKSIG << OP_ENDIF;
         }},
        {"s:d:v:older", [&](auto key) {
             // The witness chooses whether to enter the IF: 1 runs the lock and stays behind as
             // true, while 0 skips it and makes the final BOOLAND fail.
             return CScript() << key(k1) << OP_CHECKSIG << OP_SWAP << OP_DUP << OP_IF << 144 << OP_CHECKSEQUENCEVERIFY << OP_VERIFY
                              << OP_ENDIF << OP_BOOLAND;
         }},
        {"hash256", [&](auto key) {
             return CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_HASH256 << h256 << OP_EQUALVERIFY << key(k1) << OP_CHECKSIG;
         }},
        {"ripemd160", [&](auto key) {
             return CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_RIPEMD160 << rip << OP_EQUALVERIFY << key(k1) << OP_CHECKSIG;
         }},
        {"hash160", [&](auto key) {
             return CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_HASH160 << h160 << OP_EQUALVERIFY << key(k1) << OP_CHECKSIG;
         }},
        {"after", [&](auto key) { return CScript() << 100 << OP_CHECKLOCKTIMEVERIFY << OP_VERIFY << key(k1) << OP_CHECKSIG; }},
    };
    // Each hash kind has its own map, keyed by the digest that appears in the script. The same set
    // goes to every case, and scripts without a hash lock do not use it.
    const auto add_preimages = [&](SignatureData& d) {
        d.sha256_preimages[sha] = pre;
        d.hash256_preimages[h256] = pre;
        d.ripemd160_preimages[rip] = pre;
        d.hash160_preimages[h160] = pre;
    };
    const auto full = [](const CKey& k) { return Bytes(k.DerivePubKey()); };
    // The x-only form drops the leading parity byte, leaving 32 of the 33 bytes.
    const auto xonly = [](const CKey& k) {
        const XOnlyPubKey x{k.DerivePubKey()};
        return std::vector<unsigned char>(x.begin(), x.end());
    };
    for (const auto& c : cases) {
        for (const bool tap : {false, true}) {
            // A fresh fixture per pass keeps witnesses and provider entries of one script out of
            // the next.
            MiniscriptSpend spend(tap ? c.script(xonly) : c.script(full), tap, {k1, k2});
            EXPECT_TRUE(spend.Sign(add_preimages)) << c.name << (tap ? " tapscript" : " p2wsh");
            spend.f.ExpectAllVerify();
        }
    }
    // Two hash locks in or_i: either preimage alone satisfies it, so anyone could swap the branch.
    const CScript two_locks = CScript() << OP_IF << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << sha << OP_EQUAL << OP_ELSE
                                        << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << Sha256(pre2) << OP_EQUAL << OP_ENDIF;
    for (const bool tap : {false, true}) {
        // No keys are involved: neither branch asks for a signature, so nothing binds the chosen
        // branch to this spend.
        MiniscriptSpend spend(two_locks, tap, {});
        EXPECT_FALSE(spend.Sign([&](SignatureData& d) {
            d.sha256_preimages[sha] = pre;
            d.sha256_preimages[Sha256(pre2)] = pre2;
        }));
    }
}

namespace {
// Key bytes for writing random trees as scripts.
struct FullKeys {
    // The script writer asks for key bytes through this method; P2WSH gets the 33-byte compressed
    // key, and the struct below supplies the 32-byte form for tapscript.
    std::vector<unsigned char> KeyToBytes(const CPubKey& k) const { return {k.begin(), k.end()}; }
};
struct XOnlyKeys {
    std::vector<unsigned char> KeyToBytes(const XOnlyPubKey& k) const { return {k.begin(), k.end()}; }
};
} // namespace

TEST_F(SignTest, RandomSatisfiableMiniscriptsSignVerifyAndStayWithinTheirBounds)
{
    // A fixed seed makes a failing tree come back on the next run. Both checks below draw from
    // this one generator, so changing their order or counts changes the later trees.
    std::mt19937 rng{20261219};
    const std::vector<CKey> keys{TestKey(101), TestKey(102), TestKey(103), TestKey(104)};
    std::vector<CPubKey> full;
    std::vector<XOnlyPubKey> xonly;
    for (const CKey& k : keys) {
        full.push_back(k.DerivePubKey());
        xonly.emplace_back(k.DerivePubKey());
    }
    const std::vector<unsigned char> pre(32, 0x61);
    // The order matters: add_preimages below takes SHA256, HASH256, RIPEMD160 and HASH160 digests
    // by index.
    const std::vector<std::vector<unsigned char>> hashes{Sha256(pre), Sha256(Sha256(pre)), Ripemd160(pre), Hash160Of(pre)};
    const auto add_preimages = [&](SignatureData& d) {
        d.sha256_preimages[hashes[0]] = pre;
        d.hash256_preimages[hashes[1]] = pre;
        d.ripemd160_preimages[hashes[2]] = pre;
        d.hash160_preimages[hashes[3]] = pre;
    };
    // Generic parameters let one body handle trees over full keys and over x-only keys, which are
    // different types.
    const auto check = [&](const auto& trees, const auto& writer, bool tap) {
        size_t signed_count = 0;
        for (const auto& tree : trees) {
            if (!tree.IsValidTopLevel()) continue;
            MiniscriptSpend spend(tree.ToScript(writer), tap, keys);
            // A random tree may have no acceptable satisfaction, for instance when a lock is
            // beyond the fixture's values, so failure to sign is skipped here and not reported.
            if (!spend.Sign(add_preimages)) continue;
            ++signed_count;
            spend.f.ExpectAllVerify();
            // The witness without the script (and control block): its elements and bytes.
            const auto& stack = spend.f.tx.vin[0].scriptWitness.stack;
            // A tapscript witness ends with the script and the control block, a P2WSH witness with
            // the script alone.
            const size_t extra = tap ? 2 : 1;
            ASSERT_GE(stack.size(), extra);
            size_t bytes = 0;
            // The extra byte is the length prefix of an element, so a 64-byte signature counts as
            // 65. Adding extra to i avoids an unsigned subtraction in the loop condition.
            for (size_t i = 0; i + extra < stack.size(); ++i) bytes += stack[i].size() + 1;
            // Both bounds are optional values that are dereferenced next, so a signed tree without
            // a bound has to stop the check here.
            ASSERT_TRUE(tree.StackItems() && tree.WitnessBytes());
            EXPECT_LE(stack.size() - extra, *tree.StackItems());
            EXPECT_LE(bytes, *tree.WitnessBytes());
        }
        // Since invalid and unsignable trees are skipped, this floor shows that enough of them
        // really were signed and verified.
        EXPECT_GT(signed_count, 40U) << (tap ? "tapscript" : "p2wsh");
    };
    // Passing hashes to the generator gives it digests whose preimage is known, so hash locks
    // built from them can be opened.
    check(test::RandomMiniscriptTrees(miniscript::MiniscriptContext::P2WSH, full, 4000, rng, hashes), FullKeys{}, false);
    check(test::RandomMiniscriptTrees(miniscript::MiniscriptContext::TAPSCRIPT, xonly, 4000, rng, hashes), XOnlyKeys{}, true);
}
