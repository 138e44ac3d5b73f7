/*
 * Checks a multiset hash that keeps a numerator and a denominator modulo p = 2^3072 - 1103717,
 * together with the residue arithmetic under it. Adding an element multiplies the numerator,
 * removing one multiplies the denominator, and finalizing divides the two and hashes the 384-byte
 * quotient with SHA-256. The set tests compare digests, while the arithmetic tests build residues
 * near zero and near p, where a reduction mistake would show, and compare them limb by limb. A
 * residue can be held at or above p, so values are reduced first wherever two routes may leave
 * different forms.
 */
#include <crypto/muhash.h>

#include <crypto/chacha20.h>
#include <crypto/sha256.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using Digest = std::array<unsigned char, 32>;

// Takes the set by value because FinalDigest folds the denominator into the numerator; the
// caller's object keeps its state.
Digest DigestOf(MuHash3072 m)
{
    Digest d;
    m.FinalDigest(d);
    return d;
}

// Low byte, high byte, then a fixed tail, so i from 0 to 65535 gives distinct elements: Elem(258)
// is {2, 1, 0x42}.
std::vector<unsigned char> Elem(int i)
{
    return {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 0x42};
}

// Writes p - k directly: the upper limbs of p are all ones and its lowest is 2^32 - 1103717 =
// 4293863579, so k = 1 gives 4293863578 there. No borrow is passed on, so k must not exceed
// 4293863579.
Residue3072 PMinus(uint32_t k)
{
    Residue3072 r;
    r.limbs[0] = uint32_t(0) - Residue3072::MAX_PRIME_DIFF - k;
    for (size_t i = 1; i < Residue3072::LIMBS; ++i) r.limbs[i] = UINT32_MAX;
    return r;
}

// Sets the lowest limb alone and relies on the default constructor zeroing the others.
Residue3072 Small(uint32_t v)
{
    Residue3072 r;
    r.limbs[0] = v;
    return r;
}

// Compares representations, not residue classes: 2 and p + 2 count as different.
bool Equal(const Residue3072& a, const Residue3072& b)
{
    return std::memcmp(a.limbs, b.limbs, sizeof(a.limbs)) == 0;
}

/** Byte vector stream for the serialization round trip. */
struct VecStream {
    std::vector<std::byte> data;
    size_t pos{0};
    void write(std::span<const std::byte> b) { data.insert(data.end(), b.begin(), b.end()); }
    // On a short stream ASSERT_LE returns from here with b unfilled and pos unmoved. The macro
    // needs a function returning void.
    void read(std::span<std::byte> b)
    {
        ASSERT_LE(pos + b.size(), data.size());
        std::memcpy(b.data(), data.data() + pos, b.size());
        pos += b.size();
    }
};

/** Residues below p drawn from a fixed ChaCha20 stream. */
std::vector<Residue3072> RandomResidues(int n)
{
    ChaCha20Cipher rng(std::vector<std::byte>(32, std::byte{7}));
    std::vector<Residue3072> out;
    for (int i = 0; i < n; ++i) {
        std::array<unsigned char, Residue3072::BYTE_SIZE> b;
        rng.GenerateKeystream(std::as_writable_bytes(std::span{b}));
        if (i % 4 == 1) std::memset(b.data() + 200, 0, 184); // some short values too
        Residue3072 r(b);
        // A 3072-bit value exceeds p by less than 1103717, so one reduction is enough.
        if (r.IsAtLeastModulus()) r.Reduce();
        out.push_back(r);
    }
    return out;
}

} // namespace

TEST(MuHash3072, EmptySetDigestIsHashOfOne)
{
    unsigned char one[384] = {1};
    Digest expected;
    SHA256Hasher().Write(one, sizeof(one)).Finalize(expected.data());
    EXPECT_EQ(DigestOf(MuHash3072()), expected);
}

