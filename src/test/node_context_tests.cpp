/*
 * Checks the life of a node context: empty when built, tied to the process-wide shutdown signal by
 * InitContext, and torn down under rules of its own. InitContext has to run before
 * shutdown_request is used, and it stops the process if g_shutdown is already set. The tip test
 * joins the parts: a request made in one thread must reach a waiter blocked on the notifications'
 * condition variable in another.
 */
#include <node/context.h>

#include <common/args.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

namespace {

// InitContext creates the process-wide signal; each test starts and ends without it.
class NodeContextTest : public ::testing::Test
{
protected:
    NodeContextTest() { g_shutdown.reset(); }
    ~NodeContextTest() override { g_shutdown.reset(); }
};

TEST_F(NodeContextTest, FreshContextIsEmpty)
{
    node::NodeContext node;
    EXPECT_FALSE(node.kernel_context || node.key_context || node.chainman || node.chain_interface ||
                 node.mining_interface || node.scheduler || node.notifications || node.validation_signals ||
                 node.warnings);
    EXPECT_FALSE(node.args || node.shutdown_signal || node.init_interface || node.wallet_loader || node.mempool);
    EXPECT_FALSE(node.shutdown_request);
    EXPECT_TRUE(node.active_indexes.empty() && node.chain_client_list.empty());
    EXPECT_EQ(node.exit_code.load(), 0);
    EXPECT_FALSE(node.init_load_thread.joinable());
    node.rpc_interrupt_check(); // does nothing, and does not throw
    EXPECT_FALSE(g_shutdown.has_value());
}

TEST_F(NodeContextTest, InitContextWiresTheShutdownSignal)
{
    node::NodeContext node;
    node::InitContext(node);
    ASSERT_TRUE(g_shutdown.has_value());
    EXPECT_EQ(node.args, &g_option_store);
    EXPECT_EQ(node.shutdown_signal, &*g_shutdown);
    EXPECT_FALSE(g_shutdown->IsRaised());
    // The request raises the signal and returns true to report that it did.
    EXPECT_TRUE(node.shutdown_request());
    EXPECT_TRUE(g_shutdown->IsRaised());
}

TEST_F(NodeContextTest, SecondInitContextStops)
{
    node::NodeContext first;
    node::InitContext(first);
    node::NodeContext second;
    // A death test runs its statement in a child process, so the abort leaves this process and its
    // signal as they were.
    EXPECT_DEATH(node::InitContext(second), "!g_shutdown");
}

// Nothing but a shutdown request may end the wait for a first tip that never comes.
TEST_F(NodeContextTest, ShutdownRequestWakesTipWaiters)
{
    node::NodeContext node;
    node::InitContext(node);
    // Must come before the notifications, which are built from *node.warnings.
    node.warnings = std::make_unique<node::Warnings>();
    node.notifications =
        std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_code, *node.warnings);
    auto waiter = std::async(std::launch::async, [&] {
        MutexLockScope lock{node.notifications->m_tip_block_mutex};
        // No deadline: only a notification can end this wait.
        node.notifications->m_tip_changed.wait(
            lock, [&] { return node.notifications->LastTipHash().has_value() || g_shutdown->IsRaised(); });
        // True when the wait ended without a tip, that is, through the shutdown request.
        return !node.notifications->LastTipHash().has_value();
    });
    // Gives the waiter time to block. Should it come late, the raised signal already satisfies its
    // predicate and it does not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    std::thread requester{[&] { node.shutdown_request(); }};
    requester.join();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds{1}), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST_F(NodeContextTest, ContextWithRunningInitLoadThreadTerminates)
{
    // Destroying a std::thread that is still joinable calls std::terminate, so the thread must be
    // joined before its context goes away.
    EXPECT_DEATH(
        {
            node::NodeContext node;
            node.init_load_thread = std::thread{[] { std::this_thread::sleep_for(std::chrono::seconds{5}); }};
        },
        "");
}

} // namespace
