/*
 * Walks a format string once, alternating between literal text and conversion specifications. Each
 * specification is translated into the stream's width, precision, fill and flags, after which the
 * argument prints itself through the function pointer held in its ArgumentRef. The index of the
 * next argument and the positional mode belong to FormatArgs and are passed by reference, since
 * parsing one specification can use up several arguments and fixes the mode for the rest of the
 * string. Misuse is reported by throwing format_error.
 */
#include <tinyformat/tinyformat.h>

#include <cassert>
#include <climits>
#include <cstring>

namespace tinyformat {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal number of all digits at c; saturates instead of overflowing.
int ParseIntAndAdvance(const char*& c)
{
    long long n = 0;
    while (IsDigit(*c)) {
        // Once n passes INT_MAX the remaining digits are skipped but still consumed. For
        // 99999999999, n stops at 9999999999, which fits a long long, and the result is
        // 2147483647.
        if (n <= INT_MAX) n = n * 10 + (*c - '0');
        ++c;
    }
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

/** Reads one width or precision at c: digits, or '*' taking the value from an
 *  argument. Returns whether a value was given. */
bool ReadWidthOrPrecision(int& value, const char*& c, bool positional_mode, const ArgumentRef* args, int& arg_index, int count)
{
    if (IsDigit(*c)) {
        value = ParseIntAndAdvance(c);
        return true;
    }
    // value is left untouched here, so the caller's initial value acts as the default.
    if (*c != '*') return false;
    ++c;
    if (positional_mode) {
        // Here the star names its argument, as in "*2$". With no digits m is 0, which the range
        // check refuses.
        const int m = ParseIntAndAdvance(c);
        if (*c != '$') throw format_error("tinyformat: Non-positional argument used after a positional one");
        if (m < 1 || m > count) throw format_error("tinyformat: Positional argument out of range");
        value = args[m - 1].ToInt();
        ++c;
    } else {
        if (arg_index >= count) throw format_error("tinyformat: Not enough arguments to read variable width or precision");
        // Moves arg_index on, so the value to print is the argument after the width: "%*d" with 5
        // and 42 prints 42 in five columns.
        value = args[arg_index++].ToInt();
    }
    return true;
}

/** Parses the conversion specification at fmtStart into the stream's
 *  formatting state; returns the position after its conversion character. */
const char* ParseConversionSpec(std::ostream& out, bool& positional_mode, bool& space_for_plus, int& ntrunc,
                                const char* fmtStart, const ArgumentRef* args, int& arg_index, int count)
{
    assert(*fmtStart == '%');
    // The stream still carries the settings of the previous specification, so everything goes back
    // to the printf defaults before parsing.
    out.width(0);
    out.precision(6);
    out.fill(' ');
    out.unsetf(std::ios::uppercase | std::ios::showbase | std::ios::showpoint | std::ios::showpos |
               std::ios::adjustfield | std::ios::basefield | std::ios::floatfield | std::ios::boolalpha);
    bool width_set = false;
    bool precision_set = false;
    // Room for the sign when a precision is turned into a width: "%+.3d" of 42 needs 3 + 1 columns
    // for +042.
    int width_extra = 0;
    const char* c = fmtStart + 1;

    bool parse_flags_and_width = true;
    // A leading number can be an argument position ("2$"), a width ("10"), or the 0 flag with or
    // without a width ("05"). Only the character after the digits tells a position from the
    // others.
    if (IsDigit(*c)) {
        const char first = *c;
        const int n = ParseIntAndAdvance(c);
        if (*c == '$') {
            if (n < 1 || n > count) throw format_error("tinyformat: Positional argument out of range");
            // Stored zero-based. FormatArgs doesn't advance the index in this mode, so each later
            // specification must name its own position.
            arg_index = n - 1;
            positional_mode = true;
            ++c;
        } else if (positional_mode) {
            throw format_error("tinyformat: Non-positional argument used after a positional one");
        } else {
            if (first == '0') {
                // Internal padding puts the zeros after the sign: -0042, not 00-42.
                out.fill('0');
                out.setf(std::ios::internal, std::ios::adjustfield);
            }
            // For "%05d" the digits give n = 5 and the first character gives the zero fill, so the
            // width is done and flags can't follow. For a lone 0, n is 0 and flag parsing goes on.
            if (n != 0) {
                out.width(n);
                width_set = true;
                parse_flags_and_width = false;
            }
        }
    } else if (positional_mode) {
        throw format_error("tinyformat: Non-positional argument used after a positional one");
    }

    if (parse_flags_and_width) {
        for (;; ++c) {
            bool flag = true;
            switch (*c) {
            case '#':
                out.setf(std::ios::showpoint | std::ios::showbase);
                break;
            case '0':
                // Left alignment beats zero fill in either order: in "%-05d" the 0 is ignored
                // here, and in "%0-5d" the '-' resets the fill to a space.
                if (!(out.flags() & std::ios::left)) {
                    out.fill('0');
                    out.setf(std::ios::internal, std::ios::adjustfield);
                }
                break;
            case '-':
                out.fill(' ');
                out.setf(std::ios::left, std::ios::adjustfield);
                break;
            case ' ':
                // '+' wins over ' ' in either order, because it also clears space_for_plus.
                if (!(out.flags() & std::ios::showpos)) space_for_plus = true;
                break;
            case '+':
                out.setf(std::ios::showpos);
                space_for_plus = false;
                width_extra = 1;
                break;
            default:
                flag = false;
            }
            if (!flag) break;
        }
        int width = 0;
        if (ReadWidthOrPrecision(width, c, positional_mode, args, arg_index, count)) {
            // Only a '*' argument can be negative; as in printf it means left alignment with the
            // absolute width. INT_MIN has no positive counterpart in an int, so it becomes
            // INT_MAX.
            if (width < 0) {
                out.fill(' ');
                out.setf(std::ios::left, std::ios::adjustfield);
                width = width == INT_MIN ? INT_MAX : -width;
            }
            out.width(width);
            width_set = true;
        }
    }

    if (*c == '.') {
        ++c;
        int precision = 0;
        // The return value isn't needed: a '.' with nothing after it means precision 0, so "%.0f"
        // and "%.f" agree. A negative value from '*' counts as no precision and leaves the default
        // of 6.
        ReadWidthOrPrecision(precision, c, positional_mode, args, arg_index, count);
        if (precision >= 0) {
            out.precision(precision);
            precision_set = true;
        }
    }

    while (*c == 'l' || *c == 'L' || *c == 'h' || *c == 'j' || *c == 't' || *c == 'z') ++c;

    bool int_conversion = false;
    switch (*c) {
    case 'u': case 'd': case 'i':
        out.setf(std::ios::dec, std::ios::basefield);
        int_conversion = true;
        break;
    case 'o':
        out.setf(std::ios::oct, std::ios::basefield);
        int_conversion = true;
        break;
    case 'X':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'x': case 'p':
        out.setf(std::ios::hex, std::ios::basefield);
        int_conversion = true;
        break;
    case 'E':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'e':
        out.setf(std::ios::scientific, std::ios::floatfield);
        out.setf(std::ios::dec, std::ios::basefield);
        break;
    case 'F':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'f':
        out.setf(std::ios::fixed, std::ios::floatfield);
        break;
    case 'G':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'g':
        out.setf(std::ios::dec, std::ios::basefield);
        // With no floatfield bit set, the stream chooses between fixed and scientific form itself,
        // as %g does.
        out.flags(out.flags() & ~std::ios::floatfield);
        break;
    case 'A':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'a':
        out.precision(13);
        // Both bits together select hexadecimal floating point.
        out.setf(std::ios::fixed | std::ios::scientific, std::ios::floatfield);
        break;
    case 's':
        // For text the precision is a limit, not a digit count: "%.3s" of abcdef prints abc.
        if (precision_set) ntrunc = static_cast<int>(out.precision());
        out.setf(std::ios::boolalpha);
        break;
    case 'n':
        throw format_error("tinyformat: %n conversion spec not supported");
    // Must throw, because returning c + 1 would send the caller past the end of the string.
    case '\0':
        throw format_error("tinyformat: Conversion spec incorrectly terminated by end of string");
    default:
        break;
    }
    if (int_conversion && precision_set && !width_set) {
        // With integers the precision is a minimum digit count.
        out.width(out.precision() + width_extra);
        out.setf(std::ios::internal, std::ios::adjustfield);
        out.fill('0');
    }
    return c + 1;
}

/** Writes literal text up to the next conversion specification or the end;
 *  "%%" writes one '%'. Returns the position of the '%' or the NUL. */
const char* PrintLiteral(std::ostream& out, const char* fmt)
{
    const char* c = fmt;
    for (;; ++c) {
        if (*c == '\0') {
            // write ignores width and fill, so literal text is never padded.
            out.write(fmt, c - fmt);
            return c;
        }
        if (*c == '%') {
            out.write(fmt, c - fmt);
            // Reading c[1] is fine because at worst it is the NUL. For "50%% of", this pass writes
            // 50 and the next run, starting at the second '%', writes "% of".
            if (c[1] != '%') return c;
            // The second '%' starts the next literal run.
            fmt = ++c;
        }
    }
}

} // namespace

namespace detail {
void ThrowNotConvertibleToInt()
{
    throw format_error("tinyformat: Cannot convert from argument type to integer for use as variable width or precision");
}
} // namespace detail

namespace {
void PrintCString(std::ostream& out, const char* fmt_end, int ntrunc, const char* str)
{
    if (detail::ConversionOf(fmt_end) == 'p') {
        // The cast selects the pointer overload, which prints the address; a char pointer would
        // print the text.
        out << static_cast<const void*>(str);
        return;
    }
    // A null pointer would set the stream's bad bit and lose the rest of the text.
    if (!str) str = "(null)";
    if (ntrunc >= 0) {
        // Never reads past the limit, so an unterminated buffer is safe here.
        out.write(str, static_cast<std::streamsize>(strnlen(str, static_cast<size_t>(ntrunc))));
    } else {
        out << str;
    }
}
} // namespace

void PrintCharArray(std::ostream& out, const char*, const char* fmt_end, int ntrunc, const void* value)
{
    PrintCString(out, fmt_end, ntrunc, static_cast<const char*>(value));
}

// Needs one more dereference than the array version, because ArgumentRef stores the address of the
// pointer variable here.
void PrintCharPointer(std::ostream& out, const char*, const char* fmt_end, int ntrunc, const void* value)
{
    PrintCString(out, fmt_end, ntrunc, *static_cast<const char* const*>(value));
}

// Needs no return statement, since the function it calls is declared [[noreturn]].
int CStringToInt(const void*)
{
    detail::ThrowNotConvertibleToInt();
}

void ArgumentRef::Format(std::ostream& out, const char* fmt_begin, const char* fmt_end, int ntrunc) const
{
    // A default-constructed reference holds only null members; the asserts stop it before a call
    // through a null function pointer.
    assert(m_value);
    assert(m_formatImpl);
    m_formatImpl(out, fmt_begin, fmt_end, ntrunc, m_value);
}

int ArgumentRef::ToInt() const
{
    assert(m_value);
    assert(m_toIntImpl);
    return m_toIntImpl(m_value);
}

void FormatArgs(std::ostream& out, const char* fmt, const ArgumentRef* args, int count)
{
    const std::streamsize orig_width = out.width();
    const std::streamsize orig_precision = out.precision();
    const std::ios::fmtflags orig_flags = out.flags();
    const char orig_fill = out.fill();

    bool positional_mode = false;
    int arg_index = 0;
    for (;;) {
        fmt = PrintLiteral(out, fmt);
        if (*fmt == '\0') {
            // Positional strings may repeat or leave out arguments, so leftovers are an error only
            // in sequential mode.
            if (!positional_mode && arg_index < count) {
                throw format_error("tinyformat: Not enough conversion specifiers in format string");
            }
            break;
        }
        bool space_for_plus = false;
        // -1 means no limit; 0 is a real limit that prints nothing.
        int ntrunc = -1;
        const char* fmt_end = ParseConversionSpec(out, positional_mode, space_for_plus, ntrunc, fmt, args, arg_index, count);
        // Checked after parsing because '*' also consumes arguments: "%*d" with one argument uses
        // it as the width and leaves none to print.
        if (arg_index >= count) throw format_error("tinyformat: Too many conversion specifiers in format string");
        const ArgumentRef& arg = args[arg_index];
        if (!space_for_plus) {
            arg.Format(out, fmt, fmt_end, ntrunc);
        } else {
            // Streams have no "space for plus" flag: print with '+' and swap it.
            std::ostringstream tmp;
            // Padding happens in tmp: "% 5d" of 42 gives "  +42" there, then "   42". That is
            // already five wide, so writing it to out adds no more.
            tmp.width(out.width());
            tmp.precision(out.precision());
            tmp.fill(out.fill());
            tmp.flags(out.flags() | std::ios::showpos);
            arg.Format(tmp, fmt, fmt_end, ntrunc);
            std::string text = tmp.str();
            for (char& ch : text) {
                if (ch == '+') ch = ' ';
            }
            out << text;
        }
        if (!positional_mode) ++arg_index;
        fmt = fmt_end;
    }

    // Undoes what the specifications changed, so the caller's later output keeps its own format.
    out.width(orig_width);
    out.precision(orig_precision);
    out.flags(orig_flags);
    out.fill(orig_fill);
}

} // namespace tinyformat
