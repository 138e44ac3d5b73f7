#ifndef QUENDAL_COMMON_ARGS_H
#define QUENDAL_COMMON_ARGS_H

#include <common/settings.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class ArgsManager;

//! Default name of the configuration file.
inline constexpr const char* QUENDAL_CONF_FILENAME = "quendal.conf";
//! Default name of the read-write settings file.
inline constexpr const char* QUENDAL_SETTINGS_FILENAME = "settings.json";

//! Help-text categories; the number fixes the order of the help text.
enum class OptionsCategory : uint32_t {
    GENERAL = 0,
    CONNECTIONS = 1,
    WALLET_OPTIONS = 2,
    WALLET_TESTING = 3,
    ZEROMQ_NOTIFICATIONS = 4,
    TESTING = 5,
    CHAIN_SELECTION = 6,
    RELAY = 7,
    MINING = 8,
    RPC_SERVER = 9,
    USER_INTERFACE = 10,
    COMMAND_LIST = 11,
    REGISTER_COMMAND_LIST = 12,
    CLIENT_COMMANDS = 13,
    INTERPROCESS = 14,
    //! Accepted options that the help text never shows.
    NOT_LISTED = 15,
};

//! The parsed form of an option key such as "regtest.noprune".
struct KeyInfo {
    //! Name without dash, section prefix or "no" prefix.
    std::string option_name;
    //! Text before the first full stop; empty when there is none.
    std::string section_name;
    bool is_negated{false};
};

//! One section mention met while reading configuration files.
struct ConfigSection {
    std::string name;
    //! Path of the main file, or the include name as written.
    std::string file;
    int32_t line{0};
};

//! Splits a key (without its leading dash) into section, name and negation.
KeyInfo ParseOptionKey(std::string key);

//! Turns a key and an optional value text into a setting value. Returns
//! nullopt and sets error when the combination is refused.
std::optional<common::SettingsValue> InterpretValue(const KeyInfo& key, const std::string* value, uint32_t flags,
                                                    std::string& error);

//! Empty text is true; otherwise whether its leading integer is non-zero.
bool TextAsBool(std::string_view text);

//! Option name without its leading dash.
std::string SettingKey(std::string_view name);

//! A view of text without leading and trailing characters from chars.
std::string_view TrimChars(std::string_view text, std::string_view chars);

//! Conversions of one setting value. Objects and arrays raise
//! UniValue::type_error; JSON numbers that do not fit raise
//! std::runtime_error "JSON integer out of range".
std::optional<std::string> SettingAsString(const common::SettingsValue& value);
std::string SettingAsStringOr(const common::SettingsValue& value, std::string def);
std::optional<int64_t> SettingAsInt64(const common::SettingsValue& value);
int64_t SettingAsInt64Or(const common::SettingsValue& value, int64_t def);
std::optional<int32_t> SettingAsInt32(const common::SettingsValue& value);
bool SettingAsBoolOr(const common::SettingsValue& value, bool def);

//! Heading block of the help text.
std::string HelpHeading(const std::string& heading);
//! One option's block of the help text.
std::string HelpEntry(const std::string& name, const std::string& help);

//! The default base data directory of the user; never throws, also when the
//! directory or the home directory cannot be looked at. Without a home
//! directory it is relative, after logging why.
fs::path DefaultDataDirectory();

//! The default base data directory for use: raises fs::filesystem_error when
//! the home directory cannot be found or created, naming it with the reason
//! when it is a file or cannot be looked at.
fs::path FindDefaultDataDirectory();

//! True when -datadir is unset or an existing directory, false when nothing
//! is there; raises fs::filesystem_error naming it with the reason when it is
//! something else or cannot be looked at.
bool DataDirOptionValid(const ArgsManager& args);

//! Appends errors to dest, or logs them as warnings when dest is null.
void SaveErrors(const std::vector<std::string>& errors, std::vector<std::string>* dest);

//! Parses configuration text into (key, value) pairs, keys carrying their
//! section prefix. Returns false with error set at the first bad line.
bool ParseConfigLines(std::istream& stream, const std::string& filepath, std::string& error,
                      std::vector<std::pair<std::string, std::string>>& options,
                      std::list<ConfigSection>& sections);

//! Refuses keys the configuration file may not set.
bool IsConfSupported(const KeyInfo& key, std::string& error);

//! Appends the include names of section from position max(skip, index after
//! the last negation) on; returns the length of the whole list.
size_t CollectIncludeNames(ArgsManager& args, std::string_view section, size_t skip, std::vector<std::string>& names);

//! A relative path joined onto the data directory; empty and absolute paths
//! are returned unchanged.
fs::path ResolveDataDirPath(const ArgsManager& args, fs::path path, bool net_specific = true);

/**
 * The program's option store: the registry of known options and their
 * values from forced settings, the command line, the settings file and the
 * configuration file. All members are safe to call from any thread.
 */
class ArgsManager
{
public:
    enum Flags : uint32_t {
        ANY_VALUE = 0x001,
        //! The negated form is refused.
        NO_NEGATION = 0x020,
        //! The bare name without "=value" is refused.
        VALUE_REQUIRED = 0x040,
        //! Listed only with -help-debug.
        DEBUG_HELP = 0x100,
        //! The top section of the configuration file counts only on main.
        PER_NETWORK = 0x200,
        //! Values are logged as "****".
        MASKED_IN_LOG = 0x400,
        //! A command word; AddArg refuses it.
        COMMAND = 0x800,
    };

    struct OptionEntry {
        std::string m_value_hint;
        std::string m_help;
        uint32_t m_flag_bits;
    };

    ArgsManager();
    ~ArgsManager();
    ArgsManager(const ArgsManager&) = delete;
    ArgsManager& operator=(const ArgsManager&) = delete;

