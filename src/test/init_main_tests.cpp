#include <init_main.h>

#include <chain.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <node/interface_ui.h>
#include <test/util/args_test_util.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

//! Waits up to five seconds for a file that a detached command writes.
std::string WaitForFile(const fs::path& path)
{
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    // The command may still be writing when the file appears.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    return ReadFile(path);
}

//! An option store over a scratch data directory with the options the
//! pid file and notification commands read.
class CommandArgs
{
public:
    explicit CommandArgs(const std::string& name) : dir{name}
    {
        // The main network's data directory is the -datadir itself.
        SelectBaseChainParams(ChainKind::MAIN);
        for (const char* option : {"-datadir=<dir>", "-pid=<file>", "-startupnotify=<cmd>", "-shutdownnotify=<cmd>"}) {
            args.AddArg(option, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        }
    }
    //! Parses words after -datadir; the parser's error, empty on success.
    std::string Parse(std::vector<std::string> words)
    {
        words.insert(words.begin(), "-datadir=" + fs::PathToUtf8(dir.path()));
        return ParseWords(args, words);
    }

    ScratchDirectory dir;
    ArgsManager args;
};

//! Collects the init errors reported while it lives.
class InitErrors
{
public:
    InitErrors()
        : m_conn{NodeUiSignals::ConnectThreadSafeMessageBox([this](const bilingual_str& message, unsigned int) {
              texts.push_back(message.source_text);
              return false;
          })}
    {
    }
    ~InitErrors() { m_conn.disconnect(); }
    std::vector<std::string> texts;

private:
    boost::signals2::connection m_conn;
};

TEST(PidFile, WrittenWithTheProcessIdAndRemovedAgain)
{
    CommandArgs a{"pid_written"};
    ASSERT_EQ(a.Parse({}), "");
    const fs::path path{PidFilePath(a.args)};
    EXPECT_EQ(path, a.dir.path() / QUENDAL_PID_FILENAME);
    ASSERT_TRUE(WritePidFile(a.args));
    EXPECT_EQ(ReadFile(path), std::to_string(getpid()) + "\n");
    RemovePidFile(a.args);
    EXPECT_FALSE(fs::exists(path));
    // Deleted by someone else: only a warning, and nothing else is touched.
    ASSERT_TRUE(WritePidFile(a.args));
    fs::remove(path);
    RemovePidFile(a.args);
    EXPECT_FALSE(fs::exists(path));
}

TEST(PidFile, RelativeAndAbsolutePathsAndNoPid)
{
    CommandArgs a{"pid_paths"};
    ASSERT_EQ(a.Parse({"-pid=sub.pid"}), "");
    EXPECT_EQ(PidFilePath(a.args), a.dir.path() / "sub.pid");

    CommandArgs b{"pid_absolute"};
    const fs::path absolute{b.dir.path() / "elsewhere.pid"};
    ASSERT_EQ(b.Parse({"-pid=" + fs::PathToUtf8(absolute)}), "");
    EXPECT_EQ(PidFilePath(b.args), absolute);

    CommandArgs c{"pid_none"};
    ASSERT_EQ(c.Parse({"-nopid"}), "");
    EXPECT_TRUE(WritePidFile(c.args));
    EXPECT_TRUE(fs::is_empty(c.dir.path()));
}

TEST(PidFile, UnwritablePathIsAnInitErrorNamingIt)
{
    CommandArgs a{"pid_unwritable"};
    const fs::path path{a.dir.path() / "missing" / "q.pid"};
    ASSERT_EQ(a.Parse({"-pid=" + fs::PathToUtf8(path)}), "");
    InitErrors errors;
    EXPECT_FALSE(WritePidFile(a.args));
    ASSERT_EQ(errors.texts.size(), 1u);
    EXPECT_EQ(errors.texts[0], "Unable to create the PID file '" + fs::PathToUtf8(path) + "': " + ErrnoMessage(ENOENT));
}

TEST(NotifyCommands, ShutdownCommandsRunTogetherAndAreAllWaitedFor)
{
    CommandArgs a{"shutdownnotify"};
    const fs::path one{a.dir.path() / "one"};
    const fs::path two{a.dir.path() / "two"};
    ASSERT_EQ(a.Parse({"-shutdownnotify=sleep 0.4; echo first > '" + fs::PathToUtf8(one) + "'",
                       "-shutdownnotify=sleep 0.4; echo second > '" + fs::PathToUtf8(two) + "'"}),
              "");
    const auto start{std::chrono::steady_clock::now()};
    RunShutdownNotifyCommands(a.args);
    const auto elapsed{std::chrono::steady_clock::now() - start};
    // Both have finished on return...
    EXPECT_EQ(ReadFile(one), "first\n");
    EXPECT_EQ(ReadFile(two), "second\n");
    // ...and ran side by side, not one after the other.
    EXPECT_GE(elapsed, std::chrono::milliseconds{400});
    EXPECT_LT(elapsed, std::chrono::milliseconds{780});
}

TEST(NotifyCommands, StartupCommandRunsDetached)
{
    CommandArgs a{"startupnotify"};
    const fs::path out{a.dir.path() / "started"};
    ASSERT_EQ(a.Parse({"-startupnotify=echo \"up and running\" > '" + fs::PathToUtf8(out) + "'"}), "");
    RunStartupNotifyCommand(a.args);
    EXPECT_EQ(WaitForFile(out), "up and running\n");
}

TEST(NotifyCommands, BlockCommandGetsTheHashForEveryPlaceholderAfterInitialDownload)
{
    ScratchDirectory dir{"blocknotify"};
    const uint256 hash{uint8_t{0xab}};
    CBlockIndex tip;
    tip.phashBlock = &hash;
    const std::string hex{hash.ToHexString()};
    ASSERT_EQ(hex.size(), 64u);

    struct Case {
        SynchronizationState state;
        bool runs;
    };
    for (const Case c : {Case{SynchronizationState::INIT_REINDEX, false}, Case{SynchronizationState::INIT_DOWNLOAD, false},
                         Case{SynchronizationState::POST_INIT, true}}) {
        const fs::path out{dir.path() / ("state" + std::to_string(static_cast<int>(c.state)))};
        // The user's own quoting around %s stays as written.
        BlockNotifyCommand("echo %s \"%s\" > '" + fs::PathToUtf8(out) + "'", c.state, tip);
        if (c.runs) {
            EXPECT_EQ(WaitForFile(out), hex + " " + hex + "\n");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds{200});
            EXPECT_FALSE(fs::exists(out)) << static_cast<int>(c.state);
        }
    }
}

} // namespace
