/*
 * Checks the pubkey_tweak arithmetic, which adds a multiple of the generator G to a public key,
 * against libsecp256k1 as the reference. Secrets and tweaks come from labelled hashes or
 * hand-built edge values; a secret becomes a parent key, the sum is formed once by the library and
 * once by the code under test, and the two are compared in compressed form, refusals included. The
 * last tests go one level up: child keys derived while a PublicDerivationRun is alive must equal
 * those derived without one.
 */
#include <pubkey_tweak.h>

#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <test/util/key_context.h>
#include <uint256.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes32 = std::array<unsigned char, 32>;
using Compressed = std::array<unsigned char, CPubKey::COMPRESSED_SIZE>;

// The order of the secp256k1 group, big-endian like the other 32-byte numbers here. A tweak must
// be below it, so this value is the smallest one refused and the value one less is the largest one
// accepted.
constexpr Bytes32 ORDER{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                        0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
// The field prime p = 2^256 - 2^32 - 977, big-endian. An x coordinate must be below it, so p
// itself is the smallest x rejected for its size.
constexpr Bytes32 FIELD_P{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};

//! Pseudo-random bytes, the same in every run.
Bytes32 Bytes(const std::string& label, uint32_t n)
{
    // The result is used as a secret or tweak without a range check: a hash that is zero or not
    // below the order turns up with a chance of about 2^-128.
    uint256 h;
    HashWriter writer;
    writer << label << n;
    h = writer.GetSHA256();
    Bytes32 out;
    std::copy(h.begin(), h.end(), out.begin());
    return out;
}

// Subtracts k from a big-endian number, from the last byte leftward. The order ends in 0x41, so
// taking 2 away changes only that byte, to 0x3F. A last byte of 0x00 less 1 gives -1, which the
// cast stores as 0xFF, and the loop moves on to borrow. A value smaller than k wraps round modulo
// 2^256.
Bytes32 Minus(Bytes32 value, unsigned char k)
{
    for (int i = 31; i >= 0; --i) {
        const int v{value[i] - k};
        value[i] = static_cast<unsigned char>(v);
        if (v >= 0) break;
        // From here on k is the borrow, which is one however much was taken from the last byte.
        k = 1;
    }
    return value;
}

secp256k1_context* Ctx()
{
    // Created on the first call and shared by the whole process; it is never destroyed.
    static secp256k1_context* ctx{secp256k1_context_create(SECP256K1_CONTEXT_NONE)};
    return ctx;
}

//! The compressed key of secret, by the library.
Compressed KeyOf(const Bytes32& secret)
{
    secp256k1_pubkey point;
    // The secret must lie between 1 and the order minus one. EXPECT is used because ASSERT returns
    // without a value and does not compile in a function that returns one.
    EXPECT_TRUE(secp256k1_ec_pubkey_create(Ctx(), &point, secret.data()));
    Compressed out;
    // Goes in as the room available and comes back as the length written, 33 for the compressed
    // form.
    size_t len{out.size()};
    secp256k1_ec_pubkey_serialize(Ctx(), out.data(), &len, &point, SECP256K1_EC_COMPRESSED);
    return out;
}

//! parent + tweak·G by the library; none when it refuses.
std::optional<Compressed> LibrarySum(const Compressed& parent, const Bytes32& tweak)
{
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_parse(Ctx(), &point, parent.data(), parent.size())) return std::nullopt;
    // The library refuses a tweak that is not below the order and a sum at infinity. A zero tweak
    // is accepted and leaves the parent as it was.
    if (!secp256k1_ec_pubkey_tweak_add(Ctx(), &point, tweak.data())) return std::nullopt;
    Compressed out;
    size_t len{out.size()};
    secp256k1_ec_pubkey_serialize(Ctx(), out.data(), &len, &point, SECP256K1_EC_COMPRESSED);
    return out;
}

// The same sum by the code under test. It fails in the same shape as LibrarySum, so comparing the
// two optionals checks the bytes and the refusal at once.
std::optional<Compressed> OwnSum(const Compressed& parent, const Bytes32& tweak)
{
    pubkey_tweak::Point point;
    if (!pubkey_tweak::DecodeCompressed(parent.data(), point)) return std::nullopt;
    pubkey_tweak::Point sum;
    if (!pubkey_tweak::AddTweakTimesG(point, tweak.data(), sum)) return std::nullopt;
    Compressed out;
    pubkey_tweak::EncodeCompressed(sum, out.data());
    return out;
}

