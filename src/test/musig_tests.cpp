/*
 * Exercises MuSig2 key aggregation, tweaking, nonces and partial signatures, partly against the
 * BIP327 JSON vectors and partly with locally made keys. The vector tests turn index lists into
 * keys, tweaks, nonces and signatures taken from shared tables, then compare the outcome with the
 * expected bytes or expect an empty result. The two-party test follows the order the protocol
 * needs: aggregate the keys, exchange all public nonces, sign once per secret nonce, then combine.
 * From that one good run it derives altered inputs, each of which must make the combination fail.
 */
#include <key.h>
#include <musig.h>
#include <test/util/json_vectors.h>

#include <test/util/key_context.h>

#include <gtest/gtest.h>

class MuSig2Test : public test::KeyContextTest
{
};

using test::HexBytes;
using test::HexValue;
using test::ReadJsonVectors;

namespace {

using test::KeyFromByte;

// Keeps the order and any repeats of the index list, since the aggregate depends on them. Keys are
// not validated here, so the error vectors can carry bad ones through to the aggregation call.
std::vector<CPubKey> PickKeys(const UniValue& all, const UniValue& indices)
{
    std::vector<CPubKey> keys;
    for (const UniValue& i : indices.element_values()) {
        // The span views a temporary that ends with this statement, so the key has to take over
        // the bytes during construction.
        keys.emplace_back(std::span<const uint8_t>{HexValue(all.at_index(i.AsInteger<uint32_t>()))});
    }
    return keys;
}

// Tweak values are looked up through the index list, but the x-only flags are matched by position:
// the flag at j belongs to the tweak named by indices[j], not to entry j of the table.
MuSig2Tweaks PickTweaks(const UniValue& all, const UniValue& indices, const UniValue& is_xonly)
{
    MuSig2Tweaks tweaks;
    for (size_t j = 0; j < indices.element_count(); ++j) {
        const auto bytes = HexValue(all.at_index(indices.at_index(j).AsInteger<uint32_t>()));
        tweaks.emplace_back(uint256{std::span<const uint8_t>{bytes}}, is_xonly.at_index(j).as_bool());
    }
    return tweaks;
}

} // namespace

TEST_F(MuSig2Test, AggregatesKeysAsBip327Vectors)
{
    const UniValue v = ReadJsonVectors("musig2/key_agg_vectors.json");
    for (const UniValue& c : v.at_key("valid_test_cases").element_values()) {
        const auto agg = AggregateMuSig2PubKeys(PickKeys(v.at_key("pubkeys"), c.at_key("key_indices")));
        ASSERT_TRUE(agg.has_value());
        EXPECT_TRUE(agg->IsCompressed());
        // The vectors give the 32-byte x coordinate, so the parity prefix of the 33-byte
        // compressed key is skipped.
        EXPECT_EQ(std::vector<unsigned char>(agg->begin() + 1, agg->end()), HexValue(c.at_key("expected")));
    }
}

TEST_F(MuSig2Test, RefusesInvalidParticipantKeysAndEmptyLists)
{
    const UniValue v = ReadJsonVectors("musig2/key_agg_vectors.json");
    for (const UniValue& c : v.at_key("error_test_cases").element_values()) {
        const UniValue& contrib = c.at_key("error").at_key("contrib");
        const auto keys = PickKeys(v.at_key("pubkeys"), c.at_key("key_indices"));
        // The type is tested before the string is read, so a case whose contrib is not a string
        // goes on to the tweak check.
        if (contrib.is_str() && contrib.get_str() == "pubkey") {
            EXPECT_FALSE(AggregateMuSig2PubKeys(keys).has_value()) << c.at_key("comment").get_str();
            continue;
        }
        // Tweak errors: the keys aggregate, the tweak is refused.
        secp256k1_musig_keyagg_cache cache;
        // Aggregation fills the cache that the tweaks are then applied to, so it has to succeed
        // first. The nullopt means no expected aggregate is compared.
        ASSERT_TRUE(AggregateMuSig2PubKeys(keys, cache, std::nullopt).has_value());
        EXPECT_FALSE(ApplyMuSig2Tweaks(cache, PickTweaks(v.at_key("tweaks"), c.at_key("tweak_indices"), c.at_key("is_xonly"))))
            << c.at_key("comment").get_str();
    }
    EXPECT_FALSE(AggregateMuSig2PubKeys({}).has_value());
}

