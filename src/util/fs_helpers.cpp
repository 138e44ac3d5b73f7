#include <util/fs_helpers.h>

#include <compat/files.h>
#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/time.h>

#include <cassert>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Held directory locks by the UTF-8 text of their lock file. Entries stay
// until the process ends, when closing their handles releases the locks.
std::mutex g_dir_locks_mutex;
std::map<std::string, std::unique_ptr<ExclusiveFileLock>> HeldDirectoryLocks;

constexpr uint64_t FREE_SPACE_RESERVE{50ULL * 1024 * 1024};

} // namespace

bool FileCommit(FILE* file)
{
    // errno is kept for the caller, which names the file with it.
    if (std::fflush(file) != 0) {
        const int err{errno};
        LogError("fflush failed: %s", ErrnoMessage(err));
        errno = err;
        return false;
    }
    if (!compat::CommitToDisk(fileno(file))) {
        const int err{errno};
        LogError("FlushFileBuffers failed: %s", WindowsErrorMessage(err));
        errno = err;
        return false;
    }
    return true;
}

bool TruncateFileTo(FILE* file, unsigned int length)
{
    return compat::SetFileLength(fileno(file), length);
}

void PreallocateFileRange(FILE* file, unsigned int offset, unsigned int length)
{
    const uint64_t end = uint64_t{offset} + uint64_t{length};
    compat::ExtendFileTo(fileno(file), offset, end);
}

bool HasFreeDiskSpace(const fs::path& dir, uint64_t additional_bytes)
{
    std::error_code ec;
    const auto available = compat::AvailableDiskBytes(dir, ec);
    if (!available) throw fs::filesystem_error("space", dir, ec);
    // Compared without forming additional_bytes + reserve, which could wrap.
    return *available >= FREE_SPACE_RESERVE && *available - FREE_SPACE_RESERVE >= additional_bytes;
}

int64_t CappedFileSize(const std::string& name, int64_t max)
{
    FILE* file = std::fopen(name.c_str(), "rb");
    if (!file) return 0;
    int64_t size{0};
    if (::fseeko(file, 0, SEEK_END) == 0) {
        const off_t end = ::ftello(file);
        if (end > 0) size = end;
    }
    std::fclose(file);
    return std::min(size, std::max<int64_t>(max, 0));
}

