/*
 * Runs submitted tasks on a fixed set of workers that share one queue, with the shared state
 * guarded by m_mutex. Each idle worker sleeps on its own slot; Submit wakes at most one, and a
 * woken worker passes the wake-up on while more is queued. Slots are marked woken under the lock
 * and notified after it is released. Interrupt closes the queue to new tasks, and Stop also drains
 * it and joins the workers.
 */
#include <util/threadpool.h>

#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/thread.h>

#include <stdexcept>

#include <pthread.h>

ThreadPool::ThreadPool(std::string name) : m_name(std::move(name)) {}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::Start(int num_workers)
{
    Assert(num_workers > 0);
    std::lock_guard lock{m_mutex};
    if (m_interrupted) throw std::runtime_error("Thread pool has been interrupted or is stopping");
    if (!m_workers.empty()) throw std::runtime_error("Thread pool already started");
    m_workers.reserve(num_workers);
    while (m_slots.size() < static_cast<size_t>(num_workers)) m_slots.push_back(std::make_unique<WakeSlot>());
    // m_mutex is still held, so no worker gets past its first lock in WorkerLoop until the loop is
    // done. A restart uses the earlier slots again.
    for (int i = 0; i < num_workers; ++i) {
        std::string name{strprintf("%s_pool_%d", m_name, i)};
        m_workers.emplace_back(&util::TraceThread, name, [this, name, slot = m_slots[i].get()] {
            // The operating system's name (at most 15 bytes) makes workers visible in /proc.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            WorkerLoop(*slot);
        });
    }
}

ThreadPool::WakeSlot* ThreadPool::TakeIdleForQueueLocked()
{
    if (m_waking > 0 || m_idle.empty() || m_queue.empty()) return nullptr;
    WakeSlot* slot{m_idle.back()};
    m_idle.pop_back();
    // This flag is the wait's predicate: set under the lock, it outlives a notification sent
    // before the worker blocks, and a spurious wake-up without it leads back to sleep.
    slot->woken = true;
    ++m_waking;
    return slot;
}

void ThreadPool::WorkerLoop(WakeSlot& slot)
{
    std::unique_lock lock{m_mutex};
    while (true) {
        // A woken worker tests the queue again, because another worker or RunOneQueuedTask may
        // have taken the task meanwhile.
        while (!m_interrupted && m_queue.empty()) {
            slot.woken = false;
            m_idle.push_back(&slot);
            slot.cond.wait(lock, [&] { return slot.woken; });
            --m_waking;
        }
        // Drain the queue before honouring an interruption.
        if (m_queue.empty()) return;
        auto task{std::move(m_queue.front())};
        m_queue.pop_front();
        // More queued: pass the wake-up on before running this task.
        WakeSlot* next{TakeIdleForQueueLocked()};
        // Running the task unlocked lets other workers proceed and lets the task itself call
        // Submit; m_mutex is not recursive.
        lock.unlock();
        if (next) next->cond.notify_one();
        task(); // an exception lands in the task's future
        lock.lock();
    }
}

util::Expected<std::future<void>, ThreadPool::SubmitError> ThreadPool::Submit(std::function<void()> task)
{
    std::packaged_task<void()> packaged{std::move(task)};
    auto future{packaged.get_future()};
    WakeSlot* wake{nullptr};
    {
        std::lock_guard lock{m_mutex};
        if (m_workers.empty()) return util::Unexpected{SubmitError::NoWorkers};
        if (m_interrupted) return util::Unexpected{SubmitError::Interrupted};
        m_queue.push_back(std::move(packaged));
        wake = TakeIdleForQueueLocked();
    }
    if (wake) wake->cond.notify_one();
    return future;
}

std::vector<ThreadPool::WakeSlot*> ThreadPool::TakeAllIdleLocked()
{
    std::vector<WakeSlot*> idle;
    idle.swap(m_idle);
    for (WakeSlot* slot : idle) slot->woken = true;
    m_waking += idle.size();
    return idle;
}

void ThreadPool::Interrupt()
{
    std::vector<WakeSlot*> idle;
    {
        std::lock_guard lock{m_mutex};
        m_interrupted = true;
        idle = TakeAllIdleLocked();
    }
    for (WakeSlot* slot : idle) slot->cond.notify_one();
}

size_t ThreadPool::QueuedTaskCount() const
{
    std::lock_guard lock{m_mutex};
    return m_queue.size();
}

bool ThreadPool::RunOneQueuedTask()
{
    std::unique_lock lock{m_mutex};
    if (m_queue.empty()) return false;
    auto task{std::move(m_queue.front())};
    m_queue.pop_front();
    lock.unlock();
    task();
    return true;
}

void ThreadPool::Stop()
{
    std::vector<std::thread> workers;
    std::vector<WakeSlot*> idle;
    {
        std::lock_guard lock{m_mutex};
        const auto id{std::this_thread::get_id()};
        for (const auto& worker : m_workers) Assert(worker.get_id() != id);
        m_interrupted = true;
        // Joining must happen without m_mutex, which the workers need in order to finish, so the
        // threads are moved out first.
        workers.swap(m_workers);
        idle = TakeAllIdleLocked();
    }
    for (WakeSlot* slot : idle) slot->cond.notify_one();
    while (RunOneQueuedTask()) {
    }
    for (auto& worker : workers) worker.join();
    std::lock_guard lock{m_mutex};
    // Reset only after the joins: a worker that saw false with an empty queue would go idle again
    // and never exit.
    m_interrupted = false;
}

std::string_view SubmitErrorText(ThreadPool::SubmitError error)
{
    switch (error) {
    case ThreadPool::SubmitError::NoWorkers: return "No active workers";
    case ThreadPool::SubmitError::Interrupted: return "Interrupted";
    }
    return "Unknown error";
}
