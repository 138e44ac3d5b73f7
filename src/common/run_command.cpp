#include <common/run_command.h>

#include <tinyformat/tinyformat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

/** A started child; killed and reaped when left before it was waited for. */
class Child
{
public:
    explicit Child(pid_t pid) : m_pid{pid} {}
    ~Child()
    {
        if (m_pid <= 0) return;
        // The whole group: programs the child started hold the pipes too.
        kill(-m_pid, SIGKILL);
        int status;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    //! The exit code, or nothing once deadline passed (the child still runs).
    std::optional<int> Wait(std::chrono::steady_clock::time_point deadline)
    {
        // Readable once the child has ended: its outputs close just before
        // that, so the first look usually comes too early. Without one
        // (older kernels) short sleeps do.
        const OwnedDescriptor ended{static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0))};
        int status{0};
        while (true) {
            const pid_t done{waitpid(m_pid, &status, WNOHANG)};
            if (done == m_pid) break;
            if (done < 0 && errno != EINTR) RaiseSystemError("waitpid", errno);
            const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now())};
            if (left.count() <= 0) return std::nullopt;
            if (ended.fd >= 0) {
                pollfd poll_ended{ended.fd, POLLIN, 0};
                poll(&poll_ended, 1, static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)));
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

pid_t Spawn(const std::vector<std::string>& args, Pipe& in, Pipe& out, Pipe& err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
    // Descriptors the node opened without close-on-exec (databases, sockets)
    // are none of the signer's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Its own process group, so that a timeout ends what it started as well.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid{-1};
    const int result{posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)};
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) RaiseSystemError("posix_spawnp failed for " + args[0], result);
    return pid;
}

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
 *  blocking on one stream while the other fills; false once the deadline passed. */
bool Exchange(Pipe& in, Pipe& out, Pipe& err, const std::string& input, std::string& out_text, std::string& err_text,
              std::chrono::steady_clock::time_point deadline)
{
    size_t written{0};
    if (input.empty()) in.CloseEnd(1);
    if (in.fds[1] >= 0) fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
    std::array<char, 8192> buffer;
    while (out.fds[0] >= 0 || err.fds[0] >= 0 || in.fds[1] >= 0) {
        std::array<pollfd, 3> polls{{{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}, {in.fds[1], POLLOUT, 0}}};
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
    const auto deadline{std::chrono::steady_clock::now() + timeout};
    Pipe in, out, err;
    Child child{Spawn(args, in, out, err)};
    in.CloseEnd(0);
    out.CloseEnd(1);
    err.CloseEnd(1);

    std::string out_text, err_text;
    const std::string command{Join(args)};
    std::optional<int> code;
    if (Exchange(in, out, err, str_std_in, out_text, err_text, deadline)) code = child.Wait(deadline);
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
