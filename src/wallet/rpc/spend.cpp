// The sending commands and the helpers they share: fee arguments, funding
// options, recipients, and committing or returning what was built.

#include <wallet/rpc/spend.h>

#include <addresstype.h>
#include <common/args.h>
#include <common/messages.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <psbt.h>
#include <random/random.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/rbf.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/rpc/util.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

const char* const EXAMPLE_ADDRESS{"zvk1q09vm5lfy0j5reeulh4x5752q25uqqvz34hufdl"};
const char* const EXAMPLE_ADDRESS2{"zvk1q02ad21edsxd23d32dfgqqsz4vv4nmtfzuklhy3"};

[[noreturn]] void RaiseParameterError(const std::string& message)
{
    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, message);
}

bool HasKey(const UniValue& object, std::string_view key)
{
    size_t index;
    return object.is_object() && object.find_key(key, index);
}

//! A JSON number written exactly as text, for help examples.
UniValue Num(const std::string& text)
{
    UniValue value;
    value.make_number_text(text);
    return value;
}

UniValue Json(const std::string& text)
{
    UniValue value;
    value.parse_json(text);
    return value;
}

std::string FeeModeArgHelp()
{
    return "The fee estimate mode, must be one of (case insensitive):\n" +
           common::FeeModesHelpText("economical mode is used if the transaction is replaceable;\n"
                            "otherwise, conservative mode is used");
}

std::string EncodePsbtBase64(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.WriteTo(stream);
    return Base64Encode(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

//! Adds the public keys, scripts and descriptors of a solving_data option.
void MergeSolvingData(const UniValue& solving_data, FlatSigningProvider& into)
{
    const UniValue& data{solving_data.as_object()};
    if (HasKey(data, "pubkeys")) {
        for (const UniValue& text : data.at_key("pubkeys").as_array().element_values()) {
            const CPubKey pubkey{PubKeyFromHex(text.get_str())};
            into.pubkeys.emplace(pubkey.GetID(), pubkey);
            // The key may be spent as pay-to-witness-public-key-hash, also nested.
            const CScript script{ScriptForDestination(WitnessV0KeyHash{pubkey})};
            into.scripts.emplace(ScriptIdFromScript(script), script);
        }
    }
    if (HasKey(data, "scripts")) {
        for (const UniValue& text : data.at_key("scripts").as_array().element_values()) {
            const std::string& hex{text.get_str()};
            if (!IsHexString(hex)) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, strprintf("'%s' is not hex", hex));
            }
            const std::vector<uint8_t> bytes{*TryParseHexBytes(hex)};
            const CScript script(bytes.begin(), bytes.end());
            into.scripts.emplace(ScriptIdFromScript(script), script);
        }
    }
    if (HasKey(data, "descriptors")) {
        for (const UniValue& text : data.at_key("descriptors").as_array().element_values()) {
            FlatSigningProvider provider;
            std::string error;
            const auto descs{ParseDescriptorString(text.get_str(), provider, error, /*require_checksum=*/true)};
            if (descs.empty()) {
                RaiseParameterError(strprintf("Unable to parse descriptor '%s': %s", text.get_str(), error));
            }
            for (const auto& desc : descs) {
                std::vector<CScript> scripts;
                FlatSigningProvider expanded;
                desc->ExpandAt(0, provider, scripts, expanded);
                provider.MergeFrom(std::move(expanded));
            }
            into.MergeFrom(std::move(provider));
        }
    }
}

//! Applies an input_weights option to the coin control.
void ApplyInputWeights(const UniValue& weights, CCoinControl& coin_control)
{
    for (const UniValue& entry : weights.as_array().element_values()) {
        const Txid txid{Txid::FromUint256(ParseHashField(entry, "txid"))};
        const UniValue& vout_value{entry.at_key("vout")};
        if (!vout_value.is_number()) RaiseParameterError("Invalid parameter, missing vout key");
        const int vout{vout_value.AsInteger<int32_t>()};
        if (vout < 0) RaiseParameterError("Invalid parameter, vout cannot be negative");
        const UniValue& weight_value{entry.at_key("weight")};
        if (!weight_value.is_number()) RaiseParameterError("Invalid parameter, missing weight key");
        const int64_t weight{weight_value.AsInteger<int64_t>()};
        const int64_t min_input_weight{feebumper::TransactionInputWeight(CTxIn{})};
        CHECK_NONFATAL(min_input_weight == 165);
        if (weight < min_input_weight) {
            RaiseParameterError("Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + "
                                "sequence + empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)");
        }
        if (weight > MAX_BUILT_TX_WEIGHT) {
            RaiseParameterError(strprintf(
                "Invalid parameter, weight cannot be greater than the maximum standard tx weight of %d",
                MAX_BUILT_TX_WEIGHT));
        }
        coin_control.SetInputWeightHint(COutPoint{txid, static_cast<uint32_t>(vout)}, weight);
    }
}

//! The weight cap of a version-3 transaction.
constexpr int32_t TRUC_MAX_WEIGHT{40000};

const char* const INPUT_WEIGHT_HELP{
    "The maximum weight for this input, including the weight of the outpoint and sequence number. Note that "
    "serialized signature sizes are not guaranteed to be consistent, so the maximum DER signatures size of 73 bytes "
    "should be used when considering ECDSA signatures.Remember to convert serialized sizes to weight units when "
    "necessary."};

RPCArg SubtractFeeFromOutputsDoc(const std::string& lead)
{
    return {"subtractFeeFromOutputs", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
            lead +
                "\nThe fee will be equally deducted from the amount of each specified output.\n"
                "Those recipients will receive less quendals than you enter in their corresponding amount field.\n"
                "If no outputs are specified here, the sender pays the fee.",
            {
                {"vout_index", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
                 "The zero-based output index, before a change output is added."},
            }};
}

//! The add_inputs row of the commands that take inputs as an argument.
RPCArg AutoInputsDoc()
{
    return {"add_inputs", RPCArg::Type::BOOL, RPCArg::DefaultText{"false when \"inputs\" are specified, true otherwise"},
            "Automatically include coins from the wallet to cover the target amount.\n"};
}

//! The rows that narrow which wallet outputs funding may add.
std::vector<RPCArg> InputChoiceDocs()
{
    return {
        {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}},
         "Include inputs that are not safe to spend (unconfirmed transactions from outside keys and unconfirmed "
         "replacement transactions).\n"
         "Warning: the resulting transaction may become invalid if one of the unsafe inputs disappears.\n"
         "If that happens, you will need to fund the transaction with different inputs and republish it."},
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{UniValue{0}},
         "If add_inputs is specified, require inputs with at least this many confirmations."},
        {"maxconf", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
         "If add_inputs is specified, require inputs with at most this many confirmations."},
    };
}

//! The option rows of the funding commands, add_inputs's row first.
std::vector<RPCArg> FundingOptionDocs(RPCArg add_inputs, RPCArg subtract_fee, bool input_weights)
{
    std::vector<RPCArg> rows{std::move(add_inputs)};
    for (RPCArg& row : InputChoiceDocs()) rows.push_back(std::move(row));
    for (RPCArg& row : std::vector<RPCArg>{
        {"changeAddress", RPCArg::Type::STR, RPCArg::DefaultText{"automatic"},
         "The quendal address to receive the change"},
        {"changePosition", RPCArg::Type::NUM, RPCArg::DefaultText{"random"}, "The index of the change output"},
        {"change_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"},
         "The output type to use. Only valid if changeAddress is not specified. Options are " +
             ListOutputTypeNames() + "."},
        {"includeWatching", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}}, "(DEPRECATED) No longer used"},
        {"lockUnspents", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}}, "Lock selected unspent outputs"},
        {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
         "Specify a fee rate in " + CURRENCY_ATOM + "/vB."},
        {"feeRate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
         "Specify a fee rate in " + CURRENCY_UNIT + "/kvB."},
        std::move(subtract_fee),
         }) {
        rows.push_back(std::move(row));
    }
    if (input_weights) {
        rows.push_back({"input_weights", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE,
                        "Inputs and their corresponding weights",
                        {
                            {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                             {
                                 {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                                 {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output index"},
                                 {"weight", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, INPUT_WEIGHT_HELP},
                             }},
                        }});
    }
    rows.push_back({"max_tx_weight", RPCArg::Type::NUM, RPCArg::Default{UniValue{MAX_BUILT_TX_WEIGHT}},
                    "The maximum acceptable transaction weight.\n"
                    "Transaction building will fail if this can not be satisfied."});
    for (RPCArg& row : FundingArgDocs(true)) rows.push_back(std::move(row));
    return rows;
}

RPCArgOptions OnelineOptions(const std::string& oneline)
{
    RPCArgOptions options;
    options.oneline_description = oneline;
    return options;
}

RPCArgOptions UncheckedArgOptions()
{
    RPCArgOptions options;
    options.no_type_check = true;
    return options;
}

RPCArgOptions OptionsArgOptions()
{
    RPCArgOptions options{OnelineOptions("options")};
    options.no_type_check = true;
    return options;
}

//! The fee and change members of a funding result.
void AddFundingResult(const CreatedTransactionResult& funded, UniValue& result)
{
    result.set_member("fee", AmountToJSON(funded.fee_paid));
    result.set_member("changepos", funded.change_position ? static_cast<int64_t>(*funded.change_position) : -1);
}

const char* const SIGHASH_NAMES_HELP{
    "\n"
    "       \"DEFAULT\"\n"
    "       \"ALL\"\n"
    "       \"NONE\"\n"
    "       \"SINGLE\"\n"
    "       \"ALL|ANYONECANPAY\"\n"
    "       \"NONE|ANYONECANPAY\"\n"
    "       \"SINGLE|ANYONECANPAY\""};

const char* const PASSPHRASE_NOTE{"\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n"};

} // namespace

void ApplyFeeModeArgs(const CWallet& wallet, CCoinControl& coin_control, const UniValue& conf_target,
                      const UniValue& estimate_mode, const UniValue& fee_rate, bool override_min_fee)
{
    if (!fee_rate.is_null()) {
        if (!conf_target.is_null()) {
            RaiseParameterError("Cannot specify both conf_target and fee_rate. Please provide either a confirmation "
                                "target in blocks for automatic fee estimation, or an explicit fee rate.");
        }
        // Only the exact word: a fee rate leaves no mode to choose.
        if (!estimate_mode.is_null() && estimate_mode.get_str() != "unset") {
            RaiseParameterError("Cannot specify both estimate_mode and fee_rate");
        }
        coin_control.m_chosen_fee_rate = FeeRate{ParseAmountValue(fee_rate, 3), 1000};
        if (override_min_fee) coin_control.m_fee_rate_exact = true;
        if (!coin_control.m_replaceable) coin_control.m_replaceable = true;
        return;
    }
    if (!estimate_mode.is_null() && !common::ParseFeeEstimateMode(estimate_mode.get_str(),
                                                                  coin_control.m_fee_estimate_mode)) {
        RaiseParameterError(common::FeeModeErrorText());
    }
    if (!conf_target.is_null()) {
        coin_control.m_target_blocks = ParseConfTarget(conf_target, wallet.chain().longestEstimateTarget());
    }
}

