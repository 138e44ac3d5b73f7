/*
 * Pins down the formatting engine: literal text, flags, conversions, positional and star
 * arguments, the exact error messages and the restored stream state. Most tests go through Fmt,
 * which hands a runtime format to the engine, and compare results in RunTable or errors in
 * ExpectFormatError. The last tests run the build-time check FormatSpecifierError beside the
 * engine and require the same verdict from both, first on chosen formats and then on generated
 * ones.
 */
#include <tinyformat/tinyformat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Takes the format as a plain pointer, so a malformed one reaches the engine and throws instead of
// stopping the build. The new stream gives each call default flags, width and precision.
template <typename... Args>
std::string Fmt(const char* fmt, const Args&... args)
{
    std::ostringstream s;
    tinyformat::format(s, fmt, args...);
    return s.str();
}

// The message must match exactly. An exception of another type is not caught here and fails the
// calling test.
void ExpectFormatError(const std::string& message, const std::function<void()>& call, const char* what)
{
    try {
        call();
        ADD_FAILURE() << what << ": no error raised";
    } catch (const tinyformat::format_error& e) {
        EXPECT_EQ(e.what(), message) << what;
    }
}

struct Person {
    std::string name;
};
std::ostream& operator<<(std::ostream& os, const Person& p) { return os << "<" << p.name << ">"; }

// Pairs hold the expected text first and the result second. The results are computed while the
// caller builds the list, so a Fmt that throws ends the test before a single case is compared.
void RunTable(const std::vector<std::pair<std::string, std::string>>& cases)
{
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].second, cases[i].first) << "case " << i;
    }
}

} // namespace

TEST(Tinyformat, LiteralTextAndPercentPairs)
{
    RunTable({
        {"100%", Fmt("100%%")},
        {"%d", Fmt("%%d")},
        {"a%b", Fmt("a%%%s", "b")},
        {"plain", Fmt("plain")},
        {"", Fmt("")},
    });
}

TEST(Tinyformat, IntegerFlagsWidthAndPrecision)
{
    // A minus flag cancels zero padding and a plus cancels the space flag, in either order.
    // Precision pads with zeros (%.3d of 7 is 007), but beside a width it gives way to spaces:
    // %8.3d yields seven spaces and a 7. Hexadecimal keeps the argument's own size, so int16_t -1
    // is ffff and int -1 is ffffffff. Length letters such as ll or hh do not change the value.
    RunTable({
        {"   42", Fmt("%5d", 42)},
        {"42   |", Fmt("%-5d|", 42)},
        {"-0042", Fmt("%05d", -42)},
        {"42   |", Fmt("%-05d|", 42)},
        {"+5", Fmt("%+d", 5)},
        {" 5", Fmt("% d", 5)},
        {"+5", Fmt("%+ d", 5)},
        {"+5", Fmt("% +d", 5)},
        {"   5", Fmt("% 4d", 5)},
        {"007", Fmt("%.3d", 7)},
        {"+007", Fmt("%+.3d", 7)},
        {"       7", Fmt("%8.3d", 7)},
        {"ff", Fmt("%x", 255)},
        {"FF", Fmt("%X", 255)},
        {"0xff", Fmt("%#x", 255)},
        {"10", Fmt("%o", 8)},
        {"ff", Fmt("%p", 255)},
        {"ffffffff", Fmt("%x", -1)},
        {"ffff", Fmt("%x", int16_t{-1})},
        {"0x0000002a", Fmt("0x%08x", uint64_t{42})},
        {"0x123456789ab", Fmt("0x%08x", uint64_t{0x123456789ab})},
        {"-9223372036854775808", Fmt("%lld", std::numeric_limits<int64_t>::min())},
        {"18446744073709551615", Fmt("%zu", std::numeric_limits<uint64_t>::max())},
        {"7 8 9", Fmt("%lu %hd %hhd", 7UL, short{8}, 9)},
    });
}

