/*
 * Tests the queue that spreads checks over worker threads, then the script check that runs on it.
 * Most tests use a check that notes in a shared Ledger how often each index ran and on which
 * threads, so lost, doubled or dropped work shows in the counts. A session is opened on a queue,
 * filled through Add and ended by Finish or by its destructor. Checks hold a bare pointer to the
 * Ledger, so it is declared before the session and outlives it.
 */
#include <checkqueue.h>

#include <script/scriptcheck.h>
#include <script/sigcache.h>
#include <test/util/p2wpkh_spend.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

/** What the checks of one test saw: how often each ran, and on which threads. */
struct Ledger {
    // Creates all counters at zero up front. Atomics can be neither copied nor moved, so the
    // vector must not grow later.
    explicit Ledger(size_t n) : runs(n) {}
    std::vector<std::atomic<int>> runs;
    // Guards the set of names only; the counters are atomic and need no lock.
    std::mutex mutex;
    std::set<std::string> threads;
};

/** Counts its run, optionally sleeps, and fails with its index when asked. */
class CountingCheck
{
public:
    CountingCheck(Ledger& ledger, size_t index, bool fail = false, std::chrono::microseconds pause = {})
        : m_ledger{&ledger}, m_index{index}, m_fail{fail}, m_pause{pause}
    {
    }
    // Declaring the moves removes the implicit copies, so a queue that copied a check would not
    // compile.
    CountingCheck(CountingCheck&&) = default;
    CountingCheck& operator=(CountingCheck&&) = default;

    // An empty result means the check passed; a value is the failure that Finish hands back. The
    // run is counted before the verdict, so failing checks count as well.
    std::optional<size_t> Run()
    {
        if (m_pause.count() > 0) std::this_thread::sleep_for(m_pause);
        ++m_ledger->runs[m_index];
        {
            std::unique_lock guard{m_ledger->mutex};
            m_ledger->threads.insert(util::CurrentThreadName());
        }
        if (m_fail) return m_index;
        return std::nullopt;
    }

private:
    Ledger* m_ledger;
    size_t m_index;
    bool m_fail;
    std::chrono::microseconds m_pause;
};

using Queue = CCheckQueue<CountingCheck>;
using Session = CheckQueueSession<CountingCheck>;

/** Adds checks 0..n-1 in chunks, as block connection adds them per transaction. */
void AddAll(Session& session, Ledger& ledger, size_t n, const std::set<size_t>& failing = {}, size_t chunk = 7,
            std::chrono::microseconds pause = {})
{
    // With n = 300 and a chunk of 7 this makes 43 calls to Add, the last with 6 checks. With n = 0
    // nothing is added.
    for (size_t i = 0; i < n; i += chunk) {
        std::vector<CountingCheck> checks;
        for (size_t j = i; j < std::min(n, i + chunk); ++j) checks.emplace_back(ledger, j, failing.count(j) > 0, pause);
        session.Add(std::move(checks));
    }
}

} // namespace

TEST(CheckQueue, BatchSizeIsAFairShareBetweenOneAndTheMaximum)
{
    struct Case {
        uint32_t pending, batch_size;
        int32_t running, idle;
        uint32_t expected;
    };
    // The results follow pending / (running + idle + 1), rounded down and kept between 1 and the
    // batch size: 300 / 8 gives 37, 5 / 8 gives 0 and is raised to 1, 100000 / 8 gives 12500 and
    // is cut to 128.
    for (const Case& c : {Case{300, 128, 4, 3, 37}, Case{5, 128, 4, 3, 1}, Case{100000, 128, 4, 3, 128},
                          Case{1, 128, 1, 0, 1}, Case{10, 128, 1, 0, 5}, Case{256, 128, 1, 0, 128}}) {
        EXPECT_EQ(Queue::BatchSizeFor(c.pending, c.batch_size, c.running, c.idle), c.expected) << c.pending;
    }
}

