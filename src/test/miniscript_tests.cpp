/*
 * Tests miniscript in P2WSH and tapscript, from script bytes to node tree and back, and on to
 * types, size figures, text and witness stacks. Scripts go through NodeFromScript with a satisfier
 * that turns key bytes and hashes into keys; the same object later gives ProduceInput its
 * signatures, preimages and lock answers. TestSatisfier holds full keys for P2WSH and TapSat
 * x-only keys for tapscript. The type and figure tests skip decoding and build trees directly over
 * key indexes. Expected stacks are listed bottom element first.
 */
#include <key.h>
#include <script/miniscript.h>
#include <test/util/key_context.h>
#include <test/util/miniscript_random.h>
#include <test/util/sanitizer.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

// The tests that derive public keys through TestKey use this fixture. The plain TEST cases name
// keys by index or use none.
class MiniscriptTest : public test::KeyContextTest
{
};

namespace {

using miniscript::Availability;
using miniscript::Fragment;

// A satisfier over full keys that can sign for a chosen set of keys and knows
// chosen preimages; signatures are the key bytes themselves.
struct TestSatisfier {
    using Key = CPubKey;
    // A plain field that must be set before decoding. A TapSat inherits the P2WSH default, so its
    // tests change it to TAPSCRIPT first.
    miniscript::MiniscriptContext ctx{miniscript::MiniscriptContext::P2WSH};
    std::set<CPubKey> signers;
    // From the hash in the script to the preimage handed out. Nothing here hashes the preimage, so
    // the tests pair arbitrary strings, such as 32 sevens with 32 nines.
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> sha256;
    std::map<CKeyID, CPubKey> by_hash;
    uint32_t height{0};

    bool KeyLess(const Key& a, const Key& b) const { return a < b; }
    miniscript::MiniscriptContext MsContext() const { return ctx; }
    std::vector<unsigned char> KeyToBytes(const Key& k) const { return {k.begin(), k.end()}; }
    std::optional<Key> KeyFromBytes(std::span<const unsigned char> bytes) const
    {
        // CPubKey derives the expected length from the first byte and is invalid if the bytes do
        // not match it. A 32-byte x-only key is therefore refused, which the P2WSH refusal case
        // relies on.
        CPubKey k{bytes};
        if (!k.IsValid()) return std::nullopt;
        return k;
    }
    std::optional<Key> KeyFromHash(std::span<const unsigned char> hash) const
    {
        // A pk_h script holds just the hash of its key, so a test must list the key in by_hash
        // beforehand; an unlisted hash makes decoding fail.
        const CKeyID id{Blob160{hash}};
        const auto it = by_hash.find(id);
        if (it == by_hash.end()) return std::nullopt;
        return it->second;
    }
    Availability SignForKey(const Key& key, std::vector<unsigned char>& sig) const
    {
        // Without a signer sig stays untouched. Using the 33 key bytes as the signature lets an
        // expected stack show which key signed, and gives a size of 34 with the length byte.
        if (!signers.count(key)) return Availability::NO;
        sig.assign(key.begin(), key.end());
        return Availability::YES;
    }
    // Keys 1 to 3 print as A, B and C; unnamed keys have no text; signers print privately.
    std::optional<std::string> KeyText(const Key& key, bool& any_private) const
    {
        for (unsigned char n = 1; n <= 3; ++n) {
            if (key == TestKeyOf(n)) {
                // The flag is raised and not cleared, so a caller can print many keys and ask once
                // at the end whether a private one was among them.
                if (signers.count(key)) any_private = true;
                return std::string(1, static_cast<char>('A' + n - 1));
            }
        }
        return std::nullopt;
    }
    static CPubKey TestKeyOf(unsigned char n);
    // Both checks compare the raw lock value with the one height, without telling blocks from
    // seconds. At height 100 a lock of 100 passes and 101 does not; at the default of 0 no lock of
    // 1 or more passes.
    bool CheckAbsoluteLock(uint32_t v) const { return v <= height; }
    bool CheckRelativeLock(uint32_t v) const { return v <= height; }
    Availability FindPreimage(Fragment kind, std::span<const unsigned char> h, std::vector<unsigned char>& p) const
    {
        // The other hash kinds have no preimages here, so a branch that needs one of them cannot
        // be satisfied with this object.
        if (kind != Fragment::SHA256) return Availability::NO;
        const auto it = sha256.find(std::vector<unsigned char>(h.begin(), h.end()));
        if (it == sha256.end()) return Availability::NO;
        p = it->second;
        return Availability::YES;
    }
};

CPubKey TestKey(unsigned char n)
{
    return test::KeyFromByte(n).DerivePubKey();
}

std::vector<unsigned char> Bytes(const CPubKey& k) { return {k.begin(), k.end()}; }

CPubKey TestSatisfier::TestKeyOf(unsigned char n)
{
    // Built on the first call and then reused, so the keys are derived once and not at program
    // start. n must be 1 to 3, as it indexes the vector directly.
    static const std::vector<CPubKey> keys{TestKey(1), TestKey(2), TestKey(3)};
    return keys[n - 1];
}

// The same over x-only keys, for tapscript.
struct TapSat : TestSatisfier {
    using Key = XOnlyPubKey;
    std::set<XOnlyPubKey> xsigners;
    // These methods hide those of the base instead of overriding them, as nothing here is virtual.
    // Code must receive the object as a TapSat, or it would get the full-key versions. Signing
    // likewise looks at xsigners and not at the inherited signers.
    bool KeyLess(const Key& x, const Key& y) const { return x < y; }
    std::vector<unsigned char> KeyToBytes(const Key& k) const { return {k.begin(), k.end()}; }
    std::optional<Key> KeyFromBytes(std::span<const unsigned char> bytes) const
    {
        // Length is the sole condition, so tests can use made-up 32-byte strings as keys without
        // deriving them.
        if (bytes.size() != 32) return std::nullopt;
        return XOnlyPubKey{bytes};
    }
    std::map<std::vector<unsigned char>, XOnlyPubKey> by_xhash; //!< Hash160 of the 32 bytes
    std::optional<Key> KeyFromHash(std::span<const unsigned char> hash) const
    {
        const auto it = by_xhash.find(std::vector<unsigned char>(hash.begin(), hash.end()));
        if (it == by_xhash.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> KeyText(const Key& key, bool&) const
    {
        for (unsigned char n = 1; n <= 3; ++n) {
            if (key == XOnlyPubKey{TestKeyOf(n)}) return std::string(1, static_cast<char>('A' + n - 1));
        }
        // Keys other than the three named ones print as hex, so unlike the base this has text for
        // every key.
        return BytesToHex(std::vector<uint8_t>(key.begin(), key.end()));
    }
    Availability SignForKey(const Key& key, std::vector<unsigned char>& sig) const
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
        const auto node = miniscript::NodeFromScript(script, sat);
        EXPECT_EQ(node.has_value(), ok) << ScriptToHex(script);
        if (node) {
            // script_len is worked out from the fragments, so comparing it with the decoded script
            // shows that no byte was dropped or counted twice.
            EXPECT_EQ(node->script_len, script.size()) << ScriptToHex(script);
        }
    }
    // Keys that the satisfier cannot name make decoding fail.
    TestSatisfier no_hashes;
    // cases[1] is the key-hash script, so that row must stay second.
    EXPECT_FALSE(miniscript::NodeFromScript(cases[1].first, no_hashes));
}

TEST_F(MiniscriptTest, RefusesScriptsOverTheContextLimit)
{
    const CPubKey a = TestKey(1);
    TestSatisfier sat;
    // Each round adds 4 bytes, two to push 100 and two opcodes, so the loop stops at 3604 and the
    // key check brings the script to 3639. It is otherwise a proper and_v chain, which leaves the
    // 3600-byte limit as the reason for refusal.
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
    // The key can already sign, but and_v needs both halves, so the missing preimage alone makes
    // the whole unavailable.
    auto missing = node->ProduceInput(sat);
    EXPECT_EQ(missing.satisfy.available, Availability::NO);
    sat.sha256[h] = preimage;
    const auto input = node->ProduceInput(sat);
    ASSERT_EQ(input.satisfy.available, Availability::YES);
    EXPECT_TRUE(input.satisfy.has_sig);
    EXPECT_FALSE(input.satisfy.malleable);
    // Bottom first: the key's signature, then the preimage the script checks first.
    EXPECT_EQ(input.satisfy.Stack(), (std::vector<std::vector<unsigned char>>{Bytes(a), preimage}));
}

TEST_F(MiniscriptTest, TimeLocksAndMultisig)
{
    const CPubKey a = TestKey(1), b = TestKey(2), c = TestKey(3);
    TestSatisfier sat;
    sat.signers = {a, c};
    const CScript older = CScript() << 100 << OP_CHECKSEQUENCEVERIFY << OP_VERIFY << Bytes(a) << OP_CHECKSIG;
    const auto n1 = miniscript::NodeFromScript(older, sat);
    ASSERT_TRUE(n1);
    EXPECT_EQ(n1->ProduceInput(sat).satisfy.available, Availability::NO);
    sat.height = 100;
    EXPECT_EQ(n1->ProduceInput(sat).satisfy.available, Availability::YES);

    const CScript multi = CScript() << OP_2 << Bytes(a) << Bytes(b) << Bytes(c) << OP_3 << OP_CHECKMULTISIG;
    const auto n2 = miniscript::NodeFromScript(multi, sat);
    ASSERT_TRUE(n2);
    const auto in = n2->ProduceInput(sat);
    ASSERT_EQ(in.satisfy.available, Availability::YES);
    // OP_CHECKMULTISIG pops one element more than it has signatures, hence the empty one at the
    // bottom. The signatures must follow key order; b is skipped and gets no element of its own.
    EXPECT_EQ(in.satisfy.Stack(), (std::vector<std::vector<unsigned char>>{{}, Bytes(a), Bytes(c)}));
    sat.signers = {a};
    EXPECT_EQ(n2->ProduceInput(sat).satisfy.available, Availability::NO);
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
    ASSERT_EQ(in.satisfy.available, Availability::YES);
    // The top element is consumed first, so x1, checked first, comes last in this list. Unlike in
    // multi, the key without a signature still needs an element: x2 gets an empty one, which
    // OP_CHECKSIGADD counts as zero.
    EXPECT_EQ(in.satisfy.Stack(), (std::vector<std::vector<unsigned char>>{std::vector<unsigned char>(x3.begin(), x3.end()), {},
                                                                      std::vector<unsigned char>(x1.begin(), x1.end())}));
}

TEST_F(MiniscriptTest, MarksDuplicateKeysWithoutFailing)
{
    const CPubKey a = TestKey(1);
    TestSatisfier sat;
    // A repeated key is recorded on the node and does not stop decoding, so judging it is left to
    // the caller. The mark is an optional: after decoding it holds true or false and is not unset.
    const CScript dup = CScript() << Bytes(a) << OP_CHECKSIGVERIFY << Bytes(a) << OP_CHECKSIG;
    const auto node = miniscript::NodeFromScript(dup, sat);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->duplicate_keys, std::optional<bool>{true});
    const CScript multi = CScript() << OP_1 << Bytes(a) << Bytes(a) << OP_2 << OP_CHECKMULTISIG;
    const auto n2 = miniscript::NodeFromScript(multi, sat);
    ASSERT_TRUE(n2);
    EXPECT_EQ(n2->duplicate_keys, std::optional<bool>{true});
    const auto single = miniscript::NodeFromScript(CScript() << Bytes(a) << OP_CHECKSIG, sat);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->duplicate_keys, std::optional<bool>{false});
}

TEST(MiniscriptStacks, FixedStacksHaveTheirSizesAndMarks)
{
    using namespace miniscript::internal;
    // An unavailable candidate has no elements and the largest size_t as its size, so by size it
    // cannot beat an available one. SetAvailable(NO) must bring an ordinary candidate into the
    // same state.
    EXPECT_EQ(INVALID.available, Availability::NO);
    EXPECT_TRUE(INVALID.Stack().empty());
    EXPECT_EQ(INVALID.size, std::numeric_limits<size_t>::max());
    StackCandidate dropped{std::vector<unsigned char>{1, 2, 3}};
    dropped.SetAvailable(Availability::NO);
    EXPECT_TRUE(dropped.Stack().empty());
    EXPECT_EQ(dropped.size, std::numeric_limits<size_t>::max());

    // Sizes include a length byte per element: an empty element counts 1, the byte 0x01 counts 2
    // and 32 zeros count 33. EMPTY is a stack without elements, whereas ZERO holds one empty
    // element. ZERO32 is malleable because another wrong 32-byte string would serve as well.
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
        EXPECT_EQ(c.stack.Stack(), c.elements);
        EXPECT_EQ(c.stack.malleable, c.malleable);
        EXPECT_FALSE(c.stack.has_sig);
        EXPECT_FALSE(c.stack.non_canon);
    }
}