Bytes32 Filled(unsigned char byte)
{
    Bytes32 b;
    b.fill(byte);
    return b;
}

// Taken from the header so that the edge digits below follow the table's width. The mask in
// EdgeCases needs a width from 8 to 16 bits.
constexpr int WINDOW{pubkey_tweak::TABLE_WINDOW_BITS};

//! value·2^bit, for a value below 2^WINDOW and bit + WINDOW <= 256.
Bytes32 Shifted(uint32_t value, int bit)
{
    Bytes32 out{};
    for (int i = 0; i < WINDOW; ++i) {
        if (((value >> i) & 1) == 0) continue;
        const int at{bit + i};
        // Bit 0 is the lowest bit of byte 31. For value 1 and bit 10, at is 10, so byte 30 gets
        // the mask 1 << 2, which is 0x0400 in the last two bytes.
        out[31 - at / 8] |= static_cast<unsigned char>(1 << (at % 8));
    }
    return out;
}

//! The same value in every whole window below bit 253 (so below the order).
Bytes32 EveryWindow(uint32_t value)
{
    Bytes32 out{};
    for (int bit = 0; bit + WINDOW <= 253; bit += WINDOW) {
        const Bytes32 part{Shifted(value, bit)};
        // The windows do not overlap, so OR joins the parts without a carry.
        for (size_t i = 0; i < 32; ++i) out[i] |= part[i];
    }
    return out;
}

struct SumCase {
    std::string name;
    Bytes32 secret;
    Bytes32 tweak;
};

std::vector<SumCase> EdgeCases()
{
    Bytes32 one{};
    one[31] = 1;
    const Bytes32 secret{Bytes("secret", 1)};
    Bytes32 negated{secret};
    // Negation replaces the secret by the order minus the secret, so parent and tweak add up to
    // the order and the sum is the point at infinity.
    EXPECT_TRUE(secp256k1_ec_seckey_negate(Ctx(), negated.data()));
    // A partial sum at infinity: the parent is minus five times G and the
    // tweak's lowest digit is five, so the first addition cancels the parent
    // and the later ones go on from nothing.
    Bytes32 minus_five{};
    minus_five[31] = 5;
    EXPECT_TRUE(secp256k1_ec_seckey_negate(Ctx(), minus_five.data()));
    Bytes32 plus_five{};
    plus_five[31] = 5;
    Bytes32 low_five{Bytes("tweak", 99)};
    // A top byte of 0x10 puts the tweak between 2^252 and 2^253: below the order, yet with a high
    // digit that is not zero, so additions do follow the one that cancels the parent.
    low_five[0] = 0x10;
    // The lowest digit 5.
    low_five[31] = 0x05;
    // Clears bits 8 up to WINDOW - 1 of the tweak, so that the lowest window reads exactly 5. With
    // a window of 12 bits, say, the mask would be 0xF0.
    low_five[30] &= static_cast<unsigned char>(~((1 << (WINDOW - 8)) - 1));
    Bytes32 top_window_only{};
    top_window_only[0] = 0x1F; // bits 248..252: the last whole window and the one above it
    // Digits are signed: a window above 2^(WINDOW-1) counts as itself minus 2^WINDOW and carries
    // one into the next. All ones therefore gives -1 and a carry, and the next all ones plus that
    // carry gives 0 and carries again. In the doubling cases both addends are the same point,
    // where the usual addition formula would divide by zero. Exactly three cases have no sum: the
    // order, the value above it and the negated secret.
    return {
        {"zero tweak", secret, Filled(0)},
        {"tweak one", secret, one},
        {"tweak one on G: a doubling", one, one},
        {"order minus one", secret, Minus(ORDER, 1)},
        {"order minus two", secret, Minus(ORDER, 2)},
        {"the order itself", secret, ORDER},
        {"above the order", secret, Filled(0xFF)},
        {"every byte 0x80", secret, Filled(0x80)},
        {"every byte 0x7F", secret, Filled(0x7F)},
        {"every byte 0x81", secret, Filled(0x81)},
        {"every digit the largest", secret, EveryWindow(1U << (WINDOW - 1))},
        {"every window one above the largest digit: carries throughout", secret, EveryWindow((1U << (WINDOW - 1)) + 1)},
        {"every window all ones: carries that leave zero digits", secret, EveryWindow((1U << WINDOW) - 1)},
        {"one window all ones", secret, Shifted((1U << WINDOW) - 1, 3 * WINDOW)},
        {"only the top windows", secret, top_window_only},
        {"sum at infinity: the negated secret", secret, negated},
        {"partial sum at infinity", minus_five, low_five},
        {"first addition doubles", plus_five, low_five},
    };
}

} // namespace

