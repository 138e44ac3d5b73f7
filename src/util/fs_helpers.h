#ifndef QUENDAL_UTIL_FS_HELPERS_H
#define QUENDAL_UTIL_FS_HELPERS_H

#include <util/fs.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

//! Flushes `file` and commits its data to the disk. False after logging an
//! error when either step fails.
bool FileCommit(FILE* file);

//! Sets the size of `file` to `length`; true on success.
bool TruncateFileTo(FILE* file, unsigned int length);

//! Makes the end of `file` lie at `offset` + `length` (summed in 64 bits),
//! allocating the new range where the file system can. Failures are ignored:
//! the caller finds out when it writes.
void PreallocateFileRange(FILE* file, unsigned int offset, unsigned int length);

//! True when the volume holding `dir` has at least `additional_bytes` plus
//! 50 MiB free for the calling user. Raises fs::filesystem_error ("space")
//! when the query fails.
bool HasFreeDiskSpace(const fs::path& dir, uint64_t additional_bytes = 0);

//! The size of the file `name`, or `max` when it is larger; 0 when it cannot
//! be opened.
int64_t CappedFileSize(const std::string& name, int64_t max);

//! Special-folder numbers of the shell's folder lookup that this platform
//! knows; both stand for the user's home directory here.
constexpr int CSIDL_APPDATA = 0x001a;
constexpr int CSIDL_LOCAL_APPDATA = 0x001c;

//! The path of special folder `folder`, creating it when `create` is set and
//! it is missing (without `create` a missing folder is given as it is).
//! Raises fs::filesystem_error when there is none or it cannot be created;
//! one naming the folder when it exists but is not a directory, is a link to
//! nothing, or cannot be looked at.
fs::path FindSpecialFolder(int folder, bool create);

//! FindSpecialFolder without raising: on failure an empty path, after logging
//! what failed here and the error of the shell's lookup.
fs::path GetSpecialFolderPath(int folder, bool create = true);

//! Makes at least `min_fd` descriptors available where the system allows and
//! returns the number this process may open.
int OpenFileLimit(int min_fd);

//! Renames `src` to `dest`, replacing an existing `dest`, across volumes if
//! need be. True on success.
bool RenameReplacing(const fs::path& src, const fs::path& dest);

//! Moves whatever stands at `p` (a file the node could not read) out of the
//! way to "<name>.unreadable-<time>" in the same directory, `time` being
//! `now` (seconds since the epoch) as UTC "YYYYMMDDThhmmssZ", with "-1",
//! "-2", ... after it when that name is taken: nothing is replaced. The new
//! path, or no value with `error` saying why.
std::optional<fs::path> SetAsideUnreadableFile(const fs::path& p, int64_t now, std::string& error);

//! True when `p` is a directory, false when nothing is there. Raises
//! fs::filesystem_error naming `p` with the reason when something else is
//! there ("Not a directory") or it cannot be looked at (a folder on the way
//! that may not be entered, a loop of links).
bool IsExistingDirectory(const fs::path& p);

//! Creates `p` and any missing parents. True when something was created,
//! false when `p` already is a directory; raises fs::filesystem_error on any
//! other failure.
bool CreateDirectoriesIfMissing(const fs::path& p);

//! "owner" 0600, "group" 0640, "all" 0644; no value for any other text.
std::optional<fs::perms> ParsePermissionSetting(const std::string& s);

//! The nine-character "rwxrwxrwx" form of `p`, '-' for bits not set.
std::string PermissionsToText(fs::perms p);

//! `path` when absolute, `base` / `path` when relative, `base` when `path`
//! is empty. `base` must be absolute.
fs::path JoinToAbsolutePath(const fs::path& base, const fs::path& path);

//! fopen of `p` with `mode` passed on unchanged; null on failure.
FILE* OpenPathFile(const fs::path& p, const char* mode);

//! "%s (%d)" with the run-time library's text for `err` and the number, or
//! "Unknown error (%d)".
std::string ErrnoMessage(int err);

