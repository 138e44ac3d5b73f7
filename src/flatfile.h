#ifndef QUENDAL_FLATFILE_H
#define QUENDAL_FLATFILE_H

#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

/** A byte position in a numbered sequence of flat files (blk00000.dat, ...).
 *  A default position is null: no file. */
struct FlatFilePos {
    int32_t nFile{-1};
    uint32_t nPos{0};

    FlatFilePos() = default;
    FlatFilePos(int32_t file, uint32_t pos) : nFile{file}, nPos{pos} {}

    void SetNull()
    {
        nFile = -1;
        nPos = 0;
    }
    bool IsNull() const { return nFile == -1; }

    friend bool operator==(const FlatFilePos& a, const FlatFilePos& b) = default;

    std::string ToString() const;
};

/** One file of a FlatFileSeq open for reading at given offsets, without a
 *  stream buffer or a file position: reads from several threads do not
 *  disturb each other. Closes the file when destroyed. */
class FlatFileReader
{
public:
    FlatFileReader() = default;
    /** Takes ownership of fd (-1 for none). */
    explicit FlatFileReader(int fd) : m_fd{fd} {}
    ~FlatFileReader();
    FlatFileReader(FlatFileReader&& other) noexcept : m_fd{other.m_fd} { other.m_fd = -1; }
    FlatFileReader& operator=(FlatFileReader&&) = delete;
    FlatFileReader(const FlatFileReader&) = delete;
    FlatFileReader& operator=(const FlatFileReader&) = delete;

    bool IsNull() const { return m_fd < 0; }

    /** Reads dst.size() bytes from offset on, fewer at the end of the file;
     *  the count read, or none on a read error (errno tells which). */
    std::optional<size_t> ReadAt(std::span<std::byte> dst, uint64_t offset) const;
    /** The file's length, or none when it cannot be had. */
    std::optional<uint64_t> Size() const;
    /** Whether path still names this file: false once it was deleted, moved
     *  or replaced, when an open of the path would no longer reach it. */
    bool IsAt(const fs::path& path) const;

private:
    int m_fd{-1};
};

/** A numbered series of append-only files in one directory, named from one
 *  prefix ("blk" gives blk00000.dat, blk00001.dat, ...), pre-allocated in
 *  whole chunks. Immutable and lock-free: callers serialise access to any one
 *  file; different files may be used from several threads at once. */
class FlatFileSeq
{
public:
    /** prefix must outlive the sequence; chunk_size 0 throws std::invalid_argument. */
    FlatFileSeq(fs::path directory, const char* prefix, uint64_t chunk_size);

    /** The path of pos's file; pos.nPos plays no part. */
    fs::path PathFor(const FlatFilePos& pos) const;

    /** The file of pos opened at pos.nPos, owned by the caller, or null after
     *  logging the error, with errno saying why (null at once, unlogged, for
     *  a null pos). Opening for writing at position 0 creates a missing file
     *  (and, for file 0, its directory); at any other position the file must
     *  exist. An existing file is never truncated. Throws
     *  fs::filesystem_error when the directory cannot be created. */
    FILE* Open(const FlatFilePos& pos, bool read_only = false) const;

    /** pos's file open for reading (pos.nPos plays no part), or a null reader
     *  after logging the error as Open does, with errno saying why (at once,
     *  unlogged, for a null pos). Creates nothing. */
    FlatFileReader OpenForReading(const FlatFilePos& pos) const;

    /** Makes room for add_size bytes from pos.nPos on, growing the file in
     *  whole chunks. Returns the growth in bytes (0 when the room was there or
     *  on failure); out_of_space tells a full disk from other failures. */
    size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const;

    /** Commits pos's file to disk, first cutting it to pos.nPos bytes when
     *  finalize is set. False after logging on any failure, also when the
     *  file is missing though it should hold pos.nPos > 0 bytes; a missing
     *  file with pos.nPos 0 has nothing to commit (true). Creates nothing. */
    bool Flush(const FlatFilePos& pos, bool finalize = false) const;

    const fs::path& Directory() const { return m_directory; }

private:
    enum class OpenMode { READ, WRITE, CREATE };
    /** Open for a position that is not null; only CREATE makes a missing file. */
    FILE* OpenFile(const FlatFilePos& pos, OpenMode mode) const;

    /** PathFor as text, built without a path object: files are opened for
     *  every block written or read. */
    std::string PathTextFor(const FlatFilePos& pos) const;

    const fs::path m_directory;
    const char* const m_name_prefix;
    const uint64_t m_chunk_bytes;
};

#endif // QUENDAL_FLATFILE_H
