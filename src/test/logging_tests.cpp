/*
 * Checks how the logging library turns a message into a line and when that line reaches a file.
 * Some tests call pure helpers or FormatLine on a local logger, so they need no file. The
 * LoggerFile fixture gives each test its own logger and temporary path: lines logged before
 * StartLogging are held in memory, and a successful start writes them out first. LogEntryPoints
 * covers the logging macros, which use the one process-wide logger, by running each case in a
 * child process that reports through its exit code. Two functions at the end carry forced file
 * names and line numbers for the source-location tests.
 */
#include <logging/logging.h>
#include <util/fs.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using util::log::Level;

// Clock ticks per second, so one tick is 100 nanoseconds and ten ticks make a microsecond.
constexpr int64_t TICKS{10'000'000};

// Only builds a name and creates nothing. The process id and a random number keep test programs
// that run at the same time, including death-test children, from sharing a file.
fs::path TempPath(const std::string& name)
{
    std::random_device rd;
    return fs::temp_directory_path() /
           ("quendal_log_" + std::to_string(::getpid()) + "_" + std::to_string(rd()) + "_" + name);
}

// Reads the whole file in binary mode, so control bytes and line feeds compare exactly. A file
// that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& p)
{
    std::ifstream in{p, std::ios::binary};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Default arguments are evaluated where the call is written, so the result names the caller's
// function, file and line. Moving either default into the body would make it name this helper
// instead.
SourceLocation Here(const char* func = __builtin_FUNCTION(),
                    std::source_location loc = std::source_location::current())
{
    return SourceLocation(func, loc);
}

// Locations recorded under chosen file names (defined at the end of the file).
SourceLocation DotSlashLocation();
SourceLocation InnerDotSlashLocation();

// With a macro prefix map, clang tidies "./" out of #line names.
bool LineNamesKeepDots()
{
    // Both names are checked because a compiler may tidy a leading "./" and an inner "/./"
    // separately. Tests that depend on the dots skip themselves when this is false.
    return std::string_view{DotSlashLocation().file_name()} == "./src/a.cpp" &&
           std::string_view{InnerDotSlashLocation().file_name()} == "src/./b.cpp";
}

// The members are built anew for each test, so buffered lines, category settings and a started
// state do not leak from one test to the next.
class LoggerFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Settings are only stored here. Each test calls StartLogging itself, because several of
        // them check what happens before it.
        m_path = TempPath("debug.log");
        m_logger.m_print_to_file = true;
        m_logger.m_file_path = m_path;
    }
    void TearDown() override
    {
        // The error_code overload reports a failure through ec and does not throw. Some tests
        // never create the file, which is fine too.
        std::error_code ec;
        fs::remove(m_path, ec);
    }
    void Log(std::string_view msg, QDLog::LogFlags category = QDLog::ALL, Level level = Level::Info)
    {
        // LogPrintStr_ expects its caller to hold m_cs, and the other direct calls below take the
        // lock in the same way. The mutex is not recursive, so the callee must not lock it again.
        std::lock_guard<std::mutex> lock{m_logger.m_cs};
        // Here() is evaluated on this line, so all messages sent through this helper share one
        // source location. The rate-limit test relies on that. The call also skips the category
        // check that the logging macros make.
        m_logger.LogPrintStr_(msg, Here(), category, level, true);
    }

    QDLog::Logger m_logger;
    fs::path m_path;
};

