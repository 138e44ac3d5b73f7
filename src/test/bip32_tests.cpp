/*
 * Pins how key derivation paths turn into text and back: the top bit of each 32-bit step is
 * written as a hardened marker, and the parser must refuse near-miss spellings.
 */
#include <util/bip32.h>

#include <gtest/gtest.h>

TEST(KeyPath, FormatsHardenedStepsWithApostropheOrH)
{
    const std::vector<uint32_t> path{0x80000000, 1, 0x80000002};
    EXPECT_EQ(FormatKeyPathWithRoot(path, true), "m/0'/1/2'");
    EXPECT_EQ(FormatKeyPathWithRoot(path, false), "m/0h/1/2h");
    EXPECT_EQ(FormatKeyPath({}, true), "");
    EXPECT_EQ(FormatKeyPathWithRoot({}, false), "m");
}

TEST(KeyPath, ParsesOnlyWellFormedPaths)
{
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint32_t> expected;
    };
    // A plain decimal may reach the hardened range: 2147483648 is 2^31 and parses like 0'.
    // 4294967296 is 2^32, one more than a step can hold. The expected path is compared just for
    // accepted text.
    const Case cases[]{
        {"", true, {}},
        {"m", true, {}},
        {"m/0'/1", true, {0x80000000, 1}},
        {"0/1", true, {0, 1}},
        {"m/2147483648", true, {0x80000000}},
        {"m/4294967295", true, {0xFFFFFFFF}},
        {"m/m", false, {}},
        {"m/", false, {}},
        {"/0", false, {}},
        {"m/0''", false, {}},
        {"m/1'0", false, {}},
        {"m/+1", false, {}},
        {"m/-1", false, {}},
        {"m/ 1", false, {}},
        {"m/0h", false, {}},
        {"m/4294967296", false, {}},
        {"m/'", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> path;
        EXPECT_EQ(ParseKeyPath(c.text, path), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(path, c.expected) << c.text;
        }
    }
}
