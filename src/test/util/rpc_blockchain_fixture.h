#ifndef QUENDAL_TEST_UTIL_RPC_BLOCKCHAIN_FIXTURE_H
#define QUENDAL_TEST_UTIL_RPC_BLOCKCHAIN_FIXTURE_H

// A regression-test chain behind a command table, for the blockchain command tests.

#include <common/args.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/rpc_call.h>
#include <test/util/chainstate_harness.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace test {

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

    // The context does not own the harness's manager.
    void SetChainman(ChainstateManager* chainman) { SetUnowned(node.chainman, chainman); }

    UniValue Call(const std::string& method, const std::string& params = "[]") { return test::CallRpc(table, node, method, params); }
    /** The error object of a call, or null when it succeeds. */
    UniValue ErrorOf(const std::string& method, const std::string& params) { return test::RpcErrorOf(table, node, method, params); }

    test::TestChain chain{"rpc_blockchain"};
    node::NodeContext node;
    CRPCTable table;
    RpcDocCheck doc_check;
};

inline void ExpectError(const UniValue& error, int code, const std::string& message)
{
    EXPECT_EQ(error.at_key("code").AsInteger<int>(), code) << error.serialize();
    EXPECT_EQ(error.at_key("message").get_str(), message);
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_RPC_BLOCKCHAIN_FIXTURE_H
