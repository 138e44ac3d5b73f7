/*
 * Checks the XOR of a buffer with a repeating 8-byte key, including when a key counts as active,
 * against a plain byte-by-byte model.
 */
#include <util/obfuscation.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <random>
#include <vector>

namespace {
const std::array<std::byte, 8> KEY{std::byte{0x01}, std::byte{0x23}, std::byte{0x45}, std::byte{0x67},
                                   std::byte{0x89}, std::byte{0xab}, std::byte{0xcd}, std::byte{0xef}};
}

TEST(Obfuscation, ZeroKeyIsInactiveAndChangesNothing)
{
    const Obfuscation none;
    EXPECT_FALSE(none);
    const std::array<std::byte, 8> zero{};
    EXPECT_FALSE(Obfuscation{zero});
    EXPECT_TRUE(Obfuscation{KEY});
    std::vector<std::byte> data(13, std::byte{0x5A});
    none(data, 3);
    EXPECT_EQ(data, std::vector<std::byte>(13, std::byte{0x5A}));
}

TEST(Obfuscation, XorsEachByteWithTheKeyByteAtItsOffset)
{
    const Obfuscation key{KEY};
    std::mt19937 rng{3};
    for (int iter = 0; iter < 500; ++iter) {
        const size_t len = rng() % 40;
        const size_t offset = rng() % 1000;
        std::vector<std::byte> data(len);
        for (auto& b : data) b = static_cast<std::byte>(rng());
        auto expected = data;
        // The key position follows the offset, not the start of the buffer: with offset 3 and i =
        // 6 the key index is 9 % 8 = 1.
        for (size_t i = 0; i < len; ++i) expected[i] ^= KEY[(offset + i) % 8];
        auto out = data;
        key(out, offset);
        ASSERT_EQ(out, expected) << len << " at " << offset;
        // XOR with the same key bytes undoes itself, so a second pass at the same offset must
        // restore the input.
        key(out, offset);
        ASSERT_EQ(out, data);
    }
}
