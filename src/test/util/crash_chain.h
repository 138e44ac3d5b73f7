#ifndef QUENDAL_TEST_UTIL_CRASH_CHAIN_H
#define QUENDAL_TEST_UTIL_CRASH_CHAIN_H

#include <primitives/block.h>
#include <test/util/restartable_node.h>
#include <validation.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace test {

//! Largest batch of the crash chain's coins writes: small, so a write goes in many batches.
static constexpr size_t CRASH_CHAIN_BATCH_BYTES{256};

/** The next block of the crash-test chain on node's tip; the same on every
 *  run. Once coinbases mature, each block fans the coinbase of the block 100
 *  below out into many outputs and gathers the fan-out of the block ten
 *  below into one, so that every write of the coins changes many records. */
std::shared_ptr<CBlock> MineCrashChainBlock(RestartableNode& node);

/** Node options of every run over the crash chain's directory. */
void ConfigureCrashChainNode(ChainstateManagerOptions& options);

/** What the building process reports to the test, in a file both map. */
struct CrashProgress {
    //! Height of the tip after loading; -1 until loading is done.
    std::atomic<int32_t> loaded_height;
    //! Height of the last block stored and connected.
    std::atomic<int32_t> stored_height;
    std::atomic<int32_t> flushes_begun;
    std::atomic<int32_t> flushes_done;
    //! Set once the target height is reached and written.
    std::atomic<int32_t> finished;
    //! A non-zero step number when something failed.
    std::atomic<int32_t> failed;
};
static_assert(std::atomic<int32_t>::is_always_lock_free);

} // namespace test

#endif // QUENDAL_TEST_UTIL_CRASH_CHAIN_H