void MergeFeeArgsIntoOptions(const UniValue& conf_target, const UniValue& estimate_mode, const UniValue& fee_rate,
                             UniValue& options)
{
    if (HasKey(options, "conf_target") || HasKey(options, "estimate_mode")) {
        if (!conf_target.is_null() || !estimate_mode.is_null()) {
            RaiseParameterError("Pass conf_target and estimate_mode either as arguments or in the options object, "
                                "but not both");
        }
    } else {
        options.set_member("conf_target", conf_target);
        options.set_member("estimate_mode", estimate_mode);
    }
    if (HasKey(options, "fee_rate")) {
        if (!fee_rate.is_null()) {
            RaiseParameterError("Pass the fee_rate either as an argument, or in the options object, but not both");
        }
    } else {
        options.set_member("fee_rate", fee_rate);
    }
    const UniValue& target{options.at_key("conf_target")};
    const UniValue& mode{options.at_key("estimate_mode")};
    if (!target.is_null() && (mode.is_null() || (mode.is_str() && mode.get_str() == "unset"))) {
        RaiseParameterError("Specify estimate_mode");
    }
}

void RejectRenamedOptions(const UniValue& options)
{
    static const std::vector<std::pair<std::string, std::string>> renamed{
        {"feeRate", "Use fee_rate (" + CURRENCY_ATOM + "/vB) instead of feeRate"},
        {"changeAddress", "Use change_address instead of changeAddress"},
        {"changePosition", "Use change_position instead of changePosition"},
        {"lockUnspents", "Use lock_unspents instead of lockUnspents"},
        {"subtractFeeFromOutputs", "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"},
    };
    for (const auto& [key, message] : renamed) {
        if (HasKey(options, key)) RaiseParameterError(message);
    }
}

std::vector<RPCArg> OutputsArgDocs()
{
    return {
        RPCArg{"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Optional::OMITTABLE, "",
               {
                   {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::REQUIRED,
                    "A key-value pair. The key (string) is the quendal address,\nthe value (float or string) is the "
                    "amount in " + CURRENCY_UNIT},
               }},
        RPCArg{"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
               {
                   {"data", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED,
                    "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of "
                    "an OP_RETURN output"},
               }},
    };
}

std::vector<CRecipient> BuildRecipients(const std::vector<std::pair<AddressDestination, CAmount>>& outputs,
                                        const std::set<int>& subtract_fee)
{
    std::vector<CRecipient> recipients;
    recipients.reserve(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        recipients.push_back(CRecipient{outputs[i].first, outputs[i].second,
                                        subtract_fee.contains(static_cast<int>(i))});
    }
    return recipients;
}

UniValue SendToRecipients(CWallet& wallet, const CCoinControl& coin_control, std::vector<CRecipient>& recipients,
                          mapValue_t map_value, bool verbose)
{
    RequireUnlockedWallet(wallet);
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Error: Private keys are disabled for this wallet");
    }
    // The order of the outputs must not tell which one is the payment.
    FastRandomContext rng;
    for (size_t i = 1; i < recipients.size(); ++i) {
        const size_t j{static_cast<size_t>(rng.UniformBelow(uint64_t{i + 1}))};
        if (i != j) std::swap(recipients[i], recipients[j]);
    }
    CCoinControl committed_control{coin_control};
    committed_control.m_store_change_at_commit = true;
    util::Result<CreatedTransactionResult> created{
        CreateSpendTransaction(wallet, recipients, /*change_pos=*/std::nullopt, committed_control, /*sign=*/true)};
    if (!created) {
        throw MakeRPCErrorObject(RPC_WALLET_INSUFFICIENT_FUNDS, util::ResultErrorText(created).source_text);
    }
    const CTransactionRef tx{created->transaction};
    wallet.CommitBuiltTransaction(tx, std::move(map_value), /*order_form=*/{}, created->kept_change);
    if (!verbose) return tx->GetHash().ToHexString();
    UniValue result{UniValue::VOBJ};
    result.set_member("txid", tx->GetHash().ToHexString());
    result.set_member("fee_reason", common::FeeReasonText(created->fee_calculation.choiceReason));
    return result;
}

UniValue CompleteSendTransaction(CWallet& wallet, const UniValue& options, CMutableTransaction& tx,
                                 const std::optional<KeptDestination>& kept_change,
                                 const std::vector<COutPoint>& locked_by_call)
{
    const bool anti_fee_sniping{
        !HasKey(options, "locktime") && !tx.vin.empty() &&
        std::all_of(tx.vin.begin(), tx.vin.end(), [](const CTxIn& in) {
            return in.nSequence == CTxIn::SEQUENCE_FINAL - 1 || in.nSequence == CTxIn::SEQUENCE_FINAL - 2;
        })};
    if (anti_fee_sniping) {
        MutexLockScope lock{wallet.cs_wallet};
        FastRandomContext rng;
        ApplyAntiFeeSniping(tx, rng, wallet.chain(), wallet.m_last_block_processed_hash,
                            wallet.m_last_block_processed_height);
    }

    PartiallySignedTransaction psbt{tx};
    bool complete{true};
    // Derivation paths first, then the signatures without them.
    wallet.ProcessPsbtInputs(psbt, complete, std::nullopt, /*sign=*/false, /*bip32derivs=*/true, nullptr,
                              /*finalize=*/true);
    if (const auto error{wallet.ProcessPsbtInputs(psbt, complete, std::nullopt, /*sign=*/true,
                                                   /*bip32derivs=*/false, nullptr, /*finalize=*/true)}) {
        throw PSBTErrorToRPCError(*error);
    }
    CMutableTransaction final_tx;
    complete = FinalizeAndExtractPSBT(psbt, final_tx);

    const bool psbt_opt_in{HasKey(options, "psbt") && options.at_key("psbt").as_bool()};
    const bool add_to_wallet{HasKey(options, "add_to_wallet") ? options.at_key("add_to_wallet").as_bool() : true};
    const auto refuse{[&](RPCErrorCode code, const std::string& message) {
        if (kept_change) kept_change->GiveBack();
        MutexLockScope lock{wallet.cs_wallet};
        wallet.UnlockOutpoints(locked_by_call);
        throw MakeRPCErrorObject(code, message);
    }};

    UniValue result{UniValue::VOBJ};
    if (psbt_opt_in || !complete || !add_to_wallet) result.set_member("psbt", EncodePsbtBase64(psbt));
    if (complete) {
        const CTransactionRef final_ref{MakeTransactionRef(std::move(final_tx))};
        {
            // Final scripts a signer answered are extracted as they come.
            MutexLockScope lock{wallet.cs_wallet};
            if (const std::optional<std::string> failing{wallet.FailingInputError(*final_ref)}) {
                refuse(RPC_WALLET_ERROR, *failing);
            }
        }
        const std::string hex{TransactionToHex(*final_ref)};
        result.set_member("txid", final_ref->GetHash().ToHexString());
        if (add_to_wallet && !psbt_opt_in) {
            // A transaction the pool refuses would be kept all the same, and
            // its coins would leave the balance until it went out.
            {
                MutexLockScope lock{wallet.cs_wallet};
                if (const std::optional<COutPoint> spent{
                        wallet.KnownSpentInput(*final_ref, std::nullopt, SpentBy::BLOCK)}) {
                    refuse(RPC_INVALID_PARAMETER, SpentInputError(*spent));
                }
                if (const std::optional<COutPoint> dead{wallet.UnconfirmableInput(*final_ref)}) {
                    refuse(RPC_INVALID_PARAMETER, UnconfirmableInputError(*dead));
                }
                for (const CTxIn& in : final_ref->vin) {
                    if (wallet.ReplacedInPool(in.prevout.hash)) refuse(RPC_INVALID_PARAMETER, ReplacedInputError(in.prevout));
                }
                if (const std::optional<std::string> refused{wallet.ReplacementRefusal(*final_ref, std::nullopt)}) {
                    refuse(RPC_VERIFY_REJECTED, *refused);
                }
            }
            if (g_option_store.BoolOptionOr("-walletrejectlongchains", DEFAULT_WALLET_REJECT_LONG_CHAINS)) {
                if (const util::Result<void> fits{wallet.chain().checkClusterLimit(*final_ref)}; !fits) {
                    refuse(RPC_WALLET_ERROR, util::ResultErrorText(fits).source_text);
                }
            }
            wallet.CommitBuiltTransaction(final_ref, /*map_value=*/{}, /*order_form=*/{}, kept_change, locked_by_call);
        } else {
            result.set_member("hex", hex);
        }
    }
    if ((!complete || !add_to_wallet || psbt_opt_in) && kept_change) {
        // The transaction leaves without a commit: its change address is
        // spent from now on.
        try {
            wallet.StoreKeptChange(*kept_change);
        } catch (const std::runtime_error& e) {
            MutexLockScope lock{wallet.cs_wallet};
            wallet.UnlockOutpoints(locked_by_call);
            throw MakeRPCErrorObject(RPC_WALLET_ERROR, e.what());
        }
    }
    result.set_member("complete", complete);
    return result;
}

