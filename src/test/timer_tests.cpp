/*
 * Checks the lines QDLog::Timer writes when it is constructed and destroyed, by matching the
 * stderr of death-test children. The timers sit in inner blocks because std::_Exit does not
 * destroy locals: without the closing brace the completed line would be missing.
 */
#include <logging/timer.h>

#include <test/util/log_to_stderr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

namespace {
void RunAddrmanTimers()
{
    StartLoggingToStderr();
    LoggerInstance().SwitchOnCategory("addrman");
    {
        // The last argument, false, leaves the message out of the completed line; the second timer
        // omits the argument and its message is repeated.
        QDLog::Timer<Ms> t{"CheckAddrman", "new 10, tried 4, total 14", QDLog::ADDRMAN, false};
        std::this_thread::sleep_for(2ms);
    }
    {
        QDLog::Timer<Ms> t{"CheckAddrman", "new 10, tried 4, total 14", QDLog::ADDRMAN};
    }
    std::_Exit(0);
}

void RunSecondsTimer()
{
    StartLoggingToStderr();
    {
        QDLog::Timer<std::chrono::seconds> t{"Verify", "blocks"};
    }
    std::_Exit(0);
}

void RunDisabledTimer()
{
    StartLoggingToStderr();
    {
        QDLog::Timer<Ms> t{"Quiet", "work", QDLog::NET};
        t.Log("midway");
    }
    // The marker proves that the child got past the silent timer.
    std::fputs("end\n", stderr);
    std::_Exit(0);
}
} // namespace

TEST(TimerDeathTest, CategorisedTimerLogsStartAndElapsedMilliseconds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunAddrmanTimers(), ::testing::ExitedWithCode(0),
                "\\[addrman\\] CheckAddrman: new 10, tried 4, total 14 started\n"
                "\\[addrman\\] CheckAddrman: completed \\([0-9]+\\.[0-9][0-9]ms\\)\n"
                "\\[addrman\\] CheckAddrman: new 10, tried 4, total 14 started\n"
                "\\[addrman\\] CheckAddrman: new 10, tried 4, total 14 completed \\([0-9]+\\.[0-9][0-9]ms\\)\n$");
}

TEST(TimerDeathTest, UncategorisedSecondsTimerLogsAtInfo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The leading 0 in the pattern requires the block to finish within one second.
    EXPECT_EXIT(RunSecondsTimer(), ::testing::ExitedWithCode(0),
                "\nVerify: blocks started\nVerify: blocks completed \\(0\\.[0-9][0-9]s\\)\n$");
}

TEST(TimerDeathTest, DisabledCategoryLogsNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunDisabledTimer(), ::testing::ExitedWithCode(0), "^\n*end\n$");
}

TEST(Timer, MessageShowsElapsedOnlyOnceStarted)
{
    QDLog::Timer<Ms> t{"P", "T", QDLog::NET};
    // LogMsg returns the text instead of logging it, so this works in the test process without a
    // child.
    const std::string msg = t.LogMsg("m");
    EXPECT_EQ(msg.rfind("P: m (", 0), 0u);
    EXPECT_EQ(msg.substr(msg.size() - 3), "ms)");
}
