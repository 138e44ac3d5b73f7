#ifndef QUENDAL_RPC_PARSERS_H
#define QUENDAL_RPC_PARSERS_H

// The shared readers of RPC argument values. Each returns the value or raises
// a JSON error object (code and message); the JSON accessors' own type and
// range errors pass through unchanged. They keep no state and take no lock.

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <pubkey.h>
#include <uint256.h>
#include <univalue/univalue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** An amount from a JSON number or string holding a decimal with at most
 *  decimals fraction digits: -3 "Amount is not a number or string", -3
 *  "Invalid amount", or -3 "Amount out of range" outside 0 to 21 million coins. */
CAmount ParseAmountValue(const UniValue& value, int decimals);

/** A fee rate per 1,000 virtual bytes from an amount in coins; -8 from one
 *  coin per 1,000 virtual bytes up. */
FeeRate ParseFeeRateArg(const UniValue& value);

/** A confirmation target from 1 to max_target; -8 outside. */
unsigned int ParseConfTarget(const UniValue& value, unsigned int max_target);

/** (begin, end), both included, from a number n (0 to n) or a pair; -8 for
 *  other forms, a negative begin, an end at or above 2^31, or more than
 *  1,000,000 positions. */
std::pair<int64_t, int64_t> ParseRangeValue(const UniValue& value);

/** A 256-bit hash written as 64 hex digits in display order; -8 naming name. */
uint256 ParseHashValue(const UniValue& value, std::string_view name);
/** ParseHashValue of the member key of obj, named after it. */
uint256 ParseHashField(const UniValue& obj, std::string_view key);

/** Non-empty even-length hex text as bytes; -8 naming name otherwise. A value
 *  that is not a string counts as empty text. */
std::vector<unsigned char> ParseHexValue(const UniValue& value, std::string_view name);
/** ParseHexValue of the member key of obj, named after it. */
std::vector<unsigned char> ParseHexField(const UniValue& obj, std::string_view key);

/** A signature-hash type by name, or nothing for null; -8 for an unknown name. */
std::optional<int> ParseSighashArg(const UniValue& value);

/** The default for null; 1 or 0 for a boolean when allow_bool, else -3;
 *  otherwise the value as a 32-bit integer, without a range test. */
int ParseVerbosityArg(const UniValue& value, int default_verbosity, bool allow_bool);

/** A public key from hex text: -5 unless it is 33 or 65 bytes on the curve.
 *  Hybrid keys on the curve are accepted. */
CPubKey PubKeyFromHex(std::string_view hex);

#endif // QUENDAL_RPC_PARSERS_H
