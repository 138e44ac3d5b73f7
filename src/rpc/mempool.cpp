/*
 * Implements the mempool commands: looking up entries, relatives and clusters, finding spenders,
 * testing and submitting transactions, and saving or importing the pool. A command is a function
 * that returns its help, arguments and results together with the lambda that runs it, and
 * AppendMempoolRPCCommands enters these functions in the server's table. The lambdas turn
 * arguments into typed values, fetch the node's components and hold pool.cs or cs_main just around
 * the work that needs a stable view. Entry pointers and references lead into the pool, so the JSON
 * for them is written while pool.cs is still held; MempoolEntryToJSON serves the lookup, relatives
 * and listing commands alike.
 */
#include <rpc/mempool.h>

#include <core_io.h>
#include <common/args.h>
#include <index/txospenderindex.h>
#include <netbase.h>
#include <kernel/mempool_options.h>
#include <node/mempool_persist.h>
#include <policy/feerate.h>
#include <policy/rbf.h>
#include <primitives/transaction.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <script/interpreter.h>
#include <util/fs.h>
#include <node/transaction.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <util/format.h>
#include <util/strencodings.h>
#include <validation.h>
#include <consensus/amount.h>
#include <common/messages.h>
#include <txmempool.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/sync.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace {

// Turns a missing entry into an RPC error so that callers can go on without a null test. The
// returned reference points into the pool, so pool.cs has to be held from before the call until
// the last use of the entry.
const CTxMemPoolEntry& EntryOrThrow(const CTxMemPool& pool, const Txid& txid)
{
    const CTxMemPoolEntry* entry{pool.GetEntry(txid)};
    if (!entry) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
    return *entry;
}

// Reads argument i as a transaction id. Malformed text raises an error that names the field txid,
// and the callers do this before they take pool.cs, so a bad request never waits for the lock.
Txid TxidArg(const RPCHelpMan& self, size_t i)
{
    return Txid::FromUint256(ParseHashValue(self.ArgValue<const UniValue&>(i), "txid"));
}

// Gives an entry its own object for nesting in a larger reply. The caller must hold pool.cs, as
// for MempoolEntryToJSON, which does the work.
UniValue EntryObject(const CTxMemPool& pool, const CTxMemPoolEntry& entry)
{
    UniValue obj{UniValue::VOBJ};
    MempoolEntryToJSON(pool, obj, entry);
    return obj;
}

//! The txids of set, or their entry objects keyed by txid.
UniValue EntriesToJSON(const CTxMemPool& pool, const EntrySet& set, bool verbose)
{
    // An empty set still gives a value of the right kind: an empty array here, an empty object in
    // the verbose case below. A transaction without relatives is therefore not an error.
    if (!verbose) {
        UniValue txids{UniValue::VARR};
        for (const CTxMemPoolEntry* entry : set) txids.append(entry->GetTx().GetHash().ToHexString());
        return txids;
    }
    UniValue objects{UniValue::VOBJ};
    for (const CTxMemPoolEntry* entry : set) {
        // The txid is the key and is not repeated inside the entry object. Each key occurs once
        // because the set holds an entry once.
        objects.append_member(entry->GetTx().GetHash().ToHexString(), EntryObject(pool, *entry));
    }
    return objects;
}

const std::string TXID_ARG_DESCRIPTION{"The transaction id (must be in mempool)"};
const std::string VERBOSE_ARG_DESCRIPTION{"True for a json object, false for array of transaction ids"};

//! The two results of the relatives commands; element describes an array item.
RPCResults RelativesResults(const std::string& element)
{
    // The two shapes follow the verbose argument, in step with EntriesToJSON. A change to what
    // that function returns has to be made here as well, or the help and the documented result no
    // longer match the reply.
    return {
        RPCResult{"for verbose = false", RPCResult::Type::ARR, "", "", {{RPCResult::Type::STR_HEX, "", element}}},
        RPCResult{"for verbose = true", RPCResult::Type::OBJ_USER_KEYS, "", "",
                  {{RPCResult::Type::OBJ, "transactionid", "", MempoolEntryResultDoc()}}},
    };
}

RPCHelpMan getmempoolentry()
{
    return RPCHelpMan{
        "getmempoolentry",
        "Returns mempool data for given transaction\n",
        {{"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, TXID_ARG_DESCRIPTION}},
        RPCResult{RPCResult::Type::OBJ, "", "", MempoolEntryResultDoc()},
        ExamplesOf("getmempoolentry", "\"mytxid\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const Txid txid{TxidArg(self, 0)};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            // One lock covers both the lookup and the writing of the JSON. If it were released in
            // between, the entry could leave the pool and the reference would dangle.
            MutexLockScope lock{pool.cs};
            return EntryObject(pool, EntryOrThrow(pool, txid));
        },
    };
}

RPCHelpMan getmempoolancestors()
{
    return RPCHelpMan{
        "getmempoolancestors",
        "If txid is in the mempool, returns all in-mempool ancestors.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, TXID_ARG_DESCRIPTION},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, VERBOSE_ARG_DESCRIPTION},
        },
        RelativesResults("The transaction id of an in-mempool ancestor transaction"),
        ExamplesOf("getmempoolancestors", "\"mytxid\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const bool verbose{self.ArgValue<bool>(1)};
            const Txid txid{TxidArg(self, 0)};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            MutexLockScope lock{pool.cs};
            // The lookup comes first, so an unknown txid raises the error before any set is built.
            // The set holds pointers into the pool and is turned into JSON within the same
            // statement, under the lock taken above.
            return EntriesToJSON(pool, pool.AncestorSet(EntryOrThrow(pool, txid)), verbose);
        },
    };
}

RPCHelpMan getmempooldescendants()
{
    return RPCHelpMan{
        "getmempooldescendants",
        "If txid is in the mempool, returns all in-mempool descendants.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, TXID_ARG_DESCRIPTION},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, VERBOSE_ARG_DESCRIPTION},
        },
        RelativesResults("The transaction id of an in-mempool descendant transaction"),
        ExamplesOf("getmempooldescendants", "\"mytxid\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const bool verbose{self.ArgValue<bool>(1)};
            const Txid txid{TxidArg(self, 0)};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            MutexLockScope lock{pool.cs};
            const CTxMemPoolEntry& entry{EntryOrThrow(pool, txid)};
            EntrySet descendants;
            pool.DescendantSet(entry, descendants);
            // The command promises descendants, not the transaction asked about, so that entry is
            // taken out of the collected set. For a chain A, B, C, a query for A answers with B
            // and C.
            descendants.erase(&entry);
            return EntriesToJSON(pool, descendants, verbose);
        },
    };
}

RPCHelpMan getmempoolinfo()
{
    return RPCHelpMan{
        "getmempoolinfo",
        "Returns details on the active state of the TX memory pool.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::BOOL, "loaded", "True if the initial load attempt of the persisted mempool finished"},
                {RPCResult::Type::NUM, "size", "Current tx count"},
                {RPCResult::Type::NUM, "bytes",
                 "Sum of all virtual transaction sizes as defined in BIP 141. Differs from actual serialized size "
                 "because witness data is discounted"},
                {RPCResult::Type::NUM, "usage", "Total memory usage for the mempool"},
                {RPCResult::Type::AMOUNT, "total_fee",
                 "Total fees for the mempool in " + CURRENCY_UNIT + ", ignoring modified fees through prioritisetransaction"},
                {RPCResult::Type::NUM, "maxmempool", "Maximum memory usage for the mempool"},
                {RPCResult::Type::AMOUNT, "mempoolminfee",
                 "Minimum fee rate in " + CURRENCY_UNIT +
                     "/kvB for tx to be accepted. Is the maximum of minrelaytxfee and minimum mempool fee"},
                {RPCResult::Type::AMOUNT, "minrelaytxfee", "Current minimum relay fee for transactions"},
                {RPCResult::Type::NUM, "incrementalrelayfee",
                 "minimum fee rate increment for mempool limiting or replacement in " + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::NUM, "unbroadcastcount",
                 "Current number of transactions that haven't passed initial broadcast yet"},
                {RPCResult::Type::BOOL, "fullrbf",
                 "True if the mempool accepts RBF without replaceability signaling inspection (DEPRECATED)"},
                {RPCResult::Type::BOOL, "permitbaremultisig",
                 "True if the mempool accepts transactions with bare multisig outputs"},
                {RPCResult::Type::NUM, "maxdatacarriersize",
                 "Maximum number of bytes that can be used by OP_RETURN outputs in the mempool"},
                {RPCResult::Type::NUM, "limitclustercount",
                 "Maximum number of transactions that can be in a cluster (configured by -limitclustercount)"},
                {RPCResult::Type::NUM, "limitclustersize",
                 "Maximum size of a cluster in virtual bytes (configured by -limitclustersize)"},
                {RPCResult::Type::BOOL, "optimal", "If the mempool is in a known-optimal transaction ordering"},
            }},
        ExamplesOf("getmempoolinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // No lock is taken here because MempoolSummaryToJSON takes pool.cs itself.
            return MempoolSummaryToJSON(EnsureAnyNodeMempool(request.context));
        },
    };
}

