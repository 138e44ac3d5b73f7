// Balances, unspent outputs and coin locks.

#include <wallet/rpc/wallet.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <univalue/univalue.h>
#include <util/sync.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

//! The script id under which a witness script of program is stored.
ScriptId WitnessScriptId(std::span<const unsigned char> program)
{
    // A P2WSH program is already the single SHA256 of the witness script. One RIPEMD160 over those
    // 32 bytes therefore gives RIPEMD160(SHA256(script)), the same 20-byte id that P2SH uses for a
    // script, so a witness script can be looked up by its program without having the script
    // itself.
    Blob160 hash;
    RIPEMD160Hasher().Write(program.data(), program.size()).Finalize(hash.begin());
    return ScriptId{hash};
}

//! Adds "redeemScript" and "witnessScript" for what provider knows of script.
void AddSpendingScripts(const CScript& script, const SigningProvider& provider, UniValue& entry)
{
    // Ends up holding the P2WSH script whose program names the witness script: the output script
    // itself, or the redeem script when P2WSH is wrapped in P2SH. Other kinds of script return
    // before it is used.
    CScript witness_program_script;
    if (script.IsP2SH()) {
        // A P2SH script is 23 bytes: OP_HASH160, a push byte, the 20-byte hash, OP_EQUAL. Skipping
        // 2 bytes and taking 20 leaves exactly the hash. IsP2SH has fixed this layout, so the
        // subspan stays in range.
        const ScriptId id{Blob160{std::span{script}.subspan(2, 20)}};
        CScript redeem_script;
        // Without the redeem script there is no way to tell whether a witness script lies beneath
        // it, so the entry gets neither field.
        if (!provider.LookupScript(id, redeem_script)) return;
        entry.set_member("redeemScript", BytesToHex(redeem_script));
        // A plain P2SH output, for instance a multisig, stops here with "redeemScript" alone. A
        // nested P2WSH goes on, and may end up with both fields.
        if (!redeem_script.IsP2WSH()) return;
        witness_program_script = redeem_script;
    } else if (script.IsP2WSH()) {
        witness_program_script = script;
    } else {
        return;
    }
    CScript witness_script;
    // A P2WSH script is 34 bytes: OP_0, a push byte, then the 32-byte program, which starts at
    // offset 2. If the provider does not know the witness script the field is left out, while a
    // "redeemScript" added above stays.
    if (provider.LookupScript(WitnessScriptId(std::span{witness_program_script}.subspan(2, 32)), witness_script)) {
        entry.set_member("witnessScript", BytesToHex(witness_script));
    }
}

} // namespace

RPCHelpMan getbalance()
{
    return RPCHelpMan{
        "getbalance",
        "Returns the total available balance.\n"
        "The available balance is what the wallet considers currently spendable, and is\n"
        "thus affected by options which limit spendability such as -spendzeroconfchange.\n",
        {
            {"dummy", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "Remains for backward compatibility. Must be excluded or set to \"*\"."},
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{0},
             "Only include transactions confirmed at least this many times."},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "No longer used"},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::DefaultText{"true"},
             "(only available if avoid_reuse wallet flag is set) Do not include balance in dirty outputs; addresses "
             "are considered dirty if they have previously been used in a transaction."},
        },
        RPCResult{RPCResult::Type::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " received for this wallet."},
        RPCExamples{"\nThe total amount in the wallet with 0 or more confirmations\n" +
                    CliExampleLine("getbalance", "") +
                    "\nThe total amount in the wallet with at least 6 confirmations\n" +
                    CliExampleLine("getbalance", "\"*\" 6") + "\nAs a JSON-RPC call\n" +
                    RpcCurlExampleLine("getbalance", "\"*\", 6")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // The wallet is picked from the request first, since the wait, the lock and the reads
            // below all work on it. The shared_ptr keeps the wallet object alive until the handler
            // returns, even if others let go of it meanwhile.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Covers every block the caller may have learnt of from an earlier call.
            wallet->WaitUntilCaughtUpWithChain();
            // Taken after the wait, not before: holding cs_wallet while waiting for the chain
            // would block everyone else who needs the wallet for that whole time. The other
            // handlers here that wait keep the same order.
            MutexLockScope lock{wallet->cs_wallet};

            // The first position is kept so that minconf and the later arguments do not shift.
            // Left out or null passes, as does "*"; another string, even an empty one, is refused
            // rather than taken for a filter.
            const UniValue& dummy{request.params.at_index(0)};
            if (!dummy.is_null() && dummy.get_str() != "*") {
                throw MakeRPCErrorObject(RPC_INVALID_DUMMY_ARGUMENT,
                                         "dummy first argument must be excluded or set to \"*\".");
            }
            const int min_depth{self.ArgValue<int>(1)};
            // The raw parameter is handed over, not a value with a default filled in, because the
            // default depends on the wallet: the helper needs both the wallet and whether the
            // caller gave the argument. Position 2, include_watchonly, is accepted but not read.
            const bool avoid_reuse{ResolveAvoidReuse(*wallet, request.params.at_index(3))};
            // Reports the trusted part alone. Pending and immature amounts are computed by the
            // same call but dropped here; getbalances is the call that shows them.
            return AmountToJSON(WalletBalance(*wallet, min_depth, avoid_reuse).trusted);
        },
    };
}

