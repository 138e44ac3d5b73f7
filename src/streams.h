#ifndef QUENDAL_STREAMS_H
#define QUENDAL_STREAMS_H

#include <serialize.h>
#include <span.h>
#include <support/allocators/zeroafterfree.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/obfuscation.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ios>
#include <limits>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** Byte streams for the serialization framework. None of them is shared
 *  between threads; each belongs to the code that created it. Every failure
 *  is a std::ios_base::failure (io_errc::stream) with a fixed message. */

/** Writes into a caller's byte vector from a position, overwriting what the
 *  vector already holds there and appending the rest (outgoing messages).
 *  The vector must outlive the writer. */
class ByteVectorWriter
{
    std::vector<unsigned char>& m_data;
    size_t m_pos;

    void CheckPosition() const
    {
        if (m_pos > m_data.size()) ReportAssertionFailure(std::source_location::current(), "nPos <= vchData.size()");
    }

public:
    /** pos must not lie beyond the vector's end. */
    ByteVectorWriter(std::vector<unsigned char>& data, size_t pos) : m_data{data}, m_pos{pos}
    {
        CheckPosition();
    }

    /** Serializes args into data from pos. */
    template <typename... Args>
    ByteVectorWriter(std::vector<unsigned char>& data, size_t pos, const Args&... args) : ByteVectorWriter{data, pos}
    {
        (Serialize(*this, args), ...);
    }

    void write(std::span<const std::byte> src)
    {
        CheckPosition();
        const size_t overwrite = std::min(src.size(), m_data.size() - m_pos);
        if (overwrite != 0) std::memcpy(m_data.data() + m_pos, src.data(), overwrite);
        if (overwrite < src.size()) {
            const auto* rest = UCharCast(src.data() + overwrite);
            m_data.insert(m_data.end(), rest, rest + (src.size() - overwrite));
        }
        m_pos += src.size();
    }

    void writeByte(unsigned char byte) { write(std::span<const std::byte>{reinterpret_cast<const std::byte*>(&byte), 1}); }

    template <typename T>
    ByteVectorWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
};

/** Reads from bytes owned by someone else, who keeps them alive. */
class SpanReader
{
    std::span<const std::byte> m_data;

public:
    explicit SpanReader(std::span<const std::byte> data) : m_data{data} {}
    explicit SpanReader(std::span<const unsigned char> data) : m_data{std::as_bytes(data)} {}

    template <typename T>
    SpanReader& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    /** Bytes left. */
    size_t size() const { return m_data.size(); }
    bool empty() const { return m_data.empty(); }

    void read(std::span<std::byte> dst)
    {
        if (dst.empty()) return;
        if (dst.size() > m_data.size()) ser_detail::Fail("SpanReader::read(): end of data");
        std::memcpy(dst.data(), m_data.data(), dst.size());
        m_data = m_data.subspan(dst.size());
    }

    void ignore(size_t n)
    {
        if (n > m_data.size()) ser_detail::Fail("SpanReader::ignore(): end of data");
        m_data = m_data.subspan(n);
    }
};

/** A growable in-memory buffer with a read position (message payloads,
 *  database keys and values, wallet records). Writes append at the end;
 *  reads consume from the position. The bytes are wiped when the buffer is
 *  released. Once everything has been read the buffer empties but keeps its
 *  capacity, so a stream reused for many messages allocates once. */
namespace stream_detail {
/** CleansingAllocator that leaves bytes unset when the vector grows; the
 *  stream copies data over them at once, so large writes skip a zero fill. */
template <typename T>
struct GrowingAllocator : CleansingAllocator<T> {
    template <typename U>
    struct rebind {
        using other = GrowingAllocator<U>;
    };
    GrowingAllocator() noexcept = default;
    template <typename U>
    GrowingAllocator(const GrowingAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
} // namespace stream_detail

class DataStream
{
public:
    using vector_type = std::vector<std::byte, stream_detail::GrowingAllocator<std::byte>>;
    using value_type = vector_type::value_type;
    using size_type = vector_type::size_type;

private:
    vector_type m_data;
    uint64_t m_read_pos{0};

public:
    DataStream() = default;
    explicit DataStream(std::span<const std::byte> bytes) { write(bytes); }
    explicit DataStream(std::span<const unsigned char> bytes) : DataStream{std::as_bytes(bytes)} {}

    // The unread part, vector-like.
    size_type size() const { return m_data.size() - m_read_pos; }
    bool empty() const { return m_data.size() == m_read_pos; }
    const std::byte* data() const { return m_data.data() + m_read_pos; }
    std::byte* data() { return m_data.data() + m_read_pos; }
    auto begin() const { return m_data.begin() + m_read_pos; }
    auto begin() { return m_data.begin() + m_read_pos; }
    auto end() const { return m_data.end(); }
    auto end() { return m_data.end(); }
    std::byte& operator[](size_type pos) { return m_data[pos + m_read_pos]; }
    const std::byte& operator[](size_type pos) const { return m_data[pos + m_read_pos]; }

    /** The bytes not read yet. */
    std::span<const std::byte> UnreadSpan() const { return {data(), size()}; }
    std::span<std::byte> UnreadSpan() { return {data(), size()}; }