TEST(CheckQueue, WorkerCountFromParAndHardwareThreads)
{
    struct Case {
        int64_t par;
        int hardware;
        int32_t threads;
        int workers;
    };
    // One thread is taken off for the caller, which joins in: 20 gives 19. Zero and negative
    // values count from the hardware threads, so -2 on 8 gives 8 - 2 - 1 = 5. The worker count
    // then keeps within 0 and 15, turning 19 into 15 and -1 into 0.
    for (const Case& c : {Case{0, 8, 7, 7}, Case{-2, 8, 5, 5}, Case{20, 8, 19, 15}, Case{1, 8, 0, 0}, Case{-8, 8, -1, 0},
                          Case{0, 0, 0, 0}, Case{0, 1, 0, 0}, Case{std::numeric_limits<int64_t>::max(), 8, 2147483646, 15},
                          // A value past 32 bits saturates instead of wrapping to "auto".
                          Case{int64_t{1} << 32, 8, 2147483646, 15},
                          Case{std::numeric_limits<int64_t>::min(), 8, -2147483641, 0}}) {
        const int32_t threads{ScriptCheckThreadsFromPar(c.par, c.hardware)};
        EXPECT_EQ(threads, c.threads) << c.par << " " << c.hardware;
        EXPECT_EQ(ScriptCheckWorkerCount(threads), c.workers) << c.par << " " << c.hardware;
    }
}

TEST(CheckQueue, EverySessionRunsEachCheckOnce)
{
    for (const int workers : {0, 1, 4, MAX_SCRIPTCHECK_THREADS}) {
        // One queue serves all the sizes in turn, so state left over from one session would
        // disturb the next.
        Queue queue{128, workers};
        EXPECT_EQ(queue.HasWorkers(), workers > 0);
        // 127 and 129 lie on either side of the batch size, and 0 covers a session that is given
        // nothing.
        for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{127}, size_t{129}, size_t{5000}}) {
            Ledger ledger{n};
            {
                Session session{queue};
                AddAll(session, ledger, n);
                EXPECT_EQ(session.Finish(), std::nullopt);
            }
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(ledger.runs[i].load(), 1) << workers << " " << n << " " << i;
        }
    }
}

TEST(CheckQueue, WorkersAreNamedAndTheMasterJoinsIn)
{
    // Restored at the end, as this thread goes on to run other tests.
    const std::string own_name{util::CurrentThreadName()};
    util::StoreThreadName("master");
    {
        Queue queue{128, 0};
        Ledger ledger{300};
        Session session{queue};
        AddAll(session, ledger, 300);
        (void)session.Finish();
        EXPECT_EQ(ledger.threads, (std::set<std::string>{"master"}));
    }
    // Batches of one and a pause of 200 microseconds stretch the 400 checks to 80 ms of sleep in
    // all, which gives more than one thread time to take a share.
    Queue queue{1, 3};
    Ledger ledger{400};
    {
        Session session{queue};
        AddAll(session, ledger, 400, {}, 400, std::chrono::microseconds{200});
        (void)session.Finish();
    }
    // Scheduling decides who gets work, so a worker may be absent from the set, but no other name
    // may appear.
    for (const std::string& name : ledger.threads) {
        EXPECT_TRUE(name == "master" || name == "scriptch.0" || name == "scriptch.1" || name == "scriptch.2") << name;
    }
    EXPECT_GT(ledger.threads.size(), 1u);
    util::StoreThreadName(own_name);
}

TEST(CheckQueue, FirstFailureEndsTheSessionAndIsClearedAfter)
{
    for (const int workers : {0, 3}) {
        Queue queue{16, workers};
        constexpr size_t N{20000};
        Ledger ledger{N};
        {
            Session session{queue};
            // One Add, taken from the end first; the pause keeps the other
            // threads from finishing much while the failing batch runs.
            AddAll(session, ledger, N, {N - 5}, N, std::chrono::microseconds{20});
            // Index 19995 is among the last 16, the first batch taken from the end, so the failure
            // comes early.
            EXPECT_EQ(session.Finish(), std::optional<size_t>{N - 5});
        }
        size_t ran{0};
        for (size_t i = 0; i < N; ++i) ran += ledger.runs[i].load();
        // The remaining batches were dropped, not run.
        EXPECT_LT(ran, N / 2) << workers;
        // A new session on the same queue has to pass, or the failure would have outlived the
        // session it belongs to.
        Ledger next{100};
        Session session{queue};
        AddAll(session, next, 100);
        EXPECT_EQ(session.Finish(), std::nullopt) << workers;
    }
}

