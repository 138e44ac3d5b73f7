#ifndef QUENDAL_UTIL_FS_H
#define QUENDAL_UTIL_FS_H

#include <filesystem>
#include <string>
#include <string_view>

//! File-system paths. On this platform the native narrow form of a path is
//! its UTF-8 text, so a path converts to and from UTF-8 without loss. The
//! file-system library's operations (exists, status, create_directories,
//! space, rename, ...) are reachable here as fs::exists and so on; where no
//! error code is passed they raise fs::filesystem_error naming the operation.
namespace fs {

using namespace std::filesystem;
using path = std::filesystem::path;

//! The UTF-8 text of `p`.
std::string PathToUtf8(const path& p);

//! `base` joined with `utf8` taken as one relative component (fixed names
//! such as "blocks" or "wallets").
path PathFromUtf8(const path& base, std::string_view utf8);

//! The path whose UTF-8 text is `utf8`.
path PathFromUtf8(std::string_view utf8);

} // namespace fs

#endif // QUENDAL_UTIL_FS_H
