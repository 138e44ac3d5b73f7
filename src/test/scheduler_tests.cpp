/*
 * Drives CScheduler and SerialTaskRunner through their public calls, with real threads and short
 * real delays. Tasks are queued first or while the loop runs, ServeQueue executes them on a
 * service thread or on the test's own thread, and StopService ends the loop. Tests that share
 * results with a serving thread use a mutex or atomics, or read them once that thread is joined.
 * Timing checks rely on lower bounds and generous upper ones, so a slow machine should not break
 * them.
 */
#include <util/scheduler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// Records the order in which tasks run; thread-safe.
struct Recorder {
    std::mutex mutex;
    std::vector<int> order;
    void Add(int i)
    {
        std::lock_guard lock{mutex};
        order.push_back(i);
    }
    // Returns a copy made under the lock, so a test can compare it while tasks are still being
    // recorded.
    std::vector<int> Get()
    {
        std::lock_guard lock{mutex};
        return order;
    }
};
} // namespace

TEST(Scheduler, RunsTasksInTimeOrderAndFifoForEqualTimes)
{
    CScheduler s;
    Recorder rec;
    // The 30ms lead lets every task be queued before the first of them falls due. They go in as 3,
    // 1, 2, 0, so insertion order alone could not give the expected result.
    const auto base = Clock::now() + 30ms;
    s.scheduleAt([&] { rec.Add(3); }, base + 20ms);
    s.scheduleAt([&] { rec.Add(1); }, base);
    s.scheduleAt([&] { rec.Add(2); }, base);
    s.scheduleAt([&] { rec.Add(0); }, Clock::now() - 1h); // in the past: runs at once, first
    s.scheduleAt([&] { s.StopService(); }, base + 40ms);
    // The stop task runs on this thread's loop; join happens afterwards.
    s.scheduleAt([] {}, base + 10h);
    // The loop runs on a local thread and not in m_service_thread, so the test joins it itself.
    // The join returns although a task is still queued ten hours ahead, because stopping does not
    // wait for the queue to empty.
    std::thread server{[&] { s.ServeQueue(); }};
    server.join();
    EXPECT_EQ(rec.Get(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(s.AreThreadsServicingQueue());
}

TEST(Scheduler, TaskMayQueueATaskForNow)
{
    CScheduler s;
    Recorder rec;
    // A task calls back into the scheduler, which works only if the loop holds no lock that
    // scheduleFromNow needs. With one serving thread the inner task must wait for the outer one to
    // return, hence 1 before 2.
    s.scheduleFromNow([&] {
        s.scheduleFromNow([&] { rec.Add(2); }, 0ms);
        rec.Add(1);
    }, 0ms);
    s.m_service_thread = std::thread{[&] { s.ServeQueue(); }};
    for (int i = 0; i < 200 && rec.Get().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    s.StopService();
    EXPECT_EQ(rec.Get(), (std::vector<int>{1, 2}));
}

TEST(Scheduler, RepeatsWithFixedDelayAfterEachRun)
{
    CScheduler s;
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    const auto queued = Clock::now();
    s.scheduleEvery([&] {
        {
            std::lock_guard lock{mutex};
            starts.push_back(Clock::now());
        }
        std::this_thread::sleep_for(30ms); // the task's own running time
    }, 100ms);
    s.m_service_thread = std::thread{[&] { s.ServeQueue(); }};
    // The lock is taken after the sleep and dropped at the end of each pass, so the task can add
    // its start time in between.
    for (;;) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lock{mutex};
        if (starts.size() >= 3) break;
    }
    s.StopService();
    // No lock is needed from here on: StopService has joined the service thread.
    ASSERT_GE(starts.size(), 3u);
    // The first run also waits one full delay; it does not start at once.
    EXPECT_GE(starts[0] - queued, 100ms);
    for (size_t i = 1; i < 3; ++i) {
        const auto gap = starts[i] - starts[i - 1];
        // A run starting at 0ms ends at 30ms and is queued for 100ms later, so the next starts at
        // 130ms or after.
        EXPECT_GE(gap, 130ms) << i; // delay plus running time, not the delay alone
        EXPECT_LT(gap, 1000ms) << i; // loose: a loaded machine adds latency
    }
}

TEST(Scheduler, RaisingTaskIsNotRepeatedAndLeavesTheLoop)
{
    CScheduler s;
    // A plain int is enough, as ServeQueue runs the task on this very thread.
    int runs = 0;
    s.scheduleEvery([&] {
        ++runs;
        throw std::runtime_error("task failed");
    }, 1ms);
    EXPECT_THROW(s.ServeQueue(), std::runtime_error);
    EXPECT_EQ(runs, 1);
    // The count of serving threads must drop on the exception path too, or later checks would see
    // a loop that has already ended.
    EXPECT_FALSE(s.AreThreadsServicingQueue());
    // Nothing was queued again: a stopped loop finds nothing.
    s.scheduleFromNow(CScheduler::Function{}, 0ms);
    // Calling an empty std::function raises bad_function_call, so the exception type shows which
    // task ran; a runtime_error would come from the repeating one.
    EXPECT_THROW(s.ServeQueue(), std::bad_function_call);
}

TEST(Scheduler, MockForwardTimeMakesLaterTasksDueSooner)
{
    CScheduler s;
    std::atomic<bool> ran{false};
    const auto start = Clock::now();
    // One second more than a single MockForwardTime call may skip. After the 3600s step the task
    // is still almost a second away, and the 1s step makes it due.
    s.scheduleFromNow([&] { ran = true; }, 3601s);
    s.m_service_thread = std::thread{[&] { s.ServeQueue(); }};
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(ran);
    s.MockForwardTime(3600s);
    EXPECT_FALSE(ran);
    s.MockForwardTime(1s); // now due: the serving thread wakes and runs it
    for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ran);
    EXPECT_LT(Clock::now() - start, 5s);
    s.StopService();
}

TEST(Scheduler, StopFinishesRunningTaskAndDropsQueuedOnes)
{
    CScheduler s;
    std::atomic<bool> started{false}, finished{false}, queued_ran{false};
    // The second task is due just behind this one and there is a single serving thread, so it is
    // still queued when StopService is called during the 50ms sleep.
    s.scheduleFromNow([&] {
        started = true;
        std::this_thread::sleep_for(50ms);
        finished = true;
    }, 0ms);
    s.scheduleFromNow([&] { queued_ran = true; }, 0ms);
    s.m_service_thread = std::thread{[&] { s.ServeQueue(); }};
    while (!started) std::this_thread::sleep_for(1ms);
    s.StopService();
    // StopService returns only after the running task has ended, and leaves m_service_thread
    // joined.
    EXPECT_TRUE(finished);
    EXPECT_FALSE(queued_ran);
    EXPECT_FALSE(s.m_service_thread.joinable());
    s.scheduleFromNow([&] { queued_ran = true; }, 0ms); // accepted, never run
    // The stop request outlasts the loop it ended: serving again returns without touching the
    // queue.
    s.ServeQueue();
    EXPECT_FALSE(queued_ran);
}

TEST(SchedulerDeathTest, MockForwardRefusesOutOfRangeDelta)
{
    // This style runs the test afresh in a new process instead of only forking, which matters once
    // threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CScheduler s;
    // Zero is refused and so is 3601s, while exactly one hour is allowed, as the mock time test
    // above uses it.
    EXPECT_DEATH(s.MockForwardTime(0s), "Assertion `delta_seconds > 0s && delta_seconds <= 1h' failed");
    EXPECT_DEATH(s.MockForwardTime(3601s), "Assertion `delta_seconds > 0s && delta_seconds <= 1h' failed");
}

TEST(SerialTaskRunner, RunsCallbacksOneAtATimeInPostingOrder)
{
    CScheduler s;
    SerialTaskRunner runner{s};
    // Two serving threads: the runner must still run its callbacks strictly in order.
    std::thread t1{[&] { s.ServeQueue(); }};
    std::thread t2{[&] { s.ServeQueue(); }};
    std::atomic<int> running{0};
    std::atomic<bool> overlap{false};
    std::mutex mutex;
    std::vector<std::pair<int, int>> seen; // (poster, sequence)
    constexpr int PER_POSTER = 100;
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < PER_POSTER; ++i) {
                // p and i are copied because the callback may run after the loop has moved on or
                // the posting thread has ended.
                runner.Post([&, p, i] {
                    // A previous value other than 0 means another callback is between its
                    // fetch_add and fetch_sub.
                    if (running.fetch_add(1) != 0) overlap = true;
                    {
                        std::lock_guard lock{mutex};
                        seen.emplace_back(p, i);
                    }
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : posters) t.join();
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock{mutex};
            // Three posters with 100 callbacks each give 300 entries. The wait is bounded, so a
            // lost callback shows up as a failed size check and not as a hang.
            if (seen.size() == 3 * PER_POSTER) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    s.StopService();
    // Both threads must be joined before seen is read without the lock and before the scheduler is
    // destroyed.
    t1.join();
    t2.join();
    EXPECT_FALSE(overlap);
    ASSERT_EQ(seen.size(), size_t{3 * PER_POSTER});
    std::vector<int> next(3, 0);
    // Posters may interleave freely, but each one's own numbers must come out as 0, 1, 2 and so
    // on.
    for (const auto& [p, i] : seen) EXPECT_EQ(i, next[p]++);
    EXPECT_EQ(runner.PendingCount(), 0u);
}

TEST(SerialTaskRunner, RunPendingNowAfterStopDrainsOnCaller)
{
    CScheduler s;
    s.StopService();
    SerialTaskRunner runner{s};
    std::vector<int> order;
    const auto caller = std::this_thread::get_id();
    bool on_caller = true;
    for (int i = 0; i < 5; ++i) {
        runner.Post([&, i] {
            order.push_back(i);
            on_caller = on_caller && std::this_thread::get_id() == caller;
        });
    }
    // Posting to a stopped scheduler still queues; nothing runs until the caller drains the queue.
    EXPECT_EQ(runner.PendingCount(), 5u);
    runner.RunPendingNow();
    EXPECT_EQ(runner.PendingCount(), 0u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(on_caller);
}

TEST(SerialTaskRunner, RaisingCallbackDoesNotBlockTheNext)
{
    CScheduler s;
    SerialTaskRunner runner{s};
    bool second = false;
    runner.Post([] { throw std::runtime_error("boom"); });
    runner.Post([&] { second = true; });
    EXPECT_THROW(s.ServeQueue(), std::runtime_error);
    // The raising callback has already left the queue, so just the second one is pending.
    // RunPendingNow is allowed here because the exception ended the serving loop.
    EXPECT_EQ(runner.PendingCount(), 1u);
    runner.RunPendingNow();
    EXPECT_TRUE(second);
}

TEST(SerialTaskRunnerDeathTest, RunPendingNowRefusesWhileServed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process, which the assertion ends, so t is never joined. Waiting
    // until the thread counts as serving is essential, since RunPendingNow would otherwise pass
    // its check. The pattern is a regular expression, so the parentheses are escaped.
    EXPECT_DEATH(
        {
            CScheduler s;
            SerialTaskRunner runner{s};
            std::thread t{[&] { s.ServeQueue(); }};
            while (!s.AreThreadsServicingQueue()) std::this_thread::yield();
            runner.RunPendingNow();
        },
        "Assertion `!m_scheduler.AreThreadsServicingQueue\\(\\)' failed");
}
