/*
 * Tests a memory pool in three layers: an arena that hands out chunks of one buffer, a pool that
 * opens further arenas when the present ones cannot serve a request, and a page allocator
 * underneath. Most pool tests replace the page allocator with a heap-backed one that can be told
 * to fail and that counts its calls in a log owned by the test. The log must be declared before
 * the pool, because the pool still writes to it while being destroyed.
 */
#include <support/lockedpool.h>

#include <logging/logging.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

/** Heap pages standing in for locked ones, with the answers a test wants. */
class TestPageAllocator : public LockedPageAllocator
{
public:
    // Kept outside the allocator, which the pool owns and destroys, so that the counts can still
    // be read afterwards.
    struct Log {
        int acquired{0};
        int released{0};
        size_t last_len{0};
    };
    TestPageAllocator(Log& log, size_t lock_limit, bool lock_succeeds, int max_acquisitions = 1000)
        : m_log{log}, m_lock_limit{lock_limit}, m_lock_succeeds{lock_succeeds}, m_max_acquisitions{max_acquisitions} {}

    void* AcquireLockedPages(size_t len, bool* locked) override
    {
        // Past the limit it behaves like a system without pages: null, and nothing counted. A
        // limit of 0 fails the first call already.
        if (m_log.acquired >= m_max_acquisitions) return nullptr;
        ++m_log.acquired;
        // Records the length as requested, before the rounding below, so tests can compare it with
        // the arena size.
        m_log.last_len = len;
        *locked = m_lock_succeeds;
        // aligned_alloc wants a multiple of the alignment, so 5000 becomes 8192.
        return std::aligned_alloc(4096, (len + 4095) / 4096 * 4096);
    }
    void ReleaseLockedPages(void* addr, size_t len) override
    {
        std::memset(addr, 0, len);
        std::free(addr);
        ++m_log.released;
    }
    size_t LockLimit() override { return m_lock_limit; }

private:
    Log& m_log;
    size_t m_lock_limit;
    bool m_lock_succeeds;
    int m_max_acquisitions;
};

// The defaults describe a system where locking works and has no limit. The log is taken by
// reference and must outlive the returned pool.
LockedPool MakePool(TestPageAllocator::Log& log, size_t lock_limit = std::numeric_limits<size_t>::max(),
                    bool lock_succeeds = true, LockedPool::LockingFailedHandler handler = nullptr)
{
    return LockedPool{std::make_unique<TestPageAllocator>(log, lock_limit, lock_succeeds), std::move(handler)};
}

