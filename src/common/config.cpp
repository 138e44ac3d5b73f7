#include <common/args.h>

#include <common/file_text.h>
#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>

namespace {

// Characters trimmed from configuration lines, keys and values.
constexpr std::string_view CONFIG_WHITESPACE{" \t\r\n"};

std::string Trimmed(std::string_view text) { return std::string{TrimChars(text, CONFIG_WHITESPACE)}; }

using common::MAX_PATH_EXCERPT;

} // namespace

bool ParseConfigLines(std::istream& stream, const std::string& filepath, std::string& error,
                      std::vector<std::pair<std::string, std::string>>& options,
                      std::list<ConfigSection>& sections)
{
    std::string line;
    std::string prefix;
    int32_t linenr = 1;
    while (std::getline(stream, line)) {
        // The system's calls would stop at the NUL and read another name
        // than the one the line holds.
        if (line.find('\0') != std::string::npos) {
            error = strprintf("parse error on line %i: %s, a line must not hold a NUL byte", linenr,
                              common::TextExcerpt(Trimmed(line)));
            return false;
        }
        bool used_hash = false;
        if (const size_t hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
            used_hash = true;
        }
        const std::string str = Trimmed(line);
        if (!str.empty()) {
            if (str.front() == '[' && str.back() == ']' && str.size() >= 2) {
                const std::string section = str.substr(1, str.size() - 2);
                sections.push_back(ConfigSection{section, filepath, linenr});
                prefix = section + '.';
            } else if (str.front() == '-') {
                error = strprintf("parse error on line %i: %s, options in configuration file must be specified without leading -",
                                  linenr, common::TextExcerpt(str));
                return false;
            } else if (const size_t eq = str.find('='); eq != std::string::npos) {
                std::string name = prefix + Trimmed(std::string_view{str}.substr(0, eq));
                std::string value = Trimmed(std::string_view{str}.substr(eq + 1));
                if (used_hash && name.find("rpcpassword") != std::string::npos) {
                    error = strprintf("parse error on line %i, using # in rpcpassword can be ambiguous and should be avoided",
                                      linenr);
                    return false;
                }
                // A dotted key in the top section (or inside a section) names a section too.
                const size_t dot = name.rfind('.');
                if (dot != std::string::npos && prefix.size() <= dot) {
                    sections.push_back(ConfigSection{name.substr(0, dot), filepath, linenr});
                }
                options.emplace_back(std::move(name), std::move(value));
            } else {
                error = strprintf("parse error on line %i: %s", linenr, common::TextExcerpt(str));
                if (str.size() >= 2 && str.starts_with("no")) {
                    error += strprintf(", if you intended to specify a negated option, use %s=1 instead", common::TextExcerpt(str));
                }
                return false;
            }
        }
        ++linenr;
    }
    return true;
}

bool IsConfSupported(const KeyInfo& key, std::string& error)
{
    if (key.option_name == "conf") {
        error = "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files";
        return false;
    }
    if (key.option_name == "chain" && !key.section_name.empty()) {
        // The network is chosen before any section applies: the line would
        // be seen only after another network had been chosen.
        error = strprintf("chain cannot be set in a network section ([%s]); set it at the top of the configuration "
                          "file or on the command line", common::TextExcerpt(key.section_name));
        return false;
    }
    if (key.option_name == "reindex") {
        // Accepted, but a rebuild on every start is rarely what was meant.
        LogWarning("reindex=1 is set in the configuration file, which will significantly slow down startup. Consider "
                   "removing or commenting out this option for better performance, unless there is currently a "
                   "condition which makes rebuilding the indexes necessary\n");
    }
    return true;
}

bool ArgsManager::ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error,
                                   bool ignore_invalid_keys)
{
    std::lock_guard lock{m_lock};
    const ChangeScope change{*this};
    std::vector<std::pair<std::string, std::string>> options;
    if (!ParseConfigLines(stream, filepath, error, options, m_seen_sections)) return false;

    for (const auto& [name, text] : options) {
        const KeyInfo key = ParseOptionKey(name);
        const auto flags = OptionFlags("-" + key.option_name);
        if (!IsConfSupported(key, error)) return false;
        if (flags) {
            auto value = InterpretValue(key, &text, *flags, error);
            if (!value) return false;
            m_layers.config_by_section[key.section_name][key.option_name].push_back(std::move(*value));
        } else if (ignore_invalid_keys) {
            LogWarning("Ignoring unknown configuration value %s\n", common::TextExcerpt(name));
        } else {
            error = strprintf("Invalid configuration value %s", common::TextExcerpt(name));
            return false;
        }
    }
    return true;
}

size_t CollectIncludeNames(ArgsManager& args, std::string_view section, size_t skip, std::vector<std::string>& names)
{
    size_t count = 0;
    args.WithLayersLocked([&](common::SettingsLayers& layers) {
        const auto* section_map = common::FindSettingsKey(layers.config_by_section, section);
        if (!section_map) return;
        const auto* values = common::FindSettingsKey(*section_map, std::string_view{"includeconf"});
        if (!values) return;
        const size_t start = std::max(skip, common::SettingsSpan{*values}.negation_index());
        for (size_t i = start; i < values->size(); ++i) {
            // A double negative stores true; its text names a file like any other.
            names.push_back(SettingAsStringOr((*values)[i], ""));
        }
        count = values->size();
    });
    return count;
}