    /** Room for n more bytes beyond the read position. */
    void reserve(size_type n) { m_data.reserve(n + m_read_pos); }
    /** Drops all data, read or not, and rewinds. */
    void clear()
    {
        m_data.clear();
        m_read_pos = 0;
    }

    void write(std::span<const std::byte> src)
    {
        if (src.size() <= 16) {
            // Small writes (integers, length prefixes) are cheapest element-wise.
            m_data.insert(m_data.end(), src.begin(), src.end());
            return;
        }
        // Grow without filling, then copy in one piece.
        const size_t old_size = m_data.size();
        m_data.resize(old_size + src.size());
        std::memcpy(m_data.data() + old_size, src.data(), src.size());
    }

    void read(std::span<std::byte> dst)
    {
        if (dst.empty()) return;
        const uint64_t next = m_read_pos + dst.size();
        if (next < m_read_pos || next > m_data.size()) ser_detail::Fail("DataStream::read(): end of data");
        std::memcpy(dst.data(), m_data.data() + m_read_pos, dst.size());
        Consume(next);
    }

    void ignore(size_t num)
    {
        if (num == 0) return;
        const uint64_t next = m_read_pos + num;
        if (next < m_read_pos || next > m_data.size()) ser_detail::Fail("DataStream::ignore(): end of data");
        Consume(next);
    }

    /** Memory held, for message accounting: the stream record and its heap block. */
    size_t MemoryFootprint() const
    {
        const size_t cap = m_data.capacity();
        return 32 + (cap == 0 ? 0 : ((cap + 31) & ~size_t{15}));
    }

    template <typename T>
    DataStream& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    template <typename T>
    DataStream& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

private:
    void Consume(uint64_t next)
    {
        if (next == m_data.size()) {
            // Everything read: start over, keeping the capacity.
            m_data.clear();
            m_read_pos = 0;
        } else {
            m_read_pos = next;
        }
    }
};

/** Owner of an open C file with an optional XOR obfuscation key, for block,
 *  undo, index and the node's other data files. It keeps track of the file
 *  position itself, so that obfuscation needs no offset query per call; the
 *  position is unknown when the file cannot report it, until a seek from the
 *  start. The handle may be null (a file that failed to open): then every
 *  operation fails with a message naming it. The handle is closed on
 *  destruction; writers call Close() and check its result instead. */
class AutoFile
{
    std::FILE* m_file;
    Obfuscation m_obfuscation;
    std::optional<int64_t> m_position;

public:
    /** Takes ownership of file (which may be null). */
    explicit AutoFile(std::FILE* file, const Obfuscation& obfuscation = {});
    /** Closes the file; a failure is logged, never thrown. */
    ~AutoFile();

    AutoFile(AutoFile&& other) noexcept;
    AutoFile& operator=(AutoFile&& other) noexcept;
    AutoFile(const AutoFile&) = delete;
    AutoFile& operator=(const AutoFile&) = delete;

    bool IsNull() const { return m_file == nullptr; }

    /** Obfuscates what follows with key, at the file's position from 0. */
    void SetObfuscation(const Obfuscation& key) { m_obfuscation = key; }

    /** Takes the handle out and closes it: the C library's result, 0 without a handle. */
    int Close();

    /** Reads exactly dst.size() bytes, removing the obfuscation. */
    void read(std::span<std::byte> dst);
    /** Reads at most dst.size() bytes, removing the obfuscation; the count
     *  read, short at the end of the file or on a read error (see feof). */
    size_t detail_fread(std::span<std::byte> dst);
    /** Whether a read has met the end of the file; false without a handle. */
    bool feof() const { return m_file != nullptr && std::feof(m_file) != 0; }
    /** Skips num bytes by reading them (they are not de-obfuscated). */
    void ignore(size_t num);
    /** origin is SEEK_SET, SEEK_CUR or SEEK_END. */
    void seek(int64_t offset, int origin);
    /** The known position; throws when it is unknown. */
    int64_t tell();
    /** The file's length; the position is left where it was. */
    uint64_t size();

    /** Writes src, obfuscated through a scratch buffer; src is not changed. */
    void write(std::span<const std::byte> src);
    /** Writes buf, obfuscating it in place first: for callers that own a scratch buffer. */
    void write_buffer(std::span<std::byte> buf);

    /** Flushes and commits the file to disk; false on failure or without a handle. */
    bool CommitToDisk();
    /** Truncates the file to length bytes; false on failure or without a handle. */
    bool TruncateTo(uint32_t length);

    template <typename T>
    AutoFile& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    template <typename T>
    AutoFile& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }
};

/** Why reading file raised e, in words for a message that names the file:
 *  "Unexpected end of file" when a read met its end (a truncated file), else
 *  e's own text (a malformed record, a failed read). */
std::string ReadFailureReason(const AutoFile& file, const std::exception& e);

/** Reads up to max bytes of the file at path. The flag is false (and the
 *  bytes empty) when the file cannot be opened or a read fails. */
std::pair<bool, std::string> ReadBinaryFile(const fs::path& path, size_t max = std::numeric_limits<size_t>::max());

/** Creates or replaces the file at path with data; true when every byte was
 *  written and the file closed cleanly. */
bool WriteBinaryFile(const fs::path& path, const std::string& data);

#endif // QUENDAL_STREAMS_H
