#ifndef QUENDAL_COMPAT_TERMINATION_H
#define QUENDAL_COMPAT_TERMINATION_H

// Termination requests from the terminal or the system (SIGINT, SIGTERM)
// and the ignoring of SIGPIPE, the stand-ins for console control events.

namespace compat {

//! Called on the watcher thread for each SIGINT or SIGTERM; false when the
//! request could not be passed on, after which the signal's default action
//! ends the process.
using TerminationHandler = bool (*)();

//! Ignores SIGPIPE, so that a write to a closed socket or pipe fails with an
//! error instead of ending the process, and routes SIGINT and SIGTERM to
//! `handler`. The signal handler itself only writes the signal number to a
//! pipe; a watcher thread reads it and calls `handler`. Installs
//! once per process: later calls change nothing and return true. False when
//! the pipe, the thread or the handlers cannot be set up.
bool InstallTerminationHandler(TerminationHandler handler);

//! Gives SIGINT and SIGTERM their default actions again and ends and joins
//! the watcher thread, so that no thread is left behind by a program that
//! returns from its main function. SIGPIPE stays ignored. Final: a later
//! install changes nothing. Does nothing when no handler was installed.
void RemoveTerminationHandler();

} // namespace compat

#endif // QUENDAL_COMPAT_TERMINATION_H