TEST(LoggingTest, EscapesControlBytesOnly)
{
    EXPECT_EQ(EscapeLogText("abc\n"), "abc\n");
    // Control bytes turn into a backslash, an x and two lowercase hex digits: carriage return is
    // 0x0d, tab is 0x09, and 0x7f counts as a control byte as well.
    EXPECT_EQ(EscapeLogText("a\rb\tc\x7f"), "a\\x0db\\x09c\\x7f");
    // The explicit length is needed because the text starts with a zero byte; a view built from
    // the bare literal would be empty.
    EXPECT_EQ(EscapeLogText(std::string_view{"\x00\x1f", 2}), "\\x00\\x1f");
    // Bytes from 0x80 up pass unchanged, whether they form valid UTF-8 like the first three or
    // stand alone like the last two.
    EXPECT_EQ(EscapeLogText("\xe2\x82\xbf \x80\xff"), "\xe2\x82\xbf \x80\xff");
    // Only a line feed at the very end is kept: no text starts a line of its own.
    EXPECT_EQ(EscapeLogText("\n"), "\n");
    EXPECT_EQ(EscapeLogText("a\nb"), "a\\x0ab");
    EXPECT_EQ(EscapeLogText("a\nb\n"), "a\\x0ab\n");
    // Two line feeds at the end shrink to one, with no escape left behind, so a message cannot add
    // a blank line.
    EXPECT_EQ(EscapeLogText("a\n\n"), "a\n");
    EXPECT_EQ(EscapeLogText("\na\n"), "\\x0aa\n");
    EXPECT_EQ(EscapeLogText("\r\n"), "\\x0d\n");
}

TEST_F(LoggerFile, ForgedLineStaysInsideItsEntry)
{
    ASSERT_TRUE(m_logger.StartLogging());
    // The embedded line feed would start a second line with a believable timestamp if it were
    // written raw.
    Log("method x\n2026-12-31T00:00:00Z [warning] FORGED LINE by alice", QDLog::HTTP, Level::Debug);
    Log("agent\r\n2026-12-31T00:00:00Z [warning] FORGED\n", QDLog::ALL, Level::Info);
    const std::string text{ReadFile(m_path)};
    std::istringstream lines{text};
    int count{0};
    for (std::string line; std::getline(lines, line);) {
        // A started log opens with five line feeds, which show up here as empty lines and are not
        // entries.
        if (line.empty()) continue;
        ++count;
        EXPECT_FALSE(line.starts_with("2026-12-31T00:00:00Z")) << line;
    }
    // Two calls must give exactly two entries, one for each call, however many line feeds the
    // messages held.
    EXPECT_EQ(count, 2) << text;
    EXPECT_NE(text.find("[http] method x\\x0a2026-12-31T00:00:00Z [warning] FORGED LINE by alice\n"), std::string::npos)
        << text;
}

// Pins the tag rules. Warnings and errors without a category show the level alone, plain info
// shows nothing, and a category at debug level drops ":debug". With the always flag the level is
// spelled out, and both ALL and NONE print as "all".
TEST(LoggingTest, TagsByCategoryAndLevel)
{
    struct Case {
        bool always;
        QDLog::LogFlags category;
        Level level;
        const char* line;
    };
    const Case cases[]{
        {false, QDLog::ALL, Level::Warning, "[warning] m\n"},
        {false, QDLog::ALL, Level::Error, "[error] m\n"},
        {false, QDLog::ALL, Level::Info, "m\n"},
        {false, QDLog::NONE, Level::Info, "m\n"},
        {false, QDLog::NET, Level::Debug, "[net] m\n"},
        {false, QDLog::NET, Level::Trace, "[net:trace] m\n"},
        {false, QDLog::NET, Level::Info, "[net:info] m\n"},
        {false, QDLog::PRIVATEBROADCAST, Level::Debug, "[privatebroadcast] m\n"},
        {true, QDLog::ALL, Level::Info, "[all:info] m\n"},
        {true, QDLog::NONE, Level::Debug, "[all:debug] m\n"},
        {true, QDLog::NET, Level::Debug, "[net:debug] m\n"},
    };
    for (const Case& c : cases) {
        QDLog::Logger logger;
        logger.m_log_timestamps = false;
        logger.m_always_print_category_level = c.always;
        // A logger per case keeps the flag from carrying over. Timestamps are off and the thread
        // name is empty, so the tag is the only decoration.
        EXPECT_EQ(logger.FormatLine("m", Here(), c.category, c.level, "", 0, 0), c.line) << c.line;
    }
}

