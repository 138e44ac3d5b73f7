/*
 * Covers the in-memory streams and AutoFile, which wraps a C FILE and can XOR its contents with a
 * repeating key. The memory tests check what is left after successful and refused reads. The file
 * tests work on a temporary path of their own or on a C stream built with fopencookie, whose
 * offset reporting and close result the test controls. The key byte depends on the absolute file
 * offset, so positions are followed closely through writes, seeks and failures.
 */
#include <streams.h>

#include <logging/logging.h>
#include <test/util/bytes.h>
#include <util/fs.h>

#include <test/util/stream_failure.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <ios>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Eight different bytes, so an offset that is wrong by anything but a multiple of 8 shows up.
const std::array<std::byte, 8> KEY{std::byte{0x10}, std::byte{0x21}, std::byte{0x32}, std::byte{0x43},
                                   std::byte{0x54}, std::byte{0x65}, std::byte{0x76}, std::byte{0x87}};

class TempFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and a random number keep tests that run at the same time from sharing a
        // file.
        std::random_device rd;
        m_path = fs::temp_directory_path() / ("quendal_streams_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    }
    void TearDown() override
    {
        // The overload with an error code does not throw, for instance when the test created no
        // file.
        std::error_code ec;
        fs::remove(m_path, ec);
    }
    std::FILE* Open(const char* mode) const { return std::fopen(m_path.c_str(), mode); }
    // Reads the raw bytes through a separate stream, without the key. Close the writer first, or
    // data still in its buffer is missing.
    std::string Contents() const
    {
        std::ifstream in{m_path, std::ios::binary};
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path m_path;
};

// A C stream that cannot report its offset until it has been positioned
// from the start, like a device whose offset only the writer knows.
struct CookieState {
    std::vector<std::byte> data;
    off64_t pos{0};
    // Set by the first successful seek; until then only SEEK_SET is accepted.
    bool positioned{false};
    bool fail_close{false};
};

// The stream keeps a pointer to st, so the state has to outlive it and must be declared before the
// AutoFile.
std::FILE* OpenCookie(CookieState& st)
{
    cookie_io_functions_t io{};
    io.read = [](void* c, char* buf, size_t n) -> ssize_t {
        auto& s = *static_cast<CookieState*>(c);
        // A position past the end gives 0 instead of wrapping: with 10 bytes and position 12 this
        // is 10 - 10.
        const size_t avail = s.data.size() - std::min<size_t>(s.data.size(), s.pos);
        const size_t k = std::min(n, avail);
        std::memcpy(buf, s.data.data() + s.pos, k);
        s.pos += k;
        return static_cast<ssize_t>(k);
    };
    io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
        auto& s = *static_cast<CookieState*>(c);
        // A write beyond the end grows the data, and any gap is filled with zero bytes.
        if (s.data.size() < s.pos + n) s.data.resize(s.pos + n);
        std::memcpy(s.data.data() + s.pos, buf, n);
        s.pos += n;
        return static_cast<ssize_t>(n);
    };
    // off works both ways: it brings the requested offset and must carry the resulting absolute
    // position back.
    io.seek = [](void* c, off64_t* off, int whence) -> int {
        auto& s = *static_cast<CookieState*>(c);
        if (whence != SEEK_SET && !s.positioned) return -1;
        if (whence == SEEK_SET) s.pos = *off;
        if (whence == SEEK_CUR) s.pos += *off;
        if (whence == SEEK_END) s.pos = static_cast<off64_t>(s.data.size()) + *off;
        s.positioned = true;
        *off = s.pos;
        return 0;
    };
    io.close = [](void* c) -> int { return static_cast<CookieState*>(c)->fail_close ? -1 : 0; };
    // The mode only allows both directions here; data already in st is not cleared.
    return fopencookie(&st, "w+", io);
}

} // namespace

