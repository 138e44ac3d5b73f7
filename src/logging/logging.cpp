/*
 * Turns log messages into single finished lines and writes them to stdout and a log file. Entries
 * arrive through LogWriteEntry, which takes the logger's mutex and calls LogPrintStr_; that
 * escapes the text and either queues it or formats, rate-limits and writes it. Until StartLogging
 * succeeds, entries wait unformatted in a bounded queue, so settings made in the meantime still
 * apply to them. Category and level filtering happens earlier, in the macros, through
 * CategoryLevelEnabled. The mutex is not recursive: code that already holds it must call
 * LogPrintStr_ directly instead of the logging macros.
 */
#include <logging/logging.h>

#include <logging/reopen.h>
#include <util/fs_helpers.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const std::map<std::string, QDLog::LogFlags, std::less<>> LOG_CATEGORIES_BY_NAME{
    {"net", QDLog::NET},
    {"tor", QDLog::TOR},
    {"mempool", QDLog::MEMPOOL},
    {"http", QDLog::HTTP},
    {"bench", QDLog::BENCH},
    {"zmq", QDLog::ZMQ},
    {"walletdb", QDLog::WALLETDB},
    {"rpc", QDLog::RPC},
    {"estimatefee", QDLog::ESTIMATEFEE},
    {"addrman", QDLog::ADDRMAN},
    {"selectcoins", QDLog::SELECTCOINS},
    {"reindex", QDLog::REINDEX},
    {"cmpctblock", QDLog::CMPCTBLOCK},
    {"rand", QDLog::RAND},
    {"prune", QDLog::PRUNE},
    {"proxy", QDLog::PROXY},
    {"mempoolrej", QDLog::MEMPOOLREJ},
    {"libevent", QDLog::LIBEVENT},
    {"coindb", QDLog::COINDB},
    {"qt", QDLog::QT},
    {"leveldb", QDLog::LEVELDB},
    {"validation", QDLog::VALIDATION},
    {"i2p", QDLog::I2P},
    {"ipc", QDLog::IPC},
    {"blockstorage", QDLog::BLOCKSTORAGE},
    {"txreconciliation", QDLog::TXRECONCILIATION},
    {"scan", QDLog::SCAN},
    {"txpackages", QDLog::TXPACKAGES},
    {"kernel", QDLog::KERNEL},
    {"privatebroadcast", QDLog::PRIVATEBROADCAST},
};

// Built from the table above, which must stay defined first in this file: static objects of one
// translation unit are initialised in order of definition.
const std::unordered_map<uint64_t, std::string> LOG_CATEGORIES_BY_FLAG{[] {
    std::unordered_map<uint64_t, std::string> by_flag;
    for (const auto& [name, flag] : LOG_CATEGORIES_BY_NAME) {
        [[maybe_unused]] const bool inserted{by_flag.emplace(flag, name).second};
        // Two names sharing one bit would make the reverse lookup ambiguous, so that stops the
        // program at start-up.
        assert(inserted);
    }
    return by_flag;
}()};

bool g_log_ips{false};

