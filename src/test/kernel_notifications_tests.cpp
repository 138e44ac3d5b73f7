/*
 * Drives KernelNotifications as a validation engine would and checks its effects on the rest of
 * the node. One fixture supplies a countable shutdown request, an exit code, a warnings registry
 * and a tip, all shared with the notifications object, so a test calls a notification and then
 * reads these back. User interface signals are observed through connected slots, and waiting
 * threads show that tip and chainstate changes wake their waiters. The last test covers how the
 * stop height is read from the command-line option.
 */
#include <node/kernel_notifications.h>

#include <chain.h>
#include <common/args.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <test/util/args_test_util.h>
#include <test/util/log_to_stderr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using node::KernelNotifications;

// The node's side of the notifications: a counted shutdown request, the
// exit status and the warnings registry.
class KernelNotificationsTest : public ::testing::Test
{
protected:
    // A block index refers to its hash by pointer, so the hash has to be a fixture member that
    // lives as long as the tip. All members are already constructed when this body runs.
    KernelNotificationsTest()
    {
        m_hash = uint256{uint8_t{9}};
        m_tip.phashBlock = &m_hash;
    }

    // Sends the shared tip at the given height and tells whether the answer was an interrupt. The
    // call is a full notification: it also records the tip and signals the interface, which other
    // tests rely on.
    bool Interrupts(KernelNotifications& n, int height)
    {
        m_tip.nHeight = height;
        return std::holds_alternative<kernel::Interrupted>(n.blockTip(SynchronizationState::POST_INIT, m_tip, 0.5));
    }

    int m_requests{0};
    bool m_request_delivered{true};
    // Counts the request even when m_request_delivered makes it report failure.
    std::function<bool()> m_shutdown_request{[this] { ++m_requests; return m_request_delivered; }};
    std::atomic<int> m_exit_code{0};
    node::Warnings m_warnings;
    // Declared after the request, exit code and warnings because members are built in declaration
    // order and destroyed in reverse, so those three exist for its whole life.
    KernelNotifications m_notifications{m_shutdown_request, m_exit_code, m_warnings};
    uint256 m_hash;
    CBlockIndex m_tip;
};

// An interrupt and a shutdown request must come together or not at all. Any value but 0 is
// compared as it stands: with -1, even height 0 is at or above the stop height.
TEST_F(KernelNotificationsTest, StopHeightInterruptsAtOrAboveIt)
{
    struct Case {
        int stop_height;
        int tip_height;
        bool interrupts;
    };
    const Case cases[]{
        {0, 0, false},   {0, 1'000'000, false}, // 0 never stops
        {5, 4, false},   {5, 5, true},          {5, 6, true},
        {-1, 0, true},   {-7, 3, true}, // every height is at least a negative one
    };
    for (const auto& c : cases) {
        m_requests = 0;
        m_notifications.m_stop_height = c.stop_height;
        EXPECT_EQ(Interrupts(m_notifications, c.tip_height), c.interrupts) << c.stop_height << " " << c.tip_height;
        EXPECT_EQ(m_requests, c.interrupts ? 1 : 0);
    }
    // Once reached, every further tip at or above it asks again.
    m_notifications.m_stop_height = 5;
    m_requests = 0;
    EXPECT_TRUE(Interrupts(m_notifications, 5));
    EXPECT_TRUE(Interrupts(m_notifications, 6));
    EXPECT_EQ(m_requests, 2);
    // Stopping at a chosen height is a normal end, so the exit code stays at success.
    EXPECT_EQ(m_exit_code.load(), 0);
}

