#include <test/util/chainstate_harness.h>

#include <kernel/blockmanager_opts.h>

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
            .blocks_directory = blocks,
            .kernel_notifications = notifications,
            .tree_db_params = DBParams{.db_path = blocks / "index", .cache_size_bytes = 1 << 20},
        });
    return *m_chainman;
}

} // namespace test
