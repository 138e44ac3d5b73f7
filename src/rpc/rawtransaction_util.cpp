/*
 * Turns the JSON arguments of the raw transaction commands into transactions, coins and signing
 * keys, and turns signing results back into JSON. BuildRawTransaction drives the building side: it
 * fixes the lock time first, since the default input sequence depends on it, then adds inputs and
 * outputs. On the signing side, ParsePrevoutsArg fills the coins map and keystore that a later
 * SignTransactionFromArgs call can take, and SigningResultToJSON reports the outcome. Nothing is
 * kept between calls. Bad input is reported by throwing, which can leave the caller's transaction,
 * coins or keystore partly filled.
 */
#include <rpc/rawtransaction_util.h>

#include <core_io.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <tinyformat/tinyformat.h>
#include <util/rbf.h>
#include <util/strencodings.h>

#include <set>
#include <span>
#include <string>

namespace {

constexpr uint32_t TX_MIN_VERSION{1};
constexpr uint32_t TX_MAX_VERSION{3};
// The largest value the 32-bit nLockTime holds, kept in 64 bits so the range check happens before
// narrowing.
constexpr int64_t MAX_LOCKTIME{0xffffffff};

// Throws a UniValue, not a std::exception, so a handler for std::exception alone does not catch
// it.
[[noreturn]] void RaiseInvalidParameter(const std::string& message)
{
    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, message);
}

std::string ScriptHex(const CScript& script) { return BytesToHex(std::span{script.data(), script.size()}); }

} // namespace

// Inputs are appended as they are read, so an error in the third element leaves the first two in
// tx. The lock time must already be set on tx.
void AddInputsFromArg(CMutableTransaction& tx, const UniValue& inputs, std::optional<bool> replaceable)
{
    if (inputs.is_null()) return;
    for (const UniValue& input : inputs.as_array().element_values()) {
        const UniValue& obj{input.as_object()};
        const Txid txid{Txid::FromUint256(ParseHashField(obj, "txid"))};
        const UniValue& vout_value{obj.at_key("vout")};
        if (!vout_value.is_number()) RaiseInvalidParameter("Invalid parameter, missing vout key");
        // Read as a signed 32-bit number, so an index above 2147483647 is refused even though
        // COutPoint stores an unsigned one.
        const int vout{vout_value.AsInteger<int32_t>()};
        if (vout < 0) RaiseInvalidParameter("Invalid parameter, vout cannot be negative");

        // With replaceable unset or true, the input signals replacement by default.
        uint32_t sequence{MAX_BIP125_RBF_SEQUENCE};
        if (replaceable.has_value() && !*replaceable) {
            // A lock time is ignored when every input is final, so a transaction that has one gets
            // 0xfffffffe instead of 0xffffffff. Both are above the BIP125 limit of 0xfffffffd and
            // signal no replacement.
            sequence = tx.nLockTime != 0 ? CTxIn::SEQUENCE_FINAL - 1 : CTxIn::SEQUENCE_FINAL;
        }
        // An explicit number overrides the default, even against replaceable; BuildRawTransaction
        // checks for that contradiction once all inputs are in.
        if (const UniValue& sequence_value{obj.at_key("sequence")}; sequence_value.is_number()) {
            // 64 bits let 4294967295 through and show -1 as negative; a cast to 32 bits before the
            // check would make the two the same.
            const int64_t given{sequence_value.AsInteger<int64_t>()};
            if (given < 0 || given > CTxIn::SEQUENCE_FINAL) {
                RaiseInvalidParameter("Invalid parameter, sequence number is out of range");
            }
            sequence = static_cast<uint32_t>(given);
        }
        tx.vin.emplace_back(COutPoint{txid, static_cast<uint32_t>(vout)}, CScript{}, sequence);
    }
}

