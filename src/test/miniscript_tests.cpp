#include <key.h>
#include <script/miniscript.h>
#include <test/util/key_context.h>

#include <gtest/gtest.h>

#include <limits>
#include <set>

class MiniscriptTest : public test::KeyContextTest
{
};

namespace {

using miniscript::Availability;

// A satisfier over full keys that can sign for a chosen set of keys and knows
// chosen preimages; signatures are the key bytes themselves.
struct TestSatisfier {
    using Key = CPubKey;
    miniscript::MiniscriptContext ctx{miniscript::MiniscriptContext::P2WSH};
    std::set<CPubKey> signers;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> sha256;
    std::map<CKeyID, CPubKey> by_hash;
    uint32_t height{0};

    bool KeyCompare(const Key& a, const Key& b) const { return a < b; }
    miniscript::MiniscriptContext MsContext() const { return ctx; }
    std::vector<unsigned char> ToPKBytes(const Key& k) const { return {k.begin(), k.end()}; }
    template <typename It>
    std::optional<Key> FromPKBytes(It first, It last) const
    {
        CPubKey k{std::span<const unsigned char>{&*first, static_cast<size_t>(last - first)}};
        if (!k.IsValid()) return std::nullopt;
        return k;
    }
    template <typename It>
    std::optional<Key> FromPKHBytes(It first, It last) const
    {
        const CKeyID id{Blob160{std::span<const unsigned char>{&*first, static_cast<size_t>(last - first)}}};
        const auto it = by_hash.find(id);
        if (it == by_hash.end()) return std::nullopt;
        return it->second;
    }
    Availability Sign(const Key& key, std::vector<unsigned char>& sig) const
    {
        if (!signers.count(key)) return Availability::NO;
        sig.assign(key.begin(), key.end());
        return Availability::YES;
    }
    bool CheckAfter(uint32_t v) const { return v <= height; }
    bool CheckOlder(uint32_t v) const { return v <= height; }
    Availability SatSHA256(const std::vector<unsigned char>& h, std::vector<unsigned char>& p) const
    {
        const auto it = sha256.find(h);
        if (it == sha256.end()) return Availability::NO;
        p = it->second;
        return Availability::YES;
    }
    Availability SatRIPEMD160(const std::vector<unsigned char>&, std::vector<unsigned char>&) const { return Availability::NO; }
    Availability SatHASH256(const std::vector<unsigned char>&, std::vector<unsigned char>&) const { return Availability::NO; }
    Availability SatHASH160(const std::vector<unsigned char>&, std::vector<unsigned char>&) const { return Availability::NO; }
};

CPubKey TestKey(unsigned char n)
{
    std::vector<unsigned char> secret(32, 0);
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, true);
    return key.DerivePubKey();
}

std::vector<unsigned char> Bytes(const CPubKey& k) { return {k.begin(), k.end()}; }

// The same over x-only keys, for tapscript.
struct TapSat : TestSatisfier {
    using Key = XOnlyPubKey;
    std::set<XOnlyPubKey> xsigners;
    bool KeyCompare(const Key& x, const Key& y) const { return x < y; }
    std::vector<unsigned char> ToPKBytes(const Key& k) const { return {k.begin(), k.end()}; }
    template <typename It>
    std::optional<Key> FromPKBytes(It first, It last) const
    {
        if (last - first != 32) return std::nullopt;
        return XOnlyPubKey{std::span<const unsigned char>{&*first, 32}};
    }
    template <typename It>
    std::optional<Key> FromPKHBytes(It, It) const { return std::nullopt; }
    Availability Sign(const Key& key, std::vector<unsigned char>& sig) const
    {
        if (!xsigners.count(key)) return Availability::NO;
        sig.assign(key.begin(), key.end());
        return Availability::YES;
    }
};

} // namespace