TEST(LoggingTest, DecoratesInOrder)
{
    QDLog::Logger logger;
    // 2024-05-01T12:00:00Z plus 123 microseconds and 4 ticks.
    const int64_t ticks{1714564800 * TICKS + 1234};
    // The message already ends in a line feed and the next one does not; both come out with
    // exactly one.
    EXPECT_EQ(logger.FormatLine("m\n", Here(), QDLog::NET, Level::Debug, "", ticks, 0),
              "2024-05-01T12:00:00Z [net] m\n");
    logger.m_log_time_micros = true;
    // 1234 ticks past the second are 123.4 microseconds, and the fraction is cut to .000123. The
    // last argument is the mock time in seconds, where 0 in the other calls means none is shown.
    EXPECT_EQ(logger.FormatLine("m", Here(), QDLog::ALL, Level::Info, "", ticks, 1234567890),
              "2024-05-01T12:00:00.000123Z (mocktime: 2009-02-13T23:31:30Z) m\n");

    logger.m_log_time_micros = false;
    logger.m_log_threadnames = true;
    logger.m_log_sourcelocations = true;
    const SourceLocation loc{Here()};
    const std::string file{loc.file_name()};
    // The order is time, thread, source location, then category. An empty thread name prints as
    // "unknown" so that the column is still there.
    EXPECT_EQ(logger.FormatLine("m", loc, QDLog::TOR, Level::Trace, "", ticks, 0),
              "2024-05-01T12:00:00Z [unknown] [" + file + ":" + std::to_string(loc.line()) + "] [" +
                  std::string{loc.function_name_short()} + "] [tor:trace] m\n");
    // Here "net" is the thread name, not a category. The prefix is 20 characters of time, a space,
    // the five of "[net]" and a space, 27 in all, which stops before the source location.
    EXPECT_EQ(logger.FormatLine("m", loc, QDLog::ALL, Level::Info, "net", ticks, 0).substr(0, 27),
              "2024-05-01T12:00:00Z [net] ");
}

TEST(LoggingTest, SourceFileLosesOnlyLeadingDotSlash)
{
    if (!LineNamesKeepDots()) GTEST_SKIP() << "the compiler records the names without their dots";
    QDLog::Logger logger;
    logger.m_log_timestamps = false;
    logger.m_log_sourcelocations = true;
    // The 7 here and the 9 below come from the #line directives at the end of the file. Each
    // function must stay on the line directly after its directive: even a comment in between would
    // shift the number and fail this test.
    EXPECT_EQ(logger.FormatLine("m", DotSlashLocation(), QDLog::ALL, Level::Info, "", 0, 0),
              "[src/a.cpp:7] [DotSlashLocation] m\n");
    EXPECT_EQ(logger.FormatLine("m", InnerDotSlashLocation(), QDLog::ALL, Level::Info, "", 0, 0),
              "[src/./b.cpp:9] [InnerDotSlashLocation] m\n");
}

