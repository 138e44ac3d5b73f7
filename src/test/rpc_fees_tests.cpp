/*
 * Runs the fee estimation commands against a small node context and compares their replies and
 * errors. The fixture lets a test add an estimator and a pool one at a time, so the behavior with
 * either one missing can be seen too. Calls go through a command table of the fixture's own, with
 * each reply checked against the documented result. Pool and estimator are owned by the fixture
 * and only lent to the node context, so the destructor has to take them back before the members
 * are destroyed.
 */
#include <rpc/fees.h>

#include <common/args.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <policy/fees.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/rpc_call.h>
#include <test/util/args_test_util.h>
#include <test/util/fee_history.h>
#include <txmempool.h>
#include <util/scheduler.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The context owns its pool on some trees and points at it on others.
using test::SetUnowned;

/** The fee commands over a node context with a pool whose events are
 *  served by a scheduler thread, and an estimator with a history. */
class RpcFees : public testing::Test
{
protected:
    RpcFees()
    {
        if (InWarmup()) EndWarmup();
        // Every reply is checked against the commands' documented results.
        g_option_store.OverrideOption("-rpcdoccheck", "1");
        m_scheduler.m_service_thread = std::thread([this] { m_scheduler.ServeQueue(); });
        AppendFeeRPCCommands(m_table);
    }
    // The context is made to forget the borrowed objects first, since they are members of this
    // fixture and must not be deleted a second time. The scheduler is stopped while it still
    // exists, because its thread runs on that member. The option is set back because the store is
    // shared by the process.
    ~RpcFees() override
    {
        SetUnowned(m_node.mempool, static_cast<CTxMemPool*>(nullptr));
        SetUnowned(m_node.fee_estimator, static_cast<CBlockPolicyEstimator*>(nullptr));
        (void)m_node.validation_signals.release();
        m_scheduler.StopService();
        g_option_store.OverrideOption("-rpcdoccheck", "0");
    }

    // A test may call this again to change the floor; the new pool then replaces the earlier one
    // in the context.
    void UsePool(FeeRate relay_floor)
    {
        kernel::MemPoolOptions opts;
        opts.signals = &m_signals;
        opts.relay_floor_feerate = relay_floor;
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(opts, error);
        SetUnowned(m_node.mempool, m_pool.get());
    }

    // With zero blocks the estimator exists but has no data to answer from. The validation signals
    // are handed to the context here and not in UsePool.
    void UseEstimator(unsigned int blocks)
    {
        m_estimator = std::make_unique<CBlockPolicyEstimator>(m_dir.path() / "fee_estimates.dat", false);
        uint32_t next{0};
        test::SimulateFeeHistory(*m_estimator, blocks, next);
        SetUnowned(m_node.fee_estimator, m_estimator.get());
        SetUnowned(m_node.validation_signals, &m_signals);
    }

    UniValue Call(const std::string& method, const std::string& params) { return test::CallRpc(m_table, m_node, method, params); }
    /** The error object of a call, or null when it succeeds. */
    UniValue ErrorOf(const std::string& method, const std::string& params) { return test::RpcErrorOf(m_table, m_node, method, params); }

    ScratchDirectory m_dir{"rpc_fees"};
    CScheduler m_scheduler;
    // The signals run their tasks on the scheduler, so they are declared after it and destroyed
    // before it. The pool below points at the signals and follows them for the same reason.
    ValidationSignals m_signals{std::make_unique<SerialTaskRunner>(m_scheduler)};
    std::unique_ptr<CTxMemPool> m_pool;
    std::unique_ptr<CBlockPolicyEstimator> m_estimator;
    node::NodeContext m_node;
    CRPCTable m_table;
};

void ExpectError(const UniValue& error, int code, const std::string& message)
{
    EXPECT_EQ(error.at_key("code").AsInteger<int>(), code) << error.serialize();
    EXPECT_EQ(error.at_key("message").get_str(), message);
}

} // namespace

TEST_F(RpcFees, MissingComponentsFailBeforeTheArguments)
{
    // The target 0 is itself invalid, so an answer about the missing component proves that this is
    // looked up before the target is checked.
    ExpectError(ErrorOf("estimatesmartfee", "[0]"), -32603, "Fee estimation disabled");
    ExpectError(ErrorOf("estimaterawfee", "[0]"), -32603, "Fee estimation disabled");
    UseEstimator(0);
    ExpectError(ErrorOf("estimatesmartfee", "[0]"), -33, "Mempool disabled or instance not found");
}

