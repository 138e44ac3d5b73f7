#ifndef QUENDAL_RPC_RAWTRANSACTION_UTIL_H
#define QUENDAL_RPC_RAWTRANSACTION_UTIL_H

// The readings of inputs, outputs, previous outputs and signing results that
// the commands building or signing transactions share. Each raises JSON
// error objects; the JSON accessors' type and range errors pass through.

#include <addresstype.h>
#include <coins.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <univalue/univalue.h>
#include <util/translation.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class FlatSigningProvider;
class SigningProvider;

/** Appends an input per element of inputs (null: none); the default sequence
 *  follows replaceable and the transaction's lock time. */
void AddInputsFromArg(CMutableTransaction& tx, const UniValue& inputs, std::optional<bool> replaceable);

/** The outputs argument as one object of key/value pairs; an array of
 *  one-key objects is joined in order, keeping repeated keys. */
UniValue NormalizeOutputsArg(const UniValue& outputs);

/** (destination, amount) per key of outputs, in order: "data" is one null-data
 *  output of amount 0, any other key an address with its amount. */
std::vector<std::pair<AddressDestination, CAmount>> ParseOutputsArg(const UniValue& outputs);

/** NormalizeOutputsArg, ParseOutputsArg, then one output per pair. */
void AddOutputsFromArg(CMutableTransaction& tx, const UniValue& outputs);

/** An unsigned transaction from the arguments of createrawtransaction and
 *  its kin: lock time, version (1 to 3), inputs, outputs. */
CMutableTransaction BuildRawTransaction(const UniValue& inputs, const UniValue& outputs, const UniValue& locktime,
                                        std::optional<bool> replaceable, uint32_t version);

/** Records the given previous outputs in coins (height 1, the amount when
 *  given, else an unknown amount of 21 million coins); with keystore also the
 *  redeem and witness scripts of script-hash outputs. */
void ParsePrevoutsArg(const UniValue& prevouts, FlatSigningProvider* keystore, std::map<COutPoint, Coin>& coins);

/** Signs every input it can with provider and coins under the sighash
 *  argument (null: DEFAULT), then writes the result into result. */
void SignTransactionFromArgs(CMutableTransaction& tx, const SigningProvider& provider,
                             const std::map<COutPoint, Coin>& coins, const UniValue& sighash, UniValue& result);

/** Sets "hex", "complete" and, when there are any, "errors" (new ones first)
 *  on result. A missing amount raises -3 instead. */
void SigningResultToJSON(const CMutableTransaction& tx, bool complete, const std::map<COutPoint, Coin>& coins,
                         const std::map<int, bilingual_str>& input_errors, UniValue& result);

/** Appends the error object of one input to errors. */
void InputErrorToJSON(const CTxIn& txin, const std::string& message, UniValue& errors);

#endif // QUENDAL_RPC_RAWTRANSACTION_UTIL_H