RPCHelpMan getrawmempool()
{
    return RPCHelpMan{
        "getrawmempool",
        "Returns all transaction ids in memory pool as a json array of string transaction ids.\n\nHint: use "
        "getmempoolentry to fetch a specific transaction from the mempool.\n",
        {
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, VERBOSE_ARG_DESCRIPTION},
            {"mempool_sequence", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If verbose=false, returns a json object with transaction list and mempool sequence number attached."},
        },
        {
            RPCResult{"for verbose = false", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
            RPCResult{"for verbose = true", RPCResult::Type::OBJ_USER_KEYS, "", "",
                      {{RPCResult::Type::OBJ, "transactionid", "", MempoolEntryResultDoc()}}},
            RPCResult{"for verbose = false and mempool_sequence = true", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ARR, "txids", "", {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
                          {RPCResult::Type::NUM, "mempool_sequence", "The mempool sequence value."},
                      }},
        },
        ExamplesOf("getrawmempool", "true"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const bool verbose{self.ArgValue<bool>(0)};
            const bool with_sequence{self.ArgValue<bool>(1)};
            // Both flags are passed on as they are. The refusal of verbose together with a
            // sequence number is made in MempoolListingToJSON, so it holds for every caller of
            // that function.
            return MempoolListingToJSON(EnsureAnyNodeMempool(request.context), verbose, with_sequence);
        },
    };
}

//! The pool's spenders of the requested outputs; each item keeps the caller's object.
struct SpendingQuery {
    COutPoint outpoint;
    // Points at the caller's object inside the request parameters, so a query must not outlive the
    // request. It lets the reply repeat the txid and vout just as they were sent.
    const UniValue* request;
    // Stays null until the mempool scan finds a spender. The null state is what later marks a
    // query as still open, so nothing else may be stored here for an output without a spender.
    UniValue result;
};

// Checks the whole list before any lookup starts, so one bad item fails the call and no partial
// answer is given. The queries keep the order of the input, which is also the order of the reply.
std::vector<SpendingQuery> ParseSpendingQueries(const UniValue& outputs)
{
    std::vector<SpendingQuery> queries;
    for (const UniValue& output : outputs.element_values()) {
        const UniValue& obj{output.as_object()};
        // The strict check refuses members other than txid and vout, which catches a misspelt key
        // instead of ignoring it. Null is not accepted for either of them.
        CheckObjectFieldTypes(obj, {{"txid", UniValue::VSTR}, {"vout", UniValue::VNUM}}, /*allow_null=*/false,
                              /*strict=*/true);
        const Txid txid{Txid::FromUint256(ParseHashField(obj, "txid"))};
        const int32_t vout{obj.find_member("vout").AsInteger<int32_t>()};
        // The number is read as signed so that a negative one can be refused. Without this test,
        // -1 would turn into 4294967295 in the cast below and be looked up as if it were a real
        // output.
        if (vout < 0) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
        // The address taken is that of the element in the parameter array and not of a local copy,
        // so it stays good while the vector of queries grows and moves its items.
        queries.push_back({COutPoint{txid, static_cast<uint32_t>(vout)}, &output, UniValue{}});
    }
    return queries;
}

RPCHelpMan gettxspendingprevout()
{
    return RPCHelpMan{
        "gettxspendingprevout",
        "Scans the mempool (and the txospenderindex, if available) to find transactions spending any of the given "
        "outputs",
        {
            {"outputs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "The transaction outputs that we want to check, and within each, the txid (string) vout (numeric).",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                  }},
             }},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"mempool_only", RPCArg::Type::BOOL, RPCArg::DefaultText{"true if txospenderindex unavailable, otherwise false"},
                  "If false and mempool lacks a relevant spend, use txospenderindex (throws an exception if not available)."},
                 {"return_spending_tx", RPCArg::Type::BOOL, RPCArg::DefaultText{"false"},
                  "If true, return the full spending tx."},
             }},
        },
        RPCResult{
            RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::OBJ, "", "",
                 {
                     {RPCResult::Type::STR_HEX, "txid", "the transaction id of the checked output"},
                     {RPCResult::Type::NUM, "vout", "the vout value of the checked output"},
                     {RPCResult::Type::STR_HEX, "spendingtxid", /*optional=*/true,
                      "the transaction id of the mempool transaction spending this output (omitted if unspent)"},
                     {RPCResult::Type::STR_HEX, "spendingtx", /*optional=*/true,
                      "the transaction spending this output (only if return_spending_tx is set, omitted if unspent)"},
                     {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true,
                      "the hash of the spending block (omitted if unspent or the spending tx is not confirmed)"},
                 }},
            }},
        RPCExamples{
            CliExampleLine("gettxspendingprevout", "\"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\\\",\\\"vout\\\":3}]\"") +
            RpcCurlExampleLine("gettxspendingprevout", R"([{"txid":"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0","vout":3}])") +
            CliNamedExampleLine("gettxspendingprevout",
                                {{"outputs", UniValue{"[{\"txid\":\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\",\"vout\":3}]"}},
                                 {"return_spending_tx", true}})},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& outputs{self.ArgValue<const UniValue&>(0).as_array()};
            if (outputs.empty()) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, outputs are missing");
            const UniValue& options_arg{request.params.at_index(1)};
            // Leaving the options out is treated like passing an empty object, so the checks and
            // lookups below need no separate case for null.
            const UniValue options{options_arg.is_null() ? UniValue{UniValue::VOBJ} : options_arg};
            CheckObjectFieldTypes(options, {{"mempool_only", UniValue::VBOOL}, {"return_spending_tx", UniValue::VBOOL}},
                                  /*allow_null=*/true, /*strict=*/true);
            // Has no value until find_key succeeds. Both uses below read it after that result was
            // true, and this order of evaluation must be kept.
            size_t index;
            // An explicit choice wins. Without one the default follows the node: with a spender
            // index the search goes beyond the mempool, and without it the answer comes from the
            // mempool alone and does not fail for lack of an index.
            const bool mempool_only{options.find_key("mempool_only", index) ? options.element_values()[index].as_bool()
                                                                            : !g_txospenderindex};
            const bool return_spending_tx{options.find_key("return_spending_tx", index) &&
                                          options.element_values()[index].as_bool()};

            std::vector<SpendingQuery> queries{ParseSpendingQueries(outputs)};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            {
                // The lock covers the mempool scan and ends with this block. Waiting for the index
                // further down may take a while, and holding pool.cs through it would stall
                // everything else that needs the pool.
                MutexLockScope lock{pool.cs};
                for (SpendingQuery& query : queries) {
                    // The pointer leads into the pool, so the id and the hex text are taken from
                    // it before the lock goes away. The query keeps copies and no pointer to the
                    // transaction.
                    const CTransaction* spender{pool.SpenderOf(query.outpoint)};
                    if (!spender) continue;
                    // Starts from a copy of the caller's object, so the reply has txid and vout
                    // first and the spender's members after them.
                    query.result = *query.request;
                    query.result.set_member("spendingtxid", spender->GetHash().ToHexString());
                    if (return_spending_tx) query.result.set_member("spendingtx", TransactionToHex(*spender));
                }
            }
            // Looks for queries the mempool could not answer. If there are none, the index is
            // neither waited for nor asked, even when the caller allowed it.
            const bool any_missing{std::any_of(queries.begin(), queries.end(),
                                               [](const SpendingQuery& query) { return query.result.is_null(); })};
            // The order of the conditions matters: the cheap tests come first, the pointer is
            // tested before it is used, and the wait for the index to catch up with the chain
            // happens only when an answer depends on it.
            const bool index_ready{!mempool_only && any_missing && g_txospenderindex &&
                                   g_txospenderindex->BlockUntilSyncedToCurrentChain()};
            // This second pass puts mempool answers and index answers into one array in request
            // order, so a client can match item i of the reply with item i of its request.
            UniValue result{UniValue::VARR};
            for (SpendingQuery& query : queries) {
                if (!query.result.is_null()) {
                    result.append(std::move(query.result));
                    continue;
                }
                UniValue entry{*query.request};
                if (!mempool_only) {
                    // One open query without a usable index fails the whole call, including
                    // answers already found. For two outputs where the mempool knows a spender of
                    // the first but not of the second, the caller gets the error and not half a
                    // list. With mempool_only set, the second would come back without a
                    // spendingtxid instead.
                    if (!index_ready) {
                        throw MakeRPCErrorObject(
                            RPC_MISC_ERROR,
                            strprintf("No spending tx for the outpoint %s:%d in mempool, and txospenderindex is unavailable.",
                                      query.outpoint.hash.ToHexString(), query.outpoint.n));
                    }
                    const auto spender{g_txospenderindex->FindSpender(query.outpoint)};
                    // The result has two layers. The outer one tells whether the lookup worked,
                    // and its failure ends the call; the inner optional tells whether a spender
                    // exists.
                    if (!spender) throw MakeRPCErrorObject(RPC_MISC_ERROR, spender.error());
                    // An empty optional is a normal outcome: the entry is then returned with txid
                    // and vout alone, which is how an unspent output appears in the reply.
                    if (const std::optional<TxoSpender>& found{*spender}) {
                        entry.set_member("spendingtxid", found->tx->GetHash().ToHexString());
                        // Set for answers from the index only, so the presence of blockhash tells
                        // a confirmed spend from one that was found in the mempool.
                        entry.set_member("blockhash", found->block_hash.ToHexString());
                        if (return_spending_tx) entry.set_member("spendingtx", TransactionToHex(*found->tx));
                    }
                }
                result.append(std::move(entry));
            }
            return result;
        },
    };
}