//! A descriptor opened by OpenRegularDescriptor: `fd` (the caller's to
//! close) with the file's size, or -1 with `error` saying why. `opened` tells
//! whether the open itself succeeded: when it did, `error` is EISDIR for a
//! directory, EINVAL for any other kind that is not a regular file, or the
//! errno of a later step.
struct RegularDescriptor {
    int fd{-1};
    uint64_t size{0};
    int error{0};
    bool opened{false};
};

//! Opens `p` with the open(2) `flags` (and `mode` when they create it)
//! without waiting for a FIFO's other end, and keeps the descriptor only when
//! it names a regular file, checked on the descriptor itself; O_NONBLOCK is
//! cleared again before it is handed out. A FIFO without a reader that
//! refuses a non-blocking open for writing counts as a kind refused.
RegularDescriptor OpenRegularDescriptor(const fs::path& p, int flags, unsigned mode = 0);

//! The text for `error` of a RegularDescriptor: "Not a regular file" for
//! EINVAL, else ErrnoMessage.
std::string RegularDescriptorError(int error);

//! The reason given for a path that is a symbolic link to nothing.
extern const char* const LINK_TO_NOTHING;

//! True when `p` is a symbolic link whose target does not exist.
bool IsLinkToNothing(const fs::path& p);

//! Why `p` cannot be opened as a regular file for reading, or with
//! `for_writing` for writing in place: "<p>: <reason>", or no value when it
//! can be (or, for writing, is missing: a write creates it; a link to
//! nothing is no missing file).
std::optional<std::string> FileAccessProblem(const fs::path& p, bool for_writing);

//! Creates `dir` and any missing parents. No value on success, else the
//! nearest path that stands in the way (exists, but is not a directory, or
//! is a link to nothing), or `dir`, with the reason: "<path>: <reason>".
std::optional<std::string> CreateDirectoriesProblem(const fs::path& dir);

//! A file opened by OpenRegularFile: `file` (the caller's to close) with its
//! size, or null with `error` (the errno of a failed open, else 0) and
//! `reason` (a text for the user) saying why.
struct RegularFile {
    FILE* file{nullptr};
    uint64_t size{0};
    int error{0};
    std::string reason;
};

//! Opens `p` for reading in byte mode when it is a regular file. A
//! directory, a FIFO or a device is refused without being read; opening
//! never waits for a FIFO's writer.
RegularFile OpenRegularFile(const fs::path& p);

//! The whole content of the regular file `p` when it has at most `max_size`
//! bytes; otherwise no value and `reason` as in OpenRegularFile. Nothing is
//! allocated before the size is checked.
struct RegularFileContent {
    std::optional<std::string> bytes;
    int error{0};
    std::string reason;
};
RegularFileContent ReadRegularFile(const fs::path& p, uint64_t max_size);

//! Creates `p` afresh for writing in byte mode, as the node does for its
//! temporary files: whatever stands at `p` (a stale file, a FIFO, a link) is
//! removed first, never followed, and the new file is made exclusively, so
//! that no write goes through a link or waits for a FIFO's reader. On
//! failure `file` is null and `error`/`reason` say why; a directory, a
//! device or a socket at `p` is left as it is and refused.
RegularFile OpenFreshFile(const fs::path& p);

//! Opens `p` for appending in byte mode, creating it when missing. A FIFO is
//! refused at once rather than waited on for a reader, as is anything else
//! that is not a regular file; null then, with errno saying why (EINVAL for
//! a kind that has no number of its own).
FILE* OpenRegularFileForAppend(const fs::path& p);

namespace util {

enum class LockResult {
    Acquired = 0,
    WriteFailed = 1,
    LockFailed = 2,
    //! The lock file is a directory, a FIFO or a device.
    NotAFile = 3,
};

//! Locks `directory` against other processes through the file `lockfile_name`
//! in it, creating the file when missing. A lock lives until the process
//! ends; locking an already locked directory again gives Acquired at once.
//! With `probe_only` the lock is taken and released within the call.
//! On WriteFailed errno says why the lock file could not be opened.
//! Thread-safe.
LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only = false);

} // namespace util

#endif // QUENDAL_UTIL_FS_HELPERS_H
