#ifndef QUENDAL_LOGGING_LOGGING_H
#define QUENDAL_LOGGING_LOGGING_H

#include <logging/ratelimiter.h>
#include <tinyformat/tinyformat.h>
#include <util/fs.h>
#include <util/source_location.h>
#include <util/format.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace util::log {
//! Severity of a log entry, ordered.
enum class Level {
    Trace = 0,
    Debug,
    Info,
    Warning,
    Error,
};
} // namespace util::log

namespace QDLog {

//! Log categories, one bit each; ALL stands for every category and marks
//! uncategorised lines.
enum LogFlags : uint64_t {
    NONE = 0,
    NET = (uint64_t{1} << 0),
    TOR = (uint64_t{1} << 1),
    MEMPOOL = (uint64_t{1} << 2),
    HTTP = (uint64_t{1} << 3),
    BENCH = (uint64_t{1} << 4),
    ZMQ = (uint64_t{1} << 5),
    WALLETDB = (uint64_t{1} << 6),
    RPC = (uint64_t{1} << 7),
    ESTIMATEFEE = (uint64_t{1} << 8),
    ADDRMAN = (uint64_t{1} << 9),
    SELECTCOINS = (uint64_t{1} << 10),
    REINDEX = (uint64_t{1} << 11),
    CMPCTBLOCK = (uint64_t{1} << 12),
    RAND = (uint64_t{1} << 13),
    PRUNE = (uint64_t{1} << 14),
    PROXY = (uint64_t{1} << 15),
    MEMPOOLREJ = (uint64_t{1} << 16),
    LIBEVENT = (uint64_t{1} << 17),
    COINDB = (uint64_t{1} << 18),
    QT = (uint64_t{1} << 19),
    LEVELDB = (uint64_t{1} << 20),
    VALIDATION = (uint64_t{1} << 21),
    I2P = (uint64_t{1} << 22),
    IPC = (uint64_t{1} << 23),
    // Bit 24 is not used.
    BLOCKSTORAGE = (uint64_t{1} << 25),
    TXRECONCILIATION = (uint64_t{1} << 26),
    SCAN = (uint64_t{1} << 27),
    TXPACKAGES = (uint64_t{1} << 28),
    KERNEL = (uint64_t{1} << 29),
    PRIVATEBROADCAST = (uint64_t{1} << 30),
    ALL = ~uint64_t{0},
};

//! A category's name and whether it is switched on.
struct LogCategory {
    std::string category;
    bool active;
};

//! Bytes of early lines kept before logging starts.
constexpr size_t EARLY_BUFFER_LIMIT{1'000'000};
//! A log file above this size is trimmed at start-up...
constexpr int64_t SHRINK_THRESHOLD{11'000'000};
//! ...to its last this many bytes.
constexpr int64_t SHRINK_KEEP{10'000'000};

//! The process-wide logger. Any thread may log; whole lines are serialised
//! by its mutex. The settings are written at start-up before other threads
//! log and only read afterwards.
class Logger
{
public:
    //! Writes one entry; the caller holds m_cs.
    void LogPrintStr_(std::string_view str, const SourceLocation& source_loc, LogFlags category,
                      util::log::Level level, bool should_ratelimit);

    //! Replaces the rate limiter (null: no limiting); the previous one is released.
    void InstallRateLimiter(std::shared_ptr<LogRateLimiter> limiter);

    //! Whether entries are kept or written at all.
    bool Enabled() const;

    //! Opens the log file (with file output on) and writes out the early
    //! lines. False when the file cannot be opened; the lines stay buffered.
    //! Succeeds at most once.
    bool StartLogging();

    //! Cuts a log file above 11,000,000 bytes to its last 10,000,000 bytes.
    void ShrinkDebugFile();

    //! Whether the log file is trimmed by default: when no category is on.
    bool ShrinkByDefault() const { return m_categories.load() == 0; }

    //! Switch a category (or "all") on or off; false for an unknown name.
    bool SwitchOnCategory(std::string_view name);
    bool SwitchOffCategory(std::string_view name);

    //! Whether any of `category`'s bits is switched on. Lock-free.
    bool CategoryActive(LogFlags category) const { return (m_categories.load(std::memory_order_relaxed) & category) != 0; }

    //! Whether an entry of `category` at `level` would be shown.
    bool CategoryLevelEnabled(LogFlags category, util::log::Level level) const;

    //! The category mask.
    uint64_t CategoryMask() const { return m_categories.load(); }

    //! Every category, in name order, with its state.
    std::vector<LogCategory> CategoryStates() const;

    //! "addrman, bench, ..." in name order.
    std::string CategoryNamesText() const;

    //! "info, debug, trace".
    std::string LevelNamesText() const;

    //! Set the global level; false for an unknown name or one above info.
    bool AssignGlobalLevel(std::string_view level_name);
    util::log::Level GlobalLevel() const { return m_log_level.load(); }

    //! Set one category's level; false for an unknown category or level, or
    //! a level above info. Keyed by the exact category value.
    bool AssignCategoryLevel(std::string_view category_name, std::string_view level_name);

