/*
 * Feeds clock offsets to TimeOffsets and checks what comes out: the median, the warning held by
 * node::Warnings, the alert signal and the log lines. Add stores a sample, MedianOffset reads the
 * stored ones, and WarnIfOutOfSync sets or clears the warning from that median.
 */
#include <node/timeoffsets.h>

#include <node/interface_ui.h>
#include <node/warnings.h>
#include <test/util/log_to_stderr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

using std::chrono::seconds;

struct Case {
    std::vector<int64_t> samples;
    int64_t median;
    bool out_of_sync;
};

TEST(TimeOffsets, MedianOfFiveOrMoreSamplesDecidesTheClockWarning)
{
    const int64_t min{std::numeric_limits<int64_t>::min()};
    // Below five samples the median counts as 0. With six, {0, 0, 0, 700, 700, 700}, index 6 / 2 =
    // 3 gives the upper middle, 700. The limit is 600 seconds inclusive either way, and the lowest
    // int64_t has no positive counterpart, so taking its absolute value would overflow.
    const Case cases[]{
        {{}, 0, false},
        {{700, 700, 700, 700}, 0, false}, // too few samples
        {{0, 0, 700, 700, 700}, 700, true},
        {{0, 0, 0, 700, 700, 700}, 700, true},
        {{600, 600, 600, 600, 600}, 600, false},
        {{-600, -600, -600, -600, -600}, -600, false},
        {{601, 601, 601, 601, 601}, 601, true},
        {{-601, -601, -601, -601, -601}, -601, true},
        {{min, min, min, min, min}, min, true},
    };
    for (const Case& c : cases) {
        node::Warnings warnings;
        TimeOffsets offsets{warnings};
        for (int64_t s : c.samples) offsets.Add(seconds{s});
        EXPECT_EQ(offsets.MedianOffset(), seconds{c.median});
        EXPECT_EQ(offsets.WarnIfOutOfSync(), c.out_of_sync);
        EXPECT_EQ(warnings.ActiveMessages().size(), c.out_of_sync ? 1u : 0u);
    }
}

TEST(TimeOffsets, FiftyFirstSamplePushesOutTheOldest)
{
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    // 25 far-off samples, then 25 in sync: the median is the first in-sync one.
    for (int i{0}; i < 25; ++i) offsets.Add(seconds{1000});
    for (int i{0}; i < 25; ++i) offsets.Add(seconds{0});
    // Sorted, 25 zeros come first, so index 50 / 2 = 25 holds the first 1000.
    EXPECT_EQ(offsets.MedianOffset(), seconds{1000});
    offsets.Add(seconds{0});
    // Now at least 26 zeros lead, and index 25 holds 0.
    EXPECT_EQ(offsets.MedianOffset(), seconds{0});
}

TEST(TimeOffsets, WarningIsRaisedOnceAndClearedWhenBackInSync)
{
    node::Warnings warnings;
    int alerts{0};
    // Declared after alerts, so the slot is disconnected before the counter it refers to goes
    // away.
    boost::signals2::scoped_connection slot{NodeUiSignals::ConnectNotifyAlertChanged([&] { ++alerts; })};
    TimeOffsets offsets{warnings};
    for (int i{0}; i < 5; ++i) offsets.Add(seconds{-3600});
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    EXPECT_EQ(alerts, 1);
    ASSERT_EQ(warnings.ActiveMessages().size(), 1u);
    const std::string text{warnings.ActiveMessages()[0].source_text};
    EXPECT_EQ(text.rfind("Your computer's date and time appear to be more than 10 minutes out of sync", 0), 0u);
    EXPECT_NE(text.find("`getnetworkinfo` RPC methods to get more info."), std::string::npos);

    // Of eleven sorted samples, index 5 is the first 1, which is back within the limit.
    for (int i{0}; i < 6; ++i) offsets.Add(seconds{1});
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    // One alert for raising the warning and one for clearing it; the repeated calls add none.
    EXPECT_EQ(alerts, 2);
    EXPECT_TRUE(warnings.ActiveMessages().empty());
}

[[noreturn]] void LogTwoOffsets()
{
    StartLoggingToStderr();
    LoggerInstance().SwitchOnCategory("net");
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    offsets.Add(seconds{5});
    offsets.Add(seconds{-7});
    std::_Exit(0);
}

TEST(TimeOffsetsDeathTest, LoggedOffsetsCarryTheirSign)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LogTwoOffsets(), ::testing::ExitedWithCode(0),
                "Added time offset \\+5s, total samples 1\n.*Added time offset -7s, total samples 2\n");
}

} // namespace
