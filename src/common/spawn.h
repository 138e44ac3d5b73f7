#ifndef QUENDAL_COMMON_SPAWN_H
#define QUENDAL_COMMON_SPAWN_H

// The one way this program starts another: the child gets its three standard
// streams and nothing else of ours (no other descriptor, blocked signal or
// ignored signal). Any thread may call it.

#include <array>
#include <string>
#include <vector>

#include <sys/types.h>

struct SpawnOptions {
    //! Descriptors that become the child's standard input, output and error;
    //! -1 leaves this process's own stream in place.
    std::array<int, 3> stdio{-1, -1, -1};
    //! Whether the child leads a process group of its own, so that ending the
    //! group ends what it started as well.
    bool own_group{false};
};

/** Starts args[0] (searched on PATH unless it holds a slash; args must not be
 *  empty) with args[1..] exactly as given, and returns its process id; the
 *  caller reaps it. Every descriptor of this process other than the three
 *  standard streams is closed in the child before the program runs, whatever
 *  its flags, and the child starts with no signal blocked or ignored. Throws
 *  std::runtime_error "posix_spawnp failed for <program>: <reason>" when the
 *  program cannot be started. */
pid_t SpawnProcess(const std::vector<std::string>& args, const SpawnOptions& options = {});

#endif // QUENDAL_COMMON_SPAWN_H
