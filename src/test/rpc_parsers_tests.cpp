/*
 * Feeds JSON values to the functions that read command arguments: amounts, fee rates, confirmation
 * targets, ranges, hashes, hex data, sighash names, verbosity levels and public keys. Accepted
 * values are compared exactly, and refusals through the text that `RpcFailure` gives for the
 * thrown error. That text starts with a code when the parser itself refuses, and has no code when
 * the JSON value is of the wrong type or is not an integer. The larger tests are tables of input
 * and expected outcome.
 */
#include <rpc/parsers.h>

#include <rpc/protocol.h>
#include <tinyformat/tinyformat.h>
#include <util/strencodings.h>
#include <test/util/json_text.h>
#include <test/util/key_context.h>
#include <test/util/rpc_failure.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <variant>

namespace {

using test::Json;


} // namespace

TEST(ParseAmountValue, ReadsExactDecimalsWithinTheMoneyRange)
{
    // A row holding a CAmount must parse to it; a row holding a string must fail with that text.
    // Numbers and quoted numbers follow the same rules. A ninth decimal is accepted only if it is
    // zero: 0.000000010 is 1 unit, 0.000000011 is refused. Negative amounts are well-formed and
    // fail on range, but 1e18 would need 10^26 units, too many for 64 bits, and fails as invalid.
    const std::pair<std::string, std::variant<CAmount, std::string>> cases[]{
        {"0", 0},
        {"\"0\"", 0},
        {"21000000", MAX_MONEY},
        {"\"21000000.00000000\"", MAX_MONEY},
        {"1e-8", 1},
        {"\"1E-8\"", 1},
        {"0.000000010", 1},
        {"0.5", COIN / 2},
        {"1.5e2", 150 * COIN},
        {"\"20999999.99999999\"", MAX_MONEY - 1},
        {"21000000.00000001", "-3 Amount out of range"},
        {"-0.00000001", "-3 Amount out of range"},
        {"\"-1\"", "-3 Amount out of range"},
        {"1e-9", "-3 Invalid amount"},
        {"0.000000011", "-3 Invalid amount"},
        {"\"01\"", "-3 Invalid amount"},
        {"\"1.\"", "-3 Invalid amount"},
        {"\".5\"", "-3 Invalid amount"},
        {"\"\"", "-3 Invalid amount"},
        {"\" 1\"", "-3 Invalid amount"},
        {"\"1e\"", "-3 Invalid amount"},
        {"\"+1\"", "-3 Invalid amount"},
        {"1e18", "-3 Invalid amount"},
        {"\"1e99999999999\"", "-3 Invalid amount"},
        {"true", "-3 Amount is not a number or string"},
        {"null", "-3 Amount is not a number or string"},
        {"[1]", "-3 Amount is not a number or string"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const UniValue value{Json(text)};
        // The alternative held by the variant decides whether the row expects a value or a
        // failure.
        if (const CAmount* amount{std::get_if<CAmount>(&expected)}) {
            EXPECT_EQ(ParseAmountValue(value, 8), *amount);
        } else {
            EXPECT_EQ(test::RpcFailure([&] { ParseAmountValue(value, 8); }), std::get<std::string>(expected));
        }
    }
    // Three decimals: units per virtual byte read as units per 1,000.
    EXPECT_EQ(ParseAmountValue(Json("1.234"), 3), 1234);
}

TEST(ParseFeeRateArg, RefusesOneCoinPerThousandAndMore)
{
    // With eight decimals the largest accepted rate is one unit below a whole coin, and 0.00001 is
    // 1,000 units.
    EXPECT_EQ(ParseFeeRateArg(Json("0.99999999")).FeePerThousand(), COIN - 1);
    EXPECT_EQ(ParseFeeRateArg(Json("0.00001")).FeePerThousand(), 1000);
    // The last text equals the largest valid amount, so it passes the amount check and is stopped
    // only by the fee limit. The -1 below fails earlier, in the amount check.
    for (const char* text : {"1", "1.0", "\"21000000\""}) {
        EXPECT_EQ(test::RpcFailure([&] { ParseFeeRateArg(Json(text)); }),
                  "-8 Fee rates larger than or equal to 1ZLTA/kvB are not accepted") << text;
    }
    EXPECT_EQ(test::RpcFailure([] { ParseFeeRateArg(Json("-1")); }), "-3 Amount out of range");
}

TEST(ParseConfTarget, AcceptsOneToTheLargestTarget)
{
    EXPECT_EQ(ParseConfTarget(Json("1"), 1008), 1U);
    EXPECT_EQ(ParseConfTarget(Json("1008"), 1008), 1008U);
    // Just outside both ends, plus a negative number, which must get the same message and not wrap
    // to a large unsigned target.
    for (const char* text : {"0", "1009", "-1"}) {
        EXPECT_EQ(test::RpcFailure([&] { ParseConfTarget(Json(text), 1008); }),
                  "-8 Invalid conf_target, must be between 1 and 1008") << text;
    }
    EXPECT_EQ(test::RpcFailure([] { ParseConfTarget(Json("\"5\""), 1008); }),
              "JSON value of type string is not of expected type number");
}

TEST(ParseRangeValue, TakesAnEndOrAPairWithinLimits)
{
    // A bare number is an end with begin 0. Size is judged by the distance between the ends:
    // [2146483648,2147483647] spans 999,999 and passes, while starting one lower spans 1,000,000
    // and fails. The end may not exceed 2147483647, so that bare number is merely too large a
    // range, but 2147483648 is too high an end. A bare -1 is reported as too high, not as an end
    // before its begin.
    const std::pair<std::string, std::variant<std::pair<int64_t, int64_t>, std::string>> cases[]{
        {"5", std::pair<int64_t, int64_t>{0, 5}},
        {"[2,2]", std::pair<int64_t, int64_t>{2, 2}},
        {"[0,999999]", std::pair<int64_t, int64_t>{0, 999999}},
        {"[2147483647,2147483647]", std::pair<int64_t, int64_t>{2147483647, 2147483647}},
        {"[2146483648,2147483647]", std::pair<int64_t, int64_t>{2146483648, 2147483647}},
        {"[3,2]", "-8 Range specified as [begin,end] must not have begin after end"},
        {"[1]", "-8 Range must be specified as end or as [begin,end]"},
        {"[1,2,3]", "-8 Range must be specified as end or as [begin,end]"},
        {"\"5\"", "-8 Range must be specified as end or as [begin,end]"},
        {"[1,\"2\"]", "-8 Range must be specified as end or as [begin,end]"},
        {"-1", "-8 End of range is too high"},
        {"[-1,5]", "-8 Range should be greater or equal than 0"},
        {"2147483648", "-8 End of range is too high"},
        {"2147483647", "-8 Range is too large"},
        {"[0,1000000]", "-8 Range is too large"},
        {"[2146483647,2147483647]", "-8 Range is too large"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        if (const auto* range{std::get_if<std::pair<int64_t, int64_t>>(&expected)}) {
            EXPECT_EQ(ParseRangeValue(Json(text)), *range);
        } else {
            EXPECT_EQ(test::RpcFailure([&] { ParseRangeValue(Json(text)); }), std::get<std::string>(expected));
        }
    }
}

TEST(ParseHashValue, NeedsSixtyFourHexDigits)
{
    const std::string hex{"00000000000000000000000000000000000000000000000000000000000000AB"};
    // Capitals are accepted on input, but the text form is lower case.
    EXPECT_EQ(ParseHashValue(UniValue{hex}, "txid").ToHexString(), ToLowerAscii(hex));
    // Hash text is written in reverse byte order, so its last two digits become the first byte.
    EXPECT_EQ(ParseHashValue(UniValue{hex}, "txid").data()[0], 0xab);
    // One string is a digit short and the other has the right length with one character that is
    // not hex, so each reaches a different check.
    const std::string short_hex(63, 'a');
    std::string bad_digit(64, 'a');
    bad_digit[10] = 'g';
    EXPECT_EQ(test::RpcFailure([&] { ParseHashValue(UniValue{short_hex}, "txid"); }),
              "-8 txid must be of length 64 (not 63, for '" + short_hex + "')");
    EXPECT_EQ(test::RpcFailure([&] { ParseHashValue(UniValue{bad_digit}, "txid"); }),
              "-8 txid must be hexadecimal string (not '" + bad_digit + "')");
    EXPECT_EQ(test::RpcFailure([] { ParseHashValue(UniValue{5}, "txid"); }),
              "JSON value of type number is not of expected type string");
    // The field form names the key, and a missing member is null.
    EXPECT_EQ(test::RpcFailure([] { ParseHashField(Json("{\"blockhash\":\"ab\"}"), "blockhash"); }),
              "-8 blockhash must be of length 64 (not 2, for 'ab')");
    EXPECT_EQ(test::RpcFailure([] { ParseHashField(Json("{}"), "txid"); }),
              "JSON value of type null is not of expected type string");
}

TEST(ParseHexValue, NeedsNonEmptyEvenHexText)
{
    EXPECT_EQ(ParseHexValue(UniValue{"00Ff"}, "Data"), (std::vector<unsigned char>{0x00, 0xff}));
    EXPECT_EQ(ParseHexField(Json("{\"script\":\"6a\"}"), "script"), (std::vector<unsigned char>{0x6a}));
    // In turn: an odd number of digits, no digits, letters outside hex, and a space between two
    // bytes.
    for (const char* text : {"\"abc\"", "\"\"", "\"zz\"", "\"00 11\""}) {
        const UniValue value{Json(text)};
        EXPECT_EQ(test::RpcFailure([&] { ParseHexValue(value, "Data"); }),
                  "-8 Data must be hexadecimal string (not '" + value.get_str() + "')") << text;
    }
    // Unlike a hash argument, a number gets the hex message here, with nothing between the quotes,
    // and not a JSON type error.
    EXPECT_EQ(test::RpcFailure([] { ParseHexValue(UniValue{12}, "Data"); }), "-8 Data must be hexadecimal string (not '')");
}

TEST(ParseSighashArg, LooksUpExactNames)
{
    // Null yields no value at all, which callers can tell apart from "DEFAULT", a present value of
    // 0.
    EXPECT_FALSE(ParseSighashArg(UniValue{}));
    EXPECT_EQ(ParseSighashArg(UniValue{"ALL"}), 1);
    EXPECT_EQ(ParseSighashArg(UniValue{"DEFAULT"}), 0);
    // SINGLE is 3 and ANYONECANPAY is 0x80; the combined name yields both bits.
    EXPECT_EQ(ParseSighashArg(UniValue{"SINGLE|ANYONECANPAY"}), 0x83);
    EXPECT_EQ(test::RpcFailure([] { ParseSighashArg(UniValue{"all"}); }), "-8 'all' is not a valid sighash parameter.");
    EXPECT_EQ(test::RpcFailure([] { ParseSighashArg(UniValue{1}); }), "JSON value of type number is not of expected type string");
}

TEST(ParseVerbosityArg, TakesDefaultsBooleansAndIntegers)
{
    // The second argument is the level used for null, and the third says whether booleans are
    // allowed. A boolean becomes 0 or 1 whatever the default is. Integers come back as given, even
    // 7 or -1, so limiting the level is left to the caller.
    EXPECT_EQ(ParseVerbosityArg(UniValue{}, 1, true), 1);
    EXPECT_EQ(ParseVerbosityArg(UniValue{false}, 1, true), 0);
    EXPECT_EQ(ParseVerbosityArg(UniValue{true}, 0, true), 1);
    EXPECT_EQ(ParseVerbosityArg(UniValue{7}, 1, false), 7);
    EXPECT_EQ(ParseVerbosityArg(UniValue{-1}, 1, false), -1);
    EXPECT_EQ(test::RpcFailure([] { ParseVerbosityArg(UniValue{true}, 1, false); }),
              "-3 Verbosity was boolean but only integer allowed");
    // 1.5 is a JSON number, so it passes the type check and fails only when read as an integer.
    EXPECT_EQ(test::RpcFailure([] { ParseVerbosityArg(Json("1.5"), 1, true); }), "JSON integer out of range");
    EXPECT_EQ(test::RpcFailure([] { ParseVerbosityArg(UniValue{"1"}, 1, true); }),
              "JSON value of type string is not of expected type number");
}

// Adds nothing to the key context it inherits, which the plain tests above do without.
class PubKeyFromHexTest : public test::KeyContextTest
{
};

TEST_F(PubKeyFromHexTest, NeedsAValidKeyOfEitherSize)
{
    // Both texts describe one point: they share the x coordinate, and the prefix 03 records that y
    // is odd, as the final digits 35 of the long form show.
    const std::string compressed{"03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd"};
    const std::string uncompressed{"04a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd5b8dec5235a0fa87"
                                   "22476c7709c02559e3aa73aa03918ba2d492eea75abea235"};
    EXPECT_EQ(PubKeyFromHex(compressed).size(), 33U);
    EXPECT_EQ(PubKeyFromHex(uncompressed).size(), 65U);
    // The hybrid form of the same point (odd y: prefix 7) is accepted.
    EXPECT_EQ(PubKeyFromHex("07" + uncompressed.substr(2)).size(), 65U);

    // The checks run in the order hex, length, point. Prefix 04 on 33 bytes passes the length
    // check but not the last one, since that prefix calls for 65. Prefix 05 is no known form, an x
    // of all f digits lies beyond the field, and 06 claims an even y for a point whose y is odd.
    const std::pair<std::string, std::string> cases[]{
        {"", " must be a hex string"},
        {"03a", " must be a hex string"},
        {"zz" + compressed.substr(2), " must be a hex string"},
        {compressed + "00", " must have a length of either 33 or 65 bytes"},
        {"04" + compressed.substr(2), " must be cryptographically valid."},
        {"05" + compressed.substr(2), " must be cryptographically valid."},
        {"02" + std::string(64, 'f'), " must be cryptographically valid."},
        {"06" + uncompressed.substr(2), " must be cryptographically valid."},
    };
    for (const auto& [hex, ending] : cases) {
        EXPECT_EQ(test::RpcFailure([&] { PubKeyFromHex(hex); }), "-5 Pubkey \"" + hex + "\"" + ending) << hex;
    }
}
