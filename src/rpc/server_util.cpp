/*
 * Fetches node components for RPC commands, raising a JSON error object when one is absent. The
 * functions that take std::any unwrap the node context first and then look up the component in it.
 * A further helper waits for a new chain tip while watching whether the client is still there.
 */
#include <rpc/server_util.h>

#include <interfaces/mining.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

// Takes owning and plain pointers alike.
template <typename Pointer>
auto& EnsurePresent(const Pointer& component, int code, const std::string& message)
{
    // Tests the pointer itself, so a null owning pointer and a null plain one raise alike. The
    // result refers to the component, not to the pointer, and is valid for as long as the
    // component lives.
    if (!component) throw MakeRPCErrorObject(code, message);
    return *component;
}

} // namespace

node::NodeContext& EnsureAnyNodeContext(const std::any& context)
{
    // The pointer form of any_cast gives null for an empty context or another type instead of
    // throwing. The context holds a NodeContext*, hence the two levels; a wrong type and a stored
    // null end in the same error.
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    return EnsurePresent(node ? *node : nullptr, RPC_INTERNAL_ERROR, "Node context not found");
}

AddrMan& EnsureAnyNodeAddrman(const std::any& context)
{
    return EnsurePresent(EnsureAnyNodeContext(context).addrman, RPC_CLIENT_P2P_DISABLED,
                         "Error: Address manager functionality missing or disabled");
}

ArgsManager& EnsureAnyNodeArgs(const std::any& context) { return EnsureNodeArgs(EnsureAnyNodeContext(context)); }

BanMan& EnsureAnyNodeBanman(const std::any& context) { return EnsureNodeBanman(EnsureAnyNodeContext(context)); }

ChainstateManager& EnsureAnyNodeChainman(const std::any& context)
{
    return EnsureNodeChainman(EnsureAnyNodeContext(context));
}

CBlockPolicyEstimator& EnsureAnyNodeFeeEstimator(const std::any& context)
{
    return EnsurePresent(EnsureAnyNodeContext(context).fee_estimator, RPC_INTERNAL_ERROR, "Fee estimation disabled");
}

CTxMemPool& EnsureAnyNodeMempool(const std::any& context) { return EnsureNodeMempool(EnsureAnyNodeContext(context)); }

ArgsManager& EnsureNodeArgs(const node::NodeContext& node)
{
    return EnsurePresent(node.args, RPC_INTERNAL_ERROR, "Node args not found");
}

BanMan& EnsureNodeBanman(const node::NodeContext& node)
{
    return EnsurePresent(node.banman, RPC_DATABASE_ERROR, "Error: Ban database not loaded");
}

ChainstateManager& EnsureNodeChainman(const node::NodeContext& node)
{
    return EnsurePresent(node.chainman, RPC_INTERNAL_ERROR, "Node chainman not found");
}

CConnman& EnsureNodeConnman(const node::NodeContext& node)
{
    return EnsurePresent(node.connman, RPC_CLIENT_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
}

CTxMemPool& EnsureNodeMempool(const node::NodeContext& node)
{
    return EnsurePresent(node.mempool, RPC_CLIENT_MEMPOOL_DISABLED, "Mempool disabled or instance not found");
}

interfaces::Mining& EnsureNodeMining(const node::NodeContext& node)
{
    return EnsurePresent(node.mining_interface, RPC_INTERNAL_ERROR, "Node miner not found");
}

std::optional<interfaces::BlockRef> WaitForTipChangeWhileClientStays(interfaces::Mining& miner,
                                                                     const JSONRPCRequest& request,
                                                                     const uint256& current_tip, double timeout_ms)
{
    // Often enough that a wait ends within a moment of its client going.
    constexpr double STEP_MS{200};
    const auto start{std::chrono::steady_clock::now()};
    while (true) {
        const double waited{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()};
        // Measured from the start and not summed over the steps, so delays between waits do not
        // lengthen the total; a late wake-up gives 0 and not a negative wait.
        const double left{std::max(timeout_ms - waited, 0.0)};
        const std::optional<interfaces::BlockRef> tip{
            miner.waitForTipChange(current_tip, request.client_gone ? std::min(left, STEP_MS) : left)};
        // With client_gone set and a timeout of 500 the waits are about 200, 200 and 100 ms; the
        // third starts with less than a step left and so is the last. The returned tip may still
        // equal current_tip, after a timeout or a lost client, so the caller has to compare the
        // hash.
        if (!tip || tip->hash != current_tip || request.ClientGone() || left <= STEP_MS) return tip;
    }
}

PeerManager& EnsureNodePeerman(const node::NodeContext& node)
{
    return EnsurePresent(node.peerman, RPC_CLIENT_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
}
