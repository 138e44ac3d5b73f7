/*
 * Exercises the per-location byte quota of the log rate limiter without waiting for real time. A
 * capturing scheduler stores the reset task that it receives through Create, and a test ends a
 * window by calling that task itself: charges made before the call count against one window,
 * charges after it against the next. The last test does its logging in a child process, whose log
 * file the parent then reads back.
 */
#include <logging/ratelimiter.h>

#include <logging/logging.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using QDLog::LogRateLimiter;
using Status = LogRateLimiter::Status;

namespace {

/** A scheduler that keeps the task for the test to run. */
struct CapturingScheduler {
    // Empty until Create has called the scheduler function, so a limiter must exist before a test
    // runs this.
    std::function<void()> task;
    std::chrono::milliseconds interval{0};
    LogRateLimiter::SchedulerFunction Function()
    {
        // The lambda captures a pointer to this object, which must therefore outlive calls to it.
        // A second call overwrites the stored task.
        return [this](std::function<void()> t, std::chrono::milliseconds i) {
            task = std::move(t);
            interval = i;
        };
    }
};

} // namespace

TEST(LogRateLimiter, SuppressesALocationPastItsQuota)
{
    CapturingScheduler scheduler;
    auto limiter{LogRateLimiter::Create(scheduler.Function(), 100, std::chrono::seconds{3600})};
    EXPECT_EQ(scheduler.interval, std::chrono::milliseconds{3600000});
    const SourceLocation loc{"f"};
    EXPECT_EQ(limiter->Charge(loc, 60), Status::Allowed);
    EXPECT_EQ(limiter->Charge(loc, 40), Status::Allowed); // exactly the quota
    EXPECT_FALSE(limiter->SuppressionActive());
    // 60 + 40 used up the 100 bytes, so a single byte more tips the location over. That one charge
    // reports NewlySuppressed; the next, whatever its size, reports StillSuppressed.
    EXPECT_EQ(limiter->Charge(loc, 1), Status::NewlySuppressed);
    EXPECT_TRUE(limiter->SuppressionActive());
    EXPECT_EQ(limiter->Charge(loc, 5000), Status::StillSuppressed);

    scheduler.task(); // a new window
    EXPECT_FALSE(limiter->SuppressionActive());
    EXPECT_EQ(limiter->Charge(loc, 10), Status::Allowed);
}

TEST(LogRateLimiter, KeysLocationsByFileAndLineOnly)
{
    CapturingScheduler scheduler;
    auto limiter{LogRateLimiter::Create(scheduler.Function(), 10, std::chrono::seconds{60})};
    // Two names for one call site share a quota; another line has its own.
    const auto here{std::source_location::current()};
    const SourceLocation first{"one", here};
    const SourceLocation second{"two", here};
    // No source_location is passed, so this takes the line it stands on. The name equals that of
    // the first location, which shows that the name is not part of the key.
    const SourceLocation other_line{"one"};
    EXPECT_EQ(limiter->Charge(first, 10), Status::Allowed);
    EXPECT_EQ(limiter->Charge(second, 1), Status::NewlySuppressed);
    EXPECT_EQ(limiter->Charge(other_line, 10), Status::Allowed);
}

TEST(LogRateLimiter, ResetTaskOutlivingTheLimiterDoesNothing)
{
    CapturingScheduler scheduler;
    {
        auto limiter{LogRateLimiter::Create(scheduler.Function(), 10, std::chrono::seconds{60})};
        // 11 bytes exceed the quota of 10, so the limiter is released while a location is
        // suppressed and a reset would have something to report.
        limiter->Charge(SourceLocation{"f"}, 11);
    }
    ASSERT_TRUE(scheduler.task);
    scheduler.task(); // must not touch the released limiter
}

TEST(LogRateLimiterDeathTest, ResetReportsOnlyLocationsThatLostLines)
{
    // A fixed name: the death-test child runs this body again in a process of its own.
    const std::string path{(fs::temp_directory_path() / "quendal_ratelimiter_reset_test.log").string()};
    // Text left by an earlier run could satisfy the search below.
    std::remove(path.c_str());
    const SourceLocation cut_off{"flood"};
    const SourceLocation quiet{"calm"};
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child logs through the process-wide logger, which starts once per process.
    EXPECT_EXIT(
        {
            QDLog::Logger& logger{LoggerInstance()};
            logger.m_print_to_file = true;
            logger.m_log_timestamps = false;
            logger.m_file_path = fs::PathFromUtf8(path);
            if (!logger.StartLogging()) std::_Exit(3);
            CapturingScheduler scheduler;
            auto limiter{LogRateLimiter::Create(scheduler.Function(), 100, std::chrono::seconds{3600})};
            limiter->Charge(cut_off, 100);
            limiter->Charge(cut_off, 5000);
            limiter->Charge(quiet, 10);
            scheduler.task();
            scheduler.task(); // nothing was cut off in this window
            LogInfo("end of test");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // EXPECT_EXIT has waited for the child to end, so the file is complete here.
    std::stringstream text;
    text << std::ifstream{path}.rdbuf();
    std::remove(path.c_str());
    // The first charge of 100 fits the quota exactly, so the 5000 after it are dropped whole and
    // are the full count. The closing line follows at once, which proves that the second reset
    // wrote nothing.
    const std::string expected{"[warning] Restarting logging from " + std::string{cut_off.file_name()} + ":" +
                               std::to_string(cut_off.line()) +
                               " (flood): 5000 bytes were dropped during the last 3600s.\nend of test\n"};
    EXPECT_NE(text.str().find(expected), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("calm"), std::string::npos);
}
