#include <flatfile.h>

#include <test/util/args_test_util.h>
#include <test/util/log_to_stderr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace {

constexpr uint64_t BLK_CHUNK{16'777'216};

std::string FileContent(const fs::path& p)
{
    std::ifstream in{p, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

class FlatFileSeqTest : public ::testing::Test
{
protected:
    ScratchDirectory m_dir{"flatfile"};
    fs::path Blocks() const { return m_dir.path() / "blocks"; }
};

} // namespace

TEST(FlatFilePosTest, NullAndTextForm)
{
    EXPECT_TRUE(FlatFilePos{}.IsNull());
    EXPECT_FALSE((FlatFilePos{0, 0}).IsNull());
    EXPECT_EQ((FlatFilePos{3, 4096}).ToString(), "FlatFilePos(nFile=3, nPos=4096)");
    EXPECT_EQ(FlatFilePos{}.ToString(), "FlatFilePos(nFile=-1, nPos=0)");
}

TEST_F(FlatFileSeqTest, RefusesZeroChunkSize)
{
    try {
        FlatFileSeq seq{Blocks(), "blk", 0};
        FAIL() << "constructed";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunk_size must be positive");
    }
}

TEST_F(FlatFileSeqTest, NamesFilesWithAtLeastFiveDigits)
{
    const FlatFileSeq blk{Blocks(), "blk", BLK_CHUNK};
    const FlatFileSeq rev{Blocks(), "rev", 1 << 20};
    EXPECT_EQ(blk.PathFor({0, 99}), Blocks() / "blk00000.dat");
    EXPECT_EQ(rev.PathFor({7, 0}), Blocks() / "rev00007.dat");
    EXPECT_EQ(blk.PathFor({123456, 0}), Blocks() / "blk123456.dat");
}

TEST_F(FlatFileSeqTest, OpensCreatesAndPositions)
{
    const FlatFileSeq seq{Blocks(), "blk", BLK_CHUNK};
    EXPECT_EQ(seq.Open(FlatFilePos{}), nullptr);
    EXPECT_FALSE(fs::exists(Blocks())); // a null position touches nothing
    EXPECT_EQ(seq.Open({0, 0}, /*read_only=*/true), nullptr);

    FILE* f = seq.Open({0, 0});
    ASSERT_NE(f, nullptr);
    std::fputs("abcdef", f);
    std::fclose(f);

    // Opening an existing file for writing keeps its bytes; the stream starts at nPos.
    f = seq.Open({0, 2});
    ASSERT_NE(f, nullptr);
    std::fputc('X', f);
    std::fclose(f);
    EXPECT_EQ(FileContent(seq.PathFor({0, 0})), "abXdef");

    f = seq.Open({0, 4}, /*read_only=*/true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fgetc(f), 'e');
    std::fclose(f);
}

TEST_F(FlatFileSeqTest, NeverReplacesAnEntryItCannotOpen)
{
    // Something that exists but cannot be opened read-write must be reported,
    // not replaced by a fresh empty file.
    const FlatFileSeq seq{Blocks(), "blk", BLK_CHUNK};
    fs::create_directories(seq.PathFor({0, 0}));
    m_dir.Write("blocks/blk00000.dat/keep", "data");
    EXPECT_EQ(seq.Open({0, 0}), nullptr);
    EXPECT_TRUE(fs::is_directory(seq.PathFor({0, 0})));
    EXPECT_EQ(FileContent(seq.PathFor({0, 0}) / "keep"), "data");
}

TEST_F(FlatFileSeqTest, RefusesWhatIsNotARegularFileWithoutWaiting)
{
    // A FIFO or a device in the blocks directory would hold a reader for
    // good; a link to a regular file is followed as before.
    const FlatFileSeq seq{Blocks(), "blk", BLK_CHUNK};
    fs::create_directories(Blocks());
    ASSERT_EQ(::mkfifo(seq.PathFor({0, 0}).c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", seq.PathFor({1, 0}));
    m_dir.Write("outside.dat", "data");
    fs::create_symlink(m_dir.path() / "outside.dat", seq.PathFor({2, 0}));
    for (const int n : {0, 1}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(seq.Open({n, 0}, /*read_only=*/true), nullptr);
        EXPECT_EQ(seq.Open({n, 0}), nullptr);
        EXPECT_TRUE(seq.OpenForReading({n, 0}).IsNull());
    }
    EXPECT_EQ(fs::symlink_status(seq.PathFor({0, 0})).type(), fs::file_type::fifo);
    FILE* linked{seq.Open({2, 0}, /*read_only=*/true)};
    ASSERT_NE(linked, nullptr);
    char buf[4];
    EXPECT_EQ(std::fread(buf, 1, 4, linked), 4u);
    std::fclose(linked);
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            (void)seq.Open({0, 0}, /*read_only=*/true);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "Unable to open file .*blocks/blk00000.dat: Not a regular file");
}

TEST_F(FlatFileSeqTest, AllocatesInWholeChunks)
{
    const FlatFileSeq seq{Blocks(), "blk", BLK_CHUNK};
    fs::create_directories(Blocks());
    const fs::path path{seq.PathFor({0, 0})};
    struct Case {
        uint32_t pos;
        size_t add;
        size_t growth;
        uint64_t size_after;
    };
    const Case cases[]{
        {0, 1, 16'777'216, 16'777'216},
        {1'000, 1'000, 0, 16'777'216}, // room already there: no I/O
        {16'777'000, 1'000, 16'777'432, 33'554'432},
    };
    for (const Case& c : cases) {
        bool out_of_space{true};
        EXPECT_EQ(seq.Allocate({0, c.pos}, c.add, out_of_space), c.growth) << c.pos;
        EXPECT_FALSE(out_of_space);
        EXPECT_EQ(fs::file_size(path), c.size_after) << c.pos;
    }
}

TEST_F(FlatFileSeqTest, AllocateReportsFullDiskWithoutTouchingTheFile)
{
    // A chunk far beyond any disk makes the free-space check fail.
    const FlatFileSeq seq{Blocks(), "blk", uint64_t{1} << 50};
    fs::create_directories(Blocks());
    bool out_of_space{false};
    EXPECT_EQ(seq.Allocate({0, 0}, 1, out_of_space), 0u);
    EXPECT_TRUE(out_of_space);
    EXPECT_FALSE(fs::exists(seq.PathFor({0, 0})));
}

TEST_F(FlatFileSeqTest, FinalizingFlushCutsTheReservedTail)
{
    const FlatFileSeq seq{Blocks(), "rev", 1 << 20};
    fs::create_directories(Blocks());
    bool out_of_space{false};
    ASSERT_EQ(seq.Allocate({2, 0}, 100, out_of_space), size_t{1} << 20);
    EXPECT_TRUE(seq.Flush({2, 100}));
    EXPECT_EQ(fs::file_size(seq.PathFor({2, 0})), uint64_t{1} << 20);
    EXPECT_TRUE(seq.Flush({2, 100}, /*finalize=*/true));
    EXPECT_EQ(fs::file_size(seq.PathFor({2, 0})), 100u);
}

TEST_F(FlatFileSeqTest, LogsOpenFailures)
{
    const FlatFileSeq seq{Blocks(), "blk", BLK_CHUNK};
    fs::create_directories(seq.PathFor({1, 0}));
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            (void)seq.Open({0, 0}, /*read_only=*/true);
            (void)seq.Flush({1, 0});
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Unable to open file .*blocks/blk00000.dat.*Unable to open file .*blk00001.dat.*Flush: failed to open file 1");
}

TEST_F(FlatFileSeqTest, NeverMakesAgainAFileThatShouldExist)
{
    // A directory that went away (a disk unmounted) or a file that should hold
    // data before the position is a failure, never a new empty file.
    const FlatFileSeq seq{Blocks(), "blk", BLK_CHUNK};
    struct Case {
        FlatFilePos pos;
        bool read_only;
    };
    const Case cases[]{
        {{0, 100}, false}, // a write after the data of a missing file
        {{0, 0}, true},    // a read
        {{3, 0}, false},   // a new file in a directory that is gone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pos.ToString());
        errno = 0;
        EXPECT_EQ(seq.Open(c.pos, c.read_only), nullptr);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_FALSE(fs::exists(Blocks()));
    }
    errno = 0;
    EXPECT_TRUE(seq.OpenForReading({0, 0}).IsNull());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(seq.Flush({0, 100}));
    EXPECT_TRUE(seq.Flush({0, 0})); // nothing written, nothing to commit
    bool out_of_space{false};
    EXPECT_THROW(seq.Allocate({0, 100}, 1, out_of_space), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(Blocks()));

    // With the directory there, the same for the file.
    fs::create_directories(Blocks());
    EXPECT_EQ(seq.Open({0, 100}), nullptr);
    EXPECT_FALSE(seq.Flush({0, 100}, /*finalize=*/true));
    EXPECT_EQ(seq.Allocate({0, 16'777'000}, 1'000, out_of_space), 0u);
    EXPECT_FALSE(out_of_space);
    EXPECT_FALSE(fs::exists(seq.PathFor({0, 0})));
    // A new file at position 0 is made, in the directory that is there.
    FILE* f{seq.Open({3, 0})};
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(fs::exists(seq.PathFor({3, 0})));
}
