/*
 * Smoke-tests the platform wrappers for randomness, clocks and process identity with loose bounds,
 * since their exact results differ from run to run.
 */
#include <compat/entropy.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>

TEST(CompatEntropy, SourcesAnswerPlausibly)
{
    std::array<unsigned char, 64> a{}, b{};
    ASSERT_TRUE(compat::ReadSystemRandom(a));
    ASSERT_TRUE(compat::ReadSystemRandom(b));
    // Both arrays start zeroed, so a call that reported success without filling its buffer twice
    // would leave them equal.
    EXPECT_NE(a, b);
    EXPECT_TRUE(compat::ReadSystemRandom({}));

    // File time: 100 ns ticks since 1601, i.e. the Unix time plus 11644473600 s.
    const int64_t unix_s = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t ft_s = static_cast<int64_t>(compat::SystemTimeAsFileTime() / 10000000);
    // The clocks are read one after the other and both cut to whole seconds, hence the tolerance
    // of two.
    EXPECT_NEAR(static_cast<double>(ft_s - 11644473600LL), static_cast<double>(unix_s), 2.0);

    const uint64_t t1 = compat::ReadTimestampCounter();
    const uint64_t t2 = compat::ReadTimestampCounter();
    EXPECT_NE(t1, t2);

    if (const auto name = compat::ComputerName()) {
        EXPECT_LE(name->size(), 15u);
        EXPECT_EQ(std::memchr(name->data(), '\0', name->size()), nullptr);
    }
    EXPECT_NE(compat::CurrentProcessId(), 0u);
    EXPECT_NE(compat::CurrentThreadId(), 0u);
    ASSERT_NE(compat::EnvironmentTable(), nullptr);
}