namespace {

using miniscript::Fragment;
using miniscript::MiniscriptContext;
using miniscript::Type;
using miniscript::operator""_mst;
using N = miniscript::Node<uint32_t>;

constexpr MiniscriptContext WSH{MiniscriptContext::P2WSH};
constexpr MiniscriptContext TAP{MiniscriptContext::TAPSCRIPT};

// Tree builders over key-expression indexes, as the descriptor parser builds them.
N Leaf(MiniscriptContext c, Fragment f, uint32_t k = 0) { return N(c, f, k); }
N Keys(MiniscriptContext c, Fragment f, std::vector<uint32_t> keys, uint32_t k = 0) { return N(c, f, std::move(keys), k); }
N Hash(MiniscriptContext c, Fragment f)
{
    // The constructor checks the length against the fragment, so this choice has to match it.
    const bool big = f == Fragment::SHA256 || f == Fragment::HASH256;
    return N(c, f, std::vector<unsigned char>(big ? 32 : 20, 0x11));
}
N Of(MiniscriptContext c, Fragment f, std::vector<N> subs, uint32_t k = 0) { return N(c, f, std::move(subs), k); }
// Wraps a single child. The vector is filled with push_back because a braced list would copy the
// whole subtree instead of moving it; Two and Three do the same.
N W(MiniscriptContext c, Fragment f, N sub)
{
    std::vector<N> subs;
    subs.push_back(std::move(sub));
    return N(c, f, std::move(subs));
}
N Two(MiniscriptContext c, Fragment f, N x, N y)
{
    std::vector<N> subs;
    subs.push_back(std::move(x));
    subs.push_back(std::move(y));
    return N(c, f, std::move(subs));
}
N Three(MiniscriptContext c, Fragment f, N x, N y, N z)
{
    std::vector<N> subs;
    subs.push_back(std::move(x));
    subs.push_back(std::move(y));
    subs.push_back(std::move(z));
    return N(c, f, std::move(subs));
}
// The c: wrapper turns the key expression pk_k into a B that can stand as a condition. SPk makes
// it a W, as needed for the later operands of and_b, or_b and thresh, and VPk makes it a V for the
// first operand of and_v.
N Pk(MiniscriptContext c, uint32_t key = 0) { return W(c, Fragment::WRAP_C, Keys(c, Fragment::PK_K, {key})); }
N SPk(MiniscriptContext c, uint32_t key = 0) { return W(c, Fragment::WRAP_S, Pk(c, key)); }
N VPk(MiniscriptContext c, uint32_t key = 0) { return W(c, Fragment::WRAP_V, Pk(c, key)); }
// older has no dissatisfaction of its own; d: adds a selector that skips it. The result may stand
// where a child with d is needed, such as in or_b or thresh.
N DvOlder(MiniscriptContext c, uint32_t k) { return W(c, Fragment::WRAP_D, W(c, Fragment::WRAP_V, Leaf(c, Fragment::OLDER, k))); }

// The letter properties of t, sorted.
std::string Letters(Type t)
{
    std::string out;
    const std::pair<char, Type> props[]{{'B', "B"_mst}, {'V', "V"_mst}, {'K', "K"_mst}, {'W', "W"_mst}, {'z', "z"_mst},
                                        {'o', "o"_mst}, {'n', "n"_mst}, {'d', "d"_mst}, {'u', "u"_mst}, {'e', "e"_mst},
                                        {'f', "f"_mst}, {'s', "s"_mst}, {'m', "m"_mst}};
    for (const auto& [ch, prop] : props) {
        // The test holds when t has all of prop. Lock kinds, NoLockMix and VerifyCost are not in
        // the list, so they do not show up here and are checked by separate tests.
        if (t << prop) out += ch;
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// Each fragment and wrapper of the published typing table over representative children.
TEST(MiniscriptTypes, FragmentsAndWrappersHaveTheTypingTablesProperties)
{
    // d:v:older stands here once per context because it has u in tapscript only. That decides
    // where it may be a child of thresh or the first child of andor.
    const struct {
        const char* name;
        N node;
        // Order and spaces are free, since the loop strips spaces and sorts before comparing. The
        // whole set is compared, so an extra letter fails as well as a missing one.
        const char* letters;
    } cases[]{
        {"0", Leaf(WSH, Fragment::CONST_0), "Bzudesm"},
        {"1", Leaf(WSH, Fragment::CONST_1), "Bzufm"},
        {"pk_k", Keys(WSH, Fragment::PK_K, {0}), "Kondues m"},
        {"pk_h", Keys(WSH, Fragment::PK_H, {0}), "Kndues m"},
        {"older", Leaf(WSH, Fragment::OLDER, 1), "Bzfm"},
        {"after", Leaf(WSH, Fragment::AFTER, 1), "Bzfm"},
        {"sha256", Hash(WSH, Fragment::SHA256), "Bondum"},
        {"hash256", Hash(WSH, Fragment::HASH256), "Bondum"},
        {"ripemd160", Hash(WSH, Fragment::RIPEMD160), "Bondum"},
        {"hash160", Hash(WSH, Fragment::HASH160), "Bondum"},
        {"multi", Keys(WSH, Fragment::MULTI, {0, 1}, 1), "Bndues m"},
        {"multi_a", Keys(TAP, Fragment::MULTI_A, {0, 1}, 1), "Bdues m"},
        {"a:pk", W(WSH, Fragment::WRAP_A, Pk(WSH)), "Wdues m"},
        {"s:pk", SPk(WSH), "Wdues m"},
        {"c:pk_k", Pk(WSH), "Bondues m"},
        {"c:pk_h", W(WSH, Fragment::WRAP_C, Keys(WSH, Fragment::PK_H, {0})), "Bndues m"},
        {"d:v:older wsh", DvOlder(WSH, 1), "Bondem"},
        {"d:v:older tap", DvOlder(TAP, 1), "Bondu em"},
        {"v:pk", VPk(WSH), "Vonfsm"},
        {"v:older", W(WSH, Fragment::WRAP_V, Leaf(WSH, Fragment::OLDER, 1)), "Vzfm"},
        {"j:pk", W(WSH, Fragment::WRAP_J, Pk(WSH)), "Bondusm"},
        {"j:sha256", W(WSH, Fragment::WRAP_J, Hash(WSH, Fragment::SHA256)), "Bondum"},
        {"n:pk", W(WSH, Fragment::WRAP_N, Pk(WSH)), "Bondues m"},
        {"and_v", Two(WSH, Fragment::AND_V, VPk(WSH, 0), Pk(WSH, 1)), "Bnufsm"},
        {"and_v(v:older,1)", Two(WSH, Fragment::AND_V, W(WSH, Fragment::WRAP_V, Leaf(WSH, Fragment::OLDER, 1)), Leaf(WSH, Fragment::CONST_1)), "Bzufm"},
        {"and_b", Two(WSH, Fragment::AND_B, Pk(WSH, 0), SPk(WSH, 1)), "Bndues m"},
        {"or_b", Two(WSH, Fragment::OR_B, Pk(WSH, 0), SPk(WSH, 1)), "Bdues m"},
        {"or_c", Two(WSH, Fragment::OR_C, Pk(WSH, 0), VPk(WSH, 1)), "Vfsm"},
        {"or_d", Two(WSH, Fragment::OR_D, Pk(WSH, 0), Pk(WSH, 1)), "Bdues m"},
        {"or_i", Two(WSH, Fragment::OR_I, Pk(WSH, 0), Pk(WSH, 1)), "Bdusm"},
        {"or_i(0,pk)", Two(WSH, Fragment::OR_I, Leaf(WSH, Fragment::CONST_0), Pk(WSH, 1)), "Bdusm"},
        {"or_i(1,pk)", Two(WSH, Fragment::OR_I, Leaf(WSH, Fragment::CONST_1), Pk(WSH, 1)), "Bdue m"},
        {"andor", Three(WSH, Fragment::ANDOR, Pk(WSH, 0), Pk(WSH, 1), Pk(WSH, 2)), "Bdues m"},
        {"andor(pk,pk,older)", Three(WSH, Fragment::ANDOR, Pk(WSH, 0), Pk(WSH, 1), Leaf(WSH, Fragment::OLDER, 5)), "Bfm"},
        {"thresh keys", [] {
             std::vector<N> subs;
             subs.push_back(Pk(WSH, 0));
             // The first child of thresh must be a B and the later ones W, hence s: here.
             subs.push_back(SPk(WSH, 1));
             return Of(WSH, Fragment::THRESH, std::move(subs), 1);
         }(),
         "Bdues m"},
        {"thresh hashes", [] {
             std::vector<N> subs;
             subs.push_back(Hash(WSH, Fragment::SHA256));
             // sha256 has neither e nor s, so a thresh over two of them loses e, s and also m:
             // which lock gets satisfied can be changed without a signature.
             subs.push_back(W(WSH, Fragment::WRAP_A, Hash(WSH, Fragment::SHA256)));
             return Of(WSH, Fragment::THRESH, std::move(subs), 1);
         }(),
         "Bdu"},
    };
    for (const auto& c : cases) {
        std::string want{c.letters};
        std::erase(want, ' ');
        std::sort(want.begin(), want.end());
        EXPECT_EQ(Letters(c.node.type), want) << c.name;
    }
}

TEST(MiniscriptTypes, LockKindsFollowTheLockValue)
{
    // older tells its unit by bit 0x400000, so 0x400003 means time and 3 means blocks. after tells
    // it by size: 499999999 is the last block height and 500000000 the first time.
    const struct {
        Fragment f;
        uint32_t k;
        Type kind;
    } cases[]{
        {Fragment::OLDER, 0x400000 + 3, miniscript::RelTime},
        {Fragment::OLDER, 3, miniscript::RelHeight},
        {Fragment::AFTER, 499999999, miniscript::AbsHeight},
        {Fragment::AFTER, 500000000, miniscript::AbsTime},
    };
    const Type kinds = miniscript::RelTime | miniscript::RelHeight | miniscript::AbsTime | miniscript::AbsHeight;
    for (const auto& c : cases) {
        const N n = Leaf(WSH, c.f, c.k);
        EXPECT_EQ(n.type & kinds, c.kind) << c.k;
        // A single lock cannot mix units. VerifyCost is set because v: over a lock costs an extra
        // byte, there being no opcode that joins the lock check with OP_VERIFY.
        EXPECT_TRUE(n.type << (miniscript::VerifyCost | miniscript::NoLockMix));
    }
}

TEST(MiniscriptTypes, NoLockMixIsLostOnlyWhereOneSatisfactionNeedsBothUnits)
{
    // Both are relative locks, but in different units, and the sequence number of an input can
    // express just one of them.
    const uint32_t blocks = 3, time = 0x400000 + 3;
    // Built for tapscript, because thresh children need u and d:v:older has u there alone. With k
    // = 1 one lock is met at a time and no mix arises; with k = 2 one satisfaction needs both.
    const auto thresh = [&](uint32_t k) {
        std::vector<N> subs;
        subs.push_back(DvOlder(TAP, blocks));
        subs.push_back(W(TAP, Fragment::WRAP_A, DvOlder(TAP, time)));
        return Of(TAP, Fragment::THRESH, std::move(subs), k);
    };
    const struct {
        const char* name;
        N node;
        bool no_lock_mix;
    } cases[]{
        {"and_v", Two(WSH, Fragment::AND_V, W(WSH, Fragment::WRAP_V, Leaf(WSH, Fragment::OLDER, blocks)), Leaf(WSH, Fragment::OLDER, time)), false},
        {"or_b", Two(WSH, Fragment::OR_B, DvOlder(WSH, blocks), W(WSH, Fragment::WRAP_A, DvOlder(WSH, time))), true},
        {"and_b", Two(WSH, Fragment::AND_B, DvOlder(WSH, blocks), W(WSH, Fragment::WRAP_A, DvOlder(WSH, time))), false},
        {"and_v same unit", Two(WSH, Fragment::AND_V, W(WSH, Fragment::WRAP_V, Leaf(WSH, Fragment::OLDER, blocks)), Leaf(WSH, Fragment::OLDER, 9)), true},
        {"thresh k=1", thresh(1), true},
        {"thresh k=2", thresh(2), false},
        {"andor y,z apart", Three(WSH, Fragment::ANDOR, Pk(WSH), Leaf(WSH, Fragment::AFTER, 10), Leaf(WSH, Fragment::AFTER, 500000001)), true},
        {"andor x,y together", Three(TAP, Fragment::ANDOR, W(TAP, Fragment::WRAP_D, W(TAP, Fragment::WRAP_V, Leaf(TAP, Fragment::AFTER, 10))),
                                     Leaf(TAP, Fragment::AFTER, 500000001), Leaf(TAP, Fragment::CONST_0)), false},
    };
    for (const auto& c : cases) {
        // An ill-typed node has no properties, so without this check the rows expecting false
        // could pass for the wrong reason.
        ASSERT_FALSE(c.node.type.Empty()) << c.name;
        EXPECT_EQ(c.node.type << miniscript::NoLockMix, c.no_lock_mix) << c.name;
    }
}

TEST(MiniscriptTypes, SecondChildDecidesOrDAndThirdChildDecidesAndor)
{
    // or_d takes d, u, e, f from Y alone.
    const N or_d = Two(WSH, Fragment::OR_D, Pk(WSH, 0), Leaf(WSH, Fragment::OLDER, 5));
    // X is a pk with d, u and e, yet the result has none of them because older has none. The o
    // needs both children: X takes one element and older takes zero.
    EXPECT_EQ(Letters(or_d.type), "Bfmo");
    // andor takes e and f from Z only when X has s or Y has f.
    const N signed_x = Three(WSH, Fragment::ANDOR, Pk(WSH, 0), Pk(WSH, 1), Leaf(WSH, Fragment::CONST_0));
    // Z is 0, which has e, and X is a pk with s, so e carries over to the whole.
    EXPECT_TRUE(signed_x.type << "e"_mst);
    // A hash lock has no s and Y has no f, so e is lost although Z still has it. B and d do not
    // depend on that condition.
    const N unsigned_x = Three(WSH, Fragment::ANDOR, Hash(WSH, Fragment::SHA256), Pk(WSH, 1), Leaf(WSH, Fragment::CONST_0));
    EXPECT_FALSE(unsigned_x.type << "e"_mst);
    EXPECT_TRUE(unsigned_x.type << "Bd"_mst);
}

TEST(MiniscriptTypes, IllTypedCombinationsBuildWithTheEmptyType)
{
    // The constructor accepts these trees and records the mistake as an empty type, unlike the
    // argument checks tested further down, which throw. The empty type in turn makes IsValid
    // false.
    std::vector<N> bad;
    bad.push_back(Two(WSH, Fragment::AND_V, Pk(WSH, 0), Pk(WSH, 1)));           // X is not V
    bad.push_back(Two(WSH, Fragment::OR_B, Pk(WSH, 0), Pk(WSH, 1)));            // Y is not W
    bad.push_back(W(WSH, Fragment::WRAP_V, Keys(WSH, Fragment::PK_K, {0})));    // v: of a key
    bad.push_back(W(WSH, Fragment::WRAP_S, Keys(WSH, Fragment::PK_H, {0})));    // s: of a key
    bad.push_back(W(WSH, Fragment::WRAP_D, Pk(WSH)));                           // d: of a B
    bad.push_back(W(WSH, Fragment::WRAP_J, Leaf(WSH, Fragment::CONST_1)));      // j: of a possibly-empty top
    // older lacks d and u, but or_d must be able to dissatisfy its first child and test the result
    // before it turns to the second.
    bad.push_back(Two(WSH, Fragment::OR_D, Leaf(WSH, Fragment::OLDER, 1), Pk(WSH)));
    std::vector<N> subs;
    subs.push_back(Pk(WSH, 0));
    subs.push_back(Pk(WSH, 1)); // lacks W
    bad.push_back(Of(WSH, Fragment::THRESH, std::move(subs), 1));
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_TRUE(bad[i].type.Empty()) << i;
        EXPECT_FALSE(bad[i].IsValid()) << i;
    }
}

TEST(MiniscriptTypes, SanitizeTypeRefusesInconsistentSets)
{
    using miniscript::internal::SanitizeType;
    // A set without any of B, V, K and W comes back empty, while a consistent one comes back
    // unchanged.
    EXPECT_TRUE(SanitizeType("zmu"_mst).Empty());
    EXPECT_EQ(SanitizeType("Bzudesm"_mst), "Bzudesm"_mst);
    // The sets break rules between letters and must throw. BK has two base types, Bzo claims to
    // take both zero elements and one, Be has e without d, and a bare V lacks the f that V
    // implies.
    const Type bad[]{"BK"_mst, "Bzo"_mst, "Bnz"_mst, "Wn"_mst, "Vdf"_mst, "K"_mst, "Vfu"_mst, "Bdef"_mst,
                     "Be"_mst, "Vfe"_mst, "Bdf"_mst, "V"_mst, "Ku"_mst, "Bz"_mst};
    for (const Type t : bad) EXPECT_THROW(SanitizeType(t), NonFatalCheckError) << Letters(t);
}

TEST(MiniscriptTypes, ConstructionChecksTheFragmentsPreconditions)
{
    // Gives the text of the failed check, or an empty string if the build went through. The empty
    // string contains none of the conditions, so a check that does not fire fails its row.
    const auto message = [](auto&& build) -> std::string {
        try {
            build();
        } catch (const NonFatalCheckError& e) {
            return e.what();
        }
        return "";
    };
    const struct {
        // The build is deferred in a function so that the exception is raised inside message and
        // not while the table is being set up.
        std::function<void()> build;
        // Searched for in the exception text, which quotes the condition as written in the source.
        // Renaming a variable in such a check needs the same change here.
        const char* condition;
    } cases[]{
        {[] { Leaf(WSH, Fragment::OLDER, 0); }, "k >= 1 && k < 0x80000000UL"},
        {[] { Leaf(WSH, Fragment::AFTER, 0x80000000U); }, "k >= 1 && k < 0x80000000UL"},
        {[] { Leaf(WSH, Fragment::CONST_1, 1); }, "k == 0"},
        {[] { N(WSH, Fragment::SHA256, std::vector<unsigned char>(20)); }, "data_size == 32"},
        {[] { N(WSH, Fragment::HASH160, std::vector<unsigned char>(32)); }, "data_size == 20"},
        {[] { Keys(WSH, Fragment::MULTI, {0, 1}, 3); }, "k >= 1 && k <= n_keys"},
        {[] { Keys(TAP, Fragment::MULTI, {0, 1}, 1); }, "!IsTapscript(ms_ctx)"},
        {[] { Keys(WSH, Fragment::MULTI_A, {0, 1}, 1); }, "IsTapscript(ms_ctx)"},
        {[] { Keys(WSH, Fragment::MULTI, std::vector<uint32_t>(21), 1); }, "n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTISIG"},
        {[] { Keys(TAP, Fragment::MULTI_A, std::vector<uint32_t>(1000), 1); }, "n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTI_A"},
        {[] { Keys(WSH, Fragment::PK_K, {0, 1}); }, "n_keys == 1"},
        {[] { W(WSH, Fragment::AND_V, Pk(WSH)); }, "n_subs == 2"},
        {[] { Two(WSH, Fragment::ANDOR, Pk(WSH), Pk(WSH)); }, "n_subs == 3"},
        {[] { Of(WSH, Fragment::WRAP_C, {}); }, "n_subs == 1"},
        {[] { Of(WSH, Fragment::THRESH, {}, 1); }, "k >= 1 && k <= n_subs"},
    };
    // Several rows sit one past a limit: 21 keys for multi, 1000 keys for multi_a, k = 3 with two
    // keys, and a lock value of 0x80000000.
    for (const auto& c : cases) EXPECT_NE(message(c.build).find(c.condition), std::string::npos) << c.condition;
}

namespace {

using miniscript::internal::OptionalCount;
using miniscript::internal::StackEffect;

// A missing value prints differently from 0. Satisfying older takes 0 witness bytes, whereas a
// dissatisfaction of it does not exist.
std::string Show(OptionalCount c) { return c.valid ? std::to_string(c.value) : "none"; }
std::string Show(StackEffect s) { return s.valid ? "(" + std::to_string(s.net) + "," + std::to_string(s.peak) + ")" : "none"; }

// All figures of a node in one line, so that a table row compares them at once.
std::string Figures(const N& n)
{
    // In a pair, satisfaction comes before dissatisfaction. For ops the first number is the fixed
    // opcode count, and the pair is what multisigs add for their keys. A stack entry is (net,
    // peak): how much higher the stack is at the start, and at its highest, than at the end.
    return "len " + std::to_string(n.script_len) + " ops " + std::to_string(n.ops.count) + ";" + Show(n.ops.satisfy) + ";" +
           Show(n.ops.dissatisfy) + " stack " + Show(n.stack_sizes.satisfy) + ";" + Show(n.stack_sizes.dissatisfy) +
           " wit " + Show(n.witness_sizes.satisfy) + ";" + Show(n.witness_sizes.dissatisfy);
}

N ThreshOfKeyAndMulti(uint32_t k)
{
    // Length: 35 for the pk, 71 + 2 for a:multi, and 3 for OP_ADD, k and OP_EQUAL make 111. With k
    // = 1 the larger witness satisfies the multi, 1 + 147 = 148; k = 2 takes both, 73 + 147 = 220.
    std::vector<N> subs;
    subs.push_back(Pk(WSH, 0));
    // s: needs a child that takes exactly one element, and multi takes several, so a: makes the W
    // here.
    subs.push_back(W(WSH, Fragment::WRAP_A, Keys(WSH, Fragment::MULTI, {1, 2}, 2)));
    return Of(WSH, Fragment::THRESH, std::move(subs), k);
}

} // namespace

TEST(MiniscriptNodes, SizesOpcodesAndStacksPerFragment)
{
    const struct {
        const char* name;
        N node;
        // For multi 2 of 3 the length is 1 + 3 x 34 + 2 = 105 and the witness 1 + 2 x 73 = 147. It
        // starts with 3 elements and ends with 1, so net is 2. With both counts and three keys
        // pushed it holds 8 elements, 7 more than at the end.
        const char* figures;
    } cases[]{
        {"pk_k wsh", Keys(WSH, Fragment::PK_K, {0}), "len 34 ops 0;0;0 stack (-1,0);(-1,0) wit 73;1"},
        {"pk_k tap", Keys(TAP, Fragment::PK_K, {0}), "len 33 ops 0;0;0 stack (-1,0);(-1,0) wit 66;1"},
        {"pk_h", Keys(WSH, Fragment::PK_H, {0}), "len 24 ops 3;0;0 stack (0,2);(0,2) wit 107;35"},
        {"multi 2 of 3", Keys(WSH, Fragment::MULTI, {0, 1, 2}, 2), "len 105 ops 1;3;3 stack (2,7);(2,7) wit 147;3"},
        {"multi_a 2 of 3", Keys(TAP, Fragment::MULTI_A, {0, 1, 2}, 2), "len 104 ops 4;0;0 stack (2,3);(2,3) wit 133;3"},
        {"older 144", Leaf(WSH, Fragment::OLDER, 144), "len 4 ops 1;0;none stack (-1,0);none wit 0;none"},
        {"older 16", Leaf(WSH, Fragment::OLDER, 16), "len 2 ops 1;0;none stack (-1,0);none wit 0;none"},
        {"0", Leaf(WSH, Fragment::CONST_0), "len 1 ops 0;none;0 stack none;(-1,0) wit none;0"},
        {"sha256", Hash(WSH, Fragment::SHA256), "len 39 ops 4;0;none stack (0,2);none wit 33;none"},
        {"hash160", Hash(WSH, Fragment::HASH160), "len 27 ops 4;0;none stack (0,2);none wit 33;none"},
        {"c:pk_k", Pk(WSH), "len 35 ops 1;0;0 stack (0,1);(0,1) wit 73;1"},
        {"v:c:pk_k takes the verify form", VPk(WSH), "len 35 ops 1;0;none stack (1,2);none wit 73;none"},
        {"v:older adds OP_VERIFY", W(WSH, Fragment::WRAP_V, Leaf(WSH, Fragment::OLDER, 16)),
         "len 3 ops 2;0;none stack (0,1);none wit 0;none"},
        {"d:v:older", DvOlder(WSH, 16), "len 6 ops 5;0;0 stack (0,1);(0,1) wit 2;1"},
        {"j:c:pk_k", W(WSH, Fragment::WRAP_J, Pk(WSH)), "len 39 ops 5;0;0 stack (0,1);(0,1) wit 73;1"},
        {"a:c:pk_k", W(WSH, Fragment::WRAP_A, Pk(WSH)), "len 37 ops 3;0;0 stack (0,1);(0,1) wit 73;1"},
        {"and_v", Two(WSH, Fragment::AND_V, VPk(WSH, 0), Pk(WSH, 1)), "len 70 ops 2;0;none stack (1,2);none wit 146;none"},
        {"or_b", Two(WSH, Fragment::OR_B, Pk(WSH, 0), SPk(WSH, 1)), "len 72 ops 4;0;0 stack (1,2);(1,2) wit 74;2"},
        {"or_d", Two(WSH, Fragment::OR_D, Pk(WSH, 0), Pk(WSH, 1)), "len 73 ops 5;0;0 stack (1,2);(1,2) wit 74;2"},
        {"or_i", Two(WSH, Fragment::OR_I, Pk(WSH, 0), Pk(WSH, 1)), "len 73 ops 5;0;0 stack (1,1);(1,1) wit 75;3"},
        {"andor", Three(WSH, Fragment::ANDOR, Pk(WSH, 0), Pk(WSH, 1), Pk(WSH, 2)), "len 108 ops 6;0;0 stack (1,2);(1,2) wit 146;2"},
        {"thresh 1", ThreshOfKeyAndMulti(1), "len 111 ops 6;2;2 stack (3,7);(3,7) wit 148;4"},
        {"thresh 2", ThreshOfKeyAndMulti(2), "len 111 ops 6;2;2 stack (3,7);(3,7) wit 220;4"},
    };
    // Where there are several ways to satisfy, the largest counts. or_d takes 73 through X, but 1
    // + 73 = 74 through Y after dissatisfying X; andor takes 73 + 73 = 146 through X and Y against
    // 1 + 73 through Z.
    for (const auto& c : cases) EXPECT_EQ(Figures(c.node), c.figures) << c.name;
}

TEST(MiniscriptNodes, ThreshTableHoldsTheValueOfSatisfyingExactlyJChildren)
{
    // Child X: satisfy 5, dissatisfy 1; child Y: satisfy 10, no dissatisfaction.
    const OptionalCount sat[]{5, 10}, dsat[]{1, OptionalCount::None()};
    // A sum with a missing value is missing, and the union keeps the value that exists. Y cannot
    // be dissatisfied, so s[0] has no value and s[1] comes from satisfying Y alone: 1 + 10. s[2]
    // is 5 + 10.
    const auto s = miniscript::internal::ThreshTable<OptionalCount>(
        2, 0, [&](size_t i) { return sat[i]; }, [&](size_t i) { return dsat[i]; }, [](size_t) { return OptionalCount{0}; });
    ASSERT_EQ(s.size(), 3U);
    EXPECT_EQ(Show(s[0]), "none"); // X⁻ + Y⁻
    EXPECT_EQ(Show(s[1]), "11");   // (X⁺ + Y⁻) ∪ (X⁻ + Y⁺)
    EXPECT_EQ(Show(s[2]), "15");   // X⁺ + Y⁺
}

TEST(MiniscriptNodes, ValidityNeedsATypeAndAScriptWithinTheContextLimit)
{
    // A long and_v chain of v:older: 3 bytes each, then a 1.
    const auto chain = [](MiniscriptContext c, size_t links) {
        N node = Leaf(c, Fragment::CONST_1);
        // The new link becomes the root and the chain so far its second child, so the depth grows
        // by one per link. 1199 links take 3 x 1199 + 1 = 3598 bytes and 1200 take 3601, just past
        // the 3600 of P2WSH.
        for (size_t i = 0; i < links; ++i) node = Two(c, Fragment::AND_V, W(c, Fragment::WRAP_V, Leaf(c, Fragment::OLDER, 16)), std::move(node));
        return node;
    };
    const N fits = chain(WSH, 1199), over = chain(WSH, 1200);
    EXPECT_EQ(fits.script_len, 3598U);
    EXPECT_TRUE(fits.IsValidTopLevel());
    EXPECT_EQ(over.script_len, 3601U);
    EXPECT_FALSE(over.IsValid());
    EXPECT_FALSE(over.type.Empty());
    EXPECT_TRUE(chain(TAP, 1200).IsValidTopLevel());
    // Valid but not a whole script: a V expression.
    const N v = VPk(WSH);
    EXPECT_TRUE(v.IsValid());
    EXPECT_FALSE(v.IsValidTopLevel());
    // A copy is a whole, separate tree; built nodes leave the duplicate-key mark unset.
    N copy = fits;
    EXPECT_EQ(copy.script_len, fits.script_len);
    EXPECT_FALSE(copy.duplicate_keys.has_value());
}

namespace {

// The tree as fragment names, with k where the fragment has one.
template <typename Key>
std::string Tree(const miniscript::Node<Key>& n)
{
    // Indexed by the number of the fragment, so the order must follow the Fragment enum; a new or
    // moved enumerator needs the same change here.
    static const char* const names[]{"0",       "1",     "pk_k",  "pk_h",  "older", "after", "sha256", "hash256", "ripemd160",
                                     "hash160", "a",     "s",     "c",     "d",     "v",     "j",      "n",       "and_v",
                                     "and_b",   "or_b",  "or_c",  "or_d",  "or_i",  "andor", "thresh", "multi",   "multi_a"};
    std::string out = names[static_cast<uint32_t>(n.fragment)];
    std::vector<std::string> args;
    // Keys and hashes are left out, so a multi with k = 2 shows as multi(2) whatever its keys.
    // Subtrees are visited by recursion, which suits shallow trees; the very deep chain further
    // down is compared by script.
    if (n.k != 0) args.push_back(std::to_string(n.k));
    for (const auto& sub : n.subs) args.push_back(Tree(sub));
    if (args.empty()) return out;
    out += '(';
    for (size_t i = 0; i < args.size(); ++i) out += (i ? "," : "") + args[i];
    return out + ')';
}

std::vector<unsigned char> XBytes(unsigned char n)
{
    const XOnlyPubKey x{TestKey(n)};
    return {x.begin(), x.end()};
}

} // namespace

TEST_F(MiniscriptTest, DecodesEveryFragmentAndWrapperInBothContexts)
{
    TestSatisfier wsh;
    const CPubKey b = TestKey(2);
    wsh.by_hash[b.GetID()] = b;
    TapSat tap;
    tap.ctx = MiniscriptContext::TAPSCRIPT;
    const std::vector<unsigned char> h32(32, 7), h20(20, 8);
    const CKeyID b_id = b.GetID();
    const std::vector<unsigned char> b_hash(b_id.begin(), b_id.end());
    // Each script is written with key bytes from key(i); both contexts read the same shapes.
    const struct {
        // Called twice per row, first with a function that gives 33-byte keys for P2WSH and then
        // with one that gives 32-byte keys for tapscript.
        std::function<CScript(std::function<std::vector<unsigned char>(unsigned char)>)> script;
        const char* tree;
    } cases[]{
        {[](auto) { return CScript() << OP_1; }, "1"},
        {[](auto key) { return CScript() << key(1) << OP_CHECKSIG; }, "c(pk_k)"},
        {[](auto key) { return CScript() << key(1) << OP_CHECKSIGVERIFY << OP_1; }, "and_v(v(c(pk_k)),1)"},
        {[](auto) { return CScript() << 144 << OP_CHECKSEQUENCEVERIFY; }, "older(144)"},
        {[](auto) { return CScript() << 500000000 << OP_CHECKLOCKTIMEVERIFY; }, "after(500000000)"},
        {[&](auto) { return CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << h32 << OP_EQUAL; }, "sha256"},
        {[&](auto) { return CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_HASH256 << h32 << OP_EQUAL; }, "hash256"},
        {[&](auto) { return CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_RIPEMD160 << h20 << OP_EQUAL; }, "ripemd160"},
        {[&](auto) { return CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_HASH160 << h20 << OP_EQUAL; }, "hash160"},
        {[&](auto key) {
             // The v: around sha256 leaves no opcode of its own, as it turns the last OP_EQUAL
             // into OP_EQUALVERIFY; the decoder has to recover it from that.
             return CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << h32 << OP_EQUALVERIFY << key(1) << OP_CHECKSIG;
         },
         "and_v(v(sha256),c(pk_k))"},
        {[](auto key) { return CScript() << 1 << OP_CHECKSEQUENCEVERIFY << OP_VERIFY << key(1) << OP_CHECKSIG; },
         "and_v(v(older(1)),c(pk_k))"},
        {[](auto key) { return CScript() << key(1) << OP_CHECKSIG << OP_SWAP << key(2) << OP_CHECKSIG << OP_BOOLOR; },
         "or_b(c(pk_k),s(c(pk_k)))"},
        {[](auto key) {
             return CScript() << key(1) << OP_CHECKSIG << OP_TOALTSTACK << key(2) << OP_CHECKSIG << OP_FROMALTSTACK << OP_BOOLAND;
         },
         "and_b(c(pk_k),a(c(pk_k)))"},
        {[](auto key) { return CScript() << key(1) << OP_CHECKSIG << OP_IFDUP << OP_NOTIF << key(2) << OP_CHECKSIG << OP_ENDIF; },
         "or_d(c(pk_k),c(pk_k))"},
        {[](auto key) {
             // or_c yields a V, which cannot be a whole script, so a closing 1 makes it a B
             // through and_v.
             return CScript() << key(1) << OP_CHECKSIG << OP_NOTIF << key(2) << OP_CHECKSIGVERIFY << OP_ENDIF << OP_1;
         },
         "and_v(or_c(c(pk_k),v(c(pk_k))),1)"},
        {[](auto key) { return CScript() << OP_IF << key(1) << OP_CHECKSIG << OP_ELSE << key(2) << OP_CHECKSIG << OP_ENDIF; },
         "or_i(c(pk_k),c(pk_k))"},
        {[](auto key) { return CScript() << OP_IF << OP_0 << OP_ELSE << key(2) << OP_CHECKSIG << OP_ENDIF; }, "or_i(0,c(pk_k))"},
        {[](auto key) {
             // OP_NOTIF runs its branch when the key check fails, so the script writes Z before Y.
             // That is why after(10) comes first here but last in the tree.
             return CScript() << key(1) << OP_CHECKSIG << OP_NOTIF << 10 << OP_CHECKLOCKTIMEVERIFY << OP_ELSE << 5
                              << OP_CHECKSEQUENCEVERIFY << OP_ENDIF;
         },
         "andor(c(pk_k),older(5),after(10))"},
        {[](auto key) {
             // s: shows as OP_SWAP before its child and a: as the two alt stack moves around it;
             // one thresh may use both.
             return CScript() << key(1) << OP_CHECKSIG << OP_SWAP << key(2) << OP_CHECKSIG << OP_ADD << OP_TOALTSTACK << key(3)
                              << OP_CHECKSIG << OP_FROMALTSTACK << OP_ADD << 2 << OP_EQUAL;
         },
         "thresh(2,c(pk_k),s(c(pk_k)),a(c(pk_k)))"},
        {[](auto) { return CScript() << OP_DUP << OP_IF << 1 << OP_CHECKSEQUENCEVERIFY << OP_VERIFY << OP_ENDIF; },
         "d(v(older(1)))"},
        {[](auto key) { return CScript() << OP_SIZE << OP_0NOTEQUAL << OP_IF << key(1) << OP_CHECKSIG << OP_ENDIF; }, "j(c(pk_k))"},
        {[](auto key) { return CScript() << key(1) << OP_CHECKSIG << OP_0NOTEQUAL; }, "n(c(pk_k))"},
    };
    for (const auto& c : cases) {
        const CScript ws = c.script([](unsigned char n) { return Bytes(TestKey(n)); });
        const auto wn = miniscript::NodeFromScript(ws, wsh);
        ASSERT_TRUE(wn) << c.tree;
        EXPECT_EQ(Tree(*wn), c.tree);
        EXPECT_EQ(wn->script_len, ws.size()) << c.tree;
        // Writing the tree back must give the same bytes. This also covers the keys and hashes,
        // which Tree does not print.
        EXPECT_EQ(wn->ToScript(wsh), ws) << c.tree;
        EXPECT_EQ(wn->CopyTree().ToScript(wsh), ws) << c.tree;
        const CScript ts = c.script(XBytes);
        const auto tn = miniscript::NodeFromScript(ts, tap);
        ASSERT_TRUE(tn) << c.tree;
        EXPECT_EQ(Tree(*tn), c.tree);
        EXPECT_EQ(tn->script_len, ts.size()) << c.tree;
        EXPECT_EQ(tn->script_ctx, MiniscriptContext::TAPSCRIPT);
        EXPECT_EQ(tn->ToScript(tap), ts) << c.tree;
    }
    // The key fragments of one context each.
    const CScript pkh = CScript() << OP_DUP << OP_HASH160 << b_hash << OP_EQUALVERIFY << OP_CHECKSIG;
    EXPECT_EQ(Tree(*miniscript::NodeFromScript(pkh, wsh)), "c(pk_h)");
    EXPECT_EQ(miniscript::NodeFromScript(pkh, wsh)->ToScript(wsh), pkh);
    const CScript multi = CScript() << 2 << Bytes(TestKey(1)) << Bytes(TestKey(2)) << Bytes(TestKey(3)) << 3 << OP_CHECKMULTISIG;
    EXPECT_EQ(Tree(*miniscript::NodeFromScript(multi, wsh)), "multi(2)");
    const CScript multi_a = CScript() << XBytes(1) << OP_CHECKSIG << XBytes(2) << OP_CHECKSIGADD << 2 << OP_NUMEQUAL;
    const auto ma = miniscript::NodeFromScript(multi_a, tap);
    ASSERT_TRUE(ma);
    EXPECT_EQ(Tree(*ma), "multi_a(2)");
    EXPECT_EQ(ma->keys, (std::vector<XOnlyPubKey>{XOnlyPubKey{TestKey(1)}, XOnlyPubKey{TestKey(2)}}));
    EXPECT_FALSE(miniscript::NodeFromScript(multi, tap));
    EXPECT_FALSE(miniscript::NodeFromScript(multi_a, wsh));
    EXPECT_EQ(miniscript::NodeFromScript(multi, wsh)->ToScript(wsh), multi);
    EXPECT_EQ(ma->ToScript(tap), multi_a);
}

TEST_F(MiniscriptTest, RefusesScriptsThatAreNoWholeMiniscript)
{
    TestSatisfier wsh;
    TapSat tap;
    tap.ctx = MiniscriptContext::TAPSCRIPT;
    const std::vector<unsigned char> k1 = Bytes(TestKey(1));
    CScript keys21 = CScript() << 1;
    for (unsigned char i = 1; i <= 21; ++i) keys21 << Bytes(TestKey(i));
    keys21 << 21 << OP_CHECKMULTISIG;
    CScript pairs1000 = CScript() << XBytes(1) << OP_CHECKSIG;
    // With the first pair this makes 1000 keys, one over the 999 that multi_a may have.
    for (int i = 1; i < 1000; ++i) pairs1000 << XBytes(2) << OP_CHECKSIGADD;
    pairs1000 << 1 << OP_NUMEQUAL;
    CScript nonminimal;
    // A direct push holds 33 bytes without OP_PUSHDATA1, so this encoding is longer than it must
    // be. Writing the decoded tree back would not restore such a script.
    nonminimal.push_back(OP_PUSHDATA1);
    nonminimal.push_back(33);
    nonminimal.insert(nonminimal.end(), k1.begin(), k1.end());
    nonminimal << OP_CHECKSIG;
    CScript big;
    while (big.size() < 3600) big << OP_1 << OP_VERIFY;
    // 1800 pairs of 2 bytes and this opcode make 3601, one over the limit. The size is checked
    // again after the loop so that the case keeps testing that edge.
    big << OP_1;
    // The lock rows are outside the range 1 to 2^31 - 1. The row with a separate OP_VERIFY is
    // refused because OP_CHECKSIGVERIFY is the one spelling read for v: over a key check.
    const struct {
        const char* name;
        CScript script;
        bool tapscript;
    } cases[]{
        {"empty", CScript(), false},
        {"33-byte key in tapscript", CScript() << k1 << OP_CHECKSIG, true},
        {"32-byte key in P2WSH", CScript() << XBytes(1) << OP_CHECKSIG, false},
        {"separate OP_VERIFY", CScript() << k1 << OP_CHECKSIG << OP_VERIFY << OP_1, false},
        {"older 0", CScript() << 0 << OP_CHECKSEQUENCEVERIFY, false},
        {"older of a five-byte number", CScript() << int64_t{0x100000000} << OP_CHECKSEQUENCEVERIFY, false},
        {"after over 2^31", CScript() << int64_t{0x80000000} << OP_CHECKLOCKTIMEVERIFY, false},
        {"multi of 21 keys", keys21, false},
        {"multi in tapscript", CScript() << 1 << XBytes(1) << 1 << OP_CHECKMULTISIG, true},
        {"multi_a k over the pairs", CScript() << XBytes(1) << OP_CHECKSIG << XBytes(2) << OP_CHECKSIGADD << 3 << OP_NUMEQUAL, true},
        {"multi_a of 1000 pairs", pairs1000, true},
        {"and_v of two 1", CScript() << OP_1 << OP_1, false},
        {"a V root", CScript() << k1 << OP_CHECKSIGVERIFY, false},
        {"OP_IF left over", CScript() << OP_IF << OP_1, false},
        {"non-minimal key push", nonminimal, false},
        {"3601 bytes", big, false},
        {"unknown opcode", CScript() << OP_NOP << k1 << OP_CHECKSIG, false},
        {"or_i without else", CScript() << OP_IF << k1 << OP_CHECKSIG << OP_ENDIF, false},
    };
    for (const auto& c : cases) {
        if (c.tapscript) {
            EXPECT_FALSE(miniscript::NodeFromScript(c.script, tap)) << c.name;
        } else {
            EXPECT_FALSE(miniscript::NodeFromScript(c.script, wsh)) << c.name;
        }
    }
    EXPECT_EQ(big.size(), 3601U);
    // The same chain one link shorter fits.
    CScript fits;
    while (fits.size() < 3598) fits << OP_1 << OP_VERIFY;
    fits << OP_1;
    EXPECT_TRUE(miniscript::NodeFromScript(fits, wsh));
}

TEST(MiniscriptDecoding, OpcodeListSplitsVerifyFormsAndReadsNumbers)
{
    using miniscript::internal::ReadScriptNumber;
    using miniscript::internal::ScriptToOpcodeList;
    // The list runs from the end of the script to its start, with the joined verify opcodes split
    // in two. Here it reads VERIFY, NUMEQUAL, VERIFY, EQUAL, 2, and the 2 carries the byte it
    // pushes.
    const auto list = ScriptToOpcodeList(CScript() << OP_2 << OP_EQUALVERIFY << OP_NUMEQUALVERIFY);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 5U);
    EXPECT_EQ((*list)[0].first, OP_VERIFY);
    EXPECT_EQ((*list)[1].first, OP_NUMEQUAL);
    EXPECT_EQ((*list)[3].first, OP_EQUAL);
    EXPECT_EQ((*list)[4].second, std::vector<unsigned char>{2});
    // Split this way, OP_EQUAL followed by OP_VERIFY would give the same list as OP_EQUALVERIFY,
    // so the separate spelling is refused.
    EXPECT_FALSE(ScriptToOpcodeList(CScript() << OP_EQUAL << OP_VERIFY));
    CScript cut;
    // Announces a push of 5 bytes, of which one follows.
    cut.push_back(5);
    cut.push_back(1);
    EXPECT_FALSE(ScriptToOpcodeList(cut));

    const auto number = [](const CScript& s) {
        const auto l = ScriptToOpcodeList(s);
        return l && l->size() == 1 ? ReadScriptNumber((*l)[0]) : std::nullopt;
    };
    EXPECT_EQ(number(CScript() << OP_0), 0);
    EXPECT_EQ(number(CScript() << OP_16), 16);
    EXPECT_EQ(number(CScript() << 144), 144);
    // The largest lock value fits in 4 bytes; 0x100000000 takes 5 and gives no number.
    EXPECT_EQ(number(CScript() << int64_t{0x7fffffff}), 0x7fffffff);
    EXPECT_EQ(number(CScript() << OP_1NEGATE), std::nullopt);
    EXPECT_EQ(number(CScript() << int64_t{0x100000000}), std::nullopt);
    EXPECT_EQ(number(CScript() << std::vector<unsigned char>{0x05, 0x00}), std::nullopt); // not minimal as a number
    EXPECT_EQ(ReadScriptNumber({OP_NOP, {}}), std::nullopt);
}

TEST_F(MiniscriptTest, DeepAndVChainDecodesCopiesPrintsAndIsDestroyedOnASmallStack)
{
    CScript chain;
    // Two bytes per link and one closing opcode make 200001 bytes, far over the P2WSH limit, so
    // the chain is read as tapscript.
    for (int i = 0; i < 100000; ++i) chain << OP_1 << OP_VERIFY;
    chain << OP_1;
    // Carries the script into the thread and the results out, as a thread function gets a single
    // void pointer. The test reads the results after the join, so they need no lock.
    struct Job {
        const CScript* script;
        bool decoded{false};
        uint64_t len{0};
        bool same_script{false};
        size_t text_size{0};
    } job{&chain};
    const auto run = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        TapSat tap;
        tap.ctx = MiniscriptContext::TAPSCRIPT;
        auto node = miniscript::NodeFromScript(*j->script, tap);
        j->decoded = node.has_value();
        if (!node) return nullptr;
        j->len = node->script_len;
        // node, copy and fresh are destroyed when the lambda returns, so their destructors run on
        // the small stack too.
        const auto copy = *node;
        const auto fresh = node->CopyTree();
        j->same_script = fresh.ToScript(tap) == *j->script && copy.ToScript(tap) == *j->script;
        j->text_size = node->ToString(tap).value_or("").size();
        return nullptr;
    };
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 256 KiB over 100,000 levels is less than 3 bytes per level. A step that recursed once per
    // level would overflow this stack, be it decoding, copying, writing, printing or destruction.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.decoded);
    EXPECT_EQ(job.len, chain.size());
    EXPECT_TRUE(job.same_script);
    // Ten characters per link are the lower bound. With a closing bracket per link the text comes
    // to about 1.1 million characters.
    EXPECT_GT(job.text_size, 100000 * std::string{"and_v(v:1,"}.size());
}