namespace {

//! FundTransaction once the wallet has caught up with the chain; callers
//! that hold the wallet's lock must not wait for the chain under it.
CreatedTransactionResult FundCaughtUpTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                                 const std::vector<CRecipient>& recipients, const UniValue& options,
                                                 CCoinControl& coin_control, bool override_min_fee)
{
    CHECK_NONFATAL(tx.vout.empty());

    std::optional<uint32_t> change_position;
    bool lock_unspents{false};

    if (!options.is_null() && !options.is_bool()) {
        CheckObjectFieldTypes(options,
                              {
                                  {"add_inputs", UniValue::VBOOL},
                                  {"include_unsafe", UniValue::VBOOL},
                                  {"add_to_wallet", UniValue::VBOOL},
                                  {"changeAddress", UniValue::VSTR},
                                  {"change_address", UniValue::VSTR},
                                  {"changePosition", UniValue::VNUM},
                                  {"change_position", UniValue::VNUM},
                                  {"change_type", UniValue::VSTR},
                                  {"includeWatching", UniValue::VBOOL},
                                  {"include_watching", UniValue::VBOOL},
                                  {"inputs", UniValue::VARR},
                                  {"lockUnspents", UniValue::VBOOL},
                                  {"lock_unspents", UniValue::VBOOL},
                                  {"locktime", UniValue::VNUM},
                                  {"fee_rate", ExpectedFieldType::Any()},
                                  {"feeRate", ExpectedFieldType::Any()},
                                  {"psbt", UniValue::VBOOL},
                                  {"solving_data", UniValue::VOBJ},
                                  {"subtractFeeFromOutputs", UniValue::VARR},
                                  {"subtract_fee_from_outputs", UniValue::VARR},
                                  {"replaceable", UniValue::VBOOL},
                                  {"conf_target", UniValue::VNUM},
                                  {"estimate_mode", UniValue::VSTR},
                                  {"minconf", UniValue::VNUM},
                                  {"maxconf", UniValue::VNUM},
                                  {"input_weights", UniValue::VARR},
                                  {"max_tx_weight", UniValue::VNUM},
                              },
                              /*allow_null=*/true, /*strict=*/true);

        if (HasKey(options, "add_inputs")) coin_control.m_allow_automatic_inputs = options.at_key("add_inputs").as_bool();

        const bool has_change_address{HasKey(options, "changeAddress") || HasKey(options, "change_address")};
        if (has_change_address) {
            const std::string& text{HasKey(options, "change_address") ? options.at_key("change_address").get_str()
                                                                       : options.at_key("changeAddress").get_str()};
            const AddressDestination dest{ParseAddress(text)};
            if (!IsValidDestination(dest)) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Change address must be a valid quendal address");
            }
            coin_control.m_change_destination = dest;
        }

        if (HasKey(options, "changePosition") || HasKey(options, "change_position")) {
            const int position{HasKey(options, "change_position")
                                   ? options.at_key("change_position").AsInteger<int32_t>()
                                   : options.at_key("changePosition").AsInteger<int32_t>()};
            if (position < 0 || static_cast<size_t>(position) > recipients.size()) {
                RaiseParameterError("changePosition out of bounds");
            }
            change_position = static_cast<uint32_t>(position);
        }

        if (HasKey(options, "change_type")) {
            if (has_change_address) RaiseParameterError("Cannot specify both change address and address type options");
            const std::string& name{options.at_key("change_type").get_str()};
            const std::optional<OutputType> type{OutputTypeFromName(name)};
            if (!type) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Unknown change type '%s'", name));
            coin_control.m_change_output_type = *type;
        }

        if (HasKey(options, "lockUnspents") || HasKey(options, "lock_unspents")) {
            lock_unspents = HasKey(options, "lock_unspents") ? options.at_key("lock_unspents").as_bool()
                                                             : options.at_key("lockUnspents").as_bool();
        }

        if (HasKey(options, "include_unsafe")) {
            coin_control.m_allow_unsafe_inputs = options.at_key("include_unsafe").as_bool();
        }

        if (HasKey(options, "feeRate")) {
            if (HasKey(options, "fee_rate")) {
                RaiseParameterError("Cannot specify both fee_rate (" + CURRENCY_ATOM + "/vB) and feeRate (" +
                                    CURRENCY_UNIT + "/kvB)");
            }
            if (HasKey(options, "conf_target")) {
                RaiseParameterError("Cannot specify both conf_target and feeRate. Please provide either a "
                                    "confirmation target in blocks for automatic fee estimation, or an explicit fee "
                                    "rate.");
            }
            if (HasKey(options, "estimate_mode")) RaiseParameterError("Cannot specify both estimate_mode and feeRate");
            coin_control.m_chosen_fee_rate = FeeRate{ParseAmountValue(options.at_key("feeRate"), 8), 1000};
            coin_control.m_fee_rate_exact = true;
        }

        if (HasKey(options, "replaceable")) coin_control.m_replaceable = options.at_key("replaceable").as_bool();

        if (HasKey(options, "minconf")) {
            coin_control.m_min_confirmations = options.at_key("minconf").AsInteger<int32_t>();
            if (coin_control.m_min_confirmations < 0) RaiseParameterError("Negative minconf");
        }
        if (HasKey(options, "maxconf")) {
            coin_control.m_max_confirmations = options.at_key("maxconf").AsInteger<int32_t>();
            if (coin_control.m_max_confirmations < coin_control.m_min_confirmations) {
                RaiseParameterError(strprintf("maxconf can't be lower than minconf: %d < %d",
                                              coin_control.m_max_confirmations, coin_control.m_min_confirmations));
            }
        }

        ApplyFeeModeArgs(wallet, coin_control, options.at_key("conf_target"), options.at_key("estimate_mode"),
                         options.at_key("fee_rate"), override_min_fee);
    }

    if (HasKey(options, "solving_data")) MergeSolvingData(options.at_key("solving_data"), coin_control.m_solving_data);
    if (HasKey(options, "input_weights")) ApplyInputWeights(options.at_key("input_weights"), coin_control);
    if (HasKey(options, "max_tx_weight")) {
        coin_control.m_weight_limit = options.at_key("max_tx_weight").AsInteger<int32_t>();
    }
    if (tx.version == 3 && (!coin_control.m_weight_limit || *coin_control.m_weight_limit > TRUC_MAX_WEIGHT)) {
        coin_control.m_weight_limit = TRUC_MAX_WEIGHT;
    }

    if (recipients.empty()) RaiseParameterError("TX must have at least one output");
    {
        // A spend in the pool only may be replaced: the pool judges the result.
        MutexLockScope lock{wallet.cs_wallet};
        UnconfirmableWalk walk{wallet};
        for (const CTxIn& in : tx.vin) {
            if (wallet.IsOutputSpent(in.prevout, {}, /*confirmed_only=*/true)) {
                RaiseParameterError(SpentInputError(in.prevout));
            }
            if (walk.CannotConfirm(in.prevout.hash)) RaiseParameterError(UnconfirmableInputError(in.prevout));
            if (wallet.ReplacedInPool(in.prevout.hash)) RaiseParameterError(ReplacedInputError(in.prevout));
        }
    }

    util::Result<CreatedTransactionResult> funded{
        FundTransactionInputs(wallet, tx, recipients, change_position, lock_unspents, coin_control)};
    if (!funded) throw MakeRPCErrorObject(RPC_WALLET_ERROR, util::ResultErrorText(funded).source_text);
    return std::move(*funded);
}

} // namespace

CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                         const std::vector<CRecipient>& recipients, const UniValue& options,
                                         CCoinControl& coin_control, bool override_min_fee)
{
    wallet.WaitUntilCaughtUpWithChain();
    return FundCaughtUpTransaction(wallet, tx, recipients, options, coin_control, override_min_fee);
}

std::set<int> ParseSubtractFeeFromOutputs(const UniValue& instructions, const std::vector<std::string>& destinations)
{
    std::set<int> positions;
    if (instructions.is_null()) return positions;
    if (!instructions.is_array() && !instructions.is_object()) instructions.require_type(UniValue::VARR);
    for (const UniValue& entry : instructions.element_values()) {
        int position;
        if (entry.is_str()) {
            const auto found{std::find(destinations.begin(), destinations.end(), entry.get_str())};
            if (found == destinations.end()) {
                RaiseParameterError(strprintf(
                    "Invalid parameter 'subtract fee from output', destination %s not found in tx outputs",
                    entry.get_str()));
            }
            position = static_cast<int>(found - destinations.begin());
        } else if (entry.is_number()) {
            position = entry.AsInteger<int32_t>();
        } else {
            RaiseParameterError(strprintf("Invalid parameter 'subtract fee from output', invalid value type: %s",
                                          UniValueTypeName(entry.kind())));
        }
        if (positions.contains(position)) {
            RaiseParameterError(
                strprintf("Invalid parameter 'subtract fee from output', duplicated position: %d", position));
        }
        if (position < 0) {
            RaiseParameterError(
                strprintf("Invalid parameter 'subtract fee from output', negative position: %d", position));
        }
        if (static_cast<size_t>(position) >= destinations.size()) {
            RaiseParameterError(
                strprintf("Invalid parameter 'subtract fee from output', position too large: %d", position));
        }
        positions.insert(position);
    }
    return positions;
}

void CopyInputWeightsToOptions(const UniValue& inputs, UniValue& options)
{
    if (HasKey(options, "input_weights")) {
        RaiseParameterError("Input weights should be specified in inputs rather than in options.");
    }
    if (inputs.element_count() == 0) return;
    UniValue weights{UniValue::VARR};
    for (const UniValue& input : inputs.element_values()) {
        if (HasKey(input, "weight")) weights.append(input);
    }
    options.set_member("input_weights", std::move(weights));
}

