/*
 * Exercises the signing providers that look up keys, scripts, origins and taproot trees by
 * identifier. The tests fill a provider, either through its adding methods or by writing straight
 * into the maps of a FlatSigningProvider, and then check what the lookups give back. Hiding,
 * merging and nonce storage are tested on the flat form, whose maps and nonce pointer can be set
 * directly. The case that turns on logging runs in a child process, so its logger state stays out
 * of the other tests.
 */
#include <logging/logging.h>
#include <script/signingprovider.h>
#include <test/util/key_context.h>
#include <test/util/log_to_stderr.h>

#include <gtest/gtest.h>

class SigningProviderTest : public test::KeyContextTest
{
};

namespace {

using test::KeyFromByte;

} // namespace

TEST_F(SigningProviderTest, FillableRefusesOversizedScriptsAndLearnsWitnessPrograms)
{
    FillableSigningProvider provider;
    // 520 bytes is the longest script accepted, so 520 and 521 sit on either side of the limit.
    const std::vector<uint8_t> ok_bytes(520, OP_NOP);
    const CScript ok(ok_bytes.begin(), ok_bytes.end());
    std::vector<uint8_t> big(521, OP_NOP);
    EXPECT_TRUE(provider.AddCScript(ok));
    EXPECT_FALSE(provider.AddCScript(CScript(big.begin(), big.end())));
    EXPECT_TRUE(provider.ContainsScript(ScriptIdFromScript(ok)));

    const CKey compressed = KeyFromByte(1), uncompressed = KeyFromByte(2, false);
    ASSERT_TRUE(provider.AddPrivateKey(compressed));
    ASSERT_TRUE(provider.AddPrivateKey(uncompressed));
    CScript script;
    // Nobody added this script: storing a compressed private key also stored its witness program,
    // which is a version byte, a push byte and the 20-byte key hash, 1 + 1 + 20 = 22 bytes.
    EXPECT_TRUE(provider.LookupScript(ScriptIdFromScript(ScriptForDestination(WitnessV0KeyHash(compressed.DerivePubKey()))), script));
    EXPECT_EQ(script.size(), 22u);
    // Version 0 witness spends need compressed keys, so no witness program is learnt for the
    // uncompressed one.
    EXPECT_FALSE(provider.LookupScript(ScriptIdFromScript(ScriptForDestination(WitnessV0KeyHash(uncompressed.DerivePubKey()))), script));

    CPubKey pub;
    ASSERT_TRUE(provider.LookupPubKey(compressed.DerivePubKey().GetID(), pub));
    EXPECT_EQ(pub, compressed.DerivePubKey());
    EXPECT_EQ(provider.ListKeyIds().size(), 2u);
    // One is the 520-byte script and the other the witness program of the compressed key.
    EXPECT_EQ(provider.ListScriptIds().size(), 2u);
}

TEST_F(SigningProviderTest, HidingProviderFiltersSecretsAndOrigins)
{
    FlatSigningProvider flat;
    const CKey key = KeyFromByte(3);
    const CPubKey pub = key.DerivePubKey();
    flat.keys[pub.GetID()] = key;
    flat.pubkeys[pub.GetID()] = pub;
    flat.origins[pub.GetID()] = {pub, KeyOrigin{{1, 2, 3, 4}, {0x80000000u}}};
    const CScript s = CScript() << OP_1;
    flat.scripts[ScriptIdFromScript(s)] = s;
    flat.aggregate_pubkeys[pub] = {pub, KeyFromByte(4).DerivePubKey()};

    // With both flags set the private key and the origin are withheld, while the public key still
    // comes through.
    const HidingSigningProvider hiding(&flat, true, true);
    CKey out;
    CPubKey out_pub;
    KeyOrigin origin;
    EXPECT_FALSE(hiding.LookupKey(pub.GetID(), out));
    EXPECT_TRUE(hiding.LookupPubKey(pub.GetID(), out_pub));
    EXPECT_FALSE(hiding.LookupKeyOrigin(pub.GetID(), origin));
    EXPECT_FALSE(hiding.ContainsKey(pub.GetID()));
    EXPECT_FALSE(hiding.ContainsScript(ScriptIdFromScript(s)));
    EXPECT_TRUE(hiding.LookupMuSig2Participants(pub).empty());
    // The aggregate key is still listed although its participants are withheld.
    EXPECT_EQ(hiding.ListMuSig2Aggregates().size(), 1u);

    // The same data behind cleared flags, which shows that the refusals above come from the
    // wrapper and not from missing entries.
    const HidingSigningProvider open(&flat, false, false);
    EXPECT_TRUE(open.LookupKey(pub.GetID(), out));
    EXPECT_TRUE(open.LookupKeyOrigin(pub.GetID(), origin));
    EXPECT_EQ(origin.path, std::vector<uint32_t>{0x80000000u});
    EXPECT_EQ(open.LookupMuSig2Participants(pub).size(), 2u);
}

