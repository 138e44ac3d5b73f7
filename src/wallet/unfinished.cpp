#include <wallet/unfinished.h>

#include <compat/open_files.h>
#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {

constexpr char CREATION_MARK[]{"wallet.dat.incomplete-create"};
constexpr char RESTORE_MARK[]{"wallet.dat.incomplete-restore"};

[[noreturn]] void Raise(const char* what, const fs::path& path, int err)
{
    throw fs::filesystem_error(what, path, std::error_code{err, std::generic_category()});
}

//! The entry at path, not following a link; none when there is none.
std::optional<struct stat> Entry(const fs::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return st;
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    Raise("status", path, errno);
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

fs::path JournalOf(const fs::path& data_file)
{
    fs::path journal{data_file};
    journal += "-journal";
    return journal;
}

//! Whether the file at path is in use: open in this process, or locked by
//! another, as the database library locks the files it opens.
bool InUse(const fs::path& path, const struct stat& st)
{
    std::error_code ec;
    const compat::FileIdentity identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (compat::HeldOpenByThisProcess(identity, ec) || ec) return true;
    // Closing this descriptor drops no lock of this process's own: it holds
    // the file nowhere else.
    const int fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd < 0) return true;
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool locked{::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK};
    ::close(fd);
    return locked;
}

void Unlink(const fs::path& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) Raise("remove", path, errno);
}

void SyncDirectory(const fs::path& directory)
{
    const int fd{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const bool ok{fd >= 0 && ::fsync(fd) == 0};
    const int err{errno};
    if (fd >= 0) ::close(fd);
    if (!ok) Raise("fsync", directory, err);
}

} // namespace

fs::path CreationMarkPath(const fs::path& path)
{
    return path / CREATION_MARK;
}

fs::path RestoreMarkPath(const fs::path& path)
{
    return path / RESTORE_MARK;
}

bool IsUnfinishedWallet(const fs::path& path)
{
    try {
        const auto data{Entry(SQLiteDataFilePath(path))};
        for (const fs::path& mark : {CreationMarkPath(path), RestoreMarkPath(path)}) {
            const auto st{Entry(mark)};
            if (st && S_ISREG(st->st_mode) && (!data || SameFile(*st, *data))) return true;
        }
    } catch (const fs::filesystem_error&) {
        // Not to be told: the open that follows names the problem.
    }
    return false;
}

util::Result<void> RemoveUnfinishedWallet(const fs::path& path)
{
    const fs::path data_file{SQLiteDataFilePath(path)};
    const fs::path journal{JournalOf(data_file)};
    std::optional<struct stat> data{Entry(data_file)};
    for (const fs::path& mark : {CreationMarkPath(path), RestoreMarkPath(path)}) {
        const auto st{Entry(mark)};
        if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid() || InUse(mark, *st)) continue;
        if (data && SameFile(*st, *data)) {
            if (const auto j{Entry(journal)}; j && S_ISREG(j->st_mode)) Unlink(journal);
            Unlink(data_file);
            data.reset();
        }
        Unlink(mark);
        LogInfo("Removed %s, left by a creation or restore of the wallet that did not finish", fs::PathToUtf8(mark));
    }
    if (data) return {};
    // A journal is replayed into the file of its name: one with changes of a
    // file that is gone would damage the new wallet; an empty one holds none.
    const auto j{Entry(journal)};
    if (!j || !S_ISREG(j->st_mode) || InUse(journal, *j)) return {};
    if (j->st_size != 0) {
        return util::Error{BilingualFromString(tfm::format(
            "The journal '%s' holds changes of a wallet file that is not there, which would damage a new one: move "
            "it away first", fs::PathToUtf8(journal)))};
    }
    Unlink(journal);
    return {};
}

bool LinkMarkedFile(const fs::path& mark, const fs::path& data_file)
{
    bool linked{true};
    int err{::link(mark.c_str(), data_file.c_str()) == 0 ? 0 : errno};
    if (err != 0 && err != EEXIST) {
        // A file system without hard links: the name was checked free above.
        linked = false;
        struct stat st{};
        if (::lstat(data_file.c_str(), &st) == 0) {
            err = EEXIST;
        } else {
            err = ::rename(mark.c_str(), data_file.c_str()) == 0 ? 0 : errno;
        }
    }
    if (err != 0) throw fs::filesystem_error("rename", mark, data_file, std::error_code{err, std::generic_category()});
    SyncDirectory(data_file.parent_path());
    return linked;
}

bool MakeMarkedDataFile(const fs::path& path)
{
    const fs::path mark{CreationMarkPath(path)};
    const int fd{::open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (fd < 0) Raise("create", mark, errno);
    // The umask may have taken bits from the mode asked for: set it exactly.
    struct stat made{};
    const int err{::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && ::fstat(fd, &made) == 0 ? 0 : errno};
    ::close(fd);
    const fs::path data_file{SQLiteDataFilePath(path)};
    try {
        if (err != 0) Raise("chmod", mark, err);
        return LinkMarkedFile(mark, data_file);
    } catch (const fs::filesystem_error&) {
        struct stat st{};
        if (err == 0 && ::lstat(data_file.c_str(), &st) == 0 && SameFile(st, made)) ::unlink(data_file.c_str());
        ::unlink(mark.c_str());
        throw;
    }
}

void RemoveMark(const fs::path& mark, const std::vector<fs::path>& made_directories)
{
    Unlink(mark);
    SyncDirectory(mark.parent_path());
    for (const fs::path& dir : made_directories) SyncDirectory(dir.parent_path());
}

void RemoveMadeFiles(const fs::path& data_file, const fs::path& mark) noexcept
{
    for (const fs::path& file : {data_file.empty() ? data_file : JournalOf(data_file), data_file, mark}) {
        if (file.empty()) continue;
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) LogWarning("Could not remove %s: %s", fs::PathToUtf8(file), ec.message());
    }
}

} // namespace wallet
