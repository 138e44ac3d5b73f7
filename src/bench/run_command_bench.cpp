/*
 * Measures what it costs to run a short external command and parse its JSON answer, next to the
 * bare cost of starting and reaping the same command. Both benchmarks use one argument list, so
 * the gap between them is the runner's own work. They report real time, because waiting for a
 * child uses hardly any processor time of this process.
 */
#include <common/run_command.h>

#include <univalue/univalue.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// A program that prints "{}", as a signer's shortest answer.
const std::vector<std::string> ECHO_ARGS{"echo", "{}"};

void RunCommandParseJSONEcho(benchmark::State& state)
{
    for (auto _ : state) {
        const UniValue result{RunCommandParseJSON(ECHO_ARGS)};
        if (!result.is_object()) state.SkipWithError("echo gave no object");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same program started and waited for with nothing read: the floor for the runner.
void PosixSpawnWaitEcho(benchmark::State& state)
{
    std::vector<char*> argv;
    for (const std::string& arg : ECHO_ARGS) argv.push_back(const_cast<char*>(arg.c_str()));
    // The spawn call finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's output to the null device; the same actions serve every spawn and are
    // destroyed after the loop.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("posix_spawnp failed");
            break;
        }
        int status;
        // Reaps the child, which would otherwise stay as a zombie after each round.
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(RunCommandParseJSONEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PosixSpawnWaitEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();
