/*
 * Checks the accessors that fetch a node component for an RPC command, or throw a specific error
 * object when it is absent. One test passes a NodeContext with nothing set and expects each
 * accessor's own code and message; the other passes contexts that hold no usable node and expects
 * one common error. ErrorOf makes the thrown objects comparable.
 */
#include <common/args.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>

namespace {

// Takes std::function so that the different lambdas fit into one table of cases. A null result
// means that the call raised nothing.
UniValue ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const UniValue& error) {
        return error;
    }
    return {};
}

} // namespace

TEST(RpcServerUtil, AccessorsRaiseTheirErrorsForMissingComponents)
{
    node::NodeContext node;
    const std::any context{&node};
    // The "Any" accessors must first get the node out of the context, while the others take it
    // directly; both forms have to report a missing component in the same way.
    const std::pair<std::function<void()>, UniValue> cases[]{
        {[&] { EnsureAnyNodeAddrman(context); },
         MakeRPCErrorObject(RPC_CLIENT_P2P_DISABLED, "Error: Address manager functionality missing or disabled")},
        {[&] { EnsureAnyNodeArgs(context); }, MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Node args not found")},
        {[&] { EnsureAnyNodeBanman(context); }, MakeRPCErrorObject(RPC_DATABASE_ERROR, "Error: Ban database not loaded")},
        {[&] { EnsureAnyNodeChainman(context); }, MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Node chainman not found")},
        {[&] { EnsureAnyNodeFeeEstimator(context); }, MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Fee estimation disabled")},
        {[&] { EnsureAnyNodeMempool(context); },
         MakeRPCErrorObject(RPC_CLIENT_MEMPOOL_DISABLED, "Mempool disabled or instance not found")},
        {[&] { EnsureNodeMempool(node); },
         MakeRPCErrorObject(RPC_CLIENT_MEMPOOL_DISABLED, "Mempool disabled or instance not found")},
        {[&] { EnsureNodeConnman(node); },
         MakeRPCErrorObject(RPC_CLIENT_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled")},
        {[&] { EnsureNodePeerman(node); },
         MakeRPCErrorObject(RPC_CLIENT_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled")},
        {[&] { EnsureNodeMining(node); }, MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Node miner not found")},
        {[&] { EnsureNodeBanman(node); }, MakeRPCErrorObject(RPC_DATABASE_ERROR, "Error: Ban database not loaded")},
        {[&] { EnsureNodeChainman(node); }, MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Node chainman not found")},
        {[&] { EnsureNodeArgs(node); }, MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Node args not found")},
    };
    for (const auto& [call, error] : cases) EXPECT_EQ(ErrorOf(call).serialize(), error.serialize());

    node.args = &g_option_store;
    // Addresses are compared to show that the accessors return the very object the node points to,
    // not a copy.
    EXPECT_EQ(&EnsureAnyNodeArgs(context), &g_option_store);
    EXPECT_EQ(&EnsureNodeArgs(node), &g_option_store);
    EXPECT_EQ(&EnsureAnyNodeContext(context), &node);
}

TEST(RpcServerUtil, ContextWithoutNodeAnswersNodeContextNotFound)
{
    node::NodeContext node;
    // With args set, EnsureAnyNodeArgs could succeed on this node, so its failure below can only
    // come from the context.
    node.args = &g_option_store;
    const std::string not_found{MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Node context not found").serialize()};
    // Covers an empty context, a value of another type, a null pointer and a pointer to a const
    // node. The last fails because std::any matches the stored type exactly, and a pointer to
    // const is a different type.
    for (const std::any& context : {std::any{}, std::any{42}, std::any{static_cast<node::NodeContext*>(nullptr)},
                                    std::any{&std::as_const(node)}}) {
        EXPECT_EQ(ErrorOf([&] { EnsureAnyNodeContext(context); }).serialize(), not_found);
        EXPECT_EQ(ErrorOf([&] { EnsureAnyNodeArgs(context); }).serialize(), not_found);
        EXPECT_EQ(ErrorOf([&] { EnsureAnyNodeMempool(context); }).serialize(), not_found);
        EXPECT_EQ(ErrorOf([&] { EnsureAnyNodeAddrman(context); }).serialize(), not_found);
    }
}
