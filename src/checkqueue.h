#ifndef QUENDAL_CHECKQUEUE_H
#define QUENDAL_CHECKQUEUE_H

#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/threadnames.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

/** Most script-check worker threads the node starts. */
static constexpr int MAX_SCRIPTCHECK_THREADS{15};
/** -par's default: one thread per hardware thread. */
static constexpr int DEFAULT_SCRIPTCHECK_THREADS{0};

/** The script-check threads besides the validating one that -par=par asks
 *  for: par as it stands when positive, else par plus the hardware threads
 *  (counted as at least 1); minus one. The queue clamps it to its range. */
inline int32_t ScriptCheckThreadsFromPar(int64_t par, int hardware_threads)
{
    // Saturate instead of wrapping a huge value into a small or negative one.
    int64_t v{std::clamp<int64_t>(par, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())};
    if (v <= 0) v += std::max(hardware_threads, 1);
    return static_cast<int32_t>(v - 1);
}

/** The worker count a queue gets for the script_check_threads option. */
inline int ScriptCheckWorkerCount(int32_t script_check_threads)
{
    return std::clamp<int32_t>(script_check_threads, 0, MAX_SCRIPTCHECK_THREADS);
}

/** The failure type R of a check whose Run() returns std::optional<R>. */
template <typename T>
using CheckResultOf = typename std::invoke_result_t<decltype(&T::Run), T&>::value_type;

template <typename T, typename R = CheckResultOf<T>>
class CheckQueueSession;

/** A pool of worker threads that run checks handed to it by one master
 *  thread at a time, which joins in until every check has run. T is a
 *  movable check whose Run() returns an empty optional when it passes and
 *  the failure R otherwise. Checks run outside the queue's lock, so they
 *  may run concurrently with each other; anything they share must be
 *  thread-safe. The master reaches the queue only through a session
 *  (CheckQueueSession below); the queue must outlive every session. */
template <typename T, typename R = CheckResultOf<T>>
class CCheckQueue
{
public:
    /** Starts worker_count threads named "scriptch.<n>". If a thread cannot
     *  be started, those already running are stopped and the error is
     *  raised again. */
    CCheckQueue(uint32_t batch_size_in, int worker_count) : batch_size{batch_size_in}
    {
        LogInfo("Script verification uses %d additional threads", worker_count);
        try {
            workers.reserve(std::max(worker_count, 0));
            for (int n = 0; n < worker_count; ++n) {
                workers.emplace_back([this, n] {
                    util::StoreThreadName(strprintf("scriptch.%i", n));
                    WorkLoop(false);
                });
            }
        } catch (...) {
            StopWorkers();
            throw;
        }
    }

    /** Stops and joins the workers; no session may be open. */
    ~CCheckQueue() { StopWorkers(); }

    CCheckQueue(const CCheckQueue&) = delete;
    CCheckQueue& operator=(const CCheckQueue&) = delete;

    bool HasWorkers() const { return !workers.empty(); }

    /** Checks one thread takes at a time with q pending: a fair share while
     *  the queue is long, down to single checks as it drains. */
    static uint32_t BatchSizeFor(uint32_t q, uint32_t batch_size, int32_t running, int32_t idle)
    {
        const uint32_t share{q / (static_cast<uint32_t>(running) + static_cast<uint32_t>(idle) + 1)};
        return std::max<uint32_t>(1, std::min(batch_size, share));
    }

private:
    template <typename, typename>
    friend class CheckQueueSession;

    void Add(std::vector<T>&& checks)
    {
        if (checks.empty()) return;
        const size_t added{checks.size()};
        size_t wake;
        {
            std::unique_lock guard{mutex};
            pending.insert(pending.end(), std::make_move_iterator(checks.begin()), std::make_move_iterator(checks.end()));
            todo_count += static_cast<uint32_t>(added);
            // One idle worker per new check: waking more only makes them
            // fight over the lock for nothing, as with many small transactions.
            wake = std::min(added, static_cast<size_t>(std::max(idle_count, 0)));
        }
        checks.clear();
        if (wake >= workers.size()) {
            worker_wakeup.notify_all();
        } else {
            for (size_t i = 0; i < wake; ++i) worker_wakeup.notify_one();
        }
    }

