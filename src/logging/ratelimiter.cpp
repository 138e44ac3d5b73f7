/*
 * Charges log output against a byte quota per source location and cuts a location off for the rest
 * of the window once it overruns. Charge adds table entries on demand under the mutex; Reset, run
 * by the scheduled task, swaps the whole table out and reports the losses. The hash and equality
 * functors decide which calls share a quota.
 */
#include <logging/ratelimiter.h>

#include <crypto/siphash.h>
#include <logging/logging.h>

#include <cstring>
#include <span>
#include <string_view>

namespace QDLog {

size_t LogRateLimiter::LocationHash::operator()(const SourceLocation& loc) const noexcept
{
    // Hashed by its text, as LocationEqual compares it, so equal keys hash alike even when their
    // name pointers differ.
    const std::string_view file{loc.file_name()};
    return SipHasher(0, 0)
        .WriteUint64(loc.line())
        .WriteBytes(std::span{reinterpret_cast<const unsigned char*>(file.data()), file.size()})
        .Finalize();
}

bool LogRateLimiter::LocationEqual::operator()(const SourceLocation& a, const SourceLocation& b) const noexcept
{
    return a.line() == b.line() && std::string_view{a.file_name()} == std::string_view{b.file_name()};
}

std::shared_ptr<LogRateLimiter> LogRateLimiter::Create(const SchedulerFunction& scheduler, uint64_t max_bytes,
                                                       std::chrono::seconds reset_window)
{
    std::shared_ptr<LogRateLimiter> limiter{new LogRateLimiter(max_bytes, reset_window)};
    std::weak_ptr<LogRateLimiter> weak{limiter};
    // A shared pointer captured here would keep the limiter alive for as long as the scheduler
    // holds the task.
    scheduler([weak] {
        if (auto alive{weak.lock()}) alive->Reset();
    }, std::chrono::duration_cast<std::chrono::milliseconds>(reset_window));
    return limiter;
}

LogRateLimiter::Status LogRateLimiter::Charge(const SourceLocation& source_loc, uint64_t bytes)
{
    std::lock_guard lock{m_mutex};
    auto [it, inserted]{m_quotas.try_emplace(source_loc, Quota{m_max_bytes})};
    Quota& quota{it->second};
    Status status{quota.dropped_bytes > 0 ? Status::StillSuppressed : Status::Allowed};
    if (bytes > quota.remaining_bytes) {
        quota.dropped_bytes += bytes;
        // Giving up the rest keeps later short lines out too: with a quota of 100, charges of 60,
        // 50 and 10 return Allowed, NewlySuppressed and StillSuppressed, and 60 bytes count as
        // dropped.
        quota.remaining_bytes = 0;
        if (status == Status::Allowed) {
            status = Status::NewlySuppressed;
            m_suppression_active = true;
        }
    } else {
        quota.remaining_bytes -= bytes;
    }
    return status;
}

void LogRateLimiter::Reset()
{
    decltype(m_quotas) quotas;
    {
        std::lock_guard lock{m_mutex};
        // Entries are made anew by the next Charge, with a full quota.
        quotas.swap(m_quotas);
        m_suppression_active = false;
    }
    // Logged without our mutex: the logger's lock comes first in the lock order.
    for (const auto& [loc, quota] : quotas) {
        if (quota.dropped_bytes == 0) continue;
        LogPrintLevel_(QDLog::ALL, util::log::Level::Warning, /*should_ratelimit=*/false,
                       "Restarting logging from %s:%d (%s): %d bytes were dropped during the last %ss.\n",
                       loc.file_name(), loc.line(), loc.function_name_short(), quota.dropped_bytes,
                       m_reset_window.count());
    }
}

} // namespace QDLog