std::vector<RPCArg> FundingArgDocs(bool solving_data)
{
    std::vector<RPCArg> rows{
        {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"},
         "Confirmation target in blocks"},
        {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{UniValue{"unset"}}, FeeModeArgHelp()},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultText{"wallet default"},
         "Marks this transaction as BIP125-replaceable.\n"
         "Allows this transaction to be replaced by a transaction with higher fees"},
    };
    if (solving_data) {
        rows.push_back(RPCArg{
            "solving_data", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE,
            "Keys and scripts needed for producing a final transaction with a dummy signature.\n"
            "Used for fee estimation during coin selection.",
            {
                {"pubkeys", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
                 "Public keys involved in this transaction.",
                 {
                     {"pubkey", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A public key"},
                 }},
                {"scripts", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
                 "Scripts involved in this transaction.",
                 {
                     {"script", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A script"},
                 }},
                {"descriptors", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
                 "Descriptors that provide solving data for this transaction.",
                 {
                     {"descriptor", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "A descriptor"},
                 }},
            }});
    }
    return rows;
}

RPCHelpMan sendtoaddress()
{
    const std::string address{std::string{"\""} + EXAMPLE_ADDRESS + "\""};
    return RPCHelpMan{
        "sendtoaddress",
        "Send an amount to a given address.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The quendal address to send to."},
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Optional::REQUIRED,
             "The amount in " + CURRENCY_UNIT + " to send. eg 0.1"},
            {"comment", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "A comment used to store what the transaction is for.\n"
             "This is not part of the transaction, just kept in your wallet."},
            {"comment_to", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "A comment to store the name of the person or organization\n"
             "to which you're sending the transaction. This is not part of the \n"
             "transaction, just kept in your wallet."},
            {"subtractfeefromamount", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}},
             "The fee will be deducted from the amount being sent.\n"
             "The recipient will receive less quendals than you enter in the amount field."},
            {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultText{"wallet default"},
             "Signal that this transaction can be replaced by a transaction (BIP 125)"},
            {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"},
             "Confirmation target in blocks"},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{UniValue{"unset"}}, FeeModeArgHelp()},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{UniValue{true}},
             "(only available if avoid_reuse wallet flag is set) Avoid spending from dirty addresses; addresses are "
             "considered\ndirty if they have previously been used in a transaction. If true, this also activates "
             "avoidpartialspends, grouping outputs by their addresses."},
            {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
             "Specify a fee rate in " + CURRENCY_ATOM + "/vB."},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}},
             "If true, return extra information about the transaction."},
        },
        {
            RPCResult{"if verbose is not set or set to false", RPCResult::Type::STR_HEX, "txid",
                      "The transaction id."},
            RPCResult{"if verbose is set to true", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "txid", "The transaction id."},
                          {RPCResult::Type::STR, "fee_reason", "The transaction fee reason."},
                      }},
        },
        RPCExamples{
            "\nSend 0.1 " + CURRENCY_UNIT + "\n" + CliExampleLine("sendtoaddress", address + " 0.1") +
            "\nSend 0.1 " + CURRENCY_UNIT + " with a confirmation target of 6 blocks in economical fee estimate mode "
            "using positional arguments\n" +
            CliExampleLine("sendtoaddress", address + " 0.1 \"donation\" \"sean's outpost\" false true 6 economical") +
            "\nSend 0.1 " + CURRENCY_UNIT + " with a fee rate of 1.1 " + CURRENCY_ATOM +
            "/vB, subtract fee from amount, BIP125-replaceable, using positional arguments\n" +
            CliExampleLine("sendtoaddress", address + " 0.1 \"drinks\" \"room77\" true true null \"unset\" null 1.1") +
            "\nSend 0.2 " + CURRENCY_UNIT + " with a confirmation target of 6 blocks in economical fee estimate mode "
            "using named arguments\n" +
            CliNamedExampleLine("sendtoaddress", {{"address", UniValue{EXAMPLE_ADDRESS}},
                                                  {"amount", Num("0.2")},
                                                  {"conf_target", UniValue{6}},
                                                  {"estimate_mode", UniValue{"economical"}}}) +
            "\nSend 0.5 " + CURRENCY_UNIT + " with a fee rate of 25 " + CURRENCY_ATOM + "/vB using named arguments\n" +
            CliNamedExampleLine("sendtoaddress", {{"address", UniValue{EXAMPLE_ADDRESS}},
                                                  {"amount", Num("0.5")},
                                                  {"fee_rate", UniValue{25}}}) +
            CliNamedExampleLine("sendtoaddress", {{"address", UniValue{EXAMPLE_ADDRESS}},
                                                  {"amount", Num("0.5")},
                                                  {"fee_rate", UniValue{25}},
                                                  {"subtractfeefromamount", UniValue{false}},
                                                  {"replaceable", UniValue{true}},
                                                  {"avoid_reuse", UniValue{true}},
                                                  {"comment", UniValue{"2 pizzas"}},
                                                  {"comment_to", UniValue{"jeremy"}},
                                                  {"verbose", UniValue{true}}})},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const UniValue& params{request.params};
            wallet->WaitUntilCaughtUpWithChain();
            MutexLockScope lock{wallet->cs_wallet};

            mapValue_t map_value;
            if (const UniValue& comment{params.at_index(2)}; !comment.is_null() && !comment.get_str().empty()) {
                map_value["comment"] = comment.get_str();
            }
            if (const UniValue& to{params.at_index(3)}; !to.is_null() && !to.get_str().empty()) {
                map_value["to"] = to.get_str();
            }

            CCoinControl coin_control;
            if (!params.at_index(5).is_null()) coin_control.m_replaceable = params.at_index(5).as_bool();
            coin_control.m_skip_used_addresses = ResolveAvoidReuse(*wallet, params.at_index(8));
            if (coin_control.m_skip_used_addresses) coin_control.m_no_partial_spends = true;
            ApplyFeeModeArgs(*wallet, coin_control, params.at_index(6), params.at_index(7), params.at_index(9),
                             /*override_min_fee=*/false);
            RequireUnlockedWallet(*wallet);

            UniValue address_amounts{UniValue::VOBJ};
            address_amounts.set_member(params.at_index(0).get_str(), params.at_index(1));
            std::set<int> subtract_fee;
            if (!params.at_index(4).is_null() && params.at_index(4).as_bool()) subtract_fee.insert(0);
            std::vector<CRecipient> recipients{BuildRecipients(ParseOutputsArg(address_amounts), subtract_fee)};
            const bool verbose{!params.at_index(10).is_null() && params.at_index(10).as_bool()};
            return SendToRecipients(*wallet, coin_control, recipients, std::move(map_value), verbose);
        },
    };
}

RPCHelpMan sendmany()
{
    const std::string amounts{std::string{"\"{\\\""} + EXAMPLE_ADDRESS + "\\\":0.01,\\\"" + EXAMPLE_ADDRESS2 +
                              "\\\":0.02}\""};
    const std::string subtract{std::string{"\"[\\\""} + EXAMPLE_ADDRESS + "\\\",\\\"" + EXAMPLE_ADDRESS2 + "\\\"]\""};
    return RPCHelpMan{
        "sendmany",
        "Send multiple times. Amounts are double-precision floating point numbers.\n"
        "Requires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n",
        {
            {"dummy", RPCArg::Type::STR, RPCArg::DefaultText{"\"\""},
             "Must be set to \"\" for backwards compatibility.", OnelineOptions("\"\"")},
            {"amounts", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Optional::REQUIRED, "The addresses and amounts",
             {
                 {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::REQUIRED,
                  "The quendal address is the key, the numeric amount (can be string) in " + CURRENCY_UNIT +
                      " is the value"},
             }},
            {"minconf", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE, "Ignored dummy value"},
            {"comment", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "A comment"},
            {"subtractfeefrom", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE,
             "The addresses.\n"
             "The fee will be equally deducted from the amount of each selected address.\n"
             "Those recipients will receive less quendals than you enter in their corresponding amount field.\n"
             "If no addresses are specified here, the sender pays the fee.",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "Subtract fee from this address"},
             }},
            {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultText{"wallet default"},
             "Signal that this transaction can be replaced by a transaction (BIP 125)"},
            {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"},
             "Confirmation target in blocks"},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{UniValue{"unset"}}, FeeModeArgHelp()},
            {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
             "Specify a fee rate in " + CURRENCY_ATOM + "/vB."},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}},
             "If true, return extra information about the transaction."},
        },
        {
            RPCResult{"if verbose is not set or set to false", RPCResult::Type::STR_HEX, "txid",
                      "The transaction id for the send. Only 1 transaction is created regardless of\n"
                      "the number of addresses."},
            RPCResult{"if verbose is set to true", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "txid",
                           "The transaction id for the send. Only 1 transaction is created regardless of\n"
                           "the number of addresses."},
                          {RPCResult::Type::STR, "fee_reason", "The transaction fee reason."},
                      }},
        },
        RPCExamples{
            "\nSend two amounts to two different addresses:\n" + CliExampleLine("sendmany", "\"\" " + amounts) +
            "\nSend two amounts to two different addresses setting the confirmation and comment:\n" +
            CliExampleLine("sendmany", "\"\" " + amounts + " 6 \"testing\"") +
            "\nSend two amounts to two different addresses, subtract fee from amount:\n" +
            CliExampleLine("sendmany", "\"\" " + amounts + " 1 \"\" " + subtract) +
            "\nAs a JSON-RPC call\n" +
            RpcCurlExampleLine("sendmany", std::string{"\"\", {\""} + EXAMPLE_ADDRESS + "\":0.01,\"" +
                                               EXAMPLE_ADDRESS2 + "\":0.02}, 6, \"testing\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const UniValue& params{request.params};
            wallet->WaitUntilCaughtUpWithChain();
            MutexLockScope lock{wallet->cs_wallet};

            if (const UniValue& dummy{params.at_index(0)}; !dummy.is_null() && !dummy.get_str().empty()) {
                RaiseParameterError("Dummy value must be set to \"\"");
            }
            const UniValue& amounts{params.at_index(1).as_object()};
            mapValue_t map_value;
            if (const UniValue& comment{params.at_index(3)}; !comment.is_null() && !comment.get_str().empty()) {
                map_value["comment"] = comment.get_str();
            }
            CCoinControl coin_control;
            if (!params.at_index(5).is_null()) coin_control.m_replaceable = params.at_index(5).as_bool();
            ApplyFeeModeArgs(*wallet, coin_control, params.at_index(6), params.at_index(7), params.at_index(8),
                             /*override_min_fee=*/false);

            const std::set<int> subtract_fee{ParseSubtractFeeFromOutputs(params.at_index(4), amounts.member_names())};
            std::vector<CRecipient> recipients{BuildRecipients(ParseOutputsArg(amounts), subtract_fee)};
            const bool verbose{!params.at_index(9).is_null() && params.at_index(9).as_bool()};
            return SendToRecipients(*wallet, coin_control, recipients, std::move(map_value), verbose);
        },
    };
}

RPCHelpMan fundrawtransaction()
{
    return RPCHelpMan{
        "fundrawtransaction",
        "If the transaction has no inputs, they will be automatically selected to meet its out value.\n"
        "It will add at most one change output to the outputs.\n"
        "No existing outputs will be modified unless \"subtractFeeFromOutputs\" is specified.\n"
        "Note that inputs which were signed may need to be resigned after completion since in/outputs have been "
        "added.\n"
        "The inputs added will not be signed, use signrawtransactionwithkey\n"
        "or signrawtransactionwithwallet for that.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n"
        "Note that all inputs selected must be of standard form and P2SH scripts must be\n"
        "in the wallet using importdescriptors (to calculate fees).\n"
        "You can see whether this is the case by checking the \"solvable\" field in the listunspent output.\n"
        "Note that if specifying an exact fee rate, the resulting transaction may have a higher fee rate\n"
        "if the transaction has unconfirmed inputs. This is because the wallet will attempt to make the\n"
        "entire package have the given fee rate, not the resulting transaction.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex string of the raw transaction"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             FundingOptionDocs({"add_inputs", RPCArg::Type::BOOL, RPCArg::Default{UniValue{true}},
                                "For a transaction with existing inputs, automatically include more if they are not "
                                "enough."},
                               SubtractFeeFromOutputsDoc("The integers."), /*input_weights=*/true),
             OptionsArgOptions()},
            {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"},
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "hex", "The resulting raw transaction (hex-encoded string)"},
                      {RPCResult::Type::AMOUNT, "fee", "Fee in " + CURRENCY_UNIT + " the resulting transaction pays"},
                      {RPCResult::Type::NUM, "changepos", "The position of the added change output, or -1"},
                  }},
        RPCExamples{"\nCreate a transaction with no inputs\n" +
                    CliExampleLine("createrawtransaction", "\"[]\" \"{\\\"myaddress\\\":0.01}\"") +
                    "\nAdd sufficient unsigned inputs to meet the output value\n" +
                    CliExampleLine("fundrawtransaction", "\"rawtransactionhex\"") +
                    "\nSign the transaction\n" +
                    CliExampleLine("signrawtransactionwithwallet", "\"fundedtransactionhex\"") +
                    "\nSend the transaction\n" + CliExampleLine("sendrawtransaction", "\"signedtransactionhex\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const UniValue& params{request.params};
            const UniValue& iswitness{params.at_index(2)};
            const bool try_witness{iswitness.is_null() || iswitness.as_bool()};
            const bool try_no_witness{iswitness.is_null() || !iswitness.as_bool()};
            CMutableTransaction tx;
            if (!ParseHexTransaction(tx, params.at_index(0).get_str(), try_no_witness, try_witness)) {
                throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed");
            }
            const UniValue options{params.at_index(1)};

            std::vector<std::pair<AddressDestination, CAmount>> outputs;
            for (const CTxOut& out : tx.vout) {
                AddressDestination dest;
                ScriptToDestination(out.scriptPubKey, dest);
                outputs.emplace_back(dest, out.nValue);
            }
            const std::set<int> subtract_fee{ParseSubtractFeeFromOutputs(
                options.is_object() ? options.at_key("subtractFeeFromOutputs") : NullJsonValue,
                std::vector<std::string>(outputs.size(), "dummy"))};
            const std::vector<CRecipient> recipients{BuildRecipients(outputs, subtract_fee)};

            CCoinControl coin_control;
            coin_control.m_allow_automatic_inputs = true;
            tx.vout.clear();
            const CreatedTransactionResult funded{
                FundTransaction(*wallet, tx, recipients, options, coin_control, /*override_min_fee=*/true)};

            UniValue result{UniValue::VOBJ};
            result.set_member("hex", TransactionToHex(*funded.transaction));
            AddFundingResult(funded, result);
            return result;
        },
    };
}