    /** The loop of the workers (for their whole life) and of the master
     *  (once per session). The master returns once every added check has
     *  been run or dropped, with the failure recorded first, if any. */
    std::optional<R> WorkLoop(bool is_master)
    {
        std::condition_variable& wakeup{is_master ? master_wakeup : worker_wakeup};
        std::vector<T> batch;
        batch.reserve(batch_size);
        uint32_t taken{0};
        std::optional<R> local_failure;
        while (true) {
            bool run;
            {
                std::unique_lock guard{mutex};
                if (taken != 0) {
                    // A failure found later never replaces an earlier one.
                    if (local_failure && !first_failure) first_failure = std::move(local_failure);
                    local_failure.reset();
                    todo_count -= taken;
                    if (todo_count == 0 && !is_master) master_wakeup.notify_one();
                } else {
                    ++running_count;
                }
                while (pending.empty() && !stop_requested) {
                    if (is_master && todo_count == 0) {
                        --running_count;
                        std::optional<R> result{std::move(first_failure)};
                        first_failure.reset();
                        return result;
                    }
                    ++idle_count;
                    wakeup.wait(guard);
                    --idle_count;
                }
                if (stop_requested) return std::nullopt;
                taken = BatchSizeFor(static_cast<uint32_t>(pending.size()), batch_size, running_count, idle_count);
                // From the end, so that the rest does not move.
                const auto start{pending.end() - taken};
                batch.assign(std::make_move_iterator(start), std::make_move_iterator(pending.end()));
                pending.erase(start, pending.end());
                // Once a failure is known the rest is drained without being run.
                run = !first_failure.has_value();
            }
            if (run) {
                for (T& check : batch) {
                    local_failure = check.Run();
                    if (local_failure) break;
                }
            }
            batch.clear();
        }
    }

    void StopWorkers()
    {
        {
            std::unique_lock guard{mutex};
            stop_requested = true;
        }
        worker_wakeup.notify_all();
        for (std::thread& worker : workers) worker.join();
        workers.clear();
    }

    std::mutex mutex;
    std::condition_variable worker_wakeup;
    std::condition_variable master_wakeup;
    std::vector<T> pending;
    int32_t idle_count{0};
    int32_t running_count{0};
    std::optional<R> first_failure;
    uint32_t todo_count{0};
    const uint32_t batch_size;
    std::vector<std::thread> workers;
    bool stop_requested{false};
    std::mutex session_mutex;
};

/** The master's handle on a queue for one batch of work (one block): holds
 *  the queue to itself from construction to destruction, so sessions on
 *  one queue run one at a time. Ending without Finish still waits for every
 *  added check, so no check outlives the data it points to. */
template <typename T, typename R>
class CheckQueueSession
{
public:
    explicit CheckQueueSession(CCheckQueue<T, R>& queue_in) : queue{queue_in}, session_lock{queue_in.session_mutex} {}

    ~CheckQueueSession()
    {
        if (!done) (void)Finish();
    }

    CheckQueueSession(const CheckQueueSession&) = delete;
    CheckQueueSession& operator=(const CheckQueueSession&) = delete;

    void Add(std::vector<T>&& checks) { queue.Add(std::move(checks)); }

    /** Works on the queue until every added check has run; returns empty
     *  when all passed, else the failure recorded first. */
    std::optional<R> Finish()
    {
        std::optional<R> result{queue.WorkLoop(true)};
        done = true;
        return result;
    }

private:
    CCheckQueue<T, R>& queue;
    std::unique_lock<std::mutex> session_lock;
    bool done{false};
};

#endif // QUENDAL_CHECKQUEUE_H
