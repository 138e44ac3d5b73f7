#include <common/run_command.h>

#include <common/spawn.h>

#include <tinyformat/tinyformat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void RaiseSystemError(const std::string& call, int error)
{
    throw std::runtime_error(call + ": " + std::strerror(error));
}

/** A pipe whose ends close with it. */
struct Pipe {
    std::array<int, 2> fds{-1, -1};

    Pipe()
    {
        if (pipe2(fds.data(), O_CLOEXEC) != 0) RaiseSystemError("pipe", errno);
    }
    ~Pipe()
    {
        CloseEnd(0);
        CloseEnd(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void CloseEnd(int i)
    {
        if (fds[i] >= 0) close(fds[i]);
        fds[i] = -1;
    }
};

/** A descriptor that closes with it. */
struct OwnedDescriptor {
    int fd;
    explicit OwnedDescriptor(int descriptor) : fd{descriptor} {}
    ~OwnedDescriptor()
    {
        if (fd >= 0) close(fd);
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
};

/** The children of the calls that run now, and the stop that ends them. */
class RunningCommands
{
public:
    RunningCommands()
    {
        // Without the pipe a stop still ends the children; their calls then
        // learn of it from their closed outputs.
        if (pipe2(m_wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) m_wake = {-1, -1};
    }

    //! Starts args as the leader of a group of its own; -1 once stopped.
    pid_t Start(const std::vector<std::string>& args, const SpawnOptions& options)
    {
        std::lock_guard lock{m_mutex};
        if (m_stopped) return -1;
        const pid_t pid{SpawnProcess(args, options)};
        m_groups.insert(pid);
        return pid;
    }

    /** waitpid for a registered child, with the registry held so that a stop
     *  never signals a group whose leader was reaped and whose id may be reused. */
    pid_t Reap(pid_t pid, int& status, int options)
    {
        std::lock_guard lock{m_mutex};
        const pid_t done{waitpid(pid, &status, options)};
        if (done == pid || (done < 0 && errno != EINTR)) m_groups.erase(pid);
        return done;
    }

    //! Kills the group; it is no longer signalled by a stop, and is reaped next.
    void Kill(pid_t pid)
    {
        std::lock_guard lock{m_mutex};
        kill(-pid, SIGKILL);
        m_groups.erase(pid);
    }

    void Stop()
    {
        std::lock_guard lock{m_mutex};
        m_stopped = true;
        for (const pid_t group : m_groups) kill(-group, SIGKILL);
        if (m_wake[1] >= 0 && write(m_wake[1], "x", 1) < 0) {
            // Already readable: a byte from an earlier stop is still there.
        }
    }

    void Reset()
    {
        std::lock_guard lock{m_mutex};
        m_stopped = false;
        char byte;
        while (m_wake[0] >= 0 && read(m_wake[0], &byte, 1) > 0) {
        }
    }

    bool Stopped()
    {
        std::lock_guard lock{m_mutex};
        return m_stopped;
    }

    //! Readable once stopped; -1 when there is none.
    int WakeDescriptor() const { return m_wake[0]; }

private:
    std::mutex m_mutex;
    bool m_stopped{false};
    std::set<pid_t> m_groups;
    std::array<int, 2> m_wake{-1, -1};
};

RunningCommands& Running()
{
    static RunningCommands running;
    return running;
}

/** A started child; killed and reaped when left before it was waited for. */
class Child
{
public:
    explicit Child(pid_t pid) : m_pid{pid} {}
    ~Child()
    {
        if (m_pid <= 0) return;
        // The whole group: programs the child started hold the pipes too.
        Running().Kill(m_pid);
        int status;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    //! The exit code, or nothing once deadline passed or a stop came (the
    //! child may still run).
    std::optional<int> Wait(std::chrono::steady_clock::time_point deadline)
    {
        // Readable once the child has ended: its outputs close just before
        // that, so the first look usually comes too early. Without one
        // (older kernels) short sleeps do.
        const OwnedDescriptor ended{static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0))};
        int status{0};
        while (true) {
            const pid_t done{Running().Reap(m_pid, status, WNOHANG)};
            if (done == m_pid) break;
            if (done < 0 && errno != EINTR) RaiseSystemError("waitpid", errno);
            if (Running().Stopped()) return std::nullopt;
            const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now())};
            if (left.count() <= 0) return std::nullopt;
            if (ended.fd >= 0) {
                std::array<pollfd, 2> polls{{{ended.fd, POLLIN, 0}, {Running().WakeDescriptor(), POLLIN, 0}}};
                poll(polls.data(), polls.size(), static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds{5});
            }
        }
        m_pid = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }

private:
    pid_t m_pid;
};

/** write() without SIGPIPE for a closed reader: the signal is blocked on this
 *  thread meanwhile, and one it raised is taken off the queue. */
ssize_t WriteWithoutSignal(int fd, const char* data, size_t size)
{
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const ssize_t n{write(fd, data, size)};
    const int error{errno};
    if (n < 0 && error == EPIPE) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

/** Writes input, then reads both outputs until they end, all without
 *  blocking on one stream while the other fills; false once the deadline
 *  passed or a stop came. */
bool Exchange(Pipe& in, Pipe& out, Pipe& err, const std::string& input, std::string& out_text, std::string& err_text,
              std::chrono::steady_clock::time_point deadline)
{
    size_t written{0};
    if (input.empty()) in.CloseEnd(1);
    if (in.fds[1] >= 0) fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
    std::array<char, 8192> buffer;
    while (out.fds[0] >= 0 || err.fds[0] >= 0 || in.fds[1] >= 0) {
        std::array<pollfd, 4> polls{{{out.fds[0], POLLIN, 0},
                                     {err.fds[0], POLLIN, 0},
                                     {in.fds[1], POLLOUT, 0},
                                     {Running().WakeDescriptor(), POLLIN, 0}}};
        if (Running().Stopped()) return false;
        const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now())};
        if (left.count() <= 0) return false;
        const int ready{poll(polls.data(), polls.size(), static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)))};
        if (ready < 0) {
            if (errno == EINTR) continue;
            RaiseSystemError("poll", errno);
        }
        for (int i = 0; i < 2; ++i) {
            if (polls[i].fd < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Pipe& pipe{i == 0 ? out : err};
            const ssize_t n{read(pipe.fds[0], buffer.data(), buffer.size())};
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                pipe.CloseEnd(0);
            } else {
                (i == 0 ? out_text : err_text).append(buffer.data(), static_cast<size_t>(n));
            }
        }
        if (polls[2].fd >= 0 && (polls[2].revents & (POLLOUT | POLLHUP | POLLERR))) {
            const ssize_t n{WriteWithoutSignal(in.fds[1], input.data() + written, input.size() - written)};
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // A child that does not read its input is no error of ours.
                if (errno != EPIPE) RaiseSystemError("write", errno);
                in.CloseEnd(1);
            } else if (n > 0) {
                written += static_cast<size_t>(n);
                if (written == input.size()) in.CloseEnd(1);
            }
        }
    }
    return true;
}

