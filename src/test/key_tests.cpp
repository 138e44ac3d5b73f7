/*
 * Tests private keys and BIP32 extended keys: signing with ECDSA, recoverable and BIP340
 * signatures, DER import and export, ElligatorSwift secrets, and child derivation. Results are
 * held against something outside the method under test, such as vectors from the data files,
 * direct libsecp256k1 calls or the inverse operation. Helpers turn hex, text and table rows into
 * keys, hashes and fields. The tests build their own keys and can run in any order, but inside the
 * taproot tweak test the order of derivations matters.
 */
#include <base58.h>
#include <hash.h>
#include <key.h>
#include <test/util/json_vectors.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <test/util/key_context.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

class ExtKeyTest : public test::KeyContextTest
{
};

class KeyTest : public test::KeyContextTest
{
};

using test::HexBytes;

namespace {

// Does not check the result: a secret that SetSecret refuses comes back as an invalid key, so
// callers with doubtful input must test IsValid.
CKey KeyFromHex(std::string_view hex, bool compressed = true)
{
    CKey key;
    key.SetSecret(HexBytes(hex), compressed);
    return key;
}

// A single SHA-256 of the text, giving distinct and repeatable message hashes from readable names.
uint256 HashOf(std::string_view text)
{
    uint256 h;
    SHA256Hasher().Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(h.data());
    return h;
}

// The fields of line between separators, a trailing empty one included.
std::vector<std::string> Split(const std::string& line, char separator)
{
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string item;
    while (std::getline(ss, item, separator)) out.push_back(item);
    // getline reports nothing after a final separator: "a,b," would yield two fields, and this
    // adds the empty third. An empty line has no fields, and the first test keeps back() off it.
    if (!line.empty() && line.back() == separator) out.emplace_back();
    return out;
}

// The 74 bytes after the 4 version bytes of a Base58Check extended key.
std::vector<unsigned char> ExtKeyBody(const std::string& text)
{
    std::vector<unsigned char> data;
    // A text that fails to decode gives an empty vector, which cannot equal a 74-byte encoding, so
    // a bad vector shows up as a failed comparison.
    if (!Base58CheckDecode(text, data, 78) || data.size() != 78) return {};
    return {data.begin() + 4, data.end()};
}

} // namespace

// A secret must lie between 1 and the group order minus 1. The second value is the order itself
// and the third is one below it, the largest allowed.
TEST_F(KeyTest, SetSecretRejectsZeroAndOrder)
{
    CKey key;
    key.SetSecret(HexBytes("0000000000000000000000000000000000000000000000000000000000000000"), true);
    EXPECT_FALSE(key.IsValid());
    key.SetSecret(HexBytes("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141"), true);
    EXPECT_FALSE(key.IsValid());
    key.SetSecret(HexBytes("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140"), true);
    EXPECT_TRUE(key.IsValid());
    // One byte instead of 32. The key was valid before this call, so the refusal must also drop
    // the old secret; false is passed to show that the flag is not taken over.
    key.SetSecret(HexBytes("01"), false);
    EXPECT_FALSE(key.IsValid());
    EXPECT_TRUE(key.IsCompressed()); // the flag stays as it was
}

TEST_F(KeyTest, CopiesAreIndependentAndInvalidCopiesRelease)
{
    CKey a = KeyFromHex("0000000000000000000000000000000000000000000000000000000000000001");
    CKey b = a;
    EXPECT_EQ(a, b);
    // Equal contents at different addresses: the copy has a buffer of its own, so clearing b below
    // leaves a intact.
    EXPECT_NE(a.data(), b.data());
    b = CKey();
    EXPECT_FALSE(b.IsValid());
    const CKey& same = b;
    b = same; // self-assignment does nothing
    EXPECT_FALSE(b.IsValid());
    EXPECT_TRUE(a.IsValid());
}

TEST_F(KeyTest, ContextCheckPasses)
{
    EXPECT_TRUE(CheckKeyContext());
}