RPCHelpMan savemempool()
{
    return RPCHelpMan{
        "savemempool",
        "Dumps the mempool to disk. It will fail until the previous dump is fully loaded.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::STR, "filename", "the directory and file where the mempool was saved"}}},
        ExamplesOf("savemempool", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const ArgsManager& args{EnsureAnyNodeArgs(request.context)};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            // Before the load attempt has finished, the pool may lack transactions that are still
            // in the saved file. A dump at that moment would write the incomplete pool in their
            // place.
            if (!pool.WasLoadAttempted()) throw MakeRPCErrorObject(RPC_MISC_ERROR, "The mempool was not loaded yet");
            const fs::path path{node::GetMempoolFilePath(args)};
            std::string error;
            // The disk sync is not skipped, so success is reported after the data has been handed
            // to stable storage. On failure the text in error goes into the reply.
            if (!node::DumpMempool(pool, path, node::OpenFreshFileForDump, /*skip_disk_sync=*/false, &error)) {
                throw MakeRPCErrorObject(RPC_MISC_ERROR, strprintf("Unable to dump mempool to disk: %s", error));
            }
            UniValue result{UniValue::VOBJ};
            // The path is converted to UTF-8 because JSON text has to be UTF-8, whatever form the
            // platform uses for file names.
            result.set_member("filename", fs::PathToUtf8(path));
            return result;
        },
    };
}

const std::string MAX_FEE_RATE_HELP{"Reject transactions whose fee rate is higher than the specified value, expressed in " +
                                     CURRENCY_UNIT + "/kvB.\nFee rates larger than 1ZLTA/kvB are rejected.\nSet to 0 to accept any fee rate."};
const std::string MAX_BURN_HELP{
    "Reject transactions with provably unspendable outputs (e.g. 'datacarrier' outputs that use the OP_RETURN opcode) "
    "greater than the specified value, expressed in " +
    CURRENCY_UNIT +
    ".\nIf burning funds through unspendable outputs is desired, increase this value.\nThis check is based on "
    "heuristics and does not guarantee spendability of outputs.\n"};

//! The default cap of the submission commands: 0.1 coin per 1000 virtual bytes.
const FeeRate DEFAULT_MAX_RAW_TX_FEE_RATE{COIN / 10, 1000};

//! The testmempoolaccept array, one object per transaction in txs' order.
UniValue TestAcceptResultsToJSON(const std::vector<CTransactionRef>& txs, const PackageMempoolAcceptResult& package_result,
                                 const FeeRate& max_fee_rate)
{
    // Works through the submitted list and not through the result map, so the reply has one object
    // for each transaction in the order of the request, even where validation stopped early and
    // left no result.
    const PackageValidationState& package_state{package_result.m_package_state};
    // A policy failure concerns the package as a whole, so the same text is put on every object of
    // the reply. The other package states add no such member.
    const bool package_error{package_state.GetResult() == PackageValidationCode::PACKAGE_POLICY};
    UniValue results{UniValue::VARR};
    // After a fee-cap refusal the later transactions are not reported on.
    bool stop{false};
    for (const CTransactionRef& tx : txs) {
        UniValue obj{UniValue::VOBJ};
        obj.set_member("txid", tx->GetHash().ToHexString());
        obj.set_member("wtxid", tx->GetWitnessHash().ToHexString());
        if (package_error) obj.set_member("package-error", package_state.Describe());
        // Results are keyed by the witness hash, as two transactions may share a txid and differ
        // in their witnesses.
        const auto it{package_result.m_tx_results.find(tx->GetWitnessHash())};
        // Both cases leave out the allowed member. A missing member tells the client that the
        // transaction was not fully judged, which is different from a value of false.
        if (stop || it == package_result.m_tx_results.end()) {
            results.append(std::move(obj));
            continue;
        }
        const MempoolAcceptResult& result{it->second};
        // A test run is expected to report a fresh verdict or a refusal, never that the same
        // transaction is already in the pool. If that expectation fails, the client gets an
        // internal error and the node goes on running.
        CHECK_NONFATAL(result.m_result_type != MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            // Turns the rate into an amount for this transaction's size. At the default of 0.1
            // coin per 1000 virtual bytes, a transaction of 250 may pay 0.025 coin; a fee of 0.03
            // is refused, while exactly 0.025 passes because the comparison below is strict.
            const CAmount max_fee{max_fee_rate.FeeForSize(static_cast<int32_t>(*result.m_virtual_size))};
            // A cap of zero means that there is no cap, so it must not be read as a limit that
            // every paying transaction exceeds.
            if (max_fee != 0 && *result.m_base_fee > max_fee) {
                obj.set_member("allowed", false);
                obj.set_member("reject-reason", "max-fee-exceeded");
                stop = true;
            } else {
                obj.set_member("allowed", true);
                obj.set_member("vsize", *result.m_virtual_size);
                UniValue fees{UniValue::VOBJ};
                fees.set_member("base", AmountToJSON(*result.m_base_fee));
                // This rate can differ from base fee over size when several transactions were
                // judged together. The list of witness hashes that follows names those whose fees
                // and sizes went into it.
                fees.set_member("effective-feerate", AmountToJSON(result.m_feerate_used->FeePerThousand()));
                UniValue includes{UniValue::VARR};
                for (const Wtxid& wtxid : *result.m_feerate_wtxids) includes.append(wtxid.ToHexString());
                fees.set_member("effective-includes", std::move(includes));
                obj.set_member("fees", std::move(fees));
            }
        } else {
            obj.set_member("allowed", false);
            const TxValidationState& state{result.m_tx_state};
            // Missing inputs get a fixed short reason and no details. Clients can match this text
            // without depending on the wording of the validation code.
            if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) {
                obj.set_member("reject-reason", "missing-inputs");
            } else {
                obj.set_member("reject-reason", state.GetRejectReason());
                obj.set_member("reject-details", state.Describe());
            }
        }
        results.append(std::move(obj));
    }
    return results;
}

RPCArg MaxFeeRateArg()
{
    // The default shown in the help is formatted from the constant that MaxFeeRateOf applies, so
    // the text and the behaviour change together.
    return {"maxfeerate", RPCArg::Type::AMOUNT, RPCArg::Default{FormatAmount(DEFAULT_MAX_RAW_TX_FEE_RATE.FeePerThousand())},
            MAX_FEE_RATE_HELP};
}

//! The fee-rate cap of argument i, the default applying when it is left out or null.
FeeRate MaxFeeRateOf(const JSONRPCRequest& request, size_t i)
{
    const UniValue& value{request.params.at_index(i)};
    // Explicit null and a missing argument are treated alike. An explicit zero is passed to the
    // parser and is not replaced by the default, because zero has its own meaning: no cap.
    return value.is_null() ? DEFAULT_MAX_RAW_TX_FEE_RATE : ParseFeeRateArg(value);
}

