#ifndef QUENDAL_UTIL_CHECK_H
#define QUENDAL_UTIL_CHECK_H

// Internal invariants. The checks stay active in shipped programs; they guard
// against programming errors only, never against outside input.

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

/** Writes "file:line function: Assertion `expr' failed." to standard error in
 *  one write and aborts the process: no clean-up, no log line. */
[[noreturn]] void ReportAssertionFailure(const std::source_location& loc, std::string_view expr);

namespace util::detail {
template <typename T>
constexpr T&& AssertCheck(T&& val, const std::source_location& loc, std::string_view expr)
{
    if (!val) ReportAssertionFailure(loc, expr);
    return std::forward<T>(val);
}
} // namespace util::detail

/** Ends the process when val tests false; otherwise yields val itself. */
#define Assert(val) ::util::detail::AssertCheck((val), std::source_location::current(), #val)

/** The same check as Assert, for a condition the code assumes. */
#define Assume(val) ::util::detail::AssertCheck((val), std::source_location::current(), #val)

/** The "Internal bug detected" report for msg at loc, four lines. */
std::string FormatInternalBugReport(std::string_view msg, const std::source_location& loc);

/** An impossible state reported to the caller instead of ending the process. */
class NonFatalCheckError : public std::runtime_error
{
public:
    NonFatalCheckError(std::string_view msg, const std::source_location& loc);
};

/** Returns val itself when it tests true (non-null pointer, engaged optional,
 *  true flag); otherwise throws NonFatalCheckError naming expr and loc. Logs nothing. */
template <typename T>
T&& CheckNonFatalOrThrow(T&& val, std::string_view expr, const std::source_location& loc)
{
    if (!val) throw NonFatalCheckError(expr, loc);
    return std::forward<T>(val);
}

#define CHECK_NONFATAL(val) CheckNonFatalOrThrow((val), #val, std::source_location::current())

#endif // QUENDAL_UTIL_CHECK_H
