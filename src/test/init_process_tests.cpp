/*
 * Checks start-up steps that act on the whole process or on the system: directory locks, sanity
 * checks, termination signals, a failed allocation and the descriptor limit. LockHolder puts a
 * lock in a forked process, which shows both how the node reacts to a lock held elsewhere and
 * whether it keeps one itself. Steps that would disturb other tests run in [[noreturn]] child
 * functions started by the death-test macros. These children report through an exit code, the
 * signal that ended them or their stderr text.
 */
#include <init.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/init.h>
#include <kernel/checks.h>
#include <kernel/context.h>
#include <node/context.h>
#include <test/util/args_test_util.h>
#include <test/util/init_test_util.h>
#include <test/util/log_to_stderr.h>
#include <test/util/sanitizer.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <new>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Another process holding the lock of a directory until the object dies.
class LockHolder
{
public:
    // Two pipes order the two processes. The child sends one byte over "ready" once it has tried
    // the lock, and then waits on "release" until the parent closes its end. The constructor reads
    // that byte before returning, so locked() is settled as soon as the object exists.
    explicit LockHolder(const fs::path& dir)
    {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // Not through the lock registry, which the fork copied.
            const int fd{::open(fs::PathToUtf8(dir / ".lock").c_str(), O_RDWR | O_CREAT, 0644)};
            // Zeroed fields matter: a length of 0 from offset 0 covers the whole file, and open
            // file description locks require l_pid to be 0.
            struct flock lock{};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // F_OFD_SETLK does not wait, so a lock held by someone else gives '0' at once instead
            // of hanging the test.
            const char ok{fd != -1 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? '1' : '0'};
            [[maybe_unused]] ssize_t w{::write(ready[1], &ok, 1)};
            char byte;
            // No byte is ever sent. The read blocks until the parent closes the write end and then
            // returns 0, and the lock lasts that long because fd stays open.
            [[maybe_unused]] ssize_t r{::read(release[0], &byte, 1)};
            // _Exit skips the destructors and exit handlers the fork copied, which belong to the
            // parent's objects.
            std::_Exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        // Starts as '0', so a child that died before answering counts as not having the lock.
        char ok{'0'};
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        m_locked = ok == '1';
    }
    // Closing the pipe lets the child exit. The wait then makes sure that it is gone, and its lock
    // with it, before the destructor returns, so the next attempt on the directory does not race
    // with it.
    ~LockHolder()
    {
        ::close(m_release);
        int status;
        ::waitpid(m_pid, &status, 0);
    }
    // False both when the lock is held elsewhere and when the lock file could not be opened.
    bool locked() const { return m_locked; }

private:
    pid_t m_pid{-1};
    int m_release{-1};
    bool m_locked{false};
};

const std::string PRODUCT{"Zolta Core"};

TEST(DataDirectoryLocks, HeldElsewhereOrUnwritableIsAnInitError)
{
    const ScratchDirectory dir{"lockheld"};
    {
        const LockHolder other{dir.path()};
        ASSERT_TRUE(other.locked());
        InitMessageCapture capture;
        EXPECT_FALSE(LockOneDirectory(dir.path(), /*probe=*/true));
        // The whole vector is compared, so a second message would fail the test as well.
        EXPECT_EQ(capture.errors, std::vector<std::string>{"Cannot obtain a lock on directory " +
                                                           fs::PathToUtf8(dir.path()) + ". " + PRODUCT +
                                                           " is probably already running."});
    }
    // Neither "no" nor "such" exists, so opening the lock file fails with ENOENT, the error number
    // 2 at the end of the expected text.
    const fs::path missing{dir.path() / "no" / "such"};
    InitMessageCapture capture;
    EXPECT_FALSE(LockOneDirectory(missing, /*probe=*/false));
    EXPECT_EQ(capture.errors, std::vector<std::string>{"Cannot write to directory '" + fs::PathToUtf8(missing) +
                                                       "'; check permissions.\nThe lock file " +
                                                       fs::PathToUtf8(missing / ".lock") +
                                                       " cannot be opened for writing: No such file or directory (2)."});
}

