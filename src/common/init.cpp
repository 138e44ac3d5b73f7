#include <common/init.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/messages.h>
#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/fs.h>

#include <exception>

namespace common {
namespace {

// Creates dir together with its "wallets" sub-directory when dir is missing;
// true when it did.
bool CreateDataDirectory(const fs::path& dir)
{
    if (fs::exists(dir)) return false;
    fs::create_directories(fs::PathFromUtf8(dir, "wallets"));
    return true;
}

} // namespace

std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsErrorPrompt settings_abort_fn,
                                      const DirectoryLockStep& lock_step)
{
    try {
        if (!DataDirOptionValid(args)) {
            return ConfigError{ConfigErrorCode::FAILURE,
                               FormatBilingual(TranslatableText("Specified data directory \"%s\" does not exist."),
                                               args.StringOptionOr("-datadir", ""))};
        }

        // Taken before the configuration file can move datadir.
        const fs::path orig_datadir_path = args.DataDirectory(/*net_specific=*/false);
        const fs::path orig_config_path = ResolveDataDirPath(args, args.PathOption("-conf", fs::PathFromUtf8(QUENDAL_CONF_FILENAME)),
                                                             /*net_specific=*/false);

        std::string error;
        if (!args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) {
            return ConfigError{ConfigErrorCode::FAILURE, FormatBilingual(TranslatableText("Error reading configuration file: %s"), error)};
        }

        SelectChainParams(args.SelectedChainType());

        const fs::path base_path = args.DataDirectory(/*net_specific=*/false);
        // On the main network both are one directory.
        const bool created_base{CreateDataDirectory(base_path)};
        const bool created_network{CreateDataDirectory(args.DataDirectory(/*net_specific=*/true))};
        args.SetNetworkDataDirectoryCreated(created_base || created_network);

        const fs::path config_file_path = fs::PathFromUtf8(base_path, QUENDAL_CONF_FILENAME);
        if (fs::exists(config_file_path)) {
            if (orig_config_path.empty()) {
                LogInfo("Data directory %s contains a %s file which is explicitly ignored using -noconf.\n",
                        Quoted(base_path), Quoted(std::string{QUENDAL_CONF_FILENAME}));
            } else if (!fs::equivalent(orig_config_path, config_file_path)) {
                const std::string cli_config_path = args.StringOptionOr("-conf", "");
                const std::string config_source = cli_config_path.empty()
                    ? strprintf("data directory %s", Quoted(orig_datadir_path))
                    : strprintf("command line argument %s", Quoted("-conf=" + cli_config_path));
                std::string message = strprintf(
                    "Data directory %1$s contains a %2$s file which is ignored, because a different configuration file "
                    "%3$s from %4$s is being used instead. Possible ways to address this would be to:\n"
                    "- Delete or rename the %2$s file in data directory %1$s.\n"
                    "- Change datadir= or conf= options to specify one configuration file, not two, and use "
                    "includeconf= to include any other configuration files.",
                    Quoted(base_path), Quoted(std::string{QUENDAL_CONF_FILENAME}), Quoted(orig_config_path), config_source);
                if (args.BoolOptionOr("-allowignoredconf", false)) {
                    LogWarning("%s\n", message);
                } else {
                    message += "\n- Set allowignoredconf=1 option to treat this condition as a warning, not an error.";
                    return ConfigError{ConfigErrorCode::FAILURE, BilingualFromString(message)};
                }
            }
        }

        if (lock_step) {
            if (auto error{lock_step(args.DataDirectory(/*net_specific=*/true))}) {
                return ConfigError{ConfigErrorCode::FAILURE, std::move(*error)};
            }
        }

        if (args.SettingsFilePath()) {
            std::vector<std::string> details;
            if (!args.ReadSettingsFile(&details)) {
                const bilingual_str message = TranslateToBilingual(TranslatableText("Settings file could not be read"));
                if (!settings_abort_fn) {
                    return ConfigError{ConfigErrorCode::FAILURE, message, details};
                }
                if ((*settings_abort_fn)(message, details)) {
                    return ConfigError{ConfigErrorCode::USER_ABORT, message, details};
                }
                // Go on with defaults; the rewrite below replaces the unreadable file.
                details.clear();
            }
            if (!args.SaveSettingsFile(&details)) {
                return ConfigError{ConfigErrorCode::SETTINGS_WRITE_FAILURE,
                                   TranslateToBilingual(TranslatableText("Settings file could not be written")), details};
            }
        }
    } catch (const fs::filesystem_error& e) {
        // A folder on the way that may not be entered, a loop of links: named, not a library's text.
        return ConfigError{ConfigErrorCode::FAILURE, PathAccessError(e)};
    } catch (const std::exception& e) {
        return ConfigError{ConfigErrorCode::FAILURE, BilingualFromString(e.what())};
    }
    return std::nullopt;
}

} // namespace common
