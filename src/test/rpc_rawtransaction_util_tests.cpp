/*
 * Runs the raw transaction helpers from JSON arguments to their results: building an unsigned
 * transaction, reading outputs, loading previous outputs into a coin map and reporting signing
 * results. The JSON is pasted together as text around one shared txid. Refusals are compared as
 * text from test::RpcFailure, where an empty string means that nothing was thrown and a leading
 * number is the RPC error code. Several tests pass the same coin map, key store or result object
 * to one call after another, so the order of their statements matters.
 */
#include <rpc/rawtransaction_util.h>

#include <chainparamsbase.h>
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <test/util/json_text.h>
#include <test/util/key_context.h>
#include <test/util/rpc_failure.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using test::Json;

// Sixty-three zeros and a one make the 64 hex digits that the txid check asks for.
const std::string TXID{std::string(63, '0') + "1"};

// The extra text is pasted straight after the vout value, so it has to begin with a comma:
// ,"sequence":1 gives {"txid":"...","vout":0,"sequence":1}.
std::string Input(const std::string& extra = "") { return R"({"txid":")" + TXID + R"(","vout":0)" + extra + "}"; }

class RawTransactionUtil : public test::KeyContextTest
{
protected:
    void SetUp() override
    {
        // Address text depends on the selected chain, so the selection comes before the two
        // FormatAddress calls.
        SelectChainParams(ChainKind::MAIN);
        address_a = FormatAddress(WitnessV0KeyHash{Blob160{std::vector<uint8_t>(20, 0xaa)}});
        address_b = FormatAddress(PKHash{Blob160{std::vector<uint8_t>(20, 0xbb)}});
    }

    // A witness key hash address and a legacy one with different hash bytes, so a test that uses
    // both never trips the duplicate check.
    std::string address_a;
    std::string address_b;
};

} // namespace

TEST_F(RawTransactionUtil, BuildsInputsOutputsLockTimeAndVersion)
{
    // The first input leaves its sequence out and the second sets the maximum. The outputs mix an
    // amount given as a string, a data entry and an amount given as a number.
    const CMutableTransaction tx{BuildRawTransaction(
        Json("[" + Input() + "," + Input(R"(,"sequence":4294967295)") + "]"),
        Json(R"([{")" + address_a + R"(":"1.5"},{"data":"deadbeef"},{")" + address_b + R"(":0.1}])"), UniValue{100},
        std::nullopt, 3)};
    EXPECT_EQ(tx.version, 3U);
    EXPECT_EQ(tx.nLockTime, 100U);
    ASSERT_EQ(tx.vin.size(), 2U);
    EXPECT_EQ(tx.vin[0].prevout.hash.ToHexString(), TXID);
    // With replaceable unset, a missing sequence becomes 0xfffffffd, the highest number that
    // signals replacement under BIP 125. The explicit 4294967295 of the other input is kept even
    // though a lock time is set.
    EXPECT_EQ(tx.vin[0].nSequence, 0xfffffffdU);
    EXPECT_EQ(tx.vin[1].nSequence, 0xffffffffU);
    ASSERT_EQ(tx.vout.size(), 3U);
    // Amounts are scaled by 100,000,000 without rounding errors: "1.5" gives 150,000,000 and the
    // unquoted 0.1 below gives 10,000,000.
    EXPECT_EQ(tx.vout[0].nValue, 150'000'000);
    EXPECT_EQ(tx.vout[0].scriptPubKey, ScriptForDestination(ParseAddress(address_a)));
    EXPECT_EQ(tx.vout[1].nValue, 0);
    // 6a is OP_RETURN and 04 pushes the four data bytes that follow. Such an output carries no
    // value.
    EXPECT_EQ(BytesToHex(std::span{tx.vout[1].scriptPubKey.data(), tx.vout[1].scriptPubKey.size()}), "6a04deadbeef");
    EXPECT_EQ(tx.vout[2].nValue, 10'000'000);

    // Null inputs and an empty outputs array give an empty transaction.
    const CMutableTransaction empty{BuildRawTransaction(UniValue{}, Json("[]"), UniValue{}, std::nullopt, 2)};
    EXPECT_TRUE(empty.vin.empty());
    EXPECT_TRUE(empty.vout.empty());
}

