#ifndef QUENDAL_UTIL_SCHEDULER_H
#define QUENDAL_UTIL_SCHEDULER_H

#include <util/task_runner.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

/** The node's timer queue. Any thread may queue tasks; the threads serving
 *  the queue run them in time order, tasks of equal time in queuing order.
 *  The mutex is never held while a task runs, so tasks may queue tasks.
 *
 *  The owner must call StopService before destroying it. */
class CScheduler
{
public:
    using Function = std::function<void()>;
    using TimePoint = std::chrono::steady_clock::time_point;

    CScheduler();
    ~CScheduler();

    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    /** The thread serving the queue for the node; empty until started. */
    std::thread m_service_thread;

    void scheduleAt(Function f, TimePoint t);
    void scheduleFromNow(Function f, std::chrono::milliseconds delta);
    /** Runs f delta from now and again delta after the end of each run, so
     *  the period is delta plus f's running time. A task that raises is not
     *  queued again. */
    void scheduleEvery(Function f, std::chrono::milliseconds delta);

    /** Moves every queued task earlier by delta_seconds, which must be within
     *  1 s to 1 h. */
    void MockForwardTime(std::chrono::seconds delta_seconds);

    /** The service loop; returns after a stop. A task's exception leaves it. */
    void ServeQueue();

    /** Stops the serving threads after their current task and joins the
     *  service thread. Queued tasks are dropped with the scheduler. */
    void StopService();

    bool AreThreadsServicingQueue() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::multimap<TimePoint, Function> taskQueue;
    int nThreadsServicingQueue{0};
    bool m_stop{false};
};

/** Runs posted callbacks one at a time, in posting order, each as a task of
 *  its scheduler. The scheduler outlives the runner, and its service thread
 *  must have stopped before the runner goes: the thread still touches the
 *  runner after the last callback returns, when the queue already looks empty. */
class SerialTaskRunner : public util::TaskRunnerInterface
{
public:
    explicit SerialTaskRunner(CScheduler& scheduler) : m_scheduler{scheduler} {}

    void Post(std::function<void()> func) override;
    /** Runs every pending callback on the calling thread; no thread may
     *  serve the scheduler. For shutdown, after the scheduler stopped. */
    void RunPendingNow() override;
    size_t PendingCount() override;

private:
    void MaybeScheduleProcessQueue();
    void RunNextCallback();

    CScheduler& m_scheduler;
    std::mutex m_mutex;
    std::list<std::function<void()>> m_pending;
    bool m_running{false};
};

#endif // QUENDAL_UTIL_SCHEDULER_H