TEST(MuHash3072, MatchesIndependentModel)
{
    // Digests computed by a separate big-integer model of the definition
    // (SHA-256, ChaCha20 stretching, arithmetic modulo 2^3072 - 1103717).
    auto hex = [](const Digest& d) {
        return test::ToHex(std::as_bytes(std::span{d}));
    };
    MuHash3072 m;
    // Comparing two sets with each other would miss a change that affects both alike, such as in
    // the stretching of elements; the fixed digests catch it.
    m.AddElement(Elem(0)).AddElement(Elem(1)).RemoveElement(Elem(2));
    EXPECT_EQ(hex(DigestOf(m)), "ad34f13e7447e0711171860164a68dd76e54de58bb7ddb4b5eff765e8b4ea323");
    MuHash3072 single;
    single.AddElement(Elem(5));
    EXPECT_EQ(hex(DigestOf(single)), "9e0bffcfb634a3f3ed29d77a35c00dae4d0de4009326262b5f3c66579103f807");
}

TEST(MuHash3072, DigestDependsOnlyOnTheMultiset)
{
    MuHash3072 a, b, c;
    for (int i = 0; i < 5; ++i) a.AddElement(Elem(i));
    for (int i = 4; i >= 0; --i) b.AddElement(Elem(i));
    EXPECT_EQ(DigestOf(a), DigestOf(b));

    // Add then remove: the set without the element.
    for (int i = 0; i < 5; ++i) c.AddElement(Elem(i));
    c.AddElement(Elem(99)).RemoveElement(Elem(99));
    EXPECT_EQ(DigestOf(c), DigestOf(a));

    // Removing first is allowed; adding later cancels it.
    MuHash3072 d;
    d.RemoveElement(Elem(3)).AddElement(Elem(3));
    EXPECT_EQ(DigestOf(d), DigestOf(MuHash3072()));
    MuHash3072 e;
    e.RemoveElement(Elem(3));
    EXPECT_NE(DigestOf(e), DigestOf(MuHash3072()));

    // A multiset: the same element twice is not the same as once.
    MuHash3072 once, twice;
    once.AddElement(Elem(1));
    twice.AddElement(Elem(1)).AddElement(Elem(1));
    EXPECT_NE(DigestOf(once), DigestOf(twice));
}

TEST(MuHash3072, FinalDigestKeepsTheSetAndResetsDenominator)
{
    MuHash3072 m;
    m.AddElement(Elem(1)).AddElement(Elem(2)).RemoveElement(Elem(7));
    Digest d1, d2;
    m.FinalDigest(d1);
    m.FinalDigest(d2);
    // After the first call the numerator holds the quotient and the denominator is 1, so dividing
    // again changes nothing.
    EXPECT_EQ(d1, d2);
    VecStream s;
    m.Serialize(s);
    ASSERT_EQ(s.data.size(), MuHash3072::SERIALIZED_SIZE);
    // The denominator follows the 384-byte numerator, least significant byte first, so a value of
    // 1 is a 1 byte and then zeros.
    EXPECT_EQ(s.data[384], std::byte{1});
    for (size_t i = 385; i < s.data.size(); ++i) ASSERT_EQ(s.data[i], std::byte{0}) << i;
}

TEST(MuHash3072, SerializedStateContinuesLikeTheOriginal)
{
    MuHash3072 orig;
    orig.AddElement(Elem(1)).AddElement(Elem(2)).RemoveElement(Elem(3));
    VecStream s;
    orig.Serialize(s);
    MuHash3072 copy;
    copy.Unserialize(s);
    // The state was saved with a pending denominator, and Elem(1) was added before the save, so
    // both halves must survive for its removal to cancel.
    orig.AddElement(Elem(4)).RemoveElement(Elem(1));
    copy.AddElement(Elem(4)).RemoveElement(Elem(1));
    EXPECT_EQ(DigestOf(copy), DigestOf(orig));
}

