#ifndef QUENDAL_TEST_UTIL_LOG_TO_STDERR_H
#define QUENDAL_TEST_UTIL_LOG_TO_STDERR_H

#include <logging/logging.h>
#include <util/fs.h>

#include <cstdlib>

#include <fcntl.h>

/** Starts the process-wide logger writing to standard error, without
 *  timestamps. The logger starts once per process, so call it only in a
 *  death-test child (threadsafe style), where a death test's regular
 *  expression can then match the lines. */
inline void StartLoggingToStderr()
{
    // The logger reopens the stream in append mode; make the original
    // descriptor append too, or the two overwrite each other in a file.
    fcntl(2, F_SETFL, fcntl(2, F_GETFL) | O_APPEND);
    QDLog::Logger& logger = LoggerInstance();
    logger.m_print_to_file = true;
    logger.m_log_timestamps = false;
    logger.m_file_path = fs::PathFromUtf8("/dev/stderr");
    if (!logger.StartLogging()) std::_Exit(3);
}

#endif // QUENDAL_TEST_UTIL_LOG_TO_STDERR_H
