// The balance change a sequence of raw transactions would cause.

#include <wallet/rpc/wallet.h>

#include <coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <util/sync.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace wallet {
namespace {

//! Every step moves the sum by at most MAX_MONEY, so within this bound the
//! arithmetic never leaves 64 bits.
constexpr CAmount MAX_BALANCE_CHANGE{2 * MAX_MONEY};

// Adds first and checks afterwards. That works because the sum was within the bound before the
// call: one more step of MAX_MONEY brings it to three times MAX_MONEY at the furthest, which still
// fits, and then the call throws.
void AddToChange(CAmount& change, CAmount amount)
{
    change += amount;
    if (change > MAX_BALANCE_CHANGE || change < -MAX_BALANCE_CHANGE) {
        throw MakeRPCErrorObject(RPC_TYPE_ERROR, "Amount out of range");
    }
}

} // namespace

// Adds up what the wallet gains and loses over the transactions in the order given, without
// storing or sending anything. If the first spends a wallet coin of 10 and returns 6 to the
// wallet, the change is -4; if the second spends that 6 and pays it all to others, the result is
// -10. Fees need no separate step, since they are simply value that does not come back. The
// include_watchonly option is accepted but not read.
RPCHelpMan simulaterawtransaction()
{
    return RPCHelpMan{
        "simulaterawtransaction",
        "Calculate the balance change resulting in the signing and broadcasting of the given transaction(s).\n",
        {
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "An array of hex strings of raw transactions.\n",
             {
                 {"rawtx", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""},
             }},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
             },
             RPCArgOptions{.oneline_description = "options", .type_texts = {}}},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::AMOUNT, "balance_change", "The wallet balance change (negative means decrease)."},
                  }},
        ExamplesOf("simulaterawtransaction", "'[\"myhex\"]'"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Held for the whole sequence, so that each transaction is judged against the same set
            // of wallet scripts and coins.
            MutexLockScope lock{wallet->cs_wallet};

            const UniValue& rawtxs{request.params.at_index(0).as_array()};
            CAmount change{0};
            std::set<COutPoint> spent;
            // Outputs of earlier transactions of the sequence, at their owned value.
            std::map<COutPoint, CAmount> new_outputs;

            for (const UniValue& element : rawtxs.element_values()) {
                CMutableTransaction mtx;
                if (!ParseHexTransaction(mtx, element.get_str(), /*try_no_witness=*/true, /*try_witness=*/true)) {
                    throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Transaction hex string decoding failure.");
                }
                // A crafted transaction could otherwise overflow the sum.
                for (const CTxOut& txout : mtx.vout) {
                    if (!MoneyRange(txout.nValue)) throw MakeRPCErrorObject(RPC_TYPE_ERROR, "Amount out of range");
                }

                // Looked up per transaction: the pool and the chain may move between two.
                std::map<COutPoint, Coin> coins;
                // Two inputs naming the same output share one map entry here; the repeat is caught
                // in the loop below.
                for (const CTxIn& in : mtx.vin) coins.emplace(in.prevout, Coin{});
                wallet->chain().fillCoins(coins);

                for (const CTxIn& in : mtx.vin) {
                    const COutPoint& outpoint{in.prevout};
                    // The set lasts over the whole sequence, so this catches a repeat within one
                    // transaction as well as between two. It comes first because the chain lookup
                    // cannot know what earlier transactions of the sequence have spent.
                    if (spent.contains(outpoint)) {
                        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                                 "Transaction(s) are spending the same output more than once");
                    }
                    // Tried before the looked-up coins: an output made earlier in the sequence is
                    // normally unknown to the chain and would be taken for missing. Parents must
                    // therefore be listed before the transactions that spend them.
                    if (const auto it{new_outputs.find(outpoint)}; it != new_outputs.end()) {
                        AddToChange(change, -it->second);
                        new_outputs.erase(it);
                    } else {
                        // An entry that fillCoins could not fill is still the empty Coin it
                        // started as, which counts as spent. Missing and spent outputs thus share
                        // one error.
                        if (coins.at(outpoint).IsSpent()) {
                            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                                     "One or more transaction inputs are missing or have been spent already");
                        }
                        // The looked-up coin only shows that the output can be spent; the amount
                        // to subtract comes from the wallet.
                        AddToChange(change, -wallet->InputDebit(in));
                    }
                    spent.insert(outpoint);
                }

                // Later inputs refer to these outputs by this id. It leaves out witness data, so
                // adding witness signatures afterwards does not break the links between the
                // transactions.
                const Txid txid{mtx.ComputeTxid()};
                for (uint32_t i{0}; i < mtx.vout.size(); ++i) {
                    const CTxOut& txout{mtx.vout[i]};
                    const CAmount owned{wallet->IsMineOutput(txout) ? txout.nValue : 0};
                    // Outputs that are not the wallet's are recorded too, with 0. A later
                    // transaction may spend one, and it must then be found here and change nothing
                    // instead of being reported as missing.
                    new_outputs[COutPoint{txid, i}] = owned;
                    AddToChange(change, owned);
                }
            }

            UniValue result{UniValue::VOBJ};
            result.set_member("balance_change", AmountToJSON(change));
            return result;
        },
    };
}

} // namespace wallet