TEST(Residue3072, MultiplyNearTheModulus)
{
    // (p - 1)(p - 2) = 2 mod p: the sum of the columns is p + 2, which the
    // final reduction brings below p.
    Residue3072 x = PMinus(1);
    x.MultiplyBy(PMinus(2));
    EXPECT_TRUE(Equal(x, Small(2)));
    Residue3072 p_plus_2 = PMinus(0);
    // The lowest limb goes from 4293863579 to 4293863581, so no carry is needed.
    p_plus_2.limbs[0] += 2;
    EXPECT_TRUE(p_plus_2.IsAtLeastModulus());

    // A numerator holding p + 2 digests like one holding 2.
    auto with_numerator = [](const Residue3072& n) {
        VecStream s;
        std::array<unsigned char, 384> b;
        n.ToBytes(b);
        s.write(std::as_bytes(std::span{b}));
        Small(1).ToBytes(b);
        s.write(std::as_bytes(std::span{b}));
        MuHash3072 m;
        m.Unserialize(s);
        return DigestOf(m);
    };
    EXPECT_EQ(with_numerator(p_plus_2), with_numerator(Small(2)));

    // (p - 1)^2 = 1.
    Residue3072 y = PMinus(1);
    y.MultiplyBy(PMinus(1));
    EXPECT_TRUE(Equal(y, Small(1)));
}

TEST(Residue3072, IsAtLeastModulusBoundary)
{
    EXPECT_FALSE(PMinus(1).IsAtLeastModulus());
    EXPECT_TRUE(PMinus(0).IsAtLeastModulus());
    Residue3072 top = PMinus(0);
    top.limbs[0] = UINT32_MAX;
    EXPECT_TRUE(top.IsAtLeastModulus());
    top.Reduce(); // 2^3072 - 1 - p = c - 1
    EXPECT_TRUE(Equal(top, Small(Residue3072::MAX_PRIME_DIFF - 1)));
}

TEST(Residue3072, InverseOfSpecialAndRandomValues)
{
    EXPECT_TRUE(Equal(Small(1).Inverse(), Small(1)));
    // Zero has no inverse; the convention fixed here is that it maps to zero.
    EXPECT_TRUE(Equal(Small(0).Inverse(), Small(0)));
    EXPECT_TRUE(Equal(PMinus(1).Inverse(), PMinus(1)));
    // 2 * 2^-1 = 1, and 2^-1 = (p + 1) / 2.
    Residue3072 half = Small(2).Inverse();
    // The top limb of p is 0xFFFFFFFF, so halving p + 1 leaves 0x7FFFFFFF in it.
    EXPECT_EQ(half.limbs[95], 0x7FFFFFFFu);

    for (const auto& r : RandomResidues(40)) {
        Residue3072 inv = r.Inverse();
        EXPECT_FALSE(inv.IsAtLeastModulus());
        Residue3072 prod = r;
        prod.MultiplyBy(inv);
        if (prod.IsAtLeastModulus()) prod.Reduce();
        EXPECT_TRUE(Equal(prod, Small(1)));
    }
}

TEST(Residue3072, MultiplicationIsCommutativeAndAssociative)
{
    const auto v = RandomResidues(12);
    // Twelve values make four disjoint triples, starting at 0, 3, 6 and 9.
    for (size_t i = 0; i + 2 < v.size(); i += 3) {
        Residue3072 ab = v[i], ba = v[i + 1];
        ab.MultiplyBy(v[i + 1]);
        ba.MultiplyBy(v[i]);
        // Swapping the factors must give identical limbs even before any reduction, which is
        // stricter than equality modulo p.
        EXPECT_TRUE(Equal(ab, ba));
        Residue3072 ab_c = ab, bc = v[i + 1], a_bc = v[i];
        ab_c.MultiplyBy(v[i + 2]);
        bc.MultiplyBy(v[i + 2]);
        a_bc.MultiplyBy(bc);
        if (ab_c.IsAtLeastModulus()) ab_c.Reduce();
        if (a_bc.IsAtLeastModulus()) a_bc.Reduce();
        EXPECT_TRUE(Equal(ab_c, a_bc));
    }
}
