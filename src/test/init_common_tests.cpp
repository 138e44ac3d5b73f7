/*
 * Checks how logging options become settings of the process-wide logger, and what the logger
 * writes and reports when it starts. The option tests run in the test process: they parse words
 * into an ArgsManager, call one init function and read the logger back, while a saver object
 * undoes their changes afterwards. The start tests hand a StartRun to RunStart, which plays the
 * start sequence in a child process with its own data directory. There a check function judges the
 * log text, the returned flag and the captured user messages, and its verdict travels back as the
 * child's exit code.
 */
#include <init/common.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <logging/logging.h>
#include <node/interface_ui.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using util::log::Level;

// A file that cannot be opened gives "" and no error. Runs that create no debug.log rely on this,
// since RunStart reads that path every time.
std::string ReadFile(const fs::path& p)
{
    std::ifstream in{p, std::ios::binary};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes the words by value because it puts a program name in front, the place where argv[0] stands
// on a real command line. On failure the reason is left in `error`.
bool Parse(ArgsManager& args, std::vector<std::string> words, std::string& error)
{
    words.insert(words.begin(), "quendald");
    std::vector<const char*> argv;
    // The pointers refer to the strings inside `words`, so that vector must not change between
    // this loop and the parse call.
    for (const std::string& w : words) argv.push_back(w.c_str());
    return args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
}

// Options the start sequence registers elsewhere but logging reads.
void RegisterOtherOptions(ArgsManager& args)
{
    args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-conf=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-daemon", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
}

/** Puts the process-wide logger's settings that these tests change back as
 *  they were, however the test ends; later tests, and the death-test
 *  children they fork, read them. A category's own level cannot be taken
 *  back, so tests that set one do it in a child. */
class SavedLoggerSettings
{
public:
    SavedLoggerSettings()
        : m_logger{LoggerInstance()}, m_print_to_console{m_logger.m_print_to_console},
          m_print_to_file{m_logger.m_print_to_file}, m_log_timestamps{m_logger.m_log_timestamps},
          m_log_time_micros{m_logger.m_log_time_micros}, m_log_threadnames{m_logger.m_log_threadnames},
          m_log_sourcelocations{m_logger.m_log_sourcelocations},
          m_always_print_category_level{m_logger.m_always_print_category_level}, m_file_path{m_logger.m_file_path},
          m_categories{m_logger.CategoryMask()}, m_level{m_logger.GlobalLevel()}, m_log_ips{g_log_ips}
    {
    }
    // Runs even when an assertion ends a test early, because the fixture that owns the object is
    // still destroyed.
    ~SavedLoggerSettings()
    {
        m_logger.m_print_to_console = m_print_to_console;
        m_logger.m_print_to_file = m_print_to_file;
        m_logger.m_log_timestamps = m_log_timestamps;
        m_logger.m_log_time_micros = m_log_time_micros;
        m_logger.m_log_threadnames = m_log_threadnames;
        m_logger.m_log_sourcelocations = m_log_sourcelocations;
        m_logger.m_always_print_category_level = m_always_print_category_level;
        m_logger.m_file_path = m_file_path;
        // Categories can only be switched on or off by name here, so the mask is rebuilt from
        // nothing. A full mask goes back through "all", which does not depend on every bit having
        // a name in the table.
        m_logger.SwitchOffCategory("all");
        if (m_categories == QDLog::ALL) m_logger.SwitchOnCategory("all");
        for (const auto& [name, flag] : LOG_CATEGORIES_BY_NAME) {
            if (m_categories & flag) m_logger.SwitchOnCategory(name);
        }
        // The setter takes a name, so the saved level goes through its text form. EXPECT records a
        // failure and carries on, so the line after it still runs.
        EXPECT_TRUE(m_logger.AssignGlobalLevel(LogLevelName(m_level)));
        g_log_ips = m_log_ips;
    }
    // A copy would write the old settings back a second time, possibly over changes made after the
    // first restore.
    SavedLoggerSettings(const SavedLoggerSettings&) = delete;
    SavedLoggerSettings& operator=(const SavedLoggerSettings&) = delete;

private:
    // Declared first because members are initialised in declaration order and the other
    // initialisers read through this reference.
    QDLog::Logger& m_logger;
    const bool m_print_to_console, m_print_to_file, m_log_timestamps, m_log_time_micros, m_log_threadnames,
        m_log_sourcelocations, m_always_print_category_level;
    const fs::path m_file_path;
    const uint64_t m_categories;
    const Level m_level;
    const bool m_log_ips;
};

// Gives each test a store with the options registered and a logger at a known baseline. The logger
// is shared by the whole process, so the baseline has to be set again for every test.
class LoggingOptions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        init::RegisterLoggingOptions(m_args);
        RegisterOtherOptions(m_args);
        ResetLogger();
    }
    // The baseline is no category on and global level debug. It is static and separate from SetUp
    // so that a loop over cases can call it between cases too.
    static void ResetLogger()
    {
        QDLog::Logger& logger{LoggerInstance()};
        logger.SwitchOffCategory("all");
        logger.AssignGlobalLevel("debug");
    }
    // The error text of applying `fn` to the options `words`; "" on success.
    std::string Apply(const std::vector<std::string>& words,
                      const std::function<util::Result<void>(const ArgsManager&)>& fn)
    {
        std::string error;
        // EXPECT is used because ASSERT cannot return from a function that has a value to return.
        // The parse runs before the message is streamed, so `error` is already filled in when it
        // is printed.
        EXPECT_TRUE(Parse(m_args, words, error)) << error;
        const util::Result<void> result{fn(m_args)};
        return result ? "" : util::ResultErrorText(result).source_text;
    }

    // Built with the fixture, before SetUp calls ResetLogger, so it holds the values from before
    // the test rather than the baseline.
    SavedLoggerSettings m_saved_logger;
    ArgsManager m_args;
};

