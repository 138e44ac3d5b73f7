#include <common/private_file.h>

#include <random/random.h>
#include <util/fs_helpers.h>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool WritePrivateFile(const fs::path& path, std::span<const uint8_t> data)
{
    uint8_t tag[4];
    RandomBytes(tag);
    fs::path temp{path};
    temp += ".tmp" + std::to_string(tag[0] | tag[1] << 8 | tag[2] << 16) + "." + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        close(fd);
        unlink(temp.c_str());
        return false;
    }
    bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size();
    ok = FileCommit(file) && ok;
    ok = std::fclose(file) == 0 && ok;
    if (ok) ok = RenameReplacing(temp, path);
    if (!ok) unlink(temp.c_str());
    return ok;
}
