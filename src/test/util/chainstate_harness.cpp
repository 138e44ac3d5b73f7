#include <test/util/chainstate_harness.h>

#include <consensus/validation.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <kernel/blockmanager_opts.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/mining.h>

#include <gtest/gtest.h>

namespace test {

ChainstateManagerHarness::ChainstateManagerHarness(const std::string& name, std::unique_ptr<const CChainParams> params)
    : m_dir{name}, m_params{params ? std::move(params) : CChainParams::ForRegtest({})}
{
    fs::create_directories(m_dir.path() / "blocks");
}

ChainstateManagerHarness::~ChainstateManagerHarness() = default;

ChainstateManagerOptions ChainstateManagerHarness::Options()
{
    return ChainstateManagerOptions{
        .chainparams = *m_params,
        .data_directory = m_dir.path(),
        .kernel_notifications = notifications,
    };
}

ChainstateManager& ChainstateManagerHarness::Start(ChainstateManagerOptions opts)
{
    m_chainman.reset();
    const fs::path blocks{m_dir.path() / "blocks"};
    m_chainman = std::make_unique<ChainstateManager>(
        interrupt, std::move(opts),
        kernel::BlockManagerOpts{
            .chain_params = *m_params,
            .prune_target_bytes = prune_target_bytes,
            .fast_prune_files = fast_prune_files,
            .blocks_directory = blocks,
            .kernel_notifications = notifications,
            .tree_db_params = DBParams{.db_path = blocks / "index", .cache_size_bytes = 1 << 20},
        });
    return *m_chainman;
}

uint256 UtxoSetHash(Chainstate& chainstate)
{
    MutexLockScope lock{cs_main};
    chainstate.CoinsTip().Flush();
    MuHash3072 set;
    auto cursor{chainstate.CoinsDB().Cursor()};
    for (; cursor->Valid(); cursor->Next()) {
        COutPoint key;
        Coin coin;
        EXPECT_TRUE(cursor->GetKey(key) && cursor->GetValue(coin));
        DataStream s;
        s << key << static_cast<uint32_t>(coin.nHeight * 2 + coin.fCoinBase) << coin.out;
        set.AddElement(std::span{UCharCast(s.data()), s.size()});
    }
    uint256 digest;
    set.FinalDigest(std::span<unsigned char, 32>{digest.data(), 32});
    HashWriter w;
    w << digest << chainstate.CoinsDB().GetBestBlock();
    return w.GetHash();
}

TestChain::TestChain(const std::string& name, ValidationSignals* signals, int32_t check_block_index,
                     std::unique_ptr<const CChainParams> params, uint64_t prune_target_bytes, CTxMemPool* mempool)
    : harness{name, std::move(params)}
{
    harness.prune_target_bytes = prune_target_bytes;
    harness.fast_prune_files = prune_target_bytes != 0;
    ChainstateManagerOptions opts{harness.Options()};
    opts.signals = signals;
    opts.check_block_index = check_block_index;
    m_chainman = &harness.Start(std::move(opts));
    m_chainstate = &m_chainman->InitializeChainstate(mempool);
    {
        MutexLockScope lock{cs_main};
        m_chainstate->InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        m_chainstate->InitCoinsCache(8 << 20);
    }
    EXPECT_TRUE(Process(std::make_shared<CBlock>(Params().GenesisBlock())));
}

CBlockIndex* TestChain::Tip()
{
    MutexLockScope lock{cs_main};
    return m_chainstate->m_chain.Tip();
}

CBlockIndex* TestChain::Lookup(const uint256& hash)
{
    MutexLockScope lock{cs_main};
    return m_chainman->m_blockman.LookupBlockIndex(hash);
}

std::shared_ptr<CBlock> MineOn(const CChainParams& params, const uint256& prev_hash, int prev_height,
                               uint32_t prev_time, const std::vector<CMutableTransaction>& txs, CAmount fees,
                               uint32_t salt)
{
    const int height{prev_height + 1};
    std::vector<CTransactionRef> vtx{MakeTransactionRef(
        MakeCoinbase(height, BlockSubsidyAtHeight(height, params.GetConsensus()) + fees, CScript() << OP_TRUE))};
    for (const auto& tx : txs) vtx.push_back(MakeTransactionRef(tx));
    auto block{std::make_shared<CBlock>(MakeBlock(prev_hash, prev_time + 600 + salt, std::move(vtx), true))};
    SolveHeader(*block, params.GetConsensus());
    return block;
}

std::shared_ptr<CBlock> TestChain::MineOn(const uint256& prev_hash, int prev_height, uint32_t prev_time,
                                          const std::vector<CMutableTransaction>& txs, CAmount fees,
                                          uint32_t salt) const
{
    return test::MineOn(Params(), prev_hash, prev_height, prev_time, txs, fees, salt);
}

std::shared_ptr<CBlock> TestChain::Mine(const CBlockIndex* prev, const std::vector<CMutableTransaction>& txs,
                                        CAmount fees, uint32_t salt) const
{
    if (!prev) {
        MutexLockScope lock{cs_main};
        prev = m_chainstate->m_chain.Tip();
    }
    return MineOn(prev->GetBlockHash(), prev->nHeight, static_cast<uint32_t>(prev->GetBlockTime()), txs, fees, salt);
}

bool TestChain::Process(const std::shared_ptr<const CBlock>& block)
{
    return m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr);
}

std::vector<std::shared_ptr<CBlock>> TestChain::Extend(int n)
{
    std::vector<std::shared_ptr<CBlock>> blocks;
    for (int i = 0; i < n; ++i) {
        blocks.push_back(Mine());
        EXPECT_TRUE(Process(blocks.back()));
    }
    return blocks;
}

CMutableTransaction TestChain::SpendCoinbase(const CBlock& block, CAmount fee)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(COutPoint{block.vtx[0]->GetHash(), 0}, CScript());
    tx.vout.emplace_back(block.vtx[0]->vout[0].nValue - fee, CScript() << OP_TRUE);
    return tx;
}

} // namespace test
