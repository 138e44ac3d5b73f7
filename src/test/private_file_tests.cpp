/*
 * Checks that WritePrivateFile replaces a file as a whole with one that only its owner can read or
 * write, and that a failed write returns false and leaves no extra file in the directory.
 */
#include <common/private_file.h>
#include <util/fs_helpers.h>

#include <test/util/args_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

namespace {
unsigned Mode(const fs::path& p)
{
    struct stat st{};
    // A failed stat gives 0, which cannot pass for the 0600 the test expects.
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
size_t Entries(const fs::path& dir)
{
    size_t n{0};
    for ([[maybe_unused]] const auto& e : fs::directory_iterator{dir}) ++n;
    return n;
}
} // namespace

TEST(PrivateFileTest, ReplacesAnOpenFileWithAnOwnerOnlyOne)
{
    ScratchDirectory dir{"private_file"};
    const fs::path key = dir.Write("key", "old key readable by all");
    // The old file's wider mode must not carry over to its replacement.
    chmod(key.c_str(), 0644);
    const std::string text{"new key"};
    ASSERT_TRUE(WritePrivateFile(key, std::span{reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
    EXPECT_EQ(Mode(key), 0600u);
    EXPECT_EQ(ReadRegularFile(key, MAX_PRIVATE_FILE_SIZE).bytes, text);
    EXPECT_EQ(Entries(dir.path()), 1u);

    // An empty key is a file of no bytes, not a missing one.
    ASSERT_TRUE(WritePrivateFile(key, {}));
    EXPECT_EQ(ReadRegularFile(key, MAX_PRIVATE_FILE_SIZE).bytes, "");
}

TEST(PrivateFileTest, FailureLeavesNothingBehind)
{
    ScratchDirectory dir{"private_file"};
    EXPECT_FALSE(WritePrivateFile(dir.path() / "missing" / "key", std::vector<uint8_t>{1, 2, 3}));
    // A directory in the way of the rename: the temporary file goes again.
    fs::create_directories(dir.path() / "taken" / "inner");
    EXPECT_FALSE(WritePrivateFile(dir.path() / "taken", std::vector<uint8_t>{1, 2, 3}));
    // The one entry is "taken" itself; neither a temporary file nor "missing" was created.
    EXPECT_EQ(Entries(dir.path()), 1u);
}
