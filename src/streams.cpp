/*
 * Couples each C file handle with a tracked position that doubles as the offset into the XOR key,
 * so reads and writes must advance it by exactly the bytes moved. Reads decode after fread, while
 * writes encode before fwrite, with write() feeding write_buffer() chunk by chunk. Seeking
 * re-establishes the position, and size() relies on that to go to the end and back. The free
 * functions below work on plain files without a key or a tracked position.
 */
#include <streams.h>

#include <logging/logging.h>
#include <util/fs_helpers.h>

#include <array>
#include <cerrno>

namespace {
// Obfuscated writes and skipped reads go through a stack buffer of this size.
constexpr size_t SCRATCH_SIZE{4096};

using ser_detail::Fail;
} // namespace

AutoFile::AutoFile(std::FILE* file, const Obfuscation& obfuscation) : m_file{file}, m_obfuscation{obfuscation}
{
    // A stream that cannot seek, such as a pipe, makes ftello return -1, and the position then
    // stays unset.
    if (m_file != nullptr) {
        const int64_t pos = ::ftello(m_file);
        if (pos >= 0) m_position = pos;
    }
}

AutoFile::~AutoFile()
{
    if (Close() != 0) {
        LogError("Failed to close file: %s", ErrnoMessage(errno));
    }
}

AutoFile::AutoFile(AutoFile&& other) noexcept
    : m_file{std::exchange(other.m_file, nullptr)}, m_obfuscation{other.m_obfuscation}, m_position{other.m_position}
{
}

AutoFile& AutoFile::operator=(AutoFile&& other) noexcept
{
    // Without this test, self-assignment would close the very handle it is meant to keep.
    if (this != &other) {
        if (Close() != 0) LogError("Failed to close file: %s", ErrnoMessage(errno));
        m_file = std::exchange(other.m_file, nullptr);
        m_obfuscation = other.m_obfuscation;
        m_position = other.m_position;
    }
    return *this;
}

int AutoFile::Close()
{
    // The member is cleared before fclose because the stream is gone even when closing fails. A
    // later Close() or the destructor then finds null and returns 0 instead of closing twice.
    std::FILE* file = std::exchange(m_file, nullptr);
    if (file == nullptr) return 0;
    return std::fclose(file);
}

size_t AutoFile::detail_fread(std::span<std::byte> dst)
{
    if (m_file == nullptr) Fail("AutoFile::read: file handle is nullptr");
    const size_t got = std::fread(dst.data(), 1, dst.size(), m_file);
    if (m_obfuscation) {
        // The bytes are gone from the file either way; without the position they cannot be decoded.
        if (!m_position) Fail("AutoFile::read: position unknown");
        // Decoding covers only the bytes that arrived and needs the position where the read began,
        // so it must come before the advance below.
        m_obfuscation(dst.first(got), static_cast<size_t>(*m_position));
    }
    if (m_position) *m_position += static_cast<int64_t>(got);
    return got;
}

void AutoFile::read(std::span<std::byte> dst)
{
    if (detail_fread(dst) != dst.size()) {
        Fail(std::feof(m_file) ? "AutoFile::read: end of file" : "AutoFile::read: fread failed");
    }
}

void AutoFile::ignore(size_t num)
{
    if (m_file == nullptr) Fail("AutoFile::ignore: file handle is nullptr");
    std::array<std::byte, SCRATCH_SIZE> buf;
    while (num > 0) {
        // Skipping 10000 bytes takes steps of 4096, 4096 and 1808.
        const size_t step = std::min(num, buf.size());
        const size_t got = std::fread(buf.data(), 1, step, m_file);
        if (got != step) Fail(std::feof(m_file) ? "AutoFile::ignore: end of file" : "AutoFile::ignore: fread failed");
        if (m_position) *m_position += static_cast<int64_t>(got);
        num -= got;
    }
}

void AutoFile::seek(int64_t offset, int origin)
{
    if (m_file == nullptr) Fail("AutoFile::seek: file handle is nullptr");
    if (::fseeko(m_file, offset, origin) != 0) {
        Fail(std::feof(m_file) ? "AutoFile::seek: end of file" : "AutoFile::seek: fseek failed");
    }
    if (origin == SEEK_SET) {
        m_position = offset;
    } else if (origin == SEEK_CUR && m_position) {
        *m_position += offset;
    } else {
        // Reached for SEEK_END, and for SEEK_CUR from an unknown position, where the new offset
        // cannot be computed here.
        const int64_t pos = ::ftello(m_file);
        if (pos < 0) Fail("AutoFile::seek: ftell failed");
        m_position = pos;
    }
}

