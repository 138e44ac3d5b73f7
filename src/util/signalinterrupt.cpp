/*
 * Keeps the shutdown flag in an atomic, readable without the mutex; raising it under the mutex
 * keeps a waiter from missing the notification between its test and its sleep.
 */
#include <util/signalinterrupt.h>

#include <util/sync.h>

namespace util {

bool SignalInterrupt::SignalShutdownRequest()
{
    MutexLockScope lock{m_mutex};
    m_flag.store(true);
    m_cond.notify_one();
    return true;
}

bool SignalInterrupt::IsRaised() const { return m_flag.load(); }

bool SignalInterrupt::WaitRaised()
{
    MutexLockScope lock{m_mutex};
    m_cond.wait(lock, [this] { return m_flag.load(); });
    return true;
}

bool SignalInterrupt::Clear()
{
    if (m_flag.load()) WaitRaised();
    m_flag.store(false);
    return true;
}

} // namespace util
