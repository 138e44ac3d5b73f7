/*
 * Tests public key handling on secp256k1: ECDSA with loose DER parsing, key recovery, x-only
 * Schnorr keys, Taproot tweaks and key ids. The ECDSA cases start from a signature made by a test
 * signer, split it into r and s, then rebuild it in odd encodings to see which ones still verify.
 * The Schnorr and Taproot cases read their expected values from data files instead. The tests
 * share no state, so they can run in any order.
 */
#include <pubkey.h>

#include <hash.h>
#include <test/util/hexbytes.h>
#include <test/util/test_signer.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Hex(std::string_view hex)
{
    const auto b = test::FromHex(hex);
    return Bytes(reinterpret_cast<const unsigned char*>(b.data()), reinterpret_cast<const unsigned char*>(b.data()) + b.size());
}

// Hashes the raw characters of the text, giving the tests a 32-byte message digest that is
// repeatable.
uint256 HashOf(std::string_view text)
{
    HashWriter w;
    w.write(std::as_bytes(std::span{text.data(), text.size()}));
    return w.GetSHA256();
}

// r and s as 32-byte big-endian values from a DER signature.
void SplitDer(const Bytes& der, Bytes& r, Bytes& s)
{
    secp256k1_ecdsa_signature sig;
    // ASSERT_TRUE needs a function returning void, so r and s go out through references. A failure
    // here leaves this helper but not the calling test.
    ASSERT_TRUE(secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, der.data(), der.size()));
    unsigned char compact[64];
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig);
    r.assign(compact, compact + 32);
    s.assign(compact + 32, compact + 64);
}

// Reduces v to its shortest DER form, then prepends extra_zeros redundant bytes. For example, 00
// 00 05 becomes 05, while 00 80 keeps its zero. With extra_zeros at 3, 05 becomes 00 00 00 05. v
// must not be empty.
Bytes DerInteger(Bytes v, size_t extra_zeros)
{
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
    // DER integers are signed, so a leading byte of 0x80 or more would read as negative without
    // this zero.
    if (v[0] & 0x80) v.insert(v.begin(), 0x00);
    v.insert(v.begin(), extra_zeros, 0x00);
    return v;
}

