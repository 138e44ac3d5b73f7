/*
 * Assembles a regtest node inside the test process, mines on it and takes it apart again.
 * Construction goes from the scheduler thread through the signals and the pool to the chain, as
 * each part keeps a pointer to earlier ones; the chain interface comes last, over the filled
 * context. Mined blocks and submitted transactions go through the chain's own processing, and
 * their events reach subscribers by way of the scheduler thread.
 */
#include <test/util/test_node.h>

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <kernel/mempool_options.h>
#include <node/miner.h>
#include <policy/fees.h>
#include <test/util/mining.h>
#include <test/util/pool_entries.h>
#include <txmempool.h>
#include <util/scheduler.h>
#include <util/sync.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <thread>

namespace test {

TestNode::TestNode(const std::string& name, kernel::MemPoolOptions pool_opts, uint64_t prune_target_bytes)
{
    // Code that reads the process's network (addresses, messages) sees regtest too.
    SelectChainParams(ChainKind::REGTEST);
    node.scheduler = std::make_unique<CScheduler>();
    node.scheduler->m_service_thread = std::thread{[s = node.scheduler.get()] { s->ServeQueue(); }};
    node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));
    // Replaces whatever signals the caller set, so that pool events travel on this node's queue.
    pool_opts.signals = node.validation_signals.get();
    node.mempool = MakeTestPool(pool_opts);
    chain = std::make_unique<TestChain>(name, node.validation_signals.get(), /*check_block_index=*/1, nullptr,
                                        prune_target_bytes, node.mempool.get());
    // Borrowed from the test chain; given back before it goes.
    node.chainman.reset(&chain->Manager());
    node.shutdown_signal = &shutdown;
    // Possible only now, because the scratch directory belongs to the chain's harness. Paths
    // cached earlier are dropped, or lookups could still return the old directory.
    g_option_store.OverrideOption("-datadir", fs::PathToUtf8(chain->harness.DataDir()));
    g_option_store.ForgetCachedPaths();
    node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(chain->harness.DataDir() / "fee_estimates.dat",
                                                                 /*read_stale_estimates=*/false);
    node.validation_signals->RegisterValidationInterface(node.fee_estimator.get());
    node.chain_interface = interfaces::CreateChainInterface(node);
}

TestNode::~TestNode()
{
    // Delivers the queued events while the estimator and the chain still exist. The scheduler
    // thread must still be running here, since it is what empties the queue.
    SyncWithSignals();
    if (node.fee_estimator) node.validation_signals->RemoveSubscriber(node.fee_estimator.get());
    node.chain_interface.reset();
    // Undoes the constructor's override, so that code running later in the process is not pointed
    // at this node's scratch directory.
    g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.forced.erase("datadir"); });
    g_option_store.ForgetCachedPaths();
    (void)node.chainman.release();
    // The context's pointer was released just before, so the manager is destroyed once, by its
    // owner.
    chain.reset();
    // The scheduler thread stops before the signals and the pool that it serves go.
    node.scheduler->StopService();
    node.fee_estimator.reset();
    node.mempool.reset();
}

std::vector<std::shared_ptr<CBlock>> TestNode::MineBlocks(int n, const CScript& payee, bool take_pool)
{
    node::AssemblerOptions options;
    options.take_pool_transactions = take_pool;
    options.coinbase_payout_script = payee;
    // Coinbase scripts below height 17 are too short without it.
    options.coinbase_extra_zero_push = true;
    // Processing checks the block anyway.
    options.check_validity = false;
    std::vector<std::shared_ptr<CBlock>> blocks;
    for (int i{0}; i < n; ++i) {
        // Built inside the loop because each template extends the tip left by the previous block;
        // the pool is also read afresh each time.
        const auto block_template{node::BlockAssembler{chain->State(), node.mempool.get(), options}.CreateNewBlock()};
        auto block{std::make_shared<CBlock>(block_template->block)};
        // The root must be set before solving: the header hash covers it, so a later change would
        // void the proof of work.
        block->hashMerkleRoot = ComputeBlockMerkleRoot(*block);
        SolveHeader(*block, chain->Params().GetConsensus());
        // A rejected block marks the test as failed but does not stop the loop, and it is still
        // returned.
        EXPECT_TRUE(chain->Process(block));
        blocks.push_back(std::move(block));
    }
    return blocks;
}

MempoolAcceptResult TestNode::SubmitToPool(const CTransactionRef& tx)
{
    MutexLockScope lock{cs_main};
    return chain->Manager().ProcessTransaction(tx);
}

void TestNode::SyncWithSignals() { node.validation_signals->SyncWithValidationInterfaceQueue(); }

const CBlockIndex* TestNode::At(int height)
{
    // The lock covers the lookup only; once it returns, a reorganisation may take the block off
    // the active chain.
    MutexLockScope lock{cs_main};
    return chain->Manager().ActiveChain()[height];
}

} // namespace test