// Gives back the message of a runtime_error, or "no error" if nothing was thrown. An exception of
// another type passes through and fails the test.
template <typename F>
std::string RuntimeError(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(Arena, TakesAlignedChunksFromTheEndOfTheBestFit)
{
    alignas(16) static unsigned char buf[1024];
    Arena arena{buf, sizeof(buf), 16};
    // Chunks are cut from the end of a free range, so addresses run downwards: offsets 1008, 992
    // and then 976.
    void* a = arena.Allocate(16);
    void* b = arena.Allocate(16);
    EXPECT_EQ(a, buf + 1024 - 16);
    EXPECT_EQ(b, buf + 1024 - 32);
    void* c = arena.Allocate(1); // rounds up to 16
    EXPECT_EQ(c, buf + 1024 - 48);
    EXPECT_EQ(arena.Allocate(0), nullptr);
    // Three chunks of 16 are in use, so at most 976 of the 1024 bytes are left.
    EXPECT_EQ(arena.Allocate(1024), nullptr);

    // Best fit: a 16-byte hole is preferred over the big free range.
    arena.Release(b);
    EXPECT_EQ(arena.Allocate(16), b);

    const Arena::Stats s = arena.Statistics();
    EXPECT_EQ(s.used, 48u);
    EXPECT_EQ(s.total, 1024u);
    EXPECT_EQ(s.used + s.free, s.total);
}

TEST(Arena, MergesFreedNeighboursIntoOneChunk)
{
    alignas(16) static unsigned char buf[256];
    Arena arena{buf, sizeof(buf), 16};
    void* a = arena.Allocate(32);
    void* b = arena.Allocate(32);
    void* c = arena.Allocate(32);
    // The chunks lie at offsets 224, 192 and 160. Freeing the middle one leaves a 32-byte hole
    // apart from the 160 free bytes at the front, hence two free chunks.
    arena.Release(b);
    EXPECT_EQ(arena.Statistics().chunks_free, 2u);
    arena.Release(a);
    // This chunk has free memory on both sides, so its release must join three pieces into one.
    arena.Release(c);
    const Arena::Stats s = arena.Statistics();
    EXPECT_EQ(s.chunks_free, 1u);
    EXPECT_EQ(s.chunks_used, 0u);
    EXPECT_EQ(s.free, 256u);
    // The whole range is usable again as one piece.
    EXPECT_EQ(arena.Allocate(256), buf);
}

TEST(Arena, RefusesDoubleAndInteriorFrees)
{
    alignas(16) static unsigned char buf[256];
    Arena arena{buf, sizeof(buf), 16};
    auto* a = static_cast<unsigned char*>(arena.Allocate(64));
    arena.Release(nullptr);
    // The address is inside a used chunk but is not its start. The refusal must leave the chunk
    // allocated, as the proper release that follows shows.
    EXPECT_EQ(RuntimeError([&] { arena.Release(a + 16); }), "Arena: invalid or double free");
    arena.Release(a);
    EXPECT_EQ(RuntimeError([&] { arena.Release(a); }), "Arena: invalid or double free");
}

TEST(LockedPool, BoundsAllocationSizes)
{
    TestPageAllocator::Log log;
    LockedPool pool = MakePool(log);
    EXPECT_EQ(pool.Allocate(0), nullptr);
    EXPECT_EQ(pool.Allocate(LockedPool::ARENA_SIZE + 1), nullptr);
    // Zero and oversized requests are turned away before pages are asked for.
    EXPECT_EQ(log.acquired, 0);
    void* whole = pool.Allocate(LockedPool::ARENA_SIZE);
    ASSERT_NE(whole, nullptr);
    void* one = pool.Allocate(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 16, 0u);
    EXPECT_EQ(log.acquired, 2); // the first arena was full
    const LockedPool::Stats s = pool.Statistics();
    // The one-byte request counts as 16, the size it was rounded up to.
    EXPECT_EQ(s.used, LockedPool::ARENA_SIZE + 16);
    EXPECT_EQ(s.used % 16, 0u);
    EXPECT_EQ(s.total, s.used + s.free);
    EXPECT_EQ(s.locked, 2 * LockedPool::ARENA_SIZE);
    EXPECT_EQ(s.chunks_used, 2u);
    pool.Release(whole);
    pool.Release(one);
}

TEST(LockedPool, FirstArenaFitsTheLockLimit)
{
    TestPageAllocator::Log log;
    // A lock limit below ARENA_SIZE shrinks the first arena to that limit; later arenas get the
    // full size regardless.
    LockedPool pool = MakePool(log, 64 * 1024);
    void* small = pool.Allocate(100);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(log.last_len, 64u * 1024);
    void* big = pool.Allocate(100 * 1024); // larger than the first arena
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(log.acquired, 2);
    EXPECT_EQ(log.last_len, LockedPool::ARENA_SIZE);
    EXPECT_EQ(pool.Statistics().total, 64u * 1024 + LockedPool::ARENA_SIZE);

    // A first request larger than the cut first arena opens a full-size one at once.
    TestPageAllocator::Log log_big;
    LockedPool pool_big = MakePool(log_big, 4096);
    void* first = pool_big.Allocate(5000);
    ASSERT_NE(first, nullptr);
    // The first arena is opened at 4096 bytes, cannot hold 5000, and a second one follows within
    // the same call. Both stay and count towards the total.
    EXPECT_EQ(log_big.acquired, 2);
    EXPECT_EQ(pool_big.Statistics().total, 4096u + LockedPool::ARENA_SIZE);
    pool_big.Release(first);

    // A lock limit of 0 means unknown: the first arena is full-size.
    TestPageAllocator::Log log0;
    LockedPool pool0 = MakePool(log0, 0);
    pool0.Release(pool0.Allocate(1));
    EXPECT_EQ(log0.last_len, LockedPool::ARENA_SIZE);
}

TEST(LockedPool, LockingFailureGoesToTheHandler)
{
    TestPageAllocator::Log log;
    int calls = 0;
    // The handler decides what happens when pages could not be locked: false makes the allocation
    // fail, true goes on with unlocked memory, which the statistics then do not count as locked.
    LockedPool refusing = MakePool(log, std::numeric_limits<size_t>::max(), false, [&] { ++calls; return false; });
    EXPECT_EQ(refusing.Allocate(32), nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.released, 1); // the unlocked block was given back

    TestPageAllocator::Log log2;
    LockedPool accepting = MakePool(log2, std::numeric_limits<size_t>::max(), false, [&] { ++calls; return true; });
    void* p = accepting.Allocate(32);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(accepting.Statistics().locked, 0u);
    accepting.Release(p);
}

TEST(LockedPool, ReleaseOutsideEveryArenaFails)
{
    TestPageAllocator::Log log;
    LockedPool pool = MakePool(log);
    void* p = pool.Allocate(16);
    std::vector<unsigned char> heap(16);
    EXPECT_EQ(RuntimeError([&] { pool.Release(heap.data()); }), "LockedPool: invalid address not pointing to any arena");
    // Unlike Arena, which ignores null, the pool throws, since null lies in none of its arenas.
    EXPECT_EQ(RuntimeError([&] { pool.Release(nullptr); }), "LockedPool: invalid address not pointing to any arena");
    pool.Release(p);
    // The address still belongs to an arena, so the pool passes it on and the arena's own check
    // answers.
    EXPECT_EQ(RuntimeError([&] { pool.Release(p); }), "Arena: invalid or double free");
}

TEST(LockedPool, NoPagesGivesNull)
{
    TestPageAllocator::Log log;
    LockedPool pool{std::make_unique<TestPageAllocator>(log, std::numeric_limits<size_t>::max(), true, 0)};
    EXPECT_EQ(pool.Allocate(16), nullptr);
}

TEST(LockedPool, DestructionGivesEveryArenaBack)
{
    TestPageAllocator::Log log;
    {
        LockedPool pool = MakePool(log);
        // Each request fills an arena, so two are opened. The chunks are never released, and the
        // pool must return the pages even so.
        pool.Allocate(LockedPool::ARENA_SIZE);
        pool.Allocate(LockedPool::ARENA_SIZE);
    }
    EXPECT_EQ(log.acquired, 2);
    EXPECT_EQ(log.released, 2);
}

TEST(PosixLockedPageAllocator, MapsWritablePagesAndReportsTheLimit)
{
    PosixLockedPageAllocator allocator;
    bool locked = false;
    auto* p = static_cast<unsigned char*>(allocator.AcquireLockedPages(100, &locked));
    ASSERT_NE(p, nullptr);
    // Only 100 bytes were requested, but mappings come in whole pages, so the rest of the page
    // must be writable too. Whether locking worked is not checked, as that depends on the system.
    std::memset(p, 0xAA, 4096); // a whole page is there
    allocator.ReleaseLockedPages(p, 100);
    EXPECT_GT(allocator.LockLimit(), 0u);
}

// Two full-size requests open two arenas and so report two locking failures, yet the log may hold
// the warning once. The second search starts one past the first hit to find a repeat. The child
// reports through its exit code, which is 0 only if both allocations succeeded and the text
// appeared exactly once.
TEST(LockedPool, ProcessWidePoolWarnsOnceWhenLockingFails)
{
    // In a child process, so that starting the global logger affects no other test.
    EXPECT_EXIT(
        {
            const std::string path = ::testing::TempDir() + "lockedpool_" + std::to_string(::getpid()) + ".log";
            QDLog::Logger& logger = LoggerInstance();
            logger.m_print_to_file = true;
            logger.m_log_timestamps = false;
            logger.m_file_path = path;
            logger.StartLogging();
            TestPageAllocator::Log log;
            LockedPool pool = MakePool(log, std::numeric_limits<size_t>::max(), false, WarnLockingFailedOnce);
            const bool ok = pool.Allocate(LockedPool::ARENA_SIZE) && pool.Allocate(LockedPool::ARENA_SIZE);
            std::ifstream in{path};
            std::stringstream text;
            text << in.rdbuf();
            const std::string s = text.str();
            const size_t first = s.find("Could not lock memory pages");
            const bool once = first != std::string::npos && s.find("Could not lock memory pages", first + 1) == std::string::npos;
            std::remove(path.c_str());
            std::exit(ok && once ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
