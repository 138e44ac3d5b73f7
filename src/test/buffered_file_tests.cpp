/*
 * Reads a file of 1000 known bytes through a small ring buffer and compares what comes out with
 * the same range of the string the file was written from. The tests cover reads that wrap,
 * rewinds, the read limit, the end of the file, byte scans with an interrupt and a file stored
 * under an XOR key. Most use a buffer of 50 bytes with a rewind of 20, so that a few reads already
 * go round the ring.
 */
#include <buffered_file.h>

#include <random/random.h>
#include <test/util/args_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ios>
#include <string>
#include <vector>

namespace {

// Writes the content once per test. A test that needs other bytes writes a second file and points
// m_path at it before calling Open().
class BufferedFileTest : public ::testing::Test
{
protected:
    BufferedFileTest() : m_dir{"bufferedfile"}
    {
        // The term i / 256 shifts the pattern by one in every run of 256 bytes: byte 0 is 0 and
        // byte 256 is 1. Data taken from 256 bytes too early or too late therefore shows up.
        for (int i = 0; i < 1000; ++i) m_content.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
        m_path = m_dir.Write("data", m_content);
    }

    AutoFile Open(const Obfuscation& key = {}) const { return AutoFile{std::fopen(m_path.c_str(), "rb"), key}; }

    std::string ReadString(BufferedFile& reader, size_t n) const
    {
        std::string out(n, '\0');
        reader.read(std::as_writable_bytes(std::span{out}));
        return out;
    }

    ScratchDirectory m_dir;
    std::string m_content;
    fs::path m_path;
};

// Returns the message of a stream failure so that tests can compare its exact text. An exception
// of another type passes through and fails the test.
std::string FailureText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "no failure";
}

TEST_F(BufferedFileTest, ReadsAcrossTheRingAndRewindsWithinTheWindow)
{
    AutoFile file{Open()};
    BufferedFile reader{file, 50, 20};
    EXPECT_EQ(ReadString(reader, 45), m_content.substr(0, 45));
    // Bytes 45 to 74 fill ring slots 45 to 49 and then 0 to 24. The seek below goes to 55, the
    // full 20 bytes of rewind behind 75.
    EXPECT_EQ(ReadString(reader, 30), m_content.substr(45, 30)); // wraps around the ring
    ASSERT_TRUE(reader.Seek(75 - 20));
    EXPECT_EQ(ReadString(reader, 20), m_content.substr(55, 20));
    reader.SkipForwardTo(300);
    EXPECT_EQ(reader.Position(), 300u);
    ASSERT_TRUE(reader.Seek(290));
    EXPECT_EQ(ReadString(reader, 15), m_content.substr(290, 15));
}