TEST_F(KernelNotificationsTest, FailedShutdownRequestAtStopHeightStillInterrupts)
{
    // In this style the child process starts the test binary again and runs this test from the
    // beginning, so the two settings below take effect there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_request_delivered = false;
    m_notifications.m_stop_height = 1;
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            std::_Exit(Interrupts(m_notifications, 1) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "\\[error\\] Failed to send shutdown signal after reaching stop height\n");
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST_F(KernelNotificationsTest, BlockTipRecordsTheTipWakesWaitersAndTellsTheInterface)
{
    {
        // The tip hash and its condition variable are guarded by this mutex, so it is held for
        // reads even before other threads exist.
        MutexLockScope lock{m_notifications.m_tip_block_mutex};
        EXPECT_FALSE(m_notifications.LastTipHash().has_value());
    }
    std::vector<std::pair<const CBlockIndex*, double>> shown;
    // The signals are process-wide while the slot captures local variables; the scoped connection
    // removes the slot before they go out of scope.
    boost::signals2::scoped_connection slot{NodeUiSignals::ConnectNotifyBlockTip(
        [&](SynchronizationState state, const CBlockIndex& tip, double progress) {
            EXPECT_EQ(state, SynchronizationState::POST_INIT);
            shown.emplace_back(&tip, progress);
        })};

    std::optional<uint256> woken_with;
    std::thread waiter{[&] {
        std::unique_lock lock{m_notifications.m_tip_block_mutex};
        // The predicate is checked under the lock before sleeping, so a tip that arrives before
        // the wait begins is not missed.
        m_notifications.m_tip_changed.wait(lock, [&] { return m_notifications.LastTipHash().has_value(); });
        woken_with = m_notifications.LastTipHash();
    }};
    // Gives the waiter time to block, so that a real wake-up is usually exercised. The result does
    // not depend on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_FALSE(Interrupts(m_notifications, 3));
    // Joining makes the waiter's write to woken_with visible here, so it can be read without the
    // lock.
    waiter.join();

    EXPECT_EQ(woken_with, m_hash);
    ASSERT_EQ(shown.size(), 1u);
    // Compares addresses: the slot gets the caller's own block index, not a copy.
    EXPECT_EQ(shown[0].first, &m_tip);
    EXPECT_EQ(shown[0].second, 0.5);
}

// The loaded mark and the tip hash are separate states: marking as loaded again keeps the hash,
// while marking as not loaded resets both.
TEST_F(KernelNotificationsTest, MarkingTheChainstateWakesWaitersAndClearingForgetsTheTip)
{
    bool woken_loaded{false};
    std::thread waiter{[&] {
        std::unique_lock lock{m_notifications.m_tip_block_mutex};
        m_notifications.m_tip_changed.wait(lock, [&] { return m_notifications.ChainstateLoaded(); });
        woken_loaded = true;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    m_notifications.MarkChainstateLoaded(true);
    waiter.join();
    EXPECT_TRUE(woken_loaded);

    EXPECT_FALSE(Interrupts(m_notifications, 3));
    m_notifications.MarkChainstateLoaded(true);
    {
        MutexLockScope lock{m_notifications.m_tip_block_mutex};
        EXPECT_EQ(m_notifications.LastTipHash(), m_hash);
    }
    m_notifications.MarkChainstateLoaded(false);
    MutexLockScope lock{m_notifications.m_tip_block_mutex};
    EXPECT_FALSE(m_notifications.ChainstateLoaded());
    EXPECT_FALSE(m_notifications.LastTipHash().has_value());
}

TEST_F(KernelNotificationsTest, HeaderAndProgressReportsReachTheInterface)
{
    std::vector<std::string> seen;
    boost::signals2::scoped_connection header{NodeUiSignals::ConnectNotifyHeaderTip(
        [&](SynchronizationState state, int64_t height, int64_t time, bool presync) {
            seen.push_back(strprintf("header %d %d %d %d", static_cast<int>(state), height, time, presync));
        })};
    boost::signals2::scoped_connection progress{NodeUiSignals::ConnectProgressUpdate(
        [&](const std::string& title, int percent, bool resume) {
            seen.push_back(strprintf("progress %s %d %d", title, percent, resume));
        })};
    // The height is beyond the signed 32-bit range, so a narrowing on the way to the slot would
    // change the printed number.
    m_notifications.headerTipUpdated(SynchronizationState::INIT_DOWNLOAD, 4'000'000'000, 1'700'000'000, true);
    m_notifications.progressUpdated(bilingual_str{"Verifying blocks…", "Blöcke prüfen…"}, 42, false);
    // Progress carries the translated title.
    EXPECT_EQ(seen, (std::vector<std::string>{"header 1 4000000000 1700000000 1", "progress Blöcke prüfen… 42 0"}));
}

TEST_F(KernelNotificationsTest, NewWarningRunsTheAlertOnceUntilCleared)
{
    std::vector<std::string> alerts;
    m_notifications.m_alert_notify = [&](const std::string& message) { alerts.push_back(message); };
    const bilingual_str first{"Unknown new rules activated", "Neue Regeln aktiv"};
    const auto id{kernel::KernelWarning::UNKNOWN_NEW_RULES_ACTIVATED};

    m_notifications.warningRaised(id, first);
    // The same id is already active, so this call neither replaces the text nor alerts again. The
    // alert gets the untranslated text.
    m_notifications.warningRaised(id, bilingual_str{"second text", "second text"});
    EXPECT_EQ(alerts, std::vector<std::string>{"Unknown new rules activated"});
    EXPECT_EQ(m_warnings.ActiveMessages(), std::vector<bilingual_str>{first});

    m_notifications.warningCleared(id);
    EXPECT_TRUE(m_warnings.ActiveMessages().empty());
    m_notifications.warningRaised(id, first);
    // Clearing the id makes it new again, hence a second alert.
    EXPECT_EQ(alerts.size(), 2u);

    // Without a command a warning is still registered.
    m_notifications.m_alert_notify = nullptr;
    m_notifications.warningRaised(kernel::KernelWarning::LARGE_WORK_INVALID_CHAIN, first);
    // The re-raised first warning and this one, which have different ids.
    EXPECT_EQ(m_warnings.ActiveMessages().size(), 2u);
}

// Both failures set exit code 1, show a message box and register a warning. A failed flush
// requests shutdown regardless of the setting; a fatal error does so only when
// m_abort_requests_shutdown is set.
TEST_F(KernelNotificationsTest, FailuresAbortTheNodeAndRequestShutdownAsConfigured)
{
    std::vector<std::string> boxes;
    boost::signals2::scoped_connection slot{NodeUiSignals::ConnectThreadSafeMessageBox(
        [&](const bilingual_str& message, unsigned int) { boxes.push_back(message.source_text); return true; })};
    const std::string prefix{"A fatal internal error occurred, see debug.log for details: "};
    struct Case {
        bool flush; // flushFailed, else fatalErrorOccurred
        bool abort_requests_shutdown;
        int requests;
    };
    for (const Case c : {Case{true, true, 1}, Case{true, false, 1}, Case{false, true, 1}, Case{false, false, 0}}) {
        // Counter, exit code, boxes and warning are reset for each row, so leftovers of the
        // previous one cannot satisfy the checks.
        m_requests = 0;
        m_exit_code = 0;
        boxes.clear();
        m_warnings.Clear(node::Warning::FatalInternalError);
        m_notifications.m_abort_requests_shutdown = c.abort_requests_shutdown;
        const bilingual_str message{BilingualFromString("Disk space is too low!")};
        c.flush ? m_notifications.flushFailed(message) : m_notifications.fatalErrorOccurred(message);

        EXPECT_EQ(m_requests, c.requests) << c.flush << c.abort_requests_shutdown;
        EXPECT_EQ(m_exit_code.load(), 1);
        // The box adds the prefix, while the registered warning keeps the bare message.
        EXPECT_EQ(boxes, std::vector<std::string>{prefix + "Disk space is too low!"});
        EXPECT_EQ(m_warnings.ActiveMessages(), std::vector<bilingual_str>{message});
    }
}

TEST(KernelNotifications, StopHeightComesFromTheOption)
{
    std::function<bool()> request{[] { return true; }};
    std::atomic<int> exit_code{0};
    node::Warnings warnings;
    struct Case {
        std::vector<std::string> words;
        int32_t stop_height;
    };
    const Case cases[]{
        {{}, 0},
        {{"-stopatheight=120"}, 120},
        {{"-stopatheight=-3"}, -3},
        {{"-stopatheight=99999999999"}, 2'147'483'647}, // saturates instead of wrapping
    };
    for (const auto& c : cases) {
        // A new ArgsManager for each row keeps an earlier value from leaking in; the first row
        // gives no option and must leave the stop height at 0.
        ArgsManager args;
        args.AddArg("-stopatheight", "", ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
        ASSERT_EQ(ParseWords(args, c.words), "");
        KernelNotifications notifications{request, exit_code, warnings};
        node::ApplyArgsManOptions(args, notifications);
        EXPECT_EQ(notifications.m_stop_height, c.stop_height);
    }
}

} // namespace