//! Raises -25 for the first output that can never be spent and burns more than max_burn.
void CheckBurnCap(const CTransaction& tx, CAmount max_burn)
{
    for (const CTxOut& out : tx.vout) {
        const CScript& script{out.scriptPubKey};
        // Three independent signs that no input can ever spend the output: it starts with
        // OP_RETURN, it is longer than a script may be, or it holds an opcode that is not known.
        // The test for an empty script has to come before the access to its first byte.
        const bool unspendable{(!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_SIZE ||
                               !script.HasOnlyKnownOps()};
        // The comparison is strict, so with the default maximum of zero a data output that carries
        // no value still passes, while one that carries a single unit is refused. The cap is
        // applied to each output on its own and not to their sum.
        if (unspendable && out.nValue > max_burn) throw TransactionErrorToRPCError(TxSubmitError::BURN_EXCEEDS_MAXIMUM);
    }
}

// Shared by the commands that take raw transactions. The failure text is passed in because the
// commands for several transactions also quote the hex they could not read.
CTransactionRef DecodeTransaction(std::string_view hex, const std::string& failure)
{
    CMutableTransaction mtx;
    // Only the format that allows witness data is tried. In it, a zero where the input count
    // belongs is the marker for the witness form, so a transaction without inputs cannot be read,
    // which is why the callers' messages ask for at least one input.
    if (!ParseHexTransaction(mtx, hex, /*try_no_witness=*/false, /*try_witness=*/true)) {
        throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, failure);
    }
    return MakeTransactionRef(std::move(mtx));
}

RPCHelpMan sendrawtransaction()
{
    return RPCHelpMan{
        "sendrawtransaction",
        "Submit a raw transaction (serialized, hex-encoded) to the network.\n\nIf -privatebroadcast is disabled, "
        "then the transaction will be put into the local mempool of the node and will be sent unconditionally to all "
        "currently connected peers, so using sendrawtransaction for manual rebroadcast will degrade privacy by "
        "leaking the transaction's origin, as nodes will normally not rebroadcast non-wallet transactions already in "
        "their mempool.\n\nIf -privatebroadcast is enabled, then the transaction will be sent only via dedicated, "
        "short-lived connections to Tor or I2P peers or IPv4/IPv6 peers via the Tor network. For broadcasting the "
        "transaction via Tor or I2P peers it will not be put into the local mempool; it enters the mempool only when "
        "it is received back from the network.\n\nA specific exception, RPC_TRANSACTION_ALREADY_IN_UTXO_SET, may "
        "throw if the transaction cannot be added to the mempool.\n\nRelated RPCs: createrawtransaction, "
        "signrawtransactionwithkey\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex string of the raw transaction"},
            MaxFeeRateArg(),
            {"maxburnamount", RPCArg::Type::AMOUNT, RPCArg::Default{FormatAmount(0)}, MAX_BURN_HELP},
        },
        RPCResult{RPCResult::Type::STR_HEX, "", "The transaction hash in hex"},
        ExamplesOf("sendrawtransaction", "\"signedhex\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& burn_arg{request.params.at_index(2)};
            // The amount is given in coins with up to 8 decimals and is turned into the smallest
            // unit here. Left out, it becomes zero, so burning any value needs the caller's
            // explicit consent.
            const CAmount max_burn{burn_arg.is_null() ? 0 : ParseAmountValue(burn_arg, 8)};
            const CTransactionRef tx{DecodeTransaction(self.ArgValue<std::string_view>(0),
                                                       "TX decode failed. Make sure the tx has at least one input.")};
            // Comes before any access to the node, so a refused burn leaves neither a mempool
            // entry nor a broadcast behind.
            CheckBurnCap(*tx, max_burn);
            // The rate becomes an absolute fee for this transaction's virtual size, with the
            // signature operation arguments at zero so that the size alone counts. A rate of zero
            // gives a fee of zero, which stands for no limit in the call further down.
            const CAmount max_fee{MaxFeeRateOf(request, 1).FeeForSize(static_cast<int32_t>(TransactionVirtualSize(*tx, 0, 0)))};
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // Missing components answer with their errors rather than end the process.
            EnsureNodeMempool(node);
            EnsureNodeChainman(node);
            const bool private_broadcast{g_option_store.BoolOptionOr("-privatebroadcast", false)};
            // Either network is enough, so the error needs both to be unreachable. Stopping here
            // matters because the private path never falls back to an ordinary announcement, which
            // would reveal the sender.
            if (private_broadcast && !g_reachable_networks.Contains(NET_ONION) &&
                !g_reachable_networks.Contains(NET_I2P)) {
                throw MakeRPCErrorObject(
                    RPC_MISC_ERROR,
                    "-privatebroadcast is enabled, but none of the Tor or I2P networks is reachable. Maybe the location "
                    "of the Tor proxy couldn't be retrieved from the Tor daemon at startup. Check whether the Tor "
                    "daemon is running and that -torcontrol, -torpassword and -i2psam are configured properly.");
            }
            // Private broadcast needs someone to carry it: fail here rather than queue it nowhere.
            if (private_broadcast) EnsureNodePeerman(node);
            std::string error;
            // The option selects one of two separate routes: the private one leaves the local pool
            // alone, while the normal one adds the transaction to the pool and announces it. A
            // failure fills error, and both values go into the RPC error below.
            const TxSubmitError result{node::SubmitTransactionForBroadcast(
                node, tx, error, max_fee,
                private_broadcast ? node::BroadcastMethod::PrivateWithoutPool : node::BroadcastMethod::PoolAndAnnounce,
                /*wait_callback=*/true)};
            if (result != TxSubmitError::OK) throw TransactionErrorToRPCError(result, error);
            // Returns the txid, which does not cover witness data, and not the witness hash.
            return tx->GetHash().ToHexString();
        },
    };
}

RPCHelpMan testmempoolaccept()
{
    return RPCHelpMan{
        "testmempoolaccept",
        "Returns result of mempool acceptance tests indicating if raw transaction(s) (serialized, hex-encoded) would be "
        "accepted by mempool.\n\nIf multiple transactions are passed in, parents must come before children and package "
        "policies apply: the transactions cannot conflict with any mempool transactions or each other.\n\nIf one "
        "transaction fails, other transactions may not be fully validated (the 'allowed' key will be blank).\n\nThe "
        "maximum number of transactions allowed is " +
            ToDecimalString(MAX_PACKAGE_TRANSACTIONS) +
            ".\n\nThis checks if transactions violate the consensus or policy rules.\n\nSee sendrawtransaction call.\n",
        {
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "An array of hex strings of raw transactions.",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""}}},
            MaxFeeRateArg(),
        },
        RPCResult{
            RPCResult::Type::ARR, "",
            "The result of the mempool acceptance test for each raw transaction in the input array.\nReturns results for "
            "each transaction in the same order they were passed in.\nTransactions that cannot be fully validated due to "
            "failures in other transactions will not contain an 'allowed' result.\n",
            {{RPCResult::Type::OBJ, "", "",
              {
                  {RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"},
                  {RPCResult::Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
                  {RPCResult::Type::STR, "package-error", /*optional=*/true,
                   "Package validation error, if any (only possible if rawtxs had more than 1 transaction)."},
                  {RPCResult::Type::BOOL, "allowed", /*optional=*/true,
                   "Whether this tx would be accepted to the mempool and pass client-specified maxfeerate. If not "
                   "present, the tx was not fully validated due to a failure in another tx in the list."},
                  {RPCResult::Type::NUM, "vsize", /*optional=*/true,
                   "Virtual transaction size as defined in BIP 141. This is different from actual serialized size for "
                   "witness transactions as witness data is discounted (only present when 'allowed' is true)"},
                  {RPCResult::Type::OBJ, "fees", /*optional=*/true, "Transaction fees (only present if 'allowed' is true)",
                   {
                       {RPCResult::Type::AMOUNT, "base", "transaction fee in " + CURRENCY_UNIT},
                       {RPCResult::Type::AMOUNT, "effective-feerate",
                        "the effective feerate in " + CURRENCY_UNIT +
                            " per KvB. May differ from the base feerate if, for example, there are modified fees from "
                            "prioritisetransaction or a package feerate was used."},
                       {RPCResult::Type::ARR, "effective-includes",
                        "transactions whose fees and vsizes are included in effective-feerate.",
                        {{RPCResult::Type::STR_HEX, "", "transaction wtxid in hex"}}},
                   }},
                  {RPCResult::Type::STR, "reject-reason", /*optional=*/true,
                   "Rejection reason (only present when 'allowed' is false)"},
                  {RPCResult::Type::STR, "reject-details", /*optional=*/true,
                   "Rejection details (only present when 'allowed' is false and rejection details exist)"},
              }}}},
        ExamplesOf("testmempoolaccept", "'[\"signedhex\"]'"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& raw_txs{self.ArgValue<const UniValue&>(0).as_array()};
            // Both ends of the range are allowed. The lower bound is also what makes the access to
            // the first transaction further down valid.
            if (raw_txs.empty() || raw_txs.element_count() > MAX_PACKAGE_TRANSACTIONS) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Array must contain between 1 and " +
                                                                    ToDecimalString(MAX_PACKAGE_TRANSACTIONS) + " transactions.");
            }
            const FeeRate max_fee_rate{MaxFeeRateOf(request, 1)};
            std::vector<CTransactionRef> txs;
            for (const UniValue& raw : raw_txs.element_values()) {
                // A text that cannot be decoded ends the whole call, unlike a transaction that
                // decodes but fails validation, which gets its own object in the reply.
                txs.push_back(DecodeTransaction(raw.get_str(), "TX decode failed: " + raw.get_str() +
                                                                   " Make sure the tx has at least one input."));
            }
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& pool{EnsureNodeMempool(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            // The lambda is called on the spot. It limits cs_main to the validation itself, so the
            // JSON is built after the lock is released, and it lets the result be const although
            // two paths can produce it.
            const PackageMempoolAcceptResult package_result{[&] {
                MutexLockScope lock{cs_main};
                if (txs.size() > 1) {
                    // No fee cap is handed to the validation here. TestAcceptResultsToJSON applies
                    // it afterwards, so exceeding it is reported as a reject reason on the
                    // transaction concerned.
                    return ProcessNewPackage(chainman.GetActiveChainstate(), pool, txs, /*test_accept=*/true, std::nullopt);
                }
                std::map<Wtxid, MempoolAcceptResult> results;
                // A single transaction takes the ordinary path, without package rules, and its
                // verdict is wrapped in a map with one entry. The key is the witness hash because
                // the writer of the reply looks results up by it.
                results.emplace(txs[0]->GetWitnessHash(), chainman.ProcessTransaction(txs[0], /*test_accept=*/true));
                return PackageMempoolAcceptResult{PackageValidationState{}, std::move(results)};
            }()};
            return TestAcceptResultsToJSON(txs, package_result, max_fee_rate);
        },
    };
}