TEST_F(RawTransactionUtil, DefaultSequenceFollowsReplaceableAndLockTime)
{
    // Each row holds {replaceable, lock time} and the expected sequence. The lock time matters
    // once replacement is refused: an input at 0xffffffff does not enforce it, so a lock time of
    // 100 lowers the default to 0xfffffffe, while 0 leaves the maximum.
    const std::pair<std::pair<std::optional<bool>, int>, uint32_t> cases[]{
        {{std::nullopt, 0}, 0xfffffffd},
        {{true, 0}, 0xfffffffd},
        {{false, 0}, 0xffffffff},
        {{false, 100}, 0xfffffffe},
    };
    for (const auto& [args, sequence] : cases) {
        const CMutableTransaction tx{
            BuildRawTransaction(Json("[" + Input() + "]"), Json("{}"), UniValue{args.second}, args.first, 2)};
        EXPECT_EQ(tx.vin[0].nSequence, sequence) << args.second;
    }
    // Explicit numbers that signal replacement stay when it is refused.
    EXPECT_EQ(BuildRawTransaction(Json("[" + Input(R"(,"sequence":1)") + "]"), Json("{}"), UniValue{}, false, 2)
                  .vin[0]
                  .nSequence,
              1U);
    // A string sequence is ignored.
    EXPECT_EQ(BuildRawTransaction(Json("[" + Input(R"(,"sequence":"7")") + "]"), Json("{}"), UniValue{}, std::nullopt, 2)
                  .vin[0]
                  .nSequence,
              0xfffffffdU);
}

TEST_F(RawTransactionUtil, RefusesBadArgumentsInOrder)
{
    // The JSON is parsed inside the closure, so type errors raised while reading it are captured
    // too. The defaults are valid, which leaves the argument under test as the sole cause of a
    // refusal.
    const auto build = [](const std::string& inputs, const std::string& outputs, const UniValue& locktime,
                          std::optional<bool> replaceable = std::nullopt, uint32_t version = 2) {
        return test::RpcFailure([&] { BuildRawTransaction(Json(inputs), Json(outputs), locktime, replaceable, version); });
    };
    const std::string one{"[" + Input() + "]"};
    EXPECT_EQ(build(one, "null", UniValue{}), "-8 Invalid parameter, output argument must be non-null");
    // The search for 0} finds the vout digit, because the txid ends in 1 and a quote. The result
    // is "vout":"0", and a string there counts as a missing key.
    EXPECT_EQ(build("[" + Input().replace(Input().find("0}"), 1, "\"0\"") + "]", "{}", UniValue{}),
              "-8 Invalid parameter, missing vout key");
    EXPECT_EQ(build(R"([{"txid":")" + TXID + R"("}])", "{}", UniValue{}), "-8 Invalid parameter, missing vout key");
    EXPECT_EQ(build(R"([{"txid":")" + TXID + R"(","vout":-1}])", "{}", UniValue{}),
              "-8 Invalid parameter, vout cannot be negative");
    // 2147483648 is one more than a signed 32-bit integer holds. The JSON integer conversion
    // refuses it, so the text has no RPC code, unlike the negative vout above.
    EXPECT_EQ(build(R"([{"txid":")" + TXID + R"(","vout":2147483648}])", "{}", UniValue{}), "JSON integer out of range");
    EXPECT_EQ(build(R"([{"txid":"00","vout":0}])", "{}", UniValue{}), "-8 txid must be of length 64 (not 2, for '00')");
    EXPECT_EQ(build("[5]", "{}", UniValue{}), "JSON value of type number is not of expected type object");
    // The values just outside the unsigned 32-bit range: 4294967296 is 2^32.
    for (const char* sequence : {"4294967296", "-1"}) {
        EXPECT_EQ(build("[" + Input(std::string{",\"sequence\":"} + sequence) + "]", "{}", UniValue{}),
                  "-8 Invalid parameter, sequence number is out of range");
    }
    EXPECT_EQ(build(one, "{}", UniValue{-1}), "-8 Invalid parameter, locktime out of range");
    // The literal's own type differs between platforms, so int64_t fixes which UniValue
    // constructor takes it.
    EXPECT_EQ(build(one, "{}", UniValue{int64_t{4294967296}}), "-8 Invalid parameter, locktime out of range");
    // The lock time is checked before the version.
    EXPECT_EQ(build(one, "{}", UniValue{-1}, std::nullopt, 0), "-8 Invalid parameter, locktime out of range");
    // The nearest values on either side of the accepted range 1 to 3.
    for (const uint32_t version : {0U, 4U}) {
        EXPECT_EQ(build(one, "{}", UniValue{}, std::nullopt, version), "-8 Invalid parameter, version out of range(1~3)");
    }
    // 4294967294 is 0xfffffffe, one above the highest number that signals replacement, so it
    // contradicts an explicit true.
    EXPECT_EQ(build("[" + Input(R"(,"sequence":4294967294)") + "]", "{}", UniValue{}, true),
              "-8 Invalid parameter combination: Sequence number(s) contradict replaceable option");
    // Without inputs there is no sequence that could contradict the option, so the call succeeds.
    EXPECT_EQ(build("[]", "{}", UniValue{}, true), "");
}