TEST(DataDirectoryLocks, ProbeReleasesAndRunLockKeeps)
{
    const ScratchDirectory dir{"lockprobe"};
    ASSERT_TRUE(LockOneDirectory(dir.path(), /*probe=*/true));
    // The holder is a temporary that lives to the end of the statement. It can take the lock only
    // if the probe let go, and it has released it again before the next line runs.
    EXPECT_TRUE(LockHolder{dir.path()}.locked());

    ASSERT_TRUE(LockOneDirectory(dir.path(), /*probe=*/false));
    // The same question with the opposite answer: another process is refused, so the lock without
    // probe was kept.
    EXPECT_FALSE(LockHolder{dir.path()}.locked());
    // This process holds it already: a probe and a second lock both succeed.
    EXPECT_TRUE(LockOneDirectory(dir.path(), /*probe=*/true));
    EXPECT_TRUE(LockOneDirectory(dir.path(), /*probe=*/false));
}

TEST(DataDirectoryLocks, EarlyLockIsFoundHeldByTheRunLock)
{
    const ScratchDirectory dir{"lockearly"};
    {
        const LockHolder other{dir.path()};
        const auto error{LockNetworkDataDirectoryEarly(dir.path())};
        // The function returns an error or nothing, so an empty optional means that the lock was
        // taken.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->source_text, "Cannot obtain a lock on directory " + fs::PathToUtf8(dir.path()) + ". " + PRODUCT +
                                          " is probably already running.");
    }
    // The other holder ended with the block above, so the same call now succeeds, and the next
    // line shows that the lock stays.
    EXPECT_FALSE(LockNetworkDataDirectoryEarly(dir.path()));
    EXPECT_FALSE(LockHolder{dir.path()}.locked());
    InitMessageCapture capture;
    EXPECT_TRUE(LockOneDirectory(dir.path(), /*probe=*/false));
    EXPECT_TRUE(capture.errors.empty());
}

TEST(DataDirectoryLocks, ASecondNodeLeavesTheSettingsFileAlone)
{
    const ScratchDirectory dir{"lockconfig"};
    // On regtest the network directory is a subdirectory of the data directory. The holder has to
    // lock this one, as it is the directory InitConfig passes to the lock function.
    const fs::path netdir{dir.path() / "regtest"};
    fs::create_directories(netdir);
    const fs::path settings{dir.Write("regtest/settings.json", "{\"wallet\":[\"running\"]}")};
    // Builds a new ArgsManager on every call, so the second attempt starts without anything the
    // refused one left behind.
    const auto init_config = [&] {
        ArgsManager args;
        RegisterNodeOptions(args, false);
        EXPECT_EQ(ParseWords(args, {"-datadir=" + fs::PathToUtf8(dir.path()), "-regtest"}), "");
        return common::InitConfig(args, std::nullopt, LockNetworkDataDirectoryEarly);
    };
    {
        const LockHolder running{netdir};
        ASSERT_TRUE(running.locked());
        const auto error{init_config()};
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text.source_text,
                  "Cannot obtain a lock on directory " + fs::PathToUtf8(netdir) + ". " + PRODUCT + " is probably already running.");
        // The lock must be refused before the settings file is written, so the running node's
        // content has to be unchanged to the byte.
        EXPECT_EQ(ReadFileText(settings), "{\"wallet\":[\"running\"]}");
    }
    // With the holder gone the same configuration succeeds and keeps the lock. The later lock
    // without probe then finds it already held by this process and reports nothing.
    const auto error{init_config()};
    EXPECT_FALSE(error) << error->text.source_text;
    EXPECT_FALSE(LockHolder{netdir}.locked());
    InitMessageCapture capture;
    EXPECT_TRUE(LockOneDirectory(netdir, /*probe=*/false));
    EXPECT_TRUE(capture.errors.empty());
}