// Checks that signing repeats with new nonces until R is below 2^255. About half of plain
// signatures have a larger R, so 64 messages would hardly pass by luck.
TEST_F(KeyTest, EcdsaGrindingGivesLowRAndVerifies)
{
    CKey key;
    key.GenerateNew(true);
    const CPubKey pub = key.DerivePubKey();
    for (int i = 0; i < 64; ++i) {
        const uint256 hash = HashOf("msg" + std::to_string(i));
        std::vector<unsigned char> sig;
        ASSERT_TRUE(key.SignEcdsa(hash, sig));
        // Two header bytes plus 2 + 32 for R and 2 + 32 for S make 70.
        EXPECT_LE(sig.size(), 70u + 1);
        // In DER, byte 3 is the length of R. A set top bit would need a leading zero byte and make
        // it 0x21.
        EXPECT_LE(sig[3], 0x20) << "R must need no pad byte";
        EXPECT_TRUE(pub.VerifyEcdsa(hash, sig));
    }
    std::vector<unsigned char> unused;
    EXPECT_FALSE(CKey().SignEcdsa(uint256::ONE, unused));
}

TEST_F(KeyTest, EcdsaWithoutGrindingIsPlainRfc6979AndTestCaseIsDeterministic)
{
    const CKey key = KeyFromHex("12b004fff7f4b69ef8650e767f18f11ede158148b425660723b9f9a66e61f747");
    const uint256 hash = HashOf("deterministic");
    std::vector<unsigned char> plain, again, case1, case1b;
    // The third argument turns the search for a low R off and the last selects a test case, where
    // 0 leaves the nonce unchanged.
    ASSERT_TRUE(key.SignEcdsa(hash, plain, false, 0));
    ASSERT_TRUE(key.SignEcdsa(hash, again, false, 0));
    EXPECT_EQ(plain, again);

    // Signing needs a created context; the library's static one can serialize, as below, but not
    // sign.
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_ecdsa_signature ref;
    // With no extra nonce data this is the plain RFC 6979 signature, so the bytes can be compared
    // directly.
    ASSERT_TRUE(secp256k1_ecdsa_sign(ctx, &ref, hash.data(), key.data(), secp256k1_nonce_function_rfc6979, nullptr));
    secp256k1_context_destroy(ctx);
    // The DER maximum: 2 header bytes and twice 2 + 33, with both numbers padded.
    unsigned char der[72];
    size_t len = sizeof(der);
    secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der, &len, &ref);
    EXPECT_EQ(plain, std::vector<unsigned char>(der, der + len));

    // Another test case changes the nonce but not the key or hash: the signature differs, repeats
    // exactly and still verifies.
    ASSERT_TRUE(key.SignEcdsa(hash, case1, false, 1));
    ASSERT_TRUE(key.SignEcdsa(hash, case1b, false, 1));
    EXPECT_EQ(case1, case1b);
    EXPECT_NE(case1, plain);
    EXPECT_TRUE(key.DerivePubKey().VerifyEcdsa(hash, case1));
}

TEST_F(KeyTest, VerifyPubKeyNeedsTheSameCompressedForm)
{
    CKey key;
    key.GenerateNew(true);
    CPubKey pub = key.DerivePubKey();
    EXPECT_TRUE(key.VerifyPubKey(pub));
    // The point stays the same and only its serialization changes, which is enough for the key to
    // disown it.
    ASSERT_TRUE(pub.ToUncompressed());
    EXPECT_FALSE(key.VerifyPubKey(pub));
    CKey other;
    other.GenerateNew(true);
    EXPECT_FALSE(other.VerifyPubKey(key.DerivePubKey()));
}

