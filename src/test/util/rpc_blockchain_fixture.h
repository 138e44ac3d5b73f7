#ifndef QUENDAL_TEST_UTIL_RPC_BLOCKCHAIN_FIXTURE_H
#define QUENDAL_TEST_UTIL_RPC_BLOCKCHAIN_FIXTURE_H

// A regression-test chain behind a command table, for the blockchain command tests.

#include <common/args.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/chainstate_harness.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace test {

inline UniValue Json(const std::string& text)
{
    UniValue v;
    EXPECT_TRUE(v.parse_json(text)) << text;
    return v;
}

// Turns on the result check against the documentation for one scope.
struct DocCheck {
    DocCheck() { g_option_store.OverrideOption("-rpcdoccheck", "1"); }
    ~DocCheck() { g_option_store.OverrideOption("-rpcdoccheck", "0"); }
};

/** A regression-test chain with a node context and a command table holding
 *  the core commands. */
class RpcBlockchain : public testing::Test
{
protected:
    void SetUp() override
    {
        if (InWarmup()) EndWarmup();
        SetChainman(&chain.Manager());
        node.warnings = std::make_unique<node::Warnings>();
        RegisterAllCoreRPCCommands(table);
    }
    void TearDown() override { SetChainman(nullptr); }

    void SetChainman(ChainstateManager* chainman) { SetChainmanOf(node, chainman); }
    // The context does not own the harness's manager.
    template <typename Context>
    static void SetChainmanOf(Context& context, ChainstateManager* chainman)
    {
        if constexpr (std::is_pointer_v<decltype(context.chainman)>) {
            context.chainman = chainman;
        } else {
            (void)context.chainman.release();
            context.chainman.reset(chainman);
        }
    }

    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = Json(params);
        request.context = &node;
        return table.Dispatch(request);
    }

    /** The error object of a call, or null when it succeeds. */
    UniValue ErrorOf(const std::string& method, const std::string& params)
    {
        try {
            Call(method, params);
        } catch (const UniValue& error) {
            return error;
        }
        return {};
    }

    test::TestChain chain{"rpc_blockchain"};
    node::NodeContext node;
    CRPCTable table;
    DocCheck doc_check;
};

inline void ExpectError(const UniValue& error, int code, const std::string& message)
{
    EXPECT_EQ(error.at_key("code").AsInteger<int>(), code) << error.serialize();
    EXPECT_EQ(error.at_key("message").get_str(), message);
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_RPC_BLOCKCHAIN_FIXTURE_H
