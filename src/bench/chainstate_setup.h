#ifndef QUENDAL_BENCH_CHAINSTATE_SETUP_H
#define QUENDAL_BENCH_CHAINSTATE_SETUP_H

#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/caches.h>
#include <kernel/blockmanager_opts.h>
#include <kernel/notifications_interface.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <memory>

namespace bench {

/** A chain state manager over dir as start-up creates it, before loading:
 *  nothing assumed valid and no block-index self-checks, which would
 *  dominate the figures. */
inline std::unique_ptr<ChainstateManager> MakeScratchManager(const CChainParams& params, const fs::path& dir,
                                                             kernel::Notifications& notifications,
                                                             const util::SignalInterrupt& interrupt,
                                                             int script_check_threads = 0)
{
    return std::make_unique<ChainstateManager>(
        interrupt,
        ChainstateManagerOptions{.chainparams = params,
                                 .data_directory = dir,
                                 .check_block_index = 0,
                                 .assumed_valid_block = uint256::ZERO,
                                 .kernel_notifications = notifications,
                                 .script_check_threads = script_check_threads},
        kernel::BlockManagerOpts{
            .chain_params = params,
            .blocks_directory = dir / "blocks",
            .kernel_notifications = notifications,
            .tree_db_params = DBParams{.db_path = dir / "blocks" / "index", .cache_size_bytes = 2 << 20}});
}

/** Gives node a fresh chain state manager over dir (its "blocks" directory
 *  created), loads the chain state and activates the best chain; false when
 *  either step fails. */
inline bool LoadScratchChain(node::NodeContext& node, const CChainParams& params, const fs::path& dir,
                             kernel::Notifications& notifications, util::SignalInterrupt& interrupt)
{
    // Also the node's shutdown signal: wallets ask it during long top-ups.
    node.shutdown_signal = &interrupt;
    fs::remove_all(dir);
    fs::create_directories(dir / "blocks");
    node.chainman = MakeScratchManager(params, dir, notifications, interrupt);
    const kernel::CacheSizes sizes{.block_tree_db = 2 << 20, .coins_db = 8 << 20, .coins = 64 << 20};
    BlockValidationState state;
    return node::LoadChainstate(*node.chainman, sizes, {}).first == node::ChainstateLoadStatus::Success &&
           node.chainman->GetActiveChainstate().ActivateBestChain(state);
}

} // namespace bench

#endif // QUENDAL_BENCH_CHAINSTATE_SETUP_H
