#ifndef QUENDAL_KERNEL_CACHES_H
#define QUENDAL_KERNEL_CACHES_H

#include <cstdint>

namespace kernel {

/** The shares of the database cache budget that the chain state uses, in bytes. */
struct CacheSizes {
    //! LevelDB cache of the block-tree database.
    uint64_t block_tree_db{0};
    //! LevelDB cache of the coins database.
    uint64_t coins_db{0};
    //! The in-memory coins cache over it.
    uint64_t coins{0};
};

} // namespace kernel

#endif // QUENDAL_KERNEL_CACHES_H
