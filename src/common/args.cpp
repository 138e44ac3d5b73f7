#include <common/args.h>

#include <chainparamsbase.h>
#include <common/file_text.h>
#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <cassert>
#include <stdexcept>
#include <system_error>

ArgsManager g_option_store;

namespace {

bool IsNegation(const common::SettingsValue& value) { return value.is_bool() && !value.as_bool(); }

const char* CategoryHeading(OptionsCategory category)
{
    switch (category) {
    case OptionsCategory::GENERAL: return "Options:";
    case OptionsCategory::CONNECTIONS: return "Connection options:";
    case OptionsCategory::WALLET_OPTIONS: return "Wallet options:";
    case OptionsCategory::WALLET_TESTING: return "Wallet debugging/testing options:";
    case OptionsCategory::ZEROMQ_NOTIFICATIONS: return "ZeroMQ notification options:";
    case OptionsCategory::TESTING: return "Debugging/Testing options:";
    case OptionsCategory::CHAIN_SELECTION: return "Chain selection options:";
    case OptionsCategory::RELAY: return "Node relay options:";
    case OptionsCategory::MINING: return "Block creation options:";
    case OptionsCategory::RPC_SERVER: return "RPC server options:";
    case OptionsCategory::USER_INTERFACE: return "UI Options:";
    case OptionsCategory::COMMAND_LIST: return "Commands:";
    case OptionsCategory::REGISTER_COMMAND_LIST: return "Register Commands:";
    case OptionsCategory::CLIENT_COMMANDS: return "CLI Commands:";
    case OptionsCategory::INTERPROCESS: return "IPC interprocess connection options:";
    case OptionsCategory::NOT_LISTED: break;
    }
    return nullptr;
}

} // namespace

std::string_view TrimChars(std::string_view text, std::string_view chars)
{
    const size_t front = text.find_first_not_of(chars);
    if (front == std::string_view::npos) return {};
    const size_t back = text.find_last_not_of(chars);
    return text.substr(front, back - front + 1);
}

KeyInfo ParseOptionKey(std::string key)
{
    KeyInfo result;
    const size_t dot = key.find('.');
    if (dot != std::string::npos) {
        result.section_name = key.substr(0, dot);
        key.erase(0, dot + 1);
    }
    if (key.starts_with("no")) {
        key.erase(0, 2);
        result.is_negated = true;
    }
    result.option_name = std::move(key);
    return result;
}

std::optional<common::SettingsValue> InterpretValue(const KeyInfo& key, const std::string* value, uint32_t flags,
                                                    std::string& error)
{
    if (key.is_negated) {
        if (flags & ArgsManager::NO_NEGATION) {
            error = strprintf("Negating of -%s is meaningless and therefore forbidden", key.option_name);
            return std::nullopt;
        }
        if (value && !TextAsBool(*value)) {
            // The value may be a secret mistyped after a negated name.
            const std::string shown = (flags & ArgsManager::MASKED_IN_LOG) ? std::string{"****"} : *value;
            LogWarning("Parsed potentially confusing double-negative -%s=%s\n", key.option_name, shown);
            return common::SettingsValue{true};
        }
        return common::SettingsValue{false};
    }
    if (!value && (flags & ArgsManager::VALUE_REQUIRED)) {
        error = strprintf("Can not set -%s with no value. Please specify value with -%s=value.", key.option_name,
                          key.option_name);
        return std::nullopt;
    }
    return common::SettingsValue{value ? *value : std::string{}};
}

bool TextAsBool(std::string_view text)
{
    if (text.empty()) return true;
    return ParseLeadingInt32(text) != 0;
}

std::string SettingKey(std::string_view name)
{
    if (!name.empty() && name.front() == '-') name.remove_prefix(1);
    return std::string{name};
}

std::optional<std::string> SettingAsString(const common::SettingsValue& value)
{
    if (value.is_null()) return std::nullopt;
    if (value.is_bool()) return value.as_bool() ? "1" : "0";
    if (value.is_number()) return value.raw_text();
    return value.get_str();
}

std::string SettingAsStringOr(const common::SettingsValue& value, std::string def)
{
    return SettingAsString(value).value_or(std::move(def));
}