TEST_F(SigningProviderTest, MergeKeepsExistingEntries)
{
    FlatSigningProvider a, b;
    const CScript s1 = CScript() << OP_1, s2 = CScript() << OP_2;
    const ScriptId id = ScriptIdFromScript(s1);
    a.scripts[id] = s1;
    // Deliberately files s2 under the id of s1, so that the surviving script tells which side won.
    b.scripts[id] = s2;
    b.scripts[ScriptIdFromScript(s2)] = s2;
    MuSig2SessionNonces nonces;
    b.musig2_secnonces = &nonces;
    a.MergeFrom(std::move(b));
    EXPECT_EQ(a.scripts.at(id), s1);
    EXPECT_EQ(a.scripts.size(), 2u);
    EXPECT_EQ(b.scripts.at(id), s2); // the conflicting entry stays behind
    // a had no nonce map of its own and takes over the pointer; the map itself still belongs to
    // the test.
    EXPECT_EQ(a.musig2_secnonces, &nonces);
}

TEST_F(SigningProviderTest, SessionNoncesNeedAMapAndKeepTheFirst)
{
    FlatSigningProvider provider;
    const uint256 id{5};
    // With no map attached there is nowhere to keep the nonce, so the call stores nothing.
    provider.SetMuSig2SecNonce(id, MuSig2SecNonce());
    EXPECT_FALSE(provider.LookupMuSig2SecNonce(id));

    MuSig2SessionNonces nonces;
    provider.musig2_secnonces = &nonces;
    MuSig2SecNonce first;
    // Taken before the move, because first gives up its nonce; finding the same pointer later
    // shows that the first nonce was neither copied nor replaced.
    secp256k1_musig_secnonce* first_raw = first.Raw();
    provider.SetMuSig2SecNonce(id, std::move(first));
    // A second nonce under the same session id is refused, not fatal.
    provider.SetMuSig2SecNonce(id, MuSig2SecNonce());
    const auto found = provider.LookupMuSig2SecNonce(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->get().Raw(), first_raw);
    provider.EraseMuSig2Session(id);
    EXPECT_FALSE(provider.LookupMuSig2SecNonce(id));
}

TEST_F(SigningProviderTest, KeyIdForDestination)
{
    FlatSigningProvider provider;
    const CKey key = KeyFromByte(6);
    const CPubKey pub = key.DerivePubKey();
    // These two destinations contain the key hash itself, so even an empty provider is enough.
    EXPECT_EQ(KeyIdForDestination(provider, PKHash(pub)), pub.GetID());
    EXPECT_EQ(KeyIdForDestination(provider, WitnessV0KeyHash(pub)), pub.GetID());
    const CScript wrapped = ScriptForDestination(WitnessV0KeyHash(pub));
    // A script hash does not reveal the key; the result stays null until the wrapped script can be
    // looked up.
    EXPECT_TRUE(KeyIdForDestination(provider, ScriptHash(wrapped)).IsNull());
    provider.scripts[ScriptIdFromScript(wrapped)] = wrapped;
    EXPECT_EQ(KeyIdForDestination(provider, ScriptHash(wrapped)), pub.GetID());

    // Taproot: only a key-path-only output names its internal key.
    const XOnlyPubKey internal{pub};
    // The x-only key lacks the parity byte that goes into a key id, so the full key has to be
    // available.
    provider.pubkeys[pub.GetID()] = pub;
    TaprootBuilder keyonly;
    keyonly.FinalizeWithKey(internal);
    provider.tr_trees[keyonly.OutputKey()] = keyonly;
    EXPECT_EQ(KeyIdForDestination(provider, WitnessV1Taproot(keyonly.OutputKey())), pub.GetID());
    TaprootBuilder tree;
    const CScript leaf = CScript() << OP_TRUE;
    // A single leaf at depth 0 is a complete tree. The internal key is the same as above, so the
    // leaf alone makes the difference.
    tree.AddLeaf(0, std::span<const unsigned char>{leaf.data(), leaf.size()}, 0xc0);
    tree.FinalizeWithKey(internal);
    provider.tr_trees[tree.OutputKey()] = tree;
    EXPECT_TRUE(KeyIdForDestination(provider, WitnessV1Taproot(tree.OutputKey())).IsNull());
    EXPECT_TRUE(KeyIdForDestination(provider, CNoDestination()).IsNull());
}

TEST(SigningProviderDeathTest, OversizedScriptIsLogged)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the script was refused, and the pattern is matched against
    // its stderr, so logging has to start before the call.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            FillableSigningProvider provider;
            const std::vector<uint8_t> big(521, OP_NOP);
            const bool added = provider.AddCScript(CScript(big.begin(), big.end()));
            std::exit(added ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "FillableSigningProvider::AddCScript\\(\\): redeemScripts > 520 bytes are invalid");
}
