/*
 * Turns the argument texts of a command into JSON values by looking each one up in a constant
 * table, by method and then by position or name. A text without a row stays a string; otherwise
 * the row's format decides whether it is kept, parsed, or parsed with a fallback to a string. The
 * positional and the named converter share that decision through ConvertArgumentValue, and the
 * named one also has to settle whether a text holding "=" is a name with a value or one positional
 * value. Lookups go through an index built on first use, whose entries point into the table.
 */
#include <rpc/client.h>

#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// A parameter that is not a string needs a row, or its text is sent as a string. A STRING row
// converts just as no row would; it matters in ConvertNamedParams, where it makes a name known or
// lets a positional text keep its "=". Several rows may share a position, either as aliases
// (getblock 1 is verbosity and verbose) or as keys of an options object. The options row stands
// before its keys: dumptxoutset 2 must find "options", which is JSON, before "rollback", which
// would let malformed JSON pass as a string.
constexpr RPCParamConversion PARAM_CONVERSIONS[]{
    {"setmocktime", 0, "timestamp"},
    {"mockscheduler", 0, "delta_time"},
    {"utxoupdatepsbt", 0, "psbt", RPCParamFormat::STRING},
    {"utxoupdatepsbt", 1, "descriptors"},
    {"generatetoaddress", 0, "nblocks"},
    {"generatetoaddress", 2, "maxtries"},
    {"generatetodescriptor", 0, "num_blocks"},
    {"generatetodescriptor", 2, "maxtries"},
    {"generateblock", 1, "transactions"},
    {"generateblock", 2, "submit"},
    {"getnetworkhashps", 0, "nblocks"},
    {"getnetworkhashps", 1, "height"},
    {"sendtoaddress", 0, "address", RPCParamFormat::STRING},
    {"sendtoaddress", 1, "amount"},
    {"sendtoaddress", 2, "comment", RPCParamFormat::STRING},
    {"sendtoaddress", 3, "comment_to", RPCParamFormat::STRING},
    {"sendtoaddress", 4, "subtractfeefromamount"},
    {"sendtoaddress", 5, "replaceable"},
    {"sendtoaddress", 6, "conf_target"},
    {"sendtoaddress", 7, "estimate_mode", RPCParamFormat::STRING},
    {"sendtoaddress", 8, "avoid_reuse"},
    {"sendtoaddress", 9, "fee_rate"},
    {"sendtoaddress", 10, "verbose"},
    {"getreceivedbyaddress", 1, "minconf"},
    {"getreceivedbyaddress", 2, "include_immature_coinbase"},
    {"getreceivedbylabel", 0, "label", RPCParamFormat::STRING},
    {"getreceivedbylabel", 1, "minconf"},
    {"getreceivedbylabel", 2, "include_immature_coinbase"},
    {"listreceivedbyaddress", 0, "minconf"},
    {"listreceivedbyaddress", 1, "include_empty"},
    {"listreceivedbyaddress", 2, "include_watchonly"},
    {"listreceivedbyaddress", 4, "include_immature_coinbase"},
    {"listreceivedbylabel", 0, "minconf"},
    {"listreceivedbylabel", 1, "include_empty"},
    {"listreceivedbylabel", 2, "include_watchonly"},
    {"listreceivedbylabel", 3, "include_immature_coinbase"},
    {"getbalance", 1, "minconf"},
    {"getbalance", 2, "include_watchonly"},
    {"getbalance", 3, "avoid_reuse"},
    {"getblockfrompeer", 1, "peer_id"},
    {"getblockhash", 0, "height"},
    {"waitforblockheight", 0, "height"},
    {"waitforblockheight", 1, "timeout"},
    {"waitforblock", 1, "timeout"},
    {"waitfornewblock", 0, "timeout"},
    {"listtransactions", 0, "label", RPCParamFormat::STRING},
    {"listtransactions", 1, "count"},
    {"listtransactions", 2, "skip"},
    {"listtransactions", 3, "include_watchonly"},
    {"walletpassphrase", 0, "passphrase", RPCParamFormat::STRING},
    {"walletpassphrase", 1, "timeout"},
    {"getblocktemplate", 0, "template_request"},
    {"listsinceblock", 0, "blockhash", RPCParamFormat::STRING},
    {"listsinceblock", 1, "target_confirmations"},
    {"listsinceblock", 2, "include_watchonly"},
    {"listsinceblock", 3, "include_removed"},
    {"listsinceblock", 4, "include_change"},
    {"listsinceblock", 5, "label", RPCParamFormat::STRING},
    {"sendmany", 0, "dummy", RPCParamFormat::STRING},
    {"sendmany", 1, "amounts"},
    {"sendmany", 2, "minconf"},
    {"sendmany", 3, "comment", RPCParamFormat::STRING},
    {"sendmany", 4, "subtractfeefrom"},
    {"sendmany", 5, "replaceable"},
    {"sendmany", 6, "conf_target"},
    {"sendmany", 7, "estimate_mode", RPCParamFormat::STRING},
    {"sendmany", 8, "fee_rate"},
    {"sendmany", 9, "verbose"},
    {"deriveaddresses", 1, "range"},
    {"scanblocks", 1, "scanobjects"},
    {"scanblocks", 2, "start_height"},
    {"scanblocks", 3, "stop_height"},
    {"scanblocks", 5, "options"},
    {"scanblocks", 5, "filter_false_positives"},
    {"getdescriptoractivity", 0, "blockhashes"},
    {"getdescriptoractivity", 1, "scanobjects"},
    {"getdescriptoractivity", 2, "include_mempool"},
    {"scantxoutset", 1, "scanobjects"},
    {"createmultisig", 0, "nrequired"},
    {"createmultisig", 1, "keys"},
    {"listunspent", 0, "minconf"},
    {"listunspent", 1, "maxconf"},
    {"listunspent", 2, "addresses"},
    {"listunspent", 3, "include_unsafe"},
    {"listunspent", 4, "query_options"},
    {"listunspent", 4, "minimumAmount"},
    {"listunspent", 4, "maximumAmount"},
    {"listunspent", 4, "maximumCount"},
    {"listunspent", 4, "minimumSumAmount"},
    {"listunspent", 4, "include_immature_coinbase"},
    {"getblock", 1, "verbosity"},
    {"getblock", 1, "verbose"},
    {"getblockheader", 1, "verbose"},
    {"getchaintxstats", 0, "nblocks"},
    {"gettransaction", 1, "include_watchonly"},
    {"gettransaction", 2, "verbose"},
    {"getrawtransaction", 1, "verbosity"},
    {"getrawtransaction", 1, "verbose"},
    {"createrawtransaction", 0, "inputs"},
    {"createrawtransaction", 1, "outputs"},
    {"createrawtransaction", 2, "locktime"},
    {"createrawtransaction", 3, "replaceable"},
    {"createrawtransaction", 4, "version"},
    {"decoderawtransaction", 1, "iswitness"},
    {"signrawtransactionwithkey", 1, "privkeys"},
    {"signrawtransactionwithkey", 2, "prevtxs"},
    {"signrawtransactionwithwallet", 1, "prevtxs"},
    {"sendrawtransaction", 1, "maxfeerate"},
    {"sendrawtransaction", 2, "maxburnamount"},
    {"testmempoolaccept", 0, "rawtxs"},
    {"testmempoolaccept", 1, "maxfeerate"},
    {"submitpackage", 0, "package"},
    {"submitpackage", 1, "maxfeerate"},
    {"submitpackage", 2, "maxburnamount"},
    {"combinerawtransaction", 0, "txs"},
    {"fundrawtransaction", 1, "options"},
    {"fundrawtransaction", 1, "add_inputs"},
    {"fundrawtransaction", 1, "include_unsafe"},
    {"fundrawtransaction", 1, "minconf"},
    {"fundrawtransaction", 1, "maxconf"},
    {"fundrawtransaction", 1, "changePosition"},
    {"fundrawtransaction", 1, "includeWatching"},
    {"fundrawtransaction", 1, "lockUnspents"},
    {"fundrawtransaction", 1, "fee_rate"},
    {"fundrawtransaction", 1, "feeRate"},
    {"fundrawtransaction", 1, "subtractFeeFromOutputs"},
    {"fundrawtransaction", 1, "input_weights"},
    {"fundrawtransaction", 1, "conf_target"},
    {"fundrawtransaction", 1, "replaceable"},
    {"fundrawtransaction", 1, "solving_data"},
    {"fundrawtransaction", 1, "max_tx_weight"},
    {"fundrawtransaction", 2, "iswitness"},
    {"walletcreatefundedpsbt", 0, "inputs"},
    {"walletcreatefundedpsbt", 1, "outputs"},
    {"walletcreatefundedpsbt", 2, "locktime"},
    {"walletcreatefundedpsbt", 3, "options"},
    {"walletcreatefundedpsbt", 3, "add_inputs"},
    {"walletcreatefundedpsbt", 3, "include_unsafe"},
    {"walletcreatefundedpsbt", 3, "minconf"},
    {"walletcreatefundedpsbt", 3, "maxconf"},
    {"walletcreatefundedpsbt", 3, "changePosition"},
    {"walletcreatefundedpsbt", 3, "includeWatching"},
    {"walletcreatefundedpsbt", 3, "lockUnspents"},
    {"walletcreatefundedpsbt", 3, "fee_rate"},
    {"walletcreatefundedpsbt", 3, "feeRate"},
    {"walletcreatefundedpsbt", 3, "subtractFeeFromOutputs"},
    {"walletcreatefundedpsbt", 3, "conf_target"},
    {"walletcreatefundedpsbt", 3, "replaceable"},
    {"walletcreatefundedpsbt", 3, "solving_data"},
    {"walletcreatefundedpsbt", 3, "max_tx_weight"},
    {"walletcreatefundedpsbt", 4, "bip32derivs"},
    {"walletcreatefundedpsbt", 5, "version"},
    {"walletprocesspsbt", 0, "psbt", RPCParamFormat::STRING},
    {"walletprocesspsbt", 1, "sign"},
    {"walletprocesspsbt", 2, "sighashtype", RPCParamFormat::STRING},
    {"walletprocesspsbt", 3, "bip32derivs"},
    {"walletprocesspsbt", 4, "finalize"},
    {"descriptorprocesspsbt", 0, "psbt", RPCParamFormat::STRING},
    {"descriptorprocesspsbt", 1, "descriptors"},
    {"descriptorprocesspsbt", 2, "sighashtype", RPCParamFormat::STRING},
    {"descriptorprocesspsbt", 3, "bip32derivs"},
    {"descriptorprocesspsbt", 4, "finalize"},
    {"createpsbt", 0, "inputs"},
    {"createpsbt", 1, "outputs"},
    {"createpsbt", 2, "locktime"},
    {"createpsbt", 3, "replaceable"},
    {"createpsbt", 4, "version"},
    {"combinepsbt", 0, "txs"},
    {"joinpsbts", 0, "txs"},
    {"finalizepsbt", 0, "psbt", RPCParamFormat::STRING},
    {"finalizepsbt", 1, "extract"},
    {"converttopsbt", 1, "permitsigdata"},
    {"converttopsbt", 2, "iswitness"},
    {"gettxout", 1, "n"},
    {"gettxout", 2, "include_mempool"},
    {"gettxoutproof", 0, "txids"},
    {"gettxoutsetinfo", 1, "hash_or_height", RPCParamFormat::JSON_OR_STRING},
    {"gettxoutsetinfo", 2, "use_index"},
    {"dumptxoutset", 0, "path", RPCParamFormat::STRING},
    {"dumptxoutset", 1, "type", RPCParamFormat::STRING},
    {"dumptxoutset", 2, "options"},
    {"dumptxoutset", 2, "rollback", RPCParamFormat::JSON_OR_STRING},
    {"lockunspent", 0, "unlock"},
    {"lockunspent", 1, "transactions"},
    {"lockunspent", 2, "persistent"},
    {"send", 0, "outputs"},
    {"send", 1, "conf_target"},
    {"send", 3, "fee_rate"},
    {"send", 4, "options"},
    {"send", 4, "add_inputs"},
    {"send", 4, "include_unsafe"},
    {"send", 4, "minconf"},
    {"send", 4, "maxconf"},
    {"send", 4, "add_to_wallet"},
    {"send", 4, "change_position"},
    {"send", 4, "fee_rate"},
    {"send", 4, "include_watching"},
    {"send", 4, "inputs"},
    {"send", 4, "locktime"},
    {"send", 4, "lock_unspents"},
    {"send", 4, "psbt"},
    {"send", 4, "subtract_fee_from_outputs"},
    {"send", 4, "conf_target"},
    {"send", 4, "replaceable"},
    {"send", 4, "solving_data"},
    {"send", 4, "max_tx_weight"},
    {"send", 5, "version"},
    {"sendall", 0, "recipients"},
    {"sendall", 1, "conf_target"},
    {"sendall", 3, "fee_rate"},
    {"sendall", 4, "options"},
    {"sendall", 4, "add_to_wallet"},
    {"sendall", 4, "fee_rate"},
    {"sendall", 4, "include_watching"},
    {"sendall", 4, "inputs"},
    {"sendall", 4, "locktime"},
    {"sendall", 4, "lock_unspents"},
    {"sendall", 4, "psbt"},
    {"sendall", 4, "send_max"},
    {"sendall", 4, "minconf"},
    {"sendall", 4, "maxconf"},
    {"sendall", 4, "conf_target"},
    {"sendall", 4, "replaceable"},
    {"sendall", 4, "solving_data"},
    {"sendall", 4, "version"},
    {"simulaterawtransaction", 0, "rawtxs"},
    {"simulaterawtransaction", 1, "options"},
    {"simulaterawtransaction", 1, "include_watchonly"},
    {"importmempool", 0, "filepath", RPCParamFormat::STRING},
    {"importmempool", 1, "options"},
    {"importmempool", 1, "apply_fee_delta_priority"},
    {"importmempool", 1, "use_current_time"},
    {"importmempool", 1, "apply_unbroadcast_set"},
    {"importdescriptors", 0, "requests"},
    {"listdescriptors", 0, "private"},
    {"verifychain", 0, "checklevel"},
    {"verifychain", 1, "nblocks"},
    {"getblockstats", 0, "hash_or_height", RPCParamFormat::JSON_OR_STRING},
    {"getblockstats", 1, "stats"},
    {"pruneblockchain", 0, "height"},
    {"keypoolrefill", 0, "newsize"},
    {"getrawmempool", 0, "verbose"},
    {"getrawmempool", 1, "mempool_sequence"},
    {"getorphantxs", 0, "verbosity"},
    {"estimatesmartfee", 0, "conf_target"},
    {"estimaterawfee", 0, "conf_target"},
    {"estimaterawfee", 1, "threshold"},
    {"prioritisetransaction", 1, "dummy"},
    {"prioritisetransaction", 2, "fee_delta"},
    {"setban", 2, "bantime"},
    {"setban", 3, "absolute"},
    {"setnetworkactive", 0, "state"},
    {"setwalletflag", 1, "value"},
    {"getmempoolancestors", 1, "verbose"},
    {"getmempooldescendants", 1, "verbose"},
    {"gettxspendingprevout", 0, "outputs"},
    {"gettxspendingprevout", 1, "options"},
    {"gettxspendingprevout", 1, "mempool_only"},
    {"gettxspendingprevout", 1, "return_spending_tx"},
    {"bumpfee", 1, "options"},
    {"bumpfee", 1, "conf_target"},
    {"bumpfee", 1, "fee_rate"},
    {"bumpfee", 1, "replaceable"},
    {"bumpfee", 1, "outputs"},
    {"bumpfee", 1, "original_change_index"},
    {"psbtbumpfee", 1, "options"},
    {"psbtbumpfee", 1, "conf_target"},
    {"psbtbumpfee", 1, "fee_rate"},
    {"psbtbumpfee", 1, "replaceable"},
    {"psbtbumpfee", 1, "outputs"},
    {"psbtbumpfee", 1, "original_change_index"},
    {"logging", 0, "include"},
    {"logging", 1, "exclude"},
    {"disconnectnode", 1, "nodeid"},
    {"gethdkeys", 0, "active_only"},
    {"gethdkeys", 0, "options"},
    {"gethdkeys", 0, "private"},
    {"createwalletdescriptor", 1, "options"},
    {"createwalletdescriptor", 1, "internal"},
    {"echojson", 0, "arg0"},
    {"echojson", 1, "arg1"},
    {"echojson", 2, "arg2"},
    {"echojson", 3, "arg3"},
    {"echojson", 4, "arg4"},
    {"echojson", 5, "arg5"},
    {"echojson", 6, "arg6"},
    {"echojson", 7, "arg7"},
    {"echojson", 8, "arg8"},
    {"echojson", 9, "arg9"},
    {"rescanblockchain", 0, "start_height"},
    {"rescanblockchain", 1, "stop_height"},
    {"createwallet", 0, "wallet_name", RPCParamFormat::STRING},
    {"createwallet", 1, "disable_private_keys"},
    {"createwallet", 2, "blank"},
    {"createwallet", 3, "passphrase", RPCParamFormat::STRING},
    {"createwallet", 4, "avoid_reuse"},
    {"createwallet", 5, "descriptors"},
    {"createwallet", 6, "load_on_startup"},
    {"createwallet", 7, "external_signer"},
    {"restorewallet", 0, "wallet_name", RPCParamFormat::STRING},
    {"restorewallet", 1, "backup_file", RPCParamFormat::STRING},
    {"restorewallet", 2, "load_on_startup"},
    {"loadwallet", 0, "filename", RPCParamFormat::STRING},
    {"loadwallet", 1, "load_on_startup"},
    {"unloadwallet", 0, "wallet_name", RPCParamFormat::STRING},
    {"unloadwallet", 1, "load_on_startup"},
    {"getnodeaddresses", 0, "count"},
    {"addpeeraddress", 1, "port"},
    {"addpeeraddress", 2, "tried"},
    {"sendmsgtopeer", 0, "peer_id"},
    {"stop", 0, "wait"},
    {"addnode", 2, "v2transport"},
    {"addconnection", 2, "v2transport"},
    {"decodepsbt", 0, "psbt", RPCParamFormat::STRING},
    {"analyzepsbt", 0, "psbt", RPCParamFormat::STRING},
    {"verifymessage", 1, "signature", RPCParamFormat::STRING},
    {"verifymessage", 2, "message", RPCParamFormat::STRING},
    {"getnewaddress", 0, "label", RPCParamFormat::STRING},
    {"getnewaddress", 1, "address_type", RPCParamFormat::STRING},
    {"backupwallet", 0, "destination", RPCParamFormat::STRING},
    {"echoipc", 0, "arg", RPCParamFormat::STRING},
    {"encryptwallet", 0, "passphrase", RPCParamFormat::STRING},
    {"getaddressesbylabel", 0, "label", RPCParamFormat::STRING},
    {"loadtxoutset", 0, "path", RPCParamFormat::STRING},
    {"migratewallet", 0, "wallet_name", RPCParamFormat::STRING},
    {"migratewallet", 1, "passphrase", RPCParamFormat::STRING},
    {"setlabel", 1, "label", RPCParamFormat::STRING},
    {"signmessage", 1, "message", RPCParamFormat::STRING},
    {"signmessagewithprivkey", 1, "message", RPCParamFormat::STRING},
    {"walletpassphrasechange", 0, "oldpassphrase", RPCParamFormat::STRING},
    {"walletpassphrasechange", 1, "newpassphrase", RPCParamFormat::STRING},
};

