#ifndef QUENDAL_UTIL_SOURCE_LOCATION_H
#define QUENDAL_UTIL_SOURCE_LOCATION_H

#include <cstdint>
#include <source_location>
#include <string_view>

/** The place of a call: plain function name, line, column, file and full
 *  function signature. Built at the call site; all texts are static and the
 *  record owns nothing. */
class SourceLocation
{
public:
    /** func is the caller's plain function name (__func__); loc is the
     *  compiler's record of the call. */
    constexpr SourceLocation(const char* func, const std::source_location& loc = std::source_location::current())
        : m_func{func}, m_line{loc.line()}, m_column{loc.column()}, m_file{loc.file_name()}, m_signature{loc.function_name()}
    {
    }

    constexpr std::string_view function_name_short() const { return m_func; }
    constexpr uint32_t line() const { return m_line; }
    constexpr uint32_t column() const { return m_column; }
    constexpr const char* file_name() const { return m_file; }
    /** The full signature of the calling function. */
    constexpr const char* function_name() const { return m_signature; }

private:
    std::string_view m_func;
    uint32_t m_line;
    uint32_t m_column;
    const char* m_file;
    const char* m_signature;
};

/** The SourceLocation of the place where it is written. */
#define QUENDAL_SOURCE_LOCATION() ::SourceLocation(__func__, std::source_location::current())

#endif // QUENDAL_UTIL_SOURCE_LOCATION_H