TEST_F(RpcFees, SmartFeeAnswersAtLeastThePoolAndRelayFloors)
{
    UseEstimator(0);
    UsePool(FeeRate{100, 1000});
    // A lack of data is reported inside a normal result, with no fee rate and blocks 0, and not as
    // an RPC error.
    EXPECT_EQ(Call("estimatesmartfee", "[6]").serialize(),
              R"({"errors":["Insufficient data or no feerate found"],"blocks":0})");

    UseEstimator(200);
    // The pool floor of 100 units per 1000 bytes is 0.00000100, far below these estimates, so it
    // does not show. A target of 1 is answered for 2 blocks, and the mode is read without regard
    // to case.
    EXPECT_EQ(Call("estimatesmartfee", "[2]").serialize(), R"({"feerate":0.00005000,"blocks":2})");
    EXPECT_EQ(Call("estimatesmartfee", "[1, \"CONSERVATIVE\"]").serialize(), R"({"feerate":0.00005000,"blocks":2})");
    EXPECT_EQ(Call("estimatesmartfee", "[12, \"Economical\"]").serialize(), R"({"feerate":0.00002000,"blocks":12})");
    // A relay floor above the estimate is what the caller sees.
    UsePool(FeeRate{30000, 1000});
    EXPECT_EQ(Call("estimatesmartfee", "[2]").serialize(), R"({"feerate":0.00030000,"blocks":2})");

    // The values just outside the accepted range of 1 to 1008.
    for (const char* target : {"[0]", "[1009]"}) {
        ExpectError(ErrorOf("estimatesmartfee", target), -8, "Invalid conf_target, must be between 1 and 1008");
    }
    for (const char* mode : {"[2, \"\"]", "[2, \"auto\"]"}) {
        ExpectError(ErrorOf("estimatesmartfee", mode), -8,
                    "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"");
    }
}

TEST_F(RpcFees, RawFeeReportsPassAndFailRanges)
{
    UseEstimator(200);
    const UniValue raw{Call("estimaterawfee", "[1]")};
    // The names are compared as an ordered list, so a change of order fails as well.
    ASSERT_EQ(raw.member_names(), (std::vector<std::string>{"short", "medium", "long"}));
    const UniValue& short_horizon{raw.at_key("short")};
    EXPECT_EQ(short_horizon.member_names(), (std::vector<std::string>{"feerate", "decay", "scale", "pass", "fail"}));
    EXPECT_EQ(short_horizon.at_key("feerate").raw_text(), "0.00005000");
    EXPECT_EQ(short_horizon.at_key("scale").AsInteger<int>(), 1);
    const UniValue& pass{short_horizon.at_key("pass")};
    EXPECT_EQ(pass.member_names(), (std::vector<std::string>{"startrange", "endrange", "withintarget",
                                                              "totalconfirmed", "inmempool", "leftmempool"}));
    // Counts come rounded to two decimals, range ends to whole units.
    for (const char* key : {"withintarget", "totalconfirmed"}) {
        const double value{pass.at_key(key).as_real()};
        // A value with two decimals is a whole number once multiplied by 100: 12.34 gives 1234,
        // 12.345 does not. The comparison tolerates the tiny error of binary fractions.
        EXPECT_DOUBLE_EQ(value * 100, std::round(value * 100)) << key;
    }
    EXPECT_EQ(pass.at_key("endrange").as_real(), std::round(pass.at_key("endrange").as_real()));

    // A horizon too short for the target is left out: target 1 has all three, 24 loses the short
    // one and 100 keeps just the long one.
    EXPECT_EQ(Call("estimaterawfee", "[24]").member_names(), (std::vector<std::string>{"medium", "long"}));
    EXPECT_EQ(Call("estimaterawfee", "[100, 1]").member_names(), (std::vector<std::string>{"long"}));
    // Thresholds run from 0 to 1. The call above passes with exactly 1, and these lie a hundredth
    // outside either end.
    for (const char* threshold : {"[6, -0.01]", "[6, 1.01]"}) {
        ExpectError(ErrorOf("estimaterawfee", threshold), -8, "Invalid threshold");
    }
}
