#include <util/threadpool.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(ThreadPoolTest, SubmitIsRefusedOutsideTheRunningState)
{
    ThreadPool pool{"test"};
    auto before{pool.Submit([] {})};
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), ThreadPool::SubmitError::NoWorkers);
    EXPECT_EQ(SubmitErrorText(before.error()), "No active workers");

    pool.Start(2);
    EXPECT_THROW(pool.Start(1), std::runtime_error);
    pool.Interrupt();
    auto interrupted{pool.Submit([] {})};
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error(), ThreadPool::SubmitError::Interrupted);
    EXPECT_EQ(SubmitErrorText(interrupted.error()), "Interrupted");
    EXPECT_THROW(pool.Start(1), std::runtime_error);

    pool.Stop();
    auto stopped{pool.Submit([] {})};
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), ThreadPool::SubmitError::NoWorkers);
    pool.Stop(); // a second stop does nothing
}

TEST(ThreadPoolTest, QueuedTasksRunAfterInterruptAndStop)
{
    ThreadPool pool{"test"};
    pool.Start(1);
    std::promise<void> release;
    std::shared_future<void> gate{release.get_future()};
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.Submit([gate] { gate.wait(); }));
    // Wait until the worker holds the blocking task.
    while (pool.QueuedTaskCount() != 0) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit([&] { ++ran; }));
    EXPECT_EQ(pool.QueuedTaskCount(), 10u);
    pool.Interrupt();
    release.set_value();
    pool.Stop();
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(pool.QueuedTaskCount(), 0u);
}

TEST(ThreadPoolTest, RestartsWithTheSameWorkerNames)
{
    ThreadPool pool{"name"};
    for (int round = 0; round < 2; ++round) {
        pool.Start(3);
        std::mutex mutex;
        std::set<std::string> names;
        std::vector<std::future<void>> futures;
        std::promise<void> all_in;
        std::shared_future<void> gate{all_in.get_future()};
        std::atomic<int> arrived{0};
        for (int i = 0; i < 3; ++i) {
            futures.push_back(std::move(pool.Submit([&, gate] {
                                                 {
                                                     std::lock_guard lock{mutex};
                                                     names.insert(util::CurrentThreadName());
                                                 }
                                                 // Hold each worker so the three tasks land on three threads.
                                                 if (++arrived == 3) all_in.set_value();
                                                 gate.wait();
                                             }).value()));
        }
        for (auto& f : futures) f.wait();
        EXPECT_EQ(names, (std::set<std::string>{"name_pool_0", "name_pool_1", "name_pool_2"})) << round;
        pool.Stop();
    }
}

TEST(ThreadPoolTest, ThrowingTaskLeavesItsWorkerRunning)
{
    ThreadPool pool{"test"};
    pool.Start(1);
    auto failing{pool.Submit([] { throw std::runtime_error("boom"); })};
    ASSERT_TRUE(failing);
    EXPECT_THROW(failing.value().get(), std::runtime_error);
    std::atomic<bool> ran{false};
    auto next{pool.Submit([&] { ran = true; })};
    ASSERT_TRUE(next);
    next.value().get();
    EXPECT_TRUE(ran);
}

// Each task wakes at most one idle worker; a lost wake-up would leave a task
// queued while every worker sleeps, and its future would never be ready.
TEST(ThreadPoolTest, EveryTaskRunsWhileSubmittersRace)
{
    ThreadPool pool{"test"};
    pool.Start(3);
    std::atomic<int> ran{0};
    std::vector<std::thread> submitters;
    std::vector<std::vector<std::future<void>>> futures(4);
    for (size_t s = 0; s < futures.size(); ++s) {
        submitters.emplace_back([&, s] {
            for (int i = 0; i < 2000; ++i) {
                futures[s].push_back(std::move(pool.Submit([&] { ++ran; }).value()));
                // Now and then let the workers run dry and fall asleep.
                if (i % 100 == 0) std::this_thread::sleep_for(100us);
            }
        });
    }
    for (auto& t : submitters) t.join();
    for (auto& list : futures) {
        for (auto& f : list) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    }
    EXPECT_EQ(ran.load(), 8000);
    pool.Stop();
}

// A burst submitted at once wakes one worker, which passes the wake-up on:
// every task of the burst must still get a worker of its own.
TEST(ThreadPoolTest, ABurstReachesEveryIdleWorker)
{
    constexpr int WORKERS{4};
    ThreadPool pool{"test"};
    pool.Start(WORKERS);
    std::this_thread::sleep_for(50ms); // let every worker fall asleep
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> arrived{0};
        std::vector<std::future<void>> futures;
        for (int i = 0; i < WORKERS; ++i) {
            futures.push_back(std::move(pool.Submit([&] {
                ++arrived;
                // Each task waits for all the others: only workers running side by side finish.
                const auto deadline{std::chrono::steady_clock::now() + 10s};
                while (arrived.load() < WORKERS && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(100us);
                }
            }).value()));
        }
        for (auto& f : futures) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(arrived.load(), WORKERS) << "round " << round;
        std::this_thread::sleep_for(2ms);
    }
    pool.Stop();
}