    //! The line `str` (already escaped) becomes with this logger's settings,
    //! logged at wall-clock `time_ticks` (100 ns since 1970) with mock time
    //! `mocktime` (seconds; 0 for none) on thread `threadname`.
    std::string FormatLine(std::string str, const SourceLocation& source_loc, LogFlags category,
                           util::log::Level level, std::string_view threadname, int64_t time_ticks,
                           int64_t mocktime) const;

    //! Guards the fields below marked "locked" and serialises writing.
    mutable std::mutex m_cs;

    // Written at start-up, before other threads log.
    bool m_print_to_console{false};
    bool m_print_to_file{false};
    bool m_log_timestamps{true};
    bool m_log_time_micros{false};
    bool m_log_threadnames{false};
    bool m_log_sourcelocations{false};
    bool m_always_print_category_level{false};
    fs::path m_file_path;

private:
    struct EarlyLine {
        int64_t time_ticks;
        int64_t mocktime;
        std::string str;
        std::string threadname;
        SourceLocation source_loc;
        LogFlags category;
        util::log::Level level;
    };

    static size_t MemoryUsage(const EarlyLine& line);
    void WriteLine(const std::string& line, bool to_file);

    FILE* m_fileout{nullptr};                              // locked
    std::list<EarlyLine> m_early_lines;                    // locked
    bool m_buffering{true};                                // locked
    size_t m_early_usage{0};                               // locked
    size_t m_discarded{0};                                 // locked
    std::shared_ptr<LogRateLimiter> m_limiter;             // locked
    std::unordered_map<uint64_t, util::log::Level> m_category_levels; // locked
    std::atomic<util::log::Level> m_log_level{util::log::Level::Debug};
    std::atomic<uint64_t> m_categories{0};
};

} // namespace QDLog

//! Names of the categories in name order, and the reverse lookup.
extern const std::map<std::string, QDLog::LogFlags, std::less<>> LOG_CATEGORIES_BY_NAME;
extern const std::unordered_map<uint64_t, std::string> LOG_CATEGORIES_BY_FLAG;

//! Whether peer addresses may appear in log lines (-logips).
extern bool g_log_ips;

//! The process-wide logger: created on first use, never destroyed, so code
//! that runs during static destruction can still log.
QDLog::Logger& LoggerInstance();

//! True and all bits for "", "1" and "all"; true and the bit for a category
//! name (case-sensitive); false otherwise.
bool LookupLogCategory(std::string_view text, QDLog::LogFlags& category);

//! The level named exactly `text`.
std::optional<util::log::Level> ParseLogLevel(std::string_view text);

//! "trace", "debug", "info", "warning" or "error".
std::string LogLevelName(util::log::Level level);

//! `text` with control bytes, and byte 127, written as "\x%02x": line feeds
//! too, but for those at the very end, which become one.
std::string EscapeLogText(std::string_view text);

//! One formatted log message on its way to the logger.
struct LogEntry {
    QDLog::LogFlags category;
    util::log::Level level;
    bool should_ratelimit;
    SourceLocation source_loc;
    std::string message;
};

//! Hands `entry` to the logger, which drops it when logging is not active.
void LogWriteEntry(LogEntry&& entry);

//! Whether an entry of `category` at `level` would be shown; asked before a
//! categorised message is formatted.
bool LogCategoryEnabled(QDLog::LogFlags category, util::log::Level level);

//! Formats a log message and hands it to the logger. A format error never
//! escapes: the message is replaced by a text naming the error and the
//! format. Tests neither category nor level.
template <typename... Args>
void LogPrintFormatted(const SourceLocation& source_loc, QDLog::LogFlags category, util::log::Level level,
                       bool should_ratelimit, util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    std::string message;
    try {
        message = tinyformat::format(fmt, args...);
    } catch (const tinyformat::format_error& e) {
        message = std::string{"Error \""} + e.what() + "\" while formatting log message: " + fmt.fmt;
    }
    LogWriteEntry(LogEntry{category, level, should_ratelimit, source_loc, std::move(message)});
}

#define QDLOG_SOURCE_LOCATION SourceLocation(__func__, std::source_location::current())

// Unconditional messages: always formatted, all categories, rate-limited.
#define LogPrintLevel_(category, level, should_ratelimit, ...) \
    LogPrintFormatted(QDLOG_SOURCE_LOCATION, (category), (level), (should_ratelimit), __VA_ARGS__)
#define LogInfo(...) LogPrintLevel_(QDLog::ALL, util::log::Level::Info, true, __VA_ARGS__)
#define LogWarning(...) LogPrintLevel_(QDLog::ALL, util::log::Level::Warning, true, __VA_ARGS__)
#define LogError(...) LogPrintLevel_(QDLog::ALL, util::log::Level::Error, true, __VA_ARGS__)

// Categorised messages: the arguments are evaluated and formatted only when
// the category is on at that level.
#define LogPrintLevel(category, level, ...)                           \
    do {                                                              \
        if (LogCategoryEnabled((category), (level))) {                \
            LogPrintLevel_((category), (level), false, __VA_ARGS__); \
        }                                                             \
    } while (0)
#define LogDebug(category, ...) LogPrintLevel((category), util::log::Level::Debug, __VA_ARGS__)
#define LogTrace(category, ...) LogPrintLevel((category), util::log::Level::Trace, __VA_ARGS__)

#endif // QUENDAL_LOGGING_LOGGING_H
