#ifndef QUENDAL_NODE_CACHES_H
#define QUENDAL_NODE_CACHES_H

#include <common/system.h>
#include <kernel/caches.h>

#include <cstddef>
#include <cstdint>
#include <optional>

class ArgsManager;

// The -dbcache budget and its split among the database caches. Each function
// that depends on the machine takes its total memory, which defaults to what
// the system reports (empty when it reports nothing).

namespace node {

constexpr uint64_t MiB{uint64_t{1} << 20};
//! The smallest budget, whatever -dbcache asks for.
constexpr uint64_t MIN_DB_CACHE_BYTES{4 * MiB};
constexpr uint64_t DEFAULT_DB_CACHE_BYTES{450 * MiB};
//! The default on machines with at least HIGH_MEMORY_BYTES.
constexpr uint64_t HIGH_DEFAULT_DB_CACHE_BYTES{1024 * MiB};
constexpr uint64_t HIGH_MEMORY_BYTES{4096 * MiB};
constexpr uint64_t MAX_TX_INDEX_CACHE_BYTES{1024 * MiB};
constexpr uint64_t MAX_TXOSPENDER_INDEX_CACHE_BYTES{1024 * MiB};
//! For all block filter indexes together.
constexpr uint64_t MAX_FILTER_INDEX_CACHE_BYTES{1024 * MiB};
constexpr uint64_t MAX_BLOCK_DB_CACHE_BYTES{2 * MiB};
constexpr uint64_t MAX_COINS_DB_CACHE_BYTES{8 * MiB};

//! Cache sizes of the optional indexes, in bytes.
struct IndexCacheBytes {
    uint64_t tx_index{0};
    //! Each block filter index gets this much.
    uint64_t filter_index{0};
    uint64_t txospender_index{0};
};

struct NodeCacheSizes {
    IndexCacheBytes index;
    kernel::CacheSizes kernel;
};

//! 1024 MiB with at least 4096 MiB of memory, else 450 MiB.
uint64_t DefaultDbCacheBytes(std::optional<uint64_t> total_memory = GetTotalSystemMemory());
//! -dbcache (MiB) in bytes, at least 4 MiB, or the default when not given.
uint64_t ComputeDbCacheBytes(const ArgsManager& args, std::optional<uint64_t> total_memory = GetTotalSystemMemory());
//! The budget shared out among the indexes enabled in args (n_filter_types
//! block filter indexes among them), the block index and coins databases,
//! and the coins cache, which gets the rest.
NodeCacheSizes SplitCacheSizes(const ArgsManager& args, size_t n_filter_types,
                               std::optional<uint64_t> total_memory = GetTotalSystemMemory());
//! An init warning when the budget exceeds three quarters of the memory (or
//! 450 MiB below 2 GiB of memory); start-up goes on.
void WarnOversizedDbCache(const ArgsManager& args, std::optional<uint64_t> total_memory = GetTotalSystemMemory());

} // namespace node

#endif // QUENDAL_NODE_CACHES_H