TEST(DataStream, ReadingEverythingEmptiesButKeepsCapacity)
{
    DataStream s{TestBytes("0102030405")};
    std::array<std::byte, 5> out;
    s.read(std::span{out}.first(2));
    EXPECT_EQ(s.size(), 3u);
    // Taken before the read that empties the stream; the same figure afterwards shows that the
    // memory block was kept.
    const auto cap_before = s.MemoryFootprint();
    s.read(std::span{out}.first(3));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.MemoryFootprint(), cap_before);
    s.read(std::span{out}.first(0)); // nothing to read, nothing asked: fine
    s.ignore(0);
}

TEST(DataStream, ReadingPastTheEndFailsAndLeavesTheStream)
{
    DataStream s{TestBytes("aabb")};
    std::array<std::byte, 3> out;
    // Three bytes asked of two: the request is refused as a whole and consumes nothing.
    EXPECT_STREAM_FAILURE(s.read(out), "DataStream::read(): end of data");
    EXPECT_EQ(s.size(), 2u);
    EXPECT_STREAM_FAILURE(s.ignore(3), "DataStream::ignore(): end of data");
    EXPECT_EQ(s.size(), 2u);
    s.ignore(1);
    EXPECT_EQ(s.UnreadSpan().size(), 1u);
    EXPECT_EQ(s.UnreadSpan()[0], std::byte{0xbb});
}

TEST(DataStream, MemoryFootprintCountsTheBlock)
{
    DataStream s;
    EXPECT_EQ(s.MemoryFootprint(), 32u);
    s.reserve(100);
    // The reserved block is counted with allocator overhead: 100 + 31 = 131, cut to a multiple of
    // 16 gives 128, so 160 in all.
    EXPECT_EQ(s.MemoryFootprint(), 32u + ((100 + 31) & ~size_t{15}));
}

TEST(SpanReader, ReadsAndSkipsWithinTheSpan)
{
    const auto bytes = TestBytes("01000000 02 ff");
    SpanReader r{bytes};
    uint32_t a;
    uint8_t b;
    r >> a >> b;
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2);
    EXPECT_STREAM_FAILURE(r.ignore(2), "SpanReader::ignore(): end of data");
    uint16_t c;
    EXPECT_STREAM_FAILURE(r >> c, "SpanReader::read(): end of data");
    // Neither failure moved the reader, so the one remaining byte can still be skipped.
    r.ignore(1);
    EXPECT_TRUE(r.empty());
}

TEST(ByteVectorWriter, OverwritesThenAppends)
{
    std::vector<unsigned char> v{1, 2, 3, 4};
    // Starting at index 2 of 4, five bytes overwrite two and append three, which makes 7.
    ByteVectorWriter w{v, 2};
    const auto five = TestBytes("aabbccddee");
    w.write(five);
    EXPECT_EQ(v, (std::vector<unsigned char>{1, 2, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}));
    w.writeByte(0x11);
    // Little-endian, so 0x22 goes to index 8 and 0x33 to index 9.
    w << uint16_t{0x3322};
    EXPECT_EQ(v.size(), 10u);
    EXPECT_EQ(v[7], 0x11);
    EXPECT_EQ(v[9], 0x33);

    std::vector<unsigned char> msg;
    // The extra arguments are written in order from index 0, the string with its length 2 in
    // front.
    ByteVectorWriter{msg, 0, uint8_t{1}, std::string{"ab"}};
    EXPECT_EQ(msg, (std::vector<unsigned char>{1, 2, 'a', 'b'}));
}