RPCHelpMan getbalances()
{
    return RPCHelpMan{
        "getbalances",
        "Returns an object with all balances in " + CURRENCY_UNIT + ".\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::OBJ, "mine", "balances from outputs that the wallet can sign",
                       {
                           {RPCResult::Type::AMOUNT, "trusted",
                            "trusted balance (outputs created by the wallet or confirmed outputs)"},
                           {RPCResult::Type::AMOUNT, "untrusted_pending",
                            "untrusted pending balance (outputs created by others that are in the mempool)"},
                           {RPCResult::Type::AMOUNT, "immature", "balance from immature coinbase outputs"},
                           {RPCResult::Type::AMOUNT, "used", /*optional=*/true,
                            "(only present if avoid_reuse is set) balance from coins sent to addresses that were "
                            "previously spent from (potentially privacy violating)"},
                       }},
                      LastProcessedBlockDoc(),
                  }},
        ExamplesOf("getbalances", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Takes no arguments, so depth is fixed at 0 in both balance calls below. The two must
            // keep the same depth, or the difference that makes up "used" would also contain coins
            // that differ in confirmations.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitUntilCaughtUpWithChain();
            // Both totals under one hold, so that "used" matches "mine".
            MutexLockScope lock{wallet->cs_wallet};

            // With avoid_reuse set to true the totals leave out coins on reused addresses. The
            // three main fields come from this result, so on a wallet with the flag set a reused
            // coin shows up under "used" and not in "trusted" or "untrusted_pending".
            const BalanceTotals totals{WalletBalance(*wallet, 0, /*avoid_reuse=*/true)};
            UniValue mine{UniValue::VOBJ};
            mine.set_member("trusted", AmountToJSON(totals.trusted));
            mine.set_member("untrusted_pending", AmountToJSON(totals.untrusted_pending));
            mine.set_member("immature", AmountToJSON(totals.immature));
            // The second pass over the wallet is made only when the flag is set. Otherwise the
            // field is absent, which tells the caller that reuse is not tracked, as opposed to a
            // value of 0.
            if (wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
                const BalanceTotals full{WalletBalance(*wallet, 0, /*avoid_reuse=*/false)};
                // What the full totals have beyond the totals without reused coins. With full at 5
                // trusted and 1 pending, and totals at 3 trusted and 1 pending, "used" is 5 + 1 -
                // 3 - 1 = 2. Immature amounts take no part on either side.
                mine.set_member("used", AmountToJSON(full.trusted + full.untrusted_pending - totals.trusted -
                                                     totals.untrusted_pending));
            }
            UniValue balances{UniValue::VOBJ};
            balances.set_member("mine", std::move(mine));
            // Added while cs_wallet is still held, so the block named here is the one the balances
            // above were computed at. Releasing the lock earlier could pair the amounts with a
            // later block.
            AddLastProcessedBlockField(balances, *wallet);
            return balances;
        },
    };
}

