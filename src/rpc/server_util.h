#ifndef QUENDAL_RPC_SERVER_UTIL_H
#define QUENDAL_RPC_SERVER_UTIL_H

// Accessors from a request's context to the node and its components. Each
// raises a fixed JSON error object when the context or component is missing,
// so that a command never touches a null component.

#include <interfaces/mining.h>
#include <node/context.h>

#include <any>
#include <optional>

class JSONRPCRequest;

/** The node context the request context points to; -32603 "Node context not found" otherwise. */
node::NodeContext& EnsureAnyNodeContext(const std::any& context);

AddrMan& EnsureAnyNodeAddrman(const std::any& context);
ArgsManager& EnsureAnyNodeArgs(const std::any& context);
BanMan& EnsureAnyNodeBanman(const std::any& context);
ChainstateManager& EnsureAnyNodeChainman(const std::any& context);
CBlockPolicyEstimator& EnsureAnyNodeFeeEstimator(const std::any& context);
CTxMemPool& EnsureAnyNodeMempool(const std::any& context);

ArgsManager& EnsureNodeArgs(const node::NodeContext& node);
BanMan& EnsureNodeBanman(const node::NodeContext& node);
ChainstateManager& EnsureNodeChainman(const node::NodeContext& node);
CConnman& EnsureNodeConnman(const node::NodeContext& node);
CTxMemPool& EnsureNodeMempool(const node::NodeContext& node);
interfaces::Mining& EnsureNodeMining(const node::NodeContext& node);
/** As Mining::waitForTipChange, in short steps that end the wait early,
 *  with the tip as it is, once request's client has gone. */
std::optional<interfaces::BlockRef> WaitForTipChangeWhileClientStays(interfaces::Mining& miner,
                                                                     const JSONRPCRequest& request,
                                                                     const uint256& current_tip, double timeout_ms);
PeerManager& EnsureNodePeerman(const node::NodeContext& node);

#endif // QUENDAL_RPC_SERVER_UTIL_H
