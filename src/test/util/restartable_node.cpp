/*
 * Runs a chain state over a data directory through repeated loads and stops, and edits the coins
 * database's markers between them. Load builds a manager from the current parameters, Verify and
 * Start work on that manager, and Stop flushes it before destroying it. Tip, mining and processing
 * need a loaded manager. The copy and marker helpers work on the database files directly, so they
 * belong between a Stop or Drop and the next Load.
 */
#include <test/util/restartable_node.h>

#include <consensus/validation.h>
#include <dbwrapper.h>
#include <test/util/chainstate_harness.h>

#include <gtest/gtest.h>

namespace test {

kernel::CacheSizes TestCacheSizes()
{
    return kernel::CacheSizes{.block_tree_db = 1 << 20, .coins_db = 1 << 20, .coins = 8 << 20};
}

// m_scratch is declared before m_path, so the directory exists by the time its path is read.
RestartableNode::RestartableNode(const std::string& name, std::unique_ptr<const CChainParams> params)
    : m_scratch{std::make_unique<ScratchDirectory>(name)}, m_path{m_scratch->path()},
      m_params{params ? std::move(params) : CChainParams::ForRegtest({})}
{
    fs::create_directories(m_path / "blocks");
}

// m_scratch stays null here, so nothing removes data_dir on destruction.
RestartableNode::RestartableNode(std::unique_ptr<const CChainParams> params, const fs::path& data_dir)
    : m_path{data_dir}, m_params{params ? std::move(params) : CChainParams::ForRegtest({})}
{
    fs::create_directories(m_path / "blocks");
}

// Members go in reverse order of declaration: the manager first, while the parameters,
// notifications and interrupt it was given still exist.
RestartableNode::~RestartableNode() = default;

node::ChainstateLoadResult RestartableNode::Load(const node::ChainstateLoadOptions& options, bool wipe_block_index)
{
    // The old manager goes before the new one opens the same directory, since LevelDB refuses a
    // second open of a database in use.
    m_chainman.reset();
    ChainstateManagerOptions opts{
        .chainparams = *m_params,
        .data_directory = m_path,
        .kernel_notifications = notifications,
    };
    // The hook runs after the defaults are filled in, so it can override any of them.
    if (configure) configure(opts);
    const fs::path blocks{m_path / "blocks"};
    kernel::BlockManagerOpts blockman_opts{
        .chain_params = *m_params,
        .blocks_directory = blocks,
        .kernel_notifications = notifications,
        .tree_db_params = DBParams{.db_path = blocks / "index", .cache_size_bytes = 1 << 20,
                                   .wipe_existing = wipe_block_index},
    };
    if (configure_blocks) configure_blocks(blockman_opts);
    m_chainman = std::make_unique<ChainstateManager>(interrupt, std::move(opts), std::move(blockman_opts));
    return node::LoadChainstate(*m_chainman, cache_sizes, options);
}

node::ChainstateLoadResult RestartableNode::Verify(const node::ChainstateLoadOptions& options)
{
    return node::VerifyChainstateAtStartup(*m_chainman, options);
}

void RestartableNode::Start(const node::ChainstateLoadOptions& options)
{
    const auto [status, message]{Load(options)};
    // A failed ASSERT returns from Start only; the calling test carries on unless it checks for
    // the failure.
    ASSERT_EQ(status, node::ChainstateLoadStatus::Success) << message.source_text;
    const auto [verify_status, verify_message]{Verify(options)};
    ASSERT_EQ(verify_status, node::ChainstateLoadStatus::Success) << verify_message.source_text;
    BlockValidationState state;
    ASSERT_TRUE(State().ActivateBestChain(state)) << state.Describe();
}

void RestartableNode::Stop()
{
    if (!m_chainman) return;
    {
        // The inner scope releases cs_main before the manager is destroyed.
        MutexLockScope lock{cs_main};
        for (const auto& chainstate : m_chainman->m_chainstates) {
            if (chainstate->CanFlushToDisk()) chainstate->ForceFlushStateToDisk();
        }
    }
    m_chainman.reset();
}

void RestartableNode::UseParams(std::unique_ptr<const CChainParams> params)
{
    // The manager was built from *m_params, so it must go before those parameters are freed.
    m_chainman.reset();
    m_params = std::move(params);
}

CBlockIndex* RestartableNode::Tip()
{
    MutexLockScope lock{cs_main};
    return State().m_chain.Tip();
}

std::shared_ptr<CBlock> RestartableNode::MineNext(const std::vector<CMutableTransaction>& txs, CAmount fees)
{
    const CBlockIndex* tip{Tip()};
    return MineOn(*m_params, tip->GetBlockHash(), tip->nHeight, static_cast<uint32_t>(tip->GetBlockTime()), txs,
                  fees);
}

bool RestartableNode::Process(const std::shared_ptr<const CBlock>& block)
{
    return m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr);
}