UniValue NormalizeOutputsArg(const UniValue& outputs)
{
    if (outputs.is_null()) RaiseInvalidParameter("Invalid parameter, output argument must be non-null");
    if (outputs.is_object()) return outputs;
    UniValue joined{UniValue::VOBJ};
    for (const UniValue& pair : outputs.as_array().element_values()) {
        if (!pair.is_object()) RaiseInvalidParameter("Invalid parameter, key-value pair not an object as expected");
        // The next step reads index 0 of both names and values, so an empty object must not get
        // past here.
        if (pair.element_count() != 1) RaiseInvalidParameter("Invalid parameter, key-value pair must contain exactly one key");
        // Appending keeps repeats: [{"a":1},{"a":2}] becomes {"a":1,"a":2}. ParseOutputsArg can
        // then refuse the duplicate instead of one amount silently winning.
        joined.append_member(pair.member_names()[0], pair.element_values()[0]);
    }
    return joined;
}

// Expects an object, as NormalizeOutputsArg returns; names and values are walked in parallel by
// index.
std::vector<std::pair<AddressDestination, CAmount>> ParseOutputsArg(const UniValue& outputs)
{
    std::vector<std::pair<AddressDestination, CAmount>> parsed;
    std::set<AddressDestination> destinations;
    bool has_data{false};
    const auto& keys{outputs.member_names()};
    const auto& values{outputs.element_values()};
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& key{keys[i]};
        if (key == "data") {
            if (has_data) RaiseInvalidParameter("Invalid parameter, duplicate key: data");
            has_data = true;
            const std::vector<unsigned char> data{ParseHexValue(UniValue{values[i].raw_text()}, "Data")};
            // The destination carries the finished script, and the continue below skips the
            // address and duplicate checks, which is why "data" has its own flag.
            parsed.emplace_back(CNoDestination{CScript{} << OP_RETURN << data}, 0);
            continue;
        }
        const AddressDestination dest{ParseAddress(key)};
        // Parsed before the address is judged, so when both are bad the amount error is the one
        // reported.
        const CAmount amount{ParseAmountValue(values[i], 8)};
        if (!IsValidDestination(dest)) {
            throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Quendal address: " + key);
        }
        // Compares decoded destinations, not text, so two spellings of the same address count as
        // duplicates.
        if (!destinations.insert(dest).second) RaiseInvalidParameter("Invalid parameter, duplicated address: " + key);
        parsed.emplace_back(dest, amount);
    }
    return parsed;
}

void AddOutputsFromArg(CMutableTransaction& tx, const UniValue& outputs)
{
    // The whole list is parsed before the first append, so a bad output leaves tx.vout untouched.
    for (const auto& [dest, amount] : ParseOutputsArg(NormalizeOutputsArg(outputs))) {
        tx.vout.emplace_back(amount, ScriptForDestination(dest));
    }
}

CMutableTransaction BuildRawTransaction(const UniValue& inputs, const UniValue& outputs, const UniValue& locktime,
                                        std::optional<bool> replaceable, uint32_t version)
{
    CMutableTransaction tx;
    // Must come before AddInputsFromArg, which reads nLockTime to choose sequences.
    if (!locktime.is_null()) {
        const int64_t value{locktime.AsInteger<int64_t>()};
        if (value < 0 || value > MAX_LOCKTIME) RaiseInvalidParameter("Invalid parameter, locktime out of range");
        tx.nLockTime = static_cast<uint32_t>(value);
    }
    if (version < TX_MIN_VERSION || version > TX_MAX_VERSION) {
        RaiseInvalidParameter(strprintf("Invalid parameter, version out of range(%d~%d)", TX_MIN_VERSION, TX_MAX_VERSION));
    }
    tx.version = version;
    AddInputsFromArg(tx, inputs, replaceable);
    AddOutputsFromArg(tx, outputs);
    // For example, replaceable true with each sequence given as 4294967295 is refused, while one
    // signalling input is enough to pass. With no inputs there is nothing to contradict, and an
    // unset or false replaceable is not checked.
    if (replaceable.value_or(false) && !tx.vin.empty() && !AnyInputSignalsReplacement(CTransaction{tx})) {
        RaiseInvalidParameter("Invalid parameter combination: Sequence number(s) contradict replaceable option");
    }
    return tx;
}

