#ifndef QUENDAL_UTIL_EXCEPTION_H
#define QUENDAL_UTIL_EXCEPTION_H

#include <exception>
#include <string>
#include <string_view>

/** The report of an exception that reached thread_name's top: its type,
 *  message, program path and thread, or, for pex null (an exception of
 *  unknown type), the program path and thread only. */
std::string DescribeException(const std::exception* pex, std::string_view thread_name);

/** Logs the report as a warning and writes it to standard error; returns,
 *  the caller decides whether to go on. */
void PrintExceptionContinue(const std::exception* pex, std::string_view thread_name);

#endif // QUENDAL_UTIL_EXCEPTION_H
