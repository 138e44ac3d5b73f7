#ifndef QUENDAL_COMPAT_FILES_H
#define QUENDAL_COMPAT_FILES_H

#include <util/fs.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

// The platform's file and volume services, as the file helpers of util/
// expect them. Error numbers on this platform are errno values.

//! "%s (%d)" with the system's message text for `code` and the code, or
//! "Unknown error (%d)" when the system has no text for it.
std::string WindowsErrorMessage(int code);

//! An open handle on an existing lock file through which the whole file can
//! be locked exclusively against other holders, in this process or others.
//! Destroying the object closes the handle, which drops the lock.
//! Not safe for concurrent use of one object.
class ExclusiveFileLock
{
public:
    //! Opens the existing file at `file` for reading and writing. On failure
    //! the handle is invalid and GetReason() holds the error text.
    explicit ExclusiveFileLock(const fs::path& file);
    ~ExclusiveFileLock();

    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    //! Takes an exclusive lock over the whole file without waiting. False when
    //! the handle is invalid or the lock is held elsewhere; GetReason() then
    //! holds the error text.
    bool TryAcquire();

    //! Empty until an operation fails; then the system's error text.
    const std::string& GetReason() const { return m_reason; }

private:
    int m_fd{-1};
    std::string m_reason;
};

namespace compat {

//! Writes the file's data behind descriptor `fd` to the disk. On failure
//! returns false with errno set.
bool CommitToDisk(int fd);

//! Sets the size of the file behind `fd` to `length`; false with errno set
//! on failure.
bool SetFileLength(int fd, uint64_t length);

//! Makes the file behind `fd` at least `end` bytes long, allocating the
//! range [start, end) where the file system allows. Never shortens it.
bool ExtendFileTo(int fd, uint64_t start, uint64_t end);

//! Bytes free for the calling user on the volume that holds `dir`; an error
//! code on failure.
std::optional<uint64_t> AvailableDiskBytes(const fs::path& dir, std::error_code& ec);

//! Renames `src` to `dest`, replacing `dest`; copies (then removes `src`)
//! when the two are on different volumes. False on failure.
bool MoveReplacing(const fs::path& src, const fs::path& dest);

//! The user's home directory ($HOME, else the password database entry);
//! empty when neither gives one.
fs::path HomeDirectory();

//! Raises the soft limit of open descriptors toward `wanted` (up to the hard
//! limit) and returns the limit then in force.
int RaiseOpenFileLimit(int wanted);

//! Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
//! that the first files the program opens never take their numbers (and the
//! console's output never goes into them). Call before anything is opened.
void OpenClosedStandardDescriptors();

} // namespace compat

#endif // QUENDAL_COMPAT_FILES_H
