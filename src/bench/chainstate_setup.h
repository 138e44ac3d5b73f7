#ifndef QUENDAL_BENCH_CHAINSTATE_SETUP_H
#define QUENDAL_BENCH_CHAINSTATE_SETUP_H

#include <chainparams.h>
#include <kernel/blockmanager_opts.h>
#include <kernel/notifications_interface.h>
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

} // namespace bench

#endif // QUENDAL_BENCH_CHAINSTATE_SETUP_H
