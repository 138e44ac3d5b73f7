#include <flatfile.h>

#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string FlatFilePos::ToString() const { return strprintf("FlatFilePos(nFile=%i, nPos=%i)", nFile, nPos); }

FlatFileSeq::FlatFileSeq(fs::path directory, const char* prefix, uint64_t chunk_size)
    : m_directory{std::move(directory)}, m_name_prefix{prefix}, m_chunk_bytes{chunk_size}
{
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
}

std::string FlatFileSeq::PathTextFor(const FlatFilePos& pos) const
{
    std::string path{m_directory.native()};
    if (!path.empty() && path.back() != '/') path += '/';
    path += m_name_prefix;
    char digits[16];
    const auto [end, ec]{std::to_chars(digits, digits + sizeof(digits), static_cast<uint32_t>(pos.nFile))};
    if (end - digits < 5) path.append(5 - (end - digits), '0');
    path.append(digits, end);
    path += ".dat";
    return path;
}

fs::path FlatFileSeq::PathFor(const FlatFilePos& pos) const { return fs::path{PathTextFor(pos)}; }

namespace {

// Opens an existing block or undo file without waiting for a FIFO's other
// end, and refuses what is not a regular file: reading a FIFO or a device
// there would hold the node past any signal. -1 with errno on failure.
int OpenExistingRegular(const std::string& path, int flags)
{
    const RegularDescriptor opened{OpenRegularDescriptor(fs::path{path}, flags)};
    if (opened.fd < 0) errno = opened.error;
    return opened.fd;
}

// A link to nothing fails as a missing file, or as one that exists for O_EXCL.
std::string OpenError(const std::string& path, int error)
{
    if ((error == ENOENT || error == EEXIST) && IsLinkToNothing(fs::path{path})) return LINK_TO_NOTHING;
    return RegularDescriptorError(error);
}

} // namespace

FILE* FlatFileSeq::Open(const FlatFilePos& pos, bool read_only) const
{
    if (pos.IsNull()) return nullptr;
    // Only a file written from its start may be new: one that should hold
    // data before pos and is missing is never made again, empty.
    return OpenFile(pos, read_only ? OpenMode::READ : pos.nPos == 0 ? OpenMode::CREATE : OpenMode::WRITE);
}

