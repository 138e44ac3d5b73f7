#ifndef QUENDAL_NODE_CONTEXT_H
#define QUENDAL_NODE_CONTEXT_H

#include <functional>

class AddrMan;
class ArgsManager;
class BanMan;
class CBlockPolicyEstimator;
class CConnman;
class ChainstateManager;
class CTxMemPool;
class PeerManager;
namespace interfaces {
class Mining;
} // namespace interfaces

namespace node {

/** The node's components, as RPC handlers and REST reach them through the
 *  request context. Every component may be missing (null): the node runs
 *  without it, or it is not yet or no longer there. The pointers do not own:
 *  start-up creates the components and keeps them alive while the servers run. */
struct NodeContext {
    AddrMan* addrman{nullptr};
    ArgsManager* args{nullptr};
    BanMan* banman{nullptr};
    ChainstateManager* chainman{nullptr};
    CBlockPolicyEstimator* fee_estimator{nullptr};
    CTxMemPool* mempool{nullptr};
    CConnman* connman{nullptr};
    PeerManager* peerman{nullptr};
    interfaces::Mining* mining{nullptr};
    //! Asks the node to shut down; true when the request was taken.
    std::function<bool()> shutdown_request;
    //! Raises when long-running work should stop (the RPC interruption check).
    std::function<void()> rpc_interruption_point;
};

} // namespace node

#endif // QUENDAL_NODE_CONTEXT_H