RPCHelpMan importmempool()
{
    const std::string untrusted{"\nWarning: Importing untrusted metadata may lead to unexpected issues and undesirable behavior."};
    return RPCHelpMan{
        "importmempool",
        "Import a mempool.dat file and attempt to add its contents to the mempool.\nWarning: Importing untrusted files "
        "is dangerous, especially if metadata from the file is taken over.",
        {
            {"filepath", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The mempool file"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"use_current_time", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Whether to use the current system time or use the entry time metadata from the mempool file." +
                      untrusted},
                 {"apply_fee_delta_priority", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to apply the fee delta metadata from the mempool file.\nIt will be added to any existing fee "
                  "deltas.\nThe fee delta can be set by the prioritisetransaction RPC." +
                      untrusted + "\nOnly set this bool if you understand what it does."},
                 {"apply_unbroadcast_set", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to apply the unbroadcast set metadata from the mempool file." + untrusted},
             }},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", std::vector<RPCResult>{}},
        ExamplesOf("importmempool", "/path/to/mempool.dat"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& pool{EnsureNodeMempool(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            // During the initial download the set of unspent outputs is behind the network, so
            // many of the file's transactions would appear to spend outputs that do not exist and
            // would be dropped.
            if (chainman.InInitialDownload()) {
                throw MakeRPCErrorObject(RPC_CLIENT_IN_INITIAL_DOWNLOAD,
                                         "Can only import the mempool after the block download and sync is done.");
            }
            const fs::path path{fs::PathFromUtf8(std::string{self.ArgValue<std::string_view>(0)})};
            const UniValue& options{request.params.at_index(1)};
            // Reads one option with three ways to reach the fallback: no options object, a missing
            // key, or an explicit null. The null constant stands in for a missing object, so no
            // lookup is made on a value that is not an object.
            const auto flag{[&](const std::string& key, bool fallback) {
                const UniValue& value{options.is_null() ? NullJsonValue : options.find_member(key)};
                return value.is_null() ? fallback : value.as_bool();
            }};
            // With no options given, the import takes over the transactions alone: they count as
            // entering now, and the file's fee deltas and unbroadcast set are ignored. Each piece
            // of metadata has to be asked for.
            const node::ImportMempoolOptions opts{
                .use_current_time = flag("use_current_time", true),
                .apply_fee_delta_priority = flag("apply_fee_delta_priority", false),
                .apply_unbroadcast_set = flag("apply_unbroadcast_set", false),
            };
            std::string error;
            // The interrupt object goes along so that a long import can stop when the node shuts
            // down. Transactions are submitted through the chainstate manager and so have to pass
            // validation like others.
            if (!node::LoadMempool(pool, path, node::PoolFileSubmitter(chainman), &chainman.m_interrupt, opts, &error)) {
                throw MakeRPCErrorObject(RPC_MISC_ERROR, strprintf("Unable to import mempool file: %s", error));
            }
            // An empty object means that the file was processed. It says nothing about how many of
            // its transactions were accepted.
            return UniValue{UniValue::VOBJ};
        },
    };
}

//! One tx-results entry of submitpackage; replaced collects the txids the transaction replaced.
UniValue PackageEntryToJSON(const CTransaction& tx, const PackageMempoolAcceptResult& package_result,
                            std::set<Txid>& replaced)
{
    UniValue obj{UniValue::VOBJ};
    obj.set_member("txid", tx.GetHash().ToHexString());
    const auto it{package_result.m_tx_results.find(tx.GetWitnessHash())};
    if (it == package_result.m_tx_results.end()) {
        // Per-transaction results exist for the whole package or for none of it. A missing result
        // is therefore taken as a package that was given up early, and a map that is only partly
        // filled is reported as an internal error.
        CHECK_NONFATAL(package_result.m_tx_results.empty());
        obj.set_member("error", "package-not-validated");
        return obj;
    }
    const MempoolAcceptResult& result{it->second};
    switch (result.m_result_type) {
    case MempoolAcceptResult::ResultType::ACCEPTED:
    // A transaction that was already in the pool shares the size and base fee with a newly
    // accepted one. It gets no effective feerate, as it was not evaluated again as part of this
    // package.
    case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY: {
        obj.set_member("vsize", *result.m_virtual_size);
        UniValue fees{UniValue::VOBJ};
        fees.set_member("base", AmountToJSON(*result.m_base_fee));
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            fees.set_member("effective-feerate", AmountToJSON(result.m_feerate_used->FeePerThousand()));
            UniValue includes{UniValue::VARR};
            for (const Wtxid& wtxid : *result.m_feerate_wtxids) includes.append(wtxid.ToHexString());
            fees.set_member("effective-includes", std::move(includes));
        }
        obj.set_member("fees", std::move(fees));
        // The set is shared by the whole package, so a transaction replaced by several members is
        // listed once.
        for (const CTransactionRef& gone : result.m_replaced) replaced.insert(gone->GetHash());
        break;
    }
    case MempoolAcceptResult::ResultType::REJECTED: obj.set_member("error", result.m_tx_state.Describe()); break;
    // The pool holds a transaction with the same txid but another witness. The submitted one was
    // not taken, and the reply names the witness hash of the one that is there.
    case MempoolAcceptResult::ResultType::SAME_TXID_ENTRY:
        obj.set_member("other-wtxid", result.m_pool_wtxid->ToHexString());
        break;
    }
    return obj;
}

RPCHelpMan submitpackage()
{
    return RPCHelpMan{
        "submitpackage",
        "Submit a package of raw transactions (serialized, hex-encoded) to local node.\nThe package will be validated "
        "according to consensus and mempool policy rules. If any transaction passes, it will be accepted to mempool.\n"
        "This RPC is experimental and the interface may be unstable. Refer to doc/policy/packages.md for details on "
        "package policy.\nWarning: successful submission does not mean the transactions will propagate throughout the "
        "network.\n",
        {
            {"package", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "An array of raw transactions.\nThe package must consist of a transaction with (some, all, or none of) its "
             "unconfirmed parents. A single transaction is permitted.\nNone of the parents may depend on each other. "
             "Parents that are already in mempool do not need to be present in the package.\nThe package must be "
             "topologically sorted, with the child being the last element in the array if there are multiple elements.",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""}}},
            MaxFeeRateArg(),
            {"maxburnamount", RPCArg::Type::AMOUNT, RPCArg::Default{FormatAmount(0)}, MAX_BURN_HELP},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "package_msg",
                 "The transaction package result message. \"success\" indicates all transactions were accepted into "
                 "or are already in the mempool."},
                {RPCResult::Type::OBJ_USER_KEYS, "tx-results",
                 "The transaction results keyed by wtxid. An entry is returned for every submitted wtxid.",
                 {{RPCResult::Type::OBJ, "wtxid", "transaction wtxid",
                   {
                       {RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"},
                       {RPCResult::Type::STR_HEX, "other-wtxid", /*optional=*/true,
                        "The wtxid of a different transaction with the same txid but different witness found in the "
                        "mempool. This means the submitted transaction was ignored."},
                       {RPCResult::Type::NUM, "vsize", /*optional=*/true, "Sigops-adjusted virtual transaction size."},
                       {RPCResult::Type::OBJ, "fees", /*optional=*/true, "Transaction fees",
                        {
                            {RPCResult::Type::AMOUNT, "base", "transaction fee in " + CURRENCY_UNIT},
                            {RPCResult::Type::AMOUNT, "effective-feerate", /*optional=*/true,
                             "if the transaction was not already in the mempool, the effective feerate in " +
                                 CURRENCY_UNIT +
                                 " per KvB. For example, the package feerate and/or feerate with modified fees from "
                                 "prioritisetransaction."},
                            {RPCResult::Type::ARR, "effective-includes", /*optional=*/true,
                             "if effective-feerate is provided, the wtxids of the transactions whose fees and vsizes "
                             "are included in effective-feerate.",
                             {{RPCResult::Type::STR_HEX, "", "transaction wtxid in hex"}}},
                        }},
                       {RPCResult::Type::STR, "error", /*optional=*/true,
                        "Error string if rejected from mempool, or \"package-not-validated\" when the package aborts "
                        "before any per-tx processing."},
                   }}}},
                {RPCResult::Type::ARR, "replaced-transactions", /*optional=*/true, "List of txids of replaced transactions",
                 {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
            }},
        ExamplesOf("submitpackage", "'[\"raw-parent-tx-1\", \"raw-parent-tx-2\", \"raw-child-tx\"]'"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& raw_txs{self.ArgValue<const UniValue&>(0).as_array()};
            if (raw_txs.empty() || raw_txs.element_count() > MAX_PACKAGE_TRANSACTIONS) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Array must contain between 1 and " +
                                                                    ToDecimalString(MAX_PACKAGE_TRANSACTIONS) +
                                                                    " transactions.");
            }
            const FeeRate max_fee_rate{MaxFeeRateOf(request, 1)};
            // A rate of zero is the caller's way to ask for no cap, and validation expects that as
            // an empty optional. Passed on as a rate, zero could be taken for a real limit that
            // refuses every paying transaction.
            const std::optional<FeeRate> client_max{max_fee_rate == FeeRate{0, 1000} ? std::nullopt
                                                                                       : std::optional{max_fee_rate}};
            const UniValue& burn_arg{request.params.at_index(2)};
            const CAmount max_burn{burn_arg.is_null() ? 0 : ParseAmountValue(burn_arg, 8)};
            TxPackage txns;
            for (const UniValue& raw : raw_txs.element_values()) {
                const CTransactionRef tx{DecodeTransaction(raw.get_str(), "TX decode failed: " + raw.get_str() +
                                                                              " Make sure the tx has at least one input.")};
                // Every transaction is decoded and passes the burn check before the first one
                // reaches validation, so an error here leaves the pool unchanged.
                CheckBurnCap(*tx, max_burn);
                txns.push_back(tx);
            }
            CHECK_NONFATAL(!txns.empty());
            // A single transaction has no relations to check. With more than one, the last must be
            // the child of the others, and those may not depend on each other; a chain of parent,
            // child and grandchild is refused.
            if (txns.size() > 1 && !IsChildAndIndependentParents(txns)) {
                throw TransactionErrorToRPCError(
                    TxSubmitError::INVALID_PACKAGE,
                    "package topology disallowed. not child-with-parents or parents depend on each other.");
            }
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& pool{EnsureNodeMempool(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            // The package is validated in one call with cs_main held throughout, so the chain
            // cannot change between its members. This is a real submission: accepted transactions
            // are in the pool from here on, and later errors do not take them out.
            const PackageMempoolAcceptResult package_result{[&] {
                MutexLockScope lock{cs_main};
                return ProcessNewPackage(chainman.GetActiveChainstate(), pool, txns, /*test_accept=*/false, client_max);
            }()};

            std::string package_msg{"success"};
            switch (package_result.m_package_state.GetResult()) {
            // No package error was recorded, so every member must have a result and be in the
            // pool, either new or from before. The checks confirm this before the reply says
            // success.
            case PackageValidationCode::PACKAGE_RESULT_UNSET:
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size());
                for (const CTransactionRef& tx : txns) CHECK_NONFATAL(pool.exists(tx->GetHash()));
                break;
            // Neither state ends the call. Some members may have been accepted although the
            // package failed, and they still have to be broadcast and reported below, so the
            // failure goes into package_msg.
            case PackageValidationCode::PACKAGE_POLICY:
            case PackageValidationCode::PACKAGE_TX:
                package_msg = package_result.m_package_state.Describe();
                // The results are complete or empty, never in between. PackageEntryToJSON relies
                // on the same rule when it finds no result.
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size() || package_result.m_tx_results.empty());
                break;
            case PackageValidationCode::PACKAGE_POOL_ERROR:
                throw TransactionErrorToRPCError(TxSubmitError::MEMPOOL_INTERNAL_ERROR,
                                                 package_result.m_package_state.GetRejectReason());
            }
            size_t broadcast{0};
            for (const CTransactionRef& tx : txns) {
                // What counts is whether the transaction is in the pool now, not what the package
                // state says. This skips refused members and also those that left the pool again
                // after validation.
                if (!pool.exists(tx->GetHash())) continue;
                std::string error;
                // The fee cap is passed as zero, meaning none, because the client's limit was
                // already applied during package validation. This step is there to announce
                // transactions that the pool has accepted.
                const TxSubmitError result{node::SubmitTransactionForBroadcast(
                    node, tx, error, /*max_fee=*/0, node::BroadcastMethod::PoolAndAnnounce, /*wait_callback=*/true)};
                if (result != TxSubmitError::OK) {
                    // The first failure ends the call, and the message says how many went out
                    // before it. If the third of three fails, it reports 2, and those two remain
                    // broadcast and in the pool.
                    throw TransactionErrorToRPCError(
                        result, strprintf("transaction broadcast failed: %s (%d transactions were broadcast successfully)",
                                          error, broadcast));
                }
                ++broadcast;
            }

            UniValue reply{UniValue::VOBJ};
            reply.set_member("package_msg", package_msg);
            UniValue tx_results{UniValue::VOBJ};
            std::set<Txid> replaced;
            for (const CTransactionRef& tx : txns) {
                // Keyed by the witness hash of the submitted transaction. The call also adds to
                // the replaced set, so the list of replaced transactions must be written after
                // this loop.
                tx_results.set_member(tx->GetWitnessHash().ToHexString(), PackageEntryToJSON(*tx, package_result, replaced));
            }
            reply.set_member("tx-results", std::move(tx_results));
            UniValue replaced_json{UniValue::VARR};
            for (const Txid& txid : replaced) replaced_json.append(txid.ToHexString());
            // Written even when nothing was replaced, in which case the array is empty. The order
            // is that of the set and not the order of replacement.
            reply.set_member("replaced-transactions", std::move(replaced_json));
            return reply;
        },
    };
}