class PubkeyTweakTest : public test::KeyContextTest
{
};

TEST_F(PubkeyTweakTest, StartUpCheckPasses) { EXPECT_TRUE(OwnTweakArithmeticAgrees()); }

//! The edge cases, random tweaks (some short) and, for the table's windows,
//! the digits at their edges: 1, 2, the largest and the largest negative.
std::vector<SumCase> AgreementCases()
{
    std::vector<SumCase> cases{EdgeCases()};
    for (uint32_t i = 0; i < 400; ++i) {
        Bytes32 tweak{Bytes("tweak", i)};
        // Twelve leading zero bytes leave a tweak below 2^160, so its upper windows are all zero.
        if (i % 5 == 0) std::fill(tweak.begin(), tweak.begin() + 12, 0); // short tweaks
        cases.push_back({"random " + std::to_string(i), Bytes("secret", 1000 + i), tweak});
    }
    const uint32_t largest{1U << (WINDOW - 1)};
    int w{0};
    for (int bit = 0; bit + WINDOW <= 253; bit += WINDOW, ++w) {
        // The values above largest stand for negative digits: largest + 1 is -(largest - 1) and
        // 2^WINDOW - 1 is -1, each with a carry into the next window.
        for (uint32_t digit : {1U, 2U, largest - 1, largest, largest + 1, (1U << WINDOW) - 1}) {
            cases.push_back({"window " + std::to_string(w) + " bits " + std::to_string(digit), Bytes("secret", 7), Shifted(digit, bit)});
        }
    }
    return cases;
}

TEST_F(PubkeyTweakTest, SumsEqualTheLibrarysOnEdgesAndRandomTweaks)
{
    int refused{0};
    for (const SumCase& c : AgreementCases()) {
        const Compressed parent{KeyOf(c.secret)};
        const std::optional<Compressed> want{LibrarySum(parent, c.tweak)};
        EXPECT_EQ(OwnSum(parent, c.tweak), want) << c.name;
        // Two refusals also compare equal, so they are counted: the fixed total below shows that
        // the other cases were really summed.
        if (!want) ++refused;
    }
    EXPECT_EQ(refused, 3); // the order, above it, infinity
}

TEST_F(PubkeyTweakTest, EveryEntryOfTheFirstWindowGivesTheLibrarysSum)
{
    // The table is built the same way for each window; the others are met
    // by the digits above.
    const Compressed parent{KeyOf(Bytes("secret", 3))};
    std::vector<Bytes32> tweaks;
    // Each positive digit once. The parent stays the same, so a wrong table entry shows as a
    // failure at index d - 1.
    for (uint32_t d = 1; d <= (1U << (WINDOW - 1)); ++d) tweaks.push_back(Shifted(d, 0));
    // 2^WINDOW - d: the digit -d and a carry.
    for (uint32_t d = 1; d < (1U << (WINDOW - 1)); d += 7) tweaks.push_back(Shifted((1U << WINDOW) - d, 0));
    pubkey_tweak::Point point;
    ASSERT_TRUE(pubkey_tweak::DecodeCompressed(parent.data(), point));
    const std::vector<pubkey_tweak::Point> points(tweaks.size(), point);
    std::vector<pubkey_tweak::Point> sums(tweaks.size());
    // A std::vector<bool> packs its elements into bits and cannot back a span of bool, hence the
    // plain array. It starts uninitialised, so the batch call has to write a flag for successes as
    // well as failures.
    std::unique_ptr<bool[]> ok{new bool[tweaks.size()]};
    pubkey_tweak::AddTweaksTimesG(points, tweaks, sums, std::span<bool>{ok.get(), tweaks.size()});
    for (size_t i = 0; i < tweaks.size(); ++i) {
        const std::optional<Compressed> want{LibrarySum(parent, tweaks[i])};
        // These tweaks are all below 2^WINDOW and not zero, so neither side has a reason to refuse
        // one.
        ASSERT_TRUE(want && ok[i]) << i;
        Compressed got;
        pubkey_tweak::EncodeCompressed(sums[i], got.data());
        ASSERT_EQ(got, *want) << i;
    }
}