// Assembles a sequence of two integers, with padding applied to R alone. The short form holds
// lengths up to 127, which suits the inputs here: two 33-byte integers give a body of 2 * (2 + 33)
// = 70 bytes.
Bytes BuildDer(const Bytes& r, const Bytes& s, size_t r_zeros = 0, bool long_lengths = false)
{
    const Bytes ri{DerInteger(r, r_zeros)}, si{DerInteger(s, 0)};
    Bytes body;
    for (const Bytes* v : {&ri, &si}) {
        body.push_back(0x02);
        // 0x82 announces two length bytes, the high one being zero, so a length of 32 is written
        // 82 00 20.
        if (long_lengths) body.insert(body.end(), {0x82, 0x00});
        body.push_back(static_cast<unsigned char>(v->size()));
        body.insert(body.end(), v->begin(), v->end());
    }
    Bytes der{0x30};
    if (long_lengths) der.push_back(0x81);
    der.push_back(static_cast<unsigned char>(body.size()));
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

// n - s for the group order n.
Bytes NegateS(const Bytes& s)
{
    const Bytes n{Hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141")};
    Bytes out(32);
    int borrow{0};
    // Subtracts from the least significant byte upwards, carrying the borrow. With n[31] = 0x41
    // and s[31] = 0x50, d is -15, so the byte becomes 241 and the next one loses 1. s must be 32
    // bytes and no greater than n.
    for (int i = 31; i >= 0; --i) {
        int d = n[i] - s[i] - borrow;
        borrow = d < 0;
        out[i] = static_cast<unsigned char>(d + (borrow ? 256 : 0));
    }
    return out;
}

} // namespace

TEST(PubKeyTest, LengthFollowsTheHeaderByte)
{
    Bytes b(33, 0x11);
    b[0] = 0x04;
    // Header 0x04 calls for 65 bytes, so 33 bytes leave the key invalid; 0x03 fits that length.
    EXPECT_FALSE(CPubKey{b}.IsValid());
    b[0] = 0x03;
    EXPECT_TRUE(CPubKey{b}.IsCompressed());
    Bytes hybrid(65, 0x22);
    for (unsigned char h : {0x04, 0x06, 0x07}) {
        hybrid[0] = h;
        EXPECT_EQ(CPubKey{hybrid}.size(), 65U);
    }
    // The header is still 0x07 from the loop, which claims an odd Y, yet Y ends in the even byte
    // 0x22.
    EXPECT_FALSE(CPubKey{hybrid}.CheckOnCurve()) << "accepted by length, refused by the curve check";
    EXPECT_FALSE(CPubKey{}.IsValid());
    EXPECT_TRUE(CPubKey{}.AsBytes().empty());
    EXPECT_FALSE(CPubKey{Bytes{}}.IsValid());

    const CPubKey a{Bytes(33, 0x02)}, c{Bytes(33, 0x03)};
    // The body is the largest possible, so big sorts above a on the body but below c on the
    // header.
    Bytes big(33, 0xff);
    big[0] = 0x02;
    EXPECT_TRUE(a < CPubKey{big});
    EXPECT_TRUE(CPubKey{big} < c) << "header decides first";
}

TEST(PubKeyTest, VerifiesEcdsaIncludingLaxForms)
{
    const test::TestSigner signer{7};
    const uint256 hash{HashOf("message")};
    const Bytes der{signer.SignDer(hash)};
    for (bool compressed : {true, false}) {
        const CPubKey pub{signer.PubKey(compressed)};
        ASSERT_TRUE(pub.CheckOnCurve());
        EXPECT_TRUE(pub.VerifyEcdsa(hash, der));
        EXPECT_FALSE(pub.VerifyEcdsa(HashOf("other"), der));
    }
    const CPubKey pub{signer.PubKey()};
    Bytes r, s;
    SplitDer(der, r, s);
    // (r, n - s) satisfies the same ECDSA equation as (r, s), so verification accepts it although
    // HasLowS does not.
    const Bytes high{BuildDer(r, NegateS(s))};
    EXPECT_TRUE(pub.VerifyEcdsa(hash, high)) << "high S verifies";
    EXPECT_TRUE(CPubKey::HasLowS(der));
    EXPECT_FALSE(CPubKey::HasLowS(high));
    EXPECT_FALSE(CPubKey::HasLowS(Bytes{0x30, 0x01}));
    EXPECT_TRUE(pub.VerifyEcdsa(hash, BuildDer(r, s, 3))) << "excess leading zeros in R";
    EXPECT_TRUE(pub.VerifyEcdsa(hash, BuildDer(r, s, 0, true))) << "long-form lengths";
    // The extra byte lies beyond the length the sequence declares.
    Bytes trailing{der};
    trailing.push_back(0x01);
    EXPECT_TRUE(pub.VerifyEcdsa(hash, trailing)) << "bytes after S are ignored";
    EXPECT_FALSE(CPubKey{}.VerifyEcdsa(hash, der));
}

TEST(PubKeyTest, LaxParserOutcomes)
{
    secp256k1_ecdsa_signature sig;
    Bytes r(33, 0x01), s(32, 0x01);
    // R of 33 significant bytes: structurally fine, unusable.
    EXPECT_TRUE(ParseDerSignatureLax(sig, BuildDer(r, s)));
    unsigned char compact[64];
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig);
    // Success from the parser means the structure was readable; unusable values come out as an
    // all-zero signature.
    EXPECT_EQ(Bytes(compact, compact + 64), Bytes(64, 0));
    // R not below the group order.
    EXPECT_TRUE(ParseDerSignatureLax(sig, BuildDer(Bytes(32, 0xff), s)));
    // DerInteger added a sign byte, so R has 33 bytes but 32 significant ones; here the value
    // overflows, not the size.
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig);
    EXPECT_EQ(Bytes(compact, compact + 64), Bytes(64, 0));

    // In order: empty input, wrong outer tag, no sequence length, wrong R tag, R length 5 with 4
    // bytes left, S length 2 with 1 left, a four-byte R length of 0x01000000, and a sequence
    // length announcing five bytes with one present.
    const std::vector<Bytes> structural{
        {},
        {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01},
        {0x30},
        {0x30, 0x06, 0x03, 0x01, 0x01, 0x02, 0x01, 0x01},
        {0x30, 0x06, 0x02, 0x05, 0x01, 0x02, 0x01, 0x01},
        {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x02, 0x01},
        {0x30, 0x06, 0x02, 0x84, 0x01, 0x00, 0x00, 0x00, 0x01},
        {0x30, 0x85, 0x01},
    };
    for (const Bytes& b : structural) EXPECT_FALSE(ParseDerSignatureLax(sig, b)) << test::ToHex(std::as_bytes(std::span{b}));
    EXPECT_TRUE(ParseDerSignatureLax(sig, Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}));
}