//! Appends one chunk object: its fee and weight as the graph holds them, and its txids.
void AppendClusterChunkJSON(UniValue& chunks, const FeePerUnit<WeightTag>& feerate,
                            const std::vector<const CTxMemPoolEntry*>& entries)
{
    // The fee and the weight are taken from the feerate value and are not summed from the entries,
    // so the caller must pass a feerate that belongs to the same chunk as the entries.
    UniValue chunk{UniValue::VOBJ};
    chunk.set_member("chunkfee", AmountToJSON(feerate.fee));
    chunk.set_member("chunkweight", feerate.size);
    UniValue txs{UniValue::VARR};
    for (const CTxMemPoolEntry* entry : entries) txs.append(entry->GetTx().GetHash().ToHexString());
    chunk.set_member("txs", std::move(txs));
    chunks.append(std::move(chunk));
}

//! Fills obj for a whole cluster given in linearisation order; the caller holds pool.cs.
void MempoolClusterToJSON(const CTxMemPool& pool, UniValue& obj, const std::vector<const CTxMemPoolEntry*>& entries)
{
    // The code below reads the first entry without a further test, so an empty cluster has to be
    // ruled out here.
    CHECK_NONFATAL(!entries.empty());
    int32_t total_weight{0};
    for (const CTxMemPoolEntry* entry : entries) total_weight += static_cast<int32_t>(entry->GetAdjustedWeight());
    obj.set_member("clusterweight", total_weight);
    obj.set_member("txcount", static_cast<uint64_t>(entries.size()));

    // A chunk's transactions are contiguous in the linearisation and its size
    // is the sum of their adjusted weights: cut when that size is used up.
    UniValue chunks{UniValue::VARR};
    std::vector<const CTxMemPoolEntry*> current;
    // Weight still missing from the current chunk. With transactions of 400, 600 and 800 and
    // chunks of 1000 and 800, it goes from 1000 to 600 to 0; the third transaction finds 0, closes
    // the first chunk with two members, and starts again at 800.
    int64_t remaining{pool.ChunkFeeRateOf(*entries.front()).size};
    for (const CTxMemPoolEntry* entry : entries) {
        // The test comes before the entry is added, so a chunk is closed when the next one begins.
        // The list is not empty at this point, because at least one entry was needed to use up the
        // weight.
        if (remaining == 0) {
            // Every entry of a chunk yields the feerate of the whole chunk, so asking for the
            // first one is enough.
            AppendClusterChunkJSON(chunks, pool.ChunkFeeRateOf(*current.front()), current);
            current.clear();
            remaining = pool.ChunkFeeRateOf(*entry).size;
        }
        current.push_back(entry);
        // Must use the same adjusted weight that makes up the chunk's size. The plain transaction
        // weight could miss zero and run chunks together.
        remaining -= entry->GetAdjustedWeight();
    }
    // No later entry closes the last chunk, so it is written after the loop. The list holds at
    // least one entry, as the cluster is not empty.
    AppendClusterChunkJSON(chunks, pool.ChunkFeeRateOf(*current.front()), current);
    obj.set_member("chunks", std::move(chunks));
}