TEST(LoggingTest, LookupAndLevels)
{
    // Starting from NONE shows that the first successful lookup really writes the flag.
    QDLog::LogFlags flag{QDLog::NONE};
    for (const char* all : {"", "1", "all"}) {
        EXPECT_TRUE(LookupLogCategory(all, flag));
        EXPECT_EQ(flag, QDLog::ALL);
    }
    EXPECT_TRUE(LookupLogCategory("blockstorage", flag));
    EXPECT_EQ(flag, uint64_t{1} << 25);
    // Names match by exact case, and "0" is not accepted as a way to say no category.
    EXPECT_FALSE(LookupLogCategory("NET", flag));
    EXPECT_FALSE(LookupLogCategory("0", flag));

    EXPECT_EQ(ParseLogLevel("warning"), Level::Warning);
    EXPECT_FALSE(ParseLogLevel("Info"));
    EXPECT_EQ(LogLevelName(Level::Trace), "trace");

    QDLog::Logger logger;
    for (const char* ok : {"trace", "debug", "info"}) EXPECT_TRUE(logger.AssignGlobalLevel(ok)) << ok;
    // Warning and error are valid level names but not valid thresholds, so those messages cannot
    // be filtered out by a level setting. A rejected name leaves the threshold alone, which is why
    // it is still info, the last accepted value, on the next line.
    for (const char* bad : {"warning", "error", "Info", ""}) EXPECT_FALSE(logger.AssignGlobalLevel(bad)) << bad;
    EXPECT_EQ(logger.GlobalLevel(), Level::Info);
    EXPECT_FALSE(logger.AssignCategoryLevel("bogus", "debug"));
    EXPECT_FALSE(logger.AssignCategoryLevel("net", "error"));

    // Lists just the names that AssignGlobalLevel accepts, not all five levels.
    EXPECT_EQ(logger.LevelNamesText(), "info, debug, trace");
    const std::string names{logger.CategoryNamesText()};
    EXPECT_TRUE(names.starts_with("addrman, bench, blockstorage, cmpctblock, "));
    EXPECT_TRUE(names.ends_with(", validation, walletdb, zmq"));
    // A new category changes this count, and may also change the first or last names checked
    // above.
    EXPECT_EQ(LOG_CATEGORIES_BY_NAME.size(), 30u);
}

TEST(LoggingTest, CategoryLevelEnabled)
{
    QDLog::Logger logger;
    // Shrinking the file at start is the default only while no category is on. Switching one on
    // flips it, and the failed lookup of "bogus" in between has no part in that.
    EXPECT_TRUE(logger.ShrinkByDefault());
    EXPECT_TRUE(logger.SwitchOnCategory("net"));
    EXPECT_FALSE(logger.SwitchOnCategory("bogus"));
    EXPECT_FALSE(logger.ShrinkByDefault());
    // A category that is on lets debug through but not trace, because the threshold starts at
    // debug. One that is off still passes info and above.
    EXPECT_FALSE(logger.CategoryLevelEnabled(QDLog::NET, Level::Trace));
    EXPECT_TRUE(logger.CategoryLevelEnabled(QDLog::NET, Level::Debug));
    EXPECT_FALSE(logger.CategoryLevelEnabled(QDLog::TOR, Level::Debug));
    EXPECT_TRUE(logger.CategoryLevelEnabled(QDLog::TOR, Level::Info));
    EXPECT_TRUE(logger.CategoryLevelEnabled(QDLog::NONE, Level::Error));
    // A threshold set for one category overrides the global one, which still stands at debug here.
    EXPECT_TRUE(logger.AssignCategoryLevel("net", "trace"));
    EXPECT_TRUE(logger.CategoryLevelEnabled(QDLog::NET, Level::Trace));
    // An entry for "all" applies only to checks made with all bits.
    EXPECT_TRUE(logger.AssignCategoryLevel("all", "info"));
    EXPECT_TRUE(logger.CategoryLevelEnabled(QDLog::NET, Level::Trace));

    EXPECT_TRUE(logger.SwitchOnCategory("all"));
    EXPECT_EQ(logger.CategoryMask(), QDLog::ALL);
    EXPECT_TRUE(logger.SwitchOffCategory("tor"));
    EXPECT_FALSE(logger.CategoryActive(QDLog::TOR));
    for (const QDLog::LogCategory& state : logger.CategoryStates()) {
        // Removing one category from the full mask must clear that bit alone, so tor is the single
        // inactive entry.
        EXPECT_EQ(state.active, state.category != "tor") << state.category;
    }
}

