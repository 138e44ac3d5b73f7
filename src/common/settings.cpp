#include <common/settings.h>

#include <common/clientversion.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace common {
namespace {

bool IsNegation(const SettingsValue& value) { return value.is_bool() && !value.as_bool(); }

bool IsConfigLayer(SettingsLayer layer)
{
    return layer == CONFIG_NETWORK_SECTION || layer == CONFIG_TOP_SECTION;
}

} // namespace

bool SettingsSpan::last_negated() const { return size > 0 && IsNegation(data[size - 1]); }

size_t SettingsSpan::negation_index() const
{
    for (size_t i = size; i > 0; --i) {
        if (IsNegation(data[i - 1])) return i;
    }
    return 0;
}

SettingsValue ResolveSetting(const SettingsLayers& layers, std::string_view section, std::string_view name,
                             bool skip_top_section, bool skip_nonpersistent, bool chain_selection)
{
    SettingsValue result;
    bool done = false;
    VisitSettingLayers(layers, section, name, [&](SettingsSpan span, SettingsLayer layer) {
        const bool ends_negated = span.last_negated();
        // Within the configuration file the first value after the last
        // negation wins; the network switches are the exception.
        const bool reverse = IsConfigLayer(layer) && !chain_selection;
        if (done) return;
        // A top-section negation still applies to a network that skips the
        // top section.
        if (skip_top_section && layer == CONFIG_TOP_SECTION && !ends_negated) return;
        if (skip_nonpersistent && (layer == FORCED_LAYER || layer == COMMAND_LINE_LAYER)) return;
        if (chain_selection && ends_negated) return;
        if (!span.empty()) {
            result = reverse ? *span.begin() : *(span.end() - 1);
            done = true;
        } else if (ends_negated) {
            result = SettingsValue{false};
            done = true;
        }
    });
    return result;
}

std::vector<SettingsValue> ResolveSettingsList(const SettingsLayers& layers, std::string_view section,
                                               std::string_view name, bool skip_top_section)
{
    std::vector<SettingsValue> result;
    bool done = false;
    bool negated_empty = false;
    VisitSettingLayers(layers, section, name, [&](SettingsSpan span, SettingsLayer layer) {
        // Configuration values come back after a command line that ended in
        // a value, but not after one that ended in a negation.
        const bool revive = IsConfigLayer(layer) && !negated_empty;
        if (skip_top_section && layer == CONFIG_TOP_SECTION) return;
        if (!done || revive) {
            for (const SettingsValue* v = span.begin(); v != span.end(); ++v) {
                if (v->is_array()) {
                    const auto& elements = v->element_values();
                    result.insert(result.end(), elements.begin(), elements.end());
                } else {
                    result.push_back(*v);
                }
            }
        }
        if (span.negation_index() > 0 || layer == FORCED_LAYER) done = true;
        if (span.last_negated() && result.empty()) negated_empty = true;
    });
    return result;
}

bool OnlyInTopSection(const SettingsLayers& layers, std::string_view section, std::string_view name)
{
    bool top = false;
    bool other = false;
    VisitSettingLayers(layers, section, name, [&](SettingsSpan span, SettingsLayer layer) {
        if (span.empty()) return;
        (layer == CONFIG_TOP_SECTION ? top : other) = true;
    });
    return top && !other;
}

bool ReadSettingsJson(const fs::path& path, std::map<std::string, SettingsValue, std::less<>>& values,
                      std::vector<std::string>& errors)
{
    values.clear();
    errors.clear();

    if (!fs::exists(path)) return true;

    RegularFileContent content{ReadRegularFile(path, std::numeric_limits<uint64_t>::max())};
    if (!content.bytes) {
        errors.emplace_back(content.error != 0
                                ? strprintf("%s. Please check permissions. %s.", fs::PathToUtf8(path), content.reason)
                                : strprintf("Settings file %s cannot be read: %s", fs::PathToUtf8(path), content.reason));
        return false;
    }

    SettingsValue in;
    if (!in.parse_json(*content.bytes)) {
        errors.emplace_back(strprintf("Settings file %s does not contain valid JSON. This may be caused by a crash, "
                                      "power loss, full disk, or storage error, and can be fixed by removing the file, "
                                      "which will reset settings to default values.",
                                      fs::PathToUtf8(path)));
        return false;
    }

    if (!in.is_object()) {
        errors.emplace_back(strprintf("Found non-object value %s in settings file %s", in.serialize(), fs::PathToUtf8(path)));
        return false;
    }

    const auto& keys = in.member_names();
    const auto& vals = in.element_values();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!values.emplace(keys[i], vals[i]).second) {
            errors.emplace_back(strprintf("Found duplicate key %s in settings file %s", keys[i], fs::PathToUtf8(path)));
            values.clear();
            break;
        }
    }

    // The generated warning is not a setting.
    values.erase("_warning_");
    return errors.empty();
}

bool WriteSettingsJson(const fs::path& path, const std::map<std::string, SettingsValue, std::less<>>& values,
                       std::vector<std::string>& errors)
{
    SettingsValue out(UniValue::VOBJ);
    out.append_member("_warning_",
                      strprintf("This file is automatically generated and updated by %s. Please do not edit this file "
                                "while the node is running, as any changes might be ignored or overwritten.",
                                CLIENT_PRODUCT_NAME));
    for (const auto& [key, value] : values) out.append_member(key, value);

    std::ofstream file{path, std::ios::out | std::ios::trunc};
    if (!file.is_open()) {
        errors.emplace_back(strprintf("Error: Unable to open settings file %s for writing", fs::PathToUtf8(path)));
        return false;
    }
    file << out.serialize(/*indentation=*/4, /*level=*/1) << std::endl;
    if (file.fail()) {
        errors.emplace_back(strprintf("Error: Unable to write settings file %s", fs::PathToUtf8(path)));
        return false;
    }
    file.close();
    if (file.fail()) {
        errors.emplace_back(strprintf("Error: Unable to close settings file %s", fs::PathToUtf8(path)));
        return false;
    }
    return true;
}

} // namespace common
