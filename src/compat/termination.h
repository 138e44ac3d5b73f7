#ifndef QUENDAL_COMPAT_TERMINATION_H
#define QUENDAL_COMPAT_TERMINATION_H

// Termination requests from the terminal or the system (SIGINT, SIGTERM),
// the hang-up that asks a daemon to reopen its log (SIGHUP) and the ignoring
// of SIGPIPE, the stand-ins for console control events.

namespace compat {

//! Called on the watcher thread for each SIGINT or SIGTERM; false when the
//! request could not be passed on, after which the signal's default action
//! ends the process.
using TerminationHandler = bool (*)();

//! Called on the watcher thread for each SIGHUP.
using HangupHandler = void (*)();

//! Ignores SIGPIPE, so that a write to a closed socket or pipe fails with an
//! error instead of ending the process, and routes SIGINT and SIGTERM to
//! `handler` and SIGHUP to `hangup` (ignored when null), so that neither a
//! closed terminal nor a log rotation ends the process without its clean
//! shutdown. The signal handler itself only writes the signal number to a
//! pipe; a watcher thread reads it and calls the handler. Installs once per
//! process: later calls change nothing and return true. False when the pipe,
//! the thread or the handlers cannot be set up.
bool InstallTerminationHandler(TerminationHandler handler, HangupHandler hangup = nullptr);

//! Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, for a program to
//! call before anything else runs: a signal that comes before the handlers
//! then waits for them instead of ending the process by its default action.
//! InstallTerminationHandler unblocks them in its caller's thread.
void HoldTerminationSignals();

//! Gives SIGINT and SIGTERM their default actions again and ends and joins
//! the watcher thread, so that no thread is left behind by a program that
//! returns from its main function. SIGPIPE and SIGHUP are ignored from then
//! on. Final: a later
//! install changes nothing. Does nothing when no handler was installed.
void RemoveTerminationHandler();

} // namespace compat

#endif // QUENDAL_COMPAT_TERMINATION_H