TEST_F(LoggerFile, BuffersUntilStartThenWritesInOrder)
{
    m_logger.m_log_timestamps = false;
    Log("first");
    // Net is not switched on in this logger, yet the line is kept, since the helper goes straight
    // to LogPrintStr_.
    Log("second", QDLog::NET, Level::Debug);
    EXPECT_FALSE(fs::exists(m_path));
    ASSERT_TRUE(m_logger.StartLogging());
    Log("third\t", QDLog::ALL, Level::Warning);
    // The logger still has the file open while it is read here, so written lines must reach the
    // file without waiting for a close. The five line feeds come first, then the held lines in the
    // order they were logged.
    EXPECT_EQ(ReadFile(m_path), "\n\n\n\n\nfirst\n[net] second\n[warning] third\\x09\n");
}

TEST_F(LoggerFile, EarlyLinesKeepTheirOwnTime)
{
    SetMockTimeSeconds(1234567890);
    Log("early");
    // Zero returns to the real clock. This comes before the start to prove that the held line kept
    // the mock time of its own moment, and it also stops the process-wide setting from affecting
    // later tests.
    SetMockTimeSeconds(0);
    ASSERT_TRUE(m_logger.StartLogging());
    Log("late");
    const std::string text{ReadFile(m_path)};
    // The leading timestamp is the real time in both lines, so it can only be matched by shape.
    // The mock time is fixed and follows in brackets.
    const std::regex expected{"\n\n\n\n\n"
                              "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ \\(mocktime: 2009-02-13T23:31:30Z\\) early\n"
                              "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ late\n"};
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LoggerFile, EarlyBufferDiscardsOldestAndReportsFirst)
{
    m_logger.m_log_timestamps = false;
    // Messages are 101 to 104 bytes long, so 5000 of them overflow the early buffer by a wide
    // margin.
    const std::string pad(100, 'x');
    constexpr int TOTAL{5000};
    for (int i = 0; i < TOTAL; ++i) Log(std::to_string(i) + pad);
    ASSERT_TRUE(m_logger.StartLogging());

    // Drops the five opening line feeds, so the first line read is the overflow notice.
    std::istringstream lines{ReadFile(m_path).substr(5)};
    std::string notice;
    std::getline(lines, notice);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(notice, m, std::regex{"Early logging buffer overflowed, (\\d+) log lines discarded."}))
        << notice;
    const int discarded{std::stoi(m[1])};
    EXPECT_GT(discarded, 0);
    std::string line;
    int kept{0};
    while (std::getline(lines, line)) {
        // The survivors must be an unbroken run from the first kept number to the last one logged.
        // With 1600 discarded, for example, the first kept line would start with "1600".
        EXPECT_EQ(line, std::to_string(discarded + kept) + pad);
        ++kept;
    }
    EXPECT_EQ(discarded + kept, TOTAL);
    // Each line is charged 176 bytes plus its message's storage, so about
    // 1,000,000 bytes' worth stay.
    EXPECT_LE(kept * (176 + 112), 1'000'000);
    // The two storage sizes, 112 and 144 bytes, bracket what a string of just over 100 characters
    // may take. At 288 bytes a line at most 3472 lines fit, and at 320 at least 3125 must remain,
    // so any kept count between those passes.
    EXPECT_GT((kept + 1) * (176 + 144), 1'000'000);
}