std::optional<int64_t> SettingAsInt64(const common::SettingsValue& value)
{
    if (value.is_null()) return std::nullopt;
    if (value.is_bool()) return value.as_bool() ? 1 : 0;
    if (value.is_number()) return value.AsInteger<int64_t>();
    return ParseLeadingInt64(value.get_str());
}

int64_t SettingAsInt64Or(const common::SettingsValue& value, int64_t def)
{
    return SettingAsInt64(value).value_or(def);
}

std::optional<int32_t> SettingAsInt32(const common::SettingsValue& value)
{
    if (value.is_null()) return std::nullopt;
    if (value.is_bool()) return value.as_bool() ? 1 : 0;
    if (value.is_number()) return value.AsInteger<int32_t>();
    return ParseLeadingInt32(value.get_str());
}

bool SettingAsBoolOr(const common::SettingsValue& value, bool def)
{
    if (value.is_null()) return def;
    if (value.is_bool()) return value.as_bool();
    return TextAsBool(value.get_str());
}

std::string HelpHeading(const std::string& heading) { return heading + "\n\n"; }

std::string HelpEntry(const std::string& name, const std::string& help)
{
    constexpr size_t screen_width = 79;
    constexpr size_t opt_indent = 2;
    constexpr size_t msg_indent = 7;
    return std::string(opt_indent, ' ') + name + "\n" + std::string(msg_indent, ' ') +
           WrapParagraph(help, screen_width - msg_indent, msg_indent) + "\n\n";
}

void SaveErrors(const std::vector<std::string>& errors, std::vector<std::string>* dest)
{
    for (const auto& error : errors) {
        if (dest) {
            dest->push_back(error);
        } else {
            LogWarning("%s", error);
        }
    }
}

ArgsManager::ArgsManager() = default;
ArgsManager::~ArgsManager() = default;

// ---- Registry and help text ----

void ArgsManager::AddArg(const std::string& name, const std::string& help, uint32_t flags, OptionsCategory category)
{
    Assert((flags & ArgsManager::COMMAND) == 0);

    const size_t eq_index = name.find('=');
    std::string option_name = name.substr(0, eq_index);
    std::string hint = eq_index == std::string::npos ? std::string{} : name.substr(eq_index);

    std::lock_guard lock{m_lock};
    const ChangeScope change{*this};
    auto& options = m_options[category];
    const bool inserted = options.emplace(option_name, OptionEntry{std::move(hint), help, flags}).second;
    assert(inserted); // registering the same name twice in one category is a programming error
    if (flags & ArgsManager::PER_NETWORK) m_per_network_options.insert(std::move(option_name));
}

void ArgsManager::AddHiddenOptions(const std::vector<std::string>& names)
{
    for (const auto& name : names) AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::NOT_LISTED);
}