TEST(CheckQueue, OfSeveralFailuresOneIsReported)
{
    Queue queue{4, 4};
    Ledger ledger{1000};
    // Several threads may meet different failures at once. Which one is kept depends on timing, so
    // any of the three is accepted.
    const std::set<size_t> failing{10, 500, 990};
    Session session{queue};
    AddAll(session, ledger, 1000, failing);
    const std::optional<size_t> result{session.Finish()};
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(failing.count(*result));
}

TEST(CheckQueue, SessionEndedWithoutFinishWaitsForEveryCheck)
{
    Queue queue{2, 4};
    Ledger ledger{200};
    {
        // The destructor has to wait by itself here. The 200 checks sleep 60 ms in all, so many
        // are still pending when the scope ends, and they write to the ledger.
        Session session{queue};
        AddAll(session, ledger, 200, {}, 200, std::chrono::microseconds{300});
    }
    for (size_t i = 0; i < 200; ++i) ASSERT_EQ(ledger.runs[i].load(), 1) << i;
}

TEST(CheckQueue, SessionsOnOneQueueRunOneAtATime)
{
    Queue queue{128, 2};
    std::atomic<bool> second_open{false};
    std::thread other;
    {
        Session first{queue};
        other = std::thread{[&] {
            Session second{queue};
            second_open = true;
        }};
        // Gives the other thread time to reach its constructor. If it is slower than that, the
        // expectation still holds, so a loaded machine raises no false alarm.
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        EXPECT_FALSE(second_open.load());
    }
    // Has to stand outside the scope: the second session opens only once the first is gone, and
    // joining earlier would wait forever.
    other.join();
    EXPECT_TRUE(second_open.load());
}

TEST(CheckQueue, DestroyingAnIdleQueueIsPrompt)
{
    const auto start{std::chrono::steady_clock::now()};
    {
        Queue queue{128, MAX_SCRIPTCHECK_THREADS};
        // Leaves the workers time to start and go idle, so that destruction has to wake and end
        // them.
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{2});
}

TEST(ScriptCheck, VerifiesAnInputAndNamesAFailingOne)
{
    const test::P2wpkhSpend spend{3};
    SignatureCache cache{1 << 12};
    const script_verify_flags flags{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(CScriptCheck(spend.spent[i], spend.tx, cache, i, flags, false, &spend.txdata).Run(), std::nullopt);
    }
    // Claiming another amount changes the signature hash.
    CTxOut wrong{spend.spent[1]};
    wrong.nValue += 1;
    const std::optional<ScriptFailure> failure{CScriptCheck(wrong, spend.tx, cache, 1, flags, false, &spend.txdata).Run()};
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->first, SERR_EVAL_FALSE);
    EXPECT_EQ(failure->second, "input 1 of " + spend.tx.GetHash().ToHexString() + " (wtxid " +
                                   spend.tx.GetWitnessHash().ToHexString() + "), spending " +
                                   spend.tx.vin[1].prevout.hash.ToHexString() + ":1");
}

TEST(ScriptCheck, QueueReportsTheFailingInputOfABlock)
{
    // Two transactions, one input of each spending with a wrong amount.
    const test::P2wpkhSpend a{50, 1}, b{50, 2};
    SignatureCache cache{1 << 16};
    CCheckQueue<CScriptCheck> queue{128, 3};
    // Both wrong inputs fail, and thread timing decides which is reported, so the message is
    // looked up among the two.
    std::set<std::string> expected;
    // Declared after the spends and the cache, so it ends before the data its checks refer to goes
    // away.
    CheckQueueSession<CScriptCheck> session{queue};
    for (const test::P2wpkhSpend* spend : {&a, &b}) {
        std::vector<CScriptCheck> checks;
        for (uint32_t i = 0; i < 50; ++i) {
            CTxOut out{spend->spent[i]};
            if (i == 17) {
                out.nValue -= 1;
                expected.insert(strprintf("input 17 of %s (wtxid %s), spending %s:%i", spend->tx.GetHash().ToHexString(),
                                          spend->tx.GetWitnessHash().ToHexString(),
                                          spend->tx.vin[17].prevout.hash.ToHexString(), spend->tx.vin[17].prevout.n));
            }
            checks.emplace_back(out, spend->tx, cache, i, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS, true, &spend->txdata);
        }
        session.Add(std::move(checks));
    }
    const std::optional<ScriptFailure> failure{session.Finish()};
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->first, SERR_EVAL_FALSE);
    EXPECT_TRUE(expected.count(failure->second)) << failure->second;
}