fs::path FindSpecialFolder(int folder, bool create)
{
    // Both folders the programs ask for stand for the home directory here.
    if (folder != CSIDL_APPDATA && folder != CSIDL_LOCAL_APPDATA) {
        throw fs::filesystem_error(tfm::format("no folder stands for special folder %d here", folder),
                                   std::make_error_code(std::errc::not_supported));
    }
    fs::path home{compat::HomeDirectory()};
    if (home.empty()) {
        throw fs::filesystem_error("no home directory: HOME is not set and the password database gives none",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // A home that is a file, a loop of links or a dangling link raises here,
    // naming it; a missing one is only created when asked for.
    std::error_code ec;
    const fs::file_status status{fs::status(home, ec)};
    if (fs::is_directory(status)) return home;
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", home, ec);
    if (fs::exists(status)) throw fs::filesystem_error("status", home, std::make_error_code(std::errc::not_a_directory));
    // A link to nothing cannot be created through: say that nothing is there.
    if (fs::is_symlink(fs::symlink_status(home, ec))) {
        throw fs::filesystem_error("status", home, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (create) fs::create_directories(home);
    return home;
}

fs::path GetSpecialFolderPath(int folder, bool create)
{
    try {
        return FindSpecialFolder(folder, create);
    } catch (const fs::filesystem_error& e) {
        if (e.path1().empty()) {
            LogError("%s", e.what());
        } else {
            LogError("Home directory \"%s\" cannot be used: %s", fs::PathToUtf8(e.path1()), e.code().message());
        }
    }
    LogError("SHGetSpecialFolderPathW() failed, could not obtain requested path.");
    return {};
}

int OpenFileLimit(int min_fd)
{
    return compat::RaiseOpenFileLimit(min_fd);
}

bool RenameReplacing(const fs::path& src, const fs::path& dest)
{
    return compat::MoveReplacing(src, dest);
}

std::optional<fs::path> SetAsideUnreadableFile(const fs::path& p, int64_t now, std::string& error)
{
    // No colons: the name must be valid on every file system.
    std::string stamp{FormatIso8601DateTime(now)};
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    const std::string base{fs::PathToUtf8(p.filename()) + ".unreadable-" + stamp};
    constexpr int MAX_TRIES{100};
    for (int n = 0; n < MAX_TRIES; ++n) {
        const fs::path target{p.parent_path() / fs::PathFromUtf8(n == 0 ? base : tinyformat::format("%s-%d", base, n))};
        std::error_code ec;
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;
        // A plain rename within the directory: the kept file is never copied
        // or followed through a link.
        if (std::rename(p.c_str(), target.c_str()) == 0) return target;
        error = ErrnoMessage(errno);
        return std::nullopt;
    }
    error = "Every name to move it to is taken";
    return std::nullopt;
}

bool IsExistingDirectory(const fs::path& p)
{
    const fs::file_status status{fs::status(p)};
    if (fs::is_directory(status)) return true;
    if (!fs::exists(status)) return false;
    throw fs::filesystem_error("is_directory", p, std::make_error_code(std::errc::not_a_directory));
}

bool CreateDirectoriesIfMissing(const fs::path& p)
{
    std::error_code ec;
    if (fs::is_directory(p, ec)) return false;
    // Raises when the path exists as something other than a directory.
    return fs::create_directories(p);
}

std::optional<fs::perms> ParsePermissionSetting(const std::string& s)
{
    using fs::perms;
    if (s == "owner") return perms::owner_read | perms::owner_write;
    if (s == "group") return perms::owner_read | perms::owner_write | perms::group_read;
    if (s == "all") return perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    return std::nullopt;
}

std::string PermissionsToText(fs::perms p)
{
    static constexpr char LETTERS[] = "rwxrwxrwx";
    std::string text(9, '-');
    const auto bits = static_cast<unsigned>(p);
    for (int i = 0; i < 9; ++i) {
        if (bits & (0400u >> i)) text[i] = LETTERS[i];
    }
    return text;
}

fs::path JoinToAbsolutePath(const fs::path& base, const fs::path& path)
{
    assert(base.is_absolute());
    return path.empty() ? base : fs::path(base / path);
}

FILE* OpenPathFile(const fs::path& p, const char* mode)
{
    return std::fopen(p.c_str(), mode);
}

std::string ErrnoMessage(int err)
{
    return WindowsErrorMessage(err);
}

RegularDescriptor OpenRegularDescriptor(const fs::path& p, int flags, unsigned mode)
{
    RegularDescriptor result;
    // Without O_NONBLOCK opening a FIFO waits for its other end, past any
    // signal the node handles; the kind is then checked on the opened
    // descriptor, so a swap of the path in between changes nothing.
    const int fd{::open(p.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode))};
    if (fd < 0) {
        // A regular file never gives ENXIO: it is a FIFO without a reader
        // (or a device without its driver).
        result.opened = errno == ENXIO;
        result.error = result.opened ? EINVAL : errno;
        return result;
    }
    result.opened = true;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        result.error = errno;
    } else if (S_ISDIR(st.st_mode)) {
        result.error = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        result.error = EINVAL;
    } else if (const int fl{::fcntl(fd, F_GETFL)}; fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
        result.error = errno;
    } else {
        result.fd = fd;
        result.size = static_cast<uint64_t>(st.st_size);
        return result;
    }
    ::close(fd);
    return result;
}

std::string RegularDescriptorError(int error)
{
    return error == EINVAL ? std::string{"Not a regular file"} : ErrnoMessage(error);
}

const char* const LINK_TO_NOTHING{"Is a link to nothing"};

bool IsLinkToNothing(const fs::path& p)
{
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) != 0 && errno == ENOENT;
}

std::optional<std::string> FileAccessProblem(const fs::path& p, bool for_writing)
{
    const RegularDescriptor opened{OpenRegularDescriptor(p, for_writing ? O_RDWR : O_RDONLY)};
    if (opened.fd >= 0) {
        ::close(opened.fd);
        return std::nullopt;
    }
    if (!opened.opened && opened.error == ENOENT) {
        // A write would refuse to create its file through the link.
        if (IsLinkToNothing(p)) return strprintf("%s: %s", fs::PathToUtf8(p), LINK_TO_NOTHING);
        if (for_writing) return std::nullopt;
    }
    return strprintf("%s: %s", fs::PathToUtf8(p), RegularDescriptorError(opened.error));
}

std::optional<std::string> CreateDirectoriesProblem(const fs::path& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) return std::nullopt;
    fs::path blocking{dir};
    for (fs::path p{dir}; !p.empty(); p = p.parent_path()) {
        if (IsLinkToNothing(p)) return strprintf("%s: %s", fs::PathToUtf8(p), LINK_TO_NOTHING);
        std::error_code status_ec;
        const fs::file_status st{fs::status(p, status_ec)};
        if (fs::exists(st)) {
            if (!fs::is_directory(st)) blocking = p;
            break;
        }
        if (p == p.parent_path()) break;
    }
    return strprintf("%s: %s", fs::PathToUtf8(blocking), ErrnoMessage(ec.value()));
}