RPCHelpMan walletcreatefundedpsbt()
{
    return RPCHelpMan{
        "walletcreatefundedpsbt",
        "Creates and funds a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator and Updater roles.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n",
        {
            {"inputs", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE,
             "Leave empty to add inputs automatically. See add_inputs option.",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                      {"sequence", RPCArg::Type::NUM,
                       RPCArg::DefaultText{"depends on the value of the 'locktime' and 'options.replaceable' "
                                           "arguments"},
                       "The sequence number"},
                      {"weight", RPCArg::Type::NUM, RPCArg::DefaultText{"Calculated from wallet and solving data"},
                       INPUT_WEIGHT_HELP},
                  }},
             }},
            {"outputs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "The outputs specified as key-value pairs.\n"
             "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be "
             "duplicated.\n"
             "At least one output of either type must be specified.\n"
             "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
             "accepted as second parameter.",
             OutputsArgDocs(), UncheckedArgOptions()},
            {"locktime", RPCArg::Type::NUM, RPCArg::Default{UniValue{0}},
             "Raw locktime. Non-0 value also locktime-activates inputs"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             FundingOptionDocs(AutoInputsDoc(),
                               SubtractFeeFromOutputsDoc("The outputs to subtract the fee from."),
                               /*input_weights=*/false),
             OnelineOptions("options")},
            {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{UniValue{true}},
             "Include BIP 32 derivation paths for public keys if we know them"},
            {"version", RPCArg::Type::NUM, RPCArg::Default{UniValue{DEFAULT_WALLET_TX_VERSION}}, "Transaction version"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "psbt", "The resulting raw transaction (base64-encoded string)"},
                      {RPCResult::Type::AMOUNT, "fee", "Fee in " + CURRENCY_UNIT + " the resulting transaction pays"},
                      {RPCResult::Type::NUM, "changepos", "The position of the added change output, or -1"},
                  }},
        RPCExamples{
            "\nCreate a PSBT with automatically picked inputs that sends 0.5 " + CURRENCY_UNIT +
            " to an address and has a fee rate of 2 " + CURRENCY_ATOM + "/vB:\n" +
            CliExampleLine("walletcreatefundedpsbt", std::string{"\"[]\" \"[{\\\""} + EXAMPLE_ADDRESS +
                                                         "\\\":0.5}]\" 0 \"{\\\"add_inputs\\\":true,\\\"fee_rate\\\":2}\"") +
            "\nCreate the same PSBT as the above one instead using named arguments:\n" +
            CliNamedExampleLine("walletcreatefundedpsbt", {{"outputs", Json("[{\"" + std::string{EXAMPLE_ADDRESS} +
                                                                            "\":0.5}]")},
                                                           {"add_inputs", UniValue{true}},
                                                           {"fee_rate", UniValue{2}}})},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const UniValue& params{request.params};
            wallet->WaitUntilCaughtUpWithChain();

            UniValue options{params.at_index(3).is_null() ? UniValue{UniValue::VOBJ} : params.at_index(3)};
            CCoinControl coin_control;
            coin_control.m_tx_version = self.ArgValue<uint32_t>(5);
            const bool replaceable{HasKey(options, "replaceable") && !options.at_key("replaceable").is_null()
                                       ? options.at_key("replaceable").as_bool()
                                       : wallet->m_opt_in_rbf};
            CMutableTransaction tx{BuildRawTransaction(params.at_index(0), params.at_index(1), params.at_index(2),
                                                       replaceable, coin_control.m_tx_version)};
            const UniValue outputs{NormalizeOutputsArg(params.at_index(1))};
            const std::set<int> subtract_fee{
                ParseSubtractFeeFromOutputs(options.at_key("subtractFeeFromOutputs"), outputs.member_names())};
            const std::vector<CRecipient> recipients{BuildRecipients(ParseOutputsArg(outputs), subtract_fee)};
            coin_control.m_allow_automatic_inputs = tx.vin.empty();
            CopyInputWeightsToOptions(params.at_index(0), options);
            tx.vout.clear();
            const CreatedTransactionResult funded{
                FundTransaction(*wallet, tx, recipients, options, coin_control, /*override_min_fee=*/true)};

            PartiallySignedTransaction psbt{CMutableTransaction{*funded.transaction}};
            bool complete{true};
            const bool bip32derivs{params.at_index(4).is_null() || params.at_index(4).as_bool()};
            if (const auto error{wallet->ProcessPsbtInputs(psbt, complete, std::nullopt, /*sign=*/false, bip32derivs,
                                                           nullptr, /*finalize=*/true)}) {
                throw PSBTErrorToRPCError(*error);
            }
            UniValue result{UniValue::VOBJ};
            result.set_member("psbt", EncodePsbtBase64(psbt));
            AddFundingResult(funded, result);
            return result;
        },
    };
}

RPCHelpMan signrawtransactionwithwallet()
{
    return RPCHelpMan{
        "signrawtransactionwithwallet",
        std::string{"Sign inputs for raw transaction (serialized, hex-encoded).\n"
                    "The second optional argument (may be null) is an array of previous transaction outputs that\n"
                    "this transaction depends on but may not yet be in the block chain.\n"} +
            PASSPHRASE_NOTE,
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The transaction hex string"},
            {"prevtxs", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "The previous dependent transaction outputs",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                      {"scriptPubKey", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The output script"},
                      {"redeemScript", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE,
                       "(required for P2SH) redeem script"},
                      {"witnessScript", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE,
                       "(required for P2WSH or P2SH-P2WSH) witness script"},
                      {"amount", RPCArg::Type::AMOUNT, RPCArg::Optional::OMITTABLE,
                       "(required for Segwit inputs) the amount spent"},
                  }},
             }},
            {"sighashtype", RPCArg::Type::STR, RPCArg::DefaultText{"DEFAULT for Taproot, ALL otherwise"},
             std::string{"The signature hash type. Must be one of"} + SIGHASH_NAMES_HELP},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "hex", "The hex-encoded raw transaction with signature(s)"},
                      {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                      {RPCResult::Type::ARR, "errors", /*optional=*/true, "Script verification errors (if there are any)",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR_HEX, "txid", "The hash of the referenced, previous transaction"},
                                {RPCResult::Type::NUM, "vout", "The index of the output to spent and used as input"},
                                {RPCResult::Type::ARR, "witness", "",
                                 {
                                     {RPCResult::Type::STR_HEX, "witness", ""},
                                 }},
                                {RPCResult::Type::STR_HEX, "scriptSig", "The hex-encoded signature script"},
                                {RPCResult::Type::NUM, "sequence", "Script sequence number"},
                                {RPCResult::Type::STR, "error", "Verification or signing error related to the input"},
                            }},
                       }},
                  }},
        ExamplesOf("signrawtransactionwithwallet", "\"myhex\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const UniValue& params{request.params};
            CMutableTransaction tx;
            if (!ParseHexTransaction(tx, params.at_index(0).get_str(), /*try_no_witness=*/false,
                                     /*try_witness=*/true)) {
                throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                         "TX decode failed. Make sure the tx has at least one input.");
            }
            MutexLockScope lock{wallet->cs_wallet};
            RequireUnlockedWallet(*wallet);

            std::map<COutPoint, Coin> coins;
            for (const CTxIn& input : tx.vin) coins.emplace(input.prevout, Coin{});
            wallet->chain().fillCoins(coins);
            ParsePrevoutsArg(params.at_index(1), /*keystore=*/nullptr, coins);
            const int sighash{ParseSighashArg(params.at_index(2)).value_or(0)};

            std::map<int, bilingual_str> input_errors;
            const bool complete{wallet->SignTransactionWithCoins(tx, coins, sighash, input_errors)};
            UniValue result{UniValue::VOBJ};
            SigningResultToJSON(tx, complete, coins, input_errors, result);
            return result;
        },
    };
}

RPCHelpMan walletprocesspsbt()
{
    return RPCHelpMan{
        "walletprocesspsbt",
        std::string{"Update a PSBT with input information from our wallet and then sign inputs\n"
                    "that we can sign for.\n"} +
            PASSPHRASE_NOTE,
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The transaction base64 string"},
            {"sign", RPCArg::Type::BOOL, RPCArg::Default{UniValue{true}},
             "Also sign the transaction when updating (requires wallet to be unlocked)"},
            {"sighashtype", RPCArg::Type::STR, RPCArg::DefaultText{"DEFAULT for Taproot, ALL otherwise"},
             std::string{"The signature hash type to sign with if not specified by the PSBT. Must be one of"} +
                 SIGHASH_NAMES_HELP},
            {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{UniValue{true}},
             "Include BIP 32 derivation paths for public keys if we know them"},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{UniValue{true}}, "Also finalize inputs if possible"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "psbt", "The base64-encoded partially signed transaction"},
                      {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true,
                       "The hex-encoded network transaction if complete"},
                  }},
        RPCExamples{CliExampleLine("walletprocesspsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const UniValue& params{request.params};
            wallet->WaitUntilCaughtUpWithChain();
            PartiallySignedTransaction psbt;
            std::string error;
            if (!ParsePSBTBase64(psbt, params.at_index(0).get_str(), error)) {
                throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, strprintf("TX decode failed %s", error));
            }
            const std::optional<int> sighash{ParseSighashArg(params.at_index(2))};
            const auto flag{[&](size_t i) { return params.at_index(i).is_null() || params.at_index(i).as_bool(); }};
            const bool sign{flag(1)};
            const bool bip32derivs{flag(3)};
            const bool finalize{flag(4)};
            bool complete{true};
            if (sign) RequireUnlockedWallet(*wallet);
            if (const auto failure{wallet->ProcessPsbtInputs(psbt, complete, sighash, sign, bip32derivs, nullptr,
                                                             finalize)}) {
                throw PSBTErrorToRPCError(*failure);
            }
            UniValue result{UniValue::VOBJ};
            result.set_member("psbt", EncodePsbtBase64(psbt));
            result.set_member("complete", complete);
            if (complete) {
                CMutableTransaction final_tx;
                CHECK_NONFATAL(FinalizeAndExtractPSBT(psbt, final_tx));
                result.set_member("hex", TransactionToHex(CTransaction{final_tx}));
            }
            return result;
        },
    };
}