fs::path ResolveDataDirPath(const ArgsManager& args, fs::path path, bool net_specific)
{
    if (path.empty() || path.is_absolute()) return path;
    return JoinToAbsolutePath(args.DataDirectory(net_specific), path);
}

namespace {
//! A relative name is said with where it was looked for.
std::string IncludeError(const std::string& name, const fs::path& resolved, const std::string& reason)
{
    std::string error{"Failed to include configuration file " + common::TextExcerpt(name, MAX_PATH_EXCERPT)};
    const std::string resolved_text{fs::PathToUtf8(resolved)};
    if (resolved_text != name) error += " (looked for " + common::TextExcerpt(resolved_text, MAX_PATH_EXCERPT) + ")";
    return error + ": " + reason;
}
} // namespace

bool ArgsManager::ReadConfigFiles(std::string& error, bool ignore_invalid_keys)
{
    // Relative paths below resolve against the data directory, so it must
    // be usable before anything is read.
    if (!DataDirOptionValid(*this)) {
        error = strprintf("specified data directory \"%s\" does not exist.", StringOptionOr("-datadir", ""));
        return false;
    }
    {
        std::lock_guard lock{m_lock};
        const ChangeScope change{*this};
        m_layers.config_by_section.clear();
        m_seen_sections.clear();
        m_config_path = ResolveDataDirPath(*this, PathOption("-conf", fs::PathFromUtf8(QUENDAL_CONF_FILENAME)),
                                           /*net_specific=*/false);
    }

    const fs::path conf_path = GetConfigFilePath();
    std::optional<std::string> conf_text;
    if (!conf_path.empty()) {
        if (fs::is_directory(fs::status(conf_path))) {
            error = strprintf("Config file \"%s\" is a directory.",
                              common::TextExcerpt(fs::PathToUtf8(conf_path), MAX_PATH_EXCERPT));
            return false;
        }
        RegularFileContent content{ReadRegularFile(conf_path, common::MAX_CONFIG_FILE_SIZE)};
        // Only a missing default file goes unread without a word: one that is
        // there but cannot be read would silently start another node.
        if (!content.bytes && (HasOption("-conf") || content.error != ENOENT)) {
            error = strprintf("specified config file \"%s\" could not be opened. %s.",
                              common::TextExcerpt(fs::PathToUtf8(conf_path), MAX_PATH_EXCERPT), content.reason);
            return false;
        }
        conf_text = std::move(content.bytes);
    }

    if (conf_text) {
        std::istringstream stream{*conf_text};
        if (!ReadConfigStream(stream, fs::PathToUtf8(conf_path), error, ignore_invalid_keys)) return false;

        bool use_includes = true;
        {
            std::lock_guard lock{m_lock};
            if (const auto* includes = common::FindSettingsKey(m_layers.command_line, std::string_view{"includeconf"})) {
                // The command line admits only the negated form.
                assert(common::SettingsSpan(*includes).last_negated());
                use_includes = false;
            }
        }

        if (use_includes) {
            const std::string chain_id = SelectedChainName();
            std::vector<std::string> names;
            const size_t chain_includes = CollectIncludeNames(*this, chain_id, 0, names);
            const size_t default_includes = CollectIncludeNames(*this, "", 0, names);

            for (const std::string& name : names) {
                if (name.empty()) {
                    error = "Failed to include configuration file: an includeconf= line names no file";
                    return false;
                }
                const fs::path include_path = ResolveDataDirPath(*this, fs::PathFromUtf8(name), /*net_specific=*/false);
                if (fs::is_directory(fs::status(include_path))) {
                    error = strprintf("Included config file \"%s\" is a directory.",
                                      common::TextExcerpt(fs::PathToUtf8(include_path), MAX_PATH_EXCERPT));
                    return false;
                }
                RegularFileContent content{ReadRegularFile(include_path, common::MAX_CONFIG_FILE_SIZE)};
                if (!content.bytes) {
                    error = IncludeError(name, include_path, content.reason);
                    return false;
                }
                std::istringstream include_stream{*content.bytes};
                if (!ReadConfigStream(include_stream, name, error, ignore_invalid_keys)) return false;
                LogInfo("Included configuration file %s\n", common::TextExcerpt(name, MAX_PATH_EXCERPT));
            }

            // Includes are one level deep: whatever the included files added is ignored.
            names.clear();
            CollectIncludeNames(*this, chain_id, chain_includes, names);
            CollectIncludeNames(*this, "", default_includes, names);
            const std::string chain_id_final = SelectedChainName();
            if (chain_id_final != chain_id) CollectIncludeNames(*this, chain_id_final, 0, names);
            for (const std::string& name : names) {
                std::cerr << strprintf("warning: -includeconf cannot be used from included files; ignoring -includeconf=%s\n", common::TextExcerpt(name, MAX_PATH_EXCERPT));
            }
        }
    }

    // The file may have set datadir.
    ForgetCachedPaths();

    if (!DataDirOptionValid(*this)) {
        error = strprintf("specified data directory \"%s\" does not exist.", StringOptionOr("-datadir", ""));
        return false;
    }
    return true;
}
