/*
 * Runs the system services against the real machine and shell. Commands write to a temporary file
 * that is read back, so the checks see what the shell received or what state it inherited. Logging
 * and detached commands are tested in child processes, whose stderr is matched and which must
 * still exit with 0.
 */
#include <common/system.h>

#include <test/util/log_to_stderr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Only makes up a name from the process id and a random number; the shell's redirection creates
// the file, and each test removes it.
std::string TempFile()
{
    return (fs::temp_directory_path() / ("quendal_sys_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}()))).string();
}

std::string Slurp(const std::string& path)
{
    std::ifstream in{path, std::ios::binary};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(SystemServices, ReportsTheMachine)
{
    EXPECT_GT(LogicalProcessorCount(), 0u);
    ASSERT_TRUE(GetTotalSystemMemory().has_value());
    EXPECT_GT(*GetTotalSystemMemory(), 0u);
    // The whole test program in one process may run for longer than any
    // fixed bound: the uptime grows, and never exceeds the machine's.
    const auto uptime{ProcessUptime()};
    EXPECT_GE(uptime.count(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_GE(ProcessUptime() - uptime, std::chrono::milliseconds{20});
    double machine_seconds{0};
    ASSERT_TRUE(std::ifstream{"/proc/uptime"} >> machine_seconds);
    EXPECT_LT(uptime, std::chrono::duration<double>{machine_seconds + 1});
    EXPECT_TRUE(StartWinsock());
}

TEST(SystemServices, PlaceholdersStayOneWordWhateverTheyHold)
{
    const std::string out{TempFile()};
    // "$&" would be expanded by a regex replacement, and the quotes would end a shell word early.
    // The touch row leaves a file behind if its text ever runs as a command, which is checked
    // after the loop.
    const std::string hostile[]{
        "plain",
        "$&",
        "a'b",
        "'; touch /tmp/quendal_pwned; '",
        "$(echo injected) `echo x` ; | & > < \" \\ \n newline",
        "",
    };
    for (const std::string& value : hostile) {
        // printf with '%s' adds no line feed, so the file must equal the value byte for byte.
        std::string command{"printf '%s' %w > " + ShellQuote(out)};
        FillCommandPlaceholder(command, "%w", value);
        runCommand(command);
        EXPECT_EQ(Slurp(out), value);
    }
    std::remove(out.c_str());
    EXPECT_NE(access("/tmp/quendal_pwned", F_OK), 0);

    std::string twice{"echo %s %s"};
    // The quotes come from FillCommandPlaceholder itself, so a template must not put its own
    // around the placeholder.
    FillCommandPlaceholder(twice, "%s", "x");
    EXPECT_EQ(twice, "echo 'x' 'x'");
}

TEST(SystemServices, RefusesCommandsThatAreNotUtf8)
{
    EXPECT_THROW(runCommand("echo \xff"), std::range_error);
    EXPECT_THROW(runCommand("echo \xc0\xaf"), std::range_error); // overlong
    EXPECT_NO_THROW(runCommand(""));
}

TEST(SystemServicesDeathTest, LogsNonZeroExitStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The log shows the decoded exit code 3, not the raw wait status, which on Linux is 3 * 256 =
    // 768.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            runCommand("exit 3");
            runCommand("");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "runCommand error: system\\(exit 3\\) returned 3");
}

TEST(SystemServicesDeathTest, DetachedCommandErrorsAreLoggedNotFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The error arises apart from the caller, so the child waits 200 ms for the log line before it
    // exits.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            StartDetachedCommand("echo \xff");
            std::this_thread::sleep_for(std::chrono::milliseconds{200});
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "bad conversion");
}

TEST(SystemServices, CommandsHoldOnlyTheStandardStreamsAndNoSignalState)
{
    const std::string out{TempFile()};
    // A descriptor without close-on-exec, as a library may leave one.
    const int leaked{open("/dev/null", O_RDONLY)};
    ASSERT_GE(leaked, 3);
    // Started from a thread that blocks a signal, in a process that ignores one.
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    // A signal mask belongs to a thread and ends with it, whereas the ignored SIGPIPE holds for
    // the whole process and has to be restored afterwards.
    std::thread{[&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        // The shell's descriptors; the signal state of a program it starts.
        runCommand("exec > " + ShellQuote(out) + "; ls /proc/$$/fd; grep -E '^Sig(Blk|Ign)' /proc/self/status");
    }}.join();
    sigaction(SIGPIPE, &previous, nullptr);
    close(leaked);
    std::istringstream lines{Slurp(out)};
    std::string fds, line;
    // ls writes one name per line into a file. An inherited descriptor would be a fourth line and
    // make the SigBlk check below fail.
    for (int i = 0; i < 3 && std::getline(lines, line); ++i) fds += line + " ";
    EXPECT_EQ(fds, "0 1 2 ");
    // The C library's own signals above 31 may be set; none of the standard ones.
    for (const std::string name : {"SigBlk:", "SigIgn:"}) {
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_EQ(line.substr(0, name.size()), name);
        // Signal n is bit n - 1, so the mask covers signals 1 to 31: SIGPIPE (13) would show as
        // 0x1000 and SIGTERM (15) as 0x4000.
        EXPECT_EQ(std::stoull(line.substr(name.size()), nullptr, 16) & 0x7fffffffULL, 0u) << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;
    std::remove(out.c_str());
}