TEST_F(MiniscriptTest, RandomAndMutatedScriptsDecodeWithoutFault)
{
    TestSatisfier wsh;
    TapSat tap;
    tap.ctx = MiniscriptContext::TAPSCRIPT;
    const std::vector<unsigned char> k1 = Bytes(TestKey(1));
    // The seeds with 33-byte keys are for P2WSH and those with 32-byte keys for tapscript. Every
    // script is tried in both contexts, so mismatched keys are covered as well.
    const std::vector<CScript> seeds{
        CScript() << k1 << OP_CHECKSIG << OP_IFDUP << OP_NOTIF << 5 << OP_CHECKSEQUENCEVERIFY << OP_ENDIF,
        CScript() << OP_IF << XBytes(1) << OP_CHECKSIG << OP_ELSE << XBytes(2) << OP_CHECKSIG << OP_ENDIF,
        CScript() << k1 << OP_CHECKSIG << OP_SWAP << k1 << OP_CHECKSIG << OP_ADD << OP_TOALTSTACK << OP_0 << OP_FROMALTSTACK
                  << OP_ADD << 2 << OP_EQUAL,
        CScript() << XBytes(1) << OP_CHECKSIG << XBytes(2) << OP_CHECKSIGADD << 1 << OP_NUMEQUAL,
        CScript() << OP_SIZE << OP_0NOTEQUAL << OP_IF << OP_DUP << OP_IF << 1 << OP_CHECKSEQUENCEVERIFY << OP_VERIFY << OP_ENDIF
                  << OP_ENDIF,
    };
    std::mt19937 rng{33};
    // Opcodes the decoder reacts to, so that random scripts get past the first step.
    const std::vector<unsigned char> alphabet{OP_0, OP_1, OP_2, OP_16, OP_IF, OP_NOTIF, OP_ELSE, OP_ENDIF, OP_VERIFY, OP_DUP,
                                              OP_IFDUP, OP_SWAP, OP_SIZE, OP_TOALTSTACK, OP_FROMALTSTACK, OP_ADD, OP_EQUAL,
                                              OP_CHECKSIG, OP_CHECKSIGADD, OP_BOOLAND, OP_BOOLOR, OP_0NOTEQUAL, OP_NUMEQUAL,
                                              OP_CHECKMULTISIG, OP_CHECKSEQUENCEVERIFY, OP_EQUALVERIFY, OP_CHECKSIGVERIFY};
    size_t decoded = 0;
    for (int i = 0; i < 20000; ++i) {
        CScript s;
        // Odd rounds change a seed; even rounds string together up to 11 random opcodes. The fixed
        // generator seed gives the same scripts on each run, so a failure can be repeated.
        if (i % 2) {
            s = seeds[rng() % seeds.size()];
            // One to three changes. The loop ends early on an empty script because the position is
            // taken modulo its size.
            for (int m = 1 + rng() % 3; m > 0 && !s.empty(); --m) {
                const size_t pos = rng() % s.size();
                switch (rng() % 3) {
                case 0: s[pos] = alphabet[rng() % alphabet.size()]; break;
                case 1: s.erase(s.begin() + pos); break;
                default: s.insert(s.begin() + pos, alphabet[rng() % alphabet.size()]); break;
                }
            }
        } else {
            for (int n = rng() % 12; n > 0; --n) s.push_back(alphabet[rng() % alphabet.size()]);
        }
        const auto a = miniscript::NodeFromScript(s, wsh);
        const auto b = miniscript::NodeFromScript(s, tap);
        // A decoded script must account for all its bytes. One that did not decode is compared
        // with its own size and passes.
        for (const uint64_t len : {a ? a->script_len : s.size(), b ? b->script_len : s.size()}) EXPECT_EQ(len, s.size());
        decoded += a.has_value() + b.has_value();
        if (a) a->ProduceInput(wsh);
        if (b) b->ProduceInput(tap);
    }
    EXPECT_GT(decoded, 0U);
}

