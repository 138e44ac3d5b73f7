#ifndef QUENDAL_LOGGING_REOPEN_H
#define QUENDAL_LOGGING_REOPEN_H

// Reopening the log file after a log rotation moved it away.

#include <logging/logging.h>

namespace QDLog {

//! Opens `logger`'s file afresh, as logging opens it at start-up (a FIFO, a
//! directory or a device is refused without waiting), and writes on in what
//! is there now. Does nothing before logging starts or without file output.
//! False with errno when it cannot be opened; the file open so far then stays
//! in use. Any thread.
bool ReopenLogFile(Logger& logger);

} // namespace QDLog

#endif // QUENDAL_LOGGING_REOPEN_H
