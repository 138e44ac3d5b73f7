/*
 * Drives the wallet's spending RPC helpers directly, without an RPC server, and checks the exact
 * error code and message of each refusal. Arguments are written as JSON text, parsed by Json, and
 * passed to the helper inside Raised, which turns a thrown error into a comparable pair. The early
 * tests cover the parsing and merging of arguments and options; the later ones fund, sign and
 * commit transactions against the fixture's wallet. Many tables hold inputs that break two rules
 * at once, so the order of the checks is pinned as well as their wording.
 */
#include <wallet/rpc/spend.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <test/util/forwarding_chain.h>
#include <test/util/wallet_spend_fixture.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/sync.h>
#include <wallet/coincontrol.h>
#include <wallet/crypter.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

using Failure = std::pair<int, std::string>;

//! The code and message a call raises; {0, ""} when it raises nothing.
Failure Raised(const std::function<void()>& call)
{
    // Errors are thrown as UniValue objects, and no other type is caught here. A standard
    // exception out of the call therefore reaches the test framework as a failure of its own and
    // is not mistaken for a refusal.
    try {
        call();
    } catch (const UniValue& error) {
        return {error.find_member("code").AsInteger<int>(), error.find_member("message").get_str()};
    }
    return {0, ""};
}

// Accepts bare scalars as well as objects and arrays, so a table can write null, 1.5 or a quoted
// string for a single argument. A parse failure is recorded with the text but does not stop the
// test.
UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.parse_json(text)) << text;
    return value;
}

//! The node's chain with the longest fee-estimation target fixed.
class TargetChain : public test::ForwardingChain
{
public:
    // WalletWithTarget hands the wallet a pointer to this object, so it has to outlive that
    // wallet. The test declares its chains before its wallets, and locals are destroyed in reverse
    // order.
    TargetChain(interfaces::Chain& inner, unsigned int longest) : ForwardingChain{inner}, m_longest{longest} {}
    unsigned int longestEstimateTarget() override { return m_longest; }

private:
    unsigned int m_longest;
};

// Helpers shared by the tests below. FeeOf takes cs_wallet itself, while the callers of NewAddress
// take it before calling.
class WalletRpcSpendTest : public test::WalletChainTest
{
protected:
    //! A wallet over a chain whose estimator tracks targets up to longest.
    std::unique_ptr<CWallet> WalletWithTarget(TargetChain& chain, const std::string& name)
    {
        // The name serves as both wallet name and database directory, so two wallets in one test
        // need different names to keep their files apart.
        return std::make_unique<CWallet>(&chain, name,
                                         std::make_unique<SQLiteDatabase>(m_dir.path() / name,
                                                                          m_dir.path() / name / "wallet.dat",
                                                                          DatabaseOptions{}));
    }
    std::string NewAddress(CWallet& wallet)
    {
        const auto dest{wallet.NewReceiveDestination(OutputType::BECH32, "")};
        EXPECT_TRUE(dest);
        return FormatAddress(*dest);
    }
    //! The fee tx pays, from the wallet's record of what it spends.
    CAmount FeeOf(const CTransaction& tx)
    {
        // A transaction states its outputs but not the value of its inputs, so that value is
        // looked up in the wallet. Each input must spend a transaction found in mapWallet; at()
        // throws for a foreign one. Inputs of 10 COIN with outputs of 9.9999 COIN give a fee of
        // 10000.
        MutexLockScope lock{m_wallet->cs_wallet};
        CAmount in{0};
        for (const CTxIn& input : tx.vin) in += m_wallet->mapWallet.at(input.prevout.hash).tx->vout[input.prevout.n].nValue;
        return in - tx.GetValueOut();
    }
};

} // namespace