TEST_F(PubkeyTweakTest, BatchedSumsEqualTheLibrarysAndKeepFailuresInPlace)
{
    // The edge cases spread among random ones, a parent repeated, batches
    // on either side of the size where affine additions begin, and sizes
    // for which a sum is split into 8, 4, 2 and 1 parts.
    std::vector<SumCase> cases;
    const std::vector<SumCase> edges{EdgeCases()};
    for (uint32_t i = 0; i < 300; ++i) {
        if (i % 4 == 1) {
            // Every fourth place takes the next edge case, so the 18 of them fill 75 places and
            // each appears at least four times. The first refusals stand at 21 and 25, and the sum
            // at infinity at 61.
            cases.push_back(edges[(i / 4) % edges.size()]);
        } else {
            // Every third index uses secret 1, the parent of most edge cases too, so one batch
            // holds the same point many times.
            cases.push_back({"random", Bytes("secret", i % 3 == 0 ? 1 : 5000 + i), Bytes("tweak", 5000 + i)});
        }
    }
    std::vector<pubkey_tweak::Point> points(cases.size());
    std::vector<Bytes32> tweaks;
    std::vector<std::optional<Compressed>> want;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Compressed parent{KeyOf(cases[i].secret)};
        ASSERT_TRUE(pubkey_tweak::DecodeCompressed(parent.data(), points[i]));
        tweaks.push_back(cases[i].tweak);
        // Computed one at a time by the library and reused for each batch size below.
        want.push_back(LibrarySum(parent, cases[i].tweak));
    }
    // Each batch is a prefix of the same arrays, so position i has the same expected result
    // whatever the size. AFFINE_BATCH_MIN must not exceed the number of cases, or first(size)
    // would reach past the end.
    for (size_t size : {size_t{1}, pubkey_tweak::AFFINE_BATCH_MIN - 1, pubkey_tweak::AFFINE_BATCH_MIN, size_t{48},
                        size_t{100}, size_t{200}, size_t{300}}) {
        std::vector<pubkey_tweak::Point> sums(size);
        std::unique_ptr<bool[]> ok{new bool[size]};
        pubkey_tweak::AddTweaksTimesG(std::span{points}.first(size), std::span{tweaks}.first(size), sums,
                                      std::span<bool>{ok.get(), size});
        for (size_t i = 0; i < size; ++i) {
            ASSERT_EQ(ok[i], want[i].has_value()) << size << " " << i << " " << cases[i].name;
            // A refused place has no sum to compare; its neighbours must still hold their own
            // results.
            if (!ok[i]) continue;
            Compressed got;
            pubkey_tweak::EncodeCompressed(sums[i], got.data());
            EXPECT_EQ(got, *want[i]) << size << " " << i << " " << cases[i].name;
        }
    }
}