TEST_F(TempFile, ObfuscatedWritesReadBackAndDifferOnDiskByTheKey)
{
    std::vector<std::byte> data(10'000);
    std::mt19937 rng{5};
    for (auto& b : data) b = static_cast<std::byte>(rng());
    {
        AutoFile f{Open("wb+"), Obfuscation{KEY}};
        // Shifts the data to offset 5, so that its first byte meets KEY[5] and not the start of
        // the key.
        f.write(std::vector<std::byte>(5, std::byte{0}));
        EXPECT_EQ(f.tell(), 5);
        const auto copy = data;
        f.write(data);
        EXPECT_EQ(data, copy); // the caller's bytes are untouched
        EXPECT_EQ(f.tell(), 10'005);
        EXPECT_EQ(f.size(), 10'005u);
        // Asking for the size must not move the position, since the next key byte depends on it.
        EXPECT_EQ(f.tell(), 10'005);
        // C requires a repositioning between writing and reading on the same stream.
        f.seek(5, SEEK_SET);
        std::vector<std::byte> back(data.size());
        f.read(back);
        EXPECT_EQ(back, data);
        EXPECT_EQ(f.Close(), 0);
    }
    const std::string disk = Contents();
    ASSERT_EQ(disk.size(), 10'005u);
    for (size_t p = 5; p < disk.size(); ++p) {
        // For example, disk[5] is data[0] ^ KEY[5] and disk[8] is data[3] ^ KEY[0].
        ASSERT_EQ(static_cast<std::byte>(disk[p]), data[p - 5] ^ KEY[p % 8]) << p;
    }
}

TEST_F(TempFile, WriteBufferObfuscatesInPlace)
{
    AutoFile f{Open("wb+"), Obfuscation{KEY}};
    auto buf = TestBytes("0000000000000000 00");
    f.write_buffer(buf);
    // Zeros turn into the key itself, and the ninth byte starts the key again. The caller's buffer
    // is changed, unlike with write.
    EXPECT_EQ(buf[0], KEY[0]);
    EXPECT_EQ(buf[8], KEY[0]);
    // Goes back from 9 to 0 by a relative seek, after which the key has to be applied from its
    // start again.
    f.seek(-9, SEEK_CUR);
    std::array<std::byte, 9> back;
    f.read(back);
    EXPECT_EQ(back, (std::array<std::byte, 9>{}));
}

TEST_F(TempFile, ReadsIgnoresAndSeeksReportTheirFailures)
{
    {
        AutoFile f{Open("wb")};
        f << uint32_t{7} << std::string{"abc"};
    }
    AutoFile f{Open("rb")};
    // 4 bytes for the number, 1 for the string length and 3 for its characters.
    EXPECT_EQ(f.size(), 8u);
    f.ignore(4);
    EXPECT_EQ(f.tell(), 4);
    std::string s;
    f >> s;
    EXPECT_EQ(s, "abc");
    EXPECT_STREAM_FAILURE(f.seek(-100, SEEK_SET), "AutoFile::seek: fseek failed");
    EXPECT_EQ(f.tell(), 8); // a failed seek leaves the position
    std::array<std::byte, 1> one;
    EXPECT_STREAM_FAILURE(f.read(one), "AutoFile::read: end of file");
    f.seek(6, SEEK_SET);
    // Only 2 of the 5 bytes lie between offset 6 and the end at 8.
    EXPECT_STREAM_FAILURE(f.ignore(5), "AutoFile::ignore: end of file");
    f.seek(0, SEEK_END);
    EXPECT_EQ(f.tell(), 8);
}

TEST_F(TempFile, CommitAndTruncateWorkOnAnOpenFile)
{
    AutoFile f{Open("wb+")};
    f.write(TestBytes("00112233445566778899"));
    EXPECT_TRUE(f.CommitToDisk());
    EXPECT_TRUE(f.TruncateTo(4));
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(Contents().size(), 4u);
}

TEST(AutoFile, UnknownPositionBlocksObfuscationUntilSeekFromStart)
{
    CookieState st;
    st.data.resize(32);
    AutoFile f{OpenCookie(st), Obfuscation{KEY}};
    ASSERT_FALSE(f.IsNull());
    std::array<std::byte, 4> buf;
    // Without the offset there is no telling which key byte applies, so reading and writing are
    // refused.
    EXPECT_STREAM_FAILURE(f.read(buf), "AutoFile::read: position unknown");
    EXPECT_STREAM_FAILURE(f.write(TestBytes("01")), "AutoFile::write_buffer: obfuscation position unknown");
    EXPECT_STREAM_FAILURE(f.tell(), "AutoFile::tell: position unknown");
    f.write(std::span<const std::byte>{}); // nothing to obfuscate, nothing fails
    // A seek from the start settles the position without asking the stream for its old one.
    f.seek(8, SEEK_SET);
    EXPECT_EQ(f.tell(), 8);
    f.read(buf);
    // Offset 8 maps to key index 8 % 8 = 0.
    EXPECT_EQ(buf[0], KEY[0]); // zeros on "disk" read back as the key
    EXPECT_EQ(f.tell(), 12);
}

TEST(AutoFile, NullStreamFailsEveryOperationByName)
{
    AutoFile f{nullptr};
    EXPECT_TRUE(f.IsNull());
    std::array<std::byte, 1> b;
    EXPECT_STREAM_FAILURE(f.read(b), "AutoFile::read: file handle is nullptr");
    EXPECT_STREAM_FAILURE(f.ignore(1), "AutoFile::ignore: file handle is nullptr");
    EXPECT_STREAM_FAILURE(f.seek(0, SEEK_SET), "AutoFile::seek: file handle is nullptr");
    EXPECT_STREAM_FAILURE(f.size(), "AutoFile::size: file handle is nullptr");
    EXPECT_STREAM_FAILURE(f.write(b), "AutoFile::write: file handle is nullptr");
    EXPECT_STREAM_FAILURE(f.write_buffer(b), "AutoFile::write_buffer: file handle is nullptr");
    // Unlike the calls above, tell does not name the null handle but reports an unknown position.
    EXPECT_STREAM_FAILURE(f.tell(), "AutoFile::tell: position unknown");
    // These two answer with false instead of throwing, and closing nothing counts as success.
    EXPECT_FALSE(f.CommitToDisk());
    EXPECT_FALSE(f.TruncateTo(0));
    EXPECT_EQ(f.Close(), 0);
}

// The inner blocks make each destructor run before the log is read. The null AutoFile must add no
// line, which is why the check also rejects a second "[". The child passes its verdict back as the
// exit code.
TEST(AutoFile, FailedCloseOnDestructionIsLoggedNotThrown)
{
    // In a child process, so that starting the global logger affects no other test.
    EXPECT_EXIT(
        {
            const std::string path = ::testing::TempDir() + "autofile_" + std::to_string(::getpid()) + ".log";
            QDLog::Logger& logger = LoggerInstance();
            logger.m_print_to_file = true;
            logger.m_log_timestamps = false;
            logger.m_file_path = path;
            logger.StartLogging();
            {
                AutoFile quiet{nullptr};
            }
            CookieState st;
            st.fail_close = true;
            {
                AutoFile f{OpenCookie(st)};
            }
            std::ifstream in{path};
            std::stringstream text;
            text << in.rdbuf();
            std::remove(path.c_str());
            // Exactly one line, from the failed close.
            const std::string logged = text.str();
            const size_t at = logged.find("[error] Failed to close file: ");
            std::exit(at != std::string::npos && logged.find("[", at + 1) == std::string::npos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TempFile, WholeFileHelpersHonourTheLimit)
{
    std::string hundred(100, 'z');
    // Marks the beginning, so a read that returned some other 32 bytes would not compare equal.
    hundred[0] = 'a';
    ASSERT_TRUE(WriteBinaryFile(m_path, hundred));
    // Stopping at the limit is a success, even though the file holds 100 bytes.
    const auto [ok, first32] = ReadBinaryFile(m_path, 32);
    EXPECT_TRUE(ok);
    EXPECT_EQ(first32, hundred.substr(0, 32));
    const auto [ok_all, all] = ReadBinaryFile(m_path);
    EXPECT_TRUE(ok_all);
    EXPECT_EQ(all, hundred);

    // m_path is a regular file, so no path below it can be opened, for reading here or for writing
    // further down.
    const auto [ok_missing, none] = ReadBinaryFile(m_path / "missing");
    EXPECT_FALSE(ok_missing);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(WriteBinaryFile(m_path / "no" / "such" / "dir", "x"));
}
