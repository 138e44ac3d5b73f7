#ifndef QUENDAL_WALLET_RPC_SPEND_H
#define QUENDAL_WALLET_RPC_SPEND_H

// What the wallet's sending commands share: reading the fee arguments and
// the funding options into a coin control, building recipient lists, and
// the last steps of sending (commit and relay, or hand back a partially
// signed transaction). Everything here raises JSON-RPC error objects.

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;

/** Applies conf_target, estimate_mode and fee_rate (each possibly null) to
 *  coin_control. An explicit fee_rate is in vkp/vB with at most 3 decimals,
 *  excludes the other two and makes the transaction replaceable unless the
 *  caller decided; with override_min_fee it is used as it stands. */
void ApplyFeeModeArgs(const CWallet& wallet, CCoinControl& coin_control, const UniValue& conf_target,
                      const UniValue& estimate_mode, const UniValue& fee_rate, bool override_min_fee);

/** Moves the positional fee arguments into options, refusing them in both
 *  places and a target without an explicit mode. */
void MergeFeeArgsIntoOptions(const UniValue& conf_target, const UniValue& estimate_mode, const UniValue& fee_rate,
                             UniValue& options);

/** -8 at the first camel-case option name that has a snake_case form. */
void RejectRenamedOptions(const UniValue& options);

/** The two element rows of an outputs argument: address/amount pairs and data. */
std::vector<RPCArg> OutputsArgDocs();

/** One recipient per pair, in order; those whose index is in subtract_fee
 *  bear the fee. */
std::vector<CRecipient> BuildRecipients(const std::vector<std::pair<AddressDestination, CAmount>>& outputs,
                                        const std::set<int>& subtract_fee);

/** Creates, signs, commits and relays a transaction paying recipients (put
 *  into random order first); the id, or with verbose {txid, fee_reason}. */
UniValue SendToRecipients(CWallet& wallet, const CCoinControl& coin_control, std::vector<CRecipient>& recipients,
                          mapValue_t map_value, bool verbose);

/** Anti-fee-sniping when allowed, fills and signs tx as a partially signed
 *  transaction, then commits it or returns it as options ask. A commit that
 *  fails gives back kept_change, the change its funding kept, and unlocks
 *  locked_by_call, the coins the call locked for the session. */
UniValue CompleteSendTransaction(CWallet& wallet, const UniValue& options, CMutableTransaction& tx,
                                 const std::optional<KeptDestination>& kept_change = std::nullopt,
                                 const std::vector<COutPoint>& locked_by_call = {});

/** Funds tx (no outputs yet) paying recipients under the options object,
 *  whose settings go into coin_control. */
CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                         const std::vector<CRecipient>& recipients, const UniValue& options,
                                         CCoinControl& coin_control, bool override_min_fee);

/** The output positions that subtract-fee instructions name: positions or
 *  destinations matched against destinations. */
std::set<int> ParseSubtractFeeFromOutputs(const UniValue& instructions, const std::vector<std::string>& destinations);

/** Moves the weights given with the inputs into options as input_weights. */
void CopyInputWeightsToOptions(const UniValue& inputs, UniValue& options);

/** The help rows of the fee options and, with solving_data, of the solving data. */
std::vector<RPCArg> FundingArgDocs(bool solving_data = true);

} // namespace wallet

#endif // QUENDAL_WALLET_RPC_SPEND_H