std::vector<RPCResult> MempoolClusterResultDoc()
{
    return {
        {RPCResult::Type::NUM, "clusterweight", "total sigops-adjusted weight (as defined in BIP 141 and modified by '-bytespersigop')"},
        {RPCResult::Type::NUM, "txcount", "number of transactions"},
        {RPCResult::Type::ARR, "chunks", "chunks in this cluster (in mining order)",
         {{RPCResult::Type::OBJ, "chunk", "",
           {
               {RPCResult::Type::NUM, "chunkfee", "fees of the transactions in this chunk"},
               {RPCResult::Type::NUM, "chunkweight", "sigops-adjusted weight of all transactions in this chunk"},
               {RPCResult::Type::ARR, "txs", "transactions in this chunk in mining order",
                {{RPCResult::Type::STR_HEX, "txid", "transaction id"}}},
           }}}},
    };
}

RPCHelpMan getmempoolcluster()
{
    return RPCHelpMan{
        "getmempoolcluster",
        "Returns mempool data for given cluster\n",
        {{"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The txid of a transaction in the cluster"}},
        RPCResult{RPCResult::Type::OBJ, "", "", MempoolClusterResultDoc()},
        ExamplesOf("getmempoolcluster", "txid"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const Txid txid{TxidArg(self, 0)};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            MutexLockScope lock{pool.cs};
            // Called for its error alone: an unknown txid ends the command here with the usual
            // message, and ClusterOf is asked about known transactions only.
            EntryOrThrow(pool, txid);
            UniValue obj{UniValue::VOBJ};
            // The cluster is fetched and written under the same lock, so the entry pointers stay
            // valid and the chunk sizes match the order of the entries.
            MempoolClusterToJSON(pool, obj, pool.ClusterOf(txid));
            return obj;
        },
    };
}

RPCHelpMan getmempoolfeeratediagram()
{
    return RPCHelpMan{
        "getmempoolfeeratediagram",
        "Returns the feerate diagram for the whole mempool.",
        {},
        {RPCResult{"mempool chunks", RPCResult::Type::ARR, "", "",
                   {{RPCResult::Type::OBJ, "", "",
                     {
                         {RPCResult::Type::NUM, "weight", "cumulative sigops-adjusted weight"},
                         {RPCResult::Type::NUM, "fee", "cumulative fee"},
                     }}}}},
        ExamplesOf("getmempoolfeeratediagram", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            MutexLockScope lock{pool.cs};
            UniValue points{UniValue::VARR};
            // The points are running totals and not single chunks. Chunks of weight 1000 with fee
            // 5 and weight 800 with fee 2 lead to the points 1000 with 5 and 1800 with 7. The
            // feerate of a chunk is the slope between two neighbouring points.
            for (const FeeFraction& point : pool.MiningDiagram()) {
                UniValue obj{UniValue::VOBJ};
                obj.set_member("weight", point.size);
                obj.set_member("fee", AmountToJSON(point.fee));
                points.append(std::move(obj));
            }
            return points;
        },
    };
}

} // namespace

// One description for every command that returns entry objects, so their help cannot drift apart.
// Its members have to match what MempoolEntryToJSON writes, and a field added in one place needs
// the other.
std::vector<RPCResult> MempoolEntryResultDoc()
{
    // Adds the currency unit to the end of each text, which is why the fee descriptions below stop
    // after the word in and a space.
    const auto fee{[](const std::string& key, const std::string& text) {
        return RPCResult{RPCResult::Type::AMOUNT, key, text + CURRENCY_UNIT};
    }};
    return {
        {RPCResult::Type::NUM, "vsize",
         "virtual transaction size as defined in BIP 141. This is different from actual serialized size for witness "
         "transactions as witness data is discounted."},
        {RPCResult::Type::NUM, "weight", "transaction weight as defined in BIP 141."},
        {RPCResult::Type::NUM_TIMESTAMP, "time", "local time transaction entered pool in seconds since 1 Jan 1970 GMT"},
        {RPCResult::Type::NUM, "height", "block height when transaction entered pool"},
        {RPCResult::Type::NUM, "descendantcount", "number of in-mempool descendant transactions (including this one)"},
        {RPCResult::Type::NUM, "descendantsize", "virtual transaction size of in-mempool descendants (including this one)"},
        {RPCResult::Type::NUM, "ancestorcount", "number of in-mempool ancestor transactions (including this one)"},
        {RPCResult::Type::NUM, "ancestorsize", "virtual transaction size of in-mempool ancestors (including this one)"},
        {RPCResult::Type::NUM, "chunkweight",
         "sigops-adjusted weight (as defined in BIP 141 and modified by '-bytespersigop') of this transaction's chunk"},
        {RPCResult::Type::STR_HEX, "wtxid", "hash of serialized transaction, including witness data"},
        {RPCResult::Type::OBJ, "fees", "",
         {
             fee("base", "transaction fee, denominated in "),
             fee("modified", "transaction fee with fee deltas used for mining priority, denominated in "),
             fee("ancestor", "transaction fees of in-mempool ancestors (including this one) with fee deltas used for "
                             "mining priority, denominated in "),
             fee("descendant", "transaction fees of in-mempool descendants (including this one) with fee deltas used "
                               "for mining priority, denominated in "),
             fee("chunk", "transaction fees of chunk, denominated in "),
         }},
        {RPCResult::Type::ARR, "depends", "unconfirmed transactions used as inputs for this transaction",
         {{RPCResult::Type::STR_HEX, "transactionid", "parent transaction id"}}},
        {RPCResult::Type::ARR, "spentby", "unconfirmed transactions spending outputs from this transaction",
         {{RPCResult::Type::STR_HEX, "transactionid", "child transaction id"}}},
        {RPCResult::Type::BOOL, "bip125-replaceable",
         "Whether this transaction signals BIP125 replaceability or has an unconfirmed ancestor signaling BIP125 "
         "replaceability. (DEPRECATED)\n"},
        {RPCResult::Type::BOOL, "unbroadcast",
         "Whether this transaction is currently unbroadcast (initial broadcast not yet acknowledged by any peers)"},
    };
}

