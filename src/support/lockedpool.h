#ifndef QUENDAL_SUPPORT_LOCKEDPOOL_H
#define QUENDAL_SUPPORT_LOCKEDPOOL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

/** Source of pages that the operating system is asked to keep out of swap. */
class LockedPageAllocator
{
public:
    virtual ~LockedPageAllocator() = default;
    /** Maps len bytes (rounded up to whole pages) of read-write memory and
     *  tries to lock them; locked tells whether that worked. Returns null
     *  when no memory could be mapped. */
    virtual void* AcquireLockedPages(size_t len, bool* locked) = 0;
    /** Wipes, unlocks and gives back memory from AcquireLockedPages. */
    virtual void ReleaseLockedPages(void* addr, size_t len) = 0;
    /** How many bytes the process may lock; the largest size_t when unlimited or unknown. */
    virtual size_t LockLimit() = 0;
};

/** Pages from mmap, locked with mlock and kept out of core dumps; the
 *  locked-memory resource limit bounds what may be locked. */
class PosixLockedPageAllocator : public LockedPageAllocator
{
public:
    PosixLockedPageAllocator();
    void* AcquireLockedPages(size_t len, bool* locked) override;
    void ReleaseLockedPages(void* addr, size_t len) override;
    size_t LockLimit() override;

private:
    size_t m_page_size;
};

/** A best-fit allocator over one block of memory it does not own. Chunks
 *  are rounded up to the alignment and taken from the end of the smallest
 *  free chunk that fits; freed chunks merge with free neighbours. Not
 *  thread-safe: LockedPool serialises access. */
class Arena
{
public:
    /** alignment must be a power of two. */
    Arena(void* base, size_t size, size_t alignment);
    virtual ~Arena();

    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    struct Stats {
        size_t used{0};
        size_t free{0};
        size_t total{0};
        size_t chunks_used{0};
        size_t chunks_free{0};
    };

    /** size bytes, aligned; null when size rounds to 0 or nothing fits. */
    void* Allocate(size_t size);
    /** Frees a chunk from Allocate; null does nothing. Any other pointer that
     *  does not start a used chunk throws std::runtime_error. */
    void Release(void* ptr);
    Stats Statistics() const;

    bool AddressInArena(const void* ptr) const { return ptr >= m_base && ptr < m_end; }

private:
    using SizeToChunk = std::multimap<size_t, char*>;
    // Free chunks by size; equal sizes keep the order they were entered in.
    SizeToChunk m_size_to_free_chunk;
    // Free chunks by start and by end (start + size), into m_size_to_free_chunk.
    std::unordered_map<char*, SizeToChunk::iterator> m_chunks_free;
    std::unordered_map<char*, SizeToChunk::iterator> m_chunks_free_end;
    // Used chunks: start to size.
    std::unordered_map<char*, size_t> m_chunks_used;

    char* m_base;
    char* m_end;
    size_t m_alignment;
};

/** The process-wide store of locked memory for secrets, carved out of
 *  blocks (arenas) of locked pages, because locking is a system call and
 *  the amount a process may lock is limited. Safe for use from any thread:
 *  one mutex guards everything. Arenas are only added, never removed, until
 *  the pool is destroyed, which wipes and unlocks all of them. */
class LockedPool
{
public:
    /** Size of each arena, and so the largest single allocation. */
    static constexpr size_t ARENA_SIZE{256 * 1024};
    static constexpr size_t ARENA_ALIGN{16};

    /** Called when pages could not be locked: true uses them anyway, false
     *  gives them back and fails the allocation. */
    using LockingFailedHandler = std::function<bool()>;

    struct Stats {
        uint64_t used{0};
        uint64_t free{0};
        uint64_t total{0};
        uint64_t locked{0};
        uint64_t chunks_used{0};
        uint64_t chunks_free{0};
    };

    explicit LockedPool(std::unique_ptr<LockedPageAllocator> allocator, LockingFailedHandler handler = nullptr);
    ~LockedPool();

    LockedPool(const LockedPool&) = delete;
    LockedPool& operator=(const LockedPool&) = delete;

    /** size bytes of locked memory aligned to 16; null when size is 0, above
     *  ARENA_SIZE, or no memory could be had. */
    void* Allocate(size_t size);
    /** Returns an allocation; throws std::runtime_error for an address in no
     *  arena (null included) and for one that starts no used chunk. */
    void Release(void* ptr);
    Stats Statistics() const;

    /** The process-wide pool, created on first use. When pages cannot be
     *  locked it uses them anyway and logs one warning. */
    static LockedPool& Instance();

private:
    class LockedPageArena : public Arena
    {
    public:
        LockedPageArena(LockedPageAllocator* allocator, void* base, size_t size, size_t align);
        ~LockedPageArena() override;

    private:
        void* m_base;
        size_t m_size;
        LockedPageAllocator* m_allocator;
    };

    bool NewArena(size_t size, size_t align);

    std::unique_ptr<LockedPageAllocator> m_allocator;
    std::list<LockedPageArena> m_arenas;
    LockingFailedHandler m_locking_failed_handler;
    uint64_t m_cumulative_bytes_locked{0};
    mutable std::mutex m_mutex;
};

/** The process-wide pool's LockingFailedHandler: uses the unlocked memory
 *  and logs one warning, the first time only, so that a locked-memory limit
 *  that is too small does not pass unnoticed. */
bool WarnLockingFailedOnce();

#endif // QUENDAL_SUPPORT_LOCKEDPOOL_H