TEST_F(PubkeyTweakTest, DecodesAsTheLibraryDoes)
{
    struct Case {
        std::string name;
        Compressed bytes;
    };
    std::vector<Case> cases;
    for (uint32_t i = 0; i < 20; ++i) cases.push_back({"key " + std::to_string(i), KeyOf(Bytes("secret", i))});
    Compressed bad_prefix{KeyOf(Bytes("secret", 0))};
    // The prefix 0x04 belongs to the 65-byte uncompressed form, so it must be rejected in front of
    // a bare x.
    bad_prefix[0] = 0x04;
    cases.push_back({"prefix 04", bad_prefix});
    Compressed x_is_p;
    x_is_p[0] = 0x02;
    std::copy(FIELD_P.begin(), FIELD_P.end(), x_is_p.begin() + 1);
    cases.push_back({"x equal to the field size", x_is_p});
    Compressed x_all_ones;
    x_all_ones.fill(0xFF);
    x_all_ones[0] = 0x03;
    cases.push_back({"x above the field size", x_all_ones});
    // x = 5 has no point (5^3 + 7 = 132 is no square modulo p); x = 1 has.
    for (unsigned char x : {1, 5}) {
        Compressed small{};
        small[0] = 0x02;
        small[32] = x;
        cases.push_back({"x = " + std::to_string(x), small});
    }
    for (const Case& c : cases) {
        secp256k1_pubkey lib_point;
        // The library returns an int; comparing it with 1 gives the bool that the braces require.
        const bool lib_ok{secp256k1_ec_pubkey_parse(Ctx(), &lib_point, c.bytes.data(), c.bytes.size()) == 1};
        pubkey_tweak::Point point;
        ASSERT_EQ(pubkey_tweak::DecodeCompressed(c.bytes.data(), point), lib_ok) << c.name;
        if (!lib_ok) continue;
        Compressed again;
        pubkey_tweak::EncodeCompressed(point, again.data());
        // The encoding holds x and just the parity of y, so the round trip checks x and which of
        // the two square roots was taken.
        EXPECT_EQ(again, c.bytes) << c.name;
        // The x-only form lifts to the even one of the two points.
        secp256k1_xonly_pubkey lib_xonly;
        ASSERT_EQ(secp256k1_xonly_pubkey_parse(Ctx(), &lib_xonly, c.bytes.data() + 1), 1);
        pubkey_tweak::Point even;
        ASSERT_TRUE(pubkey_tweak::LiftEvenY(c.bytes.data() + 1, even));
        EXPECT_FALSE(pubkey_tweak::HasOddY(even));
        EXPECT_EQ(pubkey_tweak::HasOddY(point), c.bytes[0] == 0x03);
        // Negation turns y into p - y, and as p is odd, exactly one of the two is even. Negating
        // an odd point must therefore give the very point that LiftEvenY returns.
        const pubkey_tweak::Point same{pubkey_tweak::HasOddY(point) ? pubkey_tweak::Negated(point) : point};
        Compressed a, b;
        pubkey_tweak::EncodeCompressed(same, a.data());
        pubkey_tweak::EncodeCompressed(even, b.data());
        EXPECT_EQ(a, b) << c.name;
    }
}

namespace {

// All that one child derivation yields, held together so that a result from a run can be compared
// as a whole. The two taproot members stay empty when ok is false.
struct Derived {
    bool ok;
    CPubKey key;
    uint256 chaincode;
    uint256 tweak;
    std::optional<std::pair<XOnlyPubKey, bool>> tap;
    std::optional<std::pair<XOnlyPubKey, bool>> tap_with_tree;
};

Derived DeriveAt(const CPubKey& parent, const uint256& cc, uint32_t index)
{
    Derived d;
    d.ok = parent.DeriveChild(d.key, d.chaincode, index, cc, &d.tweak);
    if (d.ok) {
        const XOnlyPubKey internal{d.key};
        d.tap = internal.ApplyTapTweak(nullptr);
        // The two taproot calls differ in the tree root alone: none above, a fixed one here.
        const uint256 root{uint256::ONE};
        d.tap_with_tree = internal.ApplyTapTweak(&root);
    }
    return d;
}

bool operator==(const Derived& a, const Derived& b)
{
    return a.ok == b.ok && a.key == b.key && a.chaincode == b.chaincode && a.tweak == b.tweak && a.tap == b.tap &&
           a.tap_with_tree == b.tap_with_tree;
}

} // namespace

