/*
 * Turns -dbcache, or a default picked from the machine's memory, into a byte budget and deals it
 * out to the databases and the coins cache. The split and the warning compute the budget the same
 * way, so they agree when given the same memory size. Shares come off a shrinking total in a fixed
 * order, so an earlier one can reduce a later one.
 */
#include <node/caches.h>

#include <common/args.h>
#include <node/interface_ui.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>

namespace node {

uint64_t DefaultDbCacheBytes(std::optional<uint64_t> total_memory)
{
    return total_memory && *total_memory >= HIGH_MEMORY_BYTES ? HIGH_DEFAULT_DB_CACHE_BYTES : DEFAULT_DB_CACHE_BYTES;
}

uint64_t ComputeDbCacheBytes(const ArgsManager& args, std::optional<uint64_t> total_memory)
{
    const std::optional<int64_t> mib{args.IntOption("-dbcache")};
    if (!mib) return DefaultDbCacheBytes(total_memory);
    // Must come before the cast, which would turn a negative value into a huge budget.
    if (*mib <= 0) return MIN_DB_CACHE_BYTES;
    const uint64_t value{static_cast<uint64_t>(*mib)};
    // Saturates, since the shift would drop high bits of values from 2^44 up.
    const uint64_t bytes{value > (std::numeric_limits<uint64_t>::max() >> 20) ? std::numeric_limits<uint64_t>::max()
                                                                             : value << 20};
    return std::max(bytes, MIN_DB_CACHE_BYTES);
}

NodeCacheSizes SplitCacheSizes(const ArgsManager& args, size_t n_filter_types, std::optional<uint64_t> total_memory)
{
    uint64_t total{ComputeDbCacheBytes(args, total_memory)};
    NodeCacheSizes sizes;
    if (args.BoolOptionOr("-txindex", false)) {
        sizes.index.tx_index = std::min(total / 8, MAX_TX_INDEX_CACHE_BYTES);
        total -= sizes.index.tx_index;
    }
    if (args.BoolOptionOr("-txospenderindex", false)) {
        sizes.index.txospender_index = std::min(total / 8, MAX_TXOSPENDER_INDEX_CACHE_BYTES);
        total -= sizes.index.txospender_index;
    }
    if (n_filter_types > 0) {
        // The cap covers all filter types together, so it applies before the division; the
        // division's remainder stays in total.
        sizes.index.filter_index = std::min(total / 8, MAX_FILTER_INDEX_CACHE_BYTES) / n_filter_types;
        total -= n_filter_types * sizes.index.filter_index;
    }
    sizes.kernel.block_tree_db = std::min(total / 8, MAX_BLOCK_DB_CACHE_BYTES);
    total -= sizes.kernel.block_tree_db;
    sizes.kernel.coins_db = std::min(total / 2, MAX_COINS_DB_CACHE_BYTES);
    total -= sizes.kernel.coins_db;
    // With 450 MiB and no indexes: 2 MiB, then 8 MiB, leaving 440 MiB here.
    sizes.kernel.coins = total;
    return sizes;
}

void WarnOversizedDbCache(const ArgsManager& args, std::optional<uint64_t> total_memory)
{
    if (!total_memory) return;
    const uint64_t budget{ComputeDbCacheBytes(args, total_memory)};
    // Dividing first keeps the product from overflowing.
    const uint64_t cap{*total_memory < 2048 * MiB ? DEFAULT_DB_CACHE_BYTES : *total_memory / 100 * 75};
    if (budget <= cap) return;
    NodeUiSignals::InitWarning(FormatBilingual(
        TranslatableText{"A %zu MiB dbcache may be too large for a system memory of only %zu MiB."}, budget >> 20,
        *total_memory >> 20));
}

} // namespace node
