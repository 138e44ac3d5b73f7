#ifndef QUENDAL_NODE_BLOCKMANAGER_ARGS_H
#define QUENDAL_NODE_BLOCKMANAGER_ARGS_H

#include <kernel/blockmanager_opts.h>
#include <util/result.h>

#include <cstdint>
#include <limits>

class ArgsManager;

namespace node {

//! Smallest target of automatic pruning: 550 MiB.
static constexpr uint64_t MIN_DISK_SPACE_FOR_BLOCK_FILES{550 * 1024 * 1024};
//! The target of manual-only pruning ("-prune=1"): never reached automatically.
static constexpr uint64_t PRUNE_TARGET_MANUAL{std::numeric_limits<uint64_t>::max()};
//! Largest "-prune" value in MiB whose byte count fits the target.
static constexpr int64_t MAX_PRUNE_TARGET_MIB{static_cast<int64_t>(std::numeric_limits<uint64_t>::max() >> 20)};

/** Applies "-blocksxor", "-prune", "-fastprune" and "-forcecompactdb" to
 *  opts. On an error the options applied before it stay applied. */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::BlockManagerOpts& opts);

} // namespace node

#endif // QUENDAL_NODE_BLOCKMANAGER_ARGS_H