TEST_F(MiniscriptTest, SatisfactionChoosesAvailableUnmalleableAndSmallStacks)
{
    using miniscript::internal::ZERO;
    const CPubKey a = TestKey(1), b = TestKey(2);
    const std::vector<unsigned char> h1(32, 1), h2(32, 2), p1(32, 3), p2(32, 4);
    TestSatisfier sat;
    sat.signers = {a, b};
    sat.sha256[h1] = p1;
    sat.sha256[h2] = p2;
    // sat is captured by reference, so changing signers later affects the calls that follow. If
    // decoding fails, the failure is recorded and a default result returned, so there is no empty
    // optional to dereference.
    const auto decode = [&](const CScript& s) {
        auto n = miniscript::NodeFromScript(s, sat);
        EXPECT_TRUE(n) << ScriptToHex(s);
        return n ? n->ProduceInput(sat) : miniscript::internal::InputResult{};
    };
    // A key that cannot sign: no satisfaction, the empty dissatisfaction.
    TestSatisfier none;
    const auto unsigned_pk = miniscript::NodeFromScript(CScript() << Bytes(a) << OP_CHECKSIG, none)->ProduceInput(none);
    EXPECT_EQ(unsigned_pk.satisfy.available, Availability::NO);
    EXPECT_EQ(unsigned_pk.dissatisfy.Stack(), ZERO.Stack());

    // or_i of two keys with equal signatures: the second branch's selector is a byte shorter.
    const auto or_i = decode(CScript() << OP_IF << Bytes(a) << OP_CHECKSIG << OP_ELSE << Bytes(b) << OP_CHECKSIG << OP_ENDIF);
    // Key a needs the selector 0x01, counted as 2, and key b an empty one, counted as 1. The
    // selector lies on top because OP_IF consumes it before the signature.
    EXPECT_EQ(or_i.satisfy.Stack(), (std::vector<std::vector<unsigned char>>{Bytes(b), {}}));
    EXPECT_FALSE(or_i.satisfy.malleable);

    // or_i of two hash locks: no signature either way, so the choice is malleable.
    const CScript sha1 = CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << h1 << OP_EQUAL;
    const CScript sha2 = CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << h2 << OP_EQUAL;
    CScript hashes = CScript() << OP_IF;
    // The bytes are spliced in with insert, as the hash lock must become part of the script and
    // not a push of data.
    hashes.insert(hashes.end(), sha1.begin(), sha1.end());
    hashes << OP_ELSE;
    hashes.insert(hashes.end(), sha2.begin(), sha2.end());
    hashes << OP_ENDIF;
    const auto or_i_hashes = decode(hashes);
    EXPECT_EQ(or_i_hashes.satisfy.available, Availability::YES);
    EXPECT_TRUE(or_i_hashes.satisfy.malleable);
    EXPECT_FALSE(or_i_hashes.satisfy.has_sig);

    // thresh(1, pk(a), s:pk(b)) with both keys: one signature and an empty element.
    const auto thresh = decode(CScript() << Bytes(a) << OP_CHECKSIG << OP_SWAP << Bytes(b) << OP_CHECKSIG << OP_ADD << 1 << OP_EQUAL);
    EXPECT_EQ(thresh.dissatisfy.Stack(), (std::vector<std::vector<unsigned char>>{{}, {}}));
    EXPECT_FALSE(thresh.dissatisfy.malleable);
    ASSERT_EQ(thresh.satisfy.available, Availability::YES);
    // Either key may sign, since both signatures have the same size. Just one of them may, because
    // the script compares the sum with 1 and a sum of 2 would fail.
    EXPECT_EQ(thresh.satisfy.Stack().size(), 2U);
    EXPECT_TRUE(thresh.satisfy.Stack()[0].empty() || thresh.satisfy.Stack()[1].empty());

    // multi 2 of 3 with keys 1 and 3: the dummy, then the signatures in key order.
    sat.signers = {a, TestKey(3)};
    const auto multi = decode(CScript() << 2 << Bytes(a) << Bytes(b) << Bytes(TestKey(3)) << 3 << OP_CHECKMULTISIG);
    EXPECT_EQ(multi.satisfy.Stack(), (std::vector<std::vector<unsigned char>>{{}, Bytes(a), Bytes(TestKey(3))}));
    // The empty dummy counts 1 and a 33-byte signature counts 34 with its length byte, 69 in all.
    EXPECT_EQ(multi.satisfy.size, 1 + 34U + 34U);

    // j: over a child dissatisfied without a signature: its dissatisfaction is malleable.
    CScript j = CScript() << OP_SIZE << OP_0NOTEQUAL << OP_IF;
    j.insert(j.end(), sha1.begin(), sha1.end());
    j << OP_ENDIF;
    const auto jn = decode(j);
    EXPECT_TRUE(jn.dissatisfy.malleable);
    // j: adds no element of its own: a non-empty top element goes straight to the child.
    EXPECT_EQ(jn.satisfy.Stack(), (std::vector<std::vector<unsigned char>>{p1}));
}