    // Registry and help text.
    void AddArg(const std::string& name, const std::string& help, uint32_t flags, OptionsCategory category);
    void AddHiddenOptions(const std::vector<std::string>& names);
    void AddHelpOptions();
    /** Registers -includeconf, which the node and the client read alike. */
    void AddIncludeConfOption(OptionsCategory cat);
    bool WantsHelp() const;
    std::optional<uint32_t> OptionFlags(const std::string& name) const;
    std::string BuildHelpMessage() const;
    void LogArgs() const;
    std::list<ConfigSection> UnknownSections() const;
    std::set<std::string> TopSectionOnlyNetworkOptions() const;

    // Command line.
    //! Fills the command-line layer; false with error set on a bad argument.
    bool ParseCommandLine(int argc, const char* const argv[], std::string& error);
    //! Words of the command line from the first non-option on.
    std::vector<std::string> CommandArgs() const;

    // Merged lookups.
    common::SettingsValue EffectiveSetting(const std::string& name) const;
    std::vector<common::SettingsValue> SettingValues(const std::string& name) const;
    common::SettingsValue PersistentSetting(const std::string& key) const;

    // Typed queries.
    bool HasOption(const std::string& name) const;
    bool IsOptionNegated(const std::string& name) const;
    std::optional<std::string> StringOption(const std::string& name) const;
    std::string StringOptionOr(const std::string& name, const std::string& def) const;
    std::optional<int64_t> IntOption(const std::string& name) const;
    int64_t IntOptionOr(const std::string& name, int64_t def) const;
    int32_t Int32OptionOr(const std::string& name, int32_t def) const;
    std::optional<bool> BoolOption(const std::string& name) const;
    bool BoolOptionOr(const std::string& name, bool def) const;
    fs::path PathOption(const std::string& name, const fs::path& def = {}) const;
    std::vector<std::string> OptionValues(const std::string& name) const;
    bool HasTestOption(const std::string& test_name) const;

    // Values set by the program.
    void OverrideOption(const std::string& name, const std::string& value);
    bool SetOptionIfUnset(const std::string& name, const std::string& value);
    bool SetBoolOptionIfUnset(const std::string& name, bool value);
    void WithLayersLocked(const std::function<void(common::SettingsLayers&)>& fn);

    //! Changes whenever a lookup may answer differently (any layer, the
    //! network section, the registry). Values read after seeing it stay
    //! valid while it is unchanged; it never returns 0.
    uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }

    // Network selection.
    //! A known network, or the unrecognised -chain text. Raises
    //! std::runtime_error on conflicting switches.
    std::variant<ChainKind, std::string> ChainChoice() const;
    //! Raises std::runtime_error "Unknown chain %s." for an unknown name.
    ChainKind SelectedChainType() const;
    std::string SelectedChainName() const;
    void SelectNetworkSection(const std::string& network);

    // Directories.
    //! Empty when -datadir names no existing directory. Creates nothing.
    //! Without -datadir, raises fs::filesystem_error when the home directory
    //! cannot be used (FindDefaultDataDirectory).
    fs::path DataDirectory(bool net_specific = true) const;
    //! Created if missing; empty when -blocksdir names nothing. Raises
    //! fs::filesystem_error naming a -blocksdir that is not a directory.
    fs::path BlocksDirectory() const;
    void ForgetCachedPaths();
    fs::path GetConfigFilePath() const;
    //! Whether this process created the network's data directory, so that the
    //! files a node keeps from one run to the next cannot be there yet.
    bool NetworkDataDirectoryCreated() const { return m_network_data_dir_created; }
    void SetNetworkDataDirectoryCreated(bool created) { m_network_data_dir_created = created; }

    // Configuration file.
    bool ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error,
                          bool ignore_invalid_keys = false);
    bool ReadConfigFiles(std::string& error, bool ignore_invalid_keys = false);

    // Settings file.
    //! False when the settings file is disabled.
    bool SettingsFilePath(fs::path* filepath = nullptr, bool temp = false, bool backup = false) const;
    bool ReadSettingsFile(std::vector<std::string>* errors = nullptr);
    bool SaveSettingsFile(std::vector<std::string>* errors = nullptr, bool backup = false);

private:
    //! Whether the top section counts for name; callers hold m_lock.
    bool TopSectionApplies(const std::string& name) const;
    void logArgsPrefix(const std::string& prefix, const std::string& section,
                       const std::map<std::string, std::vector<common::SettingsValue>, std::less<>>& args) const;

    //! Marks a change once it is complete: readers that see the new
    //! generation see the change. Taken with m_lock held, from its start.
    class ChangeScope
    {
    public:
        explicit ChangeScope(ArgsManager& args) : m_args{args} {}
        ~ChangeScope() { m_args.m_generation.fetch_add(1, std::memory_order_acq_rel); }
        ChangeScope(const ChangeScope&) = delete;
        ChangeScope& operator=(const ChangeScope&) = delete;

    private:
        ArgsManager& m_args;
    };

    mutable std::recursive_mutex m_lock;
    std::atomic<uint64_t> m_generation{1};
    common::SettingsLayers m_layers;
    std::vector<std::string> m_command_args;
    std::string m_network_name;
    std::set<std::string> m_per_network_options;
    std::map<OptionsCategory, std::map<std::string, OptionEntry>> m_options;
    std::list<ConfigSection> m_seen_sections;
    std::optional<fs::path> m_config_path;
    mutable fs::path m_blocks_dir_cache;
    mutable fs::path m_data_dir_cache;
    mutable fs::path m_network_data_dir_cache;
    std::atomic<bool> m_network_data_dir_created{false};

};

//! The process-wide option store.
extern ArgsManager g_option_store;

#endif // QUENDAL_COMMON_ARGS_H
