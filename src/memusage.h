#ifndef QUENDAL_MEMUSAGE_H
#define QUENDAL_MEMUSAGE_H

#include <support/allocators/pool.h>

#include <cstddef>
#include <unordered_map>
#include <utility>

/** Heap bytes charged for one allocation of m bytes in memory accounting:
 *  0 for none, else m + 31 rounded down to a multiple of 16. */
constexpr size_t AllocationUsage(size_t m)
{
    return m == 0 ? 0 : ((m + 31) >> 4) << 4;
}

namespace memusage {

//! Bookkeeping charged per pool chunk beside its own allocation.
inline constexpr size_t POOL_CHUNK_OVERHEAD_BYTES{48};

/** Heap bytes of a hash map whose nodes come from a pool: every chunk the
 *  pool holds, whether in use or not, and the bucket array. The values'
 *  own heap memory is not included. */
template <class Key, class T, class Hash, class Eq, size_t MAX_BLOCK_SIZE_BYTES, size_t ALIGN_BYTES>
size_t DynamicUsage(const std::unordered_map<Key, T, Hash, Eq, PoolAllocator<std::pair<const Key, T>, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>>& m)
{
    const auto* resource{m.get_allocator().resource()};
    const size_t chunk_usage{AllocationUsage(resource->ChunkSizeBytes()) + POOL_CHUNK_OVERHEAD_BYTES};
    return resource->NumAllocatedChunks() * chunk_usage + AllocationUsage(sizeof(void*) * m.bucket_count());
}

} // namespace memusage

#endif // QUENDAL_MEMUSAGE_H