// Reports failure as an empty optional instead of throwing, so callers can try JSON first and then
// read the text another way. The text null is a success: it gives an optional that holds a JSON
// null.
std::optional<UniValue> ReadJSON(std::string_view text)
{
    UniValue value;
    if (!value.parse_json(text)) return std::nullopt;
    return value;
}

} // namespace

// The one way to the array from outside this file. The span holds a pointer and a length, while
// the rows have static storage, so row pointers handed out by the lookups stay valid for the life
// of the program.
const std::span<const RPCParamConversion> g_rpc_param_conversions{PARAM_CONVERSIONS};

namespace {
// The table's rows grouped by method, built once, so that a lookup scans one
// method's few rows instead of the whole table.
const std::vector<const RPCParamConversion*>& RowsOfMethod(std::string_view method)
{
    // A function-local static is initialized once, on the first call, even when several threads
    // arrive together; afterwards it is only read. The keys are views of the method names in the
    // table, so neither building nor searching the index copies those strings.
    static const auto index{[] {
        std::unordered_map<std::string_view, std::vector<const RPCParamConversion*>> rows;
        // Rows are appended in table order, which carries the first-match rule over from the table
        // to each method's list.
        for (const RPCParamConversion& row : g_rpc_param_conversions) rows[row.method].push_back(&row);
        return rows;
    }()};
    // Gives unknown methods something to return by reference. Using find() with this empty list,
    // rather than operator[], also keeps the index constant after it is built.
    static const std::vector<const RPCParamConversion*> none;
    const auto it{index.find(method)};
    return it == index.end() ? none : it->second;
}
} // namespace