int64_t AutoFile::tell()
{
    if (!m_position) Fail("AutoFile::tell: position unknown");
    return *m_position;
}

uint64_t AutoFile::size()
{
    if (m_file == nullptr) Fail("AutoFile::size: file handle is nullptr");
    // Throws on an unknown position before anything has moved, since there would be no place to
    // return to.
    const int64_t current = tell();
    seek(0, SEEK_END);
    const int64_t length = tell();
    seek(current, SEEK_SET);
    return static_cast<uint64_t>(length);
}

void AutoFile::write(std::span<const std::byte> src)
{
    if (m_file == nullptr) Fail("AutoFile::write: file handle is nullptr");
    if (!m_obfuscation) {
        if (std::fwrite(src.data(), 1, src.size(), m_file) != src.size()) Fail("AutoFile::write: write failed");
        if (m_position) *m_position += static_cast<int64_t>(src.size());
        return;
    }
    std::array<std::byte, SCRATCH_SIZE> buf;
    while (!src.empty()) {
        const size_t step = std::min(src.size(), buf.size());
        // The copy is needed because write_buffer() encodes in place. With a key, 5000 bytes at
        // position 100 go out as 4096 at 100 and 904 at 4196, so the key stream continues across
        // chunks.
        std::copy_n(src.begin(), step, buf.begin());
        write_buffer(std::span{buf.data(), step});
        src = src.subspan(step);
    }
}

void AutoFile::write_buffer(std::span<std::byte> buf)
{
    if (m_file == nullptr) Fail("AutoFile::write_buffer: file handle is nullptr");
    if (m_obfuscation) {
        if (!m_position) Fail("AutoFile::write_buffer: obfuscation position unknown");
        // After this the caller's buffer holds the encoded bytes, not the original ones.
        m_obfuscation(buf, static_cast<size_t>(*m_position));
    }
    if (std::fwrite(buf.data(), 1, buf.size(), m_file) != buf.size()) Fail("AutoFile::write_buffer: write failed");
    if (m_position) *m_position += static_cast<int64_t>(buf.size());
}

bool AutoFile::CommitToDisk()
{
    if (m_file == nullptr) return false;
    return FileCommit(m_file);
}

bool AutoFile::TruncateTo(uint32_t length)
{
    if (m_file == nullptr) return false;
    return TruncateFileTo(m_file, length);
}

std::pair<bool, std::string> ReadBinaryFile(const fs::path& path, size_t max)
{
    std::FILE* f = OpenPathFile(path, "rb");
    if (f == nullptr) return {false, {}};
    std::string bytes;
    char buf[128];
    while (bytes.size() < max) {
        // With max 300 and a longer file the reads ask for 128, 128 and 44 bytes. A max of 0 reads
        // nothing and still succeeds.
        const size_t want = std::min(sizeof(buf), max - bytes.size());
        const size_t got = std::fread(buf, 1, want, f);
        // Checked before the append, since a short count alone would pass for the end of the file;
        // bytes already gathered are dropped.
        if (std::ferror(f)) {
            std::fclose(f);
            return {false, {}};
        }
        bytes.append(buf, got);
        if (got < want) break; // end of file
    }
    std::fclose(f);
    return {true, std::move(bytes)};
}

bool WriteBinaryFile(const fs::path& path, const std::string& data)
{
    std::FILE* f = OpenPathFile(path, "wb");
    if (f == nullptr) return false;
    if (std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
        std::fclose(f);
        return false;
    }
    // fclose flushes what is still buffered, so a full disk may show up only here.
    return std::fclose(f) == 0;
}

std::string ReadFailureReason(const AutoFile& file, const std::exception& e)
{
    // The end-of-file flag stays set until a seek or similar call clears it, so ask before
    // repositioning the file. After Close() the handle is null and e's own text is used.
    return file.feof() ? std::string{"Unexpected end of file"} : std::string{e.what()};
}