// Compares both the error text and the resulting mask, since a failing call still leaves the
// categories it had handled before the bad name.
TEST_F(LoggingOptions, DebugAndDebugExcludeChooseCategories)
{
    struct Case {
        std::vector<std::string> words;
        uint64_t mask;
        std::string error;
    };
    // Words act in order: in the first case "0" drops net and the later tor stays, giving TOR
    // alone. In the fifth, net is on when "bogus" stops the work, so tor is not reached and the
    // mask is NET. Exclusions come after all -debug values, so a bad exclusion leaves the full
    // mask.
    const std::vector<Case> cases{
        {{"-debug=net", "-debug=0", "-debug=tor"}, QDLog::TOR, ""},
        {{"-debug=net", "-debug=none"}, 0, ""},
        {{"-debug"}, QDLog::ALL, ""},
        {{"-debug=all", "-debugexclude=net", "-debugexclude=qt"}, QDLog::ALL & ~uint64_t{QDLog::NET | QDLog::QT}, ""},
        {{"-debug=net", "-debug=bogus", "-debug=tor"}, QDLog::NET, "Unsupported logging category -debug=bogus."},
        {{"-debug=1", "-debugexclude=bogus"}, QDLog::ALL, "Unsupported logging category -debugexclude=bogus."},
    };
    for (const Case& c : cases) {
        // Without this, categories switched on by one case would show up in the mask of the next.
        ResetLogger();
        ArgsManager args;
        init::RegisterLoggingOptions(args);
        std::string error;
        ASSERT_TRUE(Parse(args, c.words, error)) << error;
        const util::Result<void> result{init::SetLoggingCategories(args)};
        EXPECT_EQ(result ? "" : util::ResultErrorText(result).source_text, c.error) << c.words[0];
        EXPECT_EQ(LoggerInstance().CategoryMask(), c.mask) << c.words[0];
    }
}

TEST_F(LoggingOptions, GlobalLevel)
{
    // The baseline level is debug, so reading trace afterwards shows that the option took effect.
    EXPECT_EQ(Apply({"-loglevel=trace"}, init::ApplyLogLevels), "");
    EXPECT_EQ(LoggerInstance().GlobalLevel(), Level::Trace);
}

// The logger has a warning level, as its "[warning]" prefix shows, but the option accepts only the
// three names listed in the message.
TEST_F(LoggingOptions, UnsupportedGlobalLevel)
{
    EXPECT_EQ(Apply({"-loglevel=warning"}, init::ApplyLogLevels),
              "Unsupported global logging level -loglevel=warning. Valid values: info, debug, trace.");
}

