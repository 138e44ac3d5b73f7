/*
 * Tests the bus that passes validation events to subscribers. Tip updates, connected and
 * disconnected blocks, mempool changes and flushes are queued and run later on the scheduler
 * thread, while ActiveTipChange, BlockChecked and NewPoWValidBlock run at once on the raising
 * thread. A recording subscriber notes event, number and thread and then calls a hook, through
 * which tests block, throw or change the subscriptions in the middle of a delivery. Gates make the
 * thread interleavings repeatable. Subscribers on the stack must be removed before they go out of
 * scope, since the bus does not own them.
 */
#include <validationinterface.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/mempool_entry.h>
#include <primitives/block.h>
#include <test/util/log_to_stderr.h>
#include <util/scheduler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// A thread-safe record of the events one subscriber saw.
class Recorder : public CValidationInterface
{
public:
    struct Seen {
        std::string event;
        int height;
        std::thread::id thread;
        // Leaves the thread out, so expected values can be written with an empty id and the thread
        // is checked separately.
        bool operator==(const Seen& other) const { return event == other.event && height == other.height; }
    };

    // Returns a copy made under the lock, so a test can walk it while the scheduler thread adds
    // more.
    std::vector<Seen> Events()
    {
        std::lock_guard lock{m_mutex};
        return m_seen;
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (const auto& seen : Events()) names.push_back(seen.event);
        return names;
    }

    //! Runs inside every callback, after the event is recorded.
    std::function<void()> m_hook;

protected:
    // The lock is released before the hook runs: a hook may wait at a gate, and the test must
    // still be able to read the events meanwhile. Since recording comes first, an event whose hook
    // throws is counted too. Events without a number keep -1.
    void Add(const std::string& event, int height = -1)
    {
        {
            std::lock_guard lock{m_mutex};
            m_seen.push_back({event, height, std::this_thread::get_id()});
        }
        if (m_hook) m_hook();
    }

    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex*, bool) override
    {
        // Reads the new tip without a check, so tests must pass one; the fork block is ignored and
        // may be null.
        Add("UpdatedBlockTip", new_tip->nHeight);
    }
    void ActiveTipChange(const CBlockIndex& new_tip, bool) override { Add("ActiveTipChange", new_tip.nHeight); }
    void TransactionAddedToMempool(const NewMempoolTransactionInfo&, uint64_t sequence) override
    {
        // The height field carries the mempool sequence number here.
        Add("TransactionAddedToMempool", static_cast<int>(sequence));
    }
    void TransactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason, uint64_t sequence) override
    {
        Add("TransactionRemovedFromMempool", static_cast<int>(sequence));
    }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>&,
                                            unsigned int height) override
    {
        Add("MempoolTransactionsRemovedForBlock", static_cast<int>(height));
    }
    void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>&,
                        const CBlockIndex* index) override
    {
        Add("BlockConnected", index->nHeight);
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
    {
        Add("BlockDisconnected", index->nHeight);
    }
    void ChainStateFlushed(const kernel::ChainstateRole&, const CBlockLocator& locator) override
    {
        // Records the number of hashes in the locator in place of a height.
        Add("ChainStateFlushed", static_cast<int>(locator.vHave.size()));
    }
    void BlockChecked(const std::shared_ptr<const CBlock>&, const BlockValidationState&) override
    {
        Add("BlockChecked");
    }
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>&) override
    {
        Add("NewPoWValidBlock", index->nHeight);
    }

private:
    // Guards m_seen only. The hook is read without it and so must be set before another thread can
    // raise events.
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// A one-way gate that a callback can wait at.
class Gate
{
public:
    void Open()
    {
        {
            // Changing the flag under the mutex closes the gap between a waiter's test of it and
            // its going to sleep; otherwise the notification could be missed.
            std::lock_guard lock{m_mutex};
            m_open = true;
        }
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock{m_mutex};
        // The predicate covers spurious wake-ups and also a gate opened before the wait, which
        // then returns at once.
        m_cv.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open{false};
};

// Block index entries with their own hashes, heights 0 to count - 1.
struct Entries {
    // Both vectors get their final size up front because the entries point into hashes; growing it
    // later would leave those pointers dangling. A copy of the struct would still point at the
    // original's hashes.
    explicit Entries(int count) : hashes(count), index(count)
    {
        for (int i = 0; i < count; ++i) {
            // Counts from 1 so that no entry has the all-zero hash; entry 1, for example, has the
            // hash made from 2. The hashes are distinct for up to 255 entries.
            hashes[i] = uint256{static_cast<uint8_t>(i + 1)};
            index[i].phashBlock = &hashes[i];
            index[i].nHeight = i;
        }
    }
    std::vector<uint256> hashes;
    std::vector<CBlockIndex> index;
};

// A bus over a serial task runner on a scheduler; the scheduler thread runs
// only when started.
class ValidationSignalsTest : public ::testing::Test
{
protected:
    ValidationSignalsTest() : m_signals{std::make_unique<SerialTaskRunner>(m_scheduler)} {}
    // Runs before the members are destroyed, so the service ends while the bus and the entries its
    // callbacks use still exist.
    ~ValidationSignalsTest() override { m_scheduler.StopService(); }