RPCHelpMan lockunspent()
{
    return RPCHelpMan{
        "lockunspent",
        "Updates list of temporarily unspendable outputs.\n"
        "Temporarily lock (unlock=false) or unlock (unlock=true) specified transaction outputs.\n"
        "If no transaction outputs are specified when unlocking then all current locked transaction outputs are "
        "unlocked.\n"
        "A locked transaction output will not be chosen by automatic coin selection, when spending.\n"
        "Manually selected coins are automatically unlocked.\n"
        "Locks are stored in memory only, unless persistent=true, in which case they will be written to the\n"
        "wallet database and loaded on node start. Unwritten (persistent=false) locks are always cleared\n"
        "(by virtue of process exit) when a node stops or fails. Unlocking will clear both persistent and "
        "not persistent locks.\n"
        "Also see the listunspent call\n",
        {
            {"unlock", RPCArg::Type::BOOL, RPCArg::Optional::REQUIRED,
             "Whether to unlock (true) or lock (false) the specified transactions"},
            {"transactions", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
             "The transaction outputs and within each, the txid (string) vout (numeric).",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                  }},
             }},
            {"persistent", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to write/erase this lock in the wallet database, or keep the change in memory only. Ignored "
             "for unlocking."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Whether the command was successful or not"},
        RPCExamples{"\nList the unspent transactions\n" + CliExampleLine("listunspent", "") +
                    "\nLock an unspent transaction\n" +
                    CliExampleLine("lockunspent", "false \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\"") +
                    "\nList the locked transactions\n" + CliExampleLine("listlockunspent", "") +
                    "\nUnlock the transaction again\n" +
                    CliExampleLine("lockunspent", "true \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\"") +
                    "\nLock the transaction persistently in the wallet database\n" +
                    CliExampleLine("lockunspent", "false \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\" true") +
                    "\nAs a JSON-RPC call\n" +
                    RpcCurlExampleLine("lockunspent", R"(false, [{"txid":"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0","vout":1}])")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Works in two passes: the loop checks each requested output and collects it, then one
            // wallet call changes the locks. An error thrown in the loop therefore leaves the
            // locks as they were, even if earlier elements were valid.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitUntilCaughtUpWithChain();
            // Validation and the changes under one hold: no one sees half a request.
            MutexLockScope lock{wallet->cs_wallet};

            const bool unlock{self.ArgValue<bool>(0)};
            // Reaches the wallet only through LockOutpoints and one check in the loop that
            // concerns locking. When unlocking it has no effect.
            const bool persistent{self.ArgValue<bool>(2)};

            // Left out is not the same as empty: only left out unlocks everything.
            const UniValue& transactions{request.params.at_index(1)};
            // With transactions left out, unlock=true clears the wallet's locks and unlock=false
            // changes nothing but still returns true. An empty array does not come in here: it
            // goes through the loop without a step and hands an empty list to the wallet.
            if (transactions.is_null()) {
                if (unlock && !wallet->UnlockAllOutpoints()) {
                    throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Unlocking coins failed");
                }
                return true;
            }

            // Every element is checked before any lock changes.
            std::vector<COutPoint> outpoints;
            outpoints.reserve(transactions.as_array().element_count());
            for (const UniValue& element : transactions.element_values()) {
                const UniValue& output{element.as_object()};
                // Has to come before the fields are read, so that a missing or mistyped txid or
                // vout is reported as an argument error for that field.
                CheckObjectFieldTypes(output, {{"txid", UniValue::VSTR}, {"vout", UniValue::VNUM}},
                                      /*allow_null=*/false, /*strict=*/false);
                const Txid txid{Txid::FromUint256(ParseHashField(output, "txid"))};
                // Read as signed so that a negative number gets its own message. Cast straight to
                // unsigned, -1 would become 4294967295 and be reported as out of bounds instead.
                // Once the test below has passed, the cast to uint32_t cannot change the value.
                const int32_t vout{output.find_member("vout").AsInteger<int32_t>()};
                if (vout < 0) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
                }
                const COutPoint outpoint{txid, static_cast<uint32_t>(vout)};
                // Null when the wallet does not hold the transaction, so it must be tested before
                // wtx->tx is used. The wallet can thus lock outputs only of transactions it has on
                // record.
                const CWalletTx* wtx{wallet->FindWalletTx(txid)};
                if (!wtx) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, unknown transaction");
                // Output numbers start at 0: a transaction with two outputs accepts 0 and 1 and
                // refuses 2. This comes before the spent and locked queries, so those are asked
                // about an output that exists.
                if (outpoint.n >= wtx->tx->vout.size()) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, vout index out of bounds");
                }
                // Applies to unlocking as well as locking: a spent output is refused either way
                // when it is named in the request.
                if (wallet->IsOutputSpent(outpoint)) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, expected unspent output");
                }
                // The lock state decides together with the direction. Unlocking needs an existing
                // lock. Locking needs a free output, except with persistent=true, where an
                // existing lock is accepted so that one held in memory can be turned into one
                // written to the database.
                const bool locked{wallet->IsOutpointLocked(outpoint)};
                if (unlock && !locked) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, expected locked output");
                }
                if (!unlock && locked && !persistent) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, output already locked");
                }
                outpoints.push_back(outpoint);
            }

            // One transaction for the whole request: a failure changes no lock.
            if (unlock) {
                if (!wallet->UnlockOutpoints(outpoints)) {
                    throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Unlocking coin failed");
                }
            } else if (!wallet->LockOutpoints(outpoints, persistent)) {
                // Reached when LockOutpoints reports failure. That call receives the persistent
                // flag along with the list, so one request makes its locks either all stored or
                // all in memory.
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Locking coin failed");
            }
            return true;
        },
    };
}

