/*
 * Tests a pool that cuts blocks from large chunks and keeps released blocks in free lists by size.
 * Sizes are counted in units of 8 bytes, up to 19 units for the 152-byte maximum used here. The
 * tests watch the chunk and free-list counts and compare pointers to see where a block came from.
 * The last one runs a real hash map on the pool through PoolAllocator.
 */
#include <support/allocators/pool.h>

#include <memusage.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

namespace {

using Pool = PoolResource<152, 8>;

} // namespace

TEST(PoolResource, ReusesReleasedBlocksOfTheSameUnitCount)
{
    Pool pool{Pool::DEFAULT_CHUNK_SIZE_BYTES};
    // Construction takes no memory; the first chunk comes with the first request.
    EXPECT_EQ(pool.NumAllocatedChunks(), 0U);
    void* a{pool.Allocate(24, 8)};
    EXPECT_EQ(pool.NumAllocatedChunks(), 1U);
    pool.Deallocate(a, 24, 8);
    EXPECT_EQ(pool.NumFreeBlocks(3), 1U);
    // 17..24 bytes are the same three units; 0 bytes count as one unit.
    EXPECT_EQ(pool.Allocate(17, 8), a);
    void* zero{pool.Allocate(0, 1)};
    pool.Deallocate(zero, 0, 1);
    EXPECT_EQ(pool.NumFreeBlocks(1), 1U);
    EXPECT_EQ(pool.Allocate(8, 8), zero);
    EXPECT_EQ(pool.NumAllocatedChunks(), 1U);
}

TEST(PoolResource, LargeOrOveralignedRequestsBypassThePool)
{
    Pool pool{1024};
    // One byte above the largest block size, and below it an alignment stricter than the pool's 8:
    // either is enough to bypass the chunks. Deallocate must get the same size and alignment to
    // take the same route back.
    void* big{pool.Allocate(153, 8)};
    void* aligned{pool.Allocate(16, 16)};
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 16, 0U);
    EXPECT_EQ(pool.NumAllocatedChunks(), 0U);
    pool.Deallocate(big, 153, 8);
    pool.Deallocate(aligned, 16, 16);
    EXPECT_EQ(pool.NumFreeBlocks(19), 0U);
    void* largest{pool.Allocate(152, 8)};
    EXPECT_EQ(pool.NumAllocatedChunks(), 1U);
    pool.Deallocate(largest, 152, 8);
}

TEST(PoolResource, TheRestOfAFullChunkGoesToItsFreeList)
{
    Pool pool{200}; // 25 units
    void* first{pool.Allocate(152, 8)}; // 19 units, 6 left
    void* second{pool.Allocate(152, 8)}; // needs a new chunk
    EXPECT_EQ(pool.NumAllocatedChunks(), 2U);
    EXPECT_EQ(pool.NumFreeBlocks(6), 1U);
    // Six units are 48 bytes, so this request is met by the remainder behind the first block and
    // not by the second chunk.
    void* rest{pool.Allocate(48, 8)};
    EXPECT_EQ(static_cast<std::byte*>(rest), static_cast<std::byte*>(first) + 152);
    EXPECT_EQ(pool.NumAllocatedChunks(), 2U);
    pool.Deallocate(first, 152, 8);
    pool.Deallocate(second, 152, 8);
    pool.Deallocate(rest, 48, 8);
}

TEST(PoolResourceDeathTest, ChunkMustHoldTheLargestBlock)
{
    // A chunk of 151 bytes could not hold one block of 152, so construction aborts.
    EXPECT_DEATH(Pool{151}, "m_chunk_size_bytes >= MAX_BLOCK_SIZE_BYTES");
}

TEST(PoolAllocator, BacksAHashMapAndCountsItsChunks)
{
    using Map = std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                                   PoolAllocator<std::pair<const uint64_t, uint64_t>, 152, 8>>;
    Pool pool{4096};
    {
        Map map{0, std::hash<uint64_t>{}, std::equal_to<uint64_t>{}, Map::allocator_type{&pool}};
        for (uint64_t i = 0; i < 1000; ++i) map.emplace(i, i * i);
        for (uint64_t i = 0; i < 1000; i += 3) map.erase(i);
        for (uint64_t i = 0; i < 1000; i += 3) EXPECT_FALSE(map.contains(i));
        // 998 is not a multiple of 3, so it survived the erasing.
        EXPECT_EQ(map.at(998), 998U * 998U);
        const size_t chunks{pool.NumAllocatedChunks()};
        // The 1000 key and value pairs alone take 16000 bytes, more than one chunk of 4096.
        EXPECT_GT(chunks, 1U);
        // The bucket array is far above 152 bytes, so it lies outside the pool and is charged
        // separately. Nodes are charged by whole chunks, including the space of erased ones.
        EXPECT_EQ(memusage::DynamicUsage(map), chunks * (4096 + 16 + 48) + AllocationUsage(8 * map.bucket_count()));
        // Released nodes are reused before new chunks are taken.
        for (uint64_t i = 0; i < 1000; i += 3) map.emplace(i, i);
        EXPECT_EQ(pool.NumAllocatedChunks(), chunks);
    }
}
