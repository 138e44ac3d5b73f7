/*
 * Runs the file system helpers against real entries in a scratch directory that the fixture makes
 * before each test and removes after it. Many tests lay out regular files, directories, FIFOs or
 * symbolic links, then walk a table of cases and compare handle, size, errno value and reason
 * text. Several look at the disk again afterwards, to show that a refused call left in place what
 * stood there. One test changes HOME for the whole process and puts it back, and another forks a
 * child to hold a lock across processes. The numbers in the expected texts are those of Linux.
 */
#include <compat/files.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each test gets its own instance, so entries made under m_dir by one test are not seen by the
// next.
class FsHelpersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::random_device rd;
        // The process id keeps test programs that run at the same time apart; the random number
        // does so for tests within one process and for leftovers of an earlier run.
        m_dir = fs::temp_directory_path() / ("quendal_fs_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        // With an error_code, remove_all reports a failure there instead of throwing, so a cleanup
        // that fails does not fail the test.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // An existing file is cut to nothing first. The fill is all 'x', so a reader can be checked
    // against std::string(size, 'x').
    static void WriteFile(const fs::path& p, size_t size)
    {
        std::ofstream out{p, std::ios::binary};
        out << std::string(size, 'x');
    }

    fs::path m_dir;
};

TEST_F(FsHelpersTest, PathConvertsToAndFromUtf8)
{
    // Two-byte and three-byte sequences with a separator among them must come back byte for byte.
    const std::string utf8{"d\xc3\xa9j\xc3\xa0/\xe2\x82\xbf"};
    EXPECT_EQ(fs::PathToUtf8(fs::PathFromUtf8(utf8)), utf8);
    EXPECT_EQ(fs::PathFromUtf8(fs::path{"/base"}, "blocks"), fs::path{"/base/blocks"});
}

TEST_F(FsHelpersTest, JoinToAbsolutePath)
{
    const fs::path base{"/data"};
    // An empty path gives the base unchanged. A plain base / "" would end in a separator,
    // "/data/", which does not compare equal to "/data".
    EXPECT_EQ(JoinToAbsolutePath(base, ""), base);
    EXPECT_EQ(JoinToAbsolutePath(base, "/elsewhere/x"), fs::path{"/elsewhere/x"});
    EXPECT_EQ(JoinToAbsolutePath(base, "sub/x"), fs::path{"/data/sub/x"});
}

