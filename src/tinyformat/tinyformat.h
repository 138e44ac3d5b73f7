#ifndef QUENDAL_TINYFORMAT_TINYFORMAT_H
#define QUENDAL_TINYFORMAT_TINYFORMAT_H

// Type-safe printf-style formatting. Every argument prints itself through
// its own stream output; the conversion character and flags only set the
// stream's formatting state, so no format text can make the engine read an
// argument as another type. Thread-safe: no state is kept between calls.

#include <util/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tinyformat {

/** Raised on every misuse of the format language; the message is one of a
 *  fixed set, each starting with "tinyformat: ". */
class format_error : public std::runtime_error
{
public:
    explicit format_error(const std::string& what) : std::runtime_error(what) {}
};

namespace detail {

template <typename T>
inline constexpr bool is_char_type_v = std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

// Integers, floating point and bool: printable as a character under %c.
template <typename T>
inline constexpr bool is_numeric_v = std::is_arithmetic_v<T> && !is_char_type_v<T>;

template <typename T>
inline constexpr bool is_text_v = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

inline char ConversionOf(const char* fmt_end) { return fmt_end[-1]; }

/** Value converted to char for %c; floating point is truncated toward zero. */
template <typename T>
char ToChar(const T& value)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (!(value > -2147483648.0 && value < 2147483648.0)) return 0;
        return static_cast<char>(static_cast<int>(value));
    } else {
        return static_cast<char>(value);
    }
}

[[noreturn]] void ThrowNotConvertibleToInt();

/** Writes value through its stream output. File paths print as quoted text:
 *  double quotes, with '"' and '&' escaped by '&' (backslashes stay as they are). */
template <typename T>
void WriteValue(std::ostream& out, const T& value)
{
    if constexpr (std::is_same_v<T, std::filesystem::path>) {
        out << std::quoted(value.string(), '"', '&');
    } else {
        out << value;
    }
}

} // namespace detail

/** Prints the value into a fresh default stream and writes the first ntrunc
 *  bytes of that text, unformatted. */
template <typename T>
void PrintTruncated(std::ostream& out, const T& value, int ntrunc)
{
    if constexpr (detail::is_text_v<T>) {
        out.write(value.data(), std::min<std::streamsize>(static_cast<std::streamsize>(value.size()), ntrunc));
    } else {
        std::ostringstream tmp;
        detail::WriteValue(tmp, value);
        const std::string text = tmp.str();
        out.write(text.data(), std::min<std::streamsize>(static_cast<std::streamsize>(text.size()), ntrunc));
    }
}

/** Print routine of type T (value points at a T). */
template <typename T>
void PrintValue(std::ostream& out, const char* /*fmt_begin*/, const char* fmt_end, int ntrunc, const void* value)
{
    const T& v = *static_cast<const T*>(value);
    const char conv = detail::ConversionOf(fmt_end);
    if constexpr (detail::is_char_type_v<T>) {
        // Bytes print as numbers under integer conversions and are never truncated.
        if (conv == 'd' || conv == 'i' || conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X') {
            out << static_cast<int>(v);
        } else {
            out << static_cast<char>(v);
        }
    } else {
        if constexpr (detail::is_numeric_v<T>) {
            if (conv == 'c') {
                out << detail::ToChar(v);
                return;
            }
        }
        if (ntrunc >= 0) {
            PrintTruncated(out, v, ntrunc);
        } else {
            detail::WriteValue(out, v);
        }
    }
}

/** Print routines of a character string: of an array (value is the text
 *  itself) and of a pointer (value points at the pointer). A null pointer
 *  prints as "(null)". */
void PrintCharArray(std::ostream& out, const char* fmt_begin, const char* fmt_end, int ntrunc, const void* value);
void PrintCharPointer(std::ostream& out, const char* fmt_begin, const char* fmt_end, int ntrunc, const void* value);

/** Integer value of a T for a '*' width or precision. */
template <typename T>
int ValueToInt(const void* value)
{
    const T& v = *static_cast<const T*>(value);
    if constexpr (std::is_floating_point_v<T>) {
        if (!(v > -2147483649.0 && v < 2147483648.0)) return v > 0 ? 0x7fffffff : -0x7fffffff - 1;
        return static_cast<int>(v);
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<int>(static_cast<uint32_t>(v)); // wider values keep their low 32 bits
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<int>(v);
    } else {
        detail::ThrowNotConvertibleToInt();
    }
}

int CStringToInt(const void* value);

/** One type-erased reference to an argument, valid for one formatting call. */
class ArgumentRef
{
public:
    using FormatImpl = void (*)(std::ostream&, const char*, const char*, int, const void*);
    using ToIntImpl = int (*)(const void*);

    ArgumentRef() = default;

    template <typename T>
    explicit ArgumentRef(const T& value)
    {
        using U = std::remove_cv_t<T>;
        if constexpr (std::is_array_v<U>) {
            static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>, "only character arrays may be passed as arrays");
            m_value = static_cast<const char*>(value);
            m_formatImpl = &PrintCharArray;
            m_toIntImpl = &CStringToInt;
        } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
            m_value = &value;
            m_formatImpl = &PrintCharPointer;
            m_toIntImpl = &CStringToInt;
        } else {
            m_value = &value;
            m_formatImpl = &PrintValue<U>;
            m_toIntImpl = &ValueToInt<U>;
        }
    }

    // The reference outlives no temporary: refuse one outright.
    template <typename T>
    ArgumentRef(const T&&) = delete;

    void Format(std::ostream& out, const char* fmt_begin, const char* fmt_end, int ntrunc) const;
    int ToInt() const;

private:
    const void* m_value{nullptr};
    FormatImpl m_formatImpl{nullptr};
    ToIntImpl m_toIntImpl{nullptr};
};

/** Formats fmt with the count arguments at args into out. On success the
 *  stream's width, precision, flags and fill are as they were on entry.
 *  Raises format_error on misuse; text written before the error stays. */
void FormatArgs(std::ostream& out, const char* fmt, const ArgumentRef* args, int count);

/** Formats into the caller's stream. The format text is checked at run time only. */
template <typename... Args>
void format(std::ostream& out, const char* fmt, const Args&... args)
{
    const std::array<ArgumentRef, sizeof...(Args)> refs{ArgumentRef(args)...};
    FormatArgs(out, fmt, refs.data(), static_cast<int>(refs.size()));
}

/** Formats into a new string. Raises format_error to the caller. */
template <typename... Args>
std::string format(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    std::ostringstream out;
    format(out, fmt.fmt, args...);
    return out.str();
}

} // namespace tinyformat

namespace tfm = tinyformat;

/** Short name of the format-to-string entry point. */
template <typename... Args>
std::string strprintf(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    return tinyformat::format(fmt, args...);
}

#endif // QUENDAL_TINYFORMAT_TINYFORMAT_H