namespace {

//! The JSON-RPC code of a fee-bump status.
int BumpStatusCode(feebumper::BumpStatus status)
{
    switch (status) {
    case feebumper::BumpStatus::UnknownTransaction: return RPC_INVALID_ADDRESS_OR_KEY;
    case feebumper::BumpStatus::RequestRejected: return RPC_INVALID_REQUEST;
    case feebumper::BumpStatus::InvalidArgument: return RPC_INVALID_PARAMETER;
    case feebumper::BumpStatus::WalletRefusal: return RPC_WALLET_ERROR;
    default: return RPC_MISC_ERROR;
    }
}

std::string FirstMessage(const std::vector<bilingual_str>& errors)
{
    return errors.empty() ? std::string{} : errors.front().source_text;
}

RPCHelpMan bumpfee_helper(const std::string& method)
{
    const bool want_psbt{method == "psbtbumpfee"};
    const std::string incremental{FeeRate{DEFAULT_INCREMENTAL_RELAY_FEE, 1000}.ToString(FeeRateFormat::PER_VB)};
    std::vector<RPCArg> outputs_rows{OutputsArgDocs()};
    return RPCHelpMan{
        method,
        "Bumps the fee of a transaction T, replacing it with a new transaction B.\n" +
            std::string{want_psbt ? "Returns a PSBT instead of creating and signing a new transaction.\n" : ""} +
            "A transaction with the given txid must be in the wallet.\n"
            "The command will pay the additional fee by reducing change outputs or adding inputs when necessary.\n"
            "It may add a new change output if one does not already exist.\n"
            "All inputs in the original transaction will be included in the replacement transaction.\n"
            "The command will fail if the wallet or mempool contains a transaction that spends one of T's outputs.\n"
            "By default, the new fee will be calculated automatically using the estimatesmartfee RPC.\n"
            "The user can specify a confirmation target for estimatesmartfee.\n"
            "Alternatively, the user can specify a fee rate in " + CURRENCY_ATOM + "/vB for the new transaction.\n"
            "At a minimum, the new fee rate must be high enough to pay an additional new relay fee (incrementalfee\n"
            "returned by getnetworkinfo) to enter the node's mempool.\n"
            "* WARNING: before version 0.21, fee_rate was in " + CURRENCY_UNIT + "/kvB. As of 0.21, fee_rate is in " +
            CURRENCY_ATOM + "/vB. *\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The txid to be bumped"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"},
                  "Confirmation target in blocks\n"},
                 {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
                  "\nSpecify a fee rate in " + CURRENCY_ATOM + "/vB instead of relying on the built-in fee estimator.\n"
                  "Must be at least " + incremental + " higher than the current transaction fee rate.\n"
                  "WARNING: before version 0.21, fee_rate was in " + CURRENCY_UNIT + "/kvB. As of 0.21, fee_rate is "
                  "in " + CURRENCY_ATOM + "/vB.\n"},
                 {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{UniValue{true}},
                  "Whether the new transaction should be\n"
                  "marked bip-125 replaceable. If true, the sequence numbers in the transaction will\n"
                  "be set to 0xfffffffd. If false, any input sequence numbers in the\n"
                  "transaction will be set to 0xfffffffe\n"
                  "so the new transaction will not be explicitly bip-125 replaceable (though it may\n"
                  "still be replaceable in practice, for example if it has unconfirmed ancestors which\n"
                  "are replaceable).\n"},
                 {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{UniValue{"unset"}}, FeeModeArgHelp()},
                 {"outputs", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
                  "The outputs specified as key-value pairs.\n"
                  "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be "
                  "duplicated.\n"
                  "At least one output of either type must be specified.\n"
                  "Cannot be provided if 'original_change_index' is specified.",
                  std::move(outputs_rows), UncheckedArgOptions()},
                 {"original_change_index", RPCArg::Type::NUM,
                  RPCArg::DefaultText{"not set, detect change automatically"},
                  "The 0-based index of the change output on the original transaction. The indicated output will be "
                  "recycled into the new change output on the bumped transaction. The remainder after paying the "
                  "recipients and fees will be sent to the output script of the original change output. The change "
                  "output\u2019s amount can increase if bumping the transaction adds new inputs, otherwise it will "
                  "decrease. Cannot be used in combination with the 'outputs' option."},
             },
             OnelineOptions("options")},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      want_psbt ? RPCResult{RPCResult::Type::STR, "psbt",
                                            "The base64-encoded unsigned PSBT of the new transaction."}
                                : RPCResult{RPCResult::Type::STR_HEX, "txid", "The id of the new transaction."},
                      {RPCResult::Type::AMOUNT, "origfee", "The fee of the replaced transaction."},
                      {RPCResult::Type::AMOUNT, "fee", "The fee of the new transaction."},
                      {RPCResult::Type::ARR, "errors", "Errors encountered during processing (may be empty).",
                       {
                           {RPCResult::Type::STR, "", ""},
                       }},
                  }},
        RPCExamples{"\nBump the fee, get the new transaction's " + std::string{want_psbt ? "psbt" : "txid"} + "\n" +
                    CliExampleLine(method, "<txid>")},
        [want_psbt](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const UniValue& params{request.params};
            if (!want_psbt && wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) &&
                !wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "bumpfee is not available with wallets that have private "
                                                           "keys disabled. Use psbtbumpfee instead.");
            }
            const Txid txid{Txid::FromUint256(ParseHashValue(params.at_index(0), "txid"))};

            CCoinControl coin_control;
            coin_control.m_replaceable = true;
            std::vector<CTxOut> new_outputs;
            std::optional<uint32_t> original_change_index;
            if (const UniValue& options{params.at_index(1)}; !options.is_null()) {
                CheckObjectFieldTypes(options,
                                      {
                                          {"confTarget", UniValue::VNUM},
                                          {"conf_target", UniValue::VNUM},
                                          {"fee_rate", ExpectedFieldType::Any()},
                                          {"replaceable", UniValue::VBOOL},
                                          {"estimate_mode", UniValue::VSTR},
                                          {"outputs", ExpectedFieldType::Any()},
                                          {"original_change_index", UniValue::VNUM},
                                      },
                                      /*allow_null=*/true, /*strict=*/true);
                if (HasKey(options, "confTarget") && HasKey(options, "conf_target")) {
                    RaiseParameterError("confTarget and conf_target options should not both be set. Use conf_target "
                                        "(confTarget is deprecated).");
                }
                const UniValue& conf_target{HasKey(options, "confTarget") ? options.at_key("confTarget")
                                                                          : options.at_key("conf_target")};
                if (HasKey(options, "replaceable")) coin_control.m_replaceable = options.at_key("replaceable").as_bool();
                ApplyFeeModeArgs(*wallet, coin_control, conf_target, options.at_key("estimate_mode"),
                                 options.at_key("fee_rate"), /*override_min_fee=*/false);
                if (const UniValue& outputs{options.at_key("outputs")}; !outputs.is_null()) {
                    if (outputs.is_array() && outputs.empty()) {
                        RaiseParameterError("Invalid parameter, output argument cannot be an empty array");
                    }
                    CMutableTransaction temp;
                    AddOutputsFromArg(temp, outputs);
                    new_outputs = std::move(temp.vout);
                }
                if (HasKey(options, "original_change_index")) {
                    original_change_index = options.at_key("original_change_index").AsInteger<uint32_t>();
                }
            }

            wallet->WaitUntilCaughtUpWithChain();
            MutexLockScope lock{wallet->cs_wallet};
            RequireUnlockedWallet(*wallet);

            std::vector<bilingual_str> errors;
            CAmount old_fee{0};
            CAmount new_fee{0};
            CMutableTransaction mtx;
            // A replacement to commit stores its change index with its records.
            coin_control.m_store_change_at_commit = !want_psbt;
            std::optional<KeptDestination> kept_change;
            const feebumper::BumpStatus status{feebumper::CreateBumpTransaction(
                *wallet, txid, coin_control, errors, old_fee, new_fee, mtx, /*require_mine=*/!want_psbt, new_outputs,
                original_change_index, &kept_change)};
            if (status != feebumper::BumpStatus::Success) {
                throw MakeRPCErrorObject(BumpStatusCode(status), FirstMessage(errors));
            }

            UniValue result{UniValue::VOBJ};
            if (!want_psbt) {
                if (!feebumper::SignBumpTransaction(*wallet, mtx)) {
                    if (kept_change) kept_change->GiveBack();
                    throw MakeRPCErrorObject(RPC_WALLET_ERROR, wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)
                                                                   ? "Transaction incomplete. Try psbtbumpfee instead."
                                                                   : "Can't sign transaction.");
                }
                Txid bumped;
                if (feebumper::CommitBumpTransaction(*wallet, txid, std::move(mtx), errors, bumped, kept_change) !=
                    feebumper::BumpStatus::Success) {
                    throw MakeRPCErrorObject(RPC_WALLET_ERROR, FirstMessage(errors));
                }
                result.set_member("txid", bumped.ToHexString());
            } else {
                PartiallySignedTransaction psbt{mtx};
                bool complete{false};
                const auto error{wallet->ProcessPsbtInputs(psbt, complete, std::nullopt, /*sign=*/false,
                                                           /*bip32derivs=*/true, nullptr, /*finalize=*/true)};
                CHECK_NONFATAL(!error);
                CHECK_NONFATAL(!complete);
                result.set_member("psbt", EncodePsbtBase64(psbt));
            }
            result.set_member("origfee", AmountToJSON(old_fee));
            result.set_member("fee", AmountToJSON(new_fee));
            UniValue messages{UniValue::VARR};
            for (const bilingual_str& message : errors) messages.append(message.source_text);
            result.set_member("errors", std::move(messages));
            return result;
        },
    };
}

//! The result of send and sendall, which hand back the same members.
RPCResult SendResultDoc()
{
    return RPCResult{RPCResult::Type::OBJ, "", "",
                     {
                         {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                         {RPCResult::Type::STR_HEX, "txid", /*optional=*/true,
                          "The transaction id for the send. Only 1 transaction is created regardless of the number "
                          "of addresses."},
                         {RPCResult::Type::STR_HEX, "hex", /*optional=*/true,
                          "If add_to_wallet is false, the hex-encoded raw transaction with signature(s)"},
                         {RPCResult::Type::STR, "psbt", /*optional=*/true,
                          "If more signatures are needed, or if add_to_wallet is false, the base64-encoded "
                          "(partially) signed transaction"},
                     }};
}

} // namespace

RPCHelpMan bumpfee() { return bumpfee_helper("bumpfee"); }
RPCHelpMan psbtbumpfee() { return bumpfee_helper("psbtbumpfee"); }