TEST_F(FsHelpersTest, PermissionSettingsAndText)
{
    EXPECT_EQ(ParsePermissionSetting("owner"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(PermissionsToText(*ParsePermissionSetting("group")), "rw-r-----");
    EXPECT_EQ(PermissionsToText(*ParsePermissionSetting("all")), "rw-r--r--");
    // Setting names are matched with their case, and an unknown or empty one gives no value rather
    // than a default.
    EXPECT_FALSE(ParsePermissionSetting("Owner"));
    EXPECT_FALSE(ParsePermissionSetting(""));
    EXPECT_EQ(PermissionsToText(fs::perms::none), "---------");
    EXPECT_EQ(PermissionsToText(fs::perms::all), "rwxrwxrwx");
    // Each of the nine places follows its own bit: owner execute is the third character, write for
    // others the eighth.
    EXPECT_EQ(PermissionsToText(fs::perms::owner_exec | fs::perms::others_write), "--x----w-");
}

TEST_F(FsHelpersTest, ErrorTexts)
{
    EXPECT_EQ(ErrnoMessage(ENOENT), "No such file or directory (2)");
    // A number the system has no text for still appears in the message, once and in parentheses.
    EXPECT_EQ(ErrnoMessage(99999), "Unknown error (99999)");
    EXPECT_EQ(WindowsErrorMessage(-1), "Unknown error (-1)");
}

TEST_F(FsHelpersTest, CreateDirectoriesIfMissing)
{
    // The result tells whether the call made something: true the first time, false once the
    // directory is there.
    EXPECT_TRUE(CreateDirectoriesIfMissing(m_dir / "a" / "b"));
    EXPECT_FALSE(CreateDirectoriesIfMissing(m_dir / "a" / "b"));
    WriteFile(m_dir / "file", 1);
    // A file in the way raises an error, so false can be read as "the directory already exists".
    EXPECT_THROW(CreateDirectoriesIfMissing(m_dir / "file"), fs::filesystem_error);
}

TEST_F(FsHelpersTest, FileSizeTruncateAndPreallocate)
{
    const fs::path p{m_dir / "data"};
    WriteFile(p, 100);
    // The result is the smaller of size and cap: 100 under a cap of 1000, 40 under a cap of 40. A
    // missing file counts as 0, which the caller cannot tell from an empty one.
    EXPECT_EQ(CappedFileSize(fs::PathToUtf8(p), 1000), 100);
    EXPECT_EQ(CappedFileSize(fs::PathToUtf8(p), 40), 40);
    EXPECT_EQ(CappedFileSize(fs::PathToUtf8(m_dir / "missing"), 40), 0);

    FILE* file{OpenPathFile(p, "rb+")};
    ASSERT_NE(file, nullptr);
    // The size is read by path while the stream is still open, so the cut has to reach the file at
    // once.
    EXPECT_TRUE(TruncateFileTo(file, 10));
    EXPECT_EQ(fs::file_size(p), 10u);
    // The arguments are offset and length: 10 + 90 ends at 100.
    PreallocateFileRange(file, 10, 90);
    EXPECT_EQ(fs::file_size(p), 100u);
    // The end is summed in 64 bits: no wrap at 4 GiB.
    PreallocateFileRange(file, 4294967295u, 1);
    // 4294967295 + 1 is 4294967296, where a 32-bit sum would come out as 0.
    EXPECT_EQ(fs::file_size(p), 4294967296u);
    EXPECT_TRUE(FileCommit(file));
    std::fclose(file);

    EXPECT_EQ(OpenPathFile(m_dir / "missing", "rb"), nullptr);
    // The x in the mode demands that the file not exist yet, so p is refused; "wb" alone would
    // empty it.
    FILE* exclusive{OpenPathFile(p, "wbx")};
    EXPECT_EQ(exclusive, nullptr);
}

TEST_F(FsHelpersTest, OpenRegularFileRefusesWhatIsNotOne)
{
    WriteFile(m_dir / "regular", 5);
    WriteFile(m_dir / "empty", 0);
    fs::create_directory(m_dir / "dir");
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    // The link names itself, so following it never ends and the system gives up with ELOOP.
    fs::create_symlink("loop", m_dir / "loop");
    const bool root{::geteuid() == 0};
    if (!root) {
        WriteFile(m_dir / "unreadable", 5);
        // TearDown can still delete this file, since removal needs rights on the directory and not
        // on the file.
        fs::permissions(m_dir / "unreadable", fs::perms::none);
    }
    // A refusal can carry error 0: for a directory or a FIFO only reason tells why, while a failed
    // open, as for "missing", gives its errno too. Callers must therefore test the handle, not
    // error.
    struct Case {
        fs::path path;
        bool opens;
        uint64_t size;
        int error;
        std::string reason;
    };
    std::vector<Case> cases{
        {m_dir / "regular", true, 5, 0, ""},
        {m_dir / "empty", true, 0, 0, ""},
        {m_dir / "dir", false, 0, 0, "Is a directory (21)"},
        // Opening a FIFO with no writer must not wait for one.
        {m_dir / "fifo", false, 0, 0, "Not a regular file"},
        {"/dev/zero", false, 0, 0, "Not a regular file"},
        {m_dir / "missing", false, 0, ENOENT, "No such file or directory (2)"},
        // Root reads whatever the mode says; a loop of links fails for anyone.
        {m_dir / "loop", false, 0, ELOOP, "Too many levels of symbolic links (40)"},
    };
    if (!root) cases.push_back({m_dir / "unreadable", false, 0, EACCES, "Permission denied (13)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(fs::PathToUtf8(c.path));
        // On success the caller owns the stream and has to close it; the size comes with it.
        RegularFile opened{OpenRegularFile(c.path)};
        EXPECT_EQ(opened.file != nullptr, c.opens);
        EXPECT_EQ(opened.size, c.size);
        EXPECT_EQ(opened.error, c.error);
        EXPECT_EQ(opened.reason, c.reason);
        if (opened.file) {
            // Reads block as usual: the descriptor was opened without waiting only.
            EXPECT_FALSE(::fcntl(fileno(opened.file), F_GETFL) & O_NONBLOCK);
            std::fclose(opened.file);
        }
        // The limit of 100 lies above each size in the table, so here the reader must agree with
        // OpenRegularFile on success, error and reason.
        const RegularFileContent content{ReadRegularFile(c.path, 100)};
        // An empty file gives an empty string, not a missing value; only a failure leaves bytes
        // unset.
        EXPECT_EQ(content.bytes.has_value(), c.opens);
        if (content.bytes) {
            EXPECT_EQ(*content.bytes, std::string(c.size, 'x'));
        }
        EXPECT_EQ(content.error, c.error);
        EXPECT_EQ(content.reason, c.reason);
    }

    // 5 bytes against a limit of 4: the read is refused as a whole, not cut to the first 4 bytes.
    const RegularFileContent large{ReadRegularFile(m_dir / "regular", 4)};
    EXPECT_FALSE(large.bytes);
    EXPECT_EQ(large.reason, "File is too large (over 4 bytes)");
}

TEST_F(FsHelpersTest, OpenRegularDescriptorRefusesOtherKindsWithoutWaiting)
{
    WriteFile(m_dir / "regular", 3);
    fs::create_directory(m_dir / "dir");
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    // The field opened tells that the system's open succeeded, even if the kind was refused
    // afterwards. A directory opened for reading gives opened true with EISDIR, while one opened
    // for writing fails in the open itself and gives false. Unlike OpenRegularFile, a refusal by
    // kind sets a nonzero error here.
    struct Case {
        std::string name;
        fs::path path;
        int flags;
        int error;
        bool opened;
    };
    // The row with O_EXCL on a new name leaves m_dir / "new" behind for the permission check after
    // the loop.
    const std::vector<Case> cases{
        {"regular for writing", m_dir / "regular", O_RDWR, 0, true},
        {"created", m_dir / "new", O_WRONLY | O_CREAT | O_EXCL, 0, true},
        {"missing", m_dir / "missing", O_RDWR, ENOENT, false},
        {"existing with O_EXCL", m_dir / "regular", O_WRONLY | O_CREAT | O_EXCL, EEXIST, false},
        {"directory for reading", m_dir / "dir", O_RDONLY, EISDIR, true},
        {"directory for writing", m_dir / "dir", O_WRONLY | O_CREAT, EISDIR, false},
        // Without a reader a FIFO refuses a non-blocking open for writing;
        // with both ends it opens, and is then refused by kind.
        {"FIFO for writing", m_dir / "fifo", O_WRONLY | O_APPEND | O_CREAT, EINVAL, true},
        {"FIFO for both", m_dir / "fifo", O_RDWR, EINVAL, true},
        {"device", "/dev/null", O_WRONLY, EINVAL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode 0600 matters only when O_CREAT makes the file; existing entries keep their own.
        const RegularDescriptor opened{OpenRegularDescriptor(c.path, c.flags, 0600)};
        EXPECT_EQ(opened.error, c.error);
        EXPECT_EQ(opened.opened, c.opened);
        // A descriptor is handed out exactly when error is 0, so after a refusal there is nothing
        // for the caller to close, even where opened is true.
        EXPECT_EQ(opened.fd >= 0, c.error == 0);
        if (opened.fd >= 0) {
            EXPECT_FALSE(::fcntl(opened.fd, F_GETFL) & O_NONBLOCK);
            EXPECT_EQ(opened.size, fs::file_size(c.path));
            ::close(opened.fd);
        }
    }
    // The mask keeps the nine permission bits. A usual umask takes nothing from 0600, so owner
    // read and write must both remain.
    EXPECT_EQ(fs::status(m_dir / "new").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FsHelpersTest, FileAccessProblemNamesTheFileAndWhy)
{
    WriteFile(m_dir / "regular", 3);
    fs::create_directory(m_dir / "dir");
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    // Builds the full expected message, path then ": " then reason, as an optional so that it
    // compares directly with the result; nullopt means there is no problem.
    const auto named{[&](const char* name, const std::string& why) {
        return std::optional<std::string>{fs::PathToUtf8(m_dir / name) + ": " + why};
    }};
    struct Case {
        const char* name;
        bool for_writing;
        std::optional<std::string> problem;
    };
    std::vector<Case> cases{
        {"regular", false, std::nullopt},
        {"regular", true, std::nullopt},
        // A write creates a missing file; a read needs it.
        {"missing", true, std::nullopt},
        {"missing", false, named("missing", "No such file or directory (2)")},
        {"dir", false, named("dir", "Is a directory (21)")},
        {"dir", true, named("dir", "Is a directory (21)")},
        {"fifo", false, named("fifo", "Not a regular file")},
        {"fifo", true, named("fifo", "Not a regular file")},
    };
    // Root writes whatever the mode says.
    if (::geteuid() != 0) {
        // With owner read alone the same file passes for reading and fails for writing, which
        // shows that for_writing reaches the check.
        WriteFile(m_dir / "read_only", 1);
        fs::permissions(m_dir / "read_only", fs::perms::owner_read);
        cases.push_back({"read_only", false, std::nullopt});
        cases.push_back({"read_only", true, named("read_only", "Permission denied (13)")});
    }
    // Row order counts: "missing" is asked about for writing first, so a file left by that check
    // would make the reading row after it fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.name} + (c.for_writing ? " for writing" : " for reading"));
        EXPECT_EQ(FileAccessProblem(m_dir / c.name, c.for_writing), c.problem);
    }
    // Asking whether a file could be written must not leave that file behind.
    EXPECT_FALSE(fs::exists(m_dir / "missing"));
}

TEST_F(FsHelpersTest, CreateDirectoriesProblemNamesWhatStandsInTheWay)
{
    WriteFile(m_dir / "file", 1);
    // Both levels are made in one call; a directory that already exists, as "a" in the later call,
    // is no problem either.
    EXPECT_EQ(CreateDirectoriesProblem(m_dir / "a" / "b"), std::nullopt);
    EXPECT_TRUE(fs::is_directory(m_dir / "a" / "b"));
    EXPECT_EQ(CreateDirectoriesProblem(m_dir / "a"), std::nullopt);
    // Both paths give the same text: for file/sub/db the message names "file", the part that
    // stands in the way, not the path that was asked for.
    for (const fs::path& p : {m_dir / "file", m_dir / "file" / "sub" / "db"}) {
        SCOPED_TRACE(fs::PathToUtf8(p));
        EXPECT_EQ(CreateDirectoriesProblem(p), fs::PathToUtf8(m_dir / "file") + ": Not a directory (20)");
    }
}

// EINVAL is what OpenRegularDescriptor gives for a FIFO or a device, so it gets wording of its
// own. The other numbers keep the system's text and number.
TEST(RegularDescriptorError, NamesTheKindOrTheSystemsReason)
{
    const std::vector<std::pair<int, std::string>> cases{
        {EINVAL, "Not a regular file"},
        {EISDIR, "Is a directory (21)"},
        {EACCES, "Permission denied (13)"},
        {ENOTDIR, "Not a directory (20)"},
        {ENOENT, "No such file or directory (2)"},
        {ENOSPC, "No space left on device (28)"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(RegularDescriptorError(error), text);
}

TEST_F(FsHelpersTest, OpenFreshFileNeverWritesThroughWhatStoodThere)
{
    // A user's file that a stale link at the temporary name points at.
    WriteFile(m_dir / "outside", 5);
    fs::create_symlink(m_dir / "outside", m_dir / "link");
    // An open that followed this link would create "missing" at its far end, which is checked
    // after the loop.
    fs::create_symlink(m_dir / "missing", m_dir / "dangling");
    WriteFile(m_dir / "stale", 9);
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    // For the first four names the old entry has to give way to a new regular file; "new" is the
    // plain case with nothing there.
    for (const char* name : {"link", "dangling", "stale", "fifo", "new"}) {
        SCOPED_TRACE(name);
        RegularFile fresh{OpenFreshFile(m_dir / name)};
        ASSERT_NE(fresh.file, nullptr) << fresh.reason;
        EXPECT_EQ(std::fwrite("ab", 1, 2, fresh.file), 2u);
        EXPECT_EQ(std::fclose(fresh.file), 0);
        // symlink_status looks at the entry itself. Following the link would find the regular file
        // "outside" and pass even if the link were still there.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_dir / name)));
        // "stale" held 9 bytes, so a size of 2 shows that nothing of the old content remains.
        EXPECT_EQ(fs::file_size(m_dir / name), 2u);
    }
    // Still the 5 bytes written at the start: the link was replaced and its target neither emptied
    // nor written.
    EXPECT_EQ(fs::file_size(m_dir / "outside"), 5u);
    EXPECT_FALSE(fs::exists(m_dir / "missing"));

    // A directory is refused rather than replaced, and the file inside it shows that nothing was
    // cleared on the way.
    fs::create_directory(m_dir / "dir");
    WriteFile(m_dir / "dir" / "kept", 1);
    const RegularFile dir{OpenFreshFile(m_dir / "dir")};
    EXPECT_EQ(dir.file, nullptr);
    EXPECT_EQ(dir.reason, "Is a directory (21)");
    EXPECT_TRUE(fs::exists(m_dir / "dir" / "kept"));
    // Parent directories are not made; a missing one comes back as ENOENT.
    const RegularFile unmade{OpenFreshFile(m_dir / "nodir" / "file")};
    EXPECT_EQ(unmade.file, nullptr);
    EXPECT_EQ(unmade.error, ENOENT);

    // A socket (as a device) that a path option names is never removed.
    const int sock{::socket(AF_UNIX, SOCK_STREAM, 0)};
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socket_path{fs::PathToUtf8(m_dir / "sock")};
    // Strictly less leaves room for the closing zero, which the zeroed addr supplies. A very long
    // temporary path stops the test here instead of running past sun_path.
    ASSERT_LT(socket_path.size(), sizeof(addr.sun_path));
    std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
    // Binding creates the socket's entry in the file system, and closing the descriptor does not
    // remove it, so it is still there for OpenFreshFile to meet.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(sock);
    const RegularFile socket_file{OpenFreshFile(m_dir / "sock")};
    EXPECT_EQ(socket_file.file, nullptr);
    EXPECT_EQ(socket_file.reason, "Not a regular file");
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(m_dir / "sock")));
}

TEST_F(FsHelpersTest, RenameReplacesTarget)
{
    WriteFile(m_dir / "src", 3);
    WriteFile(m_dir / "dest", 7);
    EXPECT_TRUE(RenameReplacing(m_dir / "src", m_dir / "dest"));
    EXPECT_FALSE(fs::exists(m_dir / "src"));
    // 3 is the size of src, where dest had 7, so the target was replaced and not merely kept.
    EXPECT_EQ(fs::file_size(m_dir / "dest"), 3u);
    // The first call moved src away, so this one has nothing to rename and says so with false, not
    // an exception.
    EXPECT_FALSE(RenameReplacing(m_dir / "src", m_dir / "dest"));
}

TEST_F(FsHelpersTest, FreeDiskSpaceKeepsReserve)
{
    EXPECT_TRUE(HasFreeDiskSpace(m_dir, 0));
    // Wanting nearly 2^64 bytes must not wrap around the 50 MiB reserve.
    EXPECT_FALSE(HasFreeDiskSpace(m_dir, UINT64_MAX));
    // The smallest amount that wraps: with the reserve of 52428800 added it makes exactly 2^64,
    // which is 0 in 64 bits and would look like no need at all.
    EXPECT_FALSE(HasFreeDiskSpace(m_dir, UINT64_MAX - 52428800 + 1));
    // A path that cannot be examined raises an error, so false keeps the one meaning of too little
    // space.
    EXPECT_THROW(HasFreeDiskSpace(m_dir / "missing", 0), fs::filesystem_error);
}

TEST_F(FsHelpersTest, SpecialFolderIsHome)
{
    EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA), compat::HomeDirectory());
    // The two lookups differ in how they report an unknown folder: this one gives an empty path,
    // FindSpecialFolder throws.
    EXPECT_TRUE(GetSpecialFolderPath(-1, false).empty());
    EXPECT_THROW(FindSpecialFolder(-1, false), fs::filesystem_error);
}

// A home that is a file or a loop of links is named with the reason; the
// lookup without raising gives the empty path, as a failed shell lookup.
TEST_F(FsHelpersTest, SpecialFolderOfAHomeThatCannotBeUsed)
{
    const char* old_home = std::getenv("HOME");
    // Copied because a later setenv may invalidate the pointer from getenv. old_home itself is
    // then used only to tell an unset HOME from a set one.
    const std::string saved = old_home ? old_home : "";
    WriteFile(m_dir / "file", 1);
    fs::create_symlink("loop", m_dir / "loop");
    // A link to nothing is refused as missing, not as "File exists".
    fs::create_symlink(m_dir / "nothing", m_dir / "dangling");
    const std::pair<fs::path, std::errc> homes[]{{m_dir / "file", std::errc::not_a_directory},
                                                 {m_dir / "loop", std::errc::too_many_symbolic_link_levels},
                                                 {m_dir / "dangling", std::errc::no_such_file_or_directory},
                                                 {m_dir / "file" / "sub", std::errc::not_a_directory}};
    for (const auto& [home, reason] : homes) {
        ::setenv("HOME", home.c_str(), 1);
        // A home that cannot be used is refused for the same reason whether or not creation is
        // asked for.
        for (const bool create : {true, false}) {
            try {
                FindSpecialFolder(CSIDL_LOCAL_APPDATA, create);
                // This records a failure and goes on. A fatal one would leave the test before HOME
                // is put back.
                ADD_FAILURE() << home << " was used";
            } catch (const fs::filesystem_error& e) {
                // The error names HOME as given, so for file/sub it is the whole path and not the
                // "file" that blocks it.
                EXPECT_EQ(e.path1(), home);
                EXPECT_EQ(e.code(), reason) << e.what();
            }
        }
        EXPECT_TRUE(GetSpecialFolderPath(CSIDL_APPDATA, true).empty());
    }
    // The calls with creation went through the dangling link as well, and must not have made its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "nothing")));
    // Without creation a missing home is given as it is, and nothing is made.
    ::setenv("HOME", (m_dir / "absent" / "home").c_str(), 1);
    EXPECT_EQ(FindSpecialFolder(CSIDL_APPDATA, false), m_dir / "absent" / "home");
    EXPECT_FALSE(fs::exists(m_dir / "absent"));
    // A missing home is created, as the shell creates a missing folder.
    ::setenv("HOME", (m_dir / "new" / "home").c_str(), 1);
    // Both missing levels, "new" and "home", are made in one call.
    EXPECT_EQ(FindSpecialFolder(CSIDL_APPDATA, true), m_dir / "new" / "home");
    EXPECT_TRUE(fs::is_directory(m_dir / "new" / "home"));
    // The environment belongs to the whole process, so later tests would otherwise look up a home
    // in a removed directory. An unset HOME is unset again, not left empty.
    if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
}

TEST_F(FsHelpersTest, IsExistingDirectoryNamesWhatIsInTheWay)
{
    WriteFile(m_dir / "file", 1);
    fs::create_symlink("loop", m_dir / "loop");
    fs::create_symlink("file", m_dir / "link_to_file");
    fs::create_symlink(".", m_dir / "link_to_dir");
    EXPECT_TRUE(IsExistingDirectory(m_dir));
    EXPECT_TRUE(IsExistingDirectory(m_dir / "link_to_dir"));
    // Plain absence gives false, even when the parent is missing too; an exception is kept for
    // something that is there but is no directory.
    EXPECT_FALSE(IsExistingDirectory(m_dir / "missing"));
    EXPECT_FALSE(IsExistingDirectory(m_dir / "missing" / "sub"));
    // Nothing can be below a file either.
    EXPECT_FALSE(IsExistingDirectory(m_dir / "file" / "sub"));
    // A path below a loop is listed here although one below a file gives false: the loop cannot be
    // resolved, so whether a directory lies behind it stays unknown.
    const std::pair<fs::path, std::errc> refused[]{{m_dir / "file", std::errc::not_a_directory},
                                                   {m_dir / "link_to_file", std::errc::not_a_directory},
                                                   {"/dev/zero", std::errc::not_a_directory},
                                                   {m_dir / "loop", std::errc::too_many_symbolic_link_levels},
                                                   {m_dir / "loop" / "sub", std::errc::too_many_symbolic_link_levels}};
    for (const auto& [path, reason] : refused) {
        try {
            // The result is dropped because the call has to throw; reaching the next line is the
            // failure.
            IsExistingDirectory(path);
            ADD_FAILURE() << path << " passed";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.path1(), path);
            EXPECT_EQ(e.code(), reason) << e.what();
        }
    }
}

TEST_F(FsHelpersTest, OpenFileLimitIsAtLeastCurrent)
{
    // The limit depends on the machine, so only the lower bound is checked.
    EXPECT_GE(OpenFileLimit(64), 64);
}

TEST_F(FsHelpersTest, LockDirectoryTwiceInOneProcess)
{
    EXPECT_EQ(util::LockDirectory(m_dir, ".lock"), util::LockResult::Acquired);
    EXPECT_TRUE(fs::exists(m_dir / ".lock"));
    // Locking again succeeds for the process that already holds the lock, and a probe agrees.
    EXPECT_EQ(util::LockDirectory(m_dir, ".lock"), util::LockResult::Acquired);
    EXPECT_EQ(util::LockDirectory(m_dir, ".lock", /*probe_only=*/true), util::LockResult::Acquired);
    // The held lock also refuses a second handle opened by this process.
    ExclusiveFileLock other{m_dir / ".lock"};
    // A separate handle is refused even here, so the repeated success above cannot come from
    // simply locking the file once more through a new handle.
    EXPECT_FALSE(other.TryAcquire());
    EXPECT_FALSE(other.GetReason().empty());
}

// A FIFO at the lock file would hold the caller until a reader came; neither
// it nor a directory can carry the lock.
TEST_F(FsHelpersTest, LockDirectoryRefusesWhatIsNotAFile)
{
    ASSERT_EQ(::mkfifo((m_dir / "fifo_lock").c_str(), 0600), 0);
    fs::create_directory(m_dir / "dir_lock");
    for (const char* name : {"fifo_lock", "dir_lock"}) {
        SCOPED_TRACE(name);
        // The probe has to give the same answer as the real attempt, so that a caller may rely on
        // it beforehand.
        EXPECT_EQ(util::LockDirectory(m_dir, name, /*probe_only=*/true), util::LockResult::NotAFile);
        EXPECT_EQ(util::LockDirectory(m_dir, name), util::LockResult::NotAFile);
    }
    // The FIFO is refused and left in place, not replaced by a lock file.
    EXPECT_TRUE(fs::is_fifo(m_dir / "fifo_lock"));
}

TEST_F(FsHelpersTest, LockDirectoryWriteFailed)
{
    // A lock file that cannot be made has its own result, apart from LockFailed, which means that
    // another holder has it.
    EXPECT_EQ(util::LockDirectory(m_dir / "missing", ".lock"), util::LockResult::WriteFailed);
    ExclusiveFileLock missing{m_dir / "missing" / ".lock"};
    EXPECT_FALSE(missing.TryAcquire());
    EXPECT_EQ(missing.GetReason(), "No such file or directory (2)");
}

TEST_F(FsHelpersTest, LockDirectoryRefusesSecondProcess)
{
    // One pipe for each direction: the first carries the child's lock result, the second the
    // parent's word to finish.
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    const pid_t child{::fork()};
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs neither TearDown, which would delete the shared
    // scratch directory, nor the rest of the test.
    if (child == 0) {
        // The child holds the lock until the parent says it is done.
        const char result{static_cast<char>(util::LockDirectory(m_dir, ".lock"))};
        // Written only after the lock attempt, so the parent's read waits until the lock is really
        // held.
        [[maybe_unused]] ssize_t w{::write(to_parent[1], &result, 1)};
        char done;
        [[maybe_unused]] ssize_t r{::read(to_child[0], &done, 1)};
        ::_exit(0);
    }
    char child_result{-1};
    ASSERT_EQ(::read(to_parent[0], &child_result, 1), 1);
    EXPECT_EQ(child_result, static_cast<char>(util::LockResult::Acquired));

    EXPECT_EQ(util::LockDirectory(m_dir, ".lock", /*probe_only=*/true), util::LockResult::LockFailed);
    EXPECT_EQ(util::LockDirectory(m_dir, ".lock"), util::LockResult::LockFailed);
    ExclusiveFileLock refused{m_dir / ".lock"};
    EXPECT_FALSE(refused.TryAcquire());
    // EAGAIN is the system's answer when another process holds the lock, and the reason is its
    // text.
    EXPECT_EQ(refused.GetReason(), WindowsErrorMessage(EAGAIN));

    // Any byte will do; it ends the child's blocking read.
    ASSERT_EQ(::write(to_child[1], "x", 1), 1);
    int status{0};
    // The lock goes only when the child has exited. Without this wait the probe below could still
    // meet it and report LockFailed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);

    // Once the holder is gone, a probe leaves the directory free for a real lock.
    EXPECT_EQ(util::LockDirectory(m_dir, ".lock", /*probe_only=*/true), util::LockResult::Acquired);
    ExclusiveFileLock after_probe{m_dir / ".lock"};
    // A held lock refuses a second handle even within one process, so success here shows that the
    // probe kept nothing.
    EXPECT_TRUE(after_probe.TryAcquire());
}

} // namespace