std::string Join(const std::vector<std::string>& words)
{
    std::string joined;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += words[i];
    }
    return joined;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

} // namespace

UniValue RunCommandParseJSON(const std::vector<std::string>& args, const std::string& str_std_in,
                             std::chrono::milliseconds timeout)
{
    if (args.empty()) return {};
    const std::string command{Join(args)};
    const std::string stopped{strprintf("RunCommandParseJSON error: process(%s) ended by the shutdown", command)};
    const auto deadline{std::chrono::steady_clock::now() + timeout};
    Pipe in, out, err;
    const pid_t pid{Running().Start(args, {.stdio{in.fds[0], out.fds[1], err.fds[1]}, .own_group = true})};
    if (pid < 0) throw std::runtime_error(stopped);
    Child child{pid};
    in.CloseEnd(0);
    out.CloseEnd(1);
    err.CloseEnd(1);

    std::string out_text, err_text;
    std::optional<int> code;
    if (Exchange(in, out, err, str_std_in, out_text, err_text, deadline)) code = child.Wait(deadline);
    // The stop's kill may show as the child's death before the stop is seen.
    if ((!code || *code != 0) && Running().Stopped()) throw std::runtime_error(stopped);
    if (!code) throw std::runtime_error(strprintf("RunCommandParseJSON error: process(%s) timed out", command));
    if (*code != 0) {
        throw std::runtime_error(
            strprintf("RunCommandParseJSON error: process(%s) returned %d: %s\n", command, *code, FirstLine(err_text)));
    }
    const std::string line{FirstLine(out_text)};
    UniValue result;
    if (!result.parse_json(line)) throw std::runtime_error("Unable to parse JSON: " + line);
    return result;
}

void InterruptRunCommands() { Running().Stop(); }

void ResetRunCommandsInterrupt() { Running().Reset(); }
