/*
 * Checks how fee rates round and print, then compares the wide multiply and divide steps with
 * 128-bit arithmetic. Fixed examples cover the rounding direction, negative fees and empty sizes.
 * Random inputs then test the same floor and ceiling results at both the helper level and through
 * Evaluate.
 */
#include <policy/feerate.h>

#include <gtest/gtest.h>

#include <random>

TEST(FeeRateTest, EvaluatesWithItsRoundings)
{
    const FeeRate rate{1000, 250};
    EXPECT_EQ(rate.FeePerThousand(), 4000);
    EXPECT_EQ(rate.ToString(), "0.00004000 ZLTA/kvB");
    EXPECT_EQ(rate.ToString(FeeRateFormat::PER_VB), "4.000 vkp/vB");
    EXPECT_EQ(rate.FeeForSize(100), 400);

    const FeeRate third{1, 3};
    // A fee for a size rounds up, 1/3 to 1, while the rate per thousand rounds down, 333.3 to 333.
    EXPECT_EQ(third.FeeForSize(1), 1);
    EXPECT_EQ(third.FeePerThousand(), 333);

    const FeeRate negative{-1, 3};
    // Rounding -1/3 up would give 0; a negative rate must still yield a negative fee, hence -1.
    EXPECT_EQ(negative.FeeForSize(1), -1);
    EXPECT_EQ(negative.FeeForSize(0), 0);
    EXPECT_EQ(negative.FeePerThousand(), -334);
    EXPECT_EQ(negative.ToString(), "-0.00000334 ZLTA/kvB");

    for (const FeeRate& empty : {FeeRate{}, FeeRate{100, 0}, FeeRate{100, -5}}) {
        EXPECT_EQ(empty.FeeForSize(1000), 0);
        EXPECT_EQ(empty.FeePerThousand(), 0);
        EXPECT_EQ(empty.ToString(), "0.00000000 ZLTA/kvB");
    }
    EXPECT_LT(FeeRate(1, 3), FeeRate(1, 2));
    EXPECT_EQ(FeeRate(2, 4), FeeRate(1, 2));
    EXPECT_EQ(FeeRate(123456789012, 1000).ToString(), "1234.56789012 ZLTA/kvB");
}

TEST(FeeRateTest, WidePathMatchesExactArithmetic)
{
    std::mt19937_64 rng{5};
    for (int i = 0; i < 20000; ++i) {
        // The shift by 0 to 39 bits varies the magnitude, so small fees are tried as well as huge
        // ones.
        const int64_t fee = static_cast<int64_t>(rng()) >> (rng() % 40);
        const int32_t size = static_cast<int32_t>(rng() % 0x7fffffff) + 1;
        const int32_t n = static_cast<int32_t>(rng() % 0x7fffffff);
        const __int128 product = static_cast<__int128>(fee) * n;
        __int128 floor = product / size;
        // C++ division truncates toward zero, so only an inexact negative quotient needs lowering:
        // -7 / 2 gives -3, the floor is -4.
        if (product % size != 0 && product < 0) --floor;
        __int128 ceil = product / size;
        if (product % size != 0 && product > 0) ++ceil;
        const auto wide = FeeFraction::MultiplyWide(fee, n);
        EXPECT_EQ(static_cast<__int128>(wide.first) * (static_cast<__int128>(1) << 32) + wide.second, product);
        // A quotient outside 64 bits has no representable answer to compare.
        if (floor < INT64_MIN || floor > INT64_MAX || ceil > INT64_MAX) continue;
        EXPECT_EQ(FeeFraction::DivideWide(wide, size, true), static_cast<int64_t>(floor));
        EXPECT_EQ(FeeFraction::DivideWide(wide, size, false), static_cast<int64_t>(ceil));
        const FeeFraction frac{fee, size};
        EXPECT_EQ(frac.Evaluate(n, true), static_cast<int64_t>(floor)) << fee << " " << size << " " << n;
        EXPECT_EQ(frac.Evaluate(n, false), static_cast<int64_t>(ceil));
    }
    // Around the fast-path boundary.
    for (int64_t fee : {(int64_t{1} << 33) - 1, int64_t{1} << 33, (int64_t{1} << 33) + 1}) {
        const FeeFraction frac{fee, 7};
        EXPECT_EQ(frac.Evaluate(0x7fffffff, true), static_cast<int64_t>(static_cast<__int128>(fee) * 0x7fffffff / 7));
    }
}
