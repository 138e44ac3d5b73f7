#ifndef QUENDAL_SUPPORT_ALLOCATORS_POOL_H
#define QUENDAL_SUPPORT_ALLOCATORS_POOL_H

#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <vector>

/** A memory pool for many small blocks of few sizes, such as the nodes of a
 *  node-based hash map. Memory comes in chunks of a fixed size that go back
 *  to the system only when the pool is destroyed; released blocks wait on a
 *  free list per size. Requests above MAX_BLOCK_SIZE_BYTES or with a stricter
 *  alignment than ALIGN_BYTES go to the general allocator.
 *  Not thread-safe: one owner, one thread at a time. */
template <std::size_t MAX_BLOCK_SIZE_BYTES, std::size_t ALIGN_BYTES>
class PoolResource final
{
    static_assert(ALIGN_BYTES > 0 && (ALIGN_BYTES & (ALIGN_BYTES - 1)) == 0, "alignment must be a power of two");

    //! A free block: the link to the next free block of the same size.
    struct ListNode {
        ListNode* m_next;
    };

    static constexpr std::size_t ELEM_ALIGN_BYTES{std::max(alignof(ListNode), ALIGN_BYTES)};
    static_assert(MAX_BLOCK_SIZE_BYTES >= ELEM_ALIGN_BYTES, "pooled blocks must hold a free-list link");

    static constexpr std::size_t NumUnits(std::size_t bytes) { return bytes == 0 ? 1 : (bytes + ELEM_ALIGN_BYTES - 1) / ELEM_ALIGN_BYTES; }

    const std::size_t m_chunk_size_bytes;
    std::vector<std::byte*> m_allocated_chunks;
    //! Index = block size in units; index 0 is unused.
    std::array<ListNode*, MAX_BLOCK_SIZE_BYTES / ELEM_ALIGN_BYTES + 1> m_free_lists{};
    std::byte* m_available_memory_it{nullptr};
    std::byte* m_available_memory_end{nullptr};

    void PushFree(void* p, std::size_t units) noexcept
    {
        ListNode* node{::new (p) ListNode{m_free_lists[units]}};
        m_free_lists[units] = node;
    }

    void AllocateChunk()
    {
        // What is left of the current chunk is always a whole number of units.
        if (m_available_memory_it != m_available_memory_end) {
            PushFree(m_available_memory_it, static_cast<std::size_t>(m_available_memory_end - m_available_memory_it) / ELEM_ALIGN_BYTES);
        }
        void* chunk{::operator new(m_chunk_size_bytes, std::align_val_t{ELEM_ALIGN_BYTES})};
        m_allocated_chunks.push_back(static_cast<std::byte*>(chunk));
        m_available_memory_it = static_cast<std::byte*>(chunk);
        m_available_memory_end = m_available_memory_it + m_chunk_size_bytes;
    }

    static bool IsPooled(std::size_t bytes, std::size_t alignment) { return bytes <= MAX_BLOCK_SIZE_BYTES && alignment <= ALIGN_BYTES; }

public:
    static constexpr std::size_t DEFAULT_CHUNK_SIZE_BYTES{262144};

    /** chunk_size_bytes is rounded down to a multiple of the alignment and
     *  must still hold the largest pooled block. */
    explicit PoolResource(std::size_t chunk_size_bytes = DEFAULT_CHUNK_SIZE_BYTES)
        : m_chunk_size_bytes{chunk_size_bytes / ELEM_ALIGN_BYTES * ELEM_ALIGN_BYTES}
    {
        Assert(m_chunk_size_bytes >= MAX_BLOCK_SIZE_BYTES);
    }

    ~PoolResource()
    {
        for (std::byte* chunk : m_allocated_chunks) ::operator delete(chunk, std::align_val_t{ELEM_ALIGN_BYTES});
    }

    PoolResource(const PoolResource&) = delete;
    PoolResource& operator=(const PoolResource&) = delete;

    /** A block of at least bytes, aligned to alignment; throws std::bad_alloc. */
    void* Allocate(std::size_t bytes, std::size_t alignment)
    {
        if (!IsPooled(bytes, alignment)) return ::operator new(bytes, std::align_val_t{alignment});
        const std::size_t units{NumUnits(bytes)};
        if (ListNode* node{m_free_lists[units]}) {
            m_free_lists[units] = node->m_next;
            return node;
        }
        const std::size_t size{units * ELEM_ALIGN_BYTES};
        if (static_cast<std::size_t>(m_available_memory_end - m_available_memory_it) < size) AllocateChunk();
        void* block{m_available_memory_it};
        m_available_memory_it += size;
        return block;
    }

    /** Gives back a block from Allocate with the same bytes and alignment. */
    void Deallocate(void* p, std::size_t bytes, std::size_t alignment) noexcept
    {
        if (!IsPooled(bytes, alignment)) {
            ::operator delete(p, std::align_val_t{alignment});
            return;
        }
        PushFree(p, NumUnits(bytes));
    }

    std::size_t NumAllocatedChunks() const { return m_allocated_chunks.size(); }
    std::size_t ChunkSizeBytes() const { return m_chunk_size_bytes; }

    /** Free blocks of the given size in units, for tests. */
    std::size_t NumFreeBlocks(std::size_t units) const
    {
        std::size_t n{0};
        for (const ListNode* node{m_free_lists.at(units)}; node; node = node->m_next) ++n;
        return n;
    }
};

/** A standard allocator that draws from a PoolResource the caller owns; the
 *  resource must outlive every container that uses it. */
template <class T, std::size_t MAX_BLOCK_SIZE_BYTES, std::size_t ALIGN_BYTES = alignof(T)>
class PoolAllocator
{
public:
    using value_type = T;
    using ResourceType = PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;

    PoolAllocator(ResourceType* resource) noexcept : m_resource{resource} {}

    template <typename U>
    PoolAllocator(const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& other) noexcept : m_resource{other.resource()}
    {
    }

    template <typename U>
    struct rebind {
        using other = PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;
    };

    T* allocate(std::size_t n) { return static_cast<T*>(m_resource->Allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { m_resource->Deallocate(p, n * sizeof(T), alignof(T)); }

    ResourceType* resource() const noexcept { return m_resource; }

    template <typename U>
    friend bool operator==(const PoolAllocator& a, const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& b) noexcept
    {
        return a.resource() == b.resource();
    }

private:
    ResourceType* m_resource;
};

#endif // QUENDAL_SUPPORT_ALLOCATORS_POOL_H