FILE* FlatFileSeq::OpenFile(const FlatFilePos& pos, OpenMode mode) const
{
    const std::string path{PathTextFor(pos)};
    const int flags{mode == OpenMode::READ ? O_RDONLY : O_RDWR};
    int fd{OpenExistingRegular(path, flags)};
    if (fd < 0 && errno == ENOENT && mode == OpenMode::CREATE) {
        // The directory is made with the first file of the sequence only: a
        // later file whose directory is gone (a disk unmounted, a directory
        // moved) must not start a new, empty one.
        if (pos.nFile == 0) fs::create_directories(m_directory);
        // Only a missing file is created; O_EXCL refuses one that appeared
        // meanwhile (or a link), so a file that failed to open for another
        // reason is never truncated.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    FILE* file{fd < 0 ? nullptr : ::fdopen(fd, mode == OpenMode::READ ? "rb" : "rb+")};
    if (!file) {
        const int err{errno};
        if (fd >= 0) ::close(fd);
        LogError("Unable to open file %s: %s", path, OpenError(path, err));
        errno = err;
        return nullptr;
    }
    // Writers hand over whole buffers: without the stream's own buffer the
    // seek below does not read the file ahead of them.
    if (mode != OpenMode::READ) std::setvbuf(file, nullptr, _IONBF, 0);
    if (pos.nPos != 0 && ::fseeko(file, pos.nPos, SEEK_SET) != 0) {
        const int err{errno};
        LogError("Unable to seek to position %u of %s", pos.nPos, path);
        if (std::fclose(file) != 0) LogError("Unable to close file %s", path);
        errno = err;
        return nullptr;
    }
    return file;
}

FlatFileReader FlatFileSeq::OpenForReading(const FlatFilePos& pos) const
{
    if (pos.IsNull()) return FlatFileReader{};
    const std::string path{PathTextFor(pos)};
    const int fd{OpenExistingRegular(path, O_RDONLY)};
    if (fd < 0) {
        const int err{errno};
        LogError("Unable to open file %s: %s", path, OpenError(path, err));
        errno = err;
    }
    return FlatFileReader{fd};
}

FlatFileReader::~FlatFileReader()
{
    if (m_fd >= 0 && ::close(m_fd) != 0) LogError("Failed to close file: %s", ErrnoMessage(errno));
}

std::optional<size_t> FlatFileReader::ReadAt(std::span<std::byte> dst, uint64_t offset) const
{
    size_t done{0};
    while (done < dst.size()) {
        const ssize_t got{::pread(m_fd, dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done))};
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

std::optional<uint64_t> FlatFileReader::Size() const
{
    struct stat st;
    if (::fstat(m_fd, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool FlatFileReader::IsAt(const fs::path& path) const
{
    struct stat open_file, named;
    return ::fstat(m_fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

size_t FlatFileSeq::Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const
{
    out_of_space = false;
    const uint32_t old_chunks = static_cast<uint32_t>((uint64_t{pos.nPos} + m_chunk_bytes - 1) / m_chunk_bytes);
    const uint32_t new_chunks =
        static_cast<uint32_t>((uint64_t{pos.nPos} + add_size + m_chunk_bytes - 1) / m_chunk_bytes);
    const uint64_t new_size = uint64_t{new_chunks} * m_chunk_bytes;
    const uint64_t growth = new_chunks > old_chunks ? new_size - pos.nPos : 0;
    // Checked for a write into a chunk already reserved too: what points at
    // the data must still find room when it is written, and a full disk is
    // found as the data comes, not at the stop.
    if (!HasFreeDiskSpace(m_directory, growth)) {
        out_of_space = true;
        return 0;
    }
    if (growth == 0) return 0;
    FILE* file = Open(pos);
    if (!file) return 0;
    LogDebug(QDLog::VALIDATION, "Pre-allocating up to position 0x%x in %s%05u.dat\n", new_size, m_name_prefix,
             static_cast<uint32_t>(pos.nFile));
    PreallocateFileRange(file, pos.nPos, static_cast<unsigned int>(growth));
    if (std::fclose(file) != 0) {
        LogError("Cannot close file %s%05u.dat after extending it with %u bytes", m_name_prefix,
                 static_cast<uint32_t>(pos.nFile), growth);
        return 0;
    }
    return static_cast<size_t>(growth);
}

bool FlatFileSeq::Flush(const FlatFilePos& pos, bool finalize) const
{
    // A file that was never written to has nothing to commit; one that
    // should hold pos.nPos bytes and is gone is a failure, not made again.
    if (pos.nPos == 0) {
        struct stat st;
        if (::lstat(PathTextFor(pos).c_str(), &st) != 0 && errno == ENOENT) return true;
    }
    FILE* file = OpenFile(FlatFilePos{pos.nFile, 0}, OpenMode::WRITE);
    if (!file) {
        LogError("%s: failed to open file %d\n", "Flush", pos.nFile);
        return false;
    }
    const auto close_after_failure = [&] {
        if (std::fclose(file) != 0) LogError("Failed to close file %d", pos.nFile);
        return false;
    };
    if (finalize && !TruncateFileTo(file, pos.nPos)) {
        LogError("%s: failed to truncate file %d\n", "Flush", pos.nFile);
        return close_after_failure();
    }
    if (!FileCommit(file)) {
        LogError("%s: failed to commit file %d\n", "Flush", pos.nFile);
        return close_after_failure();
    }
    if (std::fclose(file) != 0) {
        LogError("Failed to close file %d after flush", pos.nFile);
        return false;
    }
    return true;
}
