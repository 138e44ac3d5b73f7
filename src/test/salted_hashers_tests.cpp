/*
 * Checks that salted hashers repeat their own results but differ from one another, that an
 * outpoint hash depends on both id and index, and that the hasher works in an unordered_set.
 */
#include <primitives/salted_hashers.h>

#include <gtest/gtest.h>

#include <unordered_set>

namespace {

// Bytes step by 7 and wrap at 256, so different seeds differ in every byte.
uint256 Val(uint8_t seed)
{
    std::array<uint8_t, 32> b;
    for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return uint256(std::span<const uint8_t>{b});
}

} // namespace

TEST(SaltedHashers, EachHasherDrawsItsOwnKey)
{
    const uint256 v = Val(1);
    Uint256MapHasher a, b;
    EXPECT_EQ(a(v), a(v));
    EXPECT_NE(a(v), b(v));

    RandomKeySipHasher r1, r2;
    const std::vector<unsigned char> bytes{1, 2, 3};
    EXPECT_EQ(r1.HashBytes(bytes), r1.HashBytes(std::span{bytes}));
    EXPECT_NE(r1.HashBytes(bytes), r2.HashBytes(bytes));

    OutPointMapHasher o1, o2;
    const COutPoint op(Txid::FromUint256(v), 3);
    EXPECT_NE(o1(op), o2(op));
}

TEST(SaltedHashers, OutPointHashCoversIdAndIndex)
{
    OutPointMapHasher h1(true), h2(true);
    const COutPoint op(Txid::FromUint256(Val(9)), 1);
    EXPECT_EQ(h1(op), h2(op)); // the fixed key
    EXPECT_NE(h1(op), h1(COutPoint(op.hash, 2)));
    EXPECT_NE(h1(op), h1(COutPoint(Txid::FromUint256(Val(10)), 1)));

    // Starting from 8 buckets makes the set grow, so the stored points must still be found after
    // rehashing.
    std::unordered_set<COutPoint, OutPointMapHasher> set(8, OutPointMapHasher());
    for (uint32_t n = 0; n < 100; ++n) set.insert(COutPoint(op.hash, n));
    EXPECT_EQ(set.size(), 100u);
    EXPECT_EQ(set.count(COutPoint(op.hash, 42)), 1u);
}
