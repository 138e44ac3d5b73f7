#include <rpc/parsers.h>

#include <core_io.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <tinyformat/tinyformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstddef>

namespace {

//! Amounts and ranges are held below this many units or positions.
constexpr int64_t UPPER_BOUND{1'000'000'000'000'000'000};
constexpr int64_t MAX_RANGE_POSITIONS{1'000'000};
constexpr int64_t MAX_RANGE_END{int64_t{1} << 31};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/** Reads "-12.345e-2"-style text scaled by 10^decimals, exactly: the scaled
 *  value must be whole, with at most 18 significant digits. */
std::optional<int64_t> ParseFixedPointDecimal(std::string_view text, int decimals)
{
    size_t pos{0};
    const bool negative{pos < text.size() && text[pos] == '-'};
    if (negative) ++pos;

    // Integer part: "0" alone, or digits not starting with 0.
    const size_t int_begin{pos};
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    const std::string_view int_part{text.substr(int_begin, pos - int_begin)};
    if (int_part.empty() || (int_part.size() > 1 && int_part[0] == '0')) return std::nullopt;

    std::string_view frac_part;
    if (pos < text.size() && text[pos] == '.') {
        const size_t frac_begin{++pos};
        while (pos < text.size() && IsDigit(text[pos])) ++pos;
        frac_part = text.substr(frac_begin, pos - frac_begin);
        if (frac_part.empty()) return std::nullopt;
    }

    int64_t exponent{0};
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        bool exp_negative{false};
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exp_negative = text[pos++] == '-';
        const size_t exp_begin{pos};
        while (pos < text.size() && IsDigit(text[pos])) {
            // Far beyond any scale that could still give a whole number below 10^18.
            if (exponent > 100'000) return std::nullopt;
            exponent = exponent * 10 + (text[pos++] - '0');
        }
        if (pos == exp_begin) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (pos != text.size()) return std::nullopt;

    std::string digits{int_part};
    digits += frac_part;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) return 0;

    int64_t shift{exponent + decimals - static_cast<int64_t>(frac_part.size())};
    // Dropped digits must be zeros; added ones are.
    while (shift < 0) {
        if (digits.back() != '0') return std::nullopt;
        digits.pop_back();
        ++shift;
    }
    if (static_cast<int64_t>(digits.size()) + shift > 18) return std::nullopt;
    digits.append(static_cast<size_t>(shift), '0');

    int64_t value{0};
    for (const char c : digits) value = value * 10 + (c - '0');
    if (value >= UPPER_BOUND) return std::nullopt;
    return negative ? -value : value;
}

[[noreturn]] void RaiseHexError(std::string_view name, std::string_view text)
{
    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, strprintf("%s must be hexadecimal string (not '%s')", name, text));
}

} // namespace

CAmount ParseAmountValue(const UniValue& value, int decimals)
{
    if (!value.is_number() && !value.is_str()) {
        throw MakeRPCErrorObject(RPC_TYPE_ERROR, "Amount is not a number or string");
    }
    const std::optional<int64_t> amount{ParseFixedPointDecimal(value.raw_text(), decimals)};
    if (!amount) throw MakeRPCErrorObject(RPC_TYPE_ERROR, "Invalid amount");
    if (!MoneyRange(*amount)) throw MakeRPCErrorObject(RPC_TYPE_ERROR, "Amount out of range");
    return *amount;
}

FeeRate ParseFeeRateArg(const UniValue& value)
{
    const CAmount per_thousand{ParseAmountValue(value, 8)};
    if (per_thousand >= COIN) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Fee rates larger than or equal to 1ZLTA/kvB are not accepted");
    }
    return FeeRate{per_thousand, 1000};
}

unsigned int ParseConfTarget(const UniValue& value, unsigned int max_target)
{
    const int target{value.AsInteger<int32_t>()};
    if (target < 1 || static_cast<unsigned int>(target) > max_target) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                 strprintf("Invalid conf_target, must be between %u and %u", 1, max_target));
    }
    return static_cast<unsigned int>(target);
}

std::pair<int64_t, int64_t> ParseRangeValue(const UniValue& value)
{
    int64_t begin{0};
    int64_t end{0};
    if (value.is_number()) {
        end = value.AsInteger<int64_t>();
    } else if (value.is_array() && value.element_count() == 2 && value.at_index(0).is_number() &&
               value.at_index(1).is_number()) {
        begin = value.at_index(0).AsInteger<int64_t>();
        end = value.at_index(1).AsInteger<int64_t>();
        if (begin > end) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Range specified as [begin,end] must not have begin after end");
        }
    } else {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Range must be specified as end or as [begin,end]");
    }
    if (begin < 0) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Range should be greater or equal than 0");
    if (end < 0 || end >= MAX_RANGE_END) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "End of range is too high");
    if (end >= begin + MAX_RANGE_POSITIONS) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Range is too large");
    return {begin, end};
}

uint256 ParseHashValue(const UniValue& value, std::string_view name)
{
    const std::string& text{value.get_str()};
    if (const std::optional<uint256> hash{ParseUint256Hex(text)}) return *hash;
    if (text.size() == 64) RaiseHexError(name, text);
    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                             strprintf("%s must be of length %d (not %d, for '%s')", name, 64, text.size(), text));
}

uint256 ParseHashField(const UniValue& obj, std::string_view key)
{
    return ParseHashValue(obj.at_key(key), key);
}

std::vector<unsigned char> ParseHexValue(const UniValue& value, std::string_view name)
{
    const std::string_view text{value.is_str() ? std::string_view{value.get_str()} : std::string_view{}};
    if (!IsHexString(text)) RaiseHexError(name, text);
    return *TryParseHexBytes(text);
}

std::vector<unsigned char> ParseHexField(const UniValue& obj, std::string_view key)
{
    return ParseHexValue(obj.at_key(key), key);
}

std::optional<int> ParseSighashArg(const UniValue& value)
{
    if (value.is_null()) return std::nullopt;
    const util::Result<int> sighash{SighashFromName(value.get_str())};
    if (!sighash) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, util::ResultErrorText(sighash).source_text);
    return *sighash;
}

int ParseVerbosityArg(const UniValue& value, int default_verbosity, bool allow_bool)
{
    if (value.is_null()) return default_verbosity;
    if (value.is_bool()) {
        if (!allow_bool) throw MakeRPCErrorObject(RPC_TYPE_ERROR, "Verbosity was boolean but only integer allowed");
        return value.as_bool() ? 1 : 0;
    }
    return value.AsInteger<int32_t>();
}

CPubKey PubKeyFromHex(std::string_view hex)
{
    const auto fail = [&](std::string_view ending) {
        return MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Pubkey \"%s\"%s", hex, ending));
    };
    if (!IsHexString(hex)) throw fail(" must be a hex string");
    if (hex.size() != 66 && hex.size() != 130) throw fail(" must have a length of either 33 or 65 bytes");
    const CPubKey key{*TryParseHexBytes(hex)};
    if (!key.IsValid() || !key.CheckOnCurve()) throw fail(" must be cryptographically valid.");
    return key;
}