// In a child that is a new process (the threadsafe style), as the option
// store and the locks are process-wide and earlier tests may have used them.
[[noreturn]] void LockBlocksDirChild(const fs::path& datadir, const fs::path& blocksdir)
{
    // LockDataDirectories takes no ArgsManager, so the options go into the process-wide store.
    // Exit codes: 2 parsing failed, 3 the holder got no lock, 4 the probe succeeded although the
    // blocks directory was held, 5 wrong message, 6 the data directory stayed locked.
    g_option_store.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    g_option_store.AddArg("-blocksdir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    if (!ParseWords(g_option_store, {"-datadir=" + fs::PathToUtf8(datadir), "-blocksdir=" + fs::PathToUtf8(blocksdir)}).empty()) {
        std::_Exit(2);
    }
    SelectChainParams(ChainKind::REGTEST);
    fs::create_directories(g_option_store.DataDirectory()); // as the configuration step does
    const fs::path blocks{g_option_store.BlocksDirectory()};
    std::string reported;
    NodeUiSignals::ConnectThreadSafeMessageBox([&](const bilingual_str& message, unsigned int) {
        reported = message.source_text;
        return false;
    });
    const LockHolder other{blocks};
    if (!other.locked()) std::_Exit(3);
    if (LockDataDirectories(/*probe=*/true)) std::_Exit(4);
    // Position 0 means that the message starts with this text. The path in it must be the blocks
    // directory, not the data directory.
    if (reported.find("Cannot obtain a lock on directory " + fs::PathToUtf8(blocks) + ".") != 0) {
        std::fprintf(stderr, "%s\n", reported.c_str());
        std::_Exit(5);
    }
    // The data directory itself was free and taken by the probe only.
    if (!LockHolder{g_option_store.DataDirectory()}.locked()) std::_Exit(6);
    std::_Exit(0);
}

TEST(DataDirectoryLocks, BlocksDirectoryLockErrorNamesIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ScratchDirectory datadir{"lockdata", ScratchDirectory::InChild::PARENTS};
    const ScratchDirectory blocksdir{"lockblocks", ScratchDirectory::InChild::PARENTS};
    EXPECT_EXIT(LockBlocksDirChild(datadir.path(), blocksdir.path()), ::testing::ExitedWithCode(0), "");
}

// A second node on the same data directory fails the sanity checks, before
// anything in the directory is written. In a new process: the signing
// context exists once per process, and earlier tests make it for their keys.
[[noreturn]] void SanityChecksChild(const fs::path& datadir, bool other_running)
{
    g_option_store.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    if (!ParseWords(g_option_store, {"-datadir=" + fs::PathToUtf8(datadir)}).empty()) std::_Exit(2);
    SelectChainParams(ChainKind::REGTEST);
    const fs::path netdir{g_option_store.DataDirectory()};
    fs::create_directories(netdir);
    InitMessageCapture capture;
    // Optional, so that the holder exists in one of the two runs only and can be ended before the
    // last check.
    std::optional<LockHolder> other;
    if (other_running) other.emplace(netdir);
    const kernel::Context kernel;
    const kernel::KeyContext keys; // made before the checks, as start-up does
    const bool passed{RunSanityChecks(kernel)};
    // The result must be the opposite of other_running: the checks pass with no other node and
    // fail with one. Equal values are wrong in both runs, so one comparison covers them.
    if (passed == other_running) std::_Exit(3);
    if (other_running && capture.errors != std::vector<std::string>{"Cannot obtain a lock on directory " +
                                                                      fs::PathToUtf8(netdir) + ". " + PRODUCT +
                                                                      " is probably already running."}) {
        std::_Exit(4);
    }
    // The final LockHolder would otherwise meet this lock instead of testing whether the checks
    // kept one.
    other.reset();
    // Only probed: another process can take the directory now.
    std::_Exit(LockHolder{netdir}.locked() ? 0 : 5);
}

TEST(SanityChecks, PassAndProbeTheLocksWithoutKeepingThem)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const kernel::Context kernel;
    EXPECT_TRUE(kernel::RunKernelSanityChecks(kernel));
    const ScratchDirectory dir{"sanity", ScratchDirectory::InChild::PARENTS};
    EXPECT_EXIT(SanityChecksChild(dir.path(), /*other_running=*/false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(SanityChecksChild(dir.path(), /*other_running=*/true), ::testing::ExitedWithCode(0), "");
}

// Signal handling changes the process for good, so each run is a child.
class TerminationSignals : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // The style flag is process-wide, so it is put back to "fast" for the tests that follow.
    void TearDown() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

// Polls up to 200 times with 5 ms between, so it gives up after about a second. The condition is
// read once more at the end, so a change during the last sleep still counts. Needed because the
// effect of a signal may show only after kill() has returned.
bool WaitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{5});
    return done();
}

