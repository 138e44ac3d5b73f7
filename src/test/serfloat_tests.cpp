/*
 * Checks that DoubleToBits and BitsToDouble follow the IEEE 754 layout, on chosen values and on
 * random patterns. All NaN values are expected to collapse into a single pattern.
 */
#include <util/serfloat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

TEST(SerFloat, GivesTheIeeeBitPatterns)
{
    // As an example, -2.5 is -1.25 times 2: the sign bit and exponent 1024 give C00, and the
    // fraction 0.25 gives the 4 after it.
    const struct {
        double value;
        uint64_t bits;
    } cases[] = {
        {1.0, 0x3FF0000000000000},
        {-0.0, 0x8000000000000000},
        {0.0, 0},
        {-2.5, 0xC004000000000000},
        {std::numeric_limits<double>::denorm_min(), 1},
        {std::numeric_limits<double>::min(), 0x0010000000000000},
        {std::numeric_limits<double>::max(), 0x7FEFFFFFFFFFFFFF},
        {std::numeric_limits<double>::infinity(), 0x7FF0000000000000},
        {-std::numeric_limits<double>::infinity(), 0xFFF0000000000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DoubleToBits(c.value), c.bits) << c.value;
        const double back = BitsToDouble(c.bits);
        EXPECT_EQ(back, c.value);
        // 0.0 and -0.0 compare equal, so only the sign bit tells them apart.
        EXPECT_EQ(std::signbit(back), std::signbit(c.value));
    }
}

TEST(SerFloat, MapsEveryNanToTheQuietNan)
{
    EXPECT_EQ(DoubleToBits(std::numeric_limits<double>::quiet_NaN()), 0x7FF8000000000000u);
    EXPECT_EQ(DoubleToBits(-std::numeric_limits<double>::quiet_NaN()), 0x7FF8000000000000u);
    EXPECT_EQ(DoubleToBits(std::numeric_limits<double>::signaling_NaN()), 0x7FF8000000000000u);
    // Sign and payload are dropped when decoding too: even a negative NaN pattern yields a
    // positive one.
    for (uint64_t bits : {0x7FF0000000000001ULL, 0xFFF8000000000000ULL, 0x7FFFFFFFFFFFFFFFULL}) {
        const double d = BitsToDouble(bits);
        EXPECT_TRUE(std::isnan(d));
        EXPECT_FALSE(std::signbit(d));
    }
}

TEST(SerFloat, AgreesWithTheMachineLayoutOnRandomPatterns)
{
    std::mt19937_64 rng{7};
    for (int i = 0; i < 100000; ++i) {
        const uint64_t bits = rng();
        double machine;
        std::memcpy(&machine, &bits, sizeof(machine));
        // NaN patterns are skipped, since they do not keep their bits.
        if (std::isnan(machine)) continue;
        EXPECT_EQ(DoubleToBits(machine), bits);
        EXPECT_EQ(DoubleToBits(BitsToDouble(bits)), bits);
    }
}
