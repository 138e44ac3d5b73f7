/*
 * Gives a benchmark real block files without a whole chainstate. The manager is built from the
 * members declared above it, so they are ready before it and outlive it.
 */
#ifndef QUENDAL_BENCH_BLOCK_STORE_H
#define QUENDAL_BENCH_BLOCK_STORE_H

#include <chainparams.h>
#include <kernel/blockmanager_opts.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <unistd.h>

#include <memory>
#include <string>

namespace bench {

/** A block manager on the regression-test network over a fresh blocks
 *  directory that is removed afterwards. */
struct BlockStore {
    // The process id separates concurrent runs, but two stores in one process share this path, so
    // only one may be alive at a time.
    const fs::path dir{fs::temp_directory_path() / ("quendal_bench_blocks_" + std::to_string(::getpid()))};
    const std::unique_ptr<const CChainParams> params{CChainParams::ForRegtest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<node::BlockManager> manager;

    BlockStore()
    {
        // Clears what a killed run with the same process id may have left.
        fs::remove_all(dir);
        manager = std::make_unique<node::BlockManager>(
            interrupt, kernel::BlockManagerOpts{.chain_params = *params, .blocks_directory = dir / "blocks",
                                                .kernel_notifications = notifications,
                                                .tree_db_params = DBParams{.db_path = dir / "blocks" / "index",
                                                                           .cache_size_bytes = 1 << 20}});
    }
    ~BlockStore()
    {
        // Members outlive the destructor body, so without this reset the manager would still exist
        // while its directory is deleted.
        manager.reset();
        fs::remove_all(dir);
    }
};

} // namespace bench

#endif // QUENDAL_BENCH_BLOCK_STORE_H