TEST_F(MiniscriptTest, DuplicateKeysAreMarkedOnTheNodeThatJoinsThemAndAbove)
{
    const CPubKey a = TestKey(1), b = TestKey(2);
    TestSatisfier sat;
    const auto and_v = miniscript::NodeFromScript(CScript() << Bytes(a) << OP_CHECKSIGVERIFY << Bytes(a) << OP_CHECKSIG, sat);
    ASSERT_TRUE(and_v);
    EXPECT_EQ(and_v->duplicate_keys, std::optional<bool>{true});
    // The children hold one copy of the key each, so their answer is false and not unset: the
    // check leaves an answer on every node.
    for (const auto& sub : and_v->subs) EXPECT_EQ(sub.duplicate_keys, std::optional<bool>{false});
    EXPECT_EQ(and_v->subs[0].subs[0].duplicate_keys, std::optional<bool>{false});
    const auto in_multi = miniscript::NodeFromScript(
        CScript() << Bytes(b) << OP_CHECKSIGVERIFY << 1 << Bytes(a) << Bytes(a) << 2 << OP_CHECKMULTISIGVERIFY << OP_1, sat);
    ASSERT_TRUE(in_multi);
    EXPECT_EQ(in_multi->duplicate_keys, std::optional<bool>{true});
    // and_v(and_v(v:pk(b), v:multi(1,a,a)), 1): the multi, its v: and the inner and_v are marked too.
    const auto& inner = in_multi->subs[0];
    EXPECT_EQ(inner.duplicate_keys, std::optional<bool>{true});
    EXPECT_EQ(inner.subs[1].duplicate_keys, std::optional<bool>{true});
    EXPECT_EQ(inner.subs[1].subs[0].duplicate_keys, std::optional<bool>{true});
    EXPECT_EQ(inner.subs[0].duplicate_keys, std::optional<bool>{false});
    EXPECT_EQ(in_multi->subs[1].duplicate_keys, std::optional<bool>{false});
}

