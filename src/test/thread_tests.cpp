/*
 * Runs util::TraceThread in death-test child processes and judges it by the child's stderr and
 * exit code. The Run functions start stderr logging, drive one thread body and end with
 * std::_Exit, where 0 means the expected name or rethrow was seen.
 */
#include <util/thread.h>

#include <test/util/log_to_stderr.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {
void RunNamedThread()
{
    StartLoggingToStderr();
    LoggerInstance().m_log_threadnames = true;
    std::string seen;
    // The join in the same statement makes the write to seen complete before the comparison below
    // reads it.
    std::thread{util::TraceThread, "worker", [&] { seen = util::CurrentThreadName(); }}.join();
    std::_Exit(seen == "worker" ? 0 : 1);
}

void RunFailingThread()
{
    StartLoggingToStderr();
    bool rethrown = false;
    // The catch stays inside the thread's own function: an exception that left it would call
    // std::terminate, and the child could not report the rethrow.
    std::thread{[&] {
        try {
            util::TraceThread("loader", [] { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error&) {
            rethrown = true;
        }
    }}.join();
    std::_Exit(rethrown ? 0 : 1);
}

void RunOddThread()
{
    StartLoggingToStderr();
    try {
        util::TraceThread("odd", [] { throw 42; });
    } catch (int) {
        std::_Exit(0);
    }
    std::_Exit(1);
}
} // namespace

TEST(TraceThreadDeathTest, NamesThreadAndLogsStartAndExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunNamedThread(), ::testing::ExitedWithCode(0),
                "\\[worker\\] worker thread start\n\\[worker\\] worker thread exit\n$");
}

TEST(TraceThreadDeathTest, ReportsEscapingExceptionWithoutExitLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The closing $ is what rejects an exit line after the report.
    EXPECT_EXIT(RunFailingThread(), ::testing::ExitedWithCode(0),
                "^\n*loader thread start\n"
                "\\[warning\\] \\*{24} EXCEPTION: std::runtime_error; disk gone; .*test_quendal in loader\n"
                "\n\n\\*{24}\nEXCEPTION: std::runtime_error       \ndisk gone       \n.*test_quendal in loader       \n\n$");
}

TEST(TraceThreadDeathTest, UnknownExceptionIsReportedAndRaisedAgain)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunOddThread(), ::testing::ExitedWithCode(0), "UNKNOWN EXCEPTION       \n.*test_quendal in odd       \n");
}
