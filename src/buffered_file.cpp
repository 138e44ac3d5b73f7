/*
 * Serves forward reads from a ring buffer where file position p lives at index p % size. nSrcPos
 * counts bytes fetched and m_read_pos bytes handed out, so the first never falls behind the
 * second. Reading and skipping go through Prepare, which checks the limit and refills, and
 * Contiguous, which stops at the ring's edge; both therefore loop.
 */
#include <buffered_file.h>

#include <util/check.h>

#include <algorithm>
#include <cstring>

using ser_detail::Fail;

BufferedFile::BufferedFile(AutoFile& file, uint64_t size, uint64_t rewind)
    : source{file}, rewind_limit{rewind}, buffer(size, std::byte{0})
{
    // A window as large as the buffer would leave Fill no room, even with every fetched byte
    // consumed.
    Assert(rewind_limit < buffer.size());
}

bool BufferedFile::Fill()
{
    const uint64_t size{buffer.size()};
    const uint64_t pos{nSrcPos % size};
    // Bytes still within the rewind window must not be overwritten.
    const uint64_t keep_from{m_read_pos + size - rewind_limit};
    if (keep_from <= nSrcPos) return false;
    // Stops at the ring's edge or the rewind window, whichever is nearer. With size 10, rewind 3,
    // read position 8 and 10 bytes fetched, keep_from is 15 and room is 5: positions 5 to 9
    // survive.
    const auto room{static_cast<uint32_t>(std::min(size - pos, keep_from - nSrcPos))};
    if (room == 0) return false;
    const size_t got{source.detail_fread(std::span{buffer}.subspan(pos, room))};
    if (got == 0) Fail(source.feof() ? "BufferedFile::Fill: end of file" : "BufferedFile::Fill: fread failed");
    nSrcPos += got;
    return true;
}

uint64_t BufferedFile::Contiguous(uint64_t wanted) const
{
    const uint64_t size{buffer.size()};
    return std::min({wanted, size - m_read_pos % size, nSrcPos - m_read_pos});
}

void BufferedFile::Prepare(uint64_t wanted)
{
    Assert(m_read_pos <= nSrcPos);
    if (m_read_pos + wanted > read_limit) Fail("Attempt to position past buffer limit");
    // With nothing unread, the constructor's check guarantees room, so Fill either fetches or
    // throws.
    if (m_read_pos == nSrcPos) Fill();
}

void BufferedFile::read(std::span<std::byte> dst)
{
    while (!dst.empty()) {
        Prepare(dst.size());
        const uint64_t n{Contiguous(dst.size())};
        std::memcpy(dst.data(), buffer.data() + m_read_pos % buffer.size(), n);
        m_read_pos += n;
        dst = dst.subspan(n);
    }
}

void BufferedFile::SkipForwardTo(uint64_t file_pos)
{
    Assert(file_pos >= m_read_pos);
    while (m_read_pos < file_pos) {
        Prepare(file_pos - m_read_pos);
        m_read_pos += Contiguous(file_pos - m_read_pos);
    }
}

bool BufferedFile::Seek(uint64_t offset)
{
    const uint64_t size{buffer.size()};
    // Only the last size bytes fetched are still in the ring.
    if (offset + size < nSrcPos) {
        m_read_pos = nSrcPos - size;
        return false;
    }
    if (offset > nSrcPos) {
        m_read_pos = nSrcPos;
        return false;
    }
    m_read_pos = offset;
    return true;
}

bool BufferedFile::SetReadLimit(std::optional<uint64_t> offset)
{
    if (!offset) {
        read_limit = std::numeric_limits<uint64_t>::max();
        return true;
    }
    if (*offset < m_read_pos) return false;
    read_limit = *offset;
    return true;
}

void BufferedFile::ScanForByte(std::byte byte, const std::function<bool()>& interrupted)
{
    while (true) {
        if (m_read_pos == nSrcPos) {
            // Asked once a buffer's worth, so that a long file without the byte can be stopped.
            if (interrupted && interrupted()) Fail("BufferedFile::ScanForByte: interrupted");
            Fill();
        }
        const uint64_t n{Contiguous(nSrcPos - m_read_pos)};
        const std::byte* start{buffer.data() + m_read_pos % buffer.size()};
        const std::byte* found{std::find(start, start + n, byte)};
        // Stops on the byte itself, not after it; without a match this consumes the whole piece.
        m_read_pos += static_cast<uint64_t>(found - start);
        if (found != start + n) return;
    }
}