TEST_F(MiniscriptTest, HugeThreshOfHashLocksSatisfiesInBoundedMemory)
{
    // thresh(1, sha256(H0), a:sha256(H1), ...) filling a tapscript leaf, every preimage known.
    TapSat tap;
    tap.ctx = MiniscriptContext::TAPSCRIPT;
    CScript s;
    size_t n = 0;
    // A further lock takes 42 bytes, 39 for sha256 and 3 for the alt stack moves and OP_ADD; the
    // closing 1 OP_EQUAL takes 2. This fits 7833 locks in 328985 bytes.
    while (s.size() + 42 + 2 <= 329000) {
        std::vector<unsigned char> h(32, 0), p(32, 0);
        // The index split over two bytes makes the hashes distinct, so each lock finds its own
        // preimage. Setting p[2] keeps a preimage different from its hash.
        h[0] = n & 0xff;
        h[1] = n >> 8;
        p[0] = h[0];
        p[1] = h[1];
        p[2] = 1;
        tap.sha256[h] = p;
        if (n > 0) s << OP_TOALTSTACK;
        s << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << h << OP_EQUAL;
        if (n > 0) s << OP_FROMALTSTACK << OP_ADD;
        ++n;
    }
    s << 1 << OP_EQUAL;
    ASSERT_GT(n, 7000U);
    const auto node = miniscript::NodeFromScript(s, tap);
    ASSERT_TRUE(node);
    rusage before{}, after{};
    // ru_maxrss is the highest resident size the process has reached, so the difference shows
    // growth past the earlier peak. Measuring starts after decoding, which leaves the tree itself
    // out of the figure.
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    const auto input = node->ProduceInput(tap);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    // Every stack holds one element per hash lock: over the limit, so nothing is available.
    EXPECT_EQ(input.satisfy.available, Availability::NO);
    EXPECT_EQ(input.dissatisfy.available, Availability::NO);
    // Working out how to satisfy exactly j of n children takes about n x n / 2 steps, some 30
    // million for 7833 locks. Copying a list of elements at each step would break the time and
    // memory limits.
    EXPECT_LT(seconds, 20.0 * test::TIME_LIMIT_SCALE);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 512L * 1024); // KiB
    std::cout << "thresh of " << n << " hash locks: " << seconds << " s, peak growth " << (after.ru_maxrss - before.ru_maxrss) / 1024
              << " MiB\n";
}

