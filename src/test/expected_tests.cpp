/*
 * Covers access to the value and the error of util::Expected, including the void form, and what
 * happens when the wrong one is asked for.
 */
#include <util/expected.h>

#include <gtest/gtest.h>

#include <string>

namespace {
enum class ReadError { NOT_FOUND, CORRUPT };
} // namespace

TEST(Expected, ValueOrErrorAccess)
{
    util::Expected<std::string, ReadError> ok{std::string{"data"}};
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok.value(), "data");
    EXPECT_EQ(ok->size(), 4u);

    util::Expected<std::string, ReadError> err{util::Unexpected{ReadError::CORRUPT}};
    EXPECT_FALSE(err);
    EXPECT_EQ(err.error(), ReadError::CORRUPT);
    // A plain try block is used because the text of the exception is checked too.
    try {
        (void)err.value();
        ADD_FAILURE();
    } catch (const util::BadExpectedAccess& e) {
        EXPECT_STREQ(e.what(), "Bad util::Expected access");
    }

    // With no value to hold, a default-constructed object already means success.
    util::Expected<void, std::string> done;
    EXPECT_TRUE(done);
    util::Expected<void, std::string> failed{util::Unexpected{std::string{"no"}}};
    EXPECT_THROW(failed.value(), util::BadExpectedAccess);
    EXPECT_EQ(failed.error(), "no");
}

TEST(ExpectedDeathTest, ErrorOfValueEndsProcess)
{
    // This style runs the test binary afresh for the child instead of continuing from a bare fork,
    // which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    util::Expected<int, std::string> ok{3};
    EXPECT_DEATH((void)ok.error(), "src/util/expected.h:[0-9]+ .*Assertion `std::get_if<1>\\(&m_data\\)' failed");
}
