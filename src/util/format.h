#ifndef QUENDAL_UTIL_FORMAT_H
#define QUENDAL_UTIL_FORMAT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {
namespace detail {

constexpr bool IsFormatDigit(char c) { return c >= '0' && c <= '9'; }

constexpr int ReadFormatNumber(const char*& c)
{
    long long n = 0;
    while (IsFormatDigit(*c)) {
        if (n < 0x7fffffff) n = n * 10 + (*c - '0');
        ++c;
    }
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

/** Walks a format text the way the formatting engine does, consuming
 *  arguments only, and returns the engine's error message for a text that
 *  cannot be used with num_args arguments, or nullptr when it can. Type
 *  errors ('*' fed by a text) are left to run time. */
constexpr const char* FormatSpecifierError(const char* fmt, int num_args)
{
    bool positional = false;
    int index = 0;
    const char* c = fmt;
    // '*' in a width or precision: returns an error or nullptr.
    auto star = [&](const char*& p) -> const char* {
        ++p;
        if (positional) {
            const int m = ReadFormatNumber(p);
            if (*p != '$') return "tinyformat: Non-positional argument used after a positional one";
            if (m < 1 || m > num_args) return "tinyformat: Positional argument out of range";
            ++p;
        } else {
            if (index >= num_args) return "tinyformat: Not enough arguments to read variable width or precision";
            ++index;
        }
        return nullptr;
    };
    for (;;) {
        while (*c != '\0') {
            if (*c == '%') {
                if (c[1] != '%') break;
                c += 2;
                continue;
            }
            ++c;
        }
        if (*c == '\0') {
            if (!positional && index < num_args) return "tinyformat: Not enough conversion specifiers in format string";
            return nullptr;
        }
        ++c;
        bool width_done = false;
        if (IsFormatDigit(*c)) {
            const char first = *c;
            const int n = ReadFormatNumber(c);
            if (*c == '$') {
                if (n < 1 || n > num_args) return "tinyformat: Positional argument out of range";
                index = n - 1;
                positional = true;
                ++c;
            } else if (positional) {
                return "tinyformat: Non-positional argument used after a positional one";
            } else if (first != '0' || n != 0) {
                width_done = true;
            }
        } else if (positional) {
            return "tinyformat: Non-positional argument used after a positional one";
        }
        if (!width_done) {
            while (*c == '#' || *c == '0' || *c == '-' || *c == ' ' || *c == '+') ++c;
            if (IsFormatDigit(*c)) {
                ReadFormatNumber(c);
            } else if (*c == '*') {
                if (const char* err = star(c)) return err;
            }
        }
        if (*c == '.') {
            ++c;
            if (IsFormatDigit(*c)) {
                ReadFormatNumber(c);
            } else if (*c == '*') {
                if (const char* err = star(c)) return err;
            }
        }
        while (*c == 'l' || *c == 'L' || *c == 'h' || *c == 'j' || *c == 't' || *c == 'z') ++c;
        if (*c == '\0') return "tinyformat: Conversion spec incorrectly terminated by end of string";
        if (*c == 'n') return "tinyformat: %n conversion spec not supported";
        ++c;
        if (index >= num_args) return "tinyformat: Too many conversion specifiers in format string";
        if (!positional) ++index;
    }
}

// Deliberately not constexpr: reaching it while a format text is checked at
// build time makes the build fail at the offending call.
void FormatTextDoesNotMatchArguments(const char* message);

} // namespace detail

/** The format text of the format and log entry points, for N arguments.
 *  A literal is checked against N when the program is built, so a format
 *  text that would fail at run time does not compile. Only the text is kept.
 *  Texts known only at run time (translations, tests of the engine's errors)
 *  come in through Unchecked and are checked when they are formatted. */
template <unsigned N>
struct ConstevalFormatString {
    const char* const fmt;

    consteval ConstevalFormatString(const char* str) : fmt{str}
    {
        if (const char* err = detail::FormatSpecifierError(str, N)) detail::FormatTextDoesNotMatchArguments(err);
    }

    static ConstevalFormatString Unchecked(const char* str) { return ConstevalFormatString{str, 0}; }

private:
    constexpr ConstevalFormatString(const char* str, int) : fmt{str} {}
};

} // namespace util

/** The items in order, each as "- " and the item, with sep between them. */
std::string JoinPrefixedItems(const std::vector<std::string>& items, const char* sep);

/** Decimal text of n, written with the classic locale. */
std::string Int64ToString(int64_t n);
std::string ToDecimalString(uint32_t n);

#endif // QUENDAL_UTIL_FORMAT_H
