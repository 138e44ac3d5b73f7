#ifndef QUENDAL_UTIL_STRENCODINGS_H
#define QUENDAL_UTIL_STRENCODINGS_H

// Text forms of bytes and numbers: hexadecimal, base64, base32, amounts,
// fixed-point decimals, sizes, host and port, percent-decoding. All of them
// are stateless, locale-independent and safe to call from any thread. The
// parsers report bad input through an empty optional or false; they never
// throw.

#include <crypto/hex_base.h>

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The allowed-character sets of FilterSafeChars.
enum SafeCharsRule {
    GENERAL_TEXT = 0,       // letters, digits and " .,;-_/:?@()"
    USER_AGENT_COMMENT = 1, // letters, digits and " .,;-_?@"
    FILE_NAME = 2,          // letters, digits and ".-_"
    URI_TEXT = 3,           // letters, digits and "!*'();:@&=+$,/?#[]-_.~%"
};

// Bytes of hexadecimal text (either case); white space is allowed between
// bytes, not inside one. Nothing when the text is not valid.
std::optional<std::vector<uint8_t>> TryParseHexBytes(std::string_view text);
// True for a non-empty text of an even number of hexadecimal digits.
bool IsHexString(std::string_view text);
inline std::string BytesToHex(const std::vector<uint8_t>& bytes) { return BytesToHex(std::span<const uint8_t>{bytes}); }

// Standard (not URL-safe) base64, always padded.
std::string Base64Encode(std::span<const uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);
// Only the canonical padded encoding decodes.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

// Lower-case RFC 4648 base32; padded with "=" to a multiple of 8 when asked.
std::string Base32Encode(std::span<const uint8_t> bytes, bool pad = true);
std::string Base32Encode(std::string_view bytes, bool pad = true);
// Accepts both cases; only canonical padded encodings decode.
std::optional<std::vector<uint8_t>> Base32Decode(std::string_view text);

// Word-wraps text to lines of at most width characters where words allow,
// starting continuation lines with indent spaces. Requires width >= indent.
std::string WrapParagraph(std::string_view text, size_t width, size_t indent);

// ASCII case changes; every other byte is kept.
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
std::string UppercaseFirstChar(std::string text);

// Keeps only the characters of the rule's set, in order.
std::string FilterSafeChars(std::string_view text, SafeCharsRule rule = GENERAL_TEXT);

// Splits "host:port", "[v6]:port", "host" or a bare IPv6 address. The port
// is set only when one is given and valid; false for a bad or zero port.
bool SplitHostAndPort(std::string_view text, uint16_t& port, std::string& host);

// Replaces every match of the ECMAScript expression search by substitute
// (with $& and $n references). An empty search changes nothing; an invalid
// expression raises std::regex_error.
void RegexReplaceAll(std::string& text, const std::string& search, const std::string& substitute);

// Decodes %XX escapes (either case); any other "%" and "+" stay as they are.
std::string PercentDecode(std::string_view text);

// A decimal count with an optional unit letter (k, m, g, t powers of 1000;
// K, M, G, T powers of 1024); without one, times default_multiplier.
std::optional<uint64_t> ParseSizeWithUnit(std::string_view text, uint64_t default_multiplier);

// Parses a JSON-style decimal number as value * 10^decimals, exact and below
// 10^(18 - decimals) in magnitude. Stores it in *result when result is given.
bool ParseScaledDecimal(std::string_view text, int decimals, int64_t* result);

// The whole text as digits of base (no sign for unsigned types, no "+", no
// white space, no prefix); nothing when empty, malformed or out of range.
template <std::integral T>
std::optional<T> ParseIntegerExact(std::string_view text, int base = 10)
{
    T value{};
    const char* const end{text.data() + text.size()};
    const auto [ptr, ec]{std::from_chars(text.data(), end, value, base)};
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// Lenient parse: trims white space, allows one leading "+", reads digits up
// to the first other character (0 when there are none) and saturates at the
// type's bounds.
int32_t ParseLeadingInt32(std::string_view text);
int64_t ParseLeadingInt64(std::string_view text);

// "1.00", "0.50", "-1.23456789": at least two decimals, at most eight.
std::string FormatAmount(int64_t amount);
// A plain decimal amount of 0 to 21 million coins with at most 8 decimals;
// surrounding white space is allowed.
std::optional<int64_t> ParseAmount(std::string_view text);

#endif // QUENDAL_UTIL_STRENCODINGS_H