RPCHelpMan listlockunspent()
{
    return RPCHelpMan{
        "listlockunspent",
        "Returns list of temporarily unspendable outputs.\n"
        "See the lockunspent call to lock and unlock transactions for spending.\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR_HEX, "txid", "The transaction id locked"},
                           {RPCResult::Type::NUM, "vout", "The vout value"},
                       }},
                  }},
        ExamplesOf("listlockunspent", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // There is no wait for the chain here, unlike in the other handlers: the answer is the
            // set of locks as it stands at the moment cs_wallet is taken.
            MutexLockScope lock{wallet->cs_wallet};

            std::vector<COutPoint> outpoints;
            wallet->ListLockedOutpoints(outpoints);
            UniValue result{UniValue::VARR};
            // The number of entries is known, so room is made once. With no locks the result is an
            // empty array, not null.
            result.reserve_values(outpoints.size());
            for (const COutPoint& outpoint : outpoints) {
                UniValue entry{UniValue::VOBJ};
                // Each entry has the same two fields, txid and vout, that lockunspent reads from
                // its transactions argument, so entries of this list can be handed back to it for
                // unlocking.
                entry.set_member("txid", outpoint.hash.ToHexString());
                entry.set_member("vout", outpoint.n);
                result.append(std::move(entry));
            }
            return result;
        },
    };
}