const RPCParamConversion* FindRPCParamByPosition(std::string_view method, int32_t position)
{
    // The first row at the position wins: fundrawtransaction 1 gives "options", not "add_inputs"
    // or the other keys that share the position.
    for (const RPCParamConversion* row : RowsOfMethod(method)) {
        if (row->position == position) return row;
    }
    // Not an error: getbalance has no row at position 0, for example, and ConvertArgumentValue
    // then keeps the text as a string.
    return nullptr;
}

const RPCParamConversion* FindRPCParamByName(std::string_view method, std::string_view name)
{
    // A name can occur twice within a method, as conf_target does in send at positions 1 and 4.
    // The row for position 1 is returned, which does no harm to the value because both rows are
    // JSON; a pair with different formats would be converted by the earlier one.
    for (const RPCParamConversion* row : RowsOfMethod(method)) {
        // The match is exact, including case, which is why feeRate and fee_rate have rows of their
        // own.
        if (row->name == name) return row;
    }
    return nullptr;
}

// STRING gets no special treatment here: the text would be parsed, and raise when it is not JSON.
// ConvertArgumentValue filters that format out first, so go through it when the row may be of any
// format.
UniValue ParseArgumentJSON(std::string_view text, RPCParamFormat format)
{
    // The explicit move is needed because *value is part of the optional and not a local variable
    // that the return would move by itself.
    if (auto value{ReadJSON(text)}) return std::move(*value);
    // For getblockstats, 1000 parses and becomes a number, a height, while a hash beginning 00ab
    // is not valid JSON and stays a string.
    if (format == RPCParamFormat::JSON_OR_STRING) return UniValue{std::string{text}};
    // A bare word for a JSON parameter ends here. To pass a JSON string, the text itself must
    // contain the double quotes.
    throw std::runtime_error("Error parsing JSON: " + std::string{text});
}