// The key list is not sorted during aggregation, so all signers must agree on one order. Passing
// the aggregate they expect turns a disagreement into an empty result.
TEST_F(MuSig2Test, AggregationDependsOnOrderAndChecksExpectedKey)
{
    const CPubKey a = KeyFromByte(1).DerivePubKey();
    const CPubKey b = KeyFromByte(2).DerivePubKey();
    const auto ab = AggregateMuSig2PubKeys({a, b});
    const auto ba = AggregateMuSig2PubKeys({b, a});
    ASSERT_TRUE(ab && ba);
    EXPECT_NE(*ab, *ba);
    secp256k1_musig_keyagg_cache cache;
    EXPECT_TRUE(AggregateMuSig2PubKeys({a, b}, cache, *ab).has_value());
    EXPECT_FALSE(AggregateMuSig2PubKeys({a, b}, cache, *ba).has_value());
}

TEST_F(MuSig2Test, AggregatesPartialSignaturesAsBip327Vectors)
{
    const UniValue v = ReadJsonVectors("musig2/sig_agg_vectors.json");
    const auto msg = HexValue(v.at_key("msg"));
    ASSERT_EQ(msg.size(), 32u);
    const uint256 sighash{std::span<const uint8_t>{msg}};
    auto run = [&](const UniValue& c) {
        const auto keys = PickKeys(v.at_key("pubkeys"), c.at_key("key_indices"));
        const auto agg = AggregateMuSig2PubKeys(keys);
        // A failed key aggregation counts as a failed run. The type is spelled out because both
        // returns of the lambda must deduce to the same one.
        if (!agg) return std::optional<std::vector<unsigned char>>{};
        // Both maps are keyed by public key rather than position, so a key listed twice would keep
        // just its last nonce and signature.
        std::map<CPubKey, std::vector<unsigned char>> nonces;
        std::map<CPubKey, uint256> psigs;
        for (size_t i = 0; i < keys.size(); ++i) {
            nonces[keys[i]] = HexValue(v.at_key("pnonces").at_index(c.at_key("nonce_indices").at_index(i).AsInteger<uint32_t>()));
            const auto psig = HexValue(v.at_key("psigs").at_index(c.at_key("psig_indices").at_index(i).AsInteger<uint32_t>()));
            psigs[keys[i]] = uint256{std::span<const uint8_t>{psig}};
        }
        return AggregateMuSig2PartialSignatures(keys, *agg, PickTweaks(v.at_key("tweaks"), c.at_key("tweak_indices"), c.at_key("is_xonly")),
                                                sighash, nonces, psigs);
    };
    for (const UniValue& c : v.at_key("valid_test_cases").element_values()) {
        const auto sig = run(c);
        ASSERT_TRUE(sig.has_value());
        EXPECT_EQ(*sig, HexValue(c.at_key("expected")));
    }
    for (const UniValue& c : v.at_key("error_test_cases").element_values()) {
        EXPECT_FALSE(run(c).has_value()) << c.at_key("comment").get_str();
    }
}

TEST_F(MuSig2Test, SessionIdChangesWithEachInput)
{
    const CPubKey a = KeyFromByte(1).DerivePubKey();
    const CPubKey b = KeyFromByte(2).DerivePubKey();
    const uint256 h1{1}, h2{2};
    // The same inputs must reproduce this id; after that one argument at a time is changed, so an
    // input left out of the id would be noticed.
    const uint256 base = ComputeMuSig2SessionId(a, b, h1);
    EXPECT_EQ(base, ComputeMuSig2SessionId(a, b, h1));
    EXPECT_NE(base, ComputeMuSig2SessionId(b, b, h1));
    EXPECT_NE(base, ComputeMuSig2SessionId(a, a, h1));
    EXPECT_NE(base, ComputeMuSig2SessionId(a, b, h2));
}

TEST_F(MuSig2Test, SecretNonceWipesAndMoves)
{
    MuSig2SecNonce nonce;
    // Validity means the storage is held, not that a nonce has been generated: a fresh object is
    // already valid.
    EXPECT_TRUE(nonce.IsValid());
    ASSERT_NE(nonce.Raw(), nullptr);
    MuSig2SecNonce moved{std::move(nonce)};
    EXPECT_TRUE(moved.IsValid());
    moved.Wipe();
    EXPECT_FALSE(moved.IsValid());
    EXPECT_EQ(moved.Raw(), nullptr);
}