// Runs ApplyFeeModeArgs over one table of accepted and refused argument triples. With a fee_rate
// present, a conf_target conflict is reported before an estimate_mode conflict, and a bad mode
// name is not even reached. Without one, the mode and the target are parsed and stored.
TEST_F(WalletRpcSpendTest, FeeArgumentsLandInTheCoinControlOrFailInOrder)
{
    TargetChain with_estimator{m_node.Chain(), 1008};
    // A longest target of 0 leaves an empty range, so even conf_target 1 is refused, with the
    // message "between 1 and 0".
    TargetChain without_estimator{m_node.Chain(), 0};
    const auto estimating{WalletWithTarget(with_estimator, "estimating")};
    const auto blind{WalletWithTarget(without_estimator, "blind")};

    // The members after failure have defaults describing an untouched coin control, so a refused
    // row can end at its failure and an accepted row names what it expects to change.
    struct Case {
        const char* conf_target;
        const char* estimate_mode;
        const char* fee_rate;
        bool override_min_fee;
        bool estimator;
        Failure failure;
        // The rate per 1000 virtual bytes, which is 1000 times the fee_rate argument: 1.5 becomes
        // 1500 and 0.001 becomes 1. The row with 1.0005 would need 1000.5, which is no whole
        // amount, and is refused as invalid.
        std::optional<CAmount> per_kvb{};
        bool exact{false};
        // An explicit fee_rate turns replaceability on when the caller left it unset; estimation
        // rows leave it empty.
        std::optional<bool> replaceable{};
        EstimateMode mode{EstimateMode::UNSET};
        std::optional<uint32_t> target{};
    };
    const std::string both_target{"Cannot specify both conf_target and fee_rate. Please provide either a confirmation "
                                  "target in blocks for automatic fee estimation, or an explicit fee rate."};
    // Case matters in one place and not in the other. Next to a fee_rate, lowercase "unset" passes
    // while "UNSET" counts as a conflicting mode, yet "Conservative" is accepted as a mode when no
    // rate is given. Targets are tested on both sides of the range: 0 and 1009 fail, 1008 passes.
    const std::vector<Case> cases{
        {"null", "null", "0.001", false, true, {0, ""}, 1, false, true},
        {"null", "null", "1.5", true, true, {0, ""}, 1500, true, true},
        {"null", "\"unset\"", "1", false, true, {0, ""}, 1000, false, true},
        {"null", "null", "\"2\"", false, true, {0, ""}, 2000, false, true},
        {"null", "\"UNSET\"", "1", false, true, {-8, "Cannot specify both estimate_mode and fee_rate"}},
        {"null", "\"economical\"", "1", false, true, {-8, "Cannot specify both estimate_mode and fee_rate"}},
        {"6", "null", "1", false, true, {-8, both_target}},
        {"6", "\"bogus\"", "1", false, true, {-8, both_target}},
        {"null", "null", "1.0005", false, true, {-3, "Invalid amount"}},
        {"null", "null", "-1", false, true, {-3, "Amount out of range"}},
        {"null", "null", "true", false, true, {-3, "Amount is not a number or string"}},
        {"0", "null", "null", false, true, {-8, "Invalid conf_target, must be between 1 and 1008"}},
        {"1009", "null", "null", false, true, {-8, "Invalid conf_target, must be between 1 and 1008"}},
        {"1", "null", "null", false, false, {-8, "Invalid conf_target, must be between 1 and 0"}},
        {"1008", "\"Conservative\"", "null", false, true, {0, ""}, {}, false, {}, EstimateMode::CONSERVATIVE, 1008},
        {"null", "\"economical\"", "null", false, true, {0, ""}, {}, false, {}, EstimateMode::ECONOMICAL},
        // The mode is read before the target.
        {"0", "\"bogus\"", "null", false, true,
         {-8, "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.conf_target} + " " + c.estimate_mode + " " + c.fee_rate);
        // A new object for each row, since a rate or mode left over from an earlier row would
        // satisfy or break the checks of the next.
        CCoinControl coin_control;
        CWallet& wallet{c.estimator ? *estimating : *blind};
        EXPECT_EQ(Raised([&] {
                      ApplyFeeModeArgs(wallet, coin_control, Json(c.conf_target), Json(c.estimate_mode),
                                       Json(c.fee_rate), c.override_min_fee);
                  }),
                  c.failure);
        // What a refused call may have written to the coin control is left unchecked.
        if (c.failure.first != 0) continue;
        EXPECT_EQ(coin_control.m_chosen_fee_rate.has_value(), c.per_kvb.has_value());
        if (c.per_kvb) {
            EXPECT_EQ(coin_control.m_chosen_fee_rate->FeePerThousand(), *c.per_kvb);
        }
        // Exactness follows override_min_fee: the row with 1.5 passes true and expects an exact
        // rate, the other rate rows pass false.
        EXPECT_EQ(coin_control.m_fee_rate_exact, c.exact);
        EXPECT_EQ(coin_control.m_replaceable, c.replaceable);
        EXPECT_EQ(coin_control.m_fee_estimate_mode, c.mode);
        EXPECT_EQ(coin_control.m_target_blocks, c.target);
    }

    // A caller's choice of replaceability stands against an explicit rate.
    CCoinControl not_replaceable;
    // Set before the call, because the default of true is applied to an empty value and must not
    // replace a choice already made.
    not_replaceable.m_replaceable = false;
    ApplyFeeModeArgs(*estimating, not_replaceable, NullJsonValue, NullJsonValue, Json("3"), false);
    EXPECT_EQ(not_replaceable.m_replaceable, false);
}

// Checks how positional fee arguments are folded into the options object, then how old option
// spellings are turned away. Conflicts are judged by the presence of a key and not by its value:
// an option of null still clashes with an argument given for the same setting.
TEST_F(WalletRpcSpendTest, FeeArgumentsMergeIntoOptionsAndRenamedOptionsAreRefused)
{
    struct Case {
        const char* conf_target;
        const char* estimate_mode;
        const char* fee_rate;
        const char* options;
        Failure failure;
        const char* merged;
    };
    const Failure both_places{-8, "Pass conf_target and estimate_mode either as arguments or in the options "
                                  "object, but not both"};
    // Arguments left out are stored as null, so all three keys exist after a merge. New keys are
    // appended behind those already there, which is why fee_rate comes first in the last row's
    // result. A conf_target needs a real mode beside it; "unset" is refused just like a missing
    // one.
    const std::vector<Case> cases{
        {"null", "null", "null", "{}", {0, ""}, R"({"conf_target":null,"estimate_mode":null,"fee_rate":null})"},
        {"6", "\"economical\"", "null", "{}", {0, ""},
         R"({"conf_target":6,"estimate_mode":"economical","fee_rate":null})"},
        {"6", "null", "null", "{}", {-8, "Specify estimate_mode"}, ""},
        {"null", "null", "null", R"({"conf_target":6,"estimate_mode":"unset"})", {-8, "Specify estimate_mode"}, ""},
        {"6", "null", "null", R"({"estimate_mode":"economical"})", both_places, ""},
        {"null", "\"economical\"", "null", R"({"conf_target":null})", both_places, ""},
        {"null", "null", "1", R"({"fee_rate":null})",
         {-8, "Pass the fee_rate either as an argument, or in the options object, but not both"}, ""},
        {"null", "null", "null", R"({"fee_rate":2})", {0, ""},
         R"({"fee_rate":2,"conf_target":null,"estimate_mode":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        UniValue options{Json(c.options)};
        EXPECT_EQ(Raised([&] {
                      MergeFeeArgsIntoOptions(Json(c.conf_target), Json(c.estimate_mode), Json(c.fee_rate), options);
                  }),
                  c.failure);
        if (c.failure.first == 0) {
            // Comparing the serialized text pins the order of the keys as well as their values.
            EXPECT_EQ(options.serialize(), c.merged);
        }
    }

    // The first row shows that includeWatching is not among the refused names, and that the new
    // spellings pass.
    const std::vector<std::pair<std::string, Failure>> renamed{
        {R"({"change_address":"x","include_watching":true,"includeWatching":true})", {0, ""}},
        // The first of the table wins, whatever the object's order.
        {R"({"changeAddress":"x","feeRate":1})", {-8, "Use fee_rate (vkp/vB) instead of feeRate"}},
        {R"({"changeAddress":"x"})", {-8, "Use change_address instead of changeAddress"}},
        {R"({"changePosition":1})", {-8, "Use change_position instead of changePosition"}},
        {R"({"lockUnspents":true})", {-8, "Use lock_unspents instead of lockUnspents"}},
        {R"({"subtractFeeFromOutputs":[]})",
         {-8, "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"}},
    };
    for (const auto& [options, failure] : renamed) {
        EXPECT_EQ(Raised([&] { RejectRenamedOptions(Json(options)); }), failure) << options;
    }
}

// Covers the two halves of subtracting the fee: BuildRecipients marks recipients by position, and
// ParseSubtractFeeFromOutputs produces such positions from numbers or destination names.
TEST_F(WalletRpcSpendTest, RecipientsAndSubtractFeePositions)
{
    const AddressDestination a{WitnessV0KeyHash{Blob160{}}};
    const AddressDestination b{CNoDestination{CScript{} << OP_RETURN}};
    // Position 5 has no recipient among these two and is passed over without an error; the range
    // check belongs to the parser tested further down.
    const auto recipients{BuildRecipients({{a, 5}, {b, 0}}, {0, 5})};
    ASSERT_EQ(recipients.size(), 2u);
    EXPECT_TRUE(recipients[0].subtract_fee_from_amount);
    EXPECT_FALSE(recipients[1].subtract_fee_from_amount);
    EXPECT_EQ(recipients[0].amount, 5);

    // "a" appears twice so that a name lookup has to choose: it yields the first match, position
    // 0. The second "a" can be reached by its number, 2.
    const std::vector<std::string> destinations{"a", "b", "a"};
    const std::string prefix{"Invalid parameter 'subtract fee from output', "};
    // Names become positions before duplicates are looked for, so ["a", 0] fails as a repeat of 0.
    // With three destinations the highest position is 2, and 3 is too large. Of an object just the
    // values count: {"x": 1} selects position 1.
    const std::vector<std::tuple<std::string, Failure, std::set<int>>> cases{
        {"null", {0, ""}, {}},
        {"[2, \"b\"]", {0, ""}, {1, 2}},
        {"[\"a\"]", {0, ""}, {0}},
        {"{\"x\": 1}", {0, ""}, {1}},
        {"[0, 0]", {-8, prefix + "duplicated position: 0"}, {}},
        {"[\"a\", 0]", {-8, prefix + "duplicated position: 0"}, {}},
        {"[-1]", {-8, prefix + "negative position: -1"}, {}},
        {"[3]", {-8, prefix + "position too large: 3"}, {}},
        {"[true]", {-8, prefix + "invalid value type: bool"}, {}},
        {"[\"c\"]", {-8, prefix + "destination c not found in tx outputs"}, {}},
    };
    for (const auto& [instructions, failure, positions] : cases) {
        std::set<int> parsed;
        EXPECT_EQ(Raised([&] { parsed = ParseSubtractFeeFromOutputs(Json(instructions), destinations); }), failure)
            << instructions;
        // When the call throws, the assignment never happens and parsed stays empty, which is why
        // the refused rows expect an empty set.
        EXPECT_EQ(parsed, positions) << instructions;
    }
}

// Follows one options object through three calls, so the order of the calls matters: the second
// leaves an input_weights key behind, and the third must trip over it.
TEST_F(WalletRpcSpendTest, InputWeightsMoveFromInputsIntoOptions)
{
    UniValue options{UniValue::VOBJ};
    CopyInputWeightsToOptions(Json("[]"), options);
    EXPECT_EQ(options.serialize(), "{}");
    CopyInputWeightsToOptions(Json(R"([{"txid":"aa","vout":0}])"), options);
    // Inputs without a weight still create the key, with an empty array; an empty input list in
    // the call before created nothing.
    EXPECT_EQ(options.serialize(), R"({"input_weights":[]})");
    // The inputs are empty again, yet the call fails, so the check for an existing input_weights
    // key does not depend on there being inputs to copy.
    EXPECT_EQ(Raised([&] { CopyInputWeightsToOptions(Json("[]"), options); }),
              Failure(-8, "Input weights should be specified in inputs rather than in options."));
    UniValue fresh{UniValue::VOBJ};
    CopyInputWeightsToOptions(Json(R"([{"txid":"aa","vout":0},{"txid":"bb","vout":1,"weight":300}])"), fresh);
    EXPECT_EQ(fresh.serialize(), R"({"input_weights":[{"txid":"bb","vout":1,"weight":300}]})");
}

// Each row is refused while the options are read. A valid recipient is supplied so that the error
// about missing outputs, tested separately below, cannot take the place of the expected one.
TEST_F(WalletRpcSpendTest, FundingOptionsAreCheckedInOrder)
{
    MutexLockScope lock{m_wallet->cs_wallet};
    const std::string address{NewAddress(*m_wallet)};
    const std::vector<CRecipient> one{{ParseAddress(address), 10000, false}};
    const std::string txid(64, 'a');
    // The lower bound is 41 * 4 + 1 = 165, so 164 is the largest refused weight; at the upper end
    // 400001 is the smallest refused one.
    const std::string weight_low{"Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + "
                                 "sequence + empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)"};
    // Where an option has two spellings, a valid value under the old one does not hide a bad value
    // under the new one: changePosition 0 is fine, but change_position 2 is out of bounds for one
    // recipient. A feeRate clashes with fee_rate, conf_target or estimate_mode by mere presence,
    // even if their value is null or "unset". Without a minconf, maxconf is compared with 0.
    const std::vector<std::pair<std::string, Failure>> cases{
        {R"({"bogus":1})", {-3, "Unexpected key bogus"}},
        // Names are checked in byte order, not the object's.
        {R"({"minconf":"1","add_inputs":1})",
         {-3, "JSON value of type number for field add_inputs is not of expected type bool"}},
        {R"({"changeAddress":"nonsense"})", {-5, "Change address must be a valid quendal address"}},
        {R"({"changeAddress":")" + address + R"(","change_address":"nonsense"})",
         {-5, "Change address must be a valid quendal address"}},
        {R"({"changePosition":0,"change_position":2})", {-8, "changePosition out of bounds"}},
        {R"({"change_position":-1})", {-8, "changePosition out of bounds"}},
        {R"({"change_address":")" + address + R"(","change_type":"bech32"})",
         {-8, "Cannot specify both change address and address type options"}},
        {R"({"change_type":"Bech32"})", {-5, "Unknown change type 'Bech32'"}},
        {R"({"feeRate":0.0001,"fee_rate":null})", {-8, "Cannot specify both fee_rate (vkp/vB) and feeRate (ZLTA/kvB)"}},
        {R"({"feeRate":0.0001,"conf_target":1})",
         {-8, "Cannot specify both conf_target and feeRate. Please provide either a confirmation target in blocks "
              "for automatic fee estimation, or an explicit fee rate."}},
        {R"({"feeRate":0.0001,"estimate_mode":"unset"})", {-8, "Cannot specify both estimate_mode and feeRate"}},
        {R"({"feeRate":0.0001,"changeAddress":"nonsense"})", {-5, "Change address must be a valid quendal address"}},
        {R"({"feeRate":"x"})", {-3, "Invalid amount"}},
        {R"({"minconf":-1})", {-8, "Negative minconf"}},
        {R"({"maxconf":-1})", {-8, "maxconf can't be lower than minconf: -1 < 0"}},
        {R"({"minconf":3,"maxconf":2})", {-8, "maxconf can't be lower than minconf: 2 < 3"}},
        {R"({"solving_data":{"scripts":[""]}})", {-5, "'' is not hex"}},
        {R"({"solving_data":{"scripts":["abc"]}})", {-5, "'abc' is not hex"}},
        {R"#({"solving_data":{"descriptors":["pk(nonsense)"]}})#",
         {-8, "Unable to parse descriptor 'pk(nonsense)': Missing checksum"}},
        {R"({"input_weights":[{"txid":")" + txid + R"(","weight":200}]})",
         {-8, "Invalid parameter, missing vout key"}},
        {R"({"input_weights":[{"txid":")" + txid + R"(","vout":-1,"weight":200}]})",
         {-8, "Invalid parameter, vout cannot be negative"}},
        {R"({"input_weights":[{"txid":")" + txid + R"(","vout":0}]})", {-8, "Invalid parameter, missing weight key"}},
        {R"({"input_weights":[{"txid":")" + txid + R"(","vout":0,"weight":164}]})", {-8, weight_low}},
        {R"({"input_weights":[{"txid":")" + txid + R"(","vout":0,"weight":400001}]})",
         {-8, "Invalid parameter, weight cannot be greater than the maximum standard tx weight of 400000"}},
    };
    for (const auto& [options, failure] : cases) {
        // Both objects are rebuilt for each row because FundTransaction writes options into the
        // coin control before it reaches a later error.
        CCoinControl coin_control;
        CMutableTransaction tx;
        EXPECT_EQ(Raised([&] { FundTransaction(*m_wallet, tx, one, Json(options), coin_control, true); }), failure)
            << options;
    }
}

// Passes no recipients, so funding always stops at the missing output. By then the options have
// been written into the caller's coin control, which lets the test read them without needing
// coins.
TEST_F(WalletRpcSpendTest, FundingOptionsAreAppliedBeforeTheOutputCheck)
{
    MutexLockScope lock{m_wallet->cs_wallet};
    const std::string txid(64, 'b');
    const std::string options{R"({"add_inputs":false,"include_unsafe":true,"feeRate":0.0002,"replaceable":false,
        "minconf":1,"maxconf":5,"max_tx_weight":100000,"solving_data":{"pubkeys":[
        "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
        "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"]},
        "input_weights":[{"txid":")" + txid + R"(","vout":2,"weight":165},{"txid":")" + txid +
                              R"(","vout":3,"weight":400000}]})"};
    // Version 3 transactions have their weight limit capped at 40000: asking for 100000 gives
    // 40000, while 30000 is below the cap and stands.
    for (const auto& [limit, expected] : std::vector<std::pair<int, int>>{{100000, 40000}, {30000, 30000}}) {
        CCoinControl coin_control;
        CMutableTransaction tx;
        tx.version = 3;
        UniValue parsed{Json(options)};
        parsed.set_member("max_tx_weight", limit);
        EXPECT_EQ(Raised([&] { FundTransaction(*m_wallet, tx, {}, parsed, coin_control, false); }),
                  Failure(-8, "TX must have at least one output"));
        EXPECT_FALSE(coin_control.m_allow_automatic_inputs);
        EXPECT_TRUE(coin_control.m_allow_unsafe_inputs);
        // feeRate is counted in whole coins per 1000 virtual bytes, unlike fee_rate: 0.0002 *
        // 100000000 = 20000. It also marks the rate as exact.
        EXPECT_EQ(coin_control.m_chosen_fee_rate, FeeRate(20000, 1000));
        EXPECT_TRUE(coin_control.m_fee_rate_exact);
        EXPECT_EQ(coin_control.m_replaceable, false);
        EXPECT_EQ(coin_control.m_min_confirmations, 1);
        EXPECT_EQ(coin_control.m_max_confirmations, 5);
        EXPECT_EQ(coin_control.m_weight_limit, expected);
        // One key, with its witness script.
        EXPECT_EQ(coin_control.m_solving_data.pubkeys.size(), 1u);
        EXPECT_EQ(coin_control.m_solving_data.scripts.size(), 1u);
        // Weight hints make preset inputs of outpoints the transaction lacks.
        const Txid hinted{Txid::FromUint256(ParseUint256Hex(txid).value())};
        // 165 and 400000 are the two ends of the accepted range, so this also shows that both
        // bounds are inclusive.
        EXPECT_EQ(coin_control.FindInputWeight(COutPoint{hinted, 2}), 165);
        EXPECT_EQ(coin_control.FindInputWeight(COutPoint{hinted, 3}), 400000);
    }
    // Null and boolean options change nothing.
    for (const char* ignored : {"null", "true"}) {
        CCoinControl coin_control;
        EXPECT_EQ(Raised([&] { FundTransaction(*m_wallet, CMutableTransaction{}, {}, Json(ignored), coin_control,
                                               false); }),
                  Failure(-8, "TX must have at least one output"));
        EXPECT_TRUE(coin_control.m_allow_automatic_inputs);
        EXPECT_FALSE(coin_control.m_chosen_fee_rate);
    }
}

// Sends once successfully, then provokes two refusals with the same wallet: one for being locked,
// one for lacking funds. The wallet has to be unlocked again between them, or the last call would
// stop at the passphrase error.
TEST_F(WalletRpcSpendTest, SendingCommitsOrReturnsThePartiallySignedTransaction)
{
    FundOne(*m_wallet, 10 * COIN);
    FundOne(*m_wallet, 10 * COIN);
    std::string address;
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        address = NewAddress(*m_wallet);
    }
    CCoinControl coin_control;
    coin_control.m_chosen_fee_rate = FeeRate{3000, 1000};
    std::vector<CRecipient> recipients{{ParseAddress(address), COIN, false}};
    const UniValue sent{SendToRecipients(*m_wallet, coin_control, recipients, {{"comment", "pizza"}}, true)};
    const Txid txid{Txid::FromUint256(ParseUint256Hex(sent.at_key("txid").get_str()).value())};
    CTransactionRef tx;
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        const CWalletTx& wtx{m_wallet->mapWallet.at(txid)};
        EXPECT_EQ(wtx.mapValue.at("comment"), "pizza");
        // Keeps a shared reference to the transaction, so it can be examined after cs_wallet is
        // released.
        tx = wtx.tx;
    }
    EXPECT_FALSE(sent.at_key("fee_reason").get_str().empty());
    // The fee is checked as a lower bound: at 3000 per 1000 virtual bytes, a transaction of 200
    // virtual bytes must pay at least 600.
    EXPECT_GE(FeeOf(*tx), FeeRate(3000, 1000).FeeForSize(static_cast<int32_t>(TransactionVirtualSize(*tx, 0, 0))));

    // A locked wallet refuses before anything is built.
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // A master key entry with no decrypted key in memory is enough to make the wallet count as
        // encrypted and locked. No key material is really encrypted, so clearing the map below
        // undoes it.
        m_wallet->m_master_keys.emplace(1, CMasterKey{});
    }
    EXPECT_EQ(Raised([&] { SendToRecipients(*m_wallet, coin_control, recipients, {}, false); }),
              Failure(-13, "Error: Please enter the wallet passphrase with walletpassphrase first."));
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        m_wallet->m_master_keys.clear();
    }

    // Too much: the creation error.
    std::vector<CRecipient> too_much{{ParseAddress(address), 1000 * COIN, false}};
    // 1000 COIN is far above the 20 COIN funded at the start. Just the code is compared, leaving
    // the wording of the creation error free.
    EXPECT_EQ(Raised([&] { SendToRecipients(*m_wallet, coin_control, too_much, {}, false); }).first, -6);
}

