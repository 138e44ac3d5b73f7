/*
 * Implements an interruptible sleep: sleepers wait on a condition variable whose predicate is an
 * atomic flag, and the flag stays set until Clear, so later sleeps return at once too.
 */
#include <util/threadinterrupt.h>

#include <util/sync.h>

CThreadInterrupt::CThreadInterrupt() : m_flag{false} {}

bool CThreadInterrupt::IsInterrupted() const { return m_flag.load(std::memory_order_acquire); }

bool CThreadInterrupt::Interrupted() const { return IsInterrupted(); }

void CThreadInterrupt::Trigger()
{
    {
        // Set under the mutex, so a sleeper cannot miss it between its check and its wait.
        MutexLockScope lock{m_mutex};
        m_flag.store(true, std::memory_order_release);
    }
    m_cond.notify_all();
}

void CThreadInterrupt::Clear() { m_flag.store(false, std::memory_order_release); }

bool CThreadInterrupt::SleepFor(Clock::duration rel_time)
{
    MutexLockScope lock{m_mutex};
    const Clock::time_point now = Clock::now();
    Clock::time_point deadline = now;
    if (rel_time > Clock::duration::zero()) {
        // Adding a huge rel_time to now would overflow the time point, so the deadline is capped
        // at the clock's maximum.
        deadline = rel_time > Clock::time_point::max() - now ? Clock::time_point::max() : now + rel_time;
    }
    m_cond.wait_until(lock, deadline, [this] { return m_flag.load(std::memory_order_acquire); });
    return !m_flag.load(std::memory_order_acquire);
}
