#ifndef QUENDAL_TEST_UTIL_RESTARTABLE_NODE_H
#define QUENDAL_TEST_UTIL_RESTARTABLE_NODE_H

#include <chainparams.h>
#include <kernel/blockmanager_opts.h>
#include <kernel/caches.h>
#include <node/chainstate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <test/util/args_test_util.h>
#include <test/util/block_files.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <consensus/amount.h>
#include <consensus/consensus.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test {

using ::COINBASE_MATURITY;

/** Cache budgets for tests: 1 MiB of coins database cache, 8 MiB of coins cache. */
kernel::CacheSizes TestCacheSizes();

/** The chain state of a node over one scratch data directory, started as the
 *  node's start-up loads it (a new chain state manager, LoadChainstate) and
 *  stopped as its shutdown does, any number of times. Regression-test
 *  parameters unless others are given. */
class RestartableNode
{
public:
    explicit RestartableNode(const std::string& name, std::unique_ptr<const CChainParams> params = nullptr);
    /** Over an existing data directory, which stays when the object goes. */
    RestartableNode(std::unique_ptr<const CChainParams> params, const fs::path& data_dir);
    ~RestartableNode();

    /** Builds a new manager over the directory (the old one is dropped
     *  unwritten) and runs LoadChainstate. wipe_block_index starts a reindex. */
    node::ChainstateLoadResult Load(const node::ChainstateLoadOptions& options = {}, bool wipe_block_index = false);
    node::ChainstateLoadResult Verify(const node::ChainstateLoadOptions& options = {});
    /** Load, Verify and best-chain activation, each expected to succeed. */
    void Start(const node::ChainstateLoadOptions& options = {});
    /** Writes every chain state and destroys the manager, as shutdown does. */
    void Stop();
    /** Destroys the manager without writing anything. */
    void Drop() { m_chainman.reset(); }
    /** Drops the manager and loads with params from now on. */
    void UseParams(std::unique_ptr<const CChainParams> params);

    ChainstateManager& Manager() { return *m_chainman; }
    Chainstate& State() { return m_chainman->GetActiveChainstate(); }
    const CChainParams& Params() const { return *m_params; }
    fs::path DataDir() const { return m_path; }
    /** The active tip, null for an empty chain; takes cs_main. */
    CBlockIndex* Tip();

    /** A solved block on the tip with txs (fees added to the coinbase). */
    std::shared_ptr<CBlock> MineNext(const std::vector<CMutableTransaction>& txs = {}, CAmount fees = 0);
    /** ProcessNewBlock with the block forced. */
    bool Process(const std::shared_ptr<const CBlock>& block);
    /** Mines and processes n empty blocks. */
    void Extend(int n);
    /** Extends the chain this object built from genesis to height; once
     *  coinbases mature each block spends one, so the UTXO set holds spends
     *  as well as coinbases. */
    void Grow(int height);
    /** Copies the closed coins database aside, or puts the copy back. */
    void SaveCoins();
    void RestoreCoins();

    //! The blocks Grow made, block i at height i + 1.
    std::vector<std::shared_ptr<CBlock>> grown;
    uint256 UtxoHash();

    //! Adjusts the manager's and the block manager's options before each Load.
    std::function<void(ChainstateManagerOptions&)> configure;
    std::function<void(kernel::BlockManagerOpts&)> configure_blocks;
    kernel::CacheSizes cache_sizes{TestCacheSizes()};
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;

private:
    std::unique_ptr<ScratchDirectory> m_scratch;
    fs::path m_path;
    std::unique_ptr<const CChainParams> m_params;
    std::unique_ptr<ChainstateManager> m_chainman;
};

/** Leaves the coins database in coins_dir as a write that stopped half-way
 *  does: no best block, and heads as its head blocks. */
void SetFlushHeads(const fs::path& coins_dir, const std::vector<uint256>& heads);
/** The head blocks of the closed coins database in coins_dir (empty when it is consistent). */
std::vector<uint256> ReadFlushHeads(const fs::path& coins_dir);
/** Sets the best block of the coins database in coins_dir. */
void SetCoinsBestBlock(const fs::path& coins_dir, const uint256& best);

} // namespace test

#endif // QUENDAL_TEST_UTIL_RESTARTABLE_NODE_H
