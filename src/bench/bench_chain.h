#ifndef QUENDAL_BENCH_BENCH_CHAIN_H
#define QUENDAL_BENCH_BENCH_CHAIN_H

#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <kernel/caches.h>
#include <kernel/notifications_interface.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <pow.h>
#include <primitives/block.h>
#include <script/script.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/scheduler.h>
#include <util/task_runner.h>
#include <validation.h>
#include <validationinterface.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace bench {

/** Runs each event at once on the raising thread. */
class ImmediateTaskRunner : public util::TaskRunnerInterface
{
public:
    void Post(std::function<void()> func) override { func(); }
    void RunPendingNow() override {}
    size_t PendingCount() override { return 0; }
};

/** A block on tip holding a coinbase that pays the subsidy to payee, then
 *  txs (paying no fees), solved on the regression-test network. */
inline std::shared_ptr<CBlock> BlockOn(const CBlockIndex& tip, const ChainstateManager& chainman,
                                       const CScript& payee = CScript() << OP_TRUE,
                                       const std::vector<CTransactionRef>& txs = {})
{
    const int height{tip.nHeight + 1};
    CMutableTransaction coinbase;
    // The height push needs a second push to reach the smallest coinbase script size.
    coinbase.vin.emplace_back(COutPoint{}, CScript() << height << std::vector<uint8_t>{0x51, 0x51});
    coinbase.vout.emplace_back(BlockSubsidyAtHeight(height, chainman.GetConsensus()), payee);
    auto block{std::make_shared<CBlock>()};
    block->nVersion = 4;
    block->hashPrevBlock = tip.GetBlockHash();
    block->nTime = tip.nTimestamp + 600;
    block->nBits = tip.nBits;
    block->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    block->vtx.insert(block->vtx.end(), txs.begin(), txs.end());
    BuildCoinbaseWitnessCommitment(*block, &tip, chainman);
    block->hashMerkleRoot = ComputeBlockMerkleRoot(*block);
    while (!CheckHeaderProofOfWork(*block, chainman.GetConsensus())) ++block->nNonce;
    return block;
}

/** A regression-test chain of `blocks` blocks (genesis included) in a
 *  scratch data directory, behind a node context with validation signals
 *  delivered at once (or, with queued_events, in order on a scheduler thread
 *  of its own, as on a running node) and a shutdown signal. Each coinbase
 *  pays payee(height). */
class BenchChain
{
public:
    using Payee = std::function<CScript(int height)>;

    explicit BenchChain(const std::string& name, int blocks, Payee payee = {}, bool queued_events = false)
        : m_dir{fs::temp_directory_path() / ("quendal_bench_" + name + "_" + std::to_string(::getpid()))},
          m_payee{std::move(payee)}
    {
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "blocks");
        SelectChainParams(ChainKind::REGTEST);
        g_option_store.OverrideOption("-datadir", fs::PathToUtf8(m_dir));
        g_option_store.ForgetCachedPaths();
        node.shutdown_signal = &m_shutdown;
        if (queued_events) {
            m_scheduler = std::make_unique<CScheduler>();
            m_scheduler->m_service_thread = std::thread([this] { m_scheduler->ServeQueue(); });
            node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*m_scheduler));
        } else {
            node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<ImmediateTaskRunner>());
        }
        node.chainman = std::make_unique<ChainstateManager>(
            m_interrupt,
            ChainstateManagerOptions{.chainparams = *m_params,
                                     .data_directory = m_dir,
                                     .check_block_index = 0,
                                     .kernel_notifications = m_notifications,
                                     .signals = node.validation_signals.get()},
            kernel::BlockManagerOpts{
                .chain_params = *m_params,
                .blocks_directory = m_dir / "blocks",
                .kernel_notifications = m_notifications,
                .tree_db_params = DBParams{.db_path = m_dir / "blocks" / "index", .cache_size_bytes = 2 << 20}});
        const kernel::CacheSizes sizes{.block_tree_db = 2 << 20, .coins_db = 8 << 20, .coins = 64 << 20};
        ChainstateManager& chainman{*node.chainman};
        BlockValidationState result;
        ok = node::LoadChainstate(chainman, sizes, {}).first == node::ChainstateLoadStatus::Success &&
             chainman.GetActiveChainstate().ActivateBestChain(result);
        for (int i{0}; ok && i < blocks - 1; ++i) ok = chainman.ProcessNewBlock(BlockOnTip(), true, true, nullptr);
    }
    ~BenchChain()
    {
        // Queued events point into the chain's entries.
        if (m_scheduler) node.validation_signals->SyncWithValidationInterfaceQueue();
        node.chainman.reset();
        if (m_scheduler) m_scheduler->StopService();
        node.validation_signals.reset();
        g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.forced.erase("datadir"); });
        g_option_store.ForgetCachedPaths();
        fs::remove_all(m_dir);
    }
    BenchChain(const BenchChain&) = delete;
    BenchChain& operator=(const BenchChain&) = delete;

    /** The active tip; takes cs_main. */
    const CBlockIndex& Tip()
    {
        MutexLockScope lock{cs_main};
        return *node.chainman->ActiveTip();
    }

    /** Mines a block on the tip and processes it; false when it is refused. */
    bool ConnectBlockOnTip() { return node.chainman->ProcessNewBlock(BlockOnTip(), true, true, nullptr); }

    node::NodeContext node;
    bool ok{false};

private:
    std::shared_ptr<CBlock> BlockOnTip()
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex& tip{*node.chainman->ActiveTip()};
        return BlockOn(tip, *node.chainman, m_payee ? m_payee(tip.nHeight + 1) : CScript() << OP_TRUE);
    }

    const fs::path m_dir;
    const Payee m_payee;
    const std::unique_ptr<const CChainParams> m_params{CChainParams::ForRegtest({})};
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    util::SignalInterrupt m_shutdown;
    std::unique_ptr<CScheduler> m_scheduler;
};

} // namespace bench

#endif // QUENDAL_BENCH_BENCH_CHAIN_H
