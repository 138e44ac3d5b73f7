#ifndef QUENDAL_COMMON_SETTINGS_H
#define QUENDAL_COMMON_SETTINGS_H

#include <univalue/univalue.h>
#include <util/fs.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace common {

//! One option value. Boolean false in a list of values is a negation.
using SettingsValue = UniValue;

//! The four layers an option value can come from. Keys are option names
//! without the leading dash. The store that owns a record guards it; the
//! functions below take no lock.
struct SettingsLayers {
    //! Values the program forces; win over everything else.
    std::map<std::string, SettingsValue, std::less<>> forced;
    //! Command-line values in the order given.
    std::map<std::string, std::vector<SettingsValue>, std::less<>> command_line;
    //! Contents of the read-write settings file.
    std::map<std::string, SettingsValue, std::less<>> rw_settings;
    //! Configuration file, by section ("" is the top of the file).
    std::map<std::string, std::map<std::string, std::vector<SettingsValue>, std::less<>>, std::less<>> config_by_section;
};

//! The places a lookup visits, in this order.
enum SettingsLayer : int {
    FORCED_LAYER = 0,
    COMMAND_LINE_LAYER = 1,
    RW_SETTINGS_LAYER = 2,
    CONFIG_NETWORK_SECTION = 3,
    CONFIG_TOP_SECTION = 4,
};

//! A non-owning view of a run of values. A single value is a run of one.
struct SettingsSpan {
    SettingsSpan() = default;
    explicit SettingsSpan(const SettingsValue& value) noexcept : SettingsSpan(&value, 1) {}
    SettingsSpan(const SettingsValue* data, size_t size) noexcept : data(data), size(size) {}
    explicit SettingsSpan(const std::vector<SettingsValue>& values) noexcept : SettingsSpan(values.data(), values.size()) {}

    //! First value after the last negation.
    const SettingsValue* begin() const { return data + negation_index(); }
    const SettingsValue* end() const { return data + size; }
    //! True when there is no usable value: no values, or the last is a negation.
    bool empty() const { return size == 0 || last_negated(); }
    bool last_negated() const;
    //! Position just after the last negation, 0 when there is none.
    size_t negation_index() const;

    const SettingsValue* data = nullptr;
    size_t size = 0;
};

//! Pointer to the value mapped to key, or nullptr.
template <typename Map, typename Key>
auto FindSettingsKey(Map& map, const Key& key) -> decltype(&map.begin()->second)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

//! Visitor over the layers that hold an option.
template <typename Fn>
void VisitSettingLayers(const SettingsLayers& layers, std::string_view section, std::string_view name, Fn&& fn);

//! The single effective value of an option; null when nothing applies.
SettingsValue ResolveSetting(const SettingsLayers& layers, std::string_view section, std::string_view name,
                             bool skip_top_section, bool skip_nonpersistent, bool chain_selection);

//! All values of a list option, collected across the layers.
std::vector<SettingsValue> ResolveSettingsList(const SettingsLayers& layers, std::string_view section,
                                               std::string_view name, bool skip_top_section);

//! True when the only usable values of the option come from the
//! configuration file's top section.
bool OnlyInTopSection(const SettingsLayers& layers, std::string_view section, std::string_view name);

//! Reads a JSON settings file into values. A missing file is no error.
//! Returns false with one error text on failure; never throws except for a
//! failed existence query (filesystem_error "exists").
bool ReadSettingsJson(const fs::path& path, std::map<std::string, SettingsValue, std::less<>>& values,
                      std::vector<std::string>& errors);

//! Writes values in place as a JSON settings file. Returns false with one
//! error text on failure.
bool WriteSettingsJson(const fs::path& path, const std::map<std::string, SettingsValue, std::less<>>& values,
                       std::vector<std::string>& errors);

template <typename Fn>
void VisitSettingLayers(const SettingsLayers& layers, std::string_view section, std::string_view name, Fn&& fn)
{
    if (const auto* v = FindSettingsKey(layers.forced, name)) fn(SettingsSpan(*v), FORCED_LAYER);
    if (const auto* v = FindSettingsKey(layers.command_line, name)) fn(SettingsSpan(*v), COMMAND_LINE_LAYER);
    if (const auto* v = FindSettingsKey(layers.rw_settings, name)) fn(SettingsSpan(*v), RW_SETTINGS_LAYER);
    if (!section.empty()) {
        if (const auto* map = FindSettingsKey(layers.config_by_section, section)) {
            if (const auto* v = FindSettingsKey(*map, name)) fn(SettingsSpan(*v), CONFIG_NETWORK_SECTION);
        }
    }
    if (const auto* map = FindSettingsKey(layers.config_by_section, std::string_view{})) {
        if (const auto* v = FindSettingsKey(*map, name)) fn(SettingsSpan(*v), CONFIG_TOP_SECTION);
    }
}

} // namespace common

#endif // QUENDAL_COMMON_SETTINGS_H
