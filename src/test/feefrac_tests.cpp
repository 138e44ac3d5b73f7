/*
 * Checks fee fractions against exact arithmetic and known orderings. The wide product is compared
 * with a 128-bit reference, fractions are ordered by fee rate with and without the size tie-break,
 * and whole diagrams are compared as cumulative curves of fee over size.
 */
#include <util/feefrac.h>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

TEST(FeeFraction, MultiplyWideIsExact)
{
    constexpr int64_t max64{std::numeric_limits<int64_t>::max()};
    constexpr int64_t min64{std::numeric_limits<int64_t>::min()};
    constexpr int32_t max32{std::numeric_limits<int32_t>::max()};
    for (const int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{0x123456789}, max64, min64}) {
        for (const int32_t f : {0, 1, -1, 7, max32, std::numeric_limits<int32_t>::min()}) {
            const __int128 exact{static_cast<__int128>(v) * f};
            const auto [high, low]{FeeFraction::MultiplyWide(v, f)};
            // The pair stands for high * 2^32 + low. Here the high part carries the sign, and
            // adding the low part must restore the product even for min64 times the smallest
            // 32-bit value, which is 2^94.
            EXPECT_EQ((static_cast<__int128>(high) << 32) + low, exact) << v << " * " << f;
        }
    }
}

TEST(FeeFraction, ComparesFeeRatesByCrossProducts)
{
    EXPECT_EQ(FeeRateCompare({10, 4}, {5, 2}), std::weak_ordering::equivalent);
    EXPECT_TRUE(FeeFraction(5, 2) > FeeFraction(10, 4)); // the smaller size ranks higher at equal rates
    // Both cross products are 0 (0 * 45 and 123 * 0), so the empty fraction ties with any other.
    EXPECT_EQ(FeeRateCompare({0, 0}, {123, 45}), std::weak_ordering::equivalent);
    EXPECT_TRUE(FeeFraction(5, 0) >> FeeFraction(1, 1));
    EXPECT_TRUE(FeeFraction(-1, 100) << FeeFraction(0, 100));
    constexpr int64_t big{std::numeric_limits<int64_t>::max()};
    constexpr int32_t wide{std::numeric_limits<int32_t>::max()};
    // Products far beyond 64 bits still order exactly.
    EXPECT_TRUE(FeeFraction(big, wide - 1) >> FeeFraction(big - 1, wide));
    EXPECT_TRUE(FeeFraction(big - 1, wide) << FeeFraction(big, wide - 1));
    EXPECT_FALSE(FeeFraction(big, wide) >> FeeFraction(big, wide));
}

TEST(FeeDiagrams, CompareAsTheirCurves)
{
    using D = std::vector<FeeFraction>;
    struct Case {
        D first, second;
        std::partial_ordering expected;
    };
    // The expected value is the relation of first to second. {10,5} against two chunks of {6,5} is
    // unordered: at size 5 it leads 10 to 6, but at size 10 it has stayed at 10 while the other
    // has reached 12.
    const Case cases[]{
        {{}, {}, std::partial_ordering::equivalent},
        {{}, {{1, 1}}, std::partial_ordering::less},
        {{}, {{0, 3}}, std::partial_ordering::equivalent},
        {{{10, 5}}, {{10, 5}}, std::partial_ordering::equivalent},
        {{{11, 5}}, {{10, 5}}, std::partial_ordering::greater},
        {{{10, 5}}, {{11, 5}}, std::partial_ordering::less},
        {{{10, 5}, {1, 5}}, {{8, 10}}, std::partial_ordering::greater},
        {{{10, 5}}, {{6, 5}, {6, 5}}, std::partial_ordering::unordered},
        {{{6, 5}, {6, 5}}, {{10, 5}}, std::partial_ordering::unordered},
        // Same curve, cut into chunks differently.
        {{{4, 2}, {4, 2}}, {{8, 4}}, std::partial_ordering::equivalent},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareFeeDiagrams(c.first, c.second), c.expected);
    }
}