RegularFile OpenRegularFile(const fs::path& p)
{
    RegularFile result;
    const RegularDescriptor opened{OpenRegularDescriptor(p, O_RDONLY)};
    if (opened.fd < 0) {
        // `error` is kept for a failed open; a kind refused has only a reason.
        if (!opened.opened) result.error = opened.error;
        result.reason = RegularDescriptorError(opened.error);
        return result;
    }
    if (FILE* file{::fdopen(opened.fd, "rb")}) {
        result.file = file;
        result.size = opened.size;
        return result;
    }
    result.reason = ErrnoMessage(errno);
    ::close(opened.fd);
    return result;
}

RegularFileContent ReadRegularFile(const fs::path& p, uint64_t max_size)
{
    RegularFileContent result;
    RegularFile opened{OpenRegularFile(p)};
    if (!opened.file) {
        result.error = opened.error;
        result.reason = std::move(opened.reason);
        return result;
    }
    if (opened.size > max_size || opened.size > std::numeric_limits<size_t>::max()) {
        result.reason = strprintf("File is too large (over %u bytes)", max_size);
    } else {
        std::string bytes(static_cast<size_t>(opened.size), '\0');
        // A file that shrank since it was opened yields what it still holds;
        // one that grew, its first size bytes.
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), opened.file));
        if (std::ferror(opened.file)) {
            result.reason = ErrnoMessage(errno);
        } else {
            result.bytes = std::move(bytes);
        }
    }
    std::fclose(opened.file);
    return result;
}

RegularFile OpenFreshFile(const fs::path& p)
{
    RegularFile result;
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            result.error = EISDIR;
            result.reason = ErrnoMessage(EISDIR);
            return result;
        }
        // Only what the node may have left there is removed: never a device
        // or a socket that a path option names.
        if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISLNK(st.st_mode)) {
            result.reason = RegularDescriptorError(EINVAL);
            return result;
        }
        // Unlinking a link removes the link, not what it points at.
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
            result.error = errno;
            result.reason = ErrnoMessage(result.error);
            return result;
        }
    }
    const int fd{::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666)};
    if (fd < 0) {
        result.error = errno;
        result.reason = ErrnoMessage(result.error);
        return result;
    }
    if (FILE* file{::fdopen(fd, "wb")}) {
        result.file = file;
        return result;
    }
    result.error = errno;
    result.reason = ErrnoMessage(result.error);
    ::close(fd);
    ::unlink(p.c_str());
    return result;
}

FILE* OpenRegularFileForAppend(const fs::path& path)
{
    const RegularDescriptor opened{OpenRegularDescriptor(path, O_WRONLY | O_APPEND | O_CREAT, 0666)};
    if (opened.fd < 0) {
        errno = opened.error;
        return nullptr;
    }
    if (FILE* file{::fdopen(opened.fd, "a")}) return file;
    const int error{errno};
    ::close(opened.fd);
    errno = error;
    return nullptr;
}

namespace util {

LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only)
{
    std::lock_guard<std::mutex> lock(g_dir_locks_mutex);
    const fs::path lockfile_path = directory / lockfile_name;
    const std::string key = fs::PathToUtf8(lockfile_path);

    if (HeldDirectoryLocks.count(key)) return LockResult::Acquired;

    // Created when missing; a FIFO there must not hold the start-up until a
    // reader comes, and a directory or device cannot carry the lock.
    const RegularDescriptor opened{OpenRegularDescriptor(lockfile_path, O_RDWR | O_CREAT, 0666)};
    if (opened.fd < 0) {
        errno = opened.error;
        return opened.opened || opened.error == EISDIR ? LockResult::NotAFile : LockResult::WriteFailed;
    }
    ::close(opened.fd);

    auto file_lock = std::make_unique<ExclusiveFileLock>(lockfile_path);
    if (!file_lock->TryAcquire()) {
        LogError("Error while attempting to lock directory %s: %s\n", fs::PathToUtf8(directory), file_lock->GetReason());
        return LockResult::LockFailed;
    }
    if (!probe_only) HeldDirectoryLocks.emplace(key, std::move(file_lock));
    return LockResult::Acquired;
}

} // namespace util
