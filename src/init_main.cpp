#include <init_main.h>

#include <chain.h>
#include <common/args.h>
#include <common/system.h>
#include <logging/logging.h>
#include <node/interface_ui.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

//! Set once this process has written its pid file, so that only its own is removed.
bool g_pid_file_created{false};

} // namespace

fs::path PidFilePath(const ArgsManager& args)
{
    return ResolveDataDirPath(args, args.PathOption("-pid", fs::path{QUENDAL_PID_FILENAME}));
}

bool WritePidFile(const ArgsManager& args)
{
    if (args.IsOptionNegated("-pid")) return true;
    const fs::path path{PidFilePath(args)};
    FILE* file{std::fopen(fs::PathToUtf8(path).c_str(), "w")};
    if (!file) {
        const int err{errno};
        return NodeUiSignals::InitError(FormatBilingual(TranslatableText{"Unable to create the PID file '%s': %s"},
                                                        fs::PathToUtf8(path), ErrnoMessage(err)));
    }
    std::fprintf(file, "%d\n", static_cast<int>(getpid()));
    const bool written{std::ferror(file) == 0};
    const int close_result{std::fclose(file)};
    if (!written || close_result != 0) {
        const int err{errno};
        return NodeUiSignals::InitError(FormatBilingual(TranslatableText{"Unable to create the PID file '%s': %s"},
                                                        fs::PathToUtf8(path), ErrnoMessage(err)));
    }
    g_pid_file_created = true;
    return true;
}

void RemovePidFile(const ArgsManager& args)
{
    if (!g_pid_file_created) return;
    const fs::path path{PidFilePath(args)};
    std::error_code ec;
    if (fs::remove(path, ec)) return;
    LogWarning("Unable to remove PID file (%s): %s", fs::PathToUtf8(path), ec ? ec.message() : "File does not exist");
}

void RunStartupNotifyCommand(const ArgsManager& args)
{
    std::string command{args.StringOptionOr("-startupnotify", "")};
    if (!command.empty()) StartDetachedCommand(std::move(command));
}

void RunShutdownNotifyCommands(const ArgsManager& args)
{
    std::vector<std::thread> threads;
    for (const std::string& command : args.OptionValues("-shutdownnotify")) {
        threads.emplace_back(RunCommandLogged, command);
    }
    for (std::thread& t : threads) t.join();
}

void BlockNotifyCommand(const std::string& command, SynchronizationState state, const CBlockIndex& tip)
{
    if (state != SynchronizationState::POST_INIT) return;
    // The hash is hexadecimal digits only, so it goes into the user's command
    // as it is, wherever the user put "%s" (quoted or not).
    const std::string hash{tip.GetBlockHash().ToHexString()};
    std::string filled;
    size_t pos{0};
    for (size_t found; (found = command.find("%s", pos)) != std::string::npos; pos = found + 2) {
        filled.append(command, pos, found - pos);
        filled += hash;
    }
    filled.append(command, pos);
    StartDetachedCommand(std::move(filled));
}
