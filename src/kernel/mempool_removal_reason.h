#ifndef QUENDAL_KERNEL_MEMPOOL_REMOVAL_REASON_H
#define QUENDAL_KERNEL_MEMPOOL_REMOVAL_REASON_H

#include <string>

/** Why a transaction left the memory pool; passed with the removal event. */
enum class MemPoolRemovalReason {
    EXPIRY = 0,    //!< stayed longer than the pool's expiry time
    SIZELIMIT = 1, //!< evicted to keep the pool within its size limit
    REORG = 2,     //!< no longer valid after a reorganisation
    BLOCK = 3,     //!< included in a connected block
    CONFLICT = 4,  //!< spends an output that a block spent
    REPLACED = 5,  //!< replaced by a higher-fee transaction
};

/** "expiry", "sizelimit", "reorg", "block", "conflict" or "replaced"; any
 *  other value is a programming error and ends the process. */
std::string RemovalReasonName(MemPoolRemovalReason reason);

#endif // QUENDAL_KERNEL_MEMPOOL_REMOVAL_REASON_H
