#ifndef QUENDAL_COMMON_SYSTEM_H
#define QUENDAL_COMMON_SYSTEM_H

#include <util/expected.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/** Number of logical processors the system reports; 0 when it cannot tell. */
uint32_t LogicalProcessorCount();

/** Total physical memory in bytes; empty when the query fails. */
std::optional<uint64_t> GetTotalSystemMemory();

/** Time since the process started, on the monotonic clock. */
std::chrono::nanoseconds ProcessUptime();

/** Starts the socket library. Sockets need no start-up here, so this always succeeds. */
bool StartWinsock();

/** Makes the console pass UTF-8 through unchanged; text is UTF-8 here already. */
void SetupConsoleUtf8();

/** Runs command (UTF-8) through the system shell and waits for it; a non-zero
 *  result is logged. The command holds the standard streams of this process
 *  and none of its other descriptors. An empty command does nothing. Raises std::range_error
 *  ("bad conversion") for text that is not valid UTF-8, without running it. */
void runCommand(const std::string& command);

/** runCommand for a thread of its own: errors, including text that cannot be
 *  converted, are logged and never end the process. */
void RunCommandLogged(const std::string& command);

/** Runs command on a new detached thread. Errors, including text that cannot
 *  be converted, are logged there and never end the process. */
void StartDetachedCommand(std::string command);

/** Starts command as runCommand would and returns once it runs; a detached
 *  thread waits for it, logs a non-zero result, then calls exited. A command
 *  that cannot be started is logged and exited called at once. */
void StartWatchedCommand(const std::string& command, const std::function<void()>& exited);

/** value as one shell word: in single quotes, each quote written as '\''. */
std::string ShellQuote(std::string_view value);

/** The words a POSIX shell makes of line: quotes removed, a backslash taking
 *  the next character (in double quotes only before " \\ $ `). An unquoted
 *  character that would make the shell do more than run one command, or an
 *  unclosed quote, is the error; a whole word <placeholder> is kept as a word. */
util::Expected<std::vector<std::string>, std::string> SplitShellWords(std::string_view line);

/** Replaces every placeholder (such as "%s") in command, literally, by value
 *  shell-quoted, so that an outside value cannot change what the command does. */
void FillCommandPlaceholder(std::string& command, std::string_view placeholder, std::string_view value);

#endif // QUENDAL_COMMON_SYSTEM_H