UniValue ConvertArgumentValue(const RPCParamConversion* row, std::string_view text)
{
    // Keeps texts that look like JSON from changing type: a label of 123 for getreceivedbylabel
    // stays the string "123" and does not become a number. The null check has to come first, as
    // the lookups return null for parameters without a row.
    if (!row || row->format == RPCParamFormat::STRING) return UniValue{std::string{text}};
    return ParseArgumentJSON(text, row->format);
}

UniValue ConvertPositionalArguments(std::string_view method, const std::vector<std::string>& texts)
{
    UniValue params{UniValue::VARR};
    for (const std::string& text : texts) {
        // The number of values converted so far is the zero-based position of the next one,
        // because each pass appends exactly one. It has to be read before the append below.
        const auto position{static_cast<int32_t>(params.element_count())};
        // For sendtoaddress, the texts ADDR, 0.1 and 7 become "ADDR", the number 0.1 and the
        // string "7", since the comment at position 2 is a STRING row. One text that fails to
        // parse raises and no partial list is returned.
        params.append(ConvertArgumentValue(FindRPCParamByPosition(method, position), text));
    }
    return params;
}

// Each text is settled by the first rule that fits: without "=" it is positional; with a known
// name it is named; if the next positional parameter can take it whole it is positional; otherwise
// it is named, with a string value. For sendtoaddress, ADDR and amount=0.1 give {"amount": 0.1,
// "args": ["ADDR"]}.
UniValue ConvertNamedParams(std::string_view method, const std::vector<std::string>& texts)
{
    UniValue named{UniValue::VOBJ};
    UniValue positional{UniValue::VARR};
    for (const std::string& text : texts) {
        // Counts positional values only, so named arguments in between do not shift the position.
        // It is a lambda because the count has to be current at each use.
        const auto next_position{[&] { return static_cast<int32_t>(positional.element_count()); }};
        // Only the first "=" separates: label=a=b is the name label with the value a=b.
        const size_t equals{text.find('=')};
        if (equals == std::string::npos) {
            positional.append(ConvertArgumentValue(FindRPCParamByPosition(method, next_position()), text));
            continue;
        }
        const std::string name{text.substr(0, equals)};
        // Taken from a view of text, which outlives this pass of the loop. Viewing the result of
        // text.substr() instead would leave a view of a destroyed temporary.
        const std::string_view value{std::string_view{text}.substr(equals + 1)};
        // A known name takes precedence over a positional reading: for getnewaddress, label=x sets
        // the label to x, although position 0 could have held the whole text.
        if (const RPCParamConversion* row{FindRPCParamByName(method, name)}) {
            named.set_member(name, ConvertArgumentValue(row, value));
            continue;
        }
        // No parameter of that name: perhaps a positional value that holds "=".
        const RPCParamConversion* row{FindRPCParamByPosition(method, next_position())};
        // The whole text must parse to count as positional. For logging, ["a=b"] splits into the
        // unknown name ["a, but the full text is valid JSON for position 0 and is taken as that
        // array. When it does not parse, nothing is raised here and the text goes on to be a named
        // argument.
        if (row && row->format == RPCParamFormat::JSON) {
            if (auto whole{ReadJSON(text)}) {
                positional.append(std::move(*whole));
                continue;
            }
        } else if (row && row->format == RPCParamFormat::STRING) {
            // For getnewaddress, a=b has no row named a, and position 0 is a STRING row, so the
            // label becomes a=b. Without this branch it would be sent as a parameter called a.
            positional.append(text);
            continue;
        }
        // Also the ordinary route for named string parameters that have no row: getblock
        // blockhash=00ab arrives here because neither the name nor position 0 is in the table. A
        // mistyped name takes the same path and is passed on as it stands. A JSON_OR_STRING row at
        // the next position does not claim the text either, so it too ends up named.
        named.set_member(name, UniValue{std::string{value}});
    }
    // Added after the loop, once all positional values are gathered, and left out when there are
    // none, so purely named calls carry no "args" key.
    if (!positional.empty()) named.append_member("args", std::move(positional));
    return named;
}
