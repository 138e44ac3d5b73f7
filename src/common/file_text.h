#ifndef QUENDAL_COMMON_FILE_TEXT_H
#define QUENDAL_COMMON_FILE_TEXT_H

// Size limits of the text files read whole at start-up (the configuration
// files, settings.json and the ban list), the parsing half of the JSON
// settings reader, and short excerpts of such text for messages.

#include <common/settings.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace common {

//! The largest JSON settings file that is read (settings.json, the ban
//! list). What the node writes is far smaller: a few settings, or a couple of
//! hundred bytes a ban.
inline constexpr uint64_t MAX_SETTINGS_FILE_SIZE{64 << 20};

//! The largest configuration file (-conf or an include) that is read; a
//! configuration is a few kilobytes of options.
inline constexpr uint64_t MAX_CONFIG_FILE_SIZE{16 << 20};

//! At most max_size bytes of text for a message (a short line by default; a
//! path's length for names of files): cut at a character boundary with "..."
//! added when longer, control characters shown as \xNN, so that a damaged
//! file never floods a message or the terminal.
std::string TextExcerpt(std::string_view text, size_t max_size = 64);

//! text with control bytes and every byte of 0x80 and above shown as \xNN:
//! a name that is not UTF-8 named in a message as it is on disk.
std::string EscapedBytes(std::string_view text);

//! The excerpt size for file names in messages: a path's length.
inline constexpr size_t MAX_PATH_EXCERPT{4096};

//! The parsing half of ReadSettingsJson, for text read from path: the same
//! results and error texts.
bool ParseSettingsJson(std::string_view text, const fs::path& path,
                       std::map<std::string, SettingsValue, std::less<>>& values, std::vector<std::string>& errors);

} // namespace common

#endif // QUENDAL_COMMON_FILE_TEXT_H
