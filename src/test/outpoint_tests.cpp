/*
 * Checks the null state, the shortened debug text and the sort order of transaction outpoints.
 */
#include <primitives/outpoint.h>

#include <gtest/gtest.h>

#include <set>

TEST(COutPoint, DefaultIsNullAndDebugStringCutsTxid)
{
    COutPoint p;
    EXPECT_TRUE(p.IsNull());
    EXPECT_FALSE(COutPoint(Txid{}, 0).IsNull());
    const Txid id = Txid::FromUint256(uint256{"abcdef0123456789000000000000000000000000000000000000000000000000"});
    EXPECT_EQ(COutPoint(id, 7).DebugString(), "COutPoint(abcdef0123, 7)");
}

TEST(COutPoint, OrdersByStoredHashBytesThenIndex)
{
    uint256 lo, hi;
    lo.data()[31] = 0xff; // large in text order, small in storage order
    hi.data()[0] = 0x01;
    const COutPoint a(Txid::FromUint256(lo), 5), b(Txid::FromUint256(hi), 0), c(Txid::FromUint256(hi), 1);
    std::set<COutPoint> s{c, b, a};
    // The hash outranks the index: a comes first despite its index 5, because its stored byte 0 is
    // 0x00 against 0x01 in b.
    EXPECT_EQ(*s.begin(), a);
    EXPECT_EQ(*std::next(s.begin()), b);
    EXPECT_LT(b, c);
}