TEST_F(MiniscriptTest, WideThreshAndMultiASatisfyQuickly)
{
    // thresh(500, sha256(H0), a:sha256(H1), ... 1,000 locks): every candidate shares its children's elements.
    TapSat tap;
    tap.ctx = MiniscriptContext::TAPSCRIPT;
    CScript s;
    for (size_t n = 0; n < 1000; ++n) {
        // All locks share one preimage, which makes the satisfied ones countable in the final
        // stack; the others show up there as 32 zeros.
        std::vector<unsigned char> h(32, 0), p(32, 0x55);
        h[0] = n & 0xff;
        h[1] = n >> 8;
        tap.sha256[h] = p;
        if (n > 0) s << OP_TOALTSTACK;
        s << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << h << OP_EQUAL;
        if (n > 0) s << OP_FROMALTSTACK << OP_ADD;
    }
    s << 500 << OP_EQUAL;
    const auto node = miniscript::NodeFromScript(s, tap);
    ASSERT_TRUE(node);
    const auto start = std::chrono::steady_clock::now();
    const auto input = node->ProduceInput(tap);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0 * test::TIME_LIMIT_SCALE);
    ASSERT_EQ(input.satisfy.available, Availability::YES);
    const auto stack = input.satisfy.Stack();
    // 1000 elements are exactly at the stack limit, so a satisfaction is still available, unlike
    // with the larger thresh in the test before. OP_EQUAL wants a sum of 500, so the number of
    // preimages must be exact.
    ASSERT_EQ(stack.size(), 1000U);
    EXPECT_EQ(input.satisfy.count, 1000U);
    EXPECT_EQ(std::count(stack.begin(), stack.end(), std::vector<unsigned char>(32, 0x55)), 500);
    EXPECT_EQ(std::count(stack.begin(), stack.end(), std::vector<unsigned char>(32, 0)), 500);
    EXPECT_EQ(input.satisfy.size, 1000U * 33);

    // multi_a(500, K0, ..., K998) with every key signing: 500 signatures, empty elements for the rest.
    CScript m;
    std::vector<XOnlyPubKey> keys;
    for (size_t n = 0; n < 999; ++n) {
        // Made-up key bytes, kept distinct by the index in the first two. They work because TapSat
        // checks just the length.
        std::vector<unsigned char> k(32, 0x77);
        k[0] = n & 0xff;
        k[1] = n >> 8;
        keys.emplace_back(k);
        tap.xsigners.insert(keys.back());
        m << k << (n == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
    }
    m << 500 << OP_NUMEQUAL;
    const auto multi = miniscript::NodeFromScript(m, tap);
    ASSERT_TRUE(multi);
    const auto mstart = std::chrono::steady_clock::now();
    const auto minput = multi->ProduceInput(tap);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - mstart).count(), 10.0 * test::TIME_LIMIT_SCALE);
    ASSERT_EQ(minput.satisfy.available, Availability::YES);
    const auto mstack = minput.satisfy.Stack();
    ASSERT_EQ(mstack.size(), 999U);
    // Bottom element first: the last key's element; each is its key's signature or empty.
    size_t sigs = 0;
    for (size_t n = 0; n < 999; ++n) {
        // Maps a stack position to its key: position 0, the bottom, belongs to the last key and
        // position 998, the top, to the first. Which 500 keys sign is left open; the number is
        // checked after the loop.
        const XOnlyPubKey& key = keys[998 - n];
        if (mstack[n].empty()) continue;
        EXPECT_EQ(mstack[n], std::vector<unsigned char>(key.begin(), key.end()));
        ++sigs;
    }
    EXPECT_EQ(sigs, 500U);
    EXPECT_EQ(minput.dissatisfy.Stack(), std::vector<std::vector<unsigned char>>(999));
}

namespace {
// Keys as indexes, as a descriptor holds them: bytes made from the index,
// texts K0, K1, ...; an index listed in missing has no text, one in secret
// comes out in private form.
struct IndexKeys {
    explicit IndexKeys(MiniscriptContext c) : ctx{c} {}
    MiniscriptContext ctx;
    std::set<uint32_t> missing;
    std::set<uint32_t> secret;
    std::vector<unsigned char> KeyToBytes(uint32_t key) const
    {
        // The index fills all bytes, so indexes 256 apart would give the same key; the tests that
        // write scripts use small ones. In P2WSH the first byte becomes 0x02, the prefix of a
        // compressed key.
        std::vector<unsigned char> bytes(miniscript::IsTapscript(ctx) ? 32 : 33, static_cast<unsigned char>(key));
        if (!miniscript::IsTapscript(ctx)) bytes[0] = 0x02;
        return bytes;
    }
    std::optional<std::string> KeyText(uint32_t key, bool& any_private) const
    {
        if (missing.count(key)) return std::nullopt;
        if (secret.count(key)) any_private = true;
        return "K" + std::to_string(key);
    }
};

N AndV(MiniscriptContext c, N x, N y) { return Two(c, Fragment::AND_V, std::move(x), std::move(y)); }
} // namespace

TEST(MiniscriptOutput, ScriptsFoldVerifyIntoTheLastOpcode)
{
    const IndexKeys wsh{WSH};
    const auto key = [&](uint32_t i) { return wsh.KeyToBytes(i); };
    const struct {
        N node;
        // Where a joined form exists, v: changes the last opcode and adds no byte.
        // OP_CHECKSEQUENCEVERIFY has no such form, so an OP_VERIFY follows it.
        CScript script;
    } cases[]{
        {VPk(WSH, 1), CScript() << key(1) << OP_CHECKSIGVERIFY},
        {W(WSH, Fragment::WRAP_V, Leaf(WSH, Fragment::OLDER, 7)), CScript() << 7 << OP_CHECKSEQUENCEVERIFY << OP_VERIFY},
        // Inside v:, the second child of and_v takes the verify form; s: passes it on.
        {W(WSH, Fragment::WRAP_V, AndV(WSH, VPk(WSH, 1), Pk(WSH, 2))),
         CScript() << key(1) << OP_CHECKSIGVERIFY << key(2) << OP_CHECKSIGVERIFY},
        {Of(WSH, Fragment::THRESH, [] {
             std::vector<N> subs;
             subs.push_back(Pk(WSH, 1));
             subs.push_back(SPk(WSH, 2));
             subs.push_back(SPk(WSH, 3));
             return subs;
         }(), 2),
         CScript() << key(1) << OP_CHECKSIG << OP_SWAP << key(2) << OP_CHECKSIG << OP_ADD << OP_SWAP << key(3) << OP_CHECKSIG
                   << OP_ADD << 2 << OP_EQUAL},
        {W(WSH, Fragment::WRAP_V, Hash(WSH, Fragment::HASH160)),
         CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_HASH160 << std::vector<unsigned char>(20, 0x11) << OP_EQUALVERIFY},
        {Three(WSH, Fragment::ANDOR, Pk(WSH, 1), Leaf(WSH, Fragment::OLDER, 5), Leaf(WSH, Fragment::AFTER, 10)),
         CScript() << key(1) << OP_CHECKSIG << OP_NOTIF << 10 << OP_CHECKLOCKTIMEVERIFY << OP_ELSE << 5 << OP_CHECKSEQUENCEVERIFY
                   << OP_ENDIF},
        {Keys(WSH, Fragment::MULTI, {1, 2, 3}, 2), CScript() << 2 << key(1) << key(2) << key(3) << 3 << OP_CHECKMULTISIG},
    };
    for (const auto& c : cases) {
        const CScript written = c.node.ToScript(wsh);
        EXPECT_EQ(BytesToHex(std::vector<uint8_t>(written.begin(), written.end())),
                  BytesToHex(std::vector<uint8_t>(c.script.begin(), c.script.end())))
            << c.node.ToString(wsh).value_or("?");
        // ScriptSize must agree with what ToScript writes, joined verify opcodes included.
        EXPECT_EQ(c.node.ScriptSize(), c.script.size());
    }
    // Key bytes and key hashes follow the context: 32-byte keys in tapscript.
    const IndexKeys tap{TAP};
    EXPECT_EQ(Pk(TAP, 4).ToScript(tap), CScript() << std::vector<unsigned char>(32, 4) << OP_CHECKSIG);
    // In tapscript pk_h commits to the hash of the 32 x-only bytes, without the prefix byte of a
    // full key.
    std::vector<unsigned char> hash(20);
    const std::vector<unsigned char> x_only(32, 4);
    Hash160Hasher().Write(x_only.data(), x_only.size()).Finalize(hash);
    EXPECT_EQ(W(TAP, Fragment::WRAP_C, Keys(TAP, Fragment::PK_H, {4})).ToScript(tap),
              CScript() << OP_DUP << OP_HASH160 << hash << OP_EQUALVERIFY << OP_CHECKSIG);
    EXPECT_EQ(Keys(TAP, Fragment::MULTI_A, {1, 2}, 1).ToScript(tap),
              CScript() << tap.KeyToBytes(1) << OP_CHECKSIG << tap.KeyToBytes(2) << OP_CHECKSIGADD << 1 << OP_NUMEQUAL);
}

TEST(MiniscriptOutput, TextUsesSugarAndWrapperLetters)
{
    IndexKeys keys{WSH};
    const N zero = Leaf(WSH, Fragment::CONST_0);
    // Short forms stand for fixed shapes: and_v(X,1) prints as t:X, or_i(0,X) as l:X, or_i(X,0) as
    // u:X and andor(X,Y,0) as and_n(X,Y). Wrapper letters run together before one colon, so
    // and_v(v:pk(K1),1) becomes tv:pk(K1).
    const struct {
        N node;
        // The row cj:pk_k(K1) is ill-typed, as j: needs a B. Printing does not depend on the type,
        // and c: folds into pk just when pk_k is its direct child.
        const char* text;
    } cases[]{
        {Pk(WSH, 1), "pk(K1)"},
        {W(WSH, Fragment::WRAP_C, Keys(WSH, Fragment::PK_H, {2})), "pkh(K2)"},
        {Keys(WSH, Fragment::PK_K, {1}), "pk_k(K1)"},
        {AndV(WSH, VPk(WSH, 1), Leaf(WSH, Fragment::CONST_1)), "tv:pk(K1)"},
        {Two(WSH, Fragment::OR_I, Leaf(WSH, Fragment::CONST_0), Pk(WSH, 2)), "l:pk(K2)"},
        {Two(WSH, Fragment::OR_I, Pk(WSH, 2), Leaf(WSH, Fragment::CONST_0)), "u:pk(K2)"},
        {Three(WSH, Fragment::ANDOR, Pk(WSH, 1), Pk(WSH, 2), Leaf(WSH, Fragment::CONST_0)), "and_n(pk(K1),pk(K2))"},
        {Three(WSH, Fragment::ANDOR, Pk(WSH, 1), Leaf(WSH, Fragment::OLDER, 5), Leaf(WSH, Fragment::AFTER, 10)),
         "andor(pk(K1),older(5),after(10))"},
        {W(WSH, Fragment::WRAP_A, VPk(WSH, 3)), "av:pk(K3)"},
        {DvOlder(WSH, 9), "dv:older(9)"},
        {W(WSH, Fragment::WRAP_C, W(WSH, Fragment::WRAP_J, Keys(WSH, Fragment::PK_K, {1}))), "cj:pk_k(K1)"},
        {AndV(WSH, W(WSH, Fragment::WRAP_V, Hash(WSH, Fragment::SHA256)), Pk(WSH, 1)),
         "and_v(v:sha256(1111111111111111111111111111111111111111111111111111111111111111),pk(K1))"},
        {AndV(WSH, Two(WSH, Fragment::OR_C, Pk(WSH, 1), VPk(WSH, 2)), Leaf(WSH, Fragment::CONST_1)), "t:or_c(pk(K1),v:pk(K2))"},
        {Keys(WSH, Fragment::MULTI, {1, 2, 3}, 2), "multi(2,K1,K2,K3)"},
        {Of(WSH, Fragment::THRESH, [] {
             std::vector<N> subs;
             subs.push_back(Pk(WSH, 1));
             subs.push_back(SPk(WSH, 2));
             return subs;
         }(), 1),
         "thresh(1,pk(K1),s:pk(K2))"},
    };
    for (const auto& c : cases) {
        bool any_private = false;
        EXPECT_EQ(c.node.ToString(keys, any_private), c.text);
        EXPECT_FALSE(any_private) << c.text;
    }
    EXPECT_EQ(Keys(TAP, Fragment::MULTI_A, {4, 5}, 1).ToString(keys), "multi_a(1,K4,K5)");

    // A key without text leaves the whole text without value; a private one is reported.
    const N two = Three(WSH, Fragment::ANDOR, Pk(WSH, 1), Pk(WSH, 2), Leaf(WSH, Fragment::CONST_0));
    // One key without text is enough: the call gives no partial text for the other.
    keys.missing = {2};
    EXPECT_EQ(two.ToString(keys), std::nullopt);
    keys.missing.clear();
    keys.secret = {1};
    bool any_private = false;
    EXPECT_EQ(two.ToString(keys, any_private), "and_n(pk(K1),pk(K2))");
    EXPECT_TRUE(any_private);
}

