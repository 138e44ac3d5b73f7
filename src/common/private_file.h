#ifndef QUENDAL_COMMON_PRIVATE_FILE_H
#define QUENDAL_COMMON_PRIVATE_FILE_H

#include <util/fs.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

//! Writes data to path readable by the owner only (mode 0600 from the first
//! byte): a temporary file beside it is written, committed and renamed over
//! path, so a crash leaves either the old or the new content, never a torn
//! key. False on any failure, with the temporary file removed.
bool WritePrivateFile(const fs::path& path, std::span<const uint8_t> data);

//! The whole content of path, or nothing when it cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadWholeFile(const fs::path& path);

#endif // QUENDAL_COMMON_PRIVATE_FILE_H
