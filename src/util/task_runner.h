#ifndef QUENDAL_UTIL_TASK_RUNNER_H
#define QUENDAL_UTIL_TASK_RUNNER_H

#include <cstddef>
#include <functional>

namespace util {

/** Runs callbacks one at a time, in the order they were posted. */
class TaskRunnerInterface
{
public:
    /** Drops pending callbacks without running them. */
    virtual ~TaskRunnerInterface() = default;
    virtual void Post(std::function<void()> func) = 0;
    /** Runs every pending callback on the calling thread. */
    virtual void RunPendingNow() = 0;
    /** Callbacks posted and not yet started. */
    virtual size_t PendingCount() = 0;
};

} // namespace util

#endif // QUENDAL_UTIL_TASK_RUNNER_H
