/*
 * Exercises interruptible waits and scoped locks with real threads. A trigger or raised signal
 * stays set until it is cleared, so a wait begun afterwards returns at once. Locks are tried from
 * a second thread wherever the outcome depends on who holds the mutex, and that thread is joined
 * before the owner's state is checked again.
 */
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

TEST(ThreadInterrupt, TriggerCutsSleepAndClearRestoresIt)
{
    CThreadInterrupt interrupt;
    EXPECT_FALSE(interrupt);
    EXPECT_TRUE(interrupt.SleepFor(0ns));
    // True means the time passed without an interrupt; zero and negative durations count as
    // already passed.
    EXPECT_TRUE(interrupt.SleepFor(-5s));
    interrupt.Trigger();
    EXPECT_TRUE(interrupt.IsInterrupted());
    EXPECT_TRUE(interrupt.Interrupted());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(interrupt.SleepFor(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    interrupt.Clear();
    EXPECT_TRUE(interrupt.SleepFor(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(ThreadInterrupt, LargestDurationWakesOnTriggerFromAnotherThread)
{
    CThreadInterrupt interrupt;
    // Adding this duration to the current time would overflow, yet the sleep must still last until
    // the trigger.
    auto sleeper = std::async(std::launch::async, [&] { return interrupt.SleepFor(CThreadInterrupt::Clock::duration::max()); });
    // Lets the sleeper enter its wait first; if it is late, the lasting trigger still gives false.
    std::this_thread::sleep_for(20ms);
    interrupt.Trigger();
    ASSERT_EQ(sleeper.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(sleeper.get());
}

TEST(SignalInterrupt, RaiseWaitAndClear)
{
    util::SignalInterrupt signal;
    EXPECT_FALSE(signal.IsRaised());
    EXPECT_TRUE(signal.Clear()); // a clear signal: no wait
    auto waiter = std::async(std::launch::async, [&] { return signal.WaitRaised(); });
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(signal.SignalShutdownRequest());
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(signal.IsRaised());
    EXPECT_TRUE(signal.Clear());
    EXPECT_FALSE(signal.IsRaised());
}

TEST(MutexLockScope, TryModeDoesNotTakeAHeldMutex)
{
    Mutex mutex;
    MutexLockScope held{mutex, "mutex", __FILE__, __LINE__};
    // Another thread has to try, because a non-recursive mutex must not be locked again by its
    // owner.
    std::thread other{[&] {
        MutexLockScope attempt{mutex, "mutex", __FILE__, __LINE__, true};
        EXPECT_FALSE(attempt.owns_lock());
    }};
    other.join();
    EXPECT_TRUE(held.owns_lock());

    RecursiveMutex rmutex;
    MutexLockScope outer{rmutex};
    MutexLockScope inner{rmutex, "rmutex", __FILE__, __LINE__, true};
    EXPECT_TRUE(inner.owns_lock());
}

TEST(ReverseLock, ReleasesForTheRegionAndRetakes)
{
    Mutex mutex;
    MutexLockScope lock{mutex};
    {
        ReverseLock unlocked{lock, mutex};
        EXPECT_FALSE(lock.owns_lock());
        std::thread other{[&] {
            MutexLockScope attempt{mutex, "", "", 0, true};
            EXPECT_TRUE(attempt.owns_lock());
        }};
        // Joining inside the block frees the mutex before ReverseLock's destructor takes it back.
        other.join();
    }
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(lock.mutex(), &mutex);
}

TEST(ReverseLockDeathTest, RefusesAnotherMutex)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mutex a, b;
    MutexLockScope lock{a};
    EXPECT_DEATH({ ReverseLock unlocked(lock, b); }, "Assertion `std::addressof\\(mutex\\) == lock.mutex\\(\\)' failed");
}