TEST_F(KeyTest, RecoverableSignatureHeaderAndRecovery)
{
    for (const bool compressed : {false, true}) {
        CKey key;
        key.GenerateNew(compressed);
        const uint256 hash = HashOf("recover me");
        std::vector<unsigned char> sig;
        ASSERT_TRUE(key.SignRecoverable(hash, sig));
        ASSERT_EQ(sig.size(), 65u);
        // The header is 27 plus a recovery id from 0 to 3, plus 4 for a compressed key: id 1 gives
        // 28 or 32.
        if (compressed) {
            EXPECT_TRUE(sig[0] >= 31 && sig[0] <= 34);
        } else {
            EXPECT_TRUE(sig[0] >= 27 && sig[0] <= 30);
        }
        CPubKey rec;
        ASSERT_TRUE(rec.RecoverFromCompact(hash, sig));
        // The recovered key must match in form as well as in point; the form comes from the header
        // byte.
        EXPECT_EQ(rec, key.DerivePubKey());
    }
}

TEST_F(KeyTest, Bip340SigningReproducesVectors)
{
    std::ifstream f(std::string(QUENDAL_TEST_DATA_DIR) + "/bip340.csv");
    ASSERT_TRUE(f);
    std::string line;
    std::getline(f, line); // header
    int signed_rows = 0;
    while (std::getline(f, line)) {
        const auto cols = Split(line, ',');
        ASSERT_GE(cols.size(), 7u);
        // Rows without a secret key are for verification only, and a message that is not 32 bytes
        // (64 hex digits) does not fit the uint256 that SignBip340 takes.
        if (cols[1].empty() || cols[4].size() != 64) continue;
        const CKey key = KeyFromHex(cols[1]);
        ASSERT_TRUE(key.IsValid());
        const auto msg = HexBytes(cols[4]);
        const auto aux = HexBytes(cols[3]);
        std::vector<unsigned char> sig(64);
        // The null third argument means no taproot tweak; the vectors sign with the key as given,
        // and the row's auxiliary randomness makes the result reproducible.
        ASSERT_TRUE(key.SignBip340(uint256{std::span<const uint8_t>{msg}}, sig, nullptr, uint256{std::span<const uint8_t>{aux}}));
        EXPECT_EQ(sig, HexBytes(cols[5])) << "row " << cols[0];
        const CPubKey pub = key.DerivePubKey();
        // Skips the parity byte, since the vectors list the 32-byte x coordinate.
        EXPECT_EQ(std::vector<unsigned char>(pub.begin() + 1, pub.end()), HexBytes(cols[2]));
        ++signed_rows;
    }
    EXPECT_GE(signed_rows, 4);
}

// The root pointer of SignBip340 has three meanings: null signs with the key untweaked, a pointer
// to zero tweaks it without a script tree, and a pointer to another value commits to that root.
TEST_F(KeyTest, Bip340TaprootTweakFollowsTheMerkleRootPointer)
{
    CKey key;
    key.GenerateNew(true);
    const XOnlyPubKey internal{key.DerivePubKey()};
    const uint256 hash = HashOf("tap");
    const uint256 zero;
    const uint256 root = HashOf("root");
    std::vector<unsigned char> sig(64);

    ASSERT_TRUE(key.SignBip340(hash, sig, nullptr, zero));
    EXPECT_TRUE(internal.VerifyBip340(hash, sig));

    ASSERT_TRUE(key.SignBip340(hash, sig, &zero, zero));
    EXPECT_FALSE(internal.VerifyBip340(hash, sig));
    // The two methods read null differently. For ApplyTapTweak it means a tweak without a script
    // tree, which SignBip340 expresses as a pointer to zero.
    EXPECT_TRUE(internal.ApplyTapTweak(nullptr)->first.VerifyBip340(hash, sig));

    ASSERT_TRUE(key.SignBip340(hash, sig, &root, zero));
    EXPECT_TRUE(internal.ApplyTapTweak(&root)->first.VerifyBip340(hash, sig));
}