// Fills obj and expects the caller to hold pool.cs: the totals, the chunk, the parents and the
// children are separate queries and describe one state of the pool only if it cannot change
// between them.
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& obj, const CTxMemPoolEntry& entry)
{
    // The ancestor and descendant totals carry count, size and fee together, so they are fetched
    // once and used for both the outer members and the fees object.
    const CTxMemPool::Totals ancestors{pool.AncestorTotals(entry)};
    const CTxMemPool::Totals descendants{pool.DescendantTotals(entry)};
    const CTransaction& tx{entry.GetTx()};
    obj.set_member("vsize", entry.GetTxSize());
    obj.set_member("weight", entry.GetTxWeight());
    obj.set_member("time", entry.GetTime());
    obj.set_member("height", entry.GetHeight());
    obj.set_member("descendantcount", descendants.count);
    obj.set_member("descendantsize", static_cast<uint64_t>(descendants.vsize));
    obj.set_member("ancestorcount", ancestors.count);
    obj.set_member("ancestorsize", static_cast<uint64_t>(ancestors.vsize));
    obj.set_member("wtxid", tx.GetWitnessHash().ToHexString());
    // The chunk's size is reported here and its fee inside the fees object below. Both come from
    // this one value, so a client can divide them to get the feerate of the chunk.
    const FeePerUnit<WeightTag> chunk{pool.ChunkFeeRateOf(entry)};
    obj.set_member("chunkweight", chunk.size);

    UniValue fees{UniValue::VOBJ};
    fees.set_member("base", AmountToJSON(entry.GetFee()));
    // This fee includes the deltas set by prioritisation, while base stays what the transaction
    // really pays. The two are equal when no delta is set.
    fees.set_member("modified", AmountToJSON(entry.GetModifiedFee()));
    fees.set_member("ancestor", AmountToJSON(ancestors.fee));
    fees.set_member("descendant", AmountToJSON(descendants.fee));
    fees.set_member("chunk", AmountToJSON(chunk.fee));
    obj.set_member("fees", std::move(fees));

    // Parents in the order of their hexadecimal text; children as txids compare.
    std::set<std::string> parents;
    for (const CTxIn& txin : tx.vin) {
        // Inputs that spend confirmed outputs have no parent in the pool and are passed over. Two
        // inputs that spend from the same parent give one item, because the set drops the
        // duplicate.
        if (pool.exists(txin.prevout.hash)) parents.insert(txin.prevout.hash.ToHexString());
    }
    UniValue depends{UniValue::VARR};
    for (const std::string& parent : parents) depends.append(parent);
    obj.set_member("depends", std::move(depends));
    UniValue spent_by{UniValue::VARR};
    for (const CTxMemPoolEntry* child : pool.InPoolChildren(entry)) spent_by.append(child->GetTx().GetHash().ToHexString());
    obj.set_member("spentby", std::move(spent_by));

    const RBFTransactionState rbf{IsRBFOptIn(tx, pool)};
    // Undetermined is handled as a transaction that is missing from the pool. An entry looked up
    // under the same lock is not expected to get here, but no guess is reported in its place if it
    // does.
    if (rbf == RBFTransactionState::UNDETERMINED) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Transaction is not in mempool");
    obj.set_member("bip125-replaceable", rbf == RBFTransactionState::REPLACEABLE);
    obj.set_member("unbroadcast", pool.IsUnbroadcast(tx.GetHash()));
}

UniValue MempoolSummaryToJSON(CTxMemPool& pool)
{
    // Held for the whole summary so that the figures belong together: count, size, memory use and
    // fees describe the pool at one moment. Callers do not need to take the lock first.
    MutexLockScope lock{pool.cs};
    const kernel::MemPoolOptions& opts{pool.Options()};
    UniValue obj{UniValue::VOBJ};
    obj.set_member("loaded", pool.WasLoadAttempted());
    obj.set_member("size", static_cast<uint64_t>(pool.size()));
    obj.set_member("bytes", pool.GetTotalTxSize());
    obj.set_member("usage", static_cast<uint64_t>(pool.DynamicMemoryUsage()));
    obj.set_member("total_fee", AmountToJSON(pool.GetTotalFee()));
    obj.set_member("maxmempool", opts.max_pool_bytes);
    const FeeRate pool_min{pool.CurrentMinFeeRate(opts.max_pool_bytes)};
    // A transaction has to meet both limits, so the larger one is reported. When the pool is far
    // from full and its own minimum is zero, this is the relay floor, and mempoolminfee then
    // equals minrelaytxfee.
    const FeeRate min_fee{pool_min < opts.relay_floor_feerate ? opts.relay_floor_feerate : pool_min};
    obj.set_member("mempoolminfee", AmountToJSON(min_fee.FeePerThousand()));
    obj.set_member("minrelaytxfee", AmountToJSON(opts.relay_floor_feerate.FeePerThousand()));
    obj.set_member("incrementalrelayfee", AmountToJSON(opts.incremental_feerate.FeePerThousand()));
    obj.set_member("unbroadcastcount", static_cast<uint64_t>(pool.CopyUnbroadcastSet().size()));
    // A fixed answer that does not depend on any option; the help marks the field as deprecated.
    obj.set_member("fullrbf", true);
    obj.set_member("permitbaremultisig", opts.allow_bare_multisig);
    // An option without a value is shown as zero, so a reader of the reply cannot tell it from a
    // limit that was set to zero.
    obj.set_member("maxdatacarriersize", static_cast<uint64_t>(opts.datacarrier_max_bytes.value_or(0)));
    obj.set_member("limitclustercount", static_cast<uint64_t>(opts.pool_limits.cluster_count_max));
    obj.set_member("limitclustersize", opts.pool_limits.cluster_vbytes_max);
    obj.set_member("optimal", pool.IsOrderingOptimal());
    return obj;
}

UniValue MempoolListingToJSON(const CTxMemPool& pool, bool verbose, bool with_sequence)
{
    // Refused before the lock is taken. The verbose reply is an object keyed by txid, where a
    // sequence member would stand among the transactions.
    if (verbose && with_sequence) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Verbose results cannot contain mempool sequence values.");
    }
    MutexLockScope lock{pool.cs};
    // The pointers lead into the pool, so the lock must last until the final entry has been
    // written. The pool's sorted order is kept in both forms of the reply.
    const std::vector<const CTxMemPoolEntry*> entries{pool.AllEntriesSorted()};
    if (verbose) {
        UniValue objects{UniValue::VOBJ};
        // The number of entries is known, so the space is reserved once and a large pool does not
        // make the object grow step by step.
        objects.reserve_values(entries.size());
        for (const CTxMemPoolEntry* entry : entries) {
            objects.append_member(entry->GetTx().GetHash().ToHexString(), EntryObject(pool, *entry));
        }
        return objects;
    }
    UniValue txids{UniValue::VARR};
    txids.reserve_values(entries.size());
    for (const CTxMemPoolEntry* entry : entries) txids.append(entry->GetTx().GetHash().ToHexString());
    if (!with_sequence) return txids;
    UniValue obj{UniValue::VOBJ};
    obj.set_member("txids", std::move(txids));
    // Read under the same lock as the list, so the number belongs to exactly this set of
    // transactions. A client can then apply later pool events by their sequence numbers without
    // missing or repeating one.
    obj.set_member("mempool_sequence", pool.GetSequence());
    return obj;
}

void AppendMempoolRPCCommands(CRPCTable& table)
{
    // The table is given pointers to these objects, so the array is static and lives as long as
    // the program. The first value of each row is the command's category.
    static const CRPCCommand commands[]{
        {"rawtransactions", &sendrawtransaction},
        {"rawtransactions", &getprivatebroadcastinfo},
        {"rawtransactions", &abortprivatebroadcast},
        {"rawtransactions", &testmempoolaccept},
        {"blockchain", &getmempoolancestors},
        {"blockchain", &getmempooldescendants},
        {"blockchain", &getmempoolentry},
        {"blockchain", &getmempoolcluster},
        {"blockchain", &gettxspendingprevout},
        {"blockchain", &getmempoolinfo},
        {"hidden", &getmempoolfeeratediagram},
        {"blockchain", &getrawmempool},
        {"blockchain", &importmempool},
        {"blockchain", &savemempool},
        {"hidden", &getorphantxs},
        {"rawtransactions", &submitpackage},
    };
    // The name comes from the command object itself, so it is not typed again here and cannot
    // differ from the one in the help.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