TEST(Tinyformat, FloatingPointStyles)
{
    // A negative star precision counts as not given, so 2.5 prints with the default six decimals.
    // The # flag keeps the decimal point when no decimals follow.
    RunTable({
        {"3.14", Fmt("%.2f", 3.14159)},
        {"1.234500e+03", Fmt("%e", 1234.5)},
        {"1.234500E+03", Fmt("%E", 1234.5)},
        {"0.0001", Fmt("%g", 0.0001)},
        {"0.0001", Fmt("%s", 0.0001)},
        {"2.5", Fmt("%s", 2.5f)},
        {"3", Fmt("%.0f", 2.7)},
        {"3.", Fmt("%#.0f", 2.7)},
        {"2.500000", Fmt("%.*f", -1, 2.5)},
        {" 2.50", Fmt("%5.2f", 2.5)},
    });
    // Hexadecimal floating point prints with precision 13 whatever was asked.
    std::ostringstream expect;
    // The expected text comes from the same standard library, since libraries may differ in the
    // digits they print for hexfloat.
    expect << std::hexfloat << 1.5;
    EXPECT_EQ(Fmt("%.3a", 1.5), expect.str());
}

TEST(Tinyformat, BooleansStringsAndCharacters)
{
    // There is no closing zero, so the precision has to bound the read itself and not just the
    // output.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    // Precision cuts the finished text: 1234 under %.2s is 12. A cut string loses its padding, so
    // %5.2s of hello is he without spaces. Character types ignore precision, bool under %.3s
    // prints 1 instead of true, and a null pointer prints (null), which can be cut as well.
    RunTable({
        {"true false", Fmt("%s %s", true, false)},
        {"1 0", Fmt("%d %d", true, false)},
        {"1", Fmt("%.3s", true)},
        {"he", Fmt("%.2s", "hello")},
        {"he", Fmt("%5.2s", std::string{"hello"})},
        {"", Fmt("%.0s", "hello")},
        {"hi", Fmt("%.10s", "hi")},
        {"   ab", Fmt("%5s", "ab")},
        {"ab   |", Fmt("%-5s|", std::string_view{"ab"})},
        {"abc", Fmt("%.3s", unterminated)},
        {"A", Fmt("%c", 65)},
        {"A", Fmt("%c", 65.9)},
        {"str", Fmt("%c", "str")},
        {"x", Fmt("%c", 'x')},
        {"65", Fmt("%d", 'A')},
        {"255 ff", Fmt("%u %x", uint8_t{255}, uint8_t{255})},
        {"A", Fmt("%s", uint8_t{65})},
        {"A", Fmt("%.0s", uint8_t{65})},
        {"12", Fmt("%.2s", 1234)},
        {"<bob>", Fmt("%s", Person{"bob"})},
        {"<b", Fmt("%.2s", Person{"bob"})},
        {"(null)|(n", Fmt("%s|%.2s", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr))},
    });
}

TEST(Tinyformat, QuotedTextEscapesDelimiterAndEscape)
{
    // With & as the escape character, the quote and the & are each preceded by &, while the
    // backslash passes unchanged.
    EXPECT_EQ(Fmt("%s", std::quoted(std::string{"a\"b&c\\d"}, '"', '&')), "\"a&\"b&&c\\d\"");
    // Width counts the quotes: \"ab\" takes four of the six columns, which leaves two spaces.
    EXPECT_EQ(Fmt("%6s|", std::quoted(std::string{"ab"}, '"', '&')), "  \"ab\"|");
    // File paths print this way.
    EXPECT_EQ(Fmt("%s", std::filesystem::path{"/tmp/a\"b&c\\d"}), "\"/tmp/a&\"b&&c\\d\"");
    EXPECT_EQ(Fmt("%.3s", std::filesystem::path{"/tmp"}), "\"/t");
}

TEST(Tinyformat, PositionalAndStarArguments)
{
    // A negative star width means left-justified at its absolute value, and 5.9 or true are
    // converted to 5 and 1. A sequential specifier may be followed by a positional one, but not
    // the reverse. Once positions are used, leftover arguments such as b are no error.
    RunTable({
        {"b a", Fmt("%2$s %1$s", "a", "b")},
        {"x x", Fmt("%s %1$s", "x")},
        {"a", Fmt("%1$s", "a", "b")},
        {"   42", Fmt("%*d", 5, 42)},
        {"42   ", Fmt("%*d", -5, 42)},
        {"  3.1", Fmt("%*.*f", 5, 1, 3.14159)},
        {"   42", Fmt("%1$*2$d", 42, 5)},
        {"   42", Fmt("%*d", 5.9, 42)},
        {"42", Fmt("%*d", true, 42)},
    });
}

