/*
 * Checks timed waits, single and broadcast wake-ups, and a long two-thread exchange on
 * FutexCondition. The awaited state changes under a std::mutex, and where a notification follows,
 * it is sent after the lock is released. Elapsed-time bounds tell a real wake-up from a wait that
 * ran to its deadline.
 */
#include <compat/futex_condition.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using compat::FutexCondition;
using Clock = std::chrono::steady_clock;

TEST(FutexConditionTest, WaitEndsAtTheDeadlineOrAtOnceWhenTheStateHolds)
{
    FutexCondition cv;
    std::mutex mutex;
    bool flag{false};
    std::unique_lock lock{mutex};

    const auto start{Clock::now()};
    EXPECT_FALSE(cv.WaitUntil(lock, start + 50ms, [&] { return flag; }));
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_TRUE(lock.owns_lock());

    EXPECT_FALSE(cv.WaitUntil(lock, start - 1s, [&] { return flag; })); // a deadline already past
    flag = true;
    const auto again{Clock::now()};
    EXPECT_TRUE(cv.WaitUntil(lock, again + 30s, [&] { return flag; }));
    EXPECT_LT(Clock::now() - again, 1s);
}

TEST(FutexConditionTest, NotificationsWakeOneOrEveryWaiter)
{
    FutexCondition cv;
    std::mutex mutex;
    int released{0}; // guarded by mutex
    int woken{0};    // guarded by mutex
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            std::unique_lock lock{mutex};
            // The check and the decrement happen under one hold of the mutex, so each unit of
            // released lets one waiter through. A waiter that times out leaves woken alone and
            // shows up in the final count.
            if (cv.WaitUntil(lock, Clock::now() + 30s, [&] { return released > 0; })) {
                --released;
                ++woken;
            }
        });
    }
    const auto start{Clock::now()};
    {
        std::lock_guard lock{mutex};
        // A thread that has not reached its wait yet finds released above zero and passes without
        // sleeping, so start-up order does not matter.
        released = 1;
    }
    cv.NotifyOne();
    {
        std::unique_lock lock{mutex};
        while (woken < 1 && Clock::now() - start < 30s) {
            // The waiter needs the mutex to leave its wait, so the poll gives it up while
            // sleeping.
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            lock.lock();
        }
        EXPECT_EQ(woken, 1);
        released = 3;
    }
    cv.NotifyAll();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(woken, 4);
    EXPECT_LT(Clock::now() - start, 10s); // nobody sat out a time-out
}

// A notification made between the waiter's check of its state and its
// sleep must still end the sleep: each round would otherwise take 10 s.
TEST(FutexConditionTest, HandOffsBackAndForthLoseNoWakeUp)
{
    FutexCondition to_b, to_a;
    std::mutex mutex;
    int turn{0}; // guarded by mutex: even for a, odd for b
    constexpr int ROUNDS{20'000};
    // Written by b alone and read after the join, so it needs no lock.
    bool b_ok{true};
    std::thread b{[&] {
        std::unique_lock lock{mutex};
        for (int i = 1; i < 2 * ROUNDS; i += 2) {
            if (!to_b.WaitUntil(lock, Clock::now() + 10s, [&] { return turn == i; })) {
                b_ok = false;
                return;
            }
            turn = i + 1;
            lock.unlock();
            to_a.NotifyOne();
            lock.lock();
        }
    }};
    const auto start{Clock::now()};
    bool a_ok{true};
    {
        std::unique_lock lock{mutex};
        // With i = 0, a sets turn to 1, b answers with 2, and a goes on with i = 2.
        for (int i = 0; i < 2 * ROUNDS && a_ok; i += 2) {
            turn = i + 1;
            lock.unlock();
            to_b.NotifyOne();
            lock.lock();
            a_ok = to_a.WaitUntil(lock, Clock::now() + 10s, [&] { return turn == i + 2; });
        }
    }
    b.join();
    EXPECT_TRUE(a_ok);
    EXPECT_TRUE(b_ok);
    EXPECT_LT(Clock::now() - start, 20s);
}
