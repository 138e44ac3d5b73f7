/*
 * Hands out small blocks of memory locked against swapping, for secrets. A request passes the
 * pool's mutex and tries the arenas in turn; only when none has room are new pages mapped, locked
 * and wrapped in another arena. An arena keeps its bookkeeping outside the memory it manages: one
 * size-ordered map of free chunks and two address maps pointing into it, which have to change
 * together. Released chunks stay mapped for reuse, and an arena's pages go back to the system when
 * it is destroyed.
 */
#include <support/lockedpool.h>

#include <logging/logging.h>
#include <support/cleanse.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
// Adding align - 1 and clearing the low bits works for powers of two only: with 16, 33 becomes 48
// and 32 stays 32. An x above the last multiple of align that fits in size_t wraps round to 0.
size_t AlignUp(size_t x, size_t align) { return (x + align - 1) & ~(align - 1); }
} // namespace

// Arena

Arena::Arena(void* base, size_t size, size_t alignment)
    : m_base{static_cast<char*>(base)}, m_end{static_cast<char*>(base) + size}, m_alignment{alignment}
{
    const auto it = m_size_to_free_chunk.emplace(size, m_base);
    m_chunks_free.emplace(m_base, it);
    m_chunks_free_end.emplace(m_end, it);
}

Arena::~Arena() = default;

void* Arena::Allocate(size_t size)
{
    size = AlignUp(size, m_alignment);
    // Tested after rounding, so it catches a size that wrapped to 0 as well as a plain 0.
    if (size == 0) return nullptr;

    // The smallest free chunk that fits; among equal sizes the oldest.
    const auto fit = m_size_to_free_chunk.lower_bound(size);
    if (fit == m_size_to_free_chunk.end()) return nullptr;

    const size_t chunk_size = fit->first;
    char* const chunk_start = fit->second;
    const size_t remainder = chunk_size - size;
    // Taking from the end leaves the remainder's start where it was.
    char* const allocated = chunk_start + remainder;
    m_chunks_used.emplace(allocated, size);

    m_chunks_free_end.erase(chunk_start + chunk_size);
    if (remainder == 0) {
        m_chunks_free.erase(chunk_start);
    } else {
        const auto it = m_size_to_free_chunk.emplace(remainder, chunk_start);
        // The key chunk_start already exists, so it must be assigned: emplace would leave it on
        // the entry erased below. Taking 48 bytes from a 256-byte chunk at offset 0 returns offset
        // 208 and leaves 208 bytes free at 0.
        m_chunks_free[chunk_start] = it;
        m_chunks_free_end.emplace(chunk_start + remainder, it);
    }
    m_size_to_free_chunk.erase(fit);
    return allocated;
}

void Arena::Release(void* ptr)
{
    if (ptr == nullptr) return;
    const auto used = m_chunks_used.find(static_cast<char*>(ptr));
    if (used == m_chunks_used.end()) throw std::runtime_error("Arena: invalid or double free");
    char* start = used->first;
    size_t size = used->second;
    m_chunks_used.erase(used);

    // Merge with a free chunk that ends where this one starts.
    if (const auto prev = m_chunks_free_end.find(start); prev != m_chunks_free_end.end()) {
        const auto entry = prev->second;
        // Releasing 32 bytes at offset 64, next to a free chunk of 64 at 0, gives start 0 and size
        // 96; start + size is still the released chunk's end, as the next lookup needs.
        start = entry->second;
        size += entry->first;
        m_size_to_free_chunk.erase(entry);
        m_chunks_free_end.erase(prev);
    }
    // Merge with a free chunk that starts where this one ends.
    if (const auto next = m_chunks_free.find(start + size); next != m_chunks_free.end()) {
        const auto entry = next->second;
        size += entry->first;
        m_size_to_free_chunk.erase(entry);
        m_chunks_free.erase(next);
    }
    const auto it = m_size_to_free_chunk.emplace(size, start);
    // Assignment matters here: after a merge the left neighbour's start key or the right
    // neighbour's end key is still present with an erased iterator, which this replaces.
    m_chunks_free[start] = it;
    m_chunks_free_end[start + size] = it;
}

Arena::Stats Arena::Statistics() const
{
    Stats r;
    r.chunks_used = m_chunks_used.size();
    r.chunks_free = m_chunks_free.size();
    for (const auto& [start, size] : m_chunks_used) r.used += size;
    for (const auto& [start, it] : m_chunks_free) r.free += it->first;
    r.total = r.used + r.free;
    return r;
}

// PosixLockedPageAllocator

PosixLockedPageAllocator::PosixLockedPageAllocator()
{
    const long page_size = ::sysconf(_SC_PAGESIZE);
    m_page_size = page_size > 0 ? static_cast<size_t>(page_size) : 4096;
}

void* PosixLockedPageAllocator::AcquireLockedPages(size_t len, bool* locked)
{
    len = AlignUp(len, m_page_size);
    void* addr = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr == MAP_FAILED) return nullptr;
    *locked = ::mlock(addr, len) == 0;
