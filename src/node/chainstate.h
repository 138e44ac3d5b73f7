#ifndef QUENDAL_NODE_CHAINSTATE_H
#define QUENDAL_NODE_CHAINSTATE_H

#include <kernel/caches.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

class ChainstateManager;
class CTxMemPool;

namespace node {

/** What a start-up loading step found; the start-up sequence decides from it
 *  whether to offer a rebuild of the databases, to stop or to go on. */
enum class ChainstateLoadStatus {
    Success = 0,
    //! The databases cannot be used as they are; rebuilding them may help.
    Failure = 1,
    //! Rebuilding does not help: handling a snapshot chain state failed, or a
    //! database file cannot be read or written (permissions, a full disk).
    FatalFailure = 2,
    //! The databases belong to another network or use an unsupported format.
    IncompatibleDatabase = 3,
    //! Full verification was required but level-3 checks had to be skipped.
    InsufficientDbCache = 4,
    //! The node's interrupt was raised.
    Interrupted = 5,
};

/** A status and the message for the user (empty on success). */
using ChainstateLoadResult = std::pair<ChainstateLoadStatus, bilingual_str>;

/** A database error while loading: the message, then the error's text on its
 *  own line; a Failure, so that a rebuild is offered, unless the error is one
 *  that a rebuild cannot mend. */
ChainstateLoadResult DatabaseLoadFailure(const TranslatableText& message, const std::string& error);

/** How the start-up sequence wants the chain state loaded. */
struct ChainstateLoadOptions {
    //! Handed to the normal chain state; may be null.
    CTxMemPool* mempool{nullptr};
    bool coins_db_memory_only{false};
    //! Wipe the coins databases (a reindex rebuilds them from the blocks).
    bool wipe_coins_db{false};
    bool prune_mode{false};
    //! Skipped level-3 verification fails start-up (-checkblocks or -checklevel was given).
    bool full_verification_required{false};
    //! Recent blocks verified at start-up; 0 or below verifies all.
    int64_t check_blocks{6};
    //! Verification level 0 to 4.
    int64_t check_level{3};
    //! Run before the process stops on a coins read error; may be empty.
    std::function<void()> coins_read_error_callback{};
};

/** Creates the chain states, loads the block index, stores the genesis block,
 *  opens and if need be replays each coins database, creates the coins
 *  caches and loads the tips. Uses the coins-database and coins-cache shares
 *  of cache_sizes. Takes cs_main. On a status other than Success the chain
 *  states stay as far as they got. */
ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes,
                                    const ChainstateLoadOptions& options);

/** The part of LoadChainstate after the chain states exist; the caller holds cs_main. */
ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman,
                                                      const ChainstateLoadOptions& options);

/** After a successful LoadChainstate: refuses a tip from the future and
 *  verifies the newest blocks of each loaded chain state. Changes no chain
 *  state. Takes cs_main. */
ChainstateLoadResult VerifyChainstateAtStartup(ChainstateManager& chainman, const ChainstateLoadOptions& options);

} // namespace node

#endif // QUENDAL_NODE_CHAINSTATE_H
