#ifndef QUENDAL_LOGGING_RATELIMITER_H
#define QUENDAL_LOGGING_RATELIMITER_H

#include <util/source_location.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace QDLog {

/** Holds each source location of log calls to a byte quota per time window
 *  of the debug log file. Thread-safe; always held through a shared pointer.
 *  Lock order: the logger's mutex before this one. */
class LogRateLimiter
{
public:
    enum class Status { Allowed, NewlySuppressed, StillSuppressed };

    /** Puts a task on a repeating schedule with the given interval. */
    using SchedulerFunction = std::function<void(std::function<void()>, std::chrono::milliseconds)>;

    /** A limiter with no quotas yet; its reset task is scheduled through
     *  scheduler every window and does nothing once the limiter is gone. */
    static std::shared_ptr<LogRateLimiter> Create(const SchedulerFunction& scheduler, uint64_t max_bytes,
                                                  std::chrono::seconds reset_window);

    /** Charges bytes to the location's quota for this window. */
    Status Charge(const SourceLocation& source_loc, uint64_t bytes);

    /** Whether some location ran out of quota in this window. */
    bool SuppressionActive() const noexcept { return m_suppression_active.load(); }

    /** Starts a new window; reports each location that lost lines in the last one. */
    void Reset();

    const uint64_t m_max_bytes;
    const std::chrono::seconds m_reset_window;

private:
    LogRateLimiter(uint64_t max_bytes, std::chrono::seconds reset_window) : m_max_bytes{max_bytes}, m_reset_window{reset_window} {}

    struct Quota {
        uint64_t remaining_bytes;
        uint64_t dropped_bytes{0};
    };
    // Locations are the same key when file and line agree; column and function names are ignored.
    struct LocationHash {
        size_t operator()(const SourceLocation& loc) const noexcept;
    };
    struct LocationEqual {
        bool operator()(const SourceLocation& a, const SourceLocation& b) const noexcept;
    };

    std::mutex m_mutex;
    std::unordered_map<SourceLocation, Quota, LocationHash, LocationEqual> m_quotas;
    std::atomic<bool> m_suppression_active{false};
};

} // namespace QDLog

#endif // QUENDAL_LOGGING_RATELIMITER_H
