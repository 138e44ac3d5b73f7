#ifndef QUENDAL_BUFFERED_FILE_H
#define QUENDAL_BUFFERED_FILE_H

#include <serialize.h>
#include <streams.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

/** A forward reader over an AutoFile through a ring buffer that keeps the
 *  last rewind_limit bytes before the read position, so that a record whose
 *  start has been read can be read again without touching the disk. Belongs
 *  to one thread. Failures are std::ios_base::failure with fixed messages. */
class BufferedFile
{
public:
    /** source must stay open for the reader's life; it is not closed here.
     *  rewind_limit must be smaller than size. */
    BufferedFile(AutoFile& source, uint64_t size, uint64_t rewind_limit);
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    /** Reads more of the file into the buffer: false when there is no room;
     *  throws when nothing could be read. */
    bool Fill();
    /** Copies dst.size() bytes; throws past the read limit or the file's end. */
    void read(std::span<std::byte> dst);
    /** Moves the read position to offset: false (moving as near as it can)
     *  when it lies before the rewindable bytes or after those fetched. */
    bool Seek(uint64_t offset);
    uint64_t Position() const { return m_read_pos; }
    /** Forbids reading past offset (none: no limit); false when offset lies
     *  before the read position. */
    bool SetReadLimit(std::optional<uint64_t> offset);
    /** Advances to the next occurrence of byte; throws at the file's end,
     *  and when interrupted (if given) returns true before a fetch. */
    void ScanForByte(std::byte byte, const std::function<bool()>& interrupted = {});
    /** Advances to offset without copying; offset must not lie behind. */
    void SkipForwardTo(uint64_t offset);
    /** Every byte read and the file at its end. */
    bool AtEnd() const { return m_read_pos == nSrcPos && source.feof(); }

    template <typename T>
    BufferedFile& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

private:
    /** The bytes at the read position that are available in one piece. */
    uint64_t Contiguous(uint64_t wanted) const;
    /** Checks the limit for wanted bytes, fetching when all were handed out. */
    void Prepare(uint64_t wanted);

    AutoFile& source;
    uint64_t nSrcPos{0};
    uint64_t m_read_pos{0};
    uint64_t read_limit{std::numeric_limits<uint64_t>::max()};
    uint64_t rewind_limit;
    std::vector<std::byte> buffer;
};

#endif // QUENDAL_BUFFERED_FILE_H
