#ifndef QUENDAL_UTIL_THREADPOOL_H
#define QUENDAL_UTIL_THREADPOOL_H

// A named pool of worker threads with one first-in, first-out task queue.
// Every operation is safe from any thread, except that Stop must not run on
// one of the pool's own workers.

#include <util/expected.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class ThreadPool
{
public:
    enum class SubmitError {
        NoWorkers = 0,
        Interrupted = 1,
    };

    /** Workers are named "<name>_pool_<i>"; none runs until Start. */
    explicit ThreadPool(std::string name);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /** Starts num_workers (> 0) threads; throws std::runtime_error when
     *  interrupted or already started. */
    void Start(int num_workers);
    /** Queues the task; never throws. The future holds the task's
     *  completion or its exception. */
    util::Expected<std::future<void>, SubmitError> Submit(std::function<void()> task);
    /** Refuses new tasks; queued ones still run. */
    void Interrupt();
    /** Runs what is queued, joins the workers and leaves the pool startable again. */
    void Stop();
    size_t QueuedTaskCount() const;
    /** Runs one queued task on the calling thread; false when none was queued. */
    bool RunOneQueuedTask();

private:
    // Where an idle worker sleeps. Slots live as long as the pool, so a wake
    // that races with a worker's exit never touches freed memory.
    struct WakeSlot {
        std::condition_variable cond;
        bool woken{false}; //!< guarded by m_mutex
    };

    void WorkerLoop(WakeSlot& slot);
    /** Marks every idle worker woken and returns their slots, to notify
     *  after the mutex is released. */
    std::vector<WakeSlot*> TakeAllIdleLocked();
    /** The idle worker to wake for queued work, marked woken; null when one
     *  is already on its way, none is idle or nothing is queued. */
    WakeSlot* TakeIdleForQueueLocked();

    const std::string m_name;
    mutable std::mutex m_mutex;
    std::deque<std::packaged_task<void()>> m_queue;
    // Idle workers, the most recently idle last: a new task wakes one, the
    // one whose cache is warmest, and none when all are busy.
    std::vector<WakeSlot*> m_idle;
    // Workers woken that have not yet taken the lock again. While one is on
    // its way, new tasks wake nobody: the woken worker wakes the next one
    // when it finds more queued, so a burst of submissions costs the
    // submitting thread (the HTTP event loop) one wake-up, not one per task.
    size_t m_waking{0};
    bool m_interrupted{false};
    std::vector<std::thread> m_workers;
    std::vector<std::unique_ptr<WakeSlot>> m_slots; //!< one per worker ever started
};

/** "No active workers", "Interrupted" or "Unknown error". */
std::string_view SubmitErrorText(ThreadPool::SubmitError error);

#endif // QUENDAL_UTIL_THREADPOOL_H