RPCHelpMan listunspent()
{
    return RPCHelpMan{
        "listunspent",
        "Returns array of unspent transaction outputs\n"
        "with between minconf and maxconf (inclusive) confirmations.\n"
        "Optionally filter to only include txouts paid to specified addresses.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "The minimum confirmations to filter"},
            {"maxconf", RPCArg::Type::NUM, RPCArg::Default{9999999}, "The maximum confirmations to filter"},
            {"addresses", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "The quendal addresses to filter",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "quendal address"},
             }},
            {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include outputs that are not safe to spend\n"
             "See description of \"safe\" attribute below."},
            {"query_options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"minimumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"0.00"},
                  "Minimum value of each UTXO in " + CURRENCY_UNIT},
                 {"maximumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"unlimited"},
                  "Maximum value of each UTXO in " + CURRENCY_UNIT},
                 {"maximumCount", RPCArg::Type::NUM, RPCArg::DefaultText{"unlimited"}, "Maximum number of UTXOs"},
                 {"minimumSumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"unlimited"},
                  "Minimum sum value of all UTXOs in " + CURRENCY_UNIT},
                 {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Include immature coinbase UTXOs"},
             },
             RPCArgOptions{.oneline_description = "query_options", .type_texts = {}}},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR_HEX, "txid", "the transaction id"},
                           {RPCResult::Type::NUM, "vout", "the vout value"},
                           {RPCResult::Type::STR, "address", /*optional=*/true, "the quendal address"},
                           {RPCResult::Type::STR, "label", /*optional=*/true,
                            "The associated label, or \"\" for the default label"},
                           {RPCResult::Type::STR_HEX, "redeemScript", /*optional=*/true,
                            "The redeem script if the output script is P2SH"},
                           {RPCResult::Type::STR_HEX, "witnessScript", /*optional=*/true,
                            "witness script if the output script is P2WSH or P2SH-P2WSH"},
                           {RPCResult::Type::STR, "scriptPubKey", "the output script"},
                           {RPCResult::Type::AMOUNT, "amount", "the transaction output amount in " + CURRENCY_UNIT},
                           {RPCResult::Type::NUM, "confirmations", "The number of confirmations"},
                           {RPCResult::Type::NUM, "ancestorcount", /*optional=*/true,
                            "The number of in-mempool ancestor transactions, including this one (if transaction is "
                            "in the mempool)"},
                           {RPCResult::Type::NUM, "ancestorsize", /*optional=*/true,
                            "The virtual transaction size of in-mempool ancestors, including this one (if "
                            "transaction is in the mempool)"},
                           {RPCResult::Type::AMOUNT, "ancestorfees", /*optional=*/true,
                            "The total fees of in-mempool ancestors (including this one) with fee deltas used for "
                            "mining priority in " + CURRENCY_ATOM + " (if transaction is in the mempool)"},
                           {RPCResult::Type::BOOL, "spendable", "(DEPRECATED) Always true"},
                           {RPCResult::Type::BOOL, "solvable",
                            "Whether we know how to spend this output, ignoring the lack of keys"},
                           {RPCResult::Type::BOOL, "reused", /*optional=*/true,
                            "(only present if avoid_reuse is set) Whether this output is reused/dirty (sent to an "
                            "address that was previously spent from)"},
                           {RPCResult::Type::STR, "desc", /*optional=*/true,
                            "(only when solvable) A descriptor for spending this output"},
                           {RPCResult::Type::ARR, "parent_descs", "List of parent descriptors for the output script of this coin.",
                            {
                                {RPCResult::Type::STR, "desc", "The descriptor string."},
                            }},
                           {RPCResult::Type::BOOL, "safe",
                            "Whether this output is considered safe to spend. Unconfirmed transactions\n"
                            "from outside keys and unconfirmed replacement transactions are considered unsafe\n"
                            "and are not eligible for spending by fundrawtransaction and sendtoaddress."},
                       }},
                  }},
        RPCExamples{CliExampleLine("listunspent", "") +
                    CliExampleLine("listunspent", "6 9999999 \"[\\\"address1\\\",\\\"address2\\\"]\"") +
                    RpcCurlExampleLine("listunspent", "6, 9999999, [\"address1\", \"address2\"]") +
                    CliExampleLine("listunspent", "6 9999999 '[]' true '{ \"minimumAmount\": 0.005 }'") +
                    RpcCurlExampleLine("listunspent", "6, 9999999, [], true, { \"minimumAmount\": 0.005 }")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};

            // The default minimum of 1 leaves out unconfirmed outputs. The ancestor fields further
            // down, which need a depth of 0, can therefore appear only when the caller passes a
            // minconf of 0 or less.
            const int min_depth{self.ArgValue<int>(0)};
            const int max_depth{self.ArgValue<int>(1)};

            // Holds parsed destinations for two uses: finding duplicates while reading the
            // argument and matching outputs later. If it stays empty, because the argument was
            // left out or was [], no address filter applies.
            std::set<AddressDestination> destinations;
            for (const UniValue& element : self.ArgValue<const UniValue&>(2).as_array().element_values()) {
                const std::string& text{element.get_str()};
                const AddressDestination dest{ParseAddress(text)};
                if (!IsValidDestination(dest)) {
                    throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Quendal address: " + text);
                }
                // insert reports false in second when the destination is already present. The
                // comparison is on the parsed destination, not the text, so two spellings that
                // parse to the same destination also count as duplicates.
                if (!destinations.insert(dest).second) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, duplicated address: " + text);
                }
            }

            const bool include_unsafe{self.ArgValue<bool>(3)};

            OutputFilter filter;
            // Starting values that filter nothing by amount or count: no output is worth more than
            // MAX_MONEY, and a max_count of 0 means no limit. The options below overwrite only the
            // fields the caller named.
            filter.min_amount = 0;
            filter.max_amount = MAX_MONEY;
            filter.min_sum_amount = MAX_MONEY;
            filter.max_count = 0;
            filter.include_immature_coinbase = false;
            // Outputs locked through lockunspent are left out of the list; listlockunspent is
            // where they can be seen.
            filter.skip_locked = true;
            filter.check_version_trucs = false;
            const UniValue& options{request.params.at_index(4)};
            if (!options.is_null()) {
                options.as_object();
                // The three amounts pass with any type because ParseAmountValue does the judging,
                // which lets them come as numbers or strings. The other two fields have their type
                // pinned here, before they are converted below.
                CheckObjectFieldTypes(options,
                                      {
                                          {"minimumAmount", ExpectedFieldType::Any()},
                                          {"maximumAmount", ExpectedFieldType::Any()},
                                          {"minimumSumAmount", ExpectedFieldType::Any()},
                                          {"maximumCount", UniValue::VNUM},
                                          {"include_immature_coinbase", UniValue::VBOOL},
                                      },
                                      /*allow_null=*/true, /*strict=*/true);
                // Left without a value on purpose: find_key fills it when the key exists, and it
                // is read only inside a branch where find_key returned true.
                size_t index;
                if (options.find_key("minimumAmount", index)) {
                    filter.min_amount = ParseAmountValue(options.at_index(index), 8);
                }
                if (options.find_key("maximumAmount", index)) {
                    filter.max_amount = ParseAmountValue(options.at_index(index), 8);
                }
                if (options.find_key("minimumSumAmount", index)) {
                    filter.min_sum_amount = ParseAmountValue(options.at_index(index), 8);
                }
                // As an example, -1 turns into 18446744073709551615 by the cast, a limit no wallet
                // reaches.
                if (options.find_key("maximumCount", index)) {
                    // Compared unsigned: a negative count lists everything, as 0 does.
                    filter.max_count = static_cast<uint64_t>(options.at_index(index).AsInteger<int64_t>());
                }
                if (options.find_key("include_immature_coinbase", index)) {
                    filter.include_immature_coinbase = options.at_index(index).as_bool();
                }
            }

            // Argument errors are reported without waiting.
            wallet->WaitUntilCaughtUpWithChain();

            CCoinControl coin_control;
            // Both bounds are inclusive: 1 and 6 keep outputs with 1 up to 6 confirmations. A
            // minimum above the maximum is not refused; no depth satisfies it, so the list comes
            // back empty.
            coin_control.m_min_confirmations = min_depth;
            coin_control.m_max_confirmations = max_depth;
            coin_control.m_allow_unsafe_inputs = include_unsafe;
            // Coins on reused addresses stay in the list. They are marked by the "reused" field
            // instead, so the caller can decide.
            coin_control.m_skip_used_addresses = false;
            // Declared outside the block so that the collected outputs outlive the lock scope in
            // which they are gathered.
            std::vector<COutput> outputs;
            {
                MutexLockScope lock{wallet->cs_wallet};
                outputs = CollectAvailableOutputs(*wallet, &coin_control, std::nullopt, filter).Flatten();
            }

            // Held over the whole loop, because the reuse state, the signing provider, the address
            // book and the parent descriptors are looked up in the wallet for each output.
            MutexLockScope lock{wallet->cs_wallet};
            const bool avoid_reuse{wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
            UniValue results{UniValue::VARR};
            for (const COutput& output : outputs) {
                const CScript& script{output.txout.scriptPubKey};
                AddressDestination dest;
                // Some scripts have no address form. has_dest keeps that result, and dest is used
                // below only when it is true.
                const bool has_dest{ScriptToDestination(script, dest)};
                // The wallet is asked only when it tracks reuse; otherwise the value is false and
                // is not reported.
                const bool reused{avoid_reuse && wallet->IsDestinationReused(script)};
                // With a filter in place, an output is kept only if its script has an address and
                // that address was asked for. Without one, outputs that have no address are listed
                // too, just without the "address" field.
                if (!destinations.empty() && (!has_dest || !destinations.contains(dest))) continue;

                UniValue entry{UniValue::VOBJ};
                entry.set_member("txid", output.outpoint.hash.ToHexString());
                entry.set_member("vout", output.outpoint.n);
                // May be null, so both uses below test it first. An output without a provider is
                // still listed, but lacks the scripts and the descriptor.
                const std::unique_ptr<SigningProvider> provider{wallet->SigningProviderForScript(script)};
                if (has_dest) {
                    entry.set_member("address", FormatAddress(dest));
                    // The label is dereferenced without a test of its own, so this relies on a
                    // lookup with allow_change=false returning only entries that have a label. No
                    // entry means no "label" field, which differs from an empty label, the default
                    // one.
                    if (const AddressBookEntry* book{wallet->FindAddressBookEntry(dest, /*allow_change=*/false)}) {
                        entry.set_member("label", *book->label);
                    }
                    // Being inside the has_dest branch loses nothing: the helper acts on P2SH and
                    // P2WSH scripts, and both have an address form.
                    if (provider) AddSpendingScripts(script, *provider, entry);
                }
                entry.set_member("scriptPubKey", BytesToHex(script));
                entry.set_member("amount", AmountToJSON(output.txout.nValue));
                entry.set_member("confirmations", output.depth);
                if (output.depth == 0) {
                    // The counts start at 0 so that a transaction the mempool does not know can be
                    // told apart. A known one counts itself and gives at least 1, so the test on
                    // ancestors below leaves the three fields out exactly when there is nothing to
                    // report. cluster_count is filled because the call asks for it, and is not
                    // shown.
                    size_t ancestors{0}, cluster_count{0}, ancestor_size{0};
                    CAmount ancestor_fees{0};
                    wallet->chain().mempoolAncestryCounts(output.outpoint.hash, ancestors, cluster_count,
                                                          &ancestor_size, &ancestor_fees);
                    if (ancestors) {
                        entry.set_member("ancestorcount", uint64_t{ancestors});
                        entry.set_member("ancestorsize", uint64_t{ancestor_size});
                        // Written as a whole number of the smallest unit, unlike "amount", which
                        // goes through AmountToJSON. Callers that parse both must not treat them
                        // alike.
                        entry.set_member("ancestorfees", int64_t{ancestor_fees});
                    }
                }
                // A constant: the field stays for callers that still read it and says nothing
                // about the single output.
                entry.set_member("spendable", true);
                entry.set_member("solvable", output.solvable);
                // Building a descriptor needs both a solvable output and a provider, and may still
                // give null. In each of these cases "desc" is left out and the entry is kept.
                if (output.solvable && provider) {
                    if (const std::unique_ptr<Descriptor> desc{DescriptorFromScript(script, *provider)}) {
                        entry.set_member("desc", desc->ToText());
                    }
                }
                PushParentDescriptors(*wallet, script, entry);
                // Present only if the wallet tracks reuse, so a missing field means "not tracked"
                // and not "not reused".
                if (avoid_reuse) entry.set_member("reused", reused);
                entry.set_member("safe", output.safe);
                results.append(std::move(entry));
            }
            return results;
        },
    };
}

} // namespace wallet