TEST(Tinyformat, MisuseRaisesTheFixedErrors)
{
    ExpectFormatError("tinyformat: Too many conversion specifiers in format string", [] { Fmt("%d"); }, "%d");
    ExpectFormatError("tinyformat: Not enough conversion specifiers in format string", [] { Fmt("abc", 1); }, "abc");
    ExpectFormatError("tinyformat: Conversion spec incorrectly terminated by end of string", [] { Fmt("abc %"); }, "lone %");
    ExpectFormatError("tinyformat: Conversion spec incorrectly terminated by end of string", [] { Fmt("%s %", 1); }, "trailing %");
    ExpectFormatError("tinyformat: Conversion spec incorrectly terminated by end of string", [] { Fmt("%5.2l", 1); }, "%5.2l");
    ExpectFormatError("tinyformat: %n conversion spec not supported", [] { Fmt("%n", 1); }, "%n");
    // %n is refused before the arguments are counted, so the message is the same with none.
    ExpectFormatError("tinyformat: %n conversion spec not supported", [] { Fmt("%n"); }, "%n no args");
    ExpectFormatError("tinyformat: Positional argument out of range", [] { Fmt("%3$s", 1, 2); }, "%3$s");
    // Positions start at 1.
    ExpectFormatError("tinyformat: Positional argument out of range", [] { Fmt("%0$s", 1); }, "%0$s");
    ExpectFormatError("tinyformat: Positional argument out of range", [] { Fmt("%1$*3$d", 1, 2); }, "*3$");
    ExpectFormatError("tinyformat: Non-positional argument used after a positional one", [] { Fmt("%1$s %s", 1, 2); }, "%1$s %s");
    ExpectFormatError("tinyformat: Non-positional argument used after a positional one", [] { Fmt("%1$s %5d", 1, 2); }, "%1$s %5d");
    ExpectFormatError("tinyformat: Non-positional argument used after a positional one", [] { Fmt("%1$*d", 1, 2); }, "%1$*d");
    ExpectFormatError("tinyformat: Not enough arguments to read variable width or precision", [] { Fmt("%*d"); }, "%*d none");
    // The star takes the 5 as its width, which leaves nothing for d; with no argument at all, the
    // case above, the star itself fails.
    ExpectFormatError("tinyformat: Too many conversion specifiers in format string", [] { Fmt("%*d", 5); }, "%*d one");
    ExpectFormatError("tinyformat: Cannot convert from argument type to integer for use as variable width or precision",
                      [] { Fmt("%*d", "5", 42); }, "%*d string");
    ExpectFormatError("tinyformat: Cannot convert from argument type to integer for use as variable width or precision",
                      [] { Fmt("%.*d", std::string{"5"}, 42); }, "%.*d string");
}

TEST(Tinyformat, ErrorKeepsTextWrittenBeforeIt)
{
    std::ostringstream s;
    // Output goes to the stream as the format is read, so everything before the second %d is
    // already written when the error is thrown.
    EXPECT_THROW(tinyformat::format(s, "ab%dcd%d", 1), tinyformat::format_error);
    EXPECT_EQ(s.str(), "ab1cd");
}

TEST(Tinyformat, RestoresCallerStreamState)
{
    std::ostringstream s;
    // Streams reset the width to 0 after a formatted write, so the 7 checked below survives only
    // if it is put back explicitly.
    s.width(7);
    s.precision(3);
    s.fill('*');
    s.setf(std::ios::hex, std::ios::basefield);
    s.setf(std::ios::left, std::ios::adjustfield);
    const auto flags = s.flags();
    tinyformat::format(s, "%+08.2f %#X %s", 1.5, 255, true);
    // The caller's hex base, left alignment and * fill must not leak in: 1.5 is padded to eight
    // columns with zeros placed after the sign.
    EXPECT_EQ(s.str(), "+0001.50 0XFF true");
    EXPECT_EQ(s.width(), 7);
    EXPECT_EQ(s.precision(), 3);
    EXPECT_EQ(s.fill(), '*');
    EXPECT_EQ(s.flags(), flags);
}

