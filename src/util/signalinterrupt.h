#ifndef QUENDAL_UTIL_SIGNALINTERRUPT_H
#define QUENDAL_UTIL_SIGNALINTERRUPT_H

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace util {

/** The process's shutdown signal. Raising it wakes one waiter, so only one
 *  thread should wait on it; IsRaised may be read from any thread. */
class SignalInterrupt
{
public:
    /** Raises the signal. Always true on this platform; callers still check. */
    bool SignalShutdownRequest();
    bool IsRaised() const;
    /** Blocks until the signal is raised; returns true. */
    bool WaitRaised();
    /** Lowers a raised signal so that start-up can begin again; returns true. */
    bool Clear();

private:
    std::atomic<bool> m_flag{false};
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

} // namespace util

#endif // QUENDAL_UTIL_SIGNALINTERRUPT_H
