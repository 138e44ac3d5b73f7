#include <common/settings.h>

#include <common/clientversion.h>
#include <common/file_text.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

namespace common {
namespace {

bool IsNegation(const SettingsValue& value) { return value.is_bool() && !value.as_bool(); }

bool IsConfigLayer(SettingsLayer layer)
{
    return layer == CONFIG_NETWORK_SECTION || layer == CONFIG_TOP_SECTION;
}

//! The first string of value (keys of objects included) that is not
//! well-formed UTF-8, if any.
const std::string* FirstNonUtf8(const SettingsValue& value)
{
    if (value.is_str()) return IsWellFormedUtf8(value.get_str()) ? nullptr : &value.get_str();
    if (!value.is_array() && !value.is_object()) return nullptr;
    if (value.is_object()) {
        for (const std::string& key : value.member_names()) {
            if (!IsWellFormedUtf8(key)) return &key;
        }
    }
    for (const SettingsValue& element : value.element_values()) {
        if (const std::string* found{FirstNonUtf8(element)}) return found;
    }
    return nullptr;
}

//! Why values cannot be written as a settings file the reader takes back, if so.
std::optional<std::string> UnwritableSetting(const std::map<std::string, SettingsValue, std::less<>>& values)
{
    for (const auto& [key, value] : values) {
        const std::string* bad{IsWellFormedUtf8(key) ? FirstNonUtf8(value) : &key};
        if (bad) {
            return strprintf("the setting \"%s\" holds text that is not valid UTF-8 (\"%s\")", EscapedBytes(key),
                             EscapedBytes(*bad));
        }
    }
    return std::nullopt;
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

std::string TextExcerpt(std::string_view text, size_t max_size)
{
    size_t cut{std::min(text.size(), max_size)};
    // Never split a UTF-8 sequence.
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out;
    for (const char c : text.substr(0, cut)) {
        const auto byte{static_cast<unsigned char>(c)};
        if (byte < 0x20 || byte == 0x7F) {
            out += strprintf("\\x%02x", byte);
        } else {
            out += c;
        }
    }
    if (cut < text.size()) out += "...";
    return out;
}

std::string EscapedBytes(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto byte{static_cast<unsigned char>(c)};
        out += byte < 0x20 || byte >= 0x7F ? strprintf("\\x%02x", byte) : std::string(1, c);
    }
    return out;
}

bool ReadSettingsJson(const fs::path& path, std::map<std::string, SettingsValue, std::less<>>& values,
                      std::vector<std::string>& errors)
{
    values.clear();
    errors.clear();

    if (!fs::exists(path)) return true;

    RegularFileContent content{ReadRegularFile(path, MAX_SETTINGS_FILE_SIZE)};
    if (!content.bytes) {
        errors.emplace_back(content.error != 0
                                ? strprintf("%s. Please check permissions. %s.", fs::PathToUtf8(path), content.reason)
                                : strprintf("Settings file %s cannot be read: %s", fs::PathToUtf8(path), content.reason));
        return false;
    }
    return ParseSettingsJson(*content.bytes, path, values, errors);
}

bool ParseSettingsJson(std::string_view text, const fs::path& path,
                       std::map<std::string, SettingsValue, std::less<>>& values, std::vector<std::string>& errors)
{
    values.clear();
    errors.clear();

    SettingsValue in;
    if (!in.parse_json(text)) {
        errors.emplace_back(strprintf("Settings file %s does not contain valid JSON. This may be caused by a crash, "
                                      "power loss, full disk, or storage error, and can be fixed by removing the file, "
                                      "which will reset settings to default values.",
                                      fs::PathToUtf8(path)));
        return false;
    }

    if (!in.is_object()) {
        errors.emplace_back(strprintf("Found non-object value %s in settings file %s", TextExcerpt(in.serialize()),
                                      fs::PathToUtf8(path)));
        return false;
    }

    const auto& keys = in.member_names();
    const auto& vals = in.element_values();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!values.emplace(keys[i], vals[i]).second) {
            errors.emplace_back(strprintf("Found duplicate key %s in settings file %s", TextExcerpt(keys[i]),
                                          fs::PathToUtf8(path)));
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
    // A file the reader would refuse stops every later start: it is not written.
    std::optional<std::string> unwritable{UnwritableSetting(values)};
    const std::string text{out.serialize(/*indentation=*/4, /*level=*/1) + "\n"};
    if (!unwritable) {
        std::map<std::string, SettingsValue, std::less<>> read_back;
        std::vector<std::string> read_errors;
        if (!ParseSettingsJson(text, path, read_back, read_errors)) unwritable = "its text would not read back";
    }
    if (unwritable) {
        errors.emplace_back(strprintf("Error: Settings file %s was not written: %s.", fs::PathToUtf8(path), *unwritable));
        return false;
    }

    // Made afresh, so that a link or a FIFO left at the path is replaced
    // rather than written through or waited on.
    RegularFile fresh{OpenFreshFile(path)};
    if (!fresh.file) {
        errors.emplace_back(strprintf("Error: Unable to open settings file %s for writing: %s", fs::PathToUtf8(path),
                                      fresh.reason));
        return false;
    }
    const bool written{std::fwrite(text.data(), 1, text.size(), fresh.file) == text.size() && std::fflush(fresh.file) == 0};
    const int write_errno{errno};
    if (std::fclose(fresh.file) != 0 && written) {
        errors.emplace_back(strprintf("Error: Unable to close settings file %s: %s", fs::PathToUtf8(path), ErrnoMessage(errno)));
        return false;
    }
    if (!written) {
        errors.emplace_back(strprintf("Error: Unable to write settings file %s: %s", fs::PathToUtf8(path), ErrnoMessage(write_errno)));
        return false;
    }
    return true;
}

} // namespace common