namespace {

constexpr int64_t TICKS_PER_SECOND{10'000'000};
// Bytes charged for one early line besides the storage of its long strings.
constexpr size_t EARLY_LINE_OVERHEAD{176};

// The log file's stream of the logger that started last, for ReopenLogFile;
// guarded by that logger's m_cs.
const QDLog::Logger* g_log_stream_owner{nullptr};
// Borrowed from the owner's m_fileout, not a second stream; nothing closes it through this
// pointer.
FILE* g_log_stream{nullptr};

// Uses the system clock, so values can step backwards when the clock is adjusted. Mock time does
// not affect it; that is recorded separately.
int64_t WallClockTicks()
{
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, TICKS_PER_SECOND>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Estimates the allocation from the capacity rather than the length, in multiples of 16: a
// capacity of 100 counts as 132 / 16 * 16 = 128 bytes.
size_t StringHeapUsage(const std::string& s)
{
    // Short strings live in the object itself.
    if (s.capacity() <= 15) return 0;
    return (s.capacity() + 32) / 16 * 16;
}

// Accepts ALL or exactly one named bit. A combination of bits, or NONE, trips the assertion, which
// is why FormatLine turns NONE into ALL first.
std::string LogCategoryToText(QDLog::LogFlags category)
{
    if (category == QDLog::ALL) return "all";
    const auto it{LOG_CATEGORIES_BY_FLAG.find(category)};
    assert(it != LOG_CATEGORIES_BY_FLAG.end());
    return it->second;
}

// Removes one leading "./" at most, so "./src/a.cpp" becomes "src/a.cpp". The result points into
// the caller's characters and must not outlive them.
std::string_view StripDotSlash(std::string_view file)
{
    if (file.starts_with("./")) file.remove_prefix(2);
    return file;
}

} // namespace

QDLog::Logger& LoggerInstance()
{
    // Leaked on purpose: it must outlive every static object that may log.
    static QDLog::Logger* logger{new QDLog::Logger()};
    return *logger;
}

bool LookupLogCategory(std::string_view text, QDLog::LogFlags& category)
{
    if (text.empty() || text == "1" || text == "all") {
        category = QDLog::ALL;
        return true;
    }
    // The map's transparent comparator lets a string_view be looked up without building a
    // std::string.
    const auto it{LOG_CATEGORIES_BY_NAME.find(text)};
    // The output argument is left untouched on failure, so callers must test the result before
    // using it.
    if (it == LOG_CATEGORIES_BY_NAME.end()) return false;
    category = it->second;
    return true;
}

// Compares against LogLevelName, so the two directions cannot drift apart. A new level has to be
// added to this list as well as to the switch below.
std::optional<util::log::Level> ParseLogLevel(std::string_view text)
{
    using util::log::Level;
    for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warning, Level::Error}) {
        if (text == LogLevelName(level)) return level;
    }
    return std::nullopt;
}

std::string LogLevelName(util::log::Level level)
{
    switch (level) {
    case util::log::Level::Trace: return "trace";
    case util::log::Level::Debug: return "debug";
    case util::log::Level::Info: return "info";
    case util::log::Level::Warning: return "warning";
    case util::log::Level::Error: return "error";
    }
    assert(false);
}

// For example, "a", line feed, "b" and two line feeds become "a\x0ab" and one line feed. Tabs and
// carriage returns are escaped too, while bytes from 128 up pass unchanged, which keeps UTF-8 text
// readable. A backslash already in the text is not doubled.
std::string EscapeLogText(std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    // Line feeds at the end close the line; any other would let text from a
    // caller or a peer start a line that looks like the node's.
    const bool ends_line{!text.empty() && text.back() == '\n'};
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const auto needs_escape{[](char c) {
        // Plain char may be signed; without the cast, bytes from 128 up could be negative and
        // count as control bytes.
        const auto b{static_cast<unsigned char>(c)};
        return b < 32 || b == 127;
    }};
    // Most lines have nothing to escape: copied whole rather than by byte.
    const auto first{std::find_if(text.begin(), text.end(), needs_escape)};
    std::string out{text.begin(), first};
    if (first != text.end()) {
        out.reserve(text.size() + 8);
        for (const char c : text.substr(static_cast<size_t>(first - text.begin()))) {
            const auto b{static_cast<unsigned char>(c)};
            if (needs_escape(c)) {
                out += "\\x";
                out += HEX[b >> 4];
                out += HEX[b & 0xf];
            } else {
                out += c;
            }
        }
    }
    if (ends_line) out += '\n';
    return out;
}

// Enabled takes and releases the mutex itself, so it has to run before the lock here; the other
// order would deadlock.
void LogWriteEntry(LogEntry&& entry)
{
    QDLog::Logger& logger{LoggerInstance()};
    if (!logger.Enabled()) return;
    std::lock_guard<std::mutex> lock{logger.m_cs};
    logger.LogPrintStr_(entry.message, entry.source_loc, entry.category, entry.level, entry.should_ratelimit);
}

bool LogCategoryEnabled(QDLog::LogFlags category, util::log::Level level)
{
    return LoggerInstance().CategoryLevelEnabled(category, level);
}