TEST_F(FsHelpersTest, SetAsideUnreadableFileNeverReplacesAnything)
{
    constexpr int64_t WHEN{1'798'812'345}; // 2027-01-01T14:05:45Z
    const fs::path p{m_dir / "list.json"};
    std::string error;
    WriteFile(p, 3);
    // The new name is the old one plus the UTC time to the second, and the call returns the new
    // path.
    EXPECT_EQ(SetAsideUnreadableFile(p, WHEN, error), m_dir / "list.json.unreadable-20270101T140545Z");
    // The next in the same second takes the next free name; a link is moved
    // itself, not what it points to.
    fs::create_symlink(m_dir / "list.json.unreadable-20270101T140545Z", p);
    EXPECT_EQ(SetAsideUnreadableFile(p, WHEN, error), m_dir / "list.json.unreadable-20270101T140545Z-1");
    EXPECT_TRUE(fs::is_symlink(m_dir / "list.json.unreadable-20270101T140545Z-1"));
    // The name p is free again because the call before moved the link away; a directory is moved
    // in the same way.
    fs::create_directory(p);
    // The plain name and "-1" are taken by now, so the count goes on to "-2".
    EXPECT_EQ(SetAsideUnreadableFile(p, WHEN, error), m_dir / "list.json.unreadable-20270101T140545Z-2");
    EXPECT_TRUE(fs::is_directory(m_dir / "list.json.unreadable-20270101T140545Z-2"));
    // Still the 3 bytes of the first file, so neither later move landed on it.
    EXPECT_EQ(fs::file_size(m_dir / "list.json.unreadable-20270101T140545Z"), 3U);
    // Asked of the entry itself, so that even a dangling link left at p would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p)));

    // With nothing left at p the result is empty and error holds the reason.
    EXPECT_FALSE(SetAsideUnreadableFile(p, WHEN, error));
    EXPECT_EQ(error, "No such file or directory (2)");
}
