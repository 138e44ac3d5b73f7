#include <compat/futex_condition.h>

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace compat {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word must be a plain 32-bit value");
// The absolute time-out below is on CLOCK_MONOTONIC, the steady clock's.
static_assert(std::chrono::steady_clock::is_steady);

void FutexCondition::NotifyOne() noexcept { Wake(1); }

void FutexCondition::NotifyAll() noexcept { Wake(INT_MAX); }

void FutexCondition::Wake(int count) noexcept
{
    // A waiter counts itself and reads the sequence while it holds the mutex,
    // and the notifier changed the waited-for state under that mutex before
    // coming here: either the waiter saw the state, or this raise lands after
    // its read and its sleep returns at once or is woken here.
    m_sequence.fetch_add(1, std::memory_order_seq_cst);
    if (m_waiters.load(std::memory_order_seq_cst) == 0) return;
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_sequence), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void FutexCondition::WaitOnce(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline)
{
    const uint32_t sequence{m_sequence.load(std::memory_order_seq_cst)};
    m_waiters.fetch_add(1, std::memory_order_seq_cst);
    lock.unlock();
    const auto ns{std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count()};
    const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // Returns on a wake, at the deadline, on a signal, or at once when the
    // sequence moved since it was read: the caller checks its state again.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_sequence), FUTEX_WAIT_BITSET_PRIVATE, sequence, &at, nullptr,
            FUTEX_BITSET_MATCH_ANY);
    m_waiters.fetch_sub(1, std::memory_order_seq_cst);
    lock.lock();
}

} // namespace compat
