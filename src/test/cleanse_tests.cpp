/*
 * Checks that SecureZero writes zeros over exactly the bytes it is given and leaves its neighbours
 * on both sides alone.
 */
#include <support/cleanse.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

TEST(SecureZero, ClearsExactlyTheGivenRange)
{
    std::array<uint8_t, 16> buf;
    buf.fill(0xAB);
    SecureZero(buf.data() + 4, 8);
    for (size_t i = 0; i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], (i >= 4 && i < 12) ? 0 : 0xAB) << i;
    }
    SecureZero(buf.data(), 0); // a zero length touches nothing
    EXPECT_EQ(buf[0], 0xAB);
}