namespace {

/** Adds the redeem or witness script of a script-hash previous output to
 *  keystore and checks that it is the one the output pays to. */
void AddPrevoutScripts(const UniValue& prevout, const CScript& script_pub_key, FlatSigningProvider& keystore)
{
    // Either field may be absent, but one that is present must be a string; other keys are
    // tolerated.
    CheckObjectFieldTypes(prevout, {{"redeemScript", UniValue::VSTR}, {"witnessScript", UniValue::VSTR}},
                          /*allow_null=*/true, /*strict=*/false);
    const UniValue& redeem{prevout.at_key("redeemScript")};
    const UniValue& witness{prevout.at_key("witnessScript")};
    if (redeem.is_null() && witness.is_null()) RaiseInvalidParameter("Missing redeemScript/witnessScript");

    // When both are given the witness script is the one stored, and the redeem script is only
    // compared with it.
    const bool use_witness{!witness.is_null()};
    const std::vector<unsigned char> bytes{
        ParseHexValue(use_witness ? witness : redeem, use_witness ? "witnessScript" : "redeemScript")};
    const CScript script{std::span<const uint8_t>{bytes}};
    // Stores the script and also its P2WSH output script, because for P2WSH nested in P2SH the
    // latter is the redeem script that signing has to look up. Both go in before the checks below,
    // so a mismatch still leaves them in keystore.
    keystore.scripts.try_emplace(ScriptIdFromScript(script), script);
    const CScript witness_output{ScriptForDestination(WitnessV0ScriptHash{WitnessScriptHashOf(script)})};
    keystore.scripts.try_emplace(ScriptIdFromScript(witness_output), witness_output);

    // Two different texts are valid only for the nested form, where the redeem script must be the
    // P2WSH output script of the witness script. Identical texts count as one script given twice.
    if (!redeem.is_null() && !witness.is_null() && redeem.get_str() != witness.get_str()) {
        const std::vector<unsigned char> redeem_bytes{ParseHexValue(redeem, "redeemScript")};
        if (CScript{std::span<const uint8_t>{redeem_bytes}} != witness_output) {
            RaiseInvalidParameter("redeemScript does not correspond to witnessScript");
        }
    }
    // A P2SH output may pay to the script directly or to its P2WSH wrapping. Otherwise the output
    // is P2WSH, as the caller passes only these two kinds, and just the wrapping can match.
    const bool matches{script_pub_key.IsP2SH()
                           ? script_pub_key == ScriptForDestination(ScriptHash{script}) ||
                                 script_pub_key == ScriptForDestination(ScriptHash{witness_output})
                           : script_pub_key == witness_output};
    if (!matches) RaiseInvalidParameter("redeemScript/witnessScript does not match scriptPubKey");
}

} // namespace

