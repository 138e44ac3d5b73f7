#ifndef QUENDAL_UTIL_THREADINTERRUPT_H
#define QUENDAL_UTIL_THREADINTERRUPT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

/** A flag that cuts short the sleeps of other threads. Trigger may be called
 *  from any thread and wakes every thread in SleepFor. */
class CThreadInterrupt
{
public:
    using Clock = std::chrono::steady_clock;

    CThreadInterrupt();
    virtual ~CThreadInterrupt() = default;

    virtual bool IsInterrupted() const;
    /** The object's truth value. */
    virtual bool Interrupted() const;
    virtual void Trigger();
    /** Clears the flag; no wake-up. */
    virtual void Clear();
    /** Sleeps up to rel_time: true when the whole time passed, false when interrupted. */
    virtual bool SleepFor(Clock::duration rel_time);

    explicit operator bool() const { return Interrupted(); }

private:
    std::condition_variable m_cond;
    std::mutex m_mutex;
    std::atomic<bool> m_flag;
};

#endif // QUENDAL_UTIL_THREADINTERRUPT_H
