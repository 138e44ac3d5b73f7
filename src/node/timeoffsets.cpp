/*
 * Keeps a sliding window of clock offsets and turns its median into a warning that is raised or
 * cleared. Add fills the window, MedianOffset sorts a copy of it, and WarnIfOutOfSync judges the
 * result. The mutex covers only access to the deque, so sorting, logging and the warning calls run
 * with it released.
 */
#include <node/timeoffsets.h>

#include <logging/logging.h>
#include <node/warnings.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <vector>

void TimeOffsets::Add(std::chrono::seconds offset)
{
    // Filled in under the lock, so the log line can report the size without touching the deque
    // again.
    size_t count;
    {
        MutexLockScope lock{m_mutex};
        if (m_offsets.size() >= MAX_SIZE) m_offsets.pop_front();
        m_offsets.push_back(offset);
        count = m_offsets.size();
    }
    LogDebug(QDLog::NET, "Added time offset %+ds, total samples %d\n", int64_t{offset.count()}, count);
}

std::chrono::seconds TimeOffsets::MedianOffset() const
{
    std::vector<std::chrono::seconds> sorted;
    {
        MutexLockScope lock{m_mutex};
        if (m_offsets.size() < MIN_SAMPLES) return std::chrono::seconds{0};
        sorted.assign(m_offsets.begin(), m_offsets.end());
    }
    std::sort(sorted.begin(), sorted.end());
    // With an even count this is the upper middle sample, not an average: six samples give index
    // 3, the fourth.
    return sorted[sorted.size() / 2];
}

bool TimeOffsets::WarnIfOutOfSync() const
{
    // The smallest value has no absolute value.
    const int64_t median{std::max<int64_t>(MedianOffset().count(), std::numeric_limits<int64_t>::min() + 1)};
    // The limit is inclusive: a median of 600 or -600 seconds clears the warning, 601 raises it.
    if (std::abs(median) <= std::chrono::seconds{WARN_THRESHOLD}.count()) {
        m_warnings.Clear(node::Warning::ClockOutOfSync);
        return false;
    }
    bilingual_str message{FormatBilingual(
        TranslatableText{"Your computer's date and time appear to be more than %d minutes out of sync with the network, "
                         "this may lead to consensus failure. After you've confirmed your computer's clock, this message "
                         "should no longer appear when you restart your node. Without a restart, it should stop showing "
                         "automatically after you've connected to a sufficient number of new outbound peers, which may "
                         "take some time. You can inspect the `timeoffset` field of the `getpeerinfo` and "
                         "`getnetworkinfo` RPC methods to get more info."},
        static_cast<int>(WARN_THRESHOLD.count()))};
    LogWarning("%s\n", message.source_text);
    m_warnings.Raise(node::Warning::ClockOutOfSync, std::move(message));
    return true;
}