RPCHelpMan send()
{
    RPCArgOptions fee_rate_options;
    fee_rate_options.also_positional = true;
    std::vector<RPCArg> option_rows{AutoInputsDoc()};
    for (RPCArg& row : InputChoiceDocs()) option_rows.push_back(std::move(row));
    for (RPCArg& row : std::vector<RPCArg>{
        {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{UniValue{true}},
         "When false, returns a serialized transaction which will not be added to the wallet or broadcast"},
        {"change_address", RPCArg::Type::STR, RPCArg::DefaultText{"automatic"},
         "The quendal address to receive the change"},
        {"change_position", RPCArg::Type::NUM, RPCArg::DefaultText{"random"}, "The index of the change output"},
        {"change_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"},
         "The output type to use. Only valid if change_address is not specified. Options are " +
             ListOutputTypeNames() + "."},
        {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
         "Specify a fee rate in " + CURRENCY_ATOM + "/vB.", fee_rate_options},
        {"include_watching", RPCArg::Type::BOOL, RPCArg::Default{UniValue{"false"}}, "(DEPRECATED) No longer used"},
        {"inputs", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
         "Specify inputs instead of adding them automatically.",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                  {"sequence", RPCArg::Type::NUM,
                   RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                   "The sequence number"},
                  {"weight", RPCArg::Type::NUM, RPCArg::DefaultText{"Calculated from wallet and solving data"},
                   INPUT_WEIGHT_HELP},
              }},
         }},
        {"locktime", RPCArg::Type::NUM, RPCArg::DefaultText{"locktime close to block height to prevent fee sniping"},
         "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"lock_unspents", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}}, "Lock selected unspent outputs"},
        {"psbt", RPCArg::Type::BOOL, RPCArg::DefaultText{"automatic"},
         "Always return a PSBT, implies add_to_wallet=false."},
        {"subtract_fee_from_outputs", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
         "Outputs to subtract the fee from, specified as integer indices.\n"
         "The fee will be equally deducted from the amount of each specified output.\n"
         "Those recipients will receive less quendals than you enter in their corresponding amount field.\n"
         "If no outputs are specified here, the sender pays the fee.",
         {
             {"vout_index", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
              "The zero-based output index, before a change output is added."},
         }},
        {"max_tx_weight", RPCArg::Type::NUM, RPCArg::Default{UniValue{MAX_BUILT_TX_WEIGHT}},
         "The maximum acceptable transaction weight.\n"
         "Transaction building will fail if this can not be satisfied."},
         }) {
        option_rows.push_back(std::move(row));
    }
    for (RPCArg& row : FundingArgDocs(true)) {
        // The fee options may also be given as the positional arguments of the same names.
        if (row.m_names == "conf_target" || row.m_names == "estimate_mode") row.m_opts.also_positional = true;
        option_rows.push_back(std::move(row));
    }
    const std::string address{std::string{"\""} + EXAMPLE_ADDRESS + "\""};
    return RPCHelpMan{
        "send",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n\nSend a transaction.\n",
        {
            {"outputs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "The outputs specified as key-value pairs.\n"
             "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be "
             "duplicated.\n"
             "At least one output of either type must be specified.\n"
             "For convenience, a dictionary, which holds the key-value pairs directly, is also accepted.",
             OutputsArgDocs(), UncheckedArgOptions()},
            {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"},
             "Confirmation target in blocks"},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{UniValue{"unset"}}, FeeModeArgHelp()},
            {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
             "Specify a fee rate in " + CURRENCY_ATOM + "/vB."},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "", std::move(option_rows),
             OnelineOptions("options")},
            {"version", RPCArg::Type::NUM, RPCArg::Default{UniValue{DEFAULT_WALLET_TX_VERSION}}, "Transaction version"},
        },
        SendResultDoc(),
        RPCExamples{
            "\nSend 0.1 " + CURRENCY_UNIT + " with a confirmation target of 6 blocks in economical fee estimate mode\n" +
            CliExampleLine("send", "'{" + address + ": 0.1}' 6 economical") +
            "Send 0.2 " + CURRENCY_UNIT + " with a fee rate of 1.1 " + CURRENCY_ATOM +
            "/vB using positional arguments\n" +
            CliExampleLine("send", "'{" + address + ": 0.2}' null \"unset\" 1.1") +
            "Send 0.2 " + CURRENCY_UNIT + " with a fee rate of 1 " + CURRENCY_ATOM + "/vB using the options argument\n" +
            CliExampleLine("send", "'{" + address + ": 0.2}' null \"unset\" null '{\"fee_rate\": 1}'") +
            "Send 0.3 " + CURRENCY_UNIT + " with a fee rate of 25 " + CURRENCY_ATOM + "/vB using named arguments\n" +
            CliNamedExampleLine("send", {{"outputs", Json("{\"" + std::string{EXAMPLE_ADDRESS} + "\": 0.3}")},
                                         {"fee_rate", UniValue{25}}}) +
            "Create a transaction that should confirm the next block, with a specific input, and return result "
            "without adding to wallet or broadcasting to the network\n" +
            CliExampleLine("send", "'{" + address + ": 0.1}' 1 economical null '{\"add_to_wallet\": false, \"inputs\": "
                                   "[{\"txid\":\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\", "
                                   "\"vout\":1}]}'")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const UniValue& params{request.params};
            UniValue options{params.at_index(4).is_null() ? UniValue{UniValue::VOBJ} : params.at_index(4)};
            MergeFeeArgsIntoOptions(params.at_index(1), params.at_index(2), params.at_index(3), options);
            RejectRenamedOptions(options);
            const bool replaceable{HasKey(options, "replaceable") ? options.at_key("replaceable").as_bool()
                                                                  : wallet->m_opt_in_rbf};
            const UniValue outputs{NormalizeOutputsArg(params.at_index(0))};
            const std::set<int> subtract_fee{
                ParseSubtractFeeFromOutputs(options.at_key("subtract_fee_from_outputs"), outputs.member_names())};
            const std::vector<CRecipient> recipients{BuildRecipients(ParseOutputsArg(outputs), subtract_fee)};

            CCoinControl coin_control;
            coin_control.m_tx_version = self.ArgValue<uint32_t>(5);
            CMutableTransaction raw{BuildRawTransaction(options.at_key("inputs"), params.at_index(0),
                                                        options.at_key("locktime"), replaceable,
                                                        coin_control.m_tx_version)};
            coin_control.m_allow_automatic_inputs = raw.vin.empty();
            if (HasKey(options, "max_tx_weight")) {
                coin_control.m_weight_limit = options.at_key("max_tx_weight").AsInteger<int32_t>();
            }
            CopyInputWeightsToOptions(options.at_key("inputs"), options);
            // A transaction to commit stores its change index with its records.
            coin_control.m_store_change_at_commit =
                (!HasKey(options, "add_to_wallet") || options.at_key("add_to_wallet").as_bool()) &&
                !(HasKey(options, "psbt") && options.at_key("psbt").as_bool());
            raw.vout.clear();
            // Funding and committing under one hold of the wallet's lock: two sends at once
            // must not both pick the same coins, the second then failing to relay yet stored.
            wallet->WaitUntilCaughtUpWithChain();
            MutexLockScope lock{wallet->cs_wallet};
            std::vector<COutPoint> locked_before;
            wallet->ListLockedOutpoints(locked_before);
            const CreatedTransactionResult funded{
                FundCaughtUpTransaction(*wallet, raw, recipients, options, coin_control, /*override_min_fee=*/false)};
            CMutableTransaction tx{*funded.transaction};
            const std::set<COutPoint> before{locked_before.begin(), locked_before.end()};
            std::vector<COutPoint> locked_by_call;
            for (const CTxIn& in : tx.vin) {
                if (wallet->IsOutpointLocked(in.prevout) && !before.contains(in.prevout)) locked_by_call.push_back(in.prevout);
            }
            return CompleteSendTransaction(*wallet, options, tx, funded.kept_change, locked_by_call);
        },
    };
}