void RestartableNode::Extend(int n)
{
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Process(MineNext()));
}

void RestartableNode::Grow(int height)
{
    constexpr CAmount fee{1000};
    while (Tip()->nHeight < height) {
        const int next{Tip()->nHeight + 1};
        std::vector<CMutableTransaction> txs;
        // Block i of grown sits at height i + 1, hence the extra 1: with a maturity of 100, height
        // 101 spends grown[0], the coinbase of height 1. Blocks added by Extend are not recorded
        // in grown and would break this mapping.
        if (next > COINBASE_MATURITY) txs.push_back(TestChain::SpendCoinbase(*grown.at(next - COINBASE_MATURITY - 1), fee));
        grown.push_back(MineNext(txs, txs.empty() ? 0 : fee));
        ASSERT_TRUE(Process(grown.back()));
    }
}

void RestartableNode::SaveCoins()
{
    const fs::path copy{m_path / "chainstate.saved"};
    // Clears any earlier copy, because fs::copy without an overwrite option fails on files that
    // already exist.
    fs::remove_all(copy);
    fs::copy(m_path / "chainstate", copy, fs::copy_options::recursive);
}

void RestartableNode::RestoreCoins()
{
    fs::remove_all(m_path / "chainstate");
    fs::copy(m_path / "chainstate.saved", m_path / "chainstate", fs::copy_options::recursive);
}

uint256 RestartableNode::UtxoHash() { return UtxoSetHash(State()); }

namespace {

// Keys of the coins database's two markers.
constexpr uint8_t COINS_BEST_BLOCK_KEY{'B'};
constexpr uint8_t COINS_HEAD_BLOCKS_KEY{'H'};

CDBWrapper OpenCoinsDb(const fs::path& coins_dir)
{
    return CDBWrapper{DBParams{.db_path = coins_dir, .cache_size_bytes = 1 << 20, .obfuscate_values = true}};
}

} // namespace

void SetFlushHeads(const fs::path& coins_dir, const std::vector<uint256>& heads)
{
    CDBWrapper db{OpenCoinsDb(coins_dir)};
    CDBBatch batch{db};
    // Both marker changes share one batch, so they reach the database together.
    batch.DeleteKey(COINS_BEST_BLOCK_KEY);
    batch.PutValue(COINS_HEAD_BLOCKS_KEY, heads);
    db.WriteBatch(batch, /*fSync=*/true);
}

std::vector<uint256> ReadFlushHeads(const fs::path& coins_dir)
{
    std::vector<uint256> heads;
    // The temporary wrapper closes the database at the end of this statement, leaving it free for
    // the next Load.
    OpenCoinsDb(coins_dir).ReadValue(COINS_HEAD_BLOCKS_KEY, heads);
    return heads;
}

void SetCoinsBestBlock(const fs::path& coins_dir, const uint256& best)
{
    OpenCoinsDb(coins_dir).WriteValue(COINS_BEST_BLOCK_KEY, best, /*fSync=*/true);
}

} // namespace test