TEST_F(KeyTest, DerExportAndImportRoundTrip)
{
    for (const bool compressed : {true, false}) {
        CKey key;
        key.GenerateNew(compressed);
        const CPrivKey der = key.ExportDer();
        EXPECT_EQ(der.size(), compressed ? CKey::COMPRESSED_SIZE : CKey::SIZE);
        CKey back;
        ASSERT_TRUE(back.ImportDer(der, key.DerivePubKey()));
        EXPECT_EQ(back, key);
        // A key that does not match is refused unless the check is skipped.
        CKey other;
        other.GenerateNew(compressed);
        CKey wrong;
        EXPECT_FALSE(wrong.ImportDer(der, other.DerivePubKey()));
        // The same mismatching pair as above; with true as the last argument the comparison with
        // the public key is left out.
        EXPECT_TRUE(wrong.ImportDer(der, other.DerivePubKey(), true));
    }
}

TEST_F(KeyTest, DerImportIsLaxButChecksStructure)
{
    const CKey one = KeyFromHex("0000000000000000000000000000000000000000000000000000000000000001");
    const CPubKey pub = one.DerivePubKey();
    // The inputs below follow one layout: 30, the length form, then 02 01 01 for version 1, then
    // 04 01 and a one-byte secret. In the first, 81 announces one length byte, 06, which counts
    // the six bytes after it.
    CKey key;
    // A one-byte secret, left-padded, with nothing after it.
    EXPECT_TRUE(key.ImportDer(HexBytes("3081060201010401" "01"), pub));
    EXPECT_EQ(key, one);
    EXPECT_TRUE(key.ImportDer(HexBytes("308200060201010401" "01" "ffff"), pub)); // trailing bytes ignored
    EXPECT_FALSE(key.ImportDer(HexBytes("3080060201010401" "01"), pub));         // length-of-length 0
    // The import before the last one succeeded, so this shows that a failed import does not leave
    // the earlier key in place.
    EXPECT_FALSE(key.IsValid());
    EXPECT_FALSE(key.ImportDer(HexBytes("308300000602010104" "0101"), pub));     // length-of-length 3
    EXPECT_FALSE(key.ImportDer(HexBytes("3006020101040101"), pub));              // short-form length
    EXPECT_FALSE(key.ImportDer(HexBytes("3081060201020401" "01"), pub));         // version 2
    EXPECT_FALSE(key.ImportDer(HexBytes("3081ff0201010401" "01"), pub));         // length beyond input
    EXPECT_FALSE(key.ImportDer(HexBytes("3081060201010401" "00"), pub));         // zero secret
}

TEST_F(KeyTest, EllSwiftPartiesAgreeOnTheSecret)
{
    CKey a, b;
    a.GenerateNew(true);
    b.GenerateNew(true);
    std::array<std::byte, 32> ent_a{}, ent_b{};
    ent_a[0] = std::byte{1};
    ent_b[0] = std::byte{2};
    const ElligatorSwiftKey ea = a.MakeEllSwiftPubKey(ent_a);
    const ElligatorSwiftKey eb = b.MakeEllSwiftPubKey(ent_b);
    // The arguments are the other side's key, one's own key, and whether the caller is the
    // initiator. The two parties must pass opposite flags.
    const ECDHSecret s_a = a.EllSwiftSharedSecret(eb, ea, true);
    const ECDHSecret s_b = b.EllSwiftSharedSecret(ea, eb, false);
    EXPECT_EQ(s_a, s_b);
    // With both sides claiming to be the initiator the secrets differ, because the role decides
    // the order in which the two encodings are hashed.
    EXPECT_NE(s_a, b.EllSwiftSharedSecret(ea, eb, true));
}