    // Separate from the constructor so that tests can queue events before a thread delivers them,
    // or run the queue themselves.
    void StartScheduler()
    {
        m_scheduler.m_service_thread = std::thread{[this] { m_scheduler.ServeQueue(); }};
    }

    // Declared before m_signals, whose task runner is built on it, and therefore destroyed after
    // it.
    CScheduler m_scheduler;
    ValidationSignals m_signals;
    Entries m_entries{8};
    std::shared_ptr<const CBlock> m_block{std::make_shared<const CBlock>()};
    CTransactionRef m_tx{MakeTransactionRef(CMutableTransaction{})};
};

// Raises each at-once event once.
void RaiseAtOnce(ValidationSignals& signals, const CBlockIndex& tip, const std::shared_ptr<const CBlock>& block)
{
    signals.ActiveTipChange(tip, false);
    signals.BlockChecked(block, BlockValidationState{});
    signals.NewPoWValidBlock(&tip, block);
}

TEST(ValidationInterface, SubscribersAreDestroyedThroughTheBase)
{
    static_assert(std::has_virtual_destructor_v<CValidationInterface>);
    struct Counted : CValidationInterface {
        explicit Counted(int& d) : destroyed{d} {}
        ~Counted() override { ++destroyed; }
        int& destroyed;
    };
    int destroyed{0};
    {
        // The owner is made from a base pointer on purpose: it deletes through the base, so the
        // count rises only if the destructor is virtual. make_shared would remember the derived
        // type and prove nothing.
        CValidationInterface* base{new Counted{destroyed}};
        std::shared_ptr<CValidationInterface> owner{base};
    }
    EXPECT_EQ(destroyed, 1);
}

TEST_F(ValidationSignalsTest, QueuedEventsArriveInRaisingOrderOnTheSchedulerThread)
{
    Recorder rec;
    m_signals.RegisterValidationInterface(&rec);
    StartScheduler();
    const auto& e{m_entries.index};
    const kernel::ChainstateRole role;

    m_signals.UpdatedBlockTip(&e[1], &e[0], true);
    m_signals.BlockConnected(role, m_block, &e[1]);
    m_signals.TransactionAddedToMempool(NewMempoolTransactionInfo{m_tx}, 7);
    m_signals.TransactionRemovedFromMempool(m_tx, MemPoolRemovalReason::EXPIRY, 8);
    m_signals.MempoolTransactionsRemovedForBlock({RemovedMempoolTransactionInfo{m_tx}}, 2);
    m_signals.BlockDisconnected(m_block, &e[1]);
    m_signals.ChainStateFlushed(role, CBlockLocator{{m_entries.hashes[1], m_entries.hashes[0]}});
    // Waits until the events raised above have been delivered; without it the record could be read
    // half filled.
    m_signals.SyncWithValidationInterfaceQueue();

    const std::vector<Recorder::Seen> expected{
        {"UpdatedBlockTip", 1, {}},
        {"BlockConnected", 1, {}},
        {"TransactionAddedToMempool", 7, {}},
        {"TransactionRemovedFromMempool", 8, {}},
        {"MempoolTransactionsRemovedForBlock", 2, {}},
        {"BlockDisconnected", 1, {}},
        {"ChainStateFlushed", 2, {}},
    };
    const auto seen{rec.Events()};
    EXPECT_EQ(seen, expected);
    for (const auto& s : seen) EXPECT_EQ(s.thread, m_scheduler.m_service_thread.get_id()) << s.event;
    EXPECT_EQ(m_signals.PendingCallbackCount(), 0u);
    // The recorder is a local and is destroyed before the fixture stops the scheduler, so it has
    // to be off the bus by then.
    m_signals.RemoveSubscriber(&rec);
}

TEST_F(ValidationSignalsTest, AtOnceEventsRunOnTheRaisingThreadWhileTheQueueWaits)
{
    Recorder rec;
    Gate entered, release;
    // Needs no atomic: the hook tests the thread id first, so only the scheduler thread gets as
    // far as the exchange.
    bool first{true};
    rec.m_hook = [&] {
        // Only the first queued event holds the scheduler thread.
        if (std::this_thread::get_id() == m_scheduler.m_service_thread.get_id() && std::exchange(first, false)) {
            entered.Open();
            release.Wait();
        }
    };
    m_signals.RegisterValidationInterface(&rec);
    StartScheduler();

    m_signals.UpdatedBlockTip(&m_entries.index[1], nullptr, false);
    // From here the scheduler thread is known to be inside the first callback. That event has left
    // the queue, so the pending count below is 1 for the second tip alone.
    entered.Wait();
    m_signals.UpdatedBlockTip(&m_entries.index[2], &m_entries.index[1], false);
    RaiseAtOnce(m_signals, m_entries.index[2], m_block);

    // The at-once events are already delivered, here; the second tip waits.
    EXPECT_EQ(m_signals.PendingCallbackCount(), 1u);
    const auto early{rec.Events()};
    // The first queued tip plus the three at-once events; index 0 ran on the scheduler thread and
    // is left out of the thread check.
    ASSERT_EQ(early.size(), 4u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(early[i].thread, std::this_thread::get_id());
    EXPECT_EQ(rec.Names(), (std::vector<std::string>{"UpdatedBlockTip", "ActiveTipChange", "BlockChecked",
                                                     "NewPoWValidBlock"}));

    // Must come before the sync, which would otherwise wait for a scheduler thread that is itself
    // waiting at the gate.
    release.Open();
    m_signals.SyncWithValidationInterfaceQueue();
    EXPECT_EQ(rec.Events().back(), (Recorder::Seen{"UpdatedBlockTip", 2, {}}));
    m_signals.RemoveSubscriber(&rec);
}

TEST_F(ValidationSignalsTest, QueuedEventReachesTheSubscribersRegisteredAtDelivery)
{
    Recorder removed, added;
    m_signals.RegisterValidationInterface(&removed);
    m_signals.UpdatedBlockTip(&m_entries.index[1], nullptr, false);
    m_signals.RemoveSubscriber(&removed);
    m_signals.RegisterValidationInterface(&added);
    EXPECT_EQ(m_signals.PendingCallbackCount(), 1u);

    // The scheduler was not started, so this call delivers the queue on the test's own thread.
    // Recipients are looked up now, not when the event was raised.
    m_signals.RunPendingCallbacks();
    EXPECT_TRUE(removed.Events().empty());
    EXPECT_EQ(added.Names(), std::vector<std::string>{"UpdatedBlockTip"});
    EXPECT_EQ(m_signals.PendingCallbackCount(), 0u);
    m_signals.RemoveAllSubscribers();
}

TEST_F(ValidationSignalsTest, RegisteringTwiceKeepsOneEntryInItsFirstPlace)
{
    std::vector<std::string> order;
    Recorder a, b;
    a.m_hook = [&] { order.push_back("a"); };
    b.m_hook = [&] { order.push_back("b"); };
    m_signals.RegisterValidationInterface(&a);
    m_signals.RegisterValidationInterface(&b);
    // Neither adds a second call nor moves the subscriber behind b, as the recorded order shows.
    m_signals.RegisterValidationInterface(&a);
    m_signals.ActiveTipChange(m_entries.index[1], false);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));

