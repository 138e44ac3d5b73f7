/*
 * Checks the object returned by CreateDaemonInit: what it writes into the node context, how it
 * answers for the daemon, and that no second one can be made while the process's shutdown signal
 * exists. The fixture owns the context and clears the global g_shutdown around each test, since
 * creation asserts that it is unset.
 */
#include <interfaces/init.h>

#include <common/args.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <node/context.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// The start-up object creates the process's shutdown signal; each test
// starts without one and leaves none behind.
class DaemonInitTest : public ::testing::Test
{
protected:
    DaemonInitTest() { g_shutdown.reset(); }
    ~DaemonInitTest() override { g_shutdown.reset(); }

    std::unique_ptr<interfaces::Init> Create()
    {
        int exit_status{0};
        return interfaces::CreateDaemonInit(m_context, 0, nullptr, exit_status);
    }

    node::NodeContext m_context;
};

} // namespace

TEST_F(DaemonInitTest, SetsUpTheContextAndAnswersForTheDaemon)
{
    auto init = Create();
    EXPECT_EQ(m_context.init_interface, init.get());
    EXPECT_EQ(m_context.args, &g_option_store);
    ASSERT_TRUE(m_context.shutdown_signal);
    EXPECT_FALSE(m_context.shutdown_signal->IsRaised());
    // The stored callback must reach the same signal that the context points to: not raised before
    // the call, raised after it.
    EXPECT_TRUE(m_context.shutdown_request());
    EXPECT_TRUE(m_context.shutdown_signal->IsRaised());

    EXPECT_STREQ(init->executableName(), "quendald");
    EXPECT_FALSE(init->canListenInterprocess());
    EXPECT_EQ(init->interprocessInterface(), nullptr);
    EXPECT_EQ(init->makeEchoInterface()->reply("ping"), "ping");
    auto node = init->makeNodeInterface();
    EXPECT_EQ(node->nodeContext(), &m_context);
    try {
        init->makeLegacyMiningInterface();
        FAIL() << "the old mining interface was offered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Old mining interface (@2) not supported. Please update your client!");
    }
}

TEST_F(DaemonInitTest, OneStartUpObjectPerProcess)
{
    auto init = Create();
    node::NodeContext second;
    int exit_status{0};
    // The call runs in a child process, which dies on the assertion even though the context is a
    // new one.
    EXPECT_DEATH(interfaces::CreateDaemonInit(second, 0, nullptr, exit_status), "!g_shutdown");
}
