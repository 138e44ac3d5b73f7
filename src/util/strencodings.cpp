#include <util/strencodings.h>

#include <tinyformat/tinyformat.h>
#include <util/check.h>

#include <array>
#include <limits>
#include <regex>

namespace {
constexpr int64_t COIN{100'000'000};
constexpr int64_t MAX_MONEY{21'000'000 * COIN};

// The white space that the lenient parsers trim and the hex parser skips.
constexpr std::string_view TRIM_CHARS{" \f\n\r\t\v"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The hex reader asks this once per digit pair: a range test, not a search of TRIM_CHARS.
bool IsTrimChar(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trim(std::string_view s)
{
    const size_t first{s.find_first_not_of(TRIM_CHARS)};
    if (first == std::string_view::npos) return {};
    const size_t last{s.find_last_not_of(TRIM_CHARS)};
    return s.substr(first, last - first + 1);
}

constexpr char BASE64_ALPHABET[]{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"};
constexpr char BASE32_ALPHABET[]{"abcdefghijklmnopqrstuvwxyz234567"};

// Value of each character in an alphabet, -1 for characters outside it.
constexpr std::array<int8_t, 256> MakeDecodeTable(std::string_view alphabet, bool any_case)
{
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i) {
        const auto c{static_cast<unsigned char>(alphabet[i])};
        table[c] = static_cast<int8_t>(i);
        if (any_case && c >= 'a' && c <= 'z') table[c - 'a' + 'A'] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr std::array<int8_t, 256> BASE64_VALUES{MakeDecodeTable(BASE64_ALPHABET, false)};
constexpr std::array<int8_t, 256> BASE32_VALUES{MakeDecodeTable(BASE32_ALPHABET, true)};

// Regroups the decoded characters' bits into bytes; only canonical
// encodings decode, so fewer than `bits` left-over zero bits are allowed.
std::optional<std::vector<uint8_t>> DecodeBits(std::string_view text, const std::array<int8_t, 256>& values, int bits)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() * bits / 8);
    uint32_t acc{0};
    int have{0};
    for (const char c : text) {
        const int v{values[static_cast<unsigned char>(c)]};
        if (v < 0) return std::nullopt;
        acc = (acc << bits) | static_cast<uint32_t>(v);
        have += bits;
        if (have >= 8) {
            have -= 8;
            out.push_back(static_cast<uint8_t>(acc >> have));
        }
        acc &= (1U << have) - 1;
    }
    if (have >= bits || acc != 0) return std::nullopt;
    return out;
}

// Emits one alphabet character per `bits` bits, the last group padded with
// zero bits.
void EncodeBits(std::string& out, std::span<const uint8_t> bytes, const char* alphabet, int bits)
{
    uint32_t acc{0};
    int have{0};
    const uint32_t mask{(1U << bits) - 1};
    for (const uint8_t b : bytes) {
        acc = (acc << 8) | b;
        have += 8;
        while (have >= bits) {
            have -= bits;
            out.push_back(alphabet[(acc >> have) & mask]);
        }
        acc &= (1U << have) - 1;
    }
    if (have > 0) out.push_back(alphabet[(acc << (bits - have)) & mask]);
}

std::span<const uint8_t> AsBytes(std::string_view s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using SafeCharsTable = std::array<std::array<bool, 256>, 4>;

constexpr SafeCharsTable MakeSafeChars()
{
    constexpr std::string_view alnum{"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"};
    constexpr std::string_view extra[4]{
        " .,;-_/:?@()",             // GENERAL_TEXT
        " .,;-_?@",                 // USER_AGENT_COMMENT
        ".-_",                      // FILE_NAME
        "!*'();:@&=+$,/?#[]-_.~%",  // URI_TEXT
    };
    SafeCharsTable table{};
    for (size_t rule = 0; rule < 4; ++rule) {
        for (const char c : alnum) table[rule][static_cast<unsigned char>(c)] = true;
        for (const char c : extra[rule]) table[rule][static_cast<unsigned char>(c)] = true;
    }
    return table;
}

constexpr SafeCharsTable SAFE_CHARS{MakeSafeChars()};

template <typename T>
T ParseLeadingInt(std::string_view text)
{
    std::string_view s{Trim(text)};
    if (!s.empty() && s[0] == '+') {
        if (s.size() >= 2 && s[1] == '-') return 0;
        s.remove_prefix(1);
    }
    const bool negative{!s.empty() && s[0] == '-'};
    size_t end{negative ? 1U : 0U};
    while (end < s.size() && IsDigit(s[end])) ++end;
    if (end == (negative ? 1U : 0U)) return 0;
    T value{0};
    const auto [ptr, ec]{std::from_chars(s.data(), s.data() + end, value)};
    if (ec == std::errc::result_out_of_range) {
        return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
    return value;
}

std::optional<uint64_t> UnitMultiplier(char unit)
{
    switch (unit) {
    case 'k': return 1000ULL;
    case 'K': return 1ULL << 10;
    case 'm': return 1000ULL * 1000;
    case 'M': return 1ULL << 20;
    case 'g': return 1000ULL * 1000 * 1000;
    case 'G': return 1ULL << 30;
    case 't': return 1000ULL * 1000 * 1000 * 1000;
    case 'T': return 1ULL << 40;
    default: return std::nullopt;
    }
}

// The largest magnitude ParseScaledDecimal accepts: 10^18 - 1.
constexpr int64_t SCALED_UPPER_BOUND{999'999'999'999'999'999};

// Adds a mantissa digit; zeros are only counted until a non-zero digit
// shows they are not trailing, so trailing zeros cannot overflow the mantissa.
bool ProcessMantissaDigit(char c, int64_t& mantissa, int& trailing_zeros)
{
    if (c == '0') {
        ++trailing_zeros;
        return true;
    }
    for (int i = 0; i <= trailing_zeros; ++i) {
        if (mantissa > SCALED_UPPER_BOUND / 10) return false;
        mantissa *= 10;
    }
    mantissa += c - '0';
    trailing_zeros = 0;
    return true;
}
} // namespace

std::optional<std::vector<uint8_t>> TryParseHexBytes(std::string_view text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    size_t i{0};
    while (true) {
        while (i < text.size() && IsTrimChar(text[i])) ++i;
        if (i == text.size()) return out;
        if (i + 1 == text.size()) return std::nullopt;
        const int hi{HexDigitValue(text[i])};
        const int lo{HexDigitValue(text[i + 1])};
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
        i += 2;
    }
}

bool IsHexString(std::string_view text)
{
    if (text.empty() || text.size() % 2 != 0) return false;
    for (const char c : text) {
        if (HexDigitValue(c) < 0) return false;
    }
    return true;
}

std::string Base64Encode(std::span<const uint8_t> bytes)
{
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    EncodeBits(out, bytes, BASE64_ALPHABET, 6);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

std::string Base64Encode(std::string_view bytes) { return Base64Encode(AsBytes(bytes)); }

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
    return DecodeBits(text, BASE64_VALUES, 6);
}

std::string Base32Encode(std::span<const uint8_t> bytes, bool pad)
{
    std::string out;
    out.reserve(8 * ((bytes.size() + 4) / 5));
    EncodeBits(out, bytes, BASE32_ALPHABET, 5);
    if (pad) {
        while (out.size() % 8 != 0) out.push_back('=');
    }
    return out;
}

std::string Base32Encode(std::string_view bytes, bool pad) { return Base32Encode(AsBytes(bytes), pad); }

std::optional<std::vector<uint8_t>> Base32Decode(std::string_view text)
{
    if (text.size() % 8 != 0) return std::nullopt;
    // Padding of 6, 4, 3 or 1 characters, stripped in these steps.
    for (const std::string_view pad : {"=", "==", "=", "=="}) {
        if (text.ends_with(pad)) text.remove_suffix(pad.size());
    }
    return DecodeBits(text, BASE32_VALUES, 5);
}

std::string WrapParagraph(std::string_view text, size_t width, size_t indent)
{
    Assert(width >= indent);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t pos{0};
    size_t indented{0};
    while (pos < text.size()) {
        size_t line_end{text.find('\n', pos)};
        if (line_end == std::string_view::npos) line_end = text.size();
        const size_t room{width - indented};
        if (line_end - pos <= room) {
            out.append(text.substr(pos, line_end - pos + 1));
            indented = 0;
            pos = line_end + 1;
            continue;
        }
        size_t brk{text.find_last_of(" \n", pos + room)};
        if (brk == std::string_view::npos || brk < pos) {
            // A word longer than the line: keep it whole.
            brk = text.find_first_of(" \n", pos);
            if (brk == std::string_view::npos) {
                out.append(text.substr(pos));
                break;
            }
        }
        out.append(text.substr(pos, brk - pos));
        out.push_back('\n');
        if (text[brk] == '\n') {
            indented = 0;
        } else if (indent > 0) {
            out.append(indent, ' ');
            indented = indent;
        }
        pos = brk + 1;
    }
    return out;
}

std::string ToLowerAscii(std::string_view text)
{
    std::string out{text};
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ToUpperAscii(std::string_view text)
{
    std::string out{text};
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string UppercaseFirstChar(std::string text)
{
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

std::string FilterSafeChars(std::string_view text, SafeCharsRule rule)
{
    const auto& allowed{SAFE_CHARS.at(static_cast<size_t>(rule))};
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (allowed[static_cast<unsigned char>(c)]) out.push_back(c);
    }
    return out;
}

bool SplitHostAndPort(std::string_view text, uint16_t& port, std::string& host)
{
    bool valid{false};
    const size_t colon{text.rfind(':')};
    if (colon == std::string_view::npos) {
        valid = true;
    } else {
        const bool bracketed{text.starts_with('[') && colon > 0 && text[colon - 1] == ']'};
        const bool several_colons{text.find(':') < colon};
        if (colon == 0 || bracketed || !several_colons) {
            if (const auto n{ParseIntegerExact<uint16_t>(text.substr(colon + 1))}) {
                text = text.substr(0, colon);
                port = *n;
                valid = port != 0;
            }
        } else {
            valid = true; // a bare IPv6 address
        }
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        host = text.substr(1, text.size() - 2);
    } else {
        host = text;
    }
    return valid;
}

void RegexReplaceAll(std::string& text, const std::string& search, const std::string& substitute)
{
    if (search.empty()) return;
    const std::regex expression{search, std::regex::ECMAScript};
    text = std::regex_replace(text, expression, substitute);
}

std::string PercentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi{HexDigitValue(text[i + 1])};
            const int lo{HexDigitValue(text[i + 2])};
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>((hi << 4) | lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<uint64_t> ParseSizeWithUnit(std::string_view text, uint64_t default_multiplier)
{
    if (text.empty()) return std::nullopt;
    uint64_t multiplier{default_multiplier};
    if (const auto unit{UnitMultiplier(text.back())}) {
        multiplier = *unit;
        text.remove_suffix(1);
    }
    const auto number{ParseIntegerExact<uint64_t>(text)};
    if (!number) return std::nullopt;
    if (multiplier == 0) return 0;
    if (*number > std::numeric_limits<uint64_t>::max() / multiplier) return std::nullopt;
    return *number * multiplier;
}

bool ParseScaledDecimal(std::string_view text, int decimals, int64_t* result)
{
    int64_t mantissa{0};
    int64_t exponent{0};
    int trailing_zeros{0};
    int fraction_digits{0};
    bool negative{false};
    bool exponent_negative{false};
    size_t i{0};
    const size_t end{text.size()};

    if (i < end && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == end) return false;
    if (text[i] == '0') {
        ++i; // a single zero: further digits would be leading zeros
    } else if (text[i] >= '1' && text[i] <= '9') {
        for (; i < end && IsDigit(text[i]); ++i) {
            if (!ProcessMantissaDigit(text[i], mantissa, trailing_zeros)) return false;
        }
    } else {
        return false;
    }
    if (i < end && text[i] == '.') {
        ++i;
        if (i == end || !IsDigit(text[i])) return false;
        for (; i < end && IsDigit(text[i]); ++i) {
            if (!ProcessMantissaDigit(text[i], mantissa, trailing_zeros)) return false;
            ++fraction_digits;
        }
    }
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < end && text[i] == '+') {
            ++i;
        } else if (i < end && text[i] == '-') {
            exponent_negative = true;
            ++i;
        }
        if (i == end || !IsDigit(text[i])) return false;
        for (; i < end && IsDigit(text[i]); ++i) {
            if (exponent > SCALED_UPPER_BOUND / 10) return false;
            exponent = exponent * 10 + (text[i] - '0');
        }
    }
    if (i != end) return false;

    if (exponent_negative) exponent = -exponent;
    exponent = exponent - fraction_digits + trailing_zeros + decimals;
    if (exponent < 0 || exponent >= 18) return false;
    if (negative) mantissa = -mantissa;
    for (int64_t k = 0; k < exponent; ++k) {
        if (mantissa > SCALED_UPPER_BOUND / 10 || mantissa < -(SCALED_UPPER_BOUND / 10)) return false;
        mantissa *= 10;
    }
    if (mantissa > SCALED_UPPER_BOUND || mantissa < -SCALED_UPPER_BOUND) return false;
    if (result) *result = mantissa;
    return true;
}

int32_t ParseLeadingInt32(std::string_view text) { return ParseLeadingInt<int32_t>(text); }
int64_t ParseLeadingInt64(std::string_view text) { return ParseLeadingInt<int64_t>(text); }

std::string FormatAmount(int64_t amount)
{
    // Split first: the absolute value of the smallest amount does not fit.
    int64_t whole{amount / COIN};
    int64_t remainder{amount % COIN};
    if (amount < 0) {
        whole = -whole;
        remainder = -remainder;
    }
    std::string text{strprintf("%d.%08d", whole, remainder)};
    size_t keep{text.size()};
    while (keep >= 3 && text[keep - 1] == '0' && IsDigit(text[keep - 3])) --keep;
    text.resize(keep);
    if (amount < 0) text.insert(text.begin(), '-');
    return text;
}

std::optional<int64_t> ParseAmount(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string_view s{Trim(text)};
    if (s.empty()) return std::nullopt;

    int64_t whole{0};
    size_t whole_digits{0};
    int64_t units{0};
    size_t i{0};
    for (; i < s.size(); ++i) {
        if (s[i] == '.') {
            ++i;
            for (int64_t place = COIN / 10; place > 0 && i < s.size() && IsDigit(s[i]); place /= 10, ++i) {
                units += place * (s[i] - '0');
            }
            break;
        }
        if (!IsDigit(s[i])) return std::nullopt;
        // More than 10 digits fail below; stop accumulating before overflow.
        if (++whole_digits <= 10) whole = whole * 10 + (s[i] - '0');
    }
    if (i != s.size()) return std::nullopt;
    if (whole_digits > 10) return std::nullopt;
    const int64_t amount{whole * COIN + units};
    if (amount < 0 || amount > MAX_MONEY) return std::nullopt;
    return amount;
}