    // One removal undoes both registrations; removing again does nothing.
    m_signals.RemoveSubscriber(&a);
    m_signals.RemoveSubscriber(&a);
    order.clear();
    m_signals.ActiveTipChange(m_entries.index[1], false);
    EXPECT_EQ(order, std::vector<std::string>{"b"});
    m_signals.RemoveAllSubscribers();
    m_signals.ActiveTipChange(m_entries.index[1], false);
    EXPECT_EQ(order, std::vector<std::string>{"b"});
}

TEST_F(ValidationSignalsTest, CallbacksMayRemoveThemselvesAndAddOthers)
{
    Recorder leaver, after, newcomer;
    // Changes the subscriber list while the bus is walking it. It runs once, since the leaver is
    // gone by the second event, so the newcomer is registered a single time.
    leaver.m_hook = [&] {
        m_signals.RemoveSubscriber(&leaver);
        m_signals.RegisterValidationInterface(&newcomer);
    };
    m_signals.RegisterValidationInterface(&leaver);
    m_signals.RegisterValidationInterface(&after);

    m_signals.ActiveTipChange(m_entries.index[1], false);
    // The leaver finished its callback; the one after it and the newcomer,
    // appended during the delivery, still receive the event.
    EXPECT_EQ(leaver.Events().size(), 1u);
    EXPECT_EQ(after.Events().size(), 1u);
    EXPECT_EQ(newcomer.Events().size(), 1u);

    m_signals.ActiveTipChange(m_entries.index[2], false);
    EXPECT_EQ(leaver.Events().size(), 1u);
    EXPECT_EQ(after.Events().size(), 2u);
    EXPECT_EQ(newcomer.Events().size(), 2u);
    m_signals.RemoveAllSubscribers();
}