TEST_F(RawTransactionUtil, OutputsRefuseDuplicatesAndBadAddresses)
{
    // Both steps run under one capture, in the order they depend on: ParseOutputsArg takes what
    // NormalizeOutputsArg returns.
    const auto outputs = [](const std::string& json) {
        return test::RpcFailure([&] { ParseOutputsArg(NormalizeOutputsArg(Json(json))); });
    };
    // The amounts differ, so the address alone decides what is a duplicate. In the same way, two
    // data entries clash below although their bytes differ.
    EXPECT_EQ(outputs(R"([{")" + address_a + R"(":1},{")" + address_a + R"(":2}])"),
              "-8 Invalid parameter, duplicated address: " + address_a);
    EXPECT_EQ(outputs(R"([{"data":"00"},{"data":"11"}])"), "-8 Invalid parameter, duplicate key: data");
    EXPECT_EQ(outputs(R"([{"data":"00","x":1}])"), "-8 Invalid parameter, key-value pair must contain exactly one key");
    EXPECT_EQ(outputs("[1]"), "-8 Invalid parameter, key-value pair not an object as expected");
    EXPECT_EQ(outputs(R"({"data":""})"), "-8 Data must be hexadecimal string (not '')");
    EXPECT_EQ(outputs(R"({"notanaddress":1})"), "-5 Invalid Quendal address: notanaddress");
    // The amount is read before the address is judged.
    EXPECT_EQ(outputs(R"({"notanaddress":"x"})"), "-3 Invalid amount");
    EXPECT_EQ(outputs("\"text\""), "JSON value of type string is not of expected type array");
}