void ArgsManager::AddHelpOptions()
{
    AddArg("-help", "Print this help message and exit (also -h or -?)", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    AddHiddenOptions({"-h", "-?"});
}

void ArgsManager::AddIncludeConfOption(OptionsCategory cat)
{
    AddArg("-includeconf=<file>",
           "Specify additional configuration file, relative to the -datadir path (only useable from configuration "
           "file, not command line)",
           ArgsManager::ANY_VALUE, cat);
}

bool ArgsManager::WantsHelp() const
{
    return HasOption("-?") || HasOption("-h") || HasOption("-help") || HasOption("-help-debug");
}

std::optional<uint32_t> ArgsManager::OptionFlags(const std::string& name) const
{
    std::lock_guard lock{m_lock};
    for (const auto& [category, options] : m_options) {
        if (auto it = options.find(name); it != options.end()) return it->second.m_flag_bits;
    }
    return std::nullopt;
}

std::string ArgsManager::BuildHelpMessage() const
{
    const bool show_debug = BoolOptionOr("-help-debug", false);

    std::lock_guard lock{m_lock};
    std::string usage;
    for (const auto& [category, options] : m_options) {
        if (category == OptionsCategory::NOT_LISTED) break;
        if (category != OptionsCategory::WALLET_TESTING || show_debug) {
            if (const char* heading = CategoryHeading(category)) usage += HelpHeading(heading);
        }
        for (const auto& [name, entry] : options) {
            if (show_debug || !(entry.m_flag_bits & ArgsManager::DEBUG_HELP)) {
                usage += HelpEntry(name + entry.m_value_hint, entry.m_help);
            }
        }
    }
    return usage;
}

void ArgsManager::logArgsPrefix(const std::string& prefix, const std::string& section,
                                const std::map<std::string, std::vector<common::SettingsValue>, std::less<>>& args) const
{
    std::lock_guard lock{m_lock};
    const std::string section_str = section.empty() ? "" : "[" + section + "] ";
    for (const auto& [name, values] : args) {
        const auto flags = OptionFlags("-" + name);
        if (!flags) continue; // unregistered names are never logged
        for (const auto& value : values) {
            const std::string value_str = (*flags & ArgsManager::MASKED_IN_LOG) ? "****" : value.serialize();
            LogInfo("%s %s%s=%s\n", prefix, section_str, name, value_str);
        }
    }
}

void ArgsManager::LogArgs() const
{
    std::lock_guard lock{m_lock};
    for (const auto& [section, args] : m_layers.config_by_section) {
        logArgsPrefix("Config file arg:", section, args);
    }
    for (const auto& [name, value] : m_layers.rw_settings) {
        const auto flags = OptionFlags("-" + name);
        const bool masked = flags && (*flags & ArgsManager::MASKED_IN_LOG);
        LogInfo("Setting file arg: %s = %s\n", name, masked ? std::string{"****"} : value.serialize());
    }
    logArgsPrefix("Command-line arg:", "", m_layers.command_line);
}

bool ArgsManager::TopSectionApplies(const std::string& name) const
{
    return m_network_name == ChainTypeName(ChainKind::MAIN) || !m_per_network_options.contains(name);
}

std::list<ConfigSection> ArgsManager::UnknownSections() const
{
    static const std::set<std::string> network_sections{
        ChainTypeName(ChainKind::REGTEST),
        ChainTypeName(ChainKind::SIGNET),
        ChainTypeName(ChainKind::TESTNET),
        ChainTypeName(ChainKind::TESTNET4),
        ChainTypeName(ChainKind::MAIN),
    };

    std::lock_guard lock{m_lock};
    std::list<ConfigSection> unknown = m_seen_sections;
    unknown.remove_if([](const ConfigSection& s) { return network_sections.contains(s.name); });
    return unknown;
}

std::set<std::string> ArgsManager::TopSectionOnlyNetworkOptions() const
{
    std::set<std::string> result;
    std::lock_guard lock{m_lock};
    if (m_network_name.empty() || m_network_name == ChainTypeName(ChainKind::MAIN)) return result;
    for (const auto& name : m_per_network_options) {
        if (common::OnlyInTopSection(m_layers, m_network_name, SettingKey(name))) result.insert(name);
    }
    return result;
}

// ---- Command line ----

bool ArgsManager::ParseCommandLine(int argc, const char* const argv[], std::string& error)
{
    std::lock_guard lock{m_lock};
    const ChangeScope change{*this};
    m_layers.command_line.clear();

    for (int i = 1; i < argc; ++i) {
        const std::string arg{argv[i]};
        if (arg == "-") break;

        std::string key = arg;
        std::optional<std::string> value;
        if (const size_t eq = key.find('='); eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.erase(eq);
        }
        key = ToLowerAscii(key);
        if (key.starts_with('/')) key[0] = '-';

        if (!key.starts_with('-')) {
            // The first word that is no option starts the command list; its
            // text after '=' is kept rather than lost.
            m_command_args.push_back(value ? key + "=" + *value : key);
            while (++i < argc) m_command_args.emplace_back(argv[i]);
            break;
        }

        // A double dash counts as one.
        if (key.size() > 1 && key[1] == '-') key.erase(0, 1);
        const KeyInfo keyinfo = ParseOptionKey(key.substr(1));

        const auto flags = OptionFlags("-" + keyinfo.option_name);
        if (!flags || !keyinfo.section_name.empty()) {
            error = strprintf("Invalid parameter %s", arg);
            return false;
        }

        auto setting = InterpretValue(keyinfo, value ? &*value : nullptr, *flags, error);
        if (!setting) return false;
        m_layers.command_line[keyinfo.option_name].push_back(std::move(*setting));
    }

    // Included files are named only in the configuration file; the negated
    // form is allowed so a command line can switch includes off.
    if (const auto* includes = common::FindSettingsKey(m_layers.command_line, std::string_view{"includeconf"})) {
        const common::SettingsSpan values{*includes};
        if (!values.empty()) {
            error = "-includeconf cannot be used from commandline; -includeconf=" + values.begin()->serialize();
            return false;
        }
    }
    return true;
}

std::vector<std::string> ArgsManager::CommandArgs() const
{
    std::lock_guard lock{m_lock};
    return m_command_args;
}

// ---- Merged lookups and typed queries ----

common::SettingsValue ArgsManager::EffectiveSetting(const std::string& name) const
{
    std::lock_guard lock{m_lock};
    return common::ResolveSetting(m_layers, m_network_name, SettingKey(name), !TopSectionApplies(name),
                                  /*skip_nonpersistent=*/false, /*chain_selection=*/false);
}

std::vector<common::SettingsValue> ArgsManager::SettingValues(const std::string& name) const
{
    std::lock_guard lock{m_lock};
    return common::ResolveSettingsList(m_layers, m_network_name, SettingKey(name), !TopSectionApplies(name));
}

common::SettingsValue ArgsManager::PersistentSetting(const std::string& key) const
{
    std::lock_guard lock{m_lock};
    return common::ResolveSetting(m_layers, m_network_name, key, !TopSectionApplies("-" + key),
                                  /*skip_nonpersistent=*/true, /*chain_selection=*/false);
}

bool ArgsManager::HasOption(const std::string& name) const { return !EffectiveSetting(name).is_null(); }

bool ArgsManager::IsOptionNegated(const std::string& name) const { return IsNegation(EffectiveSetting(name)); }

std::optional<std::string> ArgsManager::StringOption(const std::string& name) const
{
    return SettingAsString(EffectiveSetting(name));
}

std::string ArgsManager::StringOptionOr(const std::string& name, const std::string& def) const
{
    return SettingAsStringOr(EffectiveSetting(name), def);
}

std::optional<int64_t> ArgsManager::IntOption(const std::string& name) const
{
    return SettingAsInt64(EffectiveSetting(name));
}

int64_t ArgsManager::IntOptionOr(const std::string& name, int64_t def) const
{
    return SettingAsInt64Or(EffectiveSetting(name), def);
}

int32_t ArgsManager::Int32OptionOr(const std::string& name, int32_t def) const
{
    return SettingAsInt32(EffectiveSetting(name)).value_or(def);
}

std::optional<bool> ArgsManager::BoolOption(const std::string& name) const
{
    const common::SettingsValue value = EffectiveSetting(name);
    if (value.is_null()) return std::nullopt;
    return SettingAsBoolOr(value, false);
}

bool ArgsManager::BoolOptionOr(const std::string& name, bool def) const
{
    return SettingAsBoolOr(EffectiveSetting(name), def);
}

fs::path ArgsManager::PathOption(const std::string& name, const fs::path& def) const
{
    const common::SettingsValue value = EffectiveSetting(name);
    if (IsNegation(value)) return {};
    const std::string text = SettingAsStringOr(value, "");
    if (text.empty()) return def;
    fs::path path = fs::PathFromUtf8(text).lexically_normal();
    // Drop one trailing separator so that directory paths compare equal.
    return path.has_filename() ? path : path.parent_path();
}

std::vector<std::string> ArgsManager::OptionValues(const std::string& name) const
{
    std::vector<std::string> result;
    for (const auto& value : SettingValues(name)) {
        result.push_back(value.is_bool() ? (value.as_bool() ? "1" : "0") : value.get_str());
    }
    return result;
}

bool ArgsManager::HasTestOption(const std::string& test_name) const
{
    for (const auto& option : OptionValues("-test")) {
        if (option == test_name) return true;
    }
    return false;
}

// ---- Values set by the program ----

void ArgsManager::OverrideOption(const std::string& name, const std::string& value)
{
    std::lock_guard lock{m_lock};
    const ChangeScope change{*this};
    m_layers.forced[SettingKey(name)] = common::SettingsValue{value};
}

bool ArgsManager::SetOptionIfUnset(const std::string& name, const std::string& value)
{
    std::lock_guard lock{m_lock};
    if (HasOption(name)) return false;
    OverrideOption(name, value);
    return true;
}

bool ArgsManager::SetBoolOptionIfUnset(const std::string& name, bool value)
{
    return SetOptionIfUnset(name, value ? "1" : "0");
}

void ArgsManager::WithLayersLocked(const std::function<void(common::SettingsLayers&)>& fn)
{
    std::lock_guard lock{m_lock};
    const ChangeScope change{*this};
    fn(m_layers);
}

// ---- Network selection ----

std::variant<ChainKind, std::string> ArgsManager::ChainChoice() const
{
    // The switches are read with no network section: they choose it.
    auto get_switch = [&](const std::string& name) {
        std::lock_guard lock{m_lock};
        const common::SettingsValue value = common::ResolveSetting(m_layers, /*section=*/"", SettingKey(name),
                                                                   /*skip_top_section=*/false,
                                                                   /*skip_nonpersistent=*/false,
                                                                   /*chain_selection=*/true);
        if (value.is_null()) return false;
        if (value.is_bool()) return value.as_bool();
        return TextAsBool(value.get_str());
    };

    const bool regtest = get_switch("-regtest");
    const bool signet = get_switch("-signet");
    const bool testnet = get_switch("-testnet");
    const bool testnet4 = get_switch("-testnet4");
    const auto chain = StringOption("-chain");

    if (int{regtest} + int{signet} + int{testnet} + int{testnet4} + int{chain.has_value()} > 1) {
        throw std::runtime_error("Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
    }
    if (chain) {
        if (const auto kind = ChainTypeFromName(*chain)) return *kind;
        return *chain;
    }
    if (regtest) return ChainKind::REGTEST;
    if (signet) return ChainKind::SIGNET;
    if (testnet) return ChainKind::TESTNET;
    if (testnet4) return ChainKind::TESTNET4;
    return ChainKind::MAIN;
}

ChainKind ArgsManager::SelectedChainType() const
{
    const auto choice = ChainChoice();
    if (const auto* name = std::get_if<std::string>(&choice)) {
        throw std::runtime_error(strprintf("Unknown chain %s.", common::TextExcerpt(*name)));
    }
    return std::get<ChainKind>(choice);
}

std::string ArgsManager::SelectedChainName() const
{
    const auto choice = ChainChoice();
    if (const auto* kind = std::get_if<ChainKind>(&choice)) return ChainTypeName(*kind);
    return std::get<std::string>(choice);
}

void ArgsManager::SelectNetworkSection(const std::string& network)
{
    std::lock_guard lock{m_lock};
    const ChangeScope change{*this};
    m_network_name = network;
}

// ---- Directories ----

fs::path ArgsManager::DataDirectory(bool net_specific) const
{
    std::lock_guard lock{m_lock};
    fs::path& path = net_specific ? m_network_data_dir_cache : m_data_dir_cache;
    if (!path.empty()) return path;

    const fs::path datadir = PathOption("-datadir");
    if (!datadir.empty()) {
        path = fs::absolute(datadir);
        if (!fs::is_directory(path)) {
            // Nothing stays cached, so a later call tries again.
            path.clear();
            return {};
        }
    } else {
        // A home that cannot be used raises here, naming it: ./.quendal of
        // wherever the process started would take its place unnoticed.
        path = fs::absolute(FindDefaultDataDirectory());
    }

    if (net_specific) {
        const std::string& sub = CurrentBaseChainParams().dataDir;
        if (!sub.empty()) path = fs::PathFromUtf8(path, sub);
    }
    return path;
}

fs::path ArgsManager::BlocksDirectory() const
{
    std::lock_guard lock{m_lock};
    if (!m_blocks_dir_cache.empty()) return m_blocks_dir_cache;

    // A negated or empty -blocksdir counts as unset.
    const fs::path blocksdir = PathOption("-blocksdir");
    fs::path base;
    if (!blocksdir.empty()) {
        base = fs::absolute(blocksdir);
        if (!IsExistingDirectory(base)) return {};
    } else {
        base = DataDirectory(/*net_specific=*/false);
        if (base.empty()) return {};
    }

    const std::string& sub = CurrentBaseChainParams().dataDir;
    if (!sub.empty()) base = fs::PathFromUtf8(base, sub);
    base = fs::PathFromUtf8(base, "blocks");
    fs::create_directories(base);
    m_blocks_dir_cache = std::move(base);
    return m_blocks_dir_cache;
}

void ArgsManager::ForgetCachedPaths()
{
    std::lock_guard lock{m_lock};
    m_data_dir_cache.clear();
    m_network_data_dir_cache.clear();
    m_blocks_dir_cache.clear();
}

fs::path ArgsManager::GetConfigFilePath() const
{
    std::lock_guard lock{m_lock};
    return *Assert(m_config_path);
}

namespace {

// The home directory stands in for both application-data folders; the
// family name follows the Linux convention of a hidden directory.
fs::path DefaultDataDirectoryUnder(fs::path (*folder)(int, bool))
{
    constexpr const char* family_name = ".quendal";
    // The home is not created here: the node creates its data directory with
    // any missing parents, and a client or a log line must create nothing.
    const fs::path roaming = fs::PathFromUtf8(folder(CSIDL_APPDATA, false), family_name);
    // The query only chooses between the two folders: one that cannot be
    // looked at is left to whoever opens a file under it (a node given
    // -datadir never does).
    std::error_code ec;
    if (fs::exists(roaming, ec)) return roaming;
    return fs::PathFromUtf8(folder(CSIDL_LOCAL_APPDATA, false), family_name);
}

} // namespace

fs::path DefaultDataDirectory()
{
    return DefaultDataDirectoryUnder(GetSpecialFolderPath);
}

fs::path FindDefaultDataDirectory()
{
    return DefaultDataDirectoryUnder(FindSpecialFolder);
}

bool DataDirOptionValid(const ArgsManager& args)
{
    const fs::path datadir = args.PathOption("-datadir");
    return datadir.empty() || IsExistingDirectory(fs::absolute(datadir));
}

// ---- Settings file ----

bool ArgsManager::SettingsFilePath(fs::path* filepath, bool temp, bool backup) const
{
    fs::path settings = PathOption("-settings", fs::PathFromUtf8(QUENDAL_SETTINGS_FILENAME));
    if (settings.empty()) return false;
    if (backup) settings += ".bak";
    if (filepath) {
        if (temp) settings += ".tmp";
        *filepath = JoinToAbsolutePath(DataDirectory(/*net_specific=*/true), settings);
    }
    return true;
}

bool ArgsManager::ReadSettingsFile(std::vector<std::string>* errors)
{
    fs::path path;
    if (!SettingsFilePath(&path, /*temp=*/false)) return true; // the settings file is disabled

    std::lock_guard lock{m_lock};
    const ChangeScope change{*this};
    m_layers.rw_settings.clear();
    std::vector<std::string> read_errors;
    if (!common::ReadSettingsJson(path, m_layers.rw_settings, read_errors)) {
        SaveErrors(read_errors, errors);
        return false;
    }
    for (const auto& [name, value] : m_layers.rw_settings) {
        const KeyInfo key = ParseOptionKey(name);
        if (!OptionFlags("-" + key.option_name)) LogWarning("Ignoring unknown rw_settings value %s\n", common::TextExcerpt(name));
    }
    return true;
}

bool ArgsManager::SaveSettingsFile(std::vector<std::string>* errors, bool backup)
{
    fs::path path, path_tmp;
    if (!SettingsFilePath(&path, /*temp=*/false, backup) || !SettingsFilePath(&path_tmp, /*temp=*/true, backup)) {
        throw std::logic_error("Attempt to write settings file when dynamic settings are disabled.");
    }

    std::lock_guard lock{m_lock};
    std::vector<std::string> write_errors;
    // A temporary file that did not take the name is not left behind.
    const auto discard_tmp{[&path_tmp] {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(path_tmp, ec))) fs::remove(path_tmp, ec);
    }};
    if (!common::WriteSettingsJson(path_tmp, m_layers.rw_settings, write_errors)) {
        discard_tmp();
        SaveErrors(write_errors, errors);
        return false;
    }
    if (!RenameReplacing(path_tmp, path)) {
        discard_tmp();
        SaveErrors({strprintf("Failed renaming settings file %s to %s\n", fs::PathToUtf8(path_tmp), fs::PathToUtf8(path))},
                   errors);
        return false;
    }
    return true;
}
