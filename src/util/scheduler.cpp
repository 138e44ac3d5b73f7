/*
 * Runs timed tasks from a multimap keyed by due time: queuing a task wakes a thread in ServeQueue,
 * which sleeps until the first entry is due and runs it with the mutex released. SerialTaskRunner
 * keeps its own list and mutex and asks the scheduler to run the front callback, each finished
 * callback scheduling the next. StopService ends the loop through m_stop, which nothing here sets
 * back.
 */
#include <util/scheduler.h>

#include <util/check.h>
#include <util/sync.h>

#include <utility>

using namespace std::chrono_literals;

namespace {
void Repeat(CScheduler& s, CScheduler::Function f, std::chrono::milliseconds delta)
{
    f();
    // The lambda is mutable so that f can be moved, not copied, from run to run.
    s.scheduleFromNow([&s, f = std::move(f), delta]() mutable { Repeat(s, std::move(f), delta); }, delta);
}
} // namespace

CScheduler::CScheduler() = default;

CScheduler::~CScheduler()
{
    Assert(nThreadsServicingQueue == 0);
}

void CScheduler::scheduleAt(Function f, TimePoint t)
{
    {
        MutexLockScope lock{m_mutex};
        taskQueue.emplace(t, std::move(f));
    }
    m_cond.notify_one();
}

void CScheduler::scheduleFromNow(Function f, std::chrono::milliseconds delta)
{
    scheduleAt(std::move(f), std::chrono::steady_clock::now() + delta);
}

void CScheduler::scheduleEvery(Function f, std::chrono::milliseconds delta)
{
    scheduleFromNow([this, f = std::move(f), delta]() mutable { Repeat(*this, std::move(f), delta); }, delta);
}

void CScheduler::MockForwardTime(std::chrono::seconds delta_seconds)
{
    Assert(delta_seconds > 0s && delta_seconds <= 1h);
    {
        MutexLockScope lock{m_mutex};
        std::multimap<TimePoint, Function> moved;
        // Map keys are const, so the queue is rebuilt. Subtracting the same amount everywhere
        // keeps the order, which makes end() the right hint and leaves equal times in queuing
        // order.
        for (auto& [time, task] : taskQueue) {
            moved.emplace_hint(moved.end(), time - delta_seconds, std::move(task));
        }
        taskQueue = std::move(moved);
    }
    m_cond.notify_one();
}

void CScheduler::ServeQueue()
{
    MutexLockScope lock{m_mutex};
    ++nThreadsServicingQueue;
    try {
        while (!m_stop) {
            while (!m_stop && taskQueue.empty()) m_cond.wait(lock);
            // Any wake-up re-reads the first task: a new earlier task or a
            // mock-forward may have changed it.
            while (!m_stop && !taskQueue.empty()) {
                // A copy: the queue may be rebuilt while the wait has the lock released.
                const TimePoint first{taskQueue.begin()->first};
                if (m_cond.wait_until(lock, first) == std::cv_status::timeout) break;
            }
            if (m_stop || taskQueue.empty()) continue; // another thread took it
            // Taken out and erased before the mutex is released, so no second thread can run the
            // same task.
            Function f = std::move(taskQueue.begin()->second);
            taskQueue.erase(taskQueue.begin());
            {
                ReverseLock unlocked{lock, m_mutex};
                f();
            }
        }
    } catch (...) {
        --nThreadsServicingQueue;
        throw;
    }
    --nThreadsServicingQueue;
    m_cond.notify_one();
}

void CScheduler::StopService()
{
    {
        MutexLockScope lock{m_mutex};
        // Set under the mutex: a thread that has tested m_stop but not yet gone to sleep would
        // otherwise miss the wake-up.
        m_stop = true;
    }
    m_cond.notify_all();
    // A task on the service thread must not get here, as a thread cannot join itself.
    if (m_service_thread.joinable()) m_service_thread.join();
}

bool CScheduler::AreThreadsServicingQueue() const
{
    MutexLockScope lock{m_mutex};
    return nThreadsServicingQueue != 0;
}

void SerialTaskRunner::Post(std::function<void()> func)
{
    {
        MutexLockScope lock{m_mutex};
        m_pending.emplace_back(std::move(func));
    }
    MaybeScheduleProcessQueue();
}

void SerialTaskRunner::MaybeScheduleProcessQueue()
{
    {
        MutexLockScope lock{m_mutex};
        if (m_running || m_pending.empty()) return;
    }
    // Our mutex is released first: it is never held together with the scheduler's.
    m_scheduler.scheduleAt([this] { RunNextCallback(); }, std::chrono::steady_clock::now());
}

void SerialTaskRunner::RunNextCallback()
{
    std::function<void()> callback;
    {
        MutexLockScope lock{m_mutex};
        // Checked again because two posts before the first run queue two scheduler tasks, and the
        // second may find a callback running or the list empty.
        if (m_running || m_pending.empty()) return;
        m_running = true;
        callback = std::move(m_pending.front());
        m_pending.pop_front();
    }
    // Also when the callback raises: mark idle and queue the next one.
    struct Finish {
        SerialTaskRunner& runner;
        ~Finish()
        {
            {
                MutexLockScope lock{runner.m_mutex};
                runner.m_running = false;
            }
            runner.MaybeScheduleProcessQueue();
        }
    } finish{*this};
    callback();
}

void SerialTaskRunner::RunPendingNow()
{
    Assert(!m_scheduler.AreThreadsServicingQueue());
    // Callbacks posted by a callback are run too. The scheduler tasks queued along the way stay
    // unrun, since nobody serves the queue.
    do {
        RunNextCallback();
    } while (PendingCount() > 0);
}

size_t SerialTaskRunner::PendingCount()
{
    MutexLockScope lock{m_mutex};
    return m_pending.size();
}