TEST_F(MiniscriptTest, DecodesKeyHashLockAndTimeLockFragments)
{
    const CPubKey a = TestKey(1), b = TestKey(2);
    TestSatisfier sat;
    sat.by_hash[b.GetID()] = b;
    const std::vector<unsigned char> h(32, 7);
    const CKeyID b_id = b.GetID();
    const std::vector<unsigned char> b_hash(b_id.begin(), b_id.end());
    const std::vector<std::pair<CScript, bool>> cases{
        {CScript() << Bytes(a) << OP_CHECKSIG, true},
        {CScript() << OP_DUP << OP_HASH160 << b_hash << OP_EQUALVERIFY
                   << OP_CHECKSIG,
         true},
        {CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << h << OP_EQUALVERIFY << Bytes(a) << OP_CHECKSIG, true},
        {CScript() << 100 << OP_CHECKSEQUENCEVERIFY << OP_VERIFY << Bytes(a) << OP_CHECKSIG, true},
        {CScript() << Bytes(a) << OP_CHECKSIGVERIFY << Bytes(b) << OP_CHECKSIG, true},
        {CScript() << OP_1 << Bytes(a) << Bytes(b) << OP_2 << OP_CHECKMULTISIG, true},
        {CScript() << Bytes(a) << OP_CHECKSIGVERIFY, false},  // not B
        {CScript() << OP_NOP << Bytes(a) << OP_CHECKSIG, false}, // unknown fragment
        {CScript() << Bytes(a), false},                          // a bare key
        {CScript(), false},
    };
    for (const auto& [script, ok] : cases) {
        EXPECT_EQ(miniscript::NodeFromScript(script, sat) != nullptr, ok) << ScriptToHex(script);
    }
    // Keys that the satisfier cannot name make decoding fail.
    TestSatisfier no_hashes;
    EXPECT_FALSE(miniscript::NodeFromScript(cases[1].first, no_hashes));
}

TEST_F(MiniscriptTest, RefusesScriptsOverTheContextLimit)
{
    const CPubKey a = TestKey(1);
    TestSatisfier sat;
    CScript big;
    while (big.size() <= 3600) big << 100 << OP_CHECKSEQUENCEVERIFY << OP_VERIFY;
    big << Bytes(a) << OP_CHECKSIG;
    EXPECT_FALSE(miniscript::NodeFromScript(big, sat));
}

TEST_F(MiniscriptTest, SatisfiesAndVWithHashLockAndKey)
{
    const CPubKey a = TestKey(1);
    const std::vector<unsigned char> h(32, 7), preimage(32, 9);
    const CScript s = CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << h << OP_EQUALVERIFY << Bytes(a) << OP_CHECKSIG;
    TestSatisfier sat;
    sat.signers.insert(a);
    const auto node = miniscript::NodeFromScript(s, sat);
    ASSERT_TRUE(node);
    auto missing = node->ProduceInput(sat);
    EXPECT_EQ(missing.sat.available, Availability::NO);
    sat.sha256[h] = preimage;
    const auto input = node->ProduceInput(sat);
    ASSERT_EQ(input.sat.available, Availability::YES);
    EXPECT_TRUE(input.sat.has_sig);
    EXPECT_FALSE(input.sat.malleable);
    // Bottom first: the key's signature, then the preimage the script checks first.
    EXPECT_EQ(input.sat.stack, (std::vector<std::vector<unsigned char>>{Bytes(a), preimage}));
}

TEST_F(MiniscriptTest, TimeLocksAndMultisig)
{
    const CPubKey a = TestKey(1), b = TestKey(2), c = TestKey(3);
    TestSatisfier sat;
    sat.signers = {a, c};
    const CScript older = CScript() << 100 << OP_CHECKSEQUENCEVERIFY << OP_VERIFY << Bytes(a) << OP_CHECKSIG;
    const auto n1 = miniscript::NodeFromScript(older, sat);
    ASSERT_TRUE(n1);
    EXPECT_EQ(n1->ProduceInput(sat).sat.available, Availability::NO);
    sat.height = 100;
    EXPECT_EQ(n1->ProduceInput(sat).sat.available, Availability::YES);

    const CScript multi = CScript() << OP_2 << Bytes(a) << Bytes(b) << Bytes(c) << OP_3 << OP_CHECKMULTISIG;
    const auto n2 = miniscript::NodeFromScript(multi, sat);
    ASSERT_TRUE(n2);
    const auto in = n2->ProduceInput(sat);
    ASSERT_EQ(in.sat.available, Availability::YES);
    EXPECT_EQ(in.sat.stack, (std::vector<std::vector<unsigned char>>{{}, Bytes(a), Bytes(c)}));
    sat.signers = {a};
    EXPECT_EQ(n2->ProduceInput(sat).sat.available, Availability::NO);
}