TEST_F(BufferedFileTest, SeekOutsideTheFetchedBytesFailsAndStopsAtTheEdge)
{
    AutoFile file{Open()};
    BufferedFile reader{file, 50, 20};
    reader.SkipForwardTo(200);
    // Position 100 is 100 bytes back in a buffer of 50. The failed seek still moves, to the oldest
    // byte held; how far ahead the reader fetched is not fixed here, so the checks give only
    // bounds.
    EXPECT_FALSE(reader.Seek(100)); // more than the buffer behind the fetched bytes
    const uint64_t oldest{reader.Position()};
    EXPECT_GT(oldest, 100u);
    EXPECT_LE(oldest, 200u);
    EXPECT_EQ(ReadString(reader, 5), m_content.substr(oldest, 5));
    EXPECT_FALSE(reader.Seek(10'000));
    const uint64_t fetched{reader.Position()};
    EXPECT_EQ(fetched - oldest, 50u); // the buffer holds exactly its size
    EXPECT_EQ(ReadString(reader, 5), m_content.substr(fetched, 5));
}

TEST_F(BufferedFileTest, ReadLimitStopsReadsAndSkips)
{
    AutoFile file{Open()};
    BufferedFile reader{file, 50, 20};
    reader.SkipForwardTo(10);
    // A limit behind the current position is refused: 5 lies before 10. The limit of 20 then
    // allows exactly the ten bytes read next.
    EXPECT_FALSE(reader.SetReadLimit(5));
    ASSERT_TRUE(reader.SetReadLimit(20));
    EXPECT_EQ(ReadString(reader, 10), m_content.substr(10, 10));
    EXPECT_EQ(FailureText([&] { ReadString(reader, 1); }), "Attempt to position past buffer limit");
    EXPECT_EQ(FailureText([&] { reader.SkipForwardTo(21); }), "Attempt to position past buffer limit");
    ASSERT_TRUE(reader.SetReadLimit(std::nullopt));
    // Byte 20 comes next, so neither the refused read nor the refused skip moved the position.
    EXPECT_EQ(ReadString(reader, 1), m_content.substr(20, 1));
}

TEST_F(BufferedFileTest, EndOfFileThrowsAndIsReported)
{
    AutoFile file{Open()};
    BufferedFile reader{file, 64, 16};
    EXPECT_FALSE(reader.AtEnd());
    // Skipping exactly to the end is allowed; only asking for a byte beyond it throws.
    reader.SkipForwardTo(m_content.size());
    EXPECT_EQ(FailureText([&] { ReadString(reader, 1); }), "BufferedFile::Fill: end of file");
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(FailureText([&] { reader.ScanForByte(std::byte{0}); }), "BufferedFile::Fill: end of file");
}

TEST_F(BufferedFileTest, ScanForByteStopsAtEachOccurrence)
{
    AutoFile file{Open()};
    BufferedFile reader{file, 50, 20};
    const std::byte target{static_cast<std::byte>(m_content[333])};
    // Byte 333 is (2331 + 1) & 0xff = 28, a value first found at offset 4, since 4 * 7 = 28. The
    // scan thus has to stop at 4 and at 333; the next occurrence, 662, is past the bound of the
    // loop.
    size_t expected{m_content.find(m_content[333])};
    while (expected != std::string::npos && expected < 600) {
        reader.ScanForByte(target);
        EXPECT_EQ(reader.Position(), expected);
        // Step over the hit, or the next scan would stop at the same byte.
        reader.SkipForwardTo(expected + 1);
        expected = m_content.find(m_content[333], expected + 1);
    }
}

TEST_F(BufferedFileTest, ScanForByteAsksTheInterruptBeforeEachFetch)
{
    // A file without the byte: only the interrupt can end the scan early.
    m_path = m_dir.Write("zeros", std::string(1000, '\0'));
    AutoFile file{Open()};
    BufferedFile reader{file, 50, 20};
    int asked{0};
    const auto stop_on_third{[&] { return ++asked == 3; }};
    EXPECT_EQ(FailureText([&] { reader.ScanForByte(std::byte{1}, stop_on_third); }),
              "BufferedFile::ScanForByte: interrupted");
    EXPECT_EQ(asked, 3);
    // Two fetches went through before the third question stopped the scan, and one fetch brings at
    // most the 50 bytes the buffer holds.
    EXPECT_LT(reader.Position(), 200u);

    int asked_again{0};
    // This interrupt never says stop, so the scan runs through all 1000 bytes. At 50 bytes a fetch
    // at most, that takes at least 20 questions.
    EXPECT_EQ(FailureText([&] { reader.ScanForByte(std::byte{1}, [&] { return ++asked_again < 0; }); }),
              "BufferedFile::Fill: end of file");
    EXPECT_EQ(reader.Position(), 1000u);
    EXPECT_GT(asked_again, 10);
}

TEST_F(BufferedFileTest, RemovesTheObfuscationOfTheFile)
{
    const std::array<std::byte, 8> key_bytes{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                                             std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}};
    const Obfuscation key{key_bytes};
    std::string obfuscated{m_content};
    // The key is XORed over the copy in place, so reading the file under the same key has to give
    // m_content back.
    key(std::as_writable_bytes(std::span{obfuscated}));
    m_path = m_dir.Write("obfuscated", obfuscated);
    AutoFile file{Open(key)};
    BufferedFile reader{file, 50, 20};
    EXPECT_EQ(ReadString(reader, 333), m_content.substr(0, 333));
}

// Random reads, skips and rewinds against the file's bytes.
TEST_F(BufferedFileTest, RandomOperationsMatchTheFile)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int round = 0; round < 20; ++round) {
        AutoFile file{Open()};
        const uint64_t size{10 + rng.UniformBelow(uint64_t{60})};
        // REWIND is below SIZE, from 0 to SIZE - 1, and SIZE runs from 10 to 69.
        const uint64_t rewind{rng.UniformBelow(uint64_t{size})};
        BufferedFile reader{file, size, rewind};
        uint64_t fetched_max{0};
        while (reader.Position() < m_content.size()) {
            const uint64_t pos{reader.Position()};
            switch (rng.UniformBelow(uint64_t{3})) {
            case 0: {
                // Up to twice the buffer in one read, but capped at what is left of the file, so
                // that no round runs into the end-of-file failure.
                const size_t n{static_cast<size_t>(std::min<uint64_t>(rng.UniformBelow(uint64_t{2 * size}), m_content.size() - pos))};
                ASSERT_EQ(ReadString(reader, n), m_content.substr(pos, n));
                break;
            }
            case 1:
                reader.SkipForwardTo(std::min<uint64_t>(pos + rng.UniformBelow(uint64_t{3 * size}), m_content.size()));
                break;
            case 2: {
                // The window reaches rewind bytes behind the furthest position read.
                const uint64_t window{pos + rewind > fetched_max ? pos + rewind - fetched_max : 0};
                // With a rewind of 20, reading to 100 and going back to 90 leaves a window of 10.
                // The smaller of window and position keeps the target from falling below zero; the
                // + 1 lets the whole window be used.
                const uint64_t back{rng.UniformBelow(uint64_t{std::min(window, pos) + 1})};
                ASSERT_TRUE(reader.Seek(pos - back)) << "rewind " << back << " of " << rewind;
                break;
            }
            }
            fetched_max = std::max(fetched_max, reader.Position());
        }
        EXPECT_EQ(fetched_max, m_content.size());
    }
}

} // namespace