// Compares the member names of the result, in order, for a committed send, two sends held back by
// options, and a wallet without the keys. The second part checks what happens to the lock time.
TEST_F(WalletRpcSpendTest, CompletedSendsCarryTheMembersOfTheirCase)
{
    // One output per case: a committed send spends its own.
    for (int i = 0; i < 7; ++i) FundOne(*m_wallet, 10 * COIN);
    CWallet* other{MakeWallet("other", 99)};
    std::vector<CRecipient> recipients;
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        recipients.push_back({ParseAddress(NewAddress(*m_wallet)), COIN, false});
    }
    // Returns a mutable, unsigned copy, so the tests can alter the lock time or a sequence number
    // before completion. It is called six times: once for each of the four cases and twice after
    // the loop.
    const auto funded_tx{[&] {
        CCoinControl coin_control;
        return CMutableTransaction{
            *FundTransaction(*m_wallet, CMutableTransaction{}, recipients, NullJsonValue, coin_control, false)
                 .transaction};
    }};
    // Needs a txid in the result, so it is used for the wallet's own sends; the incomplete result
    // of the other wallet has no such member.
    const auto committed{[&](const UniValue& result) {
        MutexLockScope lock{m_wallet->cs_wallet};
        const auto txid{ParseUint256Hex(result.at_key("txid").get_str())};
        return m_wallet->mapWallet.contains(Txid::FromUint256(*txid));
    }};

    struct Case {
        const char* options;
        bool own_wallet;
        std::vector<std::string> members;
        bool commits;
    };
    const std::vector<Case> cases{
        {"{}", true, {"txid", "complete"}, true},
        {R"({"add_to_wallet":false})", true, {"psbt", "txid", "hex", "complete"}, false},
        {R"({"psbt":true})", true, {"psbt", "txid", "hex", "complete"}, false},
        // Another wallet cannot sign: nothing is committed, even by default.
        {"{}", false, {"psbt", "complete"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        CMutableTransaction tx{funded_tx()};
        const UniValue result{CompleteSendTransaction(c.own_wallet ? *m_wallet : *other, Json(c.options), tx)};
        EXPECT_EQ(result.member_names(), c.members);
        EXPECT_EQ(result.at_key("complete").as_bool(), c.own_wallet);
        if (c.own_wallet) {
            EXPECT_EQ(committed(result), c.commits);
        }
        {
            // The other wallet must not record a transaction in any case, least of all when it was
            // the one asked to complete it.
            MutexLockScope lock{other->cs_wallet};
            EXPECT_TRUE(other->mapWallet.empty());
        }
    }

    // A fixed lock time, or a final input, turns anti-fee-sniping off.
    CMutableTransaction fixed{funded_tx()};
    // Set to 0 first, as funding may have chosen a lock time already. If it is not 0 afterwards,
    // CompleteSendTransaction changed it through the reference. add_to_wallet is false so that the
    // coins stay unspent for the next transaction.
    fixed.nLockTime = 0;
    EXPECT_TRUE(CompleteSendTransaction(*m_wallet, Json(R"({"locktime":0,"add_to_wallet":false})"), fixed)
                    .at_key("complete")
                    .as_bool());
    EXPECT_EQ(fixed.nLockTime, 0u);
    CMutableTransaction final_input{funded_tx()};
    final_input.nLockTime = 0;
    // No locktime option is passed in this case, so the final sequence number alone has to keep
    // the lock time at 0.
    final_input.vin[0].nSequence = CTxIn::SEQUENCE_FINAL;
    CompleteSendTransaction(*m_wallet, Json(R"({"add_to_wallet":false})"), final_input);
    EXPECT_EQ(final_input.nLockTime, 0u);
}
