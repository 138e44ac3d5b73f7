#include <compat/termination.h>
#include <test/util/sanitizer.h>
#include <test/util/threads.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <unistd.h>

namespace {

std::atomic<int> g_requests{0};

//! Whether the process has count threads. ThreadSanitizer starts a thread of
//! its own beside the first one a program makes, so there counts are not ours.
bool ThreadsAre(size_t count) { return test::UNDER_THREAD_SANITIZER || ThreadCount() == count; }

bool CountRequest()
{
    ++g_requests;
    return true;
}

//! In the child: each broken step exits with its own status; the last
//! SIGTERM, with its default action back, ends the process.
[[noreturn]] void InstallSignalRemove()
{
    const size_t before{ThreadCount()};
    if (!compat::InstallTerminationHandler(CountRequest)) _exit(2);
    if (!ThreadsAre(before + 1)) _exit(3);
    std::raise(SIGTERM);
    for (int i = 0; i < 500 && g_requests == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    if (g_requests != 1) _exit(4);
    compat::RemoveTerminationHandler();
    if (!ThreadsAre(before)) _exit(5);
    struct sigaction now{};
    if (::sigaction(SIGTERM, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) _exit(6);
    // Removal is final: installing again starts no second watcher.
    compat::InstallTerminationHandler(CountRequest);
    compat::RemoveTerminationHandler();
    if (!ThreadsAre(before)) _exit(7);
    std::raise(SIGTERM);
    _exit(8);
}

std::atomic<int> g_hangups{0};

void CountHangup() { ++g_hangups; }

//! In the child: SIGHUP reaches the hang-up handler, not the termination
//! one, and never ends the process, before or after the removal.
[[noreturn]] void HangupsDoNotEnd()
{
    if (!compat::InstallTerminationHandler(CountRequest, CountHangup)) _exit(2);
    std::raise(SIGHUP);
    std::raise(SIGHUP);
    for (int i = 0; i < 500 && g_hangups < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    if (g_hangups != 2) _exit(3);
    if (g_requests != 0) _exit(4);
    compat::RemoveTerminationHandler();
    std::raise(SIGHUP);
    _exit(g_hangups == 2 ? 0 : 5);
}

} // namespace

TEST(TerminationHandler, HangupCallsItsOwnHandlerAndNeverEndsTheProcess)
{
    EXPECT_EXIT(HangupsDoNotEnd(), ::testing::ExitedWithCode(0), "");
}

TEST(TerminationHandler, RemovingEndsTheWatcherAndRestoresTheDefaultAction)
{
    EXPECT_EXIT(InstallSignalRemove(), ::testing::KilledBySignal(SIGTERM), "");
}