TEST_F(RawTransactionUtil, PrevoutsBecomeKnownCoins)
{
    const CScript p2wpkh{ScriptForDestination(ParseAddress(address_a))};
    const std::string spk{BytesToHex(std::span{p2wpkh.data(), p2wpkh.size()})};
    // The closing brace is left off so that each use can append more fields before it closes the
    // object.
    const std::string prevout{R"({"txid":")" + TXID + R"(","vout":1,"scriptPubKey":")" + spk + "\""};
    std::map<COutPoint, Coin> coins;
    // A null key store is accepted here; the call then just fills the coin map.
    ParsePrevoutsArg(Json("[" + prevout + R"(,"amount":2}])"), nullptr, coins);
    const COutPoint outpoint{Txid::FromUint256(*ParseUint256Hex(TXID)), 1};
    ASSERT_EQ(coins.size(), 1U);
    EXPECT_EQ(coins.at(outpoint).out.nValue, 2 * COIN);
    // The JSON names no height, so the parser fills in 1 and marks the coin as not coinbase.
    EXPECT_EQ(coins.at(outpoint).nHeight, 1U);
    EXPECT_FALSE(coins.at(outpoint).fCoinBase);
    // Repeated with the same script, it loses its amount when none is given.
    ParsePrevoutsArg(Json("[" + prevout + "}]"), nullptr, coins);
    // MAX_MONEY takes the place of an amount that was not given. The second call overwrote the
    // coin, so the earlier 2 * COIN is gone.
    EXPECT_EQ(coins.at(outpoint).out.nValue, MAX_MONEY);

    // Captures coins by reference, so these calls meet the coin that was stored above.
    const auto failure = [&](const std::string& json, FlatSigningProvider* keystore = nullptr) {
        return test::RpcFailure([&] { ParsePrevoutsArg(Json(json), keystore, coins); });
    };
    // Hex 51 is OP_TRUE, which the assembly form prints as 1. The message shows the stored script
    // first and the new one second.
    EXPECT_EQ(failure(R"([{"txid":")" + TXID + R"(","vout":1,"scriptPubKey":"51"}])"),
              "-22 Previous output scriptPubKey mismatch:\n" + ScriptToAsm(p2wpkh) + "\nvs:\n1");
    // The mismatch is found before the stored coin is replaced.
    EXPECT_EQ(coins.at(outpoint).out.scriptPubKey, p2wpkh);
    EXPECT_EQ(failure("[1]"), "-22 expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}");
    EXPECT_EQ(failure(R"([{"txid":")" + TXID + R"(","vout":1}])"), "-3 Missing scriptPubKey");
    // A wrong type inside an entry is reported with code -3 and the field name, while a wrong type
    // for the whole argument, at the end of this test, has no code.
    EXPECT_EQ(failure(R"([{"txid":")" + TXID + R"(","vout":"1","scriptPubKey":"51"}])"),
              "-3 JSON value of type string for field vout is not of expected type number");
    EXPECT_EQ(failure(R"([{"txid":")" + TXID + R"(","vout":-1,"scriptPubKey":"51"}])"), "-22 vout cannot be negative");
    EXPECT_EQ(failure("1"), "JSON value of type number is not of expected type array");
}

TEST_F(RawTransactionUtil, ScriptHashPrevoutsNeedTheirScriptsWithAKeyStore)
{
    const CScript witness_script{CScript{} << OP_TRUE};
    // The one-byte script is wrapped twice: its hash goes into a witness output script, and the
    // hash of that script goes into the P2SH output. Here the redeemScript is therefore
    // witness_output and the witnessScript is witness_script.
    const CScript witness_output{ScriptForDestination(WitnessV0ScriptHash{WitnessScriptHashOf(witness_script)})};
    const CScript p2sh{ScriptForDestination(ScriptHash{witness_output})};
    const auto hex = [](const CScript& s) { return BytesToHex(std::span{s.data(), s.size()}); };
    const std::string base{R"({"txid":")" + TXID + R"(","vout":0,"scriptPubKey":")" + hex(p2sh) + "\""};
    std::map<COutPoint, Coin> coins;
    FlatSigningProvider keystore;
    const auto failure = [&](const std::string& extra, FlatSigningProvider* store) {
        return test::RpcFailure([&] { ParsePrevoutsArg(Json("[" + base + extra + "}]"), store, coins); });
    };
    // The scripts are demanded when there is a key store to receive them. The same entry passes
    // with a null store on the next check.
    EXPECT_EQ(failure("", &keystore), "-8 Missing redeemScript/witnessScript");
    EXPECT_EQ(failure("", nullptr), "");
    // The witnessScript alone is enough, because the witness output script can be computed from
    // it. The two lookups that follow show that both scripts were stored.
    EXPECT_EQ(failure(R"(,"witnessScript":")" + hex(witness_script) + "\"", &keystore), "");
    EXPECT_TRUE(keystore.scripts.contains(ScriptIdFromScript(witness_script)));
    EXPECT_TRUE(keystore.scripts.contains(ScriptIdFromScript(witness_output)));
    EXPECT_EQ(failure(R"(,"witnessScript":")" + hex(witness_script) + R"(","redeemScript":")" + hex(witness_output) + "\"",
                      &keystore),
              "");
    // Hex 52 is OP_2, a valid script that is not the witness output of witness_script. Given as
    // the witnessScript further down, it fails against the scriptPubKey instead.
    EXPECT_EQ(failure(R"(,"witnessScript":")" + hex(witness_script) + R"(","redeemScript":"52")", &keystore),
              "-8 redeemScript does not correspond to witnessScript");
    EXPECT_EQ(failure(R"(,"witnessScript":"52")", &keystore), "-8 redeemScript/witnessScript does not match scriptPubKey");
    EXPECT_EQ(failure(R"(,"redeemScript":5)", &keystore),
              "-3 JSON value of type number for field redeemScript is not of expected type string");
}

