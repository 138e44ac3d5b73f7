#ifndef QUENDAL_COMPAT_OPEN_FILES_H
#define QUENDAL_COMPAT_OPEN_FILES_H

// Which files this process holds open, told by device and inode.

#include <util/fs.h>

#include <cstdint>
#include <optional>
#include <system_error>

namespace compat {

//! A file as the system tells it apart from every other: the same identity
//! under two names is one file (a link or a second hard link).
struct FileIdentity {
    uint64_t device{0};
    uint64_t inode{0};
    bool operator==(const FileIdentity&) const = default;
};

//! The identity of the file at `path`, following symbolic links; none with
//! `ec` set when the file cannot be looked at.
std::optional<FileIdentity> IdentityOf(const fs::path& path, std::error_code& ec);

//! Whether any descriptor of this process refers to `file` (open database
//! files and journals, held lock files, log files). False with `ec` set
//! when the system cannot list this process's descriptors; the answer then
//! says nothing.
bool HeldOpenByThisProcess(const FileIdentity& file, std::error_code& ec);

} // namespace compat

#endif // QUENDAL_COMPAT_OPEN_FILES_H