// Two parties run the whole protocol; any wrong or missing contribution
// makes the final aggregation fail.
TEST_F(MuSig2Test, TwoPartySigningRoundTripAndFailures)
{
    const CKey k1 = KeyFromByte(11), k2 = KeyFromByte(12);
    const std::vector<CPubKey> keys{k1.DerivePubKey(), k2.DerivePubKey()};
    const auto agg = AggregateMuSig2PubKeys(keys);
    ASSERT_TRUE(agg);
    const uint256 sighash{7};
    // A key-path Taproot tweak with no script tree. It is flagged x-only, as Taproot tweaks apply
    // to the key's x coordinate.
    const MuSig2Tweaks tweaks{{XOnlyPubKey(*agg).TapTweakHash(nullptr), true}};

    MuSig2SecNonce n1, n2;
    std::map<CPubKey, std::vector<unsigned char>> pubnonces;
    // Every public nonce must exist before anyone signs, because each partial signature commits to
    // the aggregate of them all.
    pubnonces[keys[0]] = k1.MakeMuSig2Nonce(n1, sighash, *agg, keys);
    pubnonces[keys[1]] = k2.MakeMuSig2Nonce(n2, sighash, *agg, keys);
    ASSERT_EQ(pubnonces[keys[0]].size(), 66u);
    ASSERT_EQ(pubnonces[keys[1]].size(), 66u);

    const auto p1 = k1.MakeMuSig2PartialSignature(sighash, *agg, keys, pubnonces, n1, tweaks);
    ASSERT_TRUE(p1);
    // Signing uses up the secret nonce. Signing twice with one nonce under different challenges
    // would reveal the private key.
    EXPECT_FALSE(n1.IsValid());
    // A spent nonce never signs again.
    EXPECT_FALSE(k1.MakeMuSig2PartialSignature(sighash, *agg, keys, pubnonces, n1, tweaks));
    const auto p2 = k2.MakeMuSig2PartialSignature(sighash, *agg, keys, pubnonces, n2, tweaks);
    ASSERT_TRUE(p2);

    std::map<CPubKey, uint256> psigs{{keys[0], *p1}, {keys[1], *p2}};
    const auto sig = AggregateMuSig2PartialSignatures(keys, *agg, tweaks, sighash, pubnonces, psigs);
    ASSERT_TRUE(sig);
    const auto tweaked = XOnlyPubKey(*agg).ApplyTapTweak(nullptr);
    ASSERT_TRUE(tweaked);
    // The signature is valid for the tweaked output key, not for the plain aggregate.
    EXPECT_TRUE(tweaked->first.VerifyBip340(sighash, *sig));

    auto bad_psigs = psigs;
    // A genuine partial signature, but filed under the other signer's key.
    bad_psigs[keys[1]] = *p1;
    EXPECT_FALSE(AggregateMuSig2PartialSignatures(keys, *agg, tweaks, sighash, pubnonces, bad_psigs));
    auto missing = psigs;
    missing.erase(keys[1]);
    EXPECT_FALSE(AggregateMuSig2PartialSignatures(keys, *agg, tweaks, sighash, pubnonces, missing));
    auto extra = psigs;
    // Both real signatures are still present here; the surplus entry from a non-participant is
    // enough for refusal.
    extra[KeyFromByte(13).DerivePubKey()] = *p1;
    EXPECT_FALSE(AggregateMuSig2PartialSignatures(keys, *agg, tweaks, sighash, pubnonces, extra));
    // One byte either side of the 66-byte public nonce, which is two 33-byte points.
    for (size_t len : {65u, 67u}) {
        auto short_nonce = pubnonces;
        short_nonce[keys[0]].resize(len);
        EXPECT_FALSE(AggregateMuSig2PartialSignatures(keys, *agg, tweaks, sighash, short_nonce, psigs));
    }
    // The keys are listed in one order and the aggregate comes from the other, so the two do not
    // match.
    EXPECT_FALSE(AggregateMuSig2PartialSignatures(keys, *AggregateMuSig2PubKeys({keys[1], keys[0]}), tweaks, sighash,
                                                  pubnonces, psigs));
}