TEST_F(ValidationSignalsTest, ReRegisteredWhileHeldByADeliveryIsCalledTwice)
{
    Recorder rec;
    Gate entered, release;
    // Atomic because the hook runs on two threads. The exchange lets just the first call wait; if
    // the second did too, this thread would be stuck before it could open the gate.
    std::atomic<bool> hold{true};
    rec.m_hook = [&] {
        if (hold.exchange(false)) {
            entered.Open();
            release.Wait();
        }
    };
    m_signals.RegisterValidationInterface(&rec);
    std::thread first{[&] { m_signals.ActiveTipChange(m_entries.index[1], false); }};
    // Makes sure that the other thread is inside the callback, and so holds its entry, before the
    // subscriber is removed.
    entered.Wait();

    // The first delivery still holds the old entry, so it stays listed.
    m_signals.RemoveSubscriber(&rec);
    m_signals.RegisterValidationInterface(&rec);
    // Finds the old entry, still held by the other thread, as well as the new one, and calls the
    // same recorder through both.
    m_signals.ActiveTipChange(m_entries.index[2], false);
    release.Open();
    // After the join the first delivery is over and has let go of the old entry.
    first.join();

    int second_count{0};
    for (const auto& s : rec.Events()) second_count += s.height == 2;
    EXPECT_EQ(second_count, 2);

    // Once the first delivery let go, only the new entry is left.
    m_signals.ActiveTipChange(m_entries.index[3], false);
    int third_count{0};
    for (const auto& s : rec.Events()) third_count += s.height == 3;
    EXPECT_EQ(third_count, 1);
    m_signals.RemoveSubscriber(&rec);
}

TEST_F(ValidationSignalsTest, ThrowingSubscriberEndsTheDeliveryAndCanStillBeRemoved)
{
    Recorder thrower, after;
    // Throws after Add has recorded the event, so the thrower's count reaches 1 even though its
    // callback fails.
    thrower.m_hook = [] { throw std::runtime_error{"subscriber failed"}; };
    m_signals.RegisterValidationInterface(&thrower);
    m_signals.RegisterValidationInterface(&after);

    // The event is delivered on this thread, so the exception travels through the bus to the
    // caller, and the subscribers behind the thrower are not reached.
    EXPECT_THROW(m_signals.BlockChecked(m_block, BlockValidationState{}), std::runtime_error);
    EXPECT_TRUE(after.Events().empty());

    // The failed call gave its entry back: a removal frees it for good.
    m_signals.RemoveSubscriber(&thrower);
    m_signals.BlockChecked(m_block, BlockValidationState{});
    // Still 1 from the failed call, as the removed thrower did not see the second event.
    EXPECT_EQ(thrower.Events().size(), 1u);
    EXPECT_EQ(after.Events().size(), 1u);
    m_signals.RemoveAllSubscribers();
}

TEST_F(ValidationSignalsTest, BackPressureKeepsTheQueueShortAndSyncDrainsIt)
{
    Recorder slow;
    // Makes delivery slower than raising, so the queue would grow if nothing held the loop below
    // back.
    slow.m_hook = [] { std::this_thread::sleep_for(std::chrono::microseconds{200}); };
    m_signals.RegisterValidationInterface(&slow);
    StartScheduler();

    size_t most_pending{0};
    for (int i = 0; i < 60; ++i) {
        LimitValidationInterfaceQueue(m_signals);
        m_signals.UpdatedBlockTip(&m_entries.index[i % 8], nullptr, false);
        most_pending = std::max(most_pending, m_signals.PendingCallbackCount());
    }
    // The limit is applied before raising, so one event may come on top of it, hence the extra 1.
    EXPECT_LE(most_pending, MAX_PENDING_VALIDATION_CALLBACKS + 1);

    m_signals.SyncWithValidationInterfaceQueue();
    EXPECT_EQ(m_signals.PendingCallbackCount(), 0u);
    const auto seen{slow.Events()};
    ASSERT_EQ(seen.size(), 60u);
    // Heights repeat as 0 to 7, so event 10 must carry 2; a lost or reordered event would break
    // the pattern.
    for (int i = 0; i < 60; ++i) EXPECT_EQ(seen[i].height, i % 8);
    m_signals.RemoveSubscriber(&slow);
}

