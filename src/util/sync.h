#ifndef QUENDAL_UTIL_SYNC_H
#define QUENDAL_UTIL_SYNC_H

// Scoped locks over the platform's plain and recursive mutexes.

#include <util/check.h>

#include <memory>
#include <mutex>

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;

/** Holds a mutex for the length of a scope. The lock name, file and line
 *  describe the call site; they are accepted for the call sites' sake only.
 *  With try_lock the mutex is tried once and owns_lock() tells the outcome. */
template <typename MutexType>
class MutexLockScope : public std::unique_lock<MutexType>
{
public:
    explicit MutexLockScope(MutexType& mutex, const char* name = "", const char* file = "", int line = 0, bool try_lock = false)
        : std::unique_lock<MutexType>{mutex, std::defer_lock}
    {
        (void)name;
        (void)file;
        (void)line;
        if (try_lock) {
            this->try_lock();
        } else {
            this->lock();
        }
    }

    MutexLockScope(const MutexLockScope&) = delete;
    MutexLockScope& operator=(const MutexLockScope&) = delete;
};

/** Gives up a held MutexLockScope for the length of a region and takes the
 *  mutex again at its end. mutex must be the one the lock holds. */
template <typename MutexType>
class ReverseLock
{
public:
    ReverseLock(MutexLockScope<MutexType>& lock, MutexType& mutex, const char* name = "", const char* file = "", int line = 0)
        : m_lock{lock}, m_name{name}, m_file{file}, m_line{line}
    {
        Assert(std::addressof(mutex) == lock.mutex());
        lock.unlock();
        m_parked.swap(lock);
    }

    ~ReverseLock()
    {
        m_parked.swap(m_lock);
        m_lock.lock();
    }

    ReverseLock(const ReverseLock&) = delete;
    ReverseLock& operator=(const ReverseLock&) = delete;

private:
    MutexLockScope<MutexType>& m_lock;
    std::unique_lock<MutexType> m_parked;
    const char* m_name;
    const char* m_file;
    int m_line;
};

#endif // QUENDAL_UTIL_SYNC_H
