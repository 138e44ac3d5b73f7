#include <logging/ratelimiter.h>

#include <gtest/gtest.h>

#include <functional>

using QDLog::LogRateLimiter;
using Status = LogRateLimiter::Status;

namespace {

/** A scheduler that keeps the task for the test to run. */
struct CapturingScheduler {
    std::function<void()> task;
    std::chrono::milliseconds interval{0};
    LogRateLimiter::SchedulerFunction Function()
    {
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
        limiter->Charge(SourceLocation{"f"}, 11);
    }
    ASSERT_TRUE(scheduler.task);
    scheduler.task(); // must not touch the released limiter
}
