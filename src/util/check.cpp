/*
 * Builds the two failure reports behind the check macros: one goes to standard error before the
 * process aborts, the other becomes the text of an exception that a caller can catch.
 */
#include <util/check.h>

#include <common/clientversion.h>
#include <tinyformat/tinyformat.h>

#include <cstdlib>

#include <unistd.h>

void ReportAssertionFailure(const std::source_location& loc, std::string_view expr)
{
    const std::string expr_text{expr};
    const std::string report = tinyformat::format("%s:%s %s: Assertion `%s' failed.\n",
                                                  loc.file_name(), loc.line(), loc.function_name(), expr_text);
    // One write, so concurrent writers cannot split the report.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, report.data(), report.size());
    // Runs whether or not the write succeeded, so the function never returns.
    std::abort();
}

std::string FormatInternalBugReport(std::string_view msg, const std::source_location& loc)
{
    // loc is the place of the failed check, so callers must pass it on rather than take their own.
    return tinyformat::format("Internal bug detected: %s\n%s:%d (%s)\n%s %s\nPlease report this issue here: %s\n",
                              msg, loc.file_name(), loc.line(), loc.function_name(),
                              CLIENT_PRODUCT_NAME, FullVersionString(), CLIENT_BUGREPORT);
}

NonFatalCheckError::NonFatalCheckError(std::string_view msg, const std::source_location& loc)
    : std::runtime_error{FormatInternalBugReport(msg, loc)}
{
}