[[noreturn]] void SignalRaisesShutdownChild(int signo)
{
    // The shutdown object is made before the process set-up, so it exists by the time a signal can
    // arrive.
    g_shutdown.emplace();
    if (!BasicProcessSetup()) std::_Exit(2);
    if (!BasicProcessSetup()) std::_Exit(3); // a second set-up changes nothing
    ::kill(::getpid(), signo);
    std::_Exit(WaitFor([] { return g_shutdown->IsRaised(); }) ? 0 : 4);
}

TEST_F(TerminationSignals, SigintAndSigtermRaiseTheShutdownSignal)
{
    EXPECT_EXIT(SignalRaisesShutdownChild(SIGINT), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(SignalRaisesShutdownChild(SIGTERM), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void RoutedSignalChild()
{
    g_shutdown.emplace();
    // Static, so the lambda can use it without a capture, and atomic because the request function
    // may run outside the main thread's normal flow.
    static std::atomic<int> calls{0};
    if (!BasicProcessSetup()) std::_Exit(2);
    RouteTerminationSignals([] {
        ++calls;
        return g_shutdown->SignalShutdownRequest();
    });
    ::kill(::getpid(), SIGTERM);
    if (!WaitFor([] { return g_shutdown->IsRaised(); })) std::_Exit(3);
    ::kill(::getpid(), SIGINT);
    // The second signal comes after shutdown was already raised and must still reach the request
    // function, hence two calls.
    std::_Exit(WaitFor([] { return calls == 2; }) ? 0 : 4);
}

TEST_F(TerminationSignals, RoutedSignalsGoThroughTheRequestFunction)
{
    EXPECT_EXIT(RoutedSignalChild(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void FailedRequestChild()
{
    g_shutdown.emplace();
    if (!BasicProcessSetup()) std::_Exit(2);
    // A request that reports failure must not leave the process running: the signal then has to
    // end it as if it were unhandled.
    RouteTerminationSignals([] { return false; });
    ::kill(::getpid(), SIGTERM);
    // Leaves time for the signal to end the process. Surviving the five seconds leads to exit code
    // 0, which the parent rejects because it expects death by SIGTERM.
    std::this_thread::sleep_for(std::chrono::seconds{5});
    std::_Exit(0);
}

TEST_F(TerminationSignals, AFailedRequestLeavesTheDefaultAction)
{
    EXPECT_EXIT(FailedRequestChild(), ::testing::KilledBySignal(SIGTERM), "");
}

[[noreturn]] void BrokenPipeChild()
{
    g_shutdown.emplace();
    if (!BasicProcessSetup()) std::_Exit(2);
    int fds[2];
    if (::pipe(fds) != 0) std::_Exit(3);
    ::close(fds[0]);
    const char byte{'x'};
    // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process
    // before this check. Only with the signal ignored or handled does write() return -1 with
    // EPIPE.
    const bool failed{::write(fds[1], &byte, 1) == -1 && errno == EPIPE};
    std::_Exit(failed ? 0 : 4);
}

TEST_F(TerminationSignals, BrokenPipeIsAnErrorNotTheEnd)
{
    EXPECT_EXIT(BrokenPipeChild(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void OutOfMemoryChild()
{
    // The parent matches the message on stderr, so logging has to go there before the allocation
    // fails.
    StartLoggingToStderr();
    g_shutdown.emplace();
    if (!BasicProcessSetup()) std::_Exit(2);
    // A request for 2^62 bytes cannot be met. The volatile pointer keeps the compiler from
    // dropping the allocation as unused.
    void* volatile never{::operator new(size_t{1} << 62)};
    (void)never;
    std::_Exit(3);
}

TEST_F(TerminationSignals, FailedAllocationLogsAndTerminates)
{
    if (test::UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's operator new ends the process itself; the new-handler never runs";
    EXPECT_DEATH(OutOfMemoryChild(), "Out of memory\\. Terminating\\.");
}

TEST(DescriptorLimit, RaisesTowardTheWantedCount)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int got{RaiseDescriptorLimit(256)};
    // The hard limit caps what can be reached: with a hard limit of 100 at least 100 is expected,
    // with 4096 at least 256. More is allowed, because the limit may already have been higher.
    EXPECT_GE(got, std::min<rlim_t>(256, limit.rlim_max));
    // Read again after the call, as the returned count must be the soft limit now in force.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(static_cast<rlim_t>(got), limit.rlim_cur);
}

} // namespace