TEST_F(MiniscriptTest, MultiAInTapscriptPutsTheLastKeyAtTheBottom)
{
    TapSat sat;
    sat.ctx = miniscript::MiniscriptContext::TAPSCRIPT;
    const XOnlyPubKey x1{TestKey(1)}, x2{TestKey(2)}, x3{TestKey(3)};
    sat.xsigners = {x1, x3};
    CScript s;
    s << std::vector<unsigned char>(x1.begin(), x1.end()) << OP_CHECKSIG << std::vector<unsigned char>(x2.begin(), x2.end())
      << OP_CHECKSIGADD << std::vector<unsigned char>(x3.begin(), x3.end()) << OP_CHECKSIGADD << OP_2 << OP_NUMEQUAL;
    const auto node = miniscript::NodeFromScript(s, sat);
    ASSERT_TRUE(node);
    const auto in = node->ProduceInput(sat);
    ASSERT_EQ(in.sat.available, Availability::YES);
    EXPECT_EQ(in.sat.stack, (std::vector<std::vector<unsigned char>>{std::vector<unsigned char>(x3.begin(), x3.end()), {},
                                                                      std::vector<unsigned char>(x1.begin(), x1.end())}));
}

TEST_F(MiniscriptTest, MarksDuplicateKeysWithoutFailing)
{
    const CPubKey a = TestKey(1);
    TestSatisfier sat;
    const CScript dup = CScript() << Bytes(a) << OP_CHECKSIGVERIFY << Bytes(a) << OP_CHECKSIG;
    const auto node = miniscript::NodeFromScript(dup, sat);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->has_duplicate_keys, std::optional<bool>{true});
    const CScript multi = CScript() << OP_1 << Bytes(a) << Bytes(a) << OP_2 << OP_CHECKMULTISIG;
    const auto n2 = miniscript::NodeFromScript(multi, sat);
    ASSERT_TRUE(n2);
    EXPECT_EQ(n2->has_duplicate_keys, std::optional<bool>{true});
    const auto single = miniscript::NodeFromScript(CScript() << Bytes(a) << OP_CHECKSIG, sat);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->has_duplicate_keys, std::optional<bool>{false});
}

TEST(MiniscriptStacks, FixedStacksHaveTheirSizesAndMarks)
{
    using namespace miniscript::internal;
    EXPECT_EQ(INVALID.available, Availability::NO);
    EXPECT_TRUE(INVALID.stack.empty());
    EXPECT_EQ(INVALID.size, std::numeric_limits<size_t>::max());
    StackCandidate dropped{std::vector<unsigned char>{1, 2, 3}};
    dropped.SetAvailable(Availability::NO);
    EXPECT_TRUE(dropped.stack.empty());
    EXPECT_EQ(dropped.size, std::numeric_limits<size_t>::max());

    const struct {
        const StackCandidate& stack;
        size_t size;
        std::vector<std::vector<unsigned char>> elements;
        bool malleable;
    } cases[]{
        {EMPTY, 0, {}, false},
        {ZERO, 1, {{}}, false},
        {ONE, 2, {{0x01}}, false},
        {ZERO32, 33, {std::vector<unsigned char>(32, 0)}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.stack.available, Availability::YES);
        EXPECT_EQ(c.stack.size, c.size);
        EXPECT_EQ(c.stack.stack, c.elements);
        EXPECT_EQ(c.stack.malleable, c.malleable);
        EXPECT_FALSE(c.stack.has_sig);
        EXPECT_FALSE(c.stack.non_canonical);
    }
}