TEST(Tinyformat, StringEntryChecksAtBuildTime)
{
    using util::detail::FormatSpecifierError;
    static_assert(FormatSpecifierError("%s %d", 2) == nullptr);
    static_assert(FormatSpecifierError("%2$s %1$s %1$s", 2) == nullptr);
    static_assert(FormatSpecifierError("%s %1$s", 1) == nullptr);
    // Both stars take an argument, so this one specifier needs three.
    static_assert(FormatSpecifierError("%*.*f", 3) == nullptr);
    static_assert(FormatSpecifierError("100%%", 0) == nullptr);
    static_assert(FormatSpecifierError("%05d|%-5s|%+.3d", 3) == nullptr);
    // Each error the engine would raise is found by the check with the same text.
    const std::vector<std::pair<std::pair<const char*, int>, std::string_view>> cases{
        {{"%d", 0}, "tinyformat: Too many conversion specifiers in format string"},
        {{"abc", 1}, "tinyformat: Not enough conversion specifiers in format string"},
        {{"%", 0}, "tinyformat: Conversion spec incorrectly terminated by end of string"},
        {{"%n", 1}, "tinyformat: %n conversion spec not supported"},
        {{"%3$s", 2}, "tinyformat: Positional argument out of range"},
        {{"%1$s %s", 2}, "tinyformat: Non-positional argument used after a positional one"},
        {{"%*d", 0}, "tinyformat: Not enough arguments to read variable width or precision"},
        {{"%*d", 1}, "tinyformat: Too many conversion specifiers in format string"},
    };
    for (const auto& [input, message] : cases) {
        const char* err = FormatSpecifierError(input.first, input.second);
        ASSERT_NE(err, nullptr) << input.first;
        EXPECT_EQ(std::string_view{err}, message) << input.first;
        std::ostringstream s;
        const int one = 1;
        // All slots hold the integer 1, so a star reads a harmless width and the remaining errors
        // come from the format text alone.
        std::vector<tinyformat::ArgumentRef> refs(input.second, tinyformat::ArgumentRef(one));
        try {
            tinyformat::FormatArgs(s, input.first, refs.data(), input.second);
            ADD_FAILURE() << input.first;
        } catch (const tinyformat::format_error& e) {
            EXPECT_EQ(std::string_view{e.what()}, message) << input.first;
        }
    }
}

TEST(Tinyformat, StringEntryFormatsAndPassesRuntimeErrors)
{
    EXPECT_EQ(tinyformat::format("%s-%d", "a", 7), "a-7");
    EXPECT_EQ(strprintf("%s", std::string{"x"}), "x");
    EXPECT_EQ(tinyformat::format("no args %%"), "no args %");
    // Unchecked bypasses the build-time check, so the count mismatch is found by the engine at run
    // time.
    EXPECT_THROW(tinyformat::format(util::ConstevalFormatString<1>::Unchecked("%s %s"), 1), tinyformat::format_error);
}

TEST(Tinyformat, BuildTimeCheckAgreesWithEngineOnRandomTexts)
{
    // Integer arguments only, so the engine's only errors are the ones the check can see.
    static constexpr char ALPHABET[] = "%%%%$*.0123-+ #lhzsdxcnp a";
    // A fixed start makes every run test the same texts. It must not be zero, because this
    // shift-and-xor generator would then return zero forever.
    uint64_t state = 0x9e3779b97f4a7c15;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const int two = 2;
    const std::vector<tinyformat::ArgumentRef> refs(3, tinyformat::ArgumentRef(two));
    for (int iter = 0; iter < 20000; ++iter) {
        std::string fmt;
        const size_t len = next() % 10;
        // The - 1 leaves out the string's closing zero, which would cut the format short.
        for (size_t i = 0; i < len; ++i) fmt += ALPHABET[next() % (sizeof(ALPHABET) - 1)];
        // Keep widths small: a nine-digit width would pad with a gigabyte.
        if (fmt.find_first_of("0123") != std::string::npos) {
            size_t run = 0, longest = 0;
            for (char ch : fmt) longest = std::max(longest, run = (ch >= '0' && ch <= '9') ? run + 1 : 0);
            // The alphabet's digits are 0 to 3, so a run of two gives a width or precision of at
            // most 33.
            if (longest > 2) continue;
        }
        // The count runs from 0 to 3, which the three references in refs cover.
        const int count = static_cast<int>(next() % 4);
        const char* check = util::detail::FormatSpecifierError(fmt.c_str(), count);
        std::ostringstream out;
        std::string engine;
        try {
            tinyformat::FormatArgs(out, fmt.c_str(), refs.data(), count);
        } catch (const tinyformat::format_error& e) {
            engine = e.what();
        }
        // Agreement means both stay silent, compared as two empty strings, or both give the same
        // message.
        ASSERT_EQ(check ? std::string{check} : std::string{}, engine) << "format '" << fmt << "' with " << count << " arguments";
    }
}
