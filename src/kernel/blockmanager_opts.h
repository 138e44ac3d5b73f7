#ifndef QUENDAL_KERNEL_BLOCKMANAGER_OPTS_H
#define QUENDAL_KERNEL_BLOCKMANAGER_OPTS_H

#include <dbwrapper.h>
#include <util/fs.h>

#include <cstdint>

class CChainParams;

namespace kernel {

class Notifications;

//! Obfuscate the blk and rev files of a new blocks directory.
static constexpr bool DEFAULT_USE_BLOCKS_KEY{true};

/** What node::BlockManager is built from. The references must outlive the
 *  manager. */
struct BlockManagerOpts {
    const CChainParams& chain_params;
    //! Give a new blocks directory a random xor.dat key.
    bool use_blocks_key{DEFAULT_USE_BLOCKS_KEY};
    //! Prune target in bytes; 0 keeps every file.
    uint64_t prune_target_bytes{0};
    //! Small block files, for tests.
    bool fast_prune_files{false};
    //! Directory of the blk, rev and xor.dat files.
    fs::path blocks_directory{};
    //! Receives fatal write and flush errors.
    Notifications& kernel_notifications;
    //! The block-tree database, in "index" under the blocks directory.
    DBParams tree_db_params{};
};

} // namespace kernel

#endif // QUENDAL_KERNEL_BLOCKMANAGER_OPTS_H
