#ifndef QUENDAL_LOGGING_TIMER_H
#define QUENDAL_LOGGING_TIMER_H

#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/time.h>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

namespace QDLog {

/** Logs how long a scope took, on the monotonic clock (never the mock time),
 *  in milliseconds or seconds. Belongs to the thread that created it.
 *  Uncategorised timers log at info level; categorised ones at debug level,
 *  and only while their category is on. */
template <typename TimeType>
class Timer
{
    static_assert(std::is_same_v<TimeType, std::chrono::milliseconds> || std::is_same_v<TimeType, std::chrono::seconds>);

public:
    Timer(std::string prefix, std::string title, LogFlags category = LogFlags::ALL, bool msg_on_completion = true)
        : m_prefix{std::move(prefix)}, m_title{std::move(title)}, m_category{category}, m_message_on_completion{msg_on_completion}
    {
        if (Enabled()) Log(tinyformat::format("%s started", m_title));
        m_start_t = SteadyNow();
    }

    ~Timer()
    {
        if (!Enabled()) return;
        if (m_message_on_completion) {
            Log(tinyformat::format("%s completed", m_title));
        } else {
            Log("completed");
        }
    }

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void Log(const std::string& msg)
    {
        if (!Enabled()) return;
        const std::string text = LogMsg(msg);
        if (m_category == LogFlags::ALL) {
            LogPrintFormatted(QDLOG_SOURCE_LOCATION, LogFlags::ALL, util::log::Level::Info, true, "%s\n", text);
        } else {
            LogPrintFormatted(QDLOG_SOURCE_LOCATION, m_category, util::log::Level::Debug, false, "%s\n", text);
        }
    }

    /** The line for msg: "prefix: msg", with the time since the start once started. */
    std::string LogMsg(const std::string& msg) const
    {
        if (!m_start_t) return tinyformat::format("%s: %s", m_prefix, msg);
        const auto elapsed = SteadyNow() - *m_start_t;
        if constexpr (std::is_same_v<TimeType, std::chrono::milliseconds>) {
            return tinyformat::format("%s: %s (%.2fms)", m_prefix, msg, std::chrono::duration<double, std::milli>{elapsed}.count());
        } else {
            return tinyformat::format("%s: %s (%.2fs)", m_prefix, msg, std::chrono::duration<double>{elapsed}.count());
        }
    }

private:
    bool Enabled() const { return m_category == LogFlags::ALL || LogCategoryEnabled(m_category, util::log::Level::Debug); }

    std::optional<SteadyTimePoint> m_start_t;
    const std::string m_prefix;
    const std::string m_title;
    const LogFlags m_category;
    const bool m_message_on_completion;
};

} // namespace QDLog

#endif // QUENDAL_LOGGING_TIMER_H