TEST(PubKeyTest, RecoversFromCompactSignatures)
{
    const test::TestSigner signer{9};
    const uint256 hash{HashOf("recover me")};
    for (bool compressed : {true, false}) {
        const Bytes sig{signer.SignCompact(hash, compressed)};
        CPubKey recovered;
        ASSERT_TRUE(recovered.RecoverFromCompact(hash, sig));
        // The compression choice travels inside the signature, so recovery must restore the same
        // serialized form as well as the same point.
        EXPECT_EQ(recovered, signer.PubKey(compressed));
        EXPECT_EQ(recovered.size(), compressed ? 33U : 65U);
    }
    const Bytes sig{signer.SignCompact(hash, true)};
    CPubKey key;
    // One byte short and one byte long are both refused, so the length must match exactly.
    EXPECT_FALSE(key.RecoverFromCompact(hash, Bytes(sig.begin(), sig.end() - 1)));
    Bytes longer{sig};
    longer.push_back(0);
    EXPECT_FALSE(key.RecoverFromCompact(hash, longer));

    CPubKey pub{signer.PubKey(true)};
    ASSERT_TRUE(pub.ToUncompressed());
    EXPECT_EQ(pub, signer.PubKey(false));
    // Repeating the call on an expanded key succeeds and leaves it unchanged.
    ASSERT_TRUE(pub.ToUncompressed());
    EXPECT_EQ(pub, signer.PubKey(false));
    EXPECT_FALSE(CPubKey{}.ToUncompressed());
}

TEST(XOnlyPubKeyTest, Bip340Vectors)
{
    std::ifstream file{std::string{QUENDAL_TEST_DATA_DIR} + "/bip340.csv"};
    std::string line;
    // Drops the column titles.
    std::getline(file, line);
    int rows{0};
    while (std::getline(file, line)) {
        std::vector<std::string> cols;
        std::stringstream ss{line};
        std::string col;
        while (std::getline(ss, col, ',')) cols.push_back(col);
        const Bytes pub{Hex(cols[2])}, msg{Hex(cols[4])}, sig{Hex(cols[5])};
        const bool expected{cols[6] == "TRUE"};
        // Rows whose key is not 32 bytes are skipped and not counted.
        if (pub.size() != 32) continue;
        const XOnlyPubKey key{pub};
        EXPECT_EQ(key.VerifyBip340(msg, sig), expected) << "row " << cols[0];
        ++rows;
    }
    // Without this minimum, a data file that failed to open would give zero rows and a passing
    // test.
    EXPECT_GE(rows, 15);
}

