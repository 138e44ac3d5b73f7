#ifndef QUENDAL_COMMON_INIT_H
#define QUENDAL_COMMON_INIT_H

#include <util/fs.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace common {

enum class ConfigErrorCode : int32_t {
    //! Any failure but the two below.
    FAILURE = 0,
    //! Writing the settings file failed.
    SETTINGS_WRITE_FAILURE = 1,
    //! Reading the settings file failed and the user chose to stop.
    USER_ABORT = 2,
};

struct ConfigError {
    ConfigErrorCode code;
    bilingual_str text;
    //! The settings-file reader's or writer's own errors.
    std::vector<std::string> detail_lines{};
};

//! Asked when the settings file cannot be read: true stops start-up, false
//! goes on with default settings.
using SettingsErrorPrompt = std::optional<std::function<bool(const bilingual_str& message, const std::vector<std::string>& details)>>;

//! Locks the network data directory (its argument) against other processes;
//! the error message when it cannot.
using DirectoryLockStep = std::function<std::optional<bilingual_str>(const fs::path& net_data_dir)>;

//! Completes the configuration after the command line was parsed: checks the
//! data directory, reads the configuration files, selects the network,
//! creates the data directories, runs lock_step (when given) so that no
//! second process touches the settings file, and reads and rewrites the
//! settings file. Returns the first failure, or nothing on success; never
//! throws.
std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsErrorPrompt settings_abort_fn = std::nullopt,
                                      const DirectoryLockStep& lock_step = {});

} // namespace common

#endif // QUENDAL_COMMON_INIT_H