// The global level stays at debug, so qt passing trace and net refusing debug can only come from
// their own levels. The categories are switched on first because the level check is meant to be
// the only thing that decides. The child turns its recorded failures into the exit code the parent
// expects to be 0.
TEST_F(LoggingOptions, CategoryLevelForAnyNameLength)
{
    // In a child: the levels stay in the logger for good. Its failures are
    // printed as usual and fail it.
    EXPECT_EXIT(
        {
            // Short names such as "qt" get their own level like any other.
            EXPECT_EQ(Apply({"-loglevel=qt:trace", "-loglevel=net:info"}, init::ApplyLogLevels), "");
            QDLog::Logger& logger{LoggerInstance()};
            logger.SwitchOnCategory("qt");
            logger.SwitchOnCategory("net");
            EXPECT_TRUE(logger.CategoryLevelEnabled(QDLog::QT, Level::Trace));
            EXPECT_FALSE(logger.CategoryLevelEnabled(QDLog::NET, Level::Debug));
            EXPECT_EQ(logger.GlobalLevel(), Level::Debug);
            std::_Exit(HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggingOptions, UnsupportedCategoryLevel)
{
    // The values fail for different reasons: a part too many, an unknown category, a level that is
    // not accepted, and an empty level. Declaring `value` as std::string converts the literals,
    // which the concatenations below need.
    for (const std::string value : {"net:trace:x", "bogus:debug", "net:warning", "qt:"}) {
        ArgsManager args;
        init::RegisterLoggingOptions(args);
        std::string error;
        ASSERT_TRUE(Parse(args, {"-loglevel=" + value}, error)) << error;
        const util::Result<void> result{init::ApplyLogLevels(args)};
        // ASSERT stops here on an unexpected success, since the next statement reads an error text
        // that only a failed result has.
        ASSERT_FALSE(result) << value;
        EXPECT_EQ(util::ResultErrorText(result).source_text,
                  "Unsupported category-specific logging level -loglevel=" + value +
                      ". Expected -loglevel=<category>:<loglevel>. Valid categories: " +
                      LoggerInstance().CategoryNamesText() + ". Valid loglevels: info, debug, trace.");
    }
}

TEST_F(LoggingOptions, RegistersWithHelpAndFlags)
{
    const std::string help{m_args.BuildHelpMessage()};
    EXPECT_NE(help.find("-debuglogfile=<file>"), std::string::npos);
    EXPECT_NE(help.find("Include IP addresses in log output (default: 0)"), std::string::npos);
    EXPECT_EQ(m_args.OptionFlags("-loglevel"),
              ArgsManager::DEBUG_HELP | ArgsManager::VALUE_REQUIRED | ArgsManager::NO_NEGATION);
    // Plain ANY_VALUE leaves negation allowed, and -nodebuglogfile is how the log file is turned
    // off.
    EXPECT_EQ(m_args.OptionFlags("-debuglogfile"), ArgsManager::ANY_VALUE);
}

TEST_F(LoggingOptions, ApplyCopiesSettings)
{
    std::string error;
    // Options are picked so that both directions show: timestamps are turned off, while thread
    // names and IP logging are turned on. Microseconds are not mentioned and must remain off.
    ASSERT_TRUE(Parse(m_args, {"-daemon", "-logtimestamps=0", "-logthreadnames", "-logips",
                               "-debuglogfile=/var/log/q.log"},
                      error))
        << error;
    init::ApplyLoggingOptions(m_args);
    const QDLog::Logger& logger{LoggerInstance()};
    EXPECT_TRUE(logger.m_print_to_file);
    EXPECT_EQ(logger.m_file_path, fs::path{"/var/log/q.log"});
    // No -printtoconsole is given, so -daemon decides that nothing goes to the console.
    EXPECT_FALSE(logger.m_print_to_console);
    EXPECT_FALSE(logger.m_log_timestamps);
    EXPECT_TRUE(logger.m_log_threadnames);
    EXPECT_FALSE(logger.m_log_time_micros);
    EXPECT_TRUE(g_log_ips);
}

// init::StartLogging starts the process-wide logger, which starts once per
// process, so each run happens in a fresh copy of the test program.
struct StartRun {
    // Extra command-line words. "$DIR" in a word stands for the run's data directory, whose name
    // is not known until the child runs.
    std::vector<std::string> words;
    size_t existing_log{0}; // bytes of an old debug.log, 0 for none
    // Called in the child after StartLogging has returned and before the directory is removed, so
    // it may still look at files in `dir`. Returning false fails the run.
    std::function<bool(const fs::path& dir, const std::string& log, bool started,
                       const std::vector<std::pair<std::string, unsigned>>& ui)>
        check;
};

// Must be the statement of an EXPECT_EXIT, since it ends the process. Exit code 0 means the check
// passed, 1 that it failed, 2 that the words did not parse and 3 that a category or level was
// refused.
[[noreturn]] void RunStart(const StartRun& run)
{
    // The process id keeps children that run at the same time out of each other's directories.
    const fs::path dir{fs::temp_directory_path() / ("quendal_init_" + std::to_string(::getpid()))};
    fs::create_directories(dir);
    if (run.existing_log) {
        // The stream closes at the end of this block, so the old bytes are in the file before the
        // logger opens it.
        std::ofstream out{dir / "debug.log", std::ios::binary};
        out << std::string(run.existing_log, 'o');
    }
    std::vector<std::string> words{"-datadir=" + fs::PathToUtf8(dir), "-printtoconsole=0"};
    for (std::string w : run.words) {
        // Replaces the first "$DIR" in a word, four characters long: "-conf=$DIR/missing.conf"
        // becomes "-conf=", the directory and "/missing.conf".
        const size_t at{w.find("$DIR")};
        if (at != std::string::npos) w.replace(at, 4, fs::PathToUtf8(dir));
        words.push_back(w);
    }
    ArgsManager& args{g_option_store};
    init::RegisterLoggingOptions(args);
    RegisterOtherOptions(args);
    std::string error;
    if (!Parse(args, words, error)) {
        std::cerr << "parse: " << error;
        std::_Exit(2);
    }
    SelectBaseChainParams(ChainKind::MAIN);
    // A missing or unreadable -conf file fails here in a real start; the
    // file's state is still reported if it changes before logging starts.
    args.ReadConfigFiles(error);
    init::ApplyLoggingOptions(args);
    // Logged before the file is open, so the logger has to hold the line back. The first-lines
    // test expects it at the very top of the file.
    init::LogPackageVersion();
    if (!init::SetLoggingCategories(args) || !init::ApplyLogLevels(args)) std::_Exit(3);

    std::vector<std::pair<std::string, unsigned>> ui;
    // Connected before StartLogging so that its warnings and errors are caught. The lambda refers
    // to the local `ui`, which stays alive because this function never returns.
    NodeUiSignals::ConnectThreadSafeMessageBox([&](const bilingual_str& m, unsigned style) {
        ui.emplace_back(m.source_text, style);
        return false;
    });
    const bool started{init::StartLogging(args)};
    const std::string log{ReadFile(dir / "debug.log")};
    const bool ok{run.check(dir, log, started, ui)};
    // The output is cut to 2000 characters because the logs of the shrinking tests run to millions
    // of bytes.
    if (!ok) std::cerr << "started=" << started << " log:\n" << log.substr(0, 2000);
    // Has to happen before _Exit, which runs no destructors or exit handlers that could clean up
    // later.
    fs::remove_all(dir);
    std::_Exit(ok ? 0 : 1);
}

// True when the parts occur in this order without overlapping; other text may stand between them.
// In "a b a" the parts "a", "a" match at 0 and 4, because the second search starts at 1.
bool InOrder(const std::string& text, const std::vector<std::string>& parts)
{
    size_t pos{0};
    for (const std::string& part : parts) {
        pos = text.find(part, pos);
        if (pos == std::string::npos) {
            std::cerr << "missing: " << part << "\n";
            return false;
        }
        pos += part.size();
    }
    return true;
}

// The "threadsafe" style starts the test program anew for each EXPECT_EXIT instead of only
// forking, so the child's logger has not been started or changed by earlier tests. TearDown
// switches back to "fast" for tests outside this fixture.
class StartLogging : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

// With timestamps off the file is predictable from its first byte, so starts_with can be used. A
// part that begins with a newline needs that newline left over by the part before it: "Startup
// time: " stops short of the line's end, and "\nDefault data directory " then matches there.
TEST_F(StartLogging, WritesFirstLinesAfterBufferedOnes)
{
    EXPECT_EXIT(RunStart({{"-logtimestamps=0"}, 0, [](const fs::path& dir, const std::string& log, bool started, const auto& ui) {
                    const std::string d{fs::PathToUtf8(dir)};
                    return started && ui.empty() && log.starts_with("\n\n\n\n\nZolta Core version ") &&
                           InOrder(log, {" (release build)\n",
                                         "Log output may contain privacy-sensitive information. Be cautious when "
                                         "sharing logs.\n",
                                         "Startup time: ", "\nDefault data directory ", "\nUsing data directory " + d + "\n",
                                         "Config file: " + d + "/quendal.conf (not found, skipping)\n",
                                         "Command-line arg: logtimestamps=\"0\"\n"});
                }}),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(StartLogging, TimestampsOnWriteNoStartupTime)
{
    EXPECT_EXIT(RunStart({{}, 0, [](const fs::path&, const std::string& log, bool started, const auto&) {
                    // The "Z" is the end of the timestamp, so this also shows that the version
                    // line, logged before the start, carries one.
                    return started && log.find("Startup time") == std::string::npos &&
                           log.find("Z Zolta Core version ") != std::string::npos;
                }}),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(StartLogging, ReportsConfigFileState)
{
    EXPECT_EXIT(RunStart({{"-noconf"}, 0, [](const fs::path&, const std::string& log, bool, const auto&) {
                    return InOrder(log, {"Config file: <disabled>\n"});
                }}),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(RunStart({{"-conf=$DIR"}, 0, [](const fs::path& dir, const std::string& log, bool, const auto&) {
                    return InOrder(log, {"[warning] Config file: " + fs::PathToUtf8(dir) + " (is directory, not file)\n"});
                }}),
                ::testing::ExitedWithCode(0), "");
    // A named file that is missing gives one warning box and no "Config file:" line, yet logging
    // still starts. RunStart ignores the result of ReadConfigFiles, which lets the run get this
    // far.
    EXPECT_EXIT(RunStart({{"-conf=$DIR/missing.conf"}, 0, [](const fs::path& dir, const std::string& log, bool started, const auto& ui) {
                    return started && ui.size() == 1 &&
                           ui[0].first == "The specified config file " + fs::PathToUtf8(dir) + "/missing.conf does not exist" &&
                           ui[0].second == NodeUiSignals::STYLE_INIT_WARNING && log.find("Config file:") == std::string::npos;
                }}),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(StartLogging, UnopenableFileIsAnInitError)
{
    // The parent directories do not exist, so opening fails with ENOENT, and the message must end
    // with that error's text.
    EXPECT_EXIT(RunStart({{"-debuglogfile=$DIR/no/such/debug.log"}, 0,
                          [](const fs::path& dir, const std::string&, bool started, const auto& ui) {
                              return !started && ui.size() == 1 &&
                                     ui[0].first == "Could not open debug log file " + fs::PathToUtf8(dir) + "/no/such/debug.log: " + ErrnoMessage(ENOENT) &&
                                     ui[0].second == NodeUiSignals::STYLE_INIT_ERROR;
                          }}),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(StartLogging, NoDebugLogFileOpensNothing)
{
    EXPECT_EXIT(RunStart({{"-nodebuglogfile"}, 0, [](const fs::path& dir, const std::string&, bool started, const auto&) {
                    return started && !fs::exists(dir / "debug.log");
                }}),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(StartLogging, ShrinksOnlyWithoutDebugUnlessAsked)
{
    // Larger than the 10,100,000 bytes used as the limit below, so a log that was left whole
    // cannot pass for a shrunken one.
    constexpr size_t OLD{11'000'001};
    EXPECT_EXIT(RunStart({{}, OLD, [](const fs::path&, const std::string& log, bool, const auto&) {
                    // The leading 'o's show that part of the old log was kept, ahead of the new
                    // lines, rather than the file being emptied.
                    return log.size() < 10'100'000 && log.starts_with(std::string(100, 'o'));
                }}),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(RunStart({{"-debug=net"}, OLD, [](const fs::path&, const std::string& log, bool, const auto&) {
                    // Nothing was cut and the start lines were appended, so the file is longer
                    // than before.
                    return log.size() > OLD;
                }}),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(RunStart({{"-debug=net", "-shrinkdebugfile=1"}, OLD, [](const fs::path&, const std::string& log, bool, const auto&) {
                    return log.size() < 10'100'000;
                }}),
                ::testing::ExitedWithCode(0), "");
}

} // namespace