// Replays the vector table. A seed row sets the master key for the path rows up to the next seed,
// and each path is walked privately and, where possible, publicly before the encodings are
// compared.
TEST_F(ExtKeyTest, DerivesBip32Vectors)
{
    std::ifstream f(std::string(QUENDAL_TEST_DATA_DIR) + "/bip32.txt");
    ASSERT_TRUE(f);
    std::string line;
    CExtPrivKey master;
    int rows = 0;
    while (std::getline(f, line)) {
        const auto cols = Split(line, '\t');
        // The field count is tested first because an empty line has no fields and no line[0] to
        // look at.
        if (cols.size() < 2 || line[0] == '#') continue;
        if (cols[0] == "seed") {
            const auto seed = test::FromHex(cols[1]);
            master.FromSeed(seed);
            continue;
        }
        // A path row has exactly three fields: path, public key and private key. Rows of the
        // invalid-key section have two and fall out here.
        if (cols.size() != 3 || cols[0] == "path") continue;
        // Walk the path from the master key.
        CExtPrivKey priv = master;
        CExtPubKey pub = master.ToPublic();
        std::stringstream ss(cols[0]);
        std::string step;
        std::getline(ss, step, '/'); // "m"
        while (std::getline(ss, step, '/')) {
            const bool hardened = step.back() == 'H';
            // A trailing H sets the top bit: "2H" becomes 0x80000002, while "2" stays 2.
            const uint32_t index = static_cast<uint32_t>(std::stoul(hardened ? step.substr(0, step.size() - 1) : step)) |
                                   (hardened ? 0x80000000u : 0);
            CExtPrivKey child;
            ASSERT_TRUE(priv.DeriveChild(child, index));
            // A hardened child needs the private key. For the others the public parent alone must
            // arrive at the same child.
            if (!hardened) {
                CExtPubKey pub_child;
                ASSERT_TRUE(pub.DeriveChild(pub_child, index));
                EXPECT_EQ(pub_child, child.ToPublic());
            }
            priv = child;
            // Taken from the private child, so the public side can go on after a hardened step
            // that it could not derive itself.
            pub = priv.ToPublic();
        }
        unsigned char code[BIP32_EXTKEY_SIZE];
        pub.EncodeBytes(code);
        EXPECT_EQ(std::vector<unsigned char>(code, code + BIP32_EXTKEY_SIZE), ExtKeyBody(cols[1])) << cols[0];
        priv.EncodeBytes(code);
        EXPECT_EQ(std::vector<unsigned char>(code, code + BIP32_EXTKEY_SIZE), ExtKeyBody(cols[2])) << cols[0];

        CExtPrivKey decoded;
        // The buffer was overwritten by the private encoding just above, so this decodes the
        // private key.
        decoded.DecodeBytes(code);
        EXPECT_EQ(decoded, priv);
        CExtPubKey decoded_pub;
        const auto body = ExtKeyBody(cols[1]);
        decoded_pub.DecodeBytes(body.data());
        EXPECT_EQ(decoded_pub, pub);
        ++rows;
    }
    EXPECT_GE(rows, 15);
}

// Offsets in the 74 bytes: depth at 0, parent fingerprint at 1 to 4, child number at 5 to 8, chain
// code at 9 to 40 and the key from 41.
TEST_F(ExtKeyTest, DecodingRejectsInconsistentForms)
{
    CExtPrivKey master;
    const std::vector<std::byte> seed(16, std::byte{7});
    master.FromSeed(seed);
    unsigned char code[BIP32_EXTKEY_SIZE];
    master.EncodeBytes(code);

    struct Case {
        size_t offset;
        unsigned char value;
    };
    // At depth 0 there is no parent, so fingerprint and child number must be zero. Byte 41 of a
    // private key is a zero filler, which 4 violates.
    for (const Case c : {Case{1, 1}, Case{8, 1}, Case{41, 4}}) {
        unsigned char bad[BIP32_EXTKEY_SIZE];
        std::copy(code, code + BIP32_EXTKEY_SIZE, bad);
        bad[c.offset] = c.value;
        CExtPrivKey k;
        k.DecodeBytes(bad);
        EXPECT_FALSE(k.key.IsValid()) << c.offset;
    }
    CExtPubKey pub = master.ToPublic();
    pub.EncodeBytes(code);
    // Here 0x80 at offset 5 gives a depth 0 key a nonzero child number, and 4 is not the header of
    // a compressed public key.
    for (const Case c : {Case{1, 1}, Case{5, 0x80}, Case{41, 4}}) {
        unsigned char bad[BIP32_EXTKEY_SIZE];
        std::copy(code, code + BIP32_EXTKEY_SIZE, bad);
        bad[c.offset] = c.value;
        CExtPubKey k;
        k.DecodeBytes(bad);
        EXPECT_FALSE(k.pubkey.IsValid()) << c.offset;
    }
    // A non-master key may carry any fingerprint and child number.
    code[0] = 1;
    code[1] = 9;
    CExtPubKey deeper;
    deeper.DecodeBytes(code);
    EXPECT_TRUE(deeper.pubkey.IsValid());
}

