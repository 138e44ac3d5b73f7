#ifndef QUENDAL_COMPAT_FUTEX_CONDITION_H
#define QUENDAL_COMPAT_FUTEX_CONDITION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace compat {

/** A condition variable over a std::mutex, built on a Linux futex.
 *
 *  Unlike the C library's condition variable, a woken waiter takes the mutex
 *  back as an ordinary lock: that one marks the mutex contended on every
 *  wake-up, so the waiter's next unlock costs a system call even when no
 *  thread waits for the mutex. A notification with no waiter costs no system
 *  call either. Safe for any number of waiting and notifying threads; the
 *  waited-for state must be changed under the mutex, as with
 *  std::condition_variable. */
class FutexCondition
{
public:
    FutexCondition() = default;
    FutexCondition(const FutexCondition&) = delete;
    FutexCondition& operator=(const FutexCondition&) = delete;

    //! Wakes one waiting thread, if any.
    void NotifyOne() noexcept;
    //! Wakes every waiting thread.
    void NotifyAll() noexcept;

    //! Waits until pred() holds or the steady clock reaches deadline; lock
    //! holds the mutex on entry and on return. Wake-ups without pred()
    //! wait again for the rest of the time. Returns pred().
    template <typename Pred>
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline, Pred pred)
    {
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return pred();
            WaitOnce(lock, deadline);
        }
        return true;
    }

private:
    //! Releases the mutex, sleeps until a notification after the release or
    //! the deadline (or spuriously), and takes the mutex again.
    void WaitOnce(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
    void Wake(int count) noexcept;

    std::atomic<uint32_t> m_sequence{0}; //!< the futex word: raised by every notification
    std::atomic<uint32_t> m_waiters{0};  //!< threads in WaitOnce
};

} // namespace compat

#endif // QUENDAL_COMPAT_FUTEX_CONDITION_H
