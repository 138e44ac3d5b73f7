#include <compat/open_files.h>

#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace compat {

std::optional<FileIdentity> IdentityOf(const fs::path& path, std::error_code& ec)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        ec = std::error_code{errno, std::generic_category()};
        return std::nullopt;
    }
    ec.clear();
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool HeldOpenByThisProcess(const FileIdentity& file, std::error_code& ec)
{
    // Each entry of the directory is a link to what one descriptor refers
    // to; following it gives the open file's own device and inode, even
    // when the file has been renamed or removed since.
    DIR* fds{::opendir("/proc/self/fd")};
    if (fds == nullptr) {
        ec = std::error_code{errno, std::generic_category()};
        return false;
    }
    ec.clear();
    const int own_fd{::dirfd(fds)};
    bool held{false};
    while (!held) {
        errno = 0;
        const dirent* entry{::readdir(fds)};
        if (entry == nullptr) {
            if (errno != 0) ec = std::error_code{errno, std::generic_category()};
            break;
        }
        char* end{nullptr};
        const long fd{std::strtol(entry->d_name, &end, 10)};
        if (end == entry->d_name || *end != '\0' || fd == own_fd) continue;
        struct stat st{};
        // A descriptor closed since the listing began is simply gone.
        if (::fstatat(own_fd, entry->d_name, &st, 0) != 0) continue;
        held = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == file;
    }
    ::closedir(fds);
    return held;
}

} // namespace compat
