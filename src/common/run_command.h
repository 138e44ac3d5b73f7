#ifndef QUENDAL_COMMON_RUN_COMMAND_H
#define QUENDAL_COMMON_RUN_COMMAND_H

// Runs a program as a child process with its three standard streams on
// pipes and no other descriptor of this process, without a shell, and reads
// its answer as JSON. Any thread may call it, one child process per call;
// the runs share only the stop that ends them all.

#include <univalue/univalue.h>

#include <chrono>
#include <string>
#include <vector>

//! How long a child may take before it is killed.
inline constexpr std::chrono::milliseconds DEFAULT_COMMAND_TIMEOUT{std::chrono::seconds{60}};

/** Starts the program args[0] (searched on PATH) with args[1..] exactly as
 *  given, writes str_std_in to its input and closes it, reads both outputs to
 *  their end and waits for it. Returns the first output line parsed as JSON;
 *  the null value for empty args without starting anything. Throws
 *  std::runtime_error "RunCommandParseJSON error: process(<args>) returned
 *  <code>: <first error line>\n" for a non-zero exit, "Unable to parse JSON:
 *  <line>" for other output, "RunCommandParseJSON error: process(<args>)
 *  timed out" once timeout passed (the child is then killed),
 *  "RunCommandParseJSON error: process(<args>) ended by the shutdown" after
 *  InterruptRunCommands, and an error naming the failed call when the
 *  process cannot be run. */
UniValue RunCommandParseJSON(const std::vector<std::string>& args, const std::string& str_std_in = "",
                             std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT);

/** Ends the process group of every running RunCommandParseJSON call at once,
 *  and makes later calls fail without starting anything: a shutdown does not
 *  wait for a device that never answers. Safe from any thread, not from a
 *  signal handler. */
void InterruptRunCommands();

/** Lets calls run again after InterruptRunCommands; for tests, which stop
 *  and go on in one process. */
void ResetRunCommandsInterrupt();

#endif // QUENDAL_COMMON_RUN_COMMAND_H