void ParsePrevoutsArg(const UniValue& prevouts, FlatSigningProvider* keystore, std::map<COutPoint, Coin>& coins)
{
    if (prevouts.is_null()) return;
    for (const UniValue& prevout : prevouts.as_array().element_values()) {
        if (!prevout.is_object()) {
            throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}");
        }
        CheckObjectFieldTypes(prevout,
                              {{"txid", UniValue::VSTR}, {"vout", UniValue::VNUM}, {"scriptPubKey", UniValue::VSTR}},
                              /*allow_null=*/false, /*strict=*/false);
        const Txid txid{Txid::FromUint256(ParseHashField(prevout, "txid"))};
        const int vout{prevout.at_key("vout").AsInteger<int32_t>()};
        if (vout < 0) throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, "vout cannot be negative");
        const COutPoint outpoint{txid, static_cast<uint32_t>(vout)};
        const std::vector<unsigned char> script_bytes{ParseHexField(prevout, "scriptPubKey")};
        const CScript script_pub_key{std::span<const uint8_t>{script_bytes}};

        // An unspent coin already in the map, from the caller or an earlier element, must have the
        // same script. A spent or absent one is simply replaced.
        if (const auto it{coins.find(outpoint)}; it != coins.end() && !it->second.IsSpent() &&
                                                  it->second.out.scriptPubKey != script_pub_key) {
            throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                     "Previous output scriptPubKey mismatch:\n" + ScriptToAsm(it->second.out.scriptPubKey) +
                                         "\nvs:\n" + ScriptToAsm(script_pub_key));
        }
        const UniValue& amount{prevout.at_key("amount")};
        size_t unused;
        // Only an absent key selects MAX_MONEY; a key that is present is parsed, whatever its
        // value.
        const CAmount value{prevout.find_key("amount", unused) ? ParseAmountValue(amount, 8) : MAX_MONEY};
        // Overwrites the whole coin, so if an outpoint is listed twice with the same script, the
        // later amount holds.
        coins[outpoint] = Coin{CTxOut{value, script_pub_key}, 1, false};

        // Without a keystore, the redeem and witness scripts are neither required nor checked.
        if (keystore && (script_pub_key.IsP2SH() || script_pub_key.IsP2WSH())) {
            AddPrevoutScripts(prevout, script_pub_key, *keystore);
        }
    }
}

void SignTransactionFromArgs(CMutableTransaction& tx, const SigningProvider& provider,
                             const std::map<COutPoint, Coin>& coins, const UniValue& sighash, UniValue& result)
{
    const int hash_type{ParseSighashArg(sighash).value_or(0)};
    std::map<int, bilingual_str> input_errors;
    // Signs tx in place and collects failures by input index, so a partly signed transaction is
    // still reported with its errors.
    const bool complete{SignTransactionInputs(tx, provider, coins, hash_type, input_errors)};
    SigningResultToJSON(tx, complete, coins, input_errors, result);
}

void SigningResultToJSON(const CMutableTransaction& tx, bool complete, const std::map<COutPoint, Coin>& coins,
                         const std::map<int, bilingual_str>& input_errors, UniValue& result)
{
    UniValue errors{UniValue::VARR};
    for (const auto& [index, message] : input_errors) {
        const CTxIn& txin{tx.vin.at(index)};
        // Raised before anything is written to result. The coin must be in coins, as at() throws
        // when it is absent.
        if (message.source_text == "Missing amount") {
            throw MakeRPCErrorObject(RPC_TYPE_ERROR,
                                     strprintf("Missing amount for %s", coins.at(txin.prevout).out.DebugString()));
        }
        InputErrorToJSON(txin, message.source_text, errors);
    }
    result.set_member("hex", TransactionToHex(CTransaction{tx}));
    result.set_member("complete", complete);
    if (!errors.empty()) {
        // Earlier errors must be copied here, because set_member below replaces the array that
        // existing refers to.
        if (const UniValue& existing{result.at_key("errors")}; existing.is_array()) errors.append_all(existing.element_values());
        result.set_member("errors", std::move(errors));
    }
}

void InputErrorToJSON(const CTxIn& txin, const std::string& message, UniValue& errors)
{
    UniValue entry{UniValue::VOBJ};
    entry.set_member("txid", txin.prevout.hash.ToHexString());
    entry.set_member("vout", uint64_t{txin.prevout.n});
    UniValue witness{UniValue::VARR};
    for (const auto& item : txin.scriptWitness.stack) witness.append(BytesToHex(item));
    entry.set_member("witness", std::move(witness));
    entry.set_member("scriptSig", ScriptHex(txin.scriptSig));
    entry.set_member("sequence", uint64_t{txin.nSequence});
    entry.set_member("error", message);
    errors.append(std::move(entry));
}
