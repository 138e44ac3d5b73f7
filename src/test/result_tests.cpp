/*
 * Checks that a util::Result carries either a value or an error text, for plain, void, move-only
 * and reference types, and that reading the value of a failed one ends the process.
 */
#include <util/result.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {
util::Result<int> Half(int n)
{
    // The remainder is -1 for a negative odd n, which also counts as true, so odd numbers of both
    // signs fail.
    if (n % 2) return util::Error{BilingualFromString("odd")};
    return n / 2;
}
util::Result<void> Check(bool ok)
{
    if (!ok) return util::Error{bilingual_str{"bad", "schlecht"}};
    return {};
}
} // namespace

TEST(Result, HoldsValueOrError)
{
    const auto good = Half(8);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 4);
    EXPECT_EQ(good.value(), 4);
    EXPECT_TRUE(util::ResultErrorText(good).empty());
    EXPECT_TRUE(util::ResultErrorText(good).localized_text.empty());

    const auto bad = Half(3);
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(util::ResultErrorText(bad).source_text, "odd");

    EXPECT_TRUE(Check(true));
    EXPECT_EQ(util::ResultErrorText(Check(false)), (bilingual_str{"bad", "schlecht"}));

    util::Result<std::unique_ptr<std::string>> owned{std::make_unique<std::string>("abc")};
    EXPECT_EQ(owned->get()->size(), 3u);
    int x = 1;
    util::Result<int&> ref{x};
    *ref = 5;
    EXPECT_EQ(x, 5);
}

TEST(ResultDeathTest, ValueOfFailedResultEndsProcess)
{
    // This style runs the test binary afresh for the dying child, which avoids forking with other
    // threads alive.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)Half(1).value(), "src/util/result.h:[0-9]+ .*Assertion `has_value\\(\\)' failed");
}
