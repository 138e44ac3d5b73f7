#include <common/spawn.h>

#include <cstring>
#include <stdexcept>

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace {

/** Signals whose ignored state would pass through exec: a command that
 *  cannot be ended or that never learns of a closed pipe is not what its
 *  author wrote. */
sigset_t SignalsToDefault()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

} // namespace

pid_t SpawnProcess(const std::vector<std::string>& args, const SpawnOptions& options)
{
    // The work between fork and exec is the C library's own, which keeps it
    // to calls that are safe there; nothing of ours runs in the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target) {
        const int source{options.stdio[target]};
        if (source >= 0) posix_spawn_file_actions_adddup2(&actions, source, target);
    }
    // Sockets, databases and pipes of this process are none of the child's
    // business, and one it keeps would hold a port or a peer for its life.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags{POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF};
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    const sigset_t to_default{SignalsToDefault()};
    posix_spawnattr_setsigdefault(&attributes, &to_default);
    if (options.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid{-1};
    const int result{posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)};
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::runtime_error("posix_spawnp failed for " + args[0] + ": " + std::strerror(result));
    return pid;
}