TEST_F(RawTransactionUtil, SigningResultsListInputErrors)
{
    CMutableTransaction tx{BuildRawTransaction(Json("[" + Input() + "]"), Json("{}"), UniValue{}, std::nullopt, 2)};
    std::map<COutPoint, Coin> coins;
    // Starts with an error already in the result, to show that a later signing step keeps it.
    UniValue result{Json(R"({"errors":["earlier"]})")};
    // The coin map is empty, so the single input cannot be found. A null hash type is accepted.
    SignTransactionFromArgs(tx, SigningProvider{}, coins, UniValue{}, result);
    EXPECT_EQ(result.member_names(), (std::vector<std::string>{"errors", "hex", "complete"}));
    EXPECT_FALSE(result.at_key("complete").as_bool());
    // This reference points into result, so it is used up before the later calls are handed result
    // again.
    const UniValue& errors{result.at_key("errors")};
    ASSERT_EQ(errors.element_count(), 2U);
    // New errors are placed before the ones already present. 4294967293 is the default sequence
    // 0xfffffffd.
    EXPECT_EQ(errors.at_index(0).serialize(),
              R"({"txid":")" + TXID + R"(","vout":0,"witness":[],"scriptSig":"","sequence":4294967293,"error":"Input not found or already spent"})");
    EXPECT_EQ(errors.at_index(1).get_str(), "earlier");
    EXPECT_EQ(result.at_key("hex").get_str(), TransactionToHex(CTransaction{tx}));

    // Without errors an existing "errors" member stays as it was.
    UniValue clean{Json(R"({"errors":[]})")};
    SigningResultToJSON(tx, true, coins, {}, clean);
    EXPECT_EQ(clean.at_key("errors").serialize(), "[]");
    EXPECT_TRUE(clean.at_key("complete").as_bool());

    EXPECT_EQ(test::RpcFailure([&] { SignTransactionFromArgs(tx, SigningProvider{}, coins, UniValue{"bad"}, result); }),
              "-8 'bad' is not a valid sighash parameter.");
    // Gives the input a coin whose amount is MAX_MONEY, the value ParsePrevoutsArg stores when no
    // amount is given.
    coins[tx.vin[0].prevout] = Coin{CTxOut{MAX_MONEY, CScript{} << OP_TRUE}, 1, false};
    // A missing amount is thrown as an RPC error instead of being listed under "errors". The
    // message prints the coin found for input 0: 21000000 is MAX_MONEY in whole coins and 51 is
    // OP_TRUE.
    EXPECT_EQ(test::RpcFailure([&] {
                  SigningResultToJSON(tx, false, coins, {{0, BilingualFromString("Missing amount")}}, result);
              }),
              "-3 Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=51)");
}
