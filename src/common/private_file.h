#ifndef QUENDAL_COMMON_PRIVATE_FILE_H
#define QUENDAL_COMMON_PRIVATE_FILE_H

#include <util/fs.h>

#include <cstdint>
#include <span>
#include <vector>

//! Writes data to path readable by the owner only (mode 0600 from the first
//! byte): a temporary file beside it is written, committed and renamed over
//! path, so a crash leaves either the old or the new content, never a torn
//! key. False on any failure, with the temporary file removed.
bool WritePrivateFile(const fs::path& path, std::span<const uint8_t> data);

//! The most a private key file read back may hold: the keys written are a
//! few hundred bytes.
constexpr uint64_t MAX_PRIVATE_FILE_SIZE{64 * 1024};

#endif // QUENDAL_COMMON_PRIVATE_FILE_H