namespace QDLog {

// True while buffering even with both outputs off, because the outputs may still be chosen before
// StartLogging. Must be called without m_cs held.
bool Logger::Enabled() const
{
    std::lock_guard<std::mutex> lock{m_cs};
    return m_buffering || m_print_to_console || m_print_to_file;
}

// Must give the same figure when a line is queued and when it is dropped, or m_early_usage drifts.
// That holds because queued strings are not changed in between.
size_t Logger::MemoryUsage(const EarlyLine& line)
{
    return EARLY_LINE_OVERHEAD + StringHeapUsage(line.str) + StringHeapUsage(line.threadname);
}

// Reads the settings without locking. The caller passes time and thread name in, because an early
// line is formatted later, and possibly on another thread, than it was logged.
std::string Logger::FormatLine(std::string str, const SourceLocation& source_loc, LogFlags category,
                               util::log::Level level, std::string_view threadname, int64_t time_ticks,
                               int64_t mocktime) const
{
    // Built front to back: timestamp, thread, source location, tag, message.
    std::string line;
    line.reserve(str.size() + 64);
    if (m_log_timestamps) {
        line += FormatIso8601DateTime(time_ticks / TICKS_PER_SECOND);
        // The final 'Z' is taken off and put back after the fraction. Ten ticks make a
        // microsecond: a remainder of 1,234,567 ticks gives ".123456Z". The emptiness test matters
        // because pop_back on an empty string is undefined.
        if (m_log_time_micros && !line.empty()) {
            line.pop_back();
            line += tinyformat::format(".%06dZ", (time_ticks % TICKS_PER_SECOND) / 10);
        }
        if (mocktime > 0) {
            line += " (mocktime: ";
            line += FormatIso8601DateTime(mocktime);
            line += ')';
        }
        line += ' ';
    }
    if (m_log_threadnames) {
        line += '[';
        line += threadname.empty() ? std::string_view{"unknown"} : threadname;
        line += "] ";
    }
    if (m_log_sourcelocations) {
        line += tinyformat::format("[%s:%d] [%s] ", StripDotSlash(source_loc.file_name()), source_loc.line(),
                                   source_loc.function_name_short());
    }

    // With default settings, uncategorised info gets no tag and an uncategorised warning gets
    // "[warning]". A net entry gets "[net]" at debug level, which is implied, but "[net:trace]" or
    // "[net:info]" otherwise. With m_always_print_category_level on, plain info becomes
    // "[all:info]".
    if (category == NONE) category = ALL;
    const bool has_category{m_always_print_category_level || category != ALL};
    const bool has_level{m_always_print_category_level || !has_category || level != util::log::Level::Debug};
    if (m_always_print_category_level || category != ALL || level != util::log::Level::Info) {
        line += '[';
        if (has_category) line += LogCategoryToText(category);
        if (has_category && has_level) line += ':';
        if (has_level) line += LogLevelName(level);
        line += "] ";
    }

    line += str;
    if (str.empty() || str.back() != '\n') line += '\n';
    return line;
}

// The caller holds m_cs. The console is flushed per line; the file needs no flush because
// StartLogging made its stream unbuffered.
void Logger::WriteLine(const std::string& line, bool to_file)
{
    if (m_print_to_console) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (m_print_to_file && to_file) {
        // Holds only if file output was on when StartLogging ran; switching m_print_to_file on
        // afterwards would stop here.
        assert(m_fileout != nullptr);
        std::fwrite(line.data(), 1, line.size(), m_fileout);
    }
}

// Calls itself once for the suppression notice, which is safe under the held mutex because the
// function takes no lock.
void Logger::LogPrintStr_(std::string_view str, const SourceLocation& source_loc, LogFlags category,
                          util::log::Level level, bool should_ratelimit)
{
    std::string escaped{EscapeLogText(str)};
    const int64_t now{WallClockTicks()};
    const int64_t mocktime{CurrentMockTime().count()};

    // The rate-limit flag is not queued: early lines are neither charged to the limiter nor held
    // back by it when written out.
    if (m_buffering) {
        m_early_lines.push_back(EarlyLine{now, mocktime, std::move(escaped), util::CurrentThreadName(), source_loc,
                                          category, level});
        m_early_usage += MemoryUsage(m_early_lines.back());
        // Drops the oldest lines first. A single line larger than the whole limit ends up
        // discarding itself too, hence the test for an empty queue.
        while (m_early_usage > EARLY_BUFFER_LIMIT && !m_early_lines.empty()) {
            m_early_usage -= MemoryUsage(m_early_lines.front());
            m_early_lines.pop_front();
            ++m_discarded;
        }
        if (m_early_lines.empty()) m_early_usage = 0;
        return;
    }

    std::string line{FormatLine(std::move(escaped), source_loc, category, level, util::CurrentThreadName(), now, mocktime)};
    auto status{LogRateLimiter::Status::Allowed};
    if (should_ratelimit && m_limiter) {
        // Charges the full formatted length, timestamp and tags included, but not the "[*] " mark
        // added below.
        status = m_limiter->Charge(source_loc, line.size());
        // The notice goes out before the line that crossed the limit. That line still reaches the
        // file, as its status is not StillSuppressed; later ones from the same place go to the
        // console only. Passing false for rate limiting keeps the notice itself from being
        // charged.
        if (status == LogRateLimiter::Status::NewlySuppressed) {
            LogPrintStr_(tinyformat::format("Excessive logging detected from %s:%d (%s): >%d bytes logged during the last time window of %is. Suppressing logging to disk from this source location until time window resets. Console logging unaffected. Last log entry.",
                                            source_loc.file_name(), source_loc.line(),
                                            source_loc.function_name_short(), m_limiter->m_max_bytes,
                                            m_limiter->m_reset_window.count()),
                         QDLOG_SOURCE_LOCATION, ALL, util::log::Level::Warning, /*should_ratelimit=*/false);
        }
    }
    if (m_limiter && m_limiter->SuppressionActive()) line.insert(0, "[*] ");
    WriteLine(line, /*to_file=*/status != LogRateLimiter::Status::StillSuppressed);
}

// Swapping under the mutex means no entry is in the middle of a Charge on the old limiter.
void Logger::InstallRateLimiter(std::shared_ptr<LogRateLimiter> limiter)
{
    std::lock_guard<std::mutex> lock{m_cs};
    m_limiter = std::move(limiter);
}

// On an open failure it returns before m_buffering is cleared, so the call can be repeated. After
// a success, another call fails the first assertion.
bool Logger::StartLogging()
{
    std::lock_guard<std::mutex> lock{m_cs};
    assert(m_buffering);
    assert(m_fileout == nullptr);

    if (m_print_to_file) {
        assert(!m_file_path.empty());
        m_fileout = OpenRegularFileForAppend(m_file_path);
        if (!m_fileout) return false;
        // ReopenLogFile depends on this: buffered bytes would otherwise be pending when the
        // descriptor is switched and end up in the new file.
        std::setbuf(m_fileout, nullptr);
        g_log_stream_owner = this;
        g_log_stream = m_fileout;
        std::fwrite("\n\n\n\n\n", 1, 5, m_fileout);
    }

    // Has to precede the notice below, which would otherwise be queued behind the early lines.
    // Written now, it stands where the discarded lines, the oldest ones, would have been.
    m_buffering = false;
    if (m_discarded > 0) {
        LogPrintStr_(tinyformat::format("Early logging buffer overflowed, %d log lines discarded.\n", m_discarded),
                     QDLOG_SOURCE_LOCATION, ALL, util::log::Level::Info, /*should_ratelimit=*/false);
    }
    while (!m_early_lines.empty()) {
        EarlyLine& line{m_early_lines.front()};
        const std::string text{FormatLine(std::move(line.str), line.source_loc, line.category, line.level,
                                          line.threadname, line.time_ticks, line.mocktime)};
        // The reference into the front element dies here, so the text is formatted first.
        m_early_lines.pop_front();
        WriteLine(text, /*to_file=*/true);
    }
    m_early_usage = 0;
    if (m_print_to_console) std::fflush(stdout);
    return true;
}

// Lets the log continue in a fresh file at the same path, for instance after the old one was
// renamed. A logger that has no open stream registered here has nothing to do and reports success.
// If opening fails, logging goes on in the old file.
bool ReopenLogFile(Logger& logger)
{
    std::lock_guard<std::mutex> lock{logger.m_cs};
    if (g_log_stream_owner != &logger) return true;
    FILE* file{OpenRegularFileForAppend(logger.m_file_path)};
    if (!file) return false;
    // The stream writes unbuffered and keeps its descriptor number, which
    // from now on names the new file.
    const bool moved{::dup3(::fileno(file), ::fileno(g_log_stream), O_CLOEXEC) != -1};
    // fclose may overwrite errno, so the dup3 error is kept for the caller. Closing the temporary
    // stream leaves the duplicated descriptor open.
    const int error{errno};
    std::fclose(file);
    errno = error;
    return moved;
}

// Does not take m_cs, since its warnings go through the normal logging path, which does. Lines
// appended between the size check and the truncation would be lost, so it belongs before
// StartLogging.
void Logger::ShrinkDebugFile()
{
    assert(!m_file_path.empty());
    // One descriptor for the check, the read and the write, opened without
    // waiting for a FIFO; anything but a regular file is left to the open for
    // writing, which names it.
    const RegularDescriptor opened{OpenRegularDescriptor(m_file_path, O_RDWR)};
    if (opened.fd < 0) return;
    const int fd{opened.fd};
    if (opened.size <= uint64_t(SHRINK_THRESHOLD)) {
        ::close(fd);
        return;
    }
    const off_t size{off_t(opened.size)};
    std::vector<char> tail(SHRINK_KEEP);
    size_t read{0};
    while (read < tail.size()) {
        // The size exceeds the threshold, so the offset cannot be negative: for 12,500,000 bytes,
        // reading starts at 2,500,000. The cut ignores line ends, so the first kept line may be
        // partial. Short reads continue from where they stopped.
        const ssize_t n{::pread(fd, tail.data() + read, tail.size() - read, size - SHRINK_KEEP + off_t(read))};
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        read += size_t(n);
    }
    // A tail that could not be read whole is not put in place of the file.
    if (read != tail.size()) {
        LogWarning("Failed to shrink debug log file %s: it could not be read", fs::PathToUtf8(m_file_path));
        ::close(fd);
        return;
    }
    // If truncation fails, the loop is skipped and errno still describes that failure for the
    // warning.
    bool written{::ftruncate(fd, 0) == 0};
    for (size_t done{0}; written && done < tail.size();) {
        const ssize_t n{::pwrite(fd, tail.data() + done, tail.size() - done, off_t(done))};
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += size_t(n);
    }
    if (!written) LogWarning("Failed to shrink debug log file %s: %s", fs::PathToUtf8(m_file_path), ErrnoMessage(errno));
    ::close(fd);
}

bool Logger::SwitchOnCategory(std::string_view name)
{
    LogFlags flag;
    if (!LookupLogCategory(name, flag)) return false;
    // An atomic update, so concurrent changes to other categories are not lost. "all" sets every
    // bit.
    m_categories.fetch_or(flag);
    return true;
}

bool Logger::SwitchOffCategory(std::string_view name)
{
    LogFlags flag;
    if (!LookupLogCategory(name, flag)) return false;
    m_categories.fetch_and(~uint64_t{flag});
    return true;
}

// Info and above pass even when the category is off. Below that, the category must be on and the
// level must reach the category's own threshold, or the global one if it has none: with global
// debug and net at trace, a trace entry shows for net but not for tor.
bool Logger::CategoryLevelEnabled(LogFlags category, util::log::Level level) const
{
    if (level >= util::log::Level::Info) return true;
    if (!CategoryActive(category)) return false;
    std::lock_guard<std::mutex> lock{m_cs};
    const auto it{m_category_levels.find(category)};
    return level >= (it == m_category_levels.end() ? m_log_level.load() : it->second);
}

// Loads the mask anew for each category, so a concurrent switch can show up partway through the
// list.
std::vector<LogCategory> Logger::CategoryStates() const
{
    std::vector<LogCategory> states;
    states.reserve(LOG_CATEGORIES_BY_NAME.size());
    for (const auto& [name, flag] : LOG_CATEGORIES_BY_NAME) {
        states.push_back(LogCategory{name, CategoryActive(flag)});
    }
    return states;
}

std::string Logger::CategoryNamesText() const
{
    std::string text;
    for (const auto& [name, flag] : LOG_CATEGORIES_BY_NAME) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// Lists just the levels that the two setters below accept.
std::string Logger::LevelNamesText() const
{
    return LogLevelName(util::log::Level::Info) + ", " + LogLevelName(util::log::Level::Debug) + ", " +
           LogLevelName(util::log::Level::Trace);
}

bool Logger::AssignGlobalLevel(std::string_view level_name)
{
    const auto level{ParseLogLevel(level_name)};
    // Thresholds above info are refused because CategoryLevelEnabled shows info and higher
    // regardless, so they could have no effect.
    if (!level || *level > util::log::Level::Info) return false;
    m_log_level.store(*level);
    return true;
}

bool Logger::AssignCategoryLevel(std::string_view category_name, std::string_view level_name)
{
    LogFlags flag;
    if (!LookupLogCategory(category_name, flag)) return false;
    const auto level{ParseLogLevel(level_name)};
    if (!level || *level > util::log::Level::Info) return false;
    std::lock_guard<std::mutex> lock{m_cs};
    // Replaces an earlier threshold. With "all" the key is the ALL value itself, so it does not
    // set a threshold for the individual categories.
    m_category_levels[flag] = *level;
    return true;
}

} // namespace QDLog
