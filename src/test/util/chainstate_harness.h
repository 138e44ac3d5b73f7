#ifndef QUENDAL_TEST_UTIL_CHAINSTATE_HARNESS_H
#define QUENDAL_TEST_UTIL_CHAINSTATE_HARNESS_H

#include <chainparams.h>
#include <test/util/args_test_util.h>
#include <test/util/block_files.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <consensus/amount.h>
#include <primitives/block.h>
#include <primitives/transaction.h>

#include <memory>
#include <string>
#include <vector>

class CTxMemPool;
class ValidationSignals;

namespace test {

/** A chain state manager on the regression-test network (unless other
 *  parameters are given) over a scratch data directory: real block files and
 *  a block-tree database on disk. Options may be adjusted before Start(). */
class ChainstateManagerHarness
{
public:
    explicit ChainstateManagerHarness(const std::string& name, std::unique_ptr<const CChainParams> params = nullptr);
    ~ChainstateManagerHarness();

    const CChainParams& Params() const { return *m_params; }
    fs::path DataDir() const { return m_dir.path(); }
    /** Options for a manager over this directory, before Start() fills them. */
    ChainstateManagerOptions Options();
    /** Builds the manager from opts. */
    ChainstateManager& Start(ChainstateManagerOptions opts);
    ChainstateManager& Start() { return Start(Options()); }
    ChainstateManager& Manager() { return *m_chainman; }

    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    //! The block manager's prune target for Start(); 0 keeps every file.
    uint64_t prune_target_bytes{0};
    //! Small block files for Start(), so that few blocks fill one.
    bool fast_prune_files{false};

private:
    ScratchDirectory m_dir;
    std::unique_ptr<const CChainParams> m_params;
    std::unique_ptr<ChainstateManager> m_chainman;
};

/** Writes chainstate's coins cache to its database and hashes the whole
 *  UTXO set there (MuHash of the coins) together with the best block. */
uint256 UtxoSetHash(Chainstate& chainstate);

/** A solved block on the block prev_hash (at prev_height, with time
 *  prev_time) holding txs after a coinbase that pays the subsidy plus fees to
 *  an anyone-can-spend output. salt moves the timestamp, so that siblings differ. */
std::shared_ptr<CBlock> MineOn(const CChainParams& params, const uint256& prev_hash, int prev_height,
                               uint32_t prev_time, const std::vector<CMutableTransaction>& txs = {}, CAmount fees = 0,
                               uint32_t salt = 0);

/** An in-process regression-test chain in a scratch directory: the normal
 *  chain state over a coins database on disk, real block files, the genesis
 *  block processed. Blocks are mined with real proof of work and submitted
 *  through ProcessNewBlock; every coinbase pays an anyone-can-spend output. */
class TestChain
{
public:
    /** signals may be null; the block index is checked on every call by default.
     *  params replace the regression-test network's; a prune target prunes,
     *  over small block files. A mempool, which must outlive the chain, is
     *  kept in step with the blocks connected and disconnected. */
    explicit TestChain(const std::string& name, ValidationSignals* signals = nullptr, int32_t check_block_index = 1,
                       std::unique_ptr<const CChainParams> params = nullptr, uint64_t prune_target_bytes = 0,
                       CTxMemPool* mempool = nullptr);

    ChainstateManager& Manager() { return *m_chainman; }
    Chainstate& State() { return *m_chainstate; }
    const CChainParams& Params() const { return harness.Params(); }
    /** The active tip; takes cs_main. */
    CBlockIndex* Tip();
    /** The entry of hash (null when unknown); takes cs_main. */
    CBlockIndex* Lookup(const uint256& hash);

    /** A solved block on prev (the tip when null) holding txs after a
     *  coinbase that pays the subsidy plus fees. salt moves the timestamp,
     *  so that siblings differ. */
    std::shared_ptr<CBlock> Mine(const CBlockIndex* prev = nullptr, const std::vector<CMutableTransaction>& txs = {},
                                 CAmount fees = 0, uint32_t salt = 0) const;
    /** The same on a block not (yet) in the index: its hash, height and time. */
    std::shared_ptr<CBlock> MineOn(const uint256& prev_hash, int prev_height, uint32_t prev_time,
                                   const std::vector<CMutableTransaction>& txs = {}, CAmount fees = 0,
                                   uint32_t salt = 0) const;
    /** ProcessNewBlock with the block forced and its work taken as checked. */
    bool Process(const std::shared_ptr<const CBlock>& block);
    /** Mines and processes n blocks on the tip. */
    std::vector<std::shared_ptr<CBlock>> Extend(int n);

    /** Spends output 0 of block's coinbase into one anyone-can-spend output of its value less fee. */
    static CMutableTransaction SpendCoinbase(const CBlock& block, CAmount fee);

    uint256 UtxoHash() { return UtxoSetHash(*m_chainstate); }

    ChainstateManagerHarness harness;

private:
    ChainstateManager* m_chainman;
    Chainstate* m_chainstate;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_CHAINSTATE_HARNESS_H