RPCHelpMan sendall()
{
    RPCArgOptions fee_rate_options;
    fee_rate_options.also_positional = true;
    std::vector<RPCArg> option_rows{
        {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{UniValue{true}},
         "When false, returns the serialized transaction without broadcasting or adding it to the wallet"},
        {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
         "Specify a fee rate in " + CURRENCY_ATOM + "/vB.", fee_rate_options},
        {"include_watching", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}}, "(DEPRECATED) No longer used"},
        {"inputs", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
         "Use exactly the specified inputs to build the transaction. Specifying inputs is incompatible with the "
         "send_max, minconf, and maxconf options.",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                  {"sequence", RPCArg::Type::NUM,
                   RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                   "The sequence number"},
              }},
         }},
        {"locktime", RPCArg::Type::NUM, RPCArg::DefaultText{"locktime close to block height to prevent fee sniping"},
         "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"lock_unspents", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}}, "Lock selected unspent outputs"},
        {"psbt", RPCArg::Type::BOOL, RPCArg::DefaultText{"automatic"},
         "Always return a PSBT, implies add_to_wallet=false."},
        {"send_max", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}},
         "When true, only use UTXOs that can pay for their own fees to maximize the output amount. When 'false' "
         "(default), no UTXO is left behind. send_max is incompatible with providing specific inputs."},
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{UniValue{0}},
         "Require inputs with at least this many confirmations."},
        {"maxconf", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
         "Require inputs with at most this many confirmations."},
        {"version", RPCArg::Type::NUM, RPCArg::Default{UniValue{DEFAULT_WALLET_TX_VERSION}}, "Transaction version"},
    };
    for (RPCArg& row : FundingArgDocs(true)) {
        // The fee options may also be given as the positional arguments of the same names.
        if (row.m_names == "conf_target" || row.m_names == "estimate_mode") row.m_opts.also_positional = true;
        option_rows.push_back(std::move(row));
    }
    const std::string address{std::string{"\""} + EXAMPLE_ADDRESS + "\""};
    const std::string address2{std::string{"\""} + EXAMPLE_ADDRESS2 + "\""};
    return RPCHelpMan{
        "sendall",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n\n"
        "Spend the value of all (or specific) confirmed UTXOs and unconfirmed change in the wallet to one or more "
        "recipients.\n"
        "Unconfirmed inbound UTXOs and locked UTXOs will not be spent. Sendall will respect the avoid_reuse wallet "
        "flag.\n"
        "If your wallet contains many small inputs, either because it received tiny payments or as a result of "
        "accumulating change, consider using `send_max` to exclude inputs that are worth less than the fees needed "
        "to spend them.\n",
        {
            {"recipients", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "The sendall destinations. Each address may only appear once.\n"
             "Optionally some recipients can be specified with an amount to perform payments, but at least one "
             "address must appear without a specified amount.\n",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
                  "A quendal address which receives an equal share of the unspecified amount."},
                 {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Optional::OMITTABLE, "",
                  {
                      {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::REQUIRED,
                       "A key-value pair. The key (string) is the quendal address, the value (float or string) is "
                       "the amount in " + CURRENCY_UNIT},
                  }},
             }},
            {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"},
             "Confirmation target in blocks"},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{UniValue{"unset"}}, FeeModeArgHelp()},
            {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
             "Specify a fee rate in " + CURRENCY_ATOM + "/vB."},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "", std::move(option_rows),
             OnelineOptions("options")},
        },
        SendResultDoc(),
        RPCExamples{
            "\nSpend all UTXOs from the wallet with a fee rate of 1 " + CURRENCY_ATOM + "/vB using named arguments\n" +
            CliNamedExampleLine("sendall", {{"recipients", Json("[" + address + "]")}, {"fee_rate", UniValue{1}}}) +
            "Spend all UTXOs with a fee rate of 1.1 " + CURRENCY_ATOM + "/vB using positional arguments\n" +
            CliExampleLine("sendall", "'[" + address + "]' null \"unset\" 1.1") +
            "Spend all UTXOs split into equal amounts to two addresses with a fee rate of 1.5 " + CURRENCY_ATOM +
            "/vB using the options argument\n" +
            CliExampleLine("sendall", "'[" + address + ", " + address2 + "]' null \"unset\" null '{\"fee_rate\": 1.5}'") +
            "Leave dust UTXOs in wallet, spend only UTXOs with positive effective value with a fee rate of 10 " +
            CURRENCY_ATOM + "/vB using the options argument\n" +
            CliExampleLine("sendall", "'[" + address + "]' null \"unset\" null '{\"fee_rate\": 10, \"send_max\": true}'") +
            "Spend all UTXOs with a fee rate of 1.3 " + CURRENCY_ATOM + "/vB using named arguments and sending a 0.25 " +
            CURRENCY_UNIT + " to another recipient\n" +
            CliNamedExampleLine("sendall", {{"recipients", Json("[{" + address2 + ": 0.25}, " + address + "]")},
                                            {"fee_rate", Num("1.3")}})},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const UniValue& params{request.params};
            wallet->WaitUntilCaughtUpWithChain();

            UniValue options{params.at_index(4).is_null() ? UniValue{UniValue::VOBJ} : params.at_index(4)};
            MergeFeeArgsIntoOptions(params.at_index(1), params.at_index(2), params.at_index(3), options);
            RejectRenamedOptions(options);

            UniValue recipients{UniValue::VARR};
            std::set<std::string> without_amount;
            for (const UniValue& element : params.at_index(0).as_array().element_values()) {
                if (element.is_str()) {
                    UniValue entry{UniValue::VOBJ};
                    entry.set_member(element.get_str(), 0);
                    recipients.append(std::move(entry));
                    without_amount.insert(element.get_str());
                } else {
                    recipients.append(element);
                }
            }
            if (without_amount.empty()) RaiseParameterError("Must provide at least one address without a specified amount");

            CCoinControl coin_control;
            ApplyFeeModeArgs(*wallet, coin_control, options.at_key("conf_target"), options.at_key("estimate_mode"),
                             options.at_key("fee_rate"), /*override_min_fee=*/false);
            if (HasKey(options, "minconf")) {
                const UniValue& minconf{options.at_key("minconf")};
                const int32_t value{minconf.AsInteger<int32_t>()};
                if (value < 0) {
                    RaiseParameterError(strprintf("Invalid minconf (minconf cannot be negative): %d", value));
                }
                coin_control.m_min_confirmations = value;
            }
            if (HasKey(options, "maxconf")) {
                coin_control.m_max_confirmations = options.at_key("maxconf").AsInteger<int32_t>();
                if (coin_control.m_max_confirmations < coin_control.m_min_confirmations) {
                    RaiseParameterError(strprintf("maxconf can't be lower than minconf: %d < %d",
                                                  coin_control.m_max_confirmations, coin_control.m_min_confirmations));
                }
            }
            if (HasKey(options, "version")) coin_control.m_tx_version = options.at_key("version").AsInteger<uint32_t>();
            coin_control.m_weight_limit = coin_control.m_tx_version == 3 ? TRUC_MAX_WEIGHT : MAX_BUILT_TX_WEIGHT;
            const bool replaceable{HasKey(options, "replaceable") ? options.at_key("replaceable").as_bool()
                                                                  : wallet->m_opt_in_rbf};

            FeeEstimateDetail fee_calc;
            const FeeRate fee_rate{GetWalletMinimumFeeRate(*wallet, coin_control, &fee_calc)};
            if (coin_control.m_chosen_fee_rate && FeeRateAbove(fee_rate, *coin_control.m_chosen_fee_rate)) {
                RaiseParameterError(strprintf("Fee rate (%s) is lower than the minimum fee rate setting (%s)",
                                              coin_control.m_chosen_fee_rate->ToString(FeeRateFormat::PER_VB),
                                              fee_rate.ToString(FeeRateFormat::PER_VB)));
            }
            if (fee_calc.choiceReason == FeeChoiceReason::FALLBACK_FEE && !wallet->m_fallback_fee_enabled) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Fee estimation failed. Fallbackfee is disabled. Wait a few "
                                                           "blocks or enable -fallbackfee.");
            }

            CMutableTransaction tx{BuildRawTransaction(options.at_key("inputs"), recipients, options.at_key("locktime"),
                                                       replaceable, coin_control.m_tx_version)};

            MutexLockScope lock{wallet->cs_wallet};
            const bool send_max{HasKey(options, "send_max") && options.at_key("send_max").as_bool()};
            CAmount total_input{0};
            if (HasKey(options, "inputs") && HasKey(options, "send_max")) {
                RaiseParameterError("Cannot combine send_max with specific inputs.");
            } else if (HasKey(options, "inputs") && (HasKey(options, "minconf") || HasKey(options, "maxconf"))) {
                RaiseParameterError("Cannot combine minconf or maxconf with specific inputs.");
            } else if (HasKey(options, "inputs")) {
                UnconfirmableWalk walk{*wallet};
                for (const CTxIn& input : tx.vin) {
                    const COutPoint& prevout{input.prevout};
                    if (wallet->IsOutputSpent(prevout)) RaiseParameterError(SpentInputError(prevout));
                    if (walk.CannotConfirm(prevout.hash)) RaiseParameterError(UnconfirmableInputError(prevout));
                    if (wallet->ReplacedInPool(prevout.hash)) RaiseParameterError(ReplacedInputError(prevout));
                    const CWalletTx* parent{wallet->FindWalletTx(prevout.hash)};
                    if (!parent || prevout.n >= parent->tx->vout.size() ||
                        !wallet->IsMineOutput(parent->tx->vout[prevout.n])) {
                        RaiseParameterError(strprintf("Input not found. UTXO (%s:%d) is not part of wallet.",
                                                      prevout.hash.ToHexString(), prevout.n));
                    }
                    if (wallet->TxDepthInMainChain(*parent) == 0) {
                        if (parent->tx->version == 3 && coin_control.m_tx_version != 3) {
                            RaiseParameterError(strprintf(
                                "Can't spend unconfirmed version 3 pre-selected input with a version %d tx",
                                coin_control.m_tx_version));
                        }
                        if (coin_control.m_tx_version == 3 && parent->tx->version != 3) {
                            RaiseParameterError(strprintf(
                                "Can't spend unconfirmed version %d pre-selected input with a version 3 tx",
                                parent->tx->version));
                        }
                    }
                    total_input += parent->tx->vout[prevout.n].nValue;
                }
            } else {
                OutputFilter filter;
                filter.min_amount = 0;
                // A non-zero lock time is only enforced on inputs that are not final.
                const uint32_t sequence{replaceable         ? MAX_BIP125_RBF_SEQUENCE
                                        : tx.nLockTime != 0 ? CTxIn::SEQUENCE_FINAL - 1
                                                            : CTxIn::SEQUENCE_FINAL};
                for (const COutput& output : CollectAvailableOutputs(*wallet, &coin_control, fee_rate, filter).Flatten()) {
                    if (send_max && fee_rate.FeeForSize(std::max(output.input_bytes, 0)) > output.Value()) continue;
                    if (output.depth == 0 && coin_control.m_tx_version == 3) coin_control.m_weight_limit = TRUC_CHILD_MAX_WEIGHT;
                    tx.vin.emplace_back(output.outpoint, CScript{}, sequence);
                    total_input += output.Value();
                }
            }

            std::vector<COutPoint> spent;
            for (const CTxIn& input : tx.vin) spent.push_back(input.prevout);

            const SignedTxSize size{MaxSignedTxSize(CTransaction{tx}, *wallet, nullptr)};
            if (size.vsize == -1) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Unable to determine the size of the transaction, the wallet "
                                                           "contains unsolvable descriptors");
            }
            const CAmount fee{fee_rate.FeeForSize(static_cast<int32_t>(size.vsize))};
            // The sweep also lifts its unconfirmed ancestors to its own rate;
            // without that figure it would pay less than it claims.
            const std::optional<CAmount> bump{wallet->chain().combinedBumpFee(spent, fee_rate)};
            if (!bump) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Failed to calculate bump fees, because unconfirmed UTXOs "
                                                           "depend on an enormous cluster of unconfirmed transactions.");
            }
            const CAmount effective{total_input - fee - *bump};
            // What leaves the wallet as fee is the fee for the size plus the bump.
            if (fee + *bump > wallet->m_max_tx_fee_default) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR,
                                         common::TransactionErrorText(TxSubmitError::FEE_EXCEEDS_MAXIMUM).source_text);
            }
            if (effective <= 0) {
                throw MakeRPCErrorObject(
                    RPC_WALLET_INSUFFICIENT_FUNDS,
                    send_max ? "Total value of UTXO pool too low to pay for transaction, try using lower feerate."
                             : "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or "
                               "excluding uneconomic UTXOs with 'send_max' option.");
            }
            if (!coin_control.m_weight_limit || size.weight > *coin_control.m_weight_limit) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Transaction too large.");
            }
            CAmount claimed{0};
            for (const CTxOut& output : tx.vout) claimed += output.nValue;
            if (claimed > total_input) {
                throw MakeRPCErrorObject(RPC_WALLET_INSUFFICIENT_FUNDS, "Assigned more value to outputs than available funds.");
            }
            const CAmount remainder{effective - claimed};
            if (remainder < 0) {
                throw MakeRPCErrorObject(RPC_WALLET_INSUFFICIENT_FUNDS,
                                         "Insufficient funds for fees after creating specified outputs.");
            }
            const CAmount share{remainder / static_cast<CAmount>(without_amount.size())};
            CAmount extra{remainder % static_cast<CAmount>(without_amount.size())};
            const FeeRate dust_rate{wallet->chain().dustRelayFeeRate()};
            for (CTxOut& output : tx.vout) {
                AddressDestination dest;
                ScriptToDestination(output.scriptPubKey, dest);
                const std::string text{FormatAddress(dest)};
                if (without_amount.contains(text)) {
                    output.nValue = share + extra;
                    extra = 0;
                    if (IsDustOutput(output, dust_rate)) {
                        throw MakeRPCErrorObject(RPC_WALLET_INSUFFICIENT_FUNDS,
                                                 "Dynamically assigned remainder results in dust output.");
                    }
                } else if (IsDustOutput(output, dust_rate)) {
                    RaiseParameterError(strprintf("Specified output amount to %s is below dust threshold.", text));
                }
            }

            std::vector<COutPoint> locked_by_call;
            if (HasKey(options, "lock_unspents") && options.at_key("lock_unspents").as_bool()) {
                for (const COutPoint& outpoint : spent) {
                    if (!wallet->IsOutpointLocked(outpoint)) locked_by_call.push_back(outpoint);
                    wallet->LockOutpoint(outpoint, /*persist=*/false);
                }
            }
            return CompleteSendTransaction(*wallet, options, tx, /*kept_change=*/std::nullopt, locked_by_call);
        },
    };
}

} // namespace wallet