TEST(XOnlyPubKeyTest, TaprootTweaksMatchBip341)
{
    std::ifstream file{std::string{QUENDAL_TEST_DATA_DIR} + "/bip341.json"};
    std::stringstream buffer;
    buffer << file.rdbuf();
    UniValue root;
    ASSERT_TRUE(root.parse_json(buffer.str()));
    for (const UniValue& test : root.at_key("scriptPubKey").element_values()) {
        const XOnlyPubKey internal{Hex(test.at_key("given").at_key("internalPubkey").get_str())};
        const UniValue& inter{test.at_key("intermediary")};
        std::optional<uint256> root_hash;
        if (!inter.at_key("merkleRoot").is_null()) root_hash = uint256{std::span<const uint8_t>{Hex(inter.at_key("merkleRoot").get_str())}};
        // A null pointer stands for an output with no script tree. Otherwise it points into
        // root_hash, so it is valid for this iteration.
        const uint256* root_ptr = root_hash ? &*root_hash : nullptr;
        EXPECT_EQ(test::ToHex(std::as_bytes(std::span{internal.TapTweakHash(root_ptr).data(), 32})), inter.at_key("tweak").get_str());
        const auto tweaked = internal.ApplyTapTweak(root_ptr);
        ASSERT_TRUE(tweaked);
        EXPECT_EQ(test::ToHex(std::as_bytes(std::span{tweaked->first.data(), 32})), inter.at_key("tweakedPubkey").get_str());
        EXPECT_TRUE(tweaked->first.MatchesTapTweak(internal, root_ptr, tweaked->second));
        // The second member is the parity of the tweaked point's Y, so flipping it must break the
        // match.
        EXPECT_FALSE(tweaked->first.MatchesTapTweak(internal, root_ptr, !tweaked->second));
    }
    const XOnlyPubKey key{test::TestSigner{3}.XOnly()};
    const uint256 zero;
    // No root and a root of zeros differ: the first hashes the key alone, the second appends 32
    // more bytes.
    EXPECT_NE(key.TapTweakHash(nullptr), key.TapTweakHash(&zero));
    EXPECT_FALSE(XOnlyPubKey{}.ApplyTapTweak(nullptr));
}

TEST(XOnlyPubKeyTest, FullKeysAndIds)
{
    const XOnlyPubKey key{test::TestSigner{5}.XOnly()};
    EXPECT_TRUE(key.IsFullyValid());
    const auto both = key.BothFullKeys();
    // Asserted, not expected, because the lines below index both elements.
    ASSERT_EQ(both.size(), 2U);
    EXPECT_EQ(both[0][0], 0x02);
    EXPECT_EQ(both[1][0], 0x03);
    EXPECT_EQ(key.EvenFullKey(), both[0]);
    EXPECT_EQ(key.BothKeyIds(), (std::vector<CKeyID>{both[0].GetID(), both[1].GetID()}));
    EXPECT_TRUE(XOnlyPubKey{}.IsNull());
    // 32 bytes of 0xff exceed the field prime, so they cannot be an X coordinate.
    EXPECT_FALSE(XOnlyPubKey{Bytes(32, 0xff)}.IsFullyValid());
}

TEST(PubKeyTest, KeyIdIsHash160)
{
    const CPubKey pub{test::TestSigner{1}.PubKey()};
    unsigned char h[20];
    // Hash160 is RIPEMD-160 over SHA-256, taken here over the serialized key including its header
    // byte.
    Hash160Hasher().Write(pub.data(), pub.size()).Finalize(h);
    const CKeyID id{pub.GetID()};
    EXPECT_EQ(Bytes(id.begin(), id.end()), Bytes(h, h + 20));
}

TEST(PubKeyDeathTest, ElligatorSwiftNeedsSixtyFourBytes)
{
    std::vector<std::byte> bytes(64, std::byte{1});
    EXPECT_EQ(ElligatorSwiftKey{bytes}.data()[0], std::byte{1});
    bytes.pop_back();
    // The statement runs in a child process, whose error output must match this regular
    // expression; hence the escaped parentheses.
    EXPECT_DEATH(ElligatorSwiftKey{bytes}, "ellswift.size\\(\\) == SIZE");
}
