#include <compat/files.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

std::string ErrorText(int code)
{
    // strerrordesc_np gives no text for unknown numbers, unlike strerror,
    // which makes one up.
    if (const char* text = strerrordesc_np(code)) {
        return std::string{text} + " (" + std::to_string(code) + ")";
    }
    return "Unknown error (" + std::to_string(code) + ")";
}

int RetryOnInterrupt(int (*fn)(int), int fd)
{
    int ret;
    do {
        ret = fn(fd);
    } while (ret != 0 && errno == EINTR);
    return ret;
}

} // namespace

std::string WindowsErrorMessage(int code)
{
    return ErrorText(code);
}

ExclusiveFileLock::ExclusiveFileLock(const fs::path& file)
{
    m_fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd == -1) m_reason = WindowsErrorMessage(errno);
}

ExclusiveFileLock::~ExclusiveFileLock()
{
    if (m_fd != -1) ::close(m_fd);
}

bool ExclusiveFileLock::TryAcquire()
{
    if (m_fd == -1) return false;
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // to the end of the file, however long it grows
    // Open-file-description locks belong to this handle, as the byte-range
    // locks of other systems do: a second handle in the same process is
    // refused, and closing another handle on the file does not drop the lock.
    int ret = ::fcntl(m_fd, F_OFD_SETLK, &lock);
    if (ret == -1 && errno == EINVAL) ret = ::fcntl(m_fd, F_SETLK, &lock);
    if (ret == -1) {
        m_reason = WindowsErrorMessage(errno);
        return false;
    }
    return true;
}

namespace compat {

bool CommitToDisk(int fd)
{
    return RetryOnInterrupt(::fsync, fd) == 0;
}

bool SetFileLength(int fd, uint64_t length)
{
    return ::ftruncate(fd, static_cast<off_t>(length)) == 0;
}

bool ExtendFileTo(int fd, uint64_t start, uint64_t end)
{
    if (end <= start) return true;
    if (::posix_fallocate(fd, static_cast<off_t>(start), static_cast<off_t>(end - start)) == 0) return true;
    // Some file systems cannot allocate; a longer file is still what the
    // caller wants.
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    if (static_cast<uint64_t>(st.st_size) >= end) return true;
    return ::ftruncate(fd, static_cast<off_t>(end)) == 0;
}

std::optional<uint64_t> AvailableDiskBytes(const fs::path& dir, std::error_code& ec)
{
    struct statvfs info{};
    if (::statvfs(dir.c_str(), &info) != 0) {
        ec = std::error_code{errno, std::generic_category()};
        return std::nullopt;
    }
    ec.clear();
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

bool MoveReplacing(const fs::path& src, const fs::path& dest)
{
    if (std::rename(src.c_str(), dest.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    std::error_code ec;
    if (!fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec)) return false;
    return fs::remove(src, ec);
}

fs::path HomeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path{home};
    if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path{pw->pw_dir};
    return {};
}

int RaiseOpenFileLimit(int wanted)
{
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    if (limit.rlim_cur < static_cast<rlim_t>(wanted)) {
        limit.rlim_cur = std::min(static_cast<rlim_t>(wanted), limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT32_MAX)) return INT32_MAX;
    return static_cast<int>(limit.rlim_cur);
}

void OpenClosedStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: fd itself, as those below it are open.
        const int opened{::open("/dev/null", O_RDWR)};
        if (opened != -1 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

} // namespace compat