#ifdef MADV_DONTDUMP
    // Keep secrets out of core dumps as well as out of swap.
    ::madvise(addr, len, MADV_DONTDUMP);
#endif
    return addr;
}

void PosixLockedPageAllocator::ReleaseLockedPages(void* addr, size_t len)
{
    len = AlignUp(len, m_page_size);
    // Wipes first, while any lock still holds, so that no secret is left in the pages once they
    // may be swapped. len must be the one given to AcquireLockedPages, so that it rounds to the
    // same range.
    SecureZero(addr, len);
    ::munlock(addr, len);
    ::munmap(addr, len);
}

size_t PosixLockedPageAllocator::LockLimit()
{
    struct rlimit rlim;
    if (::getrlimit(RLIMIT_MEMLOCK, &rlim) == 0 && rlim.rlim_cur != RLIM_INFINITY) {
        return static_cast<size_t>(std::min<rlim_t>(rlim.rlim_cur, std::numeric_limits<size_t>::max()));
    }
    return std::numeric_limits<size_t>::max();
}

// LockedPool

LockedPool::LockedPool(std::unique_ptr<LockedPageAllocator> allocator, LockingFailedHandler handler)
    : m_allocator{std::move(allocator)}, m_locking_failed_handler{std::move(handler)}
{
}

// Members are destroyed in reverse order of declaration, so m_arenas goes before m_allocator,
// which the arena destructors still call.
LockedPool::~LockedPool() = default;

void* LockedPool::Allocate(size_t size)
{
    std::lock_guard<std::mutex> lock{m_mutex};
    if (size == 0 || size > ARENA_SIZE) return nullptr;
    for (auto& arena : m_arenas) {
        if (void* p = arena.Allocate(size)) return p;
    }
    if (!NewArena(ARENA_SIZE, ARENA_ALIGN)) return nullptr;
    // With a lock limit of 65536, a first request for 100000 bytes gets an arena that is too
    // small, then a second one of the full 262144 that serves it.
    if (void* p = m_arenas.back().Allocate(size)) return p;
    // The first arena is cut to the lock limit; a first request larger than
    // that would otherwise fail although memory can be had.
    if (NewArena(ARENA_SIZE, ARENA_ALIGN)) return m_arenas.back().Allocate(size);
    return nullptr;
}

void LockedPool::Release(void* ptr)
{
    std::lock_guard<std::mutex> lock{m_mutex};
    for (auto& arena : m_arenas) {
        if (arena.AddressInArena(ptr)) {
            arena.Release(ptr);
            return;
        }
    }
    throw std::runtime_error("LockedPool: invalid address not pointing to any arena");
}

LockedPool::Stats LockedPool::Statistics() const
{
    std::lock_guard<std::mutex> lock{m_mutex};
    Stats r;
    for (const auto& arena : m_arenas) {
        const Arena::Stats s = arena.Statistics();
        r.used += s.used;
        r.free += s.free;
        r.total += s.total;
        r.chunks_used += s.chunks_used;
        r.chunks_free += s.chunks_free;
    }
    r.locked = m_cumulative_bytes_locked;
    return r;
}

bool LockedPool::NewArena(size_t size, size_t align)
{
    // The first arena fits within what the process may lock, so that at
    // least the first secrets stay out of swap.
    if (m_arenas.empty()) {
        const size_t limit = m_allocator->LockLimit();
        if (limit > 0) size = std::min(size, limit);
    }
    bool locked = false;
    void* addr = m_allocator->AcquireLockedPages(size, &locked);
    if (addr == nullptr) return false;
    // Without a handler, unlocked pages are accepted. The handler runs with m_mutex held, so it
    // must not call back into the pool.
    if (locked) {
        m_cumulative_bytes_locked += size;
    } else if (m_locking_failed_handler && !m_locking_failed_handler()) {
        m_allocator->ReleaseLockedPages(addr, size);
        return false;
    }
    m_arenas.emplace_back(m_allocator.get(), addr, size, align);
    return true;
}

LockedPool::LockedPageArena::LockedPageArena(LockedPageAllocator* allocator, void* base, size_t size, size_t align)
    : Arena(base, size, align), m_base{base}, m_size{size}, m_allocator{allocator}
{
}

LockedPool::LockedPageArena::~LockedPageArena()
{
    m_allocator->ReleaseLockedPages(m_base, m_size);
}

bool WarnLockingFailedOnce()
{
    static std::atomic<bool> warned{false};
    // exchange returns the old value, so of several threads failing together just one sees false
    // and logs.
    if (!warned.exchange(true)) {
        LogWarning("Could not lock memory pages for secret data; it may be written to swap. "
                   "Raise the locked-memory limit (ulimit -l) to prevent this.");
    }
    return true;
}

LockedPool& LockedPool::Instance()
{
    // Created once even under concurrent first use; destroyed at exit,
    // which wipes and unlocks every arena.
    static LockedPool pool{std::make_unique<PosixLockedPageAllocator>(), WarnLockingFailedOnce};
    return pool;
}
