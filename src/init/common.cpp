/*
 * Connects the logging options to the one process-wide logger. The options are registered with
 * their help text before parsing; after it their values are copied into the logger, categories and
 * levels are switched, and the log is opened. Values must be applied before StartLogging, which
 * reads the file path and the file and timestamp flags from the logger rather than from the
 * options. Bad categories and levels come back to the caller as an error result, while a log that
 * cannot be opened is reported to the user directly. Reopening later uses the same stored path.
 */
#include <init/common.h>

#include <common/args.h>
#include <common/clientversion.h>
#include <logging/logging.h>
#include <logging/reopen.h>
#include <node/interface_ui.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/time.h>
#include <util/translation.h>

#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace init {

namespace {
// Serves both the help text and the fallback in ApplyLoggingOptions, so the two cannot drift
// apart.
constexpr const char* DEFAULT_DEBUGLOGFILE{"debug.log"};

// Shared by -debug and -debugexclude. The option name is an argument, outside the translatable
// text: "-debug" and "foo" give "Unsupported logging category -debug=foo."
util::Error UnsupportedCategory(const std::string& option, const std::string& value)
{
    return util::Error{FormatBilingual(TranslatableText{"Unsupported logging category %s=%s."}, option, value)};
}
} // namespace

// The defaults printed here as 0u and 1u are literals repeated as booleans in ApplyLoggingOptions;
// nothing ties them together, so change both at once.
void RegisterLoggingOptions(ArgsManager& args)
{
    const QDLog::Logger& logger{LoggerInstance()};
    // Taken from the logger itself, so the help for -debug and -loglevel lists the names the
    // logger reports without a second list to maintain.
    const std::string categories{logger.CategoryNamesText()};
    args.AddArg("-debuglogfile=<file>",
                tinyformat::format("Specify location of debug log file (default: %s). Relative paths will be prefixed "
                                   "by a net-specific datadir location. Pass -nodebuglogfile to disable writing the log "
                                   "to a file.",
                                   DEFAULT_DEBUGLOGFILE),
                ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-debug=<category>",
                "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If <category> "
                "is not supplied or if <category> is 1 or \"all\", output all debug logging. If <category> is 0 or "
                "\"none\", any other categories are ignored. Other valid values for <category> are: " +
                    categories + ". This option can be specified multiple times to output multiple categories.",
                ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
    args.AddArg("-debugexclude=<category>",
                "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to output "
                "debug and trace logging for all categories except the specified category. This option can be "
                "specified multiple times to exclude multiple categories. This takes priority over \"-debug\"",
                ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
    args.AddArg("-logips", tinyformat::format("Include IP addresses in log output (default: %u)", 0u),
                ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
    // Negation is refused and a value demanded because ApplyLogLevels handles only "level" or
    // "category:level" and has no branch for a switched-off option.
    args.AddArg("-loglevel=<level>|<category>:<level>",
                tinyformat::format("Set the global or per-category severity level for logging categories enabled "
                                   "with the -debug configuration option or the logging RPC. Possible values are %s "
                                   "(default=%s). The following levels are always logged: error, warning, info. If "
                                   "<category>:<level> is supplied, the setting will override the global one and may "
                                   "be specified multiple times to set multiple category-specific levels. <category> "
                                   "can be: %s.",
                                   logger.LevelNamesText(), LogLevelName(util::log::Level::Debug), categories),
                ArgsManager::DEBUG_HELP | ArgsManager::VALUE_REQUIRED | ArgsManager::NO_NEGATION,
                OptionsCategory::TESTING);
    args.AddArg("-logtimestamps", tinyformat::format("Prepend debug output with timestamp (default: %u)", 1u),
                ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
    args.AddArg("-logthreadnames",
                tinyformat::format("Prepend debug output with name of the originating thread (default: %u)", 0u),
                ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
    args.AddArg("-logsourcelocations",
                tinyformat::format("Prepend debug output with name of the originating source location (source file, "
                                   "line number and function name) (default: %u)",
                                   0u),
                ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
    args.AddArg("-logtimemicros", tinyformat::format("Add microsecond precision to debug timestamps (default: %u)", 0u),
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::TESTING);
    args.AddArg("-loglevelalways", tinyformat::format("Always prepend a category and level (default: %u)", 0u),
                ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
    args.AddArg("-logratelimit",
                tinyformat::format("Apply rate limiting to unconditional logging to mitigate disk-filling attacks "
                                   "(default: %u)",
                                   1u),
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::TESTING);
    args.AddArg("-printtoconsole",
                "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set "
                "-nodebuglogfile)",
                ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
    args.AddArg("-shrinkdebugfile", "Shrink debug.log file on client startup (default: 1 when no -debug)",
                ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
}

// Only stores settings and opens nothing. An option that is absent writes its default, so whatever
// the logger held in these fields before is overwritten.
void ApplyLoggingOptions(const ArgsManager& args)
{
    QDLog::Logger& logger{LoggerInstance()};
    logger.m_print_to_file = !args.IsOptionNegated("-debuglogfile");
    logger.m_file_path = ResolveDataDirPath(args, args.PathOption("-debuglogfile", DEFAULT_DEBUGLOGFILE));
    // The default depends on another option: with -daemon alone the console is off, without it on.
    // An explicit -printtoconsole wins in both cases.
    logger.m_print_to_console = args.BoolOptionOr("-printtoconsole", !args.BoolOptionOr("-daemon", false));
    logger.m_log_timestamps = args.BoolOptionOr("-logtimestamps", true);
    logger.m_log_time_micros = args.BoolOptionOr("-logtimemicros", false);
    logger.m_log_threadnames = args.BoolOptionOr("-logthreadnames", false);
    logger.m_log_sourcelocations = args.BoolOptionOr("-logsourcelocations", false);
    logger.m_always_print_category_level = args.BoolOptionOr("-loglevelalways", false);
    g_log_ips = args.BoolOptionOr("-logips", false);
}

void LogPackageVersion()
{
    LogInfo("Zolta Core version %s (release build)", FullVersionString());
}

// Stops at the first name the logger rejects; categories switched before it stay switched, so a
// caller that goes on after an error has a partly applied set.
util::Result<void> SetLoggingCategories(const ArgsManager& args)
{
    QDLog::Logger& logger{LoggerInstance()};
    const std::vector<std::string> categories{args.OptionValues("-debug")};
    // Only the values after the last "0" or "none" count.
    auto first{categories.begin()};
    // With -debug=net -debug=0 -debug=mempool, `first` ends on the third value and only mempool is
    // switched on. If "0" or "none" comes last, `first` equals end() and the next loop does
    // nothing. Values before the reset are not checked for validity either.
    for (auto it = categories.begin(); it != categories.end(); ++it) {
        if (*it == "0" || *it == "none") first = it + 1;
    }
    for (auto it = first; it != categories.end(); ++it) {
        if (!logger.SwitchOnCategory(*it)) return UnsupportedCategory("-debug", *it);
    }
    // Has to follow the loop above: exclusion takes priority over -debug because it is applied
    // last, wherever the two stood on the command line.
    for (const std::string& category : args.OptionValues("-debugexclude")) {
        if (!logger.SwitchOffCategory(category)) return UnsupportedCategory("-debugexclude", category);
    }
    LogInfo("Log output may contain privacy-sensitive information. Be cautious when sharing logs.");
    return {};
}

// Applies the values in the order OptionValues returns them and stops at the first bad one,
// leaving the earlier ones in force.
util::Result<void> ApplyLogLevels(const ArgsManager& args)
{
    QDLog::Logger& logger{LoggerInstance()};
    for (const std::string& value : args.OptionValues("-loglevel")) {
        // A value without a colon is a global level; any category name, short
        // ones like "qt" included, may come before the colon.
        if (value.find(':') == std::string::npos) {
            if (!logger.AssignGlobalLevel(value)) {
                return util::Error{FormatBilingual(TranslatableText{"Unsupported global logging level %s=%s. Valid values: %s."},
                                                   "-loglevel", value, logger.LevelNamesText())};
            }
            continue;
        }
        const size_t colon{value.find(':')};
        // Exactly one colon is allowed. "net:trace" splits at 3 into "net" and "trace";
        // "net:trace:x" is refused before the logger is asked. For "net:" the search and the
        // substr start at the string's end, which is valid and yields an empty level.
        const bool two_pieces{value.find(':', colon + 1) == std::string::npos};
        if (!two_pieces || !logger.AssignCategoryLevel(value.substr(0, colon), value.substr(colon + 1))) {
            // Numbered placeholders let the option name, passed once, appear twice in the message.
            return util::Error{FormatBilingual(
                TranslatableText{"Unsupported category-specific logging level %1$s=%2$s. Expected "
                                 "%1$s=<category>:<loglevel>. Valid categories: %3$s. Valid loglevels: %4$s."},
                "-loglevel", value, logger.CategoryNamesText(), logger.LevelNamesText())};
        }
    }
    return {};
}

namespace {

// Why the log file at `path` could not be opened, `err` being the error of the
// attempt: a FIFO or a device is no log file, whatever the error says.
std::string LogFileFailure(const fs::path& path, int err)
{
    struct stat st{};
    // stat follows symbolic links, so a link to a directory is reported as a directory. The call
    // may overwrite errno, which is why the original error arrives as the parameter `err`.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ErrnoMessage(EISDIR);
        if (!S_ISREG(st.st_mode)) return RegularDescriptorError(EINVAL);
    }
    // Reached for a regular file, such as one without write permission, and when stat itself
    // fails, for instance because the parent directory is missing.
    return ErrnoMessage(err);
}

} // namespace

// Opening the log is the one step here whose failure ends the function early; a missing or
// unusable config file path is only logged or warned about.
bool StartLogging(const ArgsManager& args)
{
    QDLog::Logger& logger{LoggerInstance()};
    // Shrinking comes before the logger opens the file. It is skipped when file logging is off,
    // and an explicit -shrinkdebugfile overrides the logger's own default.
    if (logger.m_print_to_file && args.BoolOptionOr("-shrinkdebugfile", logger.ShrinkByDefault())) {
        logger.ShrinkDebugFile();
    }
    if (!logger.StartLogging()) {
        // Read errno before anything else runs: building the message could change it.
        const std::string reason{LogFileFailure(logger.m_file_path, errno)};
        return NodeUiSignals::InitError(BilingualFromString(
            tinyformat::format("Could not open debug log file %s: %s", fs::PathToUtf8(logger.m_file_path), reason)));
    }

    // Without timestamps no later line tells the time, so the start is recorded once.
    if (!logger.m_log_timestamps) LogInfo("Startup time: %s", FormatIso8601DateTime(NodeClock::Current()));
    // Only a node without -datadir needs the home directory, and that one has
    // already refused to start when it cannot be used.
    try {
        LogInfo("Default data directory %s", fs::PathToUtf8(FindDefaultDataDirectory()));
    } catch (const fs::filesystem_error&) {
    }
    LogInfo("Using data directory %s", fs::PathToUtf8(g_option_store.DataDirectory()));

    const fs::path config_file{args.GetConfigFilePath()};
    if (args.IsOptionNegated("-conf")) {
        // Tested first, so a negated -conf is reported as disabled whatever lies at the path.
        LogInfo("Config file: <disabled>");
    } else if (fs::is_directory(config_file)) {
        // This test must precede the one for existence, which is also true for a directory.
        LogWarning("Config file: %s (is directory, not file)", fs::PathToUtf8(config_file));
    } else if (fs::exists(config_file)) {
        LogInfo("Config file: %s", fs::PathToUtf8(config_file));
    } else if (args.HasOption("-conf")) {
        // A file the user named and that is missing deserves a visible warning; the absence of the
        // default one is normal and just logged below.
        NodeUiSignals::InitWarning(
            FormatBilingual(TranslatableText{"The specified config file %s does not exist"}, fs::PathToUtf8(config_file)));
    } else {
        LogInfo("Config file: %s (not found, skipping)", fs::PathToUtf8(config_file));
    }

    args.LogArgs();
    return true;
}

// Failure is not fatal: the logger keeps its present file, and the warning is written there. As in
// StartLogging, errno is captured before logging, which does its own I/O.
void ReopenDebugLog()
{
    QDLog::Logger& logger{LoggerInstance()};
    if (!QDLog::ReopenLogFile(logger)) {
        const std::string reason{LogFileFailure(logger.m_file_path, errno)};
        LogWarning("Could not reopen debug log file %s: %s. Logging goes on to the file open so far.",
                   fs::PathToUtf8(logger.m_file_path), reason);
    }
}

} // namespace init