TEST_F(ExtKeyTest, DepthLimitChildNumberAndHardening)
{
    CExtPrivKey key;
    const std::vector<std::byte> seed(32, std::byte{3});
    key.FromSeed(seed);
    // Set by hand to get near the limit without 254 derivations. Depth is stored in one byte, so
    // 255 is the last level and has no children.
    key.nDepth = 254;
    CExtPrivKey child, grandchild;
    ASSERT_TRUE(key.DeriveChild(child, 0x80000000u));
    EXPECT_EQ(child.nDepth, 255);
    EXPECT_FALSE(child.DeriveChild(grandchild, 0));
    CExtPubKey pub = child.ToPublic(), pub_child;
    EXPECT_FALSE(pub.DeriveChild(pub_child, 0));

    unsigned char code[BIP32_EXTKEY_SIZE];
    child.EncodeBytes(code);
    // The child number is stored big-endian, so the hardened bit of 0x80000000 lands in the first
    // of its four bytes.
    EXPECT_EQ(code[5], 0x80);
    EXPECT_EQ(code[6], 0x00);
    EXPECT_EQ(code[8], 0x00);

    CExtPrivKey hard, soft;
    key.nDepth = 0;
    ASSERT_TRUE(key.DeriveChild(hard, 0x80000005u));
    ASSERT_TRUE(key.DeriveChild(soft, 5));
    // Index 5 and its hardened twin, 0x80000005, are different children of one parent.
    EXPECT_NE(hard.key, soft.key);
    uint256 tweak;
    CExtPubKey soft_pub;
    // The public route to child 5 must meet the private one in key and chain code; the optional
    // last argument also hands out the tweak that was used.
    ASSERT_TRUE(key.ToPublic().DeriveChild(soft_pub, 5, &tweak));
    EXPECT_EQ(soft_pub.pubkey, soft.key.DerivePubKey());
    EXPECT_EQ(soft_pub.chaincode, soft.chaincode);
    EXPECT_FALSE(tweak.IsNull());
}

// An aggregate key has no chain code of its own, so a constant is used. The key here is random,
// yet the expected chain code is a literal. Zero depth, fingerprint and child number make it look
// like a master key.
TEST_F(ExtKeyTest, MuSig2SyntheticXpubHasFixedChainCode)
{
    CKey k;
    k.GenerateNew(true);
    const CExtPubKey x = MakeMuSig2SyntheticXpub(k.DerivePubKey());
    EXPECT_EQ(x.nDepth, 0);
    EXPECT_EQ(x.nChild, 0u);
    EXPECT_EQ(x.vchFingerprint, (std::array<unsigned char, 4>{}));
    EXPECT_EQ(x.chaincode.ToHexString().size(), 64u);
    EXPECT_EQ(std::vector<unsigned char>(x.chaincode.begin(), x.chaincode.end()),
              HexBytes("868087ca02a6f974c4598924c36b57762d32cb45717167e300622c7167e38965"));
    EXPECT_EQ(x.pubkey, k.DerivePubKey());
}

