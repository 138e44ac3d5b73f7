#include <compat/termination.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace compat {
namespace {

// Written once before the handlers are installed, read by the handler.
std::atomic<int> g_signal_pipe_write{-1};

// No signal has the number 0: this byte tells the watcher to end.
constexpr unsigned char STOP_WATCHING{0};

std::mutex g_watcher_mutex;
// Never destroyed: a program that does not remove the handler leaves the
// watcher running at exit, where destroying a joinable thread would abort.
std::thread& g_watcher{*new std::thread};

// Only async-signal-safe calls here: write and errno.
void OnTerminationSignal(int signo)
{
    const int saved_errno{errno};
    const unsigned char byte{static_cast<unsigned char>(signo)};
    const int fd{g_signal_pipe_write.load()};
    if (fd != -1) {
        [[maybe_unused]] const ssize_t written{::write(fd, &byte, 1)};
    }
    errno = saved_errno;
}

void WatchSignals(int read_fd, TerminationHandler handler, HangupHandler hangup)
{
    for (;;) {
        unsigned char byte{0};
        const ssize_t got{::read(read_fd, &byte, 1)};
        if (got == 1 && byte == STOP_WATCHING) {
            ::close(read_fd);
            return;
        }
        if (got == 1 && byte == SIGHUP) {
            if (hangup) hangup();
        } else if (got == 1) {
            if (!handler()) {
                // The default action of the signal ends the process.
                std::signal(byte, SIG_DFL);
                std::raise(byte);
            }
        } else if (got == 0 || errno != EINTR) {
            return;
        }
    }
}

sigset_t TerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

bool Install(TerminationHandler handler, HangupHandler hangup)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    g_signal_pipe_write.store(fds[1]);
    try {
        std::lock_guard lock{g_watcher_mutex};
        g_watcher = std::thread{WatchSignals, fds[0], handler, hangup};
    } catch (const std::system_error&) {
        return false;
    }
    struct sigaction action{};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0 ||
        ::sigaction(SIGHUP, &action, nullptr) != 0 || ::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        return false;
    }
    // Signals held since the start reach the handler now.
    const sigset_t held{TerminationSignals()};
    return ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr) == 0;
}

std::once_flag g_install_once;

} // namespace

bool InstallTerminationHandler(TerminationHandler handler, HangupHandler hangup)
{
    static bool installed{false};
    std::call_once(g_install_once, [&] { installed = Install(handler, hangup); });
    return installed;
}

void HoldTerminationSignals()
{
    const sigset_t held{TerminationSignals()};
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

void RemoveTerminationHandler()
{
    // Also keeps a later install from starting a second watcher.
    std::call_once(g_install_once, [] {});
    std::lock_guard lock{g_watcher_mutex};
    if (!g_watcher.joinable()) return;
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A hang-up while the program finishes must not cut what is left of it.
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &action, nullptr);
    // The write end stays open: a handler that is still running may write to it.
    const unsigned char stop{STOP_WATCHING};
    while (::write(g_signal_pipe_write.load(), &stop, 1) != 1 && errno == EINTR) {
    }
    g_watcher.join();
}

} // namespace compat
