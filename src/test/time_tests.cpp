/*
 * Checks the time helpers against fixed values: ISO 8601 text, the mockable node clock, sleeping,
 * timeval conversion and the test option names. The formatter is also compared with gmtime_r
 * across years 1 to 9999. The mock time is shared by the process, so the test that sets it puts it
 * back to 0 before it ends.
 */
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

using namespace std::chrono_literals;

TEST(Iso8601, FormatsUtcAroundTheEpoch)
{
    EXPECT_EQ(FormatIso8601DateTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatIso8601DateTime(1234567890), "2009-02-13T23:31:30Z");
    // One second before the epoch has to borrow from the day, which a division rounding toward
    // zero would get wrong.
    EXPECT_EQ(FormatIso8601DateTime(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(FormatIso8601DateTime(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(FormatIso8601DateTime(253402300799), "9999-12-31T23:59:59Z");
    EXPECT_EQ(FormatIso8601DateTime(-62135596800), "0001-01-01T00:00:00Z");
    EXPECT_EQ(FormatIso8601Date(1234567890), "2009-02-13");
}

TEST(Iso8601, AgreesWithTheSystemCalendarFromYearOneToYear9999)
{
    // The digits are written by hand: compare them with the C library's
    // broken-down time over the whole range, at spread-out seconds.
    const int64_t first{-62135596800}, last{253402300799};
    // The step is 90 days and 1777 seconds, so date and time of day both move. The last step lies
    // 1262486 seconds before last, which keeps seconds + 86399 inside year 9999.
    for (int64_t seconds = first; seconds <= last; seconds += 7777777) {
        for (const int64_t at : {seconds, seconds + 86399, std::min(last, seconds + 3599)}) {
            const std::time_t time{static_cast<std::time_t>(at)};
            std::tm parts{};
            ASSERT_NE(gmtime_r(&time, &parts), nullptr);
            char expected[96];
            std::snprintf(expected, sizeof(expected), "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
            ASSERT_EQ(FormatIso8601DateTime(at), expected) << at;
        }
    }
}

TEST(MockTime, FixesNodeClockUntilCleared)
{
    SetMockTime(1700000000s);
    EXPECT_EQ(NodeClock::Current(), 1700000000);
    EXPECT_EQ(NodeClock::Current(), 1700000000);
    // 17000000000000000 ticks for 1700000000 seconds is 10,000,000 a second, a tick of 100 ns.
    EXPECT_EQ(NodeClock::now().time_since_epoch().count(), 17000000000000000);
    EXPECT_EQ(CurrentMockTime(), 1700000000s);
    const auto steady_before = SteadyNow();
    EXPECT_GT(SteadyNow().time_since_epoch().count(), 0);
    EXPECT_GE(SteadyNow(), steady_before);
    SetMockTimeSeconds(0);
    EXPECT_EQ(CurrentMockTime(), 0s);
    // With the mock cleared the host's clock answers, so it must be set later than November 2023.
    EXPECT_GT(NodeClock::Current(), 1700000000);
}

TEST(MockTimeDeathTest, NegativeValueEndsProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(SetMockTime(-1s), "Assertion `mock_time_in >= 0s' failed");
}

TEST(SleepFor, SleepsAtLeastTheDuration)
{
    const auto start = SteadyNow();
    SleepFor(5ms);
    EXPECT_GE(SteadyNow() - start, 5ms);
    EXPECT_GE(SteadyNow(), ProcessStartTime());
}

TEST(MillisecondsToTimeval, SplitsSecondsAndMicroseconds)
{
    const struct timeval a = MillisecondsToTimeval(1500);
    EXPECT_EQ(a.tv_sec, 1);
    EXPECT_EQ(a.tv_usec, 500000);
    const struct timeval b = MillisecondsToTimeval(999ms);
    EXPECT_EQ(b.tv_sec, 0);
    EXPECT_EQ(b.tv_usec, 999000);
    // Both parts round toward zero, so tv_usec turns negative too, instead of -2 s and +500000.
    const struct timeval c = MillisecondsToTimeval(-1500);
    EXPECT_EQ(c.tv_sec, -1);
    EXPECT_EQ(c.tv_usec, -500000);
}

TEST(TestOptions, MatchesOnlyTheOptionName)
{
    ASSERT_EQ(TEST_OPTIONS_DOC.size(), 3u);
    EXPECT_EQ(TEST_OPTIONS_DOC[0], "addrman (use deterministic addrman)");
    EXPECT_TRUE(IsTestOptionName("addrman"));
    EXPECT_TRUE(IsTestOptionName("bip94"));
    EXPECT_TRUE(IsTestOptionName("reindex_after_failure_noninteractive_yes"));
    EXPECT_FALSE(IsTestOptionName("addrman (use deterministic addrman)"));
    EXPECT_FALSE(IsTestOptionName("addr"));
    EXPECT_FALSE(IsTestOptionName(""));
}