TEST(MiniscriptAnalysis, QueriesOfTheSatisfactionBounds)
{
    const N pk = Pk(WSH, 1);
    EXPECT_EQ(pk.OpCount(), 1U);
    EXPECT_EQ(pk.StackItems(), 1U);
    EXPECT_EQ(pk.WitnessBytes(), 73U);
    EXPECT_EQ(Pk(TAP, 1).WitnessBytes(), 66U);
    const N pkh = W(WSH, Fragment::WRAP_C, Keys(WSH, Fragment::PK_H, {1}));
    EXPECT_EQ(pkh.WitnessBytes(), 107U);
    EXPECT_EQ(pkh.witness_sizes.dissatisfy.value, 35U);
    // The opcode count is 1 plus one per listed key, so 4 although two keys sign. The 3 stack
    // items are the empty dummy and two signatures.
    const N multi = Keys(WSH, Fragment::MULTI, {1, 2, 3}, 2);
    EXPECT_EQ(multi.OpCount(), 4U);
    EXPECT_EQ(multi.StackItems(), 3U);
    EXPECT_EQ(multi.WitnessBytes(), 147U);
    const N multi_a = Keys(TAP, Fragment::MULTI_A, {1, 2, 3}, 2);
    EXPECT_EQ(multi_a.WitnessBytes(), 133U);
    // Three elements go in and one comes out, so net is 2. Pushing the first key makes four, 3
    // more than at the end.
    EXPECT_EQ(multi_a.stack_sizes.satisfy, (miniscript::internal::StackEffect{2, 3}));
    EXPECT_EQ(Two(WSH, Fragment::OR_I, Pk(WSH, 1), Pk(WSH, 2)).WitnessBytes(), 75U);
    std::vector<N> subs;
    subs.push_back(Pk(WSH, 1));
    subs.push_back(SPk(WSH, 2));
    EXPECT_EQ(Of(WSH, Fragment::THRESH, std::move(subs), 1).OpCount(), 5U);
    // No satisfaction at all: no figures.
    EXPECT_EQ(Leaf(WSH, Fragment::CONST_0).OpCount(), std::nullopt);
    EXPECT_EQ(Leaf(WSH, Fragment::CONST_0).StackItems(), std::nullopt);

    // The P2WSH op limit, 201 fitting and 202 not: n:…:pk(K0) then 66 s:pk children.
    const auto op_chain = [](int wrappers) {
        std::vector<N> children;
        N first = Pk(WSH, 0);
        // Without n: the script has 200 opcodes: 1 for the first key check, 3 for each of the 66
        // further children (OP_SWAP, OP_CHECKSIG, OP_ADD) and 1 for OP_EQUAL. An n: adds one, so
        // one wrapper gives 201 and two give 202.
        for (int i = 0; i < wrappers; ++i) first = W(WSH, Fragment::WRAP_N, std::move(first));
        children.push_back(std::move(first));
        for (uint32_t i = 1; i <= 66; ++i) children.push_back(SPk(WSH, i));
        return Of(WSH, Fragment::THRESH, std::move(children), 1);
    };
    const N fits = op_chain(1), over = op_chain(2);
    EXPECT_EQ(fits.OpCount(), 201U);
    EXPECT_TRUE(fits.WithinOpLimit());
    EXPECT_EQ(over.OpCount(), 202U);
    EXPECT_FALSE(over.WithinOpLimit());
    EXPECT_FALSE(over.SatisfactionsFit());

    // Stack limits: 100 witness elements in P2WSH, 1000 stack elements at once in tapscript.
    const auto all_of = [](MiniscriptContext c, uint32_t n) {
        // k equals the number of children, so a satisfaction has one signature per child and
        // StackItems equals n.
        std::vector<N> children;
        children.push_back(Pk(c, 0));
        for (uint32_t i = 1; i < n; ++i) children.push_back(SPk(c, i));
        return Of(c, Fragment::THRESH, std::move(children), n);
    };
    EXPECT_EQ(all_of(WSH, 100).StackItems(), 100U);
    EXPECT_TRUE(all_of(WSH, 100).WithinStackLimit());
    EXPECT_FALSE(all_of(WSH, 101).WithinStackLimit());
    EXPECT_TRUE(all_of(TAP, 1000).WithinOpLimit());
    // 999 witness elements and the key pushed for the first check make 1000 at once, exactly the
    // limit.
    const N tap_fits = Keys(TAP, Fragment::MULTI_A, [] {
        std::vector<uint32_t> k(999);
        for (uint32_t i = 0; i < 999; ++i) k[i] = i;
        return k;
    }(), 1);
    EXPECT_EQ(tap_fits.ExecStackItems(), 1000U);
    EXPECT_TRUE(tap_fits.WithinStackLimit());
    // The second key check puts one more element beneath the 999, so the first key push already
    // reaches 1001.
    const N tap_over = Two(TAP, Fragment::AND_B, tap_fits, W(TAP, Fragment::WRAP_A, Pk(TAP, 1000)));
    ASSERT_GT(tap_over.ExecStackItems().value_or(0), 1000U);
    EXPECT_FALSE(tap_over.WithinStackLimit());
}

TEST(MiniscriptAnalysis, SanityNeedsEveryPropertyAndNamesTheFirstFailingNode)
{
    const IndexKeys keys{WSH};
    struct KeyOrder {
        bool KeyLess(uint32_t a, uint32_t b) const { return a < b; }
    } order;
    N sane = AndV(WSH, VPk(WSH, 1), Pk(WSH, 2));
    EXPECT_FALSE(sane.Sane()); // the duplicate-key answer is still unknown
    sane.DuplicateKeyCheck(order);
    EXPECT_TRUE(sane.Sane());
    EXPECT_EQ(sane.FirstInsaneSub(), nullptr);

    // No signature needed: sane as a part, not as a whole.
    N unsigned_lock = Leaf(WSH, Fragment::OLDER, 10);
    unsigned_lock.DuplicateKeyCheck(order);
    // older can be met by anyone once enough blocks have passed, so a whole script made of it
    // lacks the signature that Sane asks for. Combined with a key check through and_v it has its
    // place.
    EXPECT_TRUE(unsigned_lock.SaneSubexpression());
    EXPECT_FALSE(unsigned_lock.RequiresSignature());
    EXPECT_FALSE(unsigned_lock.Sane());

    // A malleable or_i of two hash locks inside a sane and_v: the or_i is named.
    N malleable = AndV(WSH, VPk(WSH, 1), Two(WSH, Fragment::OR_I, Hash(WSH, Fragment::SHA256), Hash(WSH, Fragment::HASH160)));
    malleable.DuplicateKeyCheck(order);
    // Both branches can be met without a signature, so a witness for one can be swapped for the
    // other. The hash leaves themselves pass, which makes the or_i the node to name and not the
    // root.
    EXPECT_FALSE(malleable.NonMalleable());
    ASSERT_NE(malleable.FirstInsaneSub(), nullptr);
    EXPECT_EQ(malleable.FirstInsaneSub()->ToString(keys), "or_i(sha256(1111111111111111111111111111111111111111111111111111111111111111),"
                                                          "hash160(1111111111111111111111111111111111111111))");

    // A repeated key: the node that joins the two is the first insane one.
    N repeated = AndV(WSH, VPk(WSH, 1), Pk(WSH, 1));
    repeated.DuplicateKeyCheck(order);
    EXPECT_FALSE(repeated.NoDuplicateKeys());
    // Compared by address: the children hold one key each and pass, so the root itself must be
    // returned and not a copy.
    EXPECT_EQ(repeated.FirstInsaneSub(), &repeated);

    // Mixed lock units in one satisfaction.
    N mixed = AndV(WSH, W(WSH, Fragment::WRAP_V, Leaf(WSH, Fragment::AFTER, 100)),
                   AndV(WSH, W(WSH, Fragment::WRAP_V, Leaf(WSH, Fragment::AFTER, 500000001)), Pk(WSH, 1)));
    mixed.DuplicateKeyCheck(order);
    // after(100) counts blocks and after(500000001) seconds. A transaction has a single lock time,
    // so it cannot meet both.
    EXPECT_FALSE(mixed.NoTimelockMix());
    EXPECT_FALSE(mixed.Sane());
}

TEST(MiniscriptOutput, CopiesAreWholeTrees)
{
    N original = AndV(WSH, VPk(WSH, 1), Pk(WSH, 2));
    struct KeyOrder {
        bool KeyLess(uint32_t a, uint32_t b) const { return a < b; }
    } order;
    original.DuplicateKeyCheck(order);
    const IndexKeys keys{WSH};
    // The copy constructor keeps every answer; CopyTree derives afresh and forgets the key check.
    const N copied = original;
    EXPECT_EQ(copied.duplicate_keys, false);
    const N fresh = original.CopyTree();
    EXPECT_FALSE(fresh.duplicate_keys.has_value());
    for (const N* n : {&copied, &fresh}) {
        EXPECT_EQ(n->ToScript(keys), original.ToScript(keys));
        EXPECT_EQ(n->ToString(keys), original.ToString(keys));
        EXPECT_EQ(n->type.Bits(), original.type.Bits());
        EXPECT_EQ(n->OpCount(), original.OpCount());
        EXPECT_EQ(n->WitnessBytes(), original.WitnessBytes());
        // Different addresses show that a copy owns its children and does not share them with the
        // original.
        EXPECT_NE(&n->subs[0], &original.subs[0]);
    }
}


TEST_F(MiniscriptTest, RandomTreesWrittenAsScriptsDecodeToTheSameScriptTypeAndFigures)
{
    // One generator feeds both calls of check in turn, so a change to the first call also changes
    // the tapscript trees of the second.
    std::mt19937 rng{20261219};
    TestSatisfier wsh;
    std::vector<CPubKey> keys;
    for (unsigned char n = 1; n <= 6; ++n) {
        keys.push_back(TestKey(n));
        // A tree with pk_h writes just the hash of the key, so decoding needs the hash of every
        // key the generator may use.
        wsh.by_hash[keys.back().GetID()] = keys.back();
    }
    TapSat tap;
    tap.ctx = MiniscriptContext::TAPSCRIPT;
    std::vector<XOnlyPubKey> xkeys;
    for (const CPubKey& k : keys) {
        xkeys.emplace_back(k);
        std::vector<unsigned char> hash(20);
        // Must match what ToScript hashes for pk_h in tapscript, the 32 x-only bytes; under the id
        // of the full key the lookup would fail.
        Hash160Hasher().Write(xkeys.back().begin(), 32).Finalize(hash);
        tap.by_xhash[hash] = xkeys.back();
    }

    const auto check = [](const auto& trees, const auto& ctx) {
        size_t whole = 0;
        for (const auto& tree : trees) {
            const CScript script = tree.ToScript(ctx);
            // The length must also hold for trees that are no whole script, so it is checked
            // before those are skipped. The others must decode.
            ASSERT_EQ(tree.script_len, script.size());
            if (!tree.IsValidTopLevel()) continue;
            ++whole;
            const auto decoded = miniscript::NodeFromScript(script, ctx);
            ASSERT_TRUE(decoded) << Tree(tree);
            EXPECT_EQ(decoded->ToScript(ctx), script) << Tree(tree);
            // The trees themselves are not compared, since different ones can write the same
            // script: and_v(and_v(X,Y),Z) and and_v(X,and_v(Y,Z)) do. Script, type and figures
            // must agree however the decoder nests them.
            EXPECT_EQ(decoded->type.Bits(), tree.type.Bits()) << Tree(tree) << " / " << Tree(*decoded);
            EXPECT_EQ(decoded->OpCount(), tree.OpCount()) << Tree(tree) << " / " << Tree(*decoded);
            EXPECT_EQ(decoded->StackItems(), tree.StackItems()) << Tree(tree) << " / " << Tree(*decoded);
            EXPECT_EQ(decoded->WitnessBytes(), tree.WitnessBytes()) << Tree(tree) << " / " << Tree(*decoded);
        }
        // Guards against a run in which the generator yields few whole scripts and the comparison
        // above tests little.
        EXPECT_GT(whole, 1000U);
    };
    check(test::RandomMiniscriptTrees(MiniscriptContext::P2WSH, keys, 10000, rng), wsh);
    check(test::RandomMiniscriptTrees(MiniscriptContext::TAPSCRIPT, xkeys, 10000, rng), tap);
}
