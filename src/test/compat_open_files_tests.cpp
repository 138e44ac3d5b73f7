/*
 * Checks with real files in a scratch directory that a file's identity follows the file and not
 * its name, and that the held-open query sees this process's own descriptors. Held() goes through
 * Identity(), so a path becomes an identity before the question is put. An error in either step
 * fails the test but lets it run on.
 */
#include <compat/open_files.h>

#include <compat/files.h>
#include <test/util/args_test_util.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

using compat::FileIdentity;

namespace {

class OpenFilesTest : public ::testing::Test
{
protected:
    ScratchDirectory m_dir{"open_files"};

    // The path must exist: a failed lookup is recorded as a failure and a default identity is
    // returned in its place.
    FileIdentity Identity(const fs::path& path)
    {
        std::error_code ec;
        const std::optional<FileIdentity> id{compat::IdentityOf(path, ec)};
        EXPECT_TRUE(id && !ec) << path << ": " << ec.message();
        return id.value_or(FileIdentity{});
    }

    bool Held(const fs::path& path)
    {
        std::error_code ec;
        const bool held{compat::HeldOpenByThisProcess(Identity(path), ec)};
        EXPECT_FALSE(ec) << ec.message();
        return held;
    }
};

} // namespace

TEST_F(OpenFilesTest, IdentityIsTheFileWhateverItsName)
{
    const fs::path file{m_dir.Write("a", "")};
    const fs::path other{m_dir.Write("b", "")};
    fs::create_hard_link(file, m_dir.path() / "hard");
    // The target is relative to the link's own directory, so it names the first file.
    fs::create_symlink("a", m_dir.path() / "soft");
    EXPECT_EQ(Identity(m_dir.path() / "hard"), Identity(file));
    EXPECT_EQ(Identity(m_dir.path() / "soft"), Identity(file));
    EXPECT_NE(Identity(other), Identity(file));

    std::error_code ec;
    EXPECT_FALSE(compat::IdentityOf(m_dir.path() / "missing", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(OpenFilesTest, HeldWhileAnyDescriptorIsOpen)
{
    const fs::path file{m_dir.Write("f", "")};
    fs::create_hard_link(file, m_dir.path() / "second");
    EXPECT_FALSE(Held(file));

    const int fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Held(file));
    // The name the descriptor was opened by does not matter.
    EXPECT_TRUE(Held(m_dir.path() / "second"));
    // A file that nobody opened must not count while fd is still open on another one.
    EXPECT_FALSE(Held(m_dir.Write("g", "")));
    ::close(fd);
    EXPECT_FALSE(Held(file));

    // A held lock file, as the data directory's.
    const fs::path lock_file{m_dir.Write(".lock", "")};
    {
        // The inner scope destroys the lock before the last check, which expects its descriptor to
        // be gone.
        ExclusiveFileLock lock{lock_file};
        ASSERT_TRUE(lock.TryAcquire()) << lock.GetReason();
        EXPECT_TRUE(Held(lock_file));
    }
    EXPECT_FALSE(Held(lock_file));
}