TEST_F(ValidationSignalsTest, SyncOnAnEmptyQueueReturns)
{
    StartScheduler();
    m_signals.SyncWithValidationInterfaceQueue();
    EXPECT_EQ(m_signals.PendingCallbackCount(), 0u);
}

TEST(ValidationSignals, DestroyingTheBusDropsQueuedEventsAndReleasesSubscribers)
{
    CScheduler scheduler;
    // Outlives the bus in the inner scope, since the queued events refer to these entries.
    Entries entries{2};
    auto rec{std::make_shared<Recorder>()};
    {
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        signals.AddSharedSubscriber(rec);
        // One reference is held here and one by the bus, so a count back at 1 shows that the bus
        // has let go.
        EXPECT_EQ(rec.use_count(), 2);
        signals.UpdatedBlockTip(&entries.index[1], nullptr, false);
        signals.UpdatedBlockTip(&entries.index[0], nullptr, false);
        EXPECT_EQ(signals.PendingCallbackCount(), 2u);
    }
    // The scheduler was never served, so an event found here could have come only from the
    // destruction of the bus.
    EXPECT_TRUE(rec->Events().empty());
    EXPECT_EQ(rec.use_count(), 1);
}

TEST(ValidationSignals, SharedSubscriberIsReleasedOnRemoval)
{
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    std::shared_ptr<CValidationInterface> rec{std::make_shared<Recorder>()};
    signals.AddSharedSubscriber(rec);
    signals.RemoveSharedSubscriber(rec);
    EXPECT_EQ(rec.use_count(), 1);
}

TEST(ValidationSignalsDeathTest, NullTaskRunnerIsAnInternalError)
{
    // The statement runs in a child process, and the pattern is matched against what that child
    // prints to stderr before it dies.
    EXPECT_DEATH(ValidationSignals{nullptr}, "task_runner");
}

// Log lines go to the process-wide logger, so they are checked in a child.
TEST(ValidationSignalsDeathTest, LogsEnqueueAndDeliveryLines)
{
    // Starts the child by running the test program afresh instead of continuing from a plain fork,
    // which matters once other threads have existed. The flag is global, so it is set back at the
    // end.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run{[] {
        StartLoggingToStderr();
        LoggerInstance().SwitchOnCategory("validation");
        CScheduler scheduler;
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        Entries entries{2};
        const auto tx{MakeTransactionRef(CMutableTransaction{})};
        signals.UpdatedBlockTip(&entries.index[1], nullptr, true);
        signals.ChainStateFlushed(kernel::ChainstateRole{}, CBlockLocator{});
        signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::CONFLICT, 1);
        signals.MempoolTransactionsRemovedForBlock({RemovedMempoolTransactionInfo{tx}}, 5);
        BlockValidationState state;
        state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txnmrklroot", "hashMerkleRoot mismatch");
        signals.BlockChecked(std::make_shared<const CBlock>(), state);
        // Delivers in the child without a scheduler thread, so the delivery lines follow the
        // enqueue lines in a fixed order. BlockChecked is not queued and therefore logs before
        // them.
        signals.RunPendingCallbacks();
        // Ends the child at once with status 0, the code expected below, and skips destructors and
        // exit handlers.
        std::_Exit(0);
    }};
    // Entry 1 has the hash made from 2, so this is the text the log shows for the tip.
    const std::string tip{uint256{uint8_t{2}}.ToHexString()};
    // The lines must appear in this order. The bracket that closes the log prefix stands directly
    // before the event name in the delivery lines, which tells them from the lines that begin with
    // Enqueuing.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
                "Enqueuing UpdatedBlockTip: new block hash=" + tip + " fork block hash=null \\(in IBD=1\\)\n"
                ".*Enqueuing ChainStateFlushed: block hash=null\n"
                ".*reason=conflict\n"
                ".*Enqueuing MempoolTransactionsRemovedForBlock: block height=5 txs removed=1\n"
                ".*BlockChecked: block hash=[0-9a-f]{64} state=bad-txnmrklroot, hashMerkleRoot mismatch\n"
                ".*\\] UpdatedBlockTip: new block hash=" + tip + " fork block hash=null \\(in IBD=1\\)\n"
                ".*\\] ChainStateFlushed: block hash=null\n");
    GTEST_FLAG_SET(death_test_style, "fast");
}

} // namespace