namespace {

// What the library's own x-only tweak gives: the output key and its parity,
// or nullopt where it refuses.
std::optional<std::pair<XOnlyPubKey, bool>> LibraryTapTweak(const XOnlyPubKey& internal, const uint256* merkle_root)
{
    secp256k1_xonly_pubkey base;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &base, internal.data())) return std::nullopt;
    // The hash comes from the class under test, so the comparison covers the point arithmetic and
    // parity, not the tag hash.
    const uint256 tweak{internal.TapTweakHash(merkle_root)};
    secp256k1_pubkey out;
    if (!secp256k1_xonly_pubkey_tweak_add(secp256k1_context_static, &out, &base, tweak.data())) return std::nullopt;
    secp256k1_xonly_pubkey out_xonly;
    int parity{-1};
    if (!secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &out_xonly, &parity, &out)) return std::nullopt;
    unsigned char bytes[32];
    secp256k1_xonly_pubkey_serialize(secp256k1_context_static, bytes, &out_xonly);
    return std::pair{XOnlyPubKey{std::span<const unsigned char>{bytes, 32}}, parity == 1};
}

} // namespace

// ApplyTapTweak can reuse what the last child derivation left behind. The test compares it with
// the library both on that path and after another derivation has replaced it, for 24 children with
// and without a script root.
TEST_F(ExtKeyTest, TapTweakMatchesTheLibrarysTweak)
{
    CExtPrivKey root;
    const std::vector<std::byte> seed(32, std::byte{9});
    root.FromSeed(seed);
    const CExtPubKey parent{root.ToPublic()};
    const uint256 merkle_root{HashOf("leaf")};
    std::set<std::pair<unsigned char, bool>> seen; // internal key's header, output parity
    for (unsigned int index = 0; index < 24; ++index) {
        SCOPED_TRACE(index);
        CExtPubKey child;
        ASSERT_TRUE(parent.DeriveChild(child, index));
        const XOnlyPubKey internal{child.pubkey};
        // The cast gives both list elements the same type; a bare nullptr would leave the list's
        // type undeducible.
        for (const uint256* root_ptr : {static_cast<const uint256*>(nullptr), &merkle_root}) {
            const auto expected{LibraryTapTweak(internal, root_ptr)};
            ASSERT_TRUE(expected);
            // Right after the derivation, which the tweak reuses, and again
            // after another key's, when it must parse the key itself.
            EXPECT_TRUE(internal.IsFullyValid());
            EXPECT_EQ(internal.ApplyTapTweak(root_ptr), expected);
            EXPECT_TRUE(expected->first.IsFullyValid()) << "the output key just tweaked";
            CExtPubKey other;
            // The offset of 1000 keeps this index clear of the 0 to 23 of the outer loop, so it is
            // surely a different child.
            ASSERT_TRUE(parent.DeriveChild(other, index + 1000));
            EXPECT_TRUE(internal.IsFullyValid());
            EXPECT_EQ(internal.ApplyTapTweak(root_ptr), expected);
            seen.emplace(child.pubkey[0], expected->second);
            // Puts this child back as the latest derivation, so the second root also starts on the
            // reuse path.
            ASSERT_TRUE(parent.DeriveChild(child, index));
        }
    }
    // Odd and even internal keys, each with odd and even output keys.
    EXPECT_EQ(seen.size(), 4u);

    // An x with no point on the curve (x = 5) and the zero key are refused
    // as the library refuses them, also when the last child matches neither.
    unsigned char off_curve[32]{};
    // The coordinate is big-endian, so the last byte alone makes x = 5.
    off_curve[31] = 5;
    for (const XOnlyPubKey& bad : {XOnlyPubKey{std::span<const unsigned char>{off_curve, 32}}, XOnlyPubKey{}}) {
        EXPECT_FALSE(LibraryTapTweak(bad, nullptr));
        EXPECT_FALSE(bad.IsFullyValid());
        EXPECT_FALSE(bad.ApplyTapTweak(nullptr));
    }
}