TEST_F(LoggerFile, LinesFromManyThreadsNeverInterleave)
{
    m_logger.m_log_timestamps = false;
    m_logger.m_log_threadnames = true;
    ASSERT_TRUE(m_logger.StartLogging());
    constexpr int THREADS{4}, LINES{300};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([this, t] {
            // The name belongs to the calling thread, so it has to be set inside the thread. One
            // digit keeps the "[w0] " prefix five characters wide, as the length check below
            // needs.
            util::NameThread("w" + std::to_string(t));
            for (int i = 0; i < LINES; ++i) Log(std::string(50, static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream lines{ReadFile(m_path).substr(5)};
    std::string line;
    int count{0};
    while (std::getline(lines, line)) {
        // A mixed line would have the wrong length. This has to be an ASSERT, because back() on an
        // empty line is undefined.
        ASSERT_EQ(line.size(), 5u + 50u) << line;
        const char c{line.back()};
        // The last letter gives the thread number, 'c' being thread 2, so both the name and all
        // fifty letters must agree with it.
        EXPECT_EQ(line, "[w" + std::to_string(c - 'a') + "] " + std::string(50, c));
        ++count;
    }
    EXPECT_EQ(count, THREADS * LINES);
}

TEST_F(LoggerFile, StartFailsWhenFileCannotOpen)
{
    // The parent directories do not exist, so the open fails.
    m_logger.m_file_path = m_path / "no" / "such" / "dir.log";
    Log("kept");
    EXPECT_FALSE(m_logger.StartLogging());
    m_logger.m_file_path = m_path;
    // The failed start must leave the held line in memory, and this second one writes it out.
    ASSERT_TRUE(m_logger.StartLogging());
    EXPECT_TRUE(ReadFile(m_path).ends_with(" kept\n"));
}

// A FIFO would hold the start until a reader came, and neither it nor a
// directory is a log file: both are refused at once, and trimming leaves
// them alone.
TEST_F(LoggerFile, StartRefusesWhatIsNotARegularFile)
{
    const fs::path fifo{TempPath("fifo.log")};
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path dir{TempPath("dir.log")};
    fs::create_directory(dir);
    // Each refusal has its own errno, so a caller can tell a directory from another kind of
    // special file.
    const std::pair<fs::path, int> cases[]{{fifo, EINVAL}, {dir, EISDIR}};
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(fs::PathToUtf8(path));
        m_logger.m_file_path = path;
        m_logger.ShrinkDebugFile();
        // Cleared first so that a value left by an earlier call cannot satisfy the check.
        errno = 0;
        EXPECT_FALSE(m_logger.StartLogging());
        EXPECT_EQ(errno, error);
    }
    // Confirms that neither trimming nor starting replaced the FIFO. Both paths are then removed
    // here, since TearDown knows only m_path.
    EXPECT_TRUE(fs::is_fifo(fifo));
    fs::remove(fifo);
    fs::remove(dir);
    m_logger.m_file_path = m_path;
    EXPECT_TRUE(m_logger.StartLogging());
}

TEST_F(LoggerFile, NoFileOutputWritesNoFile)
{
    m_logger.m_print_to_file = false;
    Log("console only");
    // Starting succeeds even though there is no file to open.
    ASSERT_TRUE(m_logger.StartLogging());
    Log("more");
    EXPECT_FALSE(fs::exists(m_path));
    EXPECT_FALSE(m_logger.Enabled());
}

TEST_F(LoggerFile, ShrinksOnlyAboveThreshold)
{
    {
        std::ofstream out{m_path, std::ios::binary};
        // The inner block closes the stream, so all bytes are on file before the size is judged.
        out << std::string(11'000'000, 'a');
    }
    m_logger.ShrinkDebugFile();
    // Exactly 11,000,000 bytes is still within the limit. One more byte makes the next call cut
    // the file to its last 10,000,000.
    EXPECT_EQ(fs::file_size(m_path), 11'000'000u);
    {
        std::ofstream out{m_path, std::ios::binary | std::ios::app};
        out << 'z';
    }
    m_logger.ShrinkDebugFile();
    EXPECT_EQ(fs::file_size(m_path), 10'000'000u);
    const std::string text{ReadFile(m_path)};
    // The 'z' was appended last, so finding it shows that the end of the log is kept and the
    // beginning dropped.
    EXPECT_EQ(text.back(), 'z');
    EXPECT_EQ(text.front(), 'a');
}

TEST(LoggingTest, ThreadNamesArePerThreadAndCapped)
{
    util::StoreThreadName("main");
    std::string other;
    std::thread{[&] {
        other = util::CurrentThreadName();
        // Names are cut to 127 characters. The join ends this thread before `other` is read, so no
        // lock is needed.
        util::NameThread(std::string(200, 'n'));
        EXPECT_EQ(util::CurrentThreadName(), std::string(127, 'n'));
    }}.join();
    // A new thread starts with no name and does not inherit "main", and naming it left the main
    // thread's name alone.
    EXPECT_EQ(other, "");
    EXPECT_EQ(util::CurrentThreadName(), "main");
}

// The entry points write to the process-wide logger, which starts once per
// process, so each case runs in a fresh copy of the test program.
class LogEntryPoints : public ::testing::Test
{
protected:
    // The "threadsafe" style runs the test program again for the child, whereas "fast" only forks
    // and would inherit a logger that had already started.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, "fast"); }

    // Runs `body` with the process-wide logger writing to a fresh file and
    // exits with 0 when the lines written equal `expected`.
    [[noreturn]] static void Run(const std::function<void()>& body, const std::string& expected)
    {
        const fs::path path{TempPath("global.log")};
        QDLog::Logger& logger{LoggerInstance()};
        logger.m_print_to_file = true;
        logger.m_log_timestamps = false;
        logger.m_file_path = path;
        // Exit codes tell failures apart: 1 is different text, 2 a failed start, and the bodies
        // below use 3 and 4.
        if (!logger.StartLogging()) std::_Exit(2);
        body();
        const std::string text{ReadFile(path).substr(5)};
        // Has to be removed here, because _Exit runs no destructors and the child never reaches
        // TearDown.
        fs::remove(path);
        if (text != expected) std::cerr << "logged:\n" << text << "expected:\n" << expected;
        std::_Exit(text == expected ? 0 : 1);
    }
};

TEST_F(LogEntryPoints, FormatsAndTags)
{
    EXPECT_EXIT(Run([] {
                    LogInfo("%s has %d", "a", 3);
                    // The doubled percent sign shows that the text goes through formatting even
                    // with no arguments.
                    LogWarning("100%% sure");
                    LogError("bad\n");
                },
                    "a has 3\n[warning] 100% sure\n[error] bad\n"),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(LogEntryPoints, FormatErrorIsLoggedNotThrown)
{
    EXPECT_EXIT(Run([] {
                    // Unchecked passes over the compile-time count, so two specifiers meet one
                    // argument at run time. The error text replaces the message and quotes the raw
                    // format, while the level tag and the single closing line feed stay as usual.
                    LogPrintFormatted(Here(), QDLog::ALL, Level::Info, true,
                                      util::ConstevalFormatString<1>::Unchecked("Loaded %i addresses from %s\n"), 5);
                    LogPrintFormatted(Here(), QDLog::ALL, Level::Warning, true,
                                      util::ConstevalFormatString<0>::Unchecked("rate %d%%"));
                },
                    "Error \"tinyformat: Too many conversion specifiers in format string\" while formatting log "
                    "message: Loaded %i addresses from %s\n"
                    "[warning] Error \"tinyformat: Too many conversion specifiers in format string\" while "
                    "formatting log message: rate %d%%\n"),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(LogEntryPoints, DisabledCategoryIsNotFormatted)
{
    EXPECT_EXIT(Run([] {
                    int evaluated{0};
                    auto expensive{[&] { ++evaluated; return std::string{"x"}; }};
                    // The macro must test the category before evaluating its arguments, or
                    // disabled debug logging would still pay for them.
                    LogDebug(QDLog::ZMQ, "%s", expensive());
                    if (evaluated != 0) std::_Exit(3);
                    LoggerInstance().SwitchOnCategory("zmq");
                    LogDebug(QDLog::ZMQ, "%s", expensive());
                    // Zmq is on by now, but trace lies below the default debug threshold, so the
                    // counter stays at 1.
                    LogTrace(QDLog::ZMQ, "%s", expensive());
                    if (evaluated != 1) std::_Exit(4);
                },
                    "[zmq] x\n"),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerFile, RateLimiterKeepsAFloodOutOfTheFile)
{
    std::function<void()> reset;
    // The limiter hands its reset task to this callback, which stores it. The test can then end
    // the one-hour window by hand.
    auto limiter{QDLog::LogRateLimiter::Create([&](std::function<void()> task, std::chrono::milliseconds) { reset = task; },
                                               200, std::chrono::seconds{3600})};
    m_logger.InstallRateLimiter(limiter);
    ASSERT_TRUE(m_logger.StartLogging());
    const std::string msg(80, 'x');
    // The quota counts the finished line: about 21 bytes of timestamp, 86 of message and a line
    // feed make 108. The second line brings the total to about 217 and passes 200.
    Log("first " + msg);
    Log("second " + msg); // over the quota: announced, then still written
    Log("third " + msg);  // kept out of the file
    {
        std::lock_guard<std::mutex> lock{m_logger.m_cs};
        // Lines that opt out of limiting are written even during suppression, though they still
        // carry the mark.
        m_logger.LogPrintStr_("unlimited", Here(), QDLog::ALL, Level::Info, /*should_ratelimit=*/false);
    }
    // Ends the window, so the fourth line is written again and without the mark.
    reset();
    Log("fourth " + msg);
    const std::string text{ReadFile(m_path)};
    EXPECT_NE(text.find("first"), std::string::npos);
    const size_t notice{text.find("Excessive logging detected from ")};
    ASSERT_NE(notice, std::string::npos);
    EXPECT_NE(text.find(">200 bytes logged during the last time window of 3600s."), std::string::npos);
    const size_t second{text.find("second")};
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(notice, second);
    EXPECT_EQ(text.find("third"), std::string::npos);
    // While suppression lasts every line is marked, whatever its source.
    EXPECT_NE(text.find("[*] ", text.rfind('\n', second)), std::string::npos);
    const size_t unlimited{text.find("unlimited")};
    ASSERT_NE(unlimited, std::string::npos);
    // Steps back to the line feed before the word and past it, so the four characters compared are
    // the start of that same line.
    EXPECT_EQ(text.substr(text.rfind('\n', unlimited) + 1, 4), "[*] ");
    const size_t fourth{text.find("fourth")};
    ASSERT_NE(fourth, std::string::npos);
    EXPECT_NE(text.substr(text.rfind('\n', fourth) + 1, 4), "[*] ");
}


TEST_F(LoggerFile, ExcessiveLoggingNoticeNamesTheFileAsRecorded)
{
    if (!LineNamesKeepDots()) GTEST_SKIP() << "the compiler records the names without their dots";
    // The callback drops the reset task, so the window never ends. A quota of 10 bytes is below
    // the length of one timestamped line, so the first message already triggers the notice.
    auto limiter{QDLog::LogRateLimiter::Create([](std::function<void()>, std::chrono::milliseconds) {}, 10,
                                               std::chrono::seconds{60})};
    m_logger.InstallRateLimiter(limiter);
    ASSERT_TRUE(m_logger.StartLogging());
    {
        std::lock_guard<std::mutex> lock{m_logger.m_cs};
        m_logger.LogPrintStr_("flood", DotSlashLocation(), QDLog::ALL, Level::Info, true);
    }
    // Only the source-location part of a line drops the leading "./".
    EXPECT_NE(ReadFile(m_path).find("Excessive logging detected from ./src/a.cpp:7 (DotSlashLocation)"), std::string::npos);
}

// These change the file name and line that follow, so they stay last.
#line 7 "./src/a.cpp"
SourceLocation DotSlashLocation() { return QDLOG_SOURCE_LOCATION; }
#line 9 "src/./b.cpp"
SourceLocation InnerDotSlashLocation() { return QDLOG_SOURCE_LOCATION; }

} // namespace