TEST_F(PubkeyTweakTest, DerivationRunsGiveTheKeysOfSingleDerivations)
{
    const CKey secret{test::KeyFromByte(7)};
    const CPubKey parent_a{secret.DerivePubKey()};
    const CPubKey parent_b{test::KeyFromByte(9).DerivePubKey()};
    const uint256 cc_a{uint256::ONE};
    const uint256 cc_b{uint256{2}};
    std::vector<Derived> single;
    // The expected keys are derived before any run object exists.
    for (uint32_t i = 0; i < 40; ++i) single.push_back(DeriveAt(parent_a, cc_a, 100 + i));
    const Derived other{DeriveAt(parent_b, cc_b, 120)};

    // Two parents interleaved, an index out of order, a taproot tweak that
    // is skipped for some children, an index past the run's end and a
    // nested run.
    std::vector<Derived> in_run(single.size());
    {
        // The run acts through its lifetime, so the braces matter. It is told to end at 130, while
        // the children asked for reach 139.
        const PublicDerivationRun run{130};
        for (uint32_t i = 0; i < 20; ++i) {
            CPubKey key;
            uint256 cc;
            if (i % 3 == 0) {
                // Taken once without its taproot keys first.
                ASSERT_TRUE(parent_a.DeriveChild(key, cc, 100 + i, cc_a));
            }
            in_run[i] = DeriveAt(parent_a, cc_a, 100 + i);
            if (i == 5) {
                EXPECT_EQ(DeriveAt(parent_b, cc_b, 120), other);
            }
        }
        // Goes back to index 103 after 119 has been asked for.
        in_run[3] = DeriveAt(parent_a, cc_a, 103);
        {
            // The inner run covers 120 to 139 and ends before the outer one, which must still
            // answer correctly afterwards.
            const PublicDerivationRun inner{200};
            for (uint32_t i = 20; i < 40; ++i) in_run[i] = DeriveAt(parent_a, cc_a, 100 + i);
        }
        EXPECT_EQ(DeriveAt(parent_a, cc_a, 135), single[35]); // past the outer run's end
    }
    for (size_t i = 0; i < single.size(); ++i) EXPECT_EQ(in_run[i], single[i]) << i;
}

// Many parents asked in turn at each index, as a descriptor with many keys
// asks them: each child is derived about once, past the number of parents a
// run derives ahead as well, and two parents with one chain code stay apart.
TEST_F(PubkeyTweakTest, DerivationRunsOfManyParentsDeriveEachChildOnce)
{
    constexpr uint32_t PARENTS{600};
    constexpr uint32_t FIRST{100};
    constexpr uint32_t INDEXES{40};
    std::vector<std::pair<CPubKey, uint256>> parents;
    for (uint32_t p = 0; p < PARENTS; ++p) {
        // Parents 0 and 1 share a chain code but not a key, so a lookup by chain code and index
        // alone would mix them up.
        const Bytes32 cc{Bytes("chain code", p == 1 ? 0 : p)};
        // The byte runs from 1 to 200, so parents 0, 200 and 400 have the same key and differ in
        // chain code alone.
        parents.emplace_back(test::KeyFromByte(static_cast<unsigned char>(1 + p % 200)).DerivePubKey(),
                             uint256{std::span<const unsigned char>{cc}});
    }
    const auto derive{[](const std::pair<CPubKey, uint256>& parent, uint32_t index) {
        std::tuple<bool, CPubKey, uint256, uint256> d;
        std::get<0>(d) = parent.first.DeriveChild(std::get<1>(d), std::get<2>(d), index, parent.second, &std::get<3>(d));
        return d;
    }};
    std::vector<std::tuple<bool, CPubKey, uint256, uint256>> single, in_run;
    // Index outside, parent inside: the run below must use the same order, because results are
    // matched by position.
    for (uint32_t i = FIRST; i < FIRST + INDEXES; ++i) {
        for (const auto& parent : parents) single.push_back(derive(parent, i));
    }
    // Read after the single derivations, so that the difference counts the run's work alone.
    const uint64_t before{PublicChildDerivationsOnThisThread()};
    {
        const PublicDerivationRun run{FIRST + INDEXES};
        for (uint32_t i = FIRST; i < FIRST + INDEXES; ++i) {
            for (const auto& parent : parents) in_run.push_back(derive(parent, i));
        }
    }
    const uint64_t derived{PublicChildDerivationsOnThisThread() - before};
    // 600 parents at 40 indexes make 24000 children. The upper bound of 30000 leaves a quarter for
    // repeated work; a run that kept dropping keys derived ahead and deriving them again would
    // exceed it.
    EXPECT_GE(derived, uint64_t{PARENTS} * INDEXES);
    EXPECT_LE(derived, uint64_t{PARENTS} * INDEXES * 5 / 4);
    ASSERT_EQ(in_run.size(), single.size());
    for (size_t k = 0; k < single.size(); ++k) EXPECT_EQ(in_run[k], single[k]) << k;
}
