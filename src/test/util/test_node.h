#ifndef QUENDAL_TEST_UTIL_TEST_NODE_H
#define QUENDAL_TEST_UTIL_TEST_NODE_H

#include <interfaces/chain.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/chainstate_harness.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CBlockIndex;

namespace test {

/** An in-process regression-test node for tests of chain clients: a chain
 *  state on real block files and databases in a scratch directory (which is
 *  also the process's data directory while the node lives, so that indexes
 *  and the fee estimator put their files beside the chain's), a memory pool,
 *  the fee estimator, the scheduler thread and the validation signals, and
 *  the chain interface over them. One node per test; build and use it from
 *  the test's thread. */
class TestNode
{
public:
    /** A node over a scratch directory called name; the pool has pool_opts
     *  (their signals are the node's); a prune target prunes, over small
     *  block files. */
    explicit TestNode(const std::string& name, kernel::MemPoolOptions pool_opts = {}, uint64_t prune_target_bytes = 0);
    ~TestNode();
    TestNode(const TestNode&) = delete;
    TestNode& operator=(const TestNode&) = delete;

    /** Another chain interface over this node, e.g. for an index. */
    std::unique_ptr<interfaces::Chain> MakeChain() { return interfaces::CreateChainInterface(node); }
    interfaces::Chain& Chain() { return *node.chain_interface; }

    /** Mines n blocks on the tip, each with what the pool offers (when
     *  take_pool is set) and a coinbase paying the subsidy plus fees to payee. */
    std::vector<std::shared_ptr<CBlock>> MineBlocks(int n, const CScript& payee = CScript() << OP_TRUE,
                                                    bool take_pool = true);
    /** Offers tx to the pool as a peer's transaction would be. */
    MempoolAcceptResult SubmitToPool(const CTransactionRef& tx);
    /** Waits until every validation event queued so far was delivered. */
    void SyncWithSignals();
    /** The active chain's block at height (null outside it); takes cs_main. */
    const CBlockIndex* At(int height);

    util::SignalInterrupt shutdown;
    node::NodeContext node;
    std::unique_ptr<TestChain> chain;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_TEST_NODE_H
