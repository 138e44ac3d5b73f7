/*
 * Looks up, decodes, creates, combines and signs raw transactions, decodes scripts, and registers
 * these commands together with the PSBT ones. Each command is a function returning an RPCHelpMan,
 * which holds the documentation and the handler side by side. A handler parses its arguments,
 * fetches what it needs from the node context, and reports failure by throwing a JSON error
 * object. Transactions come in as hex through ParseHexTransaction and leave through
 * TransactionToHex or as JSON. cs_main is held in short scopes around block index, chain and coin
 * access, while block and undo files are read here without it. Handlers keep no state between
 * calls.
 */
#include <rpc/rawtransaction.h>

#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <core_io.h>
#include <hash.h>
#include <index/txindex.h>
#include <key.h>
#include <key_io.h>
#include <node/blockstorage.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_psbt.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/shared_docs.h>
#include <rpc/transaction_result_docs.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/script_template.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <txmempool.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <tinyformat/tinyformat.h>
#include <util/sync.h>
#include <validation.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

// Writes the transaction's own members first and then what is known about its block. There are
// four outcomes: a null block_hash adds nothing, a hash missing from the index adds only
// blockhash, a block off the active chain adds zero confirmations, and a block on it adds
// confirmations and times.
void TxToJSON(const CTransaction& tx, const uint256& block_hash, UniValue& entry, Chainstate& active_chainstate,
              const CTxUndo* txundo, TxVerbosity verbosity)
{
    // A lower verbosity would be a mistake in the calling code, not in a user's request.
    // CHECK_NONFATAL turns it into an exception, so the one call fails and the node keeps running.
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);
    // Runs before cs_main is taken, so formatting a large transaction does not hold up other
    // threads. It gets a null block hash because the block members are written below.
    TxToUniv(tx, uint256{}, entry, /*include_hex=*/true, txundo, verbosity);
    // A null hash means that no block is known, as for a transaction found in the mempool; the
    // entry is then complete and the lock is not needed.
    if (block_hash.IsNull()) return;

    // Held to the end of the function, so that the membership test and the height used for the
    // confirmations refer to the same active chain.
    MutexLockScope lock{cs_main};
    entry.set_member("blockhash", block_hash.ToHexString());
    const CBlockIndex* index{active_chainstate.m_blockman.LookupBlockIndex(block_hash)};
    if (!index) return;
    if (active_chainstate.m_chain.Includes(index)) {
        // The block itself counts as the first confirmation: with the tip at height 100, a block
        // at 98 gives 1 + 100 - 98 = 3, and the tip gives 1.
        entry.set_member("confirmations", 1 + active_chainstate.m_chain.Height() - index->nHeight);
        entry.set_member("time", int64_t{index->GetBlockTime()});
        entry.set_member("blocktime", int64_t{index->GetBlockTime()});
    } else {
        // A known block outside the active chain gets an explicit 0 and no times. This differs
        // from a block missing from the index, where confirmations is absent altogether.
        entry.set_member("confirmations", 0);
    }
}

namespace {

const std::string UNIX_EPOCH_TIME{"UNIX epoch time"};

// For arguments that accept more than one JSON type, such as a verbosity given as a number or
// boolean, or outputs given as an array or object. With the general type check off, the code that
// parses the argument has to reject wrong types itself.
RPCArgOptions NoTypeCheck()
{
    RPCArgOptions options;
    options.no_type_check = true;
    return options;
}

// Marked noreturn so that the compiler knows control does not continue past a call. Callers can
// rely on it too: what follows a failed decode may assume a decoded transaction.
[[noreturn]] void RaiseDecodeError(const std::string& message)
{
    throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, message);
}

/** A transaction in its witness form only, as the signing commands take it. */
CMutableTransaction DecodeWitnessTransaction(const UniValue& hex, const std::string& failure)
{
    CMutableTransaction tx;
    // get_str raises its own type error for a value that is not a string, before any decoding.
    // Only the witness form is tried because a transaction without inputs is ambiguous: its input
    // count of zero looks like the marker that opens the witness form. This is why the callers'
    // messages ask for at least one input.
    if (!ParseHexTransaction(tx, hex.get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
        RaiseDecodeError(failure);
    }
    return tx;
}

/** The undo record of tx in the block of block_index (never for a coinbase),
 *  or nothing when tx is not in it. */
std::optional<CTxUndo> ReadTransactionUndo(const node::BlockManager& blockman, const CBlockIndex& block_index,
                                           const CTransaction& tx)
{
    CBlockUndo block_undo;
    // The undo record holds the spent coins of the block's transactions by position and without
    // their ids. The block has to be read as well, to find the position of tx.
    if (!blockman.ReadBlockUndo(block_undo, block_index)) {
        throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Undo data expected but can't be read. This could be due to disk "
                                                     "corruption or a conflict with a pruning event.");
    }
    CBlock block;
    if (const auto read{blockman.ReadCheckedBlock(block, block_index)}; !read) {
        // Separates a block that was read but is damaged (-20, with the reader's own message) from
        // one that could not be read (-32603), which may simply have been pruned in the meantime.
        if (read.error().damaged) throw MakeRPCErrorObject(RPC_DATABASE_ERROR, read.error().message);
        throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Block data expected but can't be read. This could be due to disk "
                                                     "corruption or a conflict with a pruning event.");
    }
    // Starts at 1 because the coinbase spends no coins and has no undo entry. The undo list is
    // therefore shifted by one: the entry for vtx[3] is vtxundo[2].
    for (size_t k = 1; k < block.vtx.size(); ++k) {
        // The witness hash covers the signatures too, so a match means the very same transaction
        // and not just one with the same txid.
        if (block.vtx[k]->GetWitnessHash() == tx.GetWitnessHash()) {
            // An undo list shorter than the block yields nothing instead of a read past its end.
            // The caller then passes a null pointer on and prints the transaction without undo
            // data.
            if (k - 1 < block_undo.vtxundo.size()) return block_undo.vtxundo[k - 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The order of the tests matters: a given block rules out the other explanations, and whether the
// index is synced says something only when there is an index. The messages end without a full stop
// because the caller appends a sentence that begins with one.
std::string NotFoundMessage(bool given_block, bool have_index, bool index_synced)
{
    if (given_block) return "No such transaction found in the provided block";
    if (!have_index) {
        return "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction "
               "queries";
    }
    if (!index_synced) return "No such mempool transaction. Blockchain transactions are still in the process of being indexed";
    return "No such mempool or blockchain transaction";
}

RPCHelpMan getrawtransaction()
{
    // The members that depend on the block come first, followed by those shared with the other
    // commands that show a transaction. All but hex are optional here, since a mempool transaction
    // has no block and in_active_chain needs an explicit block hash.
    std::vector<RPCResult> verbose_one{
        {RPCResult::Type::BOOL, "in_active_chain", /*optional=*/true,
         "Whether specified block is in the active chain or not (only present with explicit \"blockhash\" argument)"},
        {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "the block hash"},
        {RPCResult::Type::NUM, "confirmations", /*optional=*/true, "The confirmations"},
        {RPCResult::Type::NUM_TIMESTAMP, "blocktime", /*optional=*/true, "The block time expressed in " + UNIX_EPOCH_TIME},
        {RPCResult::Type::NUM, "time", /*optional=*/true, "Same as \"blocktime\""},
        {RPCResult::Type::STR_HEX, "hex", "The serialized, hex-encoded data for 'txid'"},
    };
    for (RPCResult& doc : TransactionResultDocs("The transaction id (same as provided)", false)) {
        verbose_one.push_back(std::move(doc));
    }
    return RPCHelpMan{
        "getrawtransaction",
        "By default, this call only returns a transaction if it is in the mempool. If -txindex is enabled\n"
        "and no blockhash argument is passed, it will return the transaction if it is in the mempool or any block.\n"
        "If a blockhash argument is passed, it will return the transaction if\n"
        "the specified block is available and the transaction is in that block.\n\n"
        "Hint: Use gettransaction for wallet transactions.\n\n"
        "If verbosity is 0 or omitted, returns the serialized transaction as a hex-encoded string.\n"
        "If verbosity is 1, returns a JSON Object with information about the transaction.\n"
        "If verbosity is 2, returns a JSON Object with information about the transaction, including fee and prevout "
        "information.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{0},
             "0 for hex-encoded data, 1 for a JSON object, and 2 for JSON object with fee and prevout", NoTypeCheck()},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE,
             "The block in which to look for the transaction"},
        },
        {
            RPCResult{"if verbosity is not set or set to 0", RPCResult::Type::STR, "data",
                      "The serialized transaction as a hex-encoded string for 'txid'"},
            RPCResult{"if verbosity is set to 1", RPCResult::Type::OBJ, "", "", verbose_one},
            RPCResult{"for verbosity = 2",
                      RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::ELLIPSIS, "", "Same output as verbosity = 1"},
                          {RPCResult::Type::NUM, "fee", /*optional=*/true,
                           "transaction fee in " + CURRENCY_UNIT + ", omitted if block undo data is not available"},
                          {RPCResult::Type::ARR,
                           "vin",
                           "",
                           {
                               {RPCResult::Type::OBJ,
                                "",
                                "utxo being spent",
                                {
                                    {RPCResult::Type::ELLIPSIS, "", "Same output as verbosity = 1"},
                                    {RPCResult::Type::OBJ,
                                     "prevout",
                                     /*optional=*/true,
                                     "The previous output, omitted if block undo data is not available",
                                     {
                                         {RPCResult::Type::BOOL, "generated", "Coinbase or not"},
                                         {RPCResult::Type::NUM, "height", "The height of the prevout"},
                                         {RPCResult::Type::AMOUNT, "value", "The value in " + CURRENCY_UNIT},
                                         {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDocs()},
                                     }},
                                }},
                           }},
                      }},
        },
        RPCExamples{CliExampleLine("getrawtransaction", "\"mytxid\"") +
                    CliExampleLine("getrawtransaction", "\"mytxid\" 1") +
                    RpcCurlExampleLine("getrawtransaction", "\"mytxid\", 1") +
                    CliExampleLine("getrawtransaction", "\"mytxid\" 0 \"myblockhash\"") +
                    CliExampleLine("getrawtransaction", "\"mytxid\" 1 \"myblockhash\"") +
                    CliExampleLine("getrawtransaction", "\"mytxid\" 2 \"myblockhash\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            // The text is read in display order and wrapped as a Txid, so that the type system
            // keeps it apart from a witness hash in the lookups below.
            const Txid txid{Txid::FromUint256(ParseHashValue(self.ArgValue<const UniValue&>(0), "parameter 1"))};
            // The genesis block holds a single transaction, so its merkle root equals that
            // transaction's id. Comparing with the root recognises the genesis coinbase without
            // hashing it, and gives a specific message instead of "not found".
            if (txid.ToUint256() == chainman.GetParams().GenesisBlock().hashMerkleRoot) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         "The genesis block coinbase is not considered an ordinary transaction and "
                                         "cannot be retrieved");
            }
            // Null gives 0, and false and true give 0 and 1. Other integers pass through without a
            // range test, so the code below compares with <= 0 and >= 2: -1 acts like 0, and 5
            // acts like 2.
            const int verbosity{ParseVerbosityArg(self.ArgValue<const UniValue&>(1), 0, /*allow_bool=*/true)};

            // From here on a null given_block means that no block was named. A hash that was given
            // but is not in the index raises -5, so it cannot be mistaken for an omitted argument
            // and widen the search.
            const CBlockIndex* given_block{nullptr};
            if (const UniValue& hash_value{request.params.at_index(2)}; !hash_value.is_null()) {
                // The lock covers just the index lookup. The pointer is used after it is released,
                // and the entry's status flags, which can change, are read under a new lock
                // further down.
                MutexLockScope lock{cs_main};
                given_block = chainman.m_blockman.LookupBlockIndex(ParseHashValue(hash_value, "parameter 3"));
                if (!given_block) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block hash not found");
            }

            const bool have_index{g_txindex != nullptr};
            // Only the lookup without a block reports on the index through this flag. The initial
            // value is harmless for a named block, because NotFoundMessage then answers before
            // looking at it.
            bool index_synced{true};
            // Filled in by the lookup. If it is still null afterwards, the transaction was found
            // outside a block, and TxToJSON leaves out the block members.
            uint256 block_hash;
            auto found{given_block ? node::LookupTransaction(given_block, node.mempool.get(), txid, block_hash,
                                                             chainman.m_blockman)
                                   : node::LookupTransactionAtTip(node.mempool.get(), txid, block_hash,
                                                                  chainman.m_blockman, index_synced)};
            // The lookup can fail in two ways: an error result means that something could not be
            // read and becomes -20, while a successful result with a null transaction means that
            // it was not found, which is handled below.
            if (!found) throw MakeRPCErrorObject(RPC_DATABASE_ERROR, found.error());
            const CTransactionRef tx{std::move(*found)};
            if (!tx) {
                // A missing transaction in a named block may only mean that the block's data is
                // not stored. That case gets its own error (-1), since saying that the transaction
                // is not in the block would claim too much. cs_main guards the status flags.
                if (given_block) {
                    MutexLockScope lock{cs_main};
                    if (!(given_block->nStatus & BLOCK_HAVE_DATA)) {
                        throw MakeRPCErrorObject(RPC_MISC_ERROR, "Block not available");
                    }
                }
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         NotFoundMessage(given_block != nullptr, have_index, index_synced) +
                                             ". Use gettransaction for wallet transactions.");
            }
            // The hex reply needs neither the block index nor undo data, so it leaves before any
            // of that work. Negative verbosities end here too.
            if (verbosity <= 0) return TransactionToHex(*tx);

            UniValue result{UniValue::VOBJ};
            const CBlockIndex* block_index{given_block};
            {
                MutexLockScope lock{cs_main};
                // Shown only when the caller named a block. Without one the member is absent, as
                // its description says.
                if (given_block) result.set_member("in_active_chain", chainman.ActiveChain().Includes(given_block));
                // Without a named block, the one reported by the lookup is used. The pointer can
                // remain null, for instance for a mempool transaction, so the test for undo data
                // checks it.
                if (!block_index) block_index = chainman.m_blockman.LookupBlockIndex(block_hash);
            }
            Chainstate& active{chainman.GetActiveChainstate()};
            bool have_undo{false};
            // Fee and previous outputs come from undo data, so they need verbosity 2 or more, a
            // block, and a transaction that is not a coinbase, which spends nothing. When a
            // condition fails the reply falls back to less detail; it does not become an error.
            if (verbosity >= 2 && !tx->IsCoinBase() && block_index) {
                MutexLockScope lock{cs_main};
                // Block data alone is not enough: a side-branch block or one
                // fetched on request may have no undo data.
                have_undo = (block_index->nStatus & BLOCK_HAVE_MASK) == BLOCK_HAVE_MASK;
            }
            // Reached at verbosity 1, and at higher ones for mempool transactions, coinbases and
            // blocks lacking data or undo data. The reply then has no fee or prevout members,
            // which are documented as optional.
            if (!have_undo) {
                TxToJSON(*tx, block_hash, result, active);
                return result;
            }
            // The flags have promised both files, so a failed read is now an error and no longer a
            // reason to fall back. It runs without cs_main, as reading a whole block from disk
            // would stall other threads; pruning can therefore step in between, which the error
            // text mentions.
            const std::optional<CTxUndo> txundo{ReadTransactionUndo(chainman.m_blockman, *block_index, *tx)};
            // The pointer refers into the local optional, which outlives the call. It is null when
            // the block held no matching undo entry, and TxToJSON then works without the spent
            // coins.
            TxToJSON(*tx, block_hash, result, active, txundo ? &*txundo : nullptr, TxVerbosity::SHOW_PREVOUTS);
            return result;
        },
    };
}

RPCHelpMan decoderawtransaction()
{
    return RPCHelpMan{
        "decoderawtransaction",
        "Return a JSON object representing the serialized, hex-encoded transaction.",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction hex string"},
            {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"},
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", TransactionResultDocs("The transaction id", false)},
        RPCExamples{CliExampleLine("decoderawtransaction", "\"hexstring\"") +
                    RpcCurlExampleLine("decoderawtransaction", "\"hexstring\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Read from the raw parameters because null must stay distinct from both booleans.
            // Null allows both decodings, true allows only the witness form, and false allows only
            // the form without witness, so at least one is tried in every case.
            const UniValue& iswitness{request.params.at_index(1)};
            const bool try_witness{iswitness.is_null() || iswitness.as_bool()};
            const bool try_no_witness{iswitness.is_null() || !iswitness.as_bool()};
            CMutableTransaction mtx;
            if (!ParseHexTransaction(mtx, self.ArgValue<std::string_view>(0), try_no_witness, try_witness)) {
                RaiseDecodeError("TX decode failed");
            }
            UniValue result{UniValue::VOBJ};
            // A decoded transaction is not looked up anywhere, so the block hash is null. The hex
            // is left out because the caller has just supplied it. mtx is moved from here and must
            // not be used afterwards.
            TxToUniv(CTransaction{std::move(mtx)}, uint256{}, result, /*include_hex=*/false);
            return result;
        },
    };
}

// OP_SUCCESSx opcodes that the known-opcode test lets through (they are at or below 0xb9).
bool HasSuccessOpcode(const CScript& script)
{
    // NextOp moves pc past the opcode and the data it pushes, so a byte inside pushed data is not
    // mistaken for an opcode.
    CScript::const_iterator pc{script.begin()};
    opcodetype op;
    while (pc < script.end()) {
        // A push that runs past the end of the script stops the scan with false. That does not
        // make the script acceptable by itself: MayWrapInP2SH also demands HasOnlyKnownOps.
        if (!script.NextOp(pc, op)) return false;
        // OP_CHECKSIGADD is tested by name because it is a defined tapscript opcode and not one of
        // the OP_SUCCESSx range, yet it has no meaning in a P2SH or version 0 witness script
        // either.
        if (op == OP_CHECKSIGADD || IsSuccessOpcode(op)) return true;
    }
    return false;
}

/** Whether script may be wrapped in P2SH: a standard kind that is no wrapper
 *  itself, valid and spendable, and free of tapscript-only opcodes. */
bool MayWrapInP2SH(const CScript& script, ScriptTemplate kind)
{
    // P2SH does not nest, and Taproot rules do not apply to a version 1 program inside P2SH, so
    // wrapping those would not give what the script suggests. Version 0 witness programs are
    // absent from the list on purpose: they reach the default, since P2SH-wrapped segwit is an
    // ordinary output form.
    switch (kind) {
    case ScriptTemplate::ANCHOR:
    case ScriptTemplate::SCRIPTHASH:
    case ScriptTemplate::NULL_DATA:
    case ScriptTemplate::WITNESS_V1_TAPROOT:
    case ScriptTemplate::WITNESS_UNKNOWN:
        return false;
    default:
        break;
    }
    // The emptiness test must come first, as script[0] would otherwise read beyond an empty
    // script. A leading OP_RETURN or a size above MAX_SCRIPT_SIZE makes a script impossible to run
    // successfully, and coins sent to its address would be lost.
    const bool spendable{(script.empty() || script[0] != OP_RETURN) && script.size() <= MAX_SCRIPT_SIZE};
    return script.HasOnlyKnownOps() && spendable && !HasSuccessOpcode(script);
}

/** The witness output script wrapping script, or nothing when it must not be wrapped. */
std::optional<CScript> WitnessWrapping(const CScript& script, ScriptTemplate kind,
                                       const std::vector<std::vector<uint8_t>>& solutions, FlatSigningProvider& provider)
{
    // Sorts out what may be wrapped; the form of the wrapping is chosen afterwards. For bare keys
    // and multisig the keys are visible and are checked, because version 0 witness scripts are
    // expected to use compressed keys.
    switch (kind) {
    case ScriptTemplate::PUBKEY:
    case ScriptTemplate::MULTISIG:
        for (const auto& solution : solutions) {
            // For multisig the solutions hold the counts as well as the keys: a 2-of-3 script
            // gives {2}, key, key, key, {3}. Entries of one byte are these counts and would fail
            // the key test.
            if (solution.size() == 1) continue; // the multisig counts
            // Accepts 33 bytes starting with 2 or 3, the compressed form. One 65-byte key among
            // several is enough to refuse the whole script.
            if (solution.size() != CPubKey::COMPRESSED_SIZE || (solution[0] != 2 && solution[0] != 3)) {
                return std::nullopt;
            }
        }
        break;
    // No key can be checked here: a pubkey hash does not reveal whether its key is compressed, and
    // a nonstandard script has no recognised key positions.
    case ScriptTemplate::NONSTANDARD:
    case ScriptTemplate::PUBKEYHASH:
        break;
    // Covers the kinds that are witness programs already, which are not wrapped a second time.
    // decodescript then still shows p2sh but no segwit object.
    default:
        return std::nullopt;
    }
    // A single key needs no script of its own: the output commits to the key's hash and the
    // signature check is implied by the program. solutions[0] is the key, verified as compressed
    // above.
    if (kind == ScriptTemplate::PUBKEY) {
        return ScriptForDestination(WitnessV0KeyHash{CPubKey{solutions[0]}});
    }
    // The 20-byte hash in the script is the same hash that a witness key program carries, so it is
    // reused without knowing the key.
    if (kind == ScriptTemplate::PUBKEYHASH) {
        return ScriptForDestination(WitnessV0KeyHash{Blob160{solutions[0]}});
    }
    // Multisig and nonstandard scripts become a script-hash program, which hides the script behind
    // its hash. Recording the script in provider lets the caller's descriptor show the contents.
    // The two key branches above add nothing to provider.
    provider.scripts.emplace(ScriptIdFromScript(script), script);
    return ScriptForDestination(WitnessV0ScriptHash{WitnessScriptHashOf(script)});
}

RPCHelpMan decodescript()
{
    return RPCHelpMan{
        "decodescript",
        "Decode a hex-encoded script.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hex-encoded script"},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::STR, "asm", "Disassembly of the script"},
                {RPCResult::Type::STR, "desc", "Inferred descriptor for the script"},
                {RPCResult::Type::STR, "type", "The output type (e.g. " + ListOutputScriptTypes() + ")"},
                {RPCResult::Type::STR, "address", /*optional=*/true,
                 "The Quendal address (only if a well-defined address exists)"},
                {RPCResult::Type::STR, "p2sh", /*optional=*/true,
                 "address of P2SH script wrapping this redeem script (not returned for types that should not be "
                 "wrapped)"},
                {RPCResult::Type::OBJ,
                 "segwit",
                 /*optional=*/true,
                 "Result of a witness output script wrapping this redeem script (not returned for types that should "
                 "not be wrapped)",
                 {
                     {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
                     {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                     {RPCResult::Type::STR, "type",
                      "The type of the output script (e.g. witness_v0_keyhash or witness_v0_scripthash)"},
                     {RPCResult::Type::STR, "address", /*optional=*/true,
                      "The Quendal address (only if a well-defined address exists)"},
                     {RPCResult::Type::STR, "desc", "Inferred descriptor for the script"},
                     {RPCResult::Type::STR, "p2sh-segwit",
                      "address of the P2SH script wrapping this witness redeem script"},
                 }},
            }},
        RPCExamples{CliExampleLine("decodescript", "\"hexstring\"") +
                    RpcCurlExampleLine("decodescript", "\"hexstring\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            const UniValue& hex{self.ArgValue<const UniValue&>(0)};
            CScript script;
            // An empty string is a valid request for the empty script. It has to bypass
            // ParseHexValue, which answers empty text with -8.
            if (hex.is_str() && !hex.get_str().empty()) {
                const std::vector<unsigned char> bytes{ParseHexValue(hex, "argument")};
                script = CScript(bytes.begin(), bytes.end());
            }
            UniValue result{UniValue::VOBJ};
            ScriptToJSONObject(script, result, /*include_hex=*/false, /*include_address=*/true);

            std::vector<std::vector<uint8_t>> solutions;
            // The match also fills solutions with the keys, hashes or counts found in the script;
            // WitnessWrapping depends on their layout for the kind returned here.
            const ScriptTemplate kind{MatchScriptTemplate(script, solutions)};
            // The reply grows in stages: the script's own description is complete at this point,
            // p2sh is added if wrapping is allowed, and segwit if a witness form exists too. Each
            // early return leaves a valid, shorter reply.
            if (!MayWrapInP2SH(script, kind)) return result;
            result.set_member("p2sh", FormatAddress(ScriptHash{ScriptIdFromScript(script)}));

            // WitnessWrapping writes to this provider and ScriptToJSONObject reads from it, so the
            // wrapping has to come before the description. Without the recorded script, the
            // descriptor could not look behind the hash.
            FlatSigningProvider provider;
            const std::optional<CScript> witness_script{WitnessWrapping(script, kind, solutions, provider)};
            if (!witness_script) return result;
            UniValue segwit{UniValue::VOBJ};
            ScriptToJSONObject(*witness_script, segwit, /*include_hex=*/true, /*include_address=*/true, &provider);
            // Hashes the witness output script and not the script that was passed in, so this
            // address differs from the p2sh member above although both are P2SH addresses.
            segwit.set_member("p2sh-segwit", FormatAddress(ScriptHash{ScriptIdFromScript(*witness_script)}));
            result.set_member("segwit", std::move(segwit));
            return result;
        },
    };
}

} // namespace

// createrawtransaction reads these by position: inputs 0, outputs 1, locktime 2, replaceable 3,
// version 4. Reordering the list would silently shift the values its handler picks up. The outputs
// entry has its type check turned off because a plain object is accepted in place of the array.
std::vector<RPCArg> RawTransactionArgDocs()
{
    return {
        {"inputs",
         RPCArg::Type::ARR,
         RPCArg::Optional::REQUIRED,
         "The inputs",
         {
             {"",
              RPCArg::Type::OBJ,
              RPCArg::Optional::OMITTABLE,
              "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                  {"sequence", RPCArg::Type::NUM,
                   RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                   "The sequence number"},
              }},
         }},
        {"outputs",
         RPCArg::Type::ARR,
         RPCArg::Optional::REQUIRED,
         "The outputs specified as key-value pairs.\n"
         "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
         "At least one output of either type must be specified.\n"
         "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
         "                             accepted as second parameter.",
         {
             {"",
              RPCArg::Type::OBJ_USER_KEYS,
              RPCArg::Optional::OMITTABLE,
              "",
              {
                  {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::REQUIRED,
                   "A key-value pair. The key (string) is the quendal address, the value (float or string) is the "
                   "amount in " +
                       CURRENCY_UNIT},
              }},
             {"",
              RPCArg::Type::OBJ,
              RPCArg::Optional::OMITTABLE,
              "",
              {
                  {"data", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED,
                   "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of "
                   "an OP_RETURN output"},
              }},
         },
         NoTypeCheck()},
        {"locktime", RPCArg::Type::NUM, RPCArg::Default{0}, "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
         "Marks this transaction as BIP125-replaceable.\n"
         "Allows this transaction to be replaced by a transaction with higher fees. If provided, it is an error if "
         "explicit sequence numbers are incompatible."},
        {"version", RPCArg::Type::NUM, RPCArg::Default{2}, "Transaction version"},
    };
}

namespace {

RPCHelpMan createrawtransaction()
{
    return RPCHelpMan{
        "createrawtransaction",
        "Create a transaction spending the given inputs and creating new outputs.\n"
        "Outputs can be addresses or data.\n"
        "Returns hex-encoded raw transaction.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        RawTransactionArgDocs(),
        RPCResult{RPCResult::Type::STR_HEX, "transaction", "hex string of the transaction"},
        RPCExamples{CliExampleLine("createrawtransaction", R"("[{\"txid\":\"myid\",\"vout\":0}]" "[{\"address\":0.01}]")") +
                    CliExampleLine("createrawtransaction",
                                   R"("[{\"txid\":\"myid\",\"vout\":0}]" "[{\"data\":\"00010203\"}]")") +
                    RpcCurlExampleLine("createrawtransaction",
                                       R"([{"txid":"myid","vout":0}], [{"address":0.01}])") +
                    RpcCurlExampleLine("createrawtransaction",
                                       R"([{"txid":"myid","vout":0}], [{"data":"00010203"}])")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Taken from the raw parameters, so that an omitted value reaches BuildRawTransaction
            // as nothing and an explicit true as true. The distinction matters because explicit
            // sequence numbers that conflict are an error only when the argument was provided.
            const UniValue& replaceable_value{request.params.at_index(3)};
            const std::optional<bool> replaceable{replaceable_value.is_null() ? std::nullopt
                                                                              : std::optional{replaceable_value.as_bool()}};
            const CMutableTransaction tx{BuildRawTransaction(self.ArgValue<const UniValue&>(0),
                                                             self.ArgValue<const UniValue&>(1),
                                                             self.ArgValue<const UniValue&>(2), replaceable,
                                                             self.ArgValue<uint32_t>(4))};
            // Inputs come out unsigned; the hex is meant to be passed on to a signing command.
            return TransactionToHex(CTransaction{tx});
        },
    };
}

/** The coins of the inputs of tx from the pool over the active chain's
 *  coins, cached in a view with no backend once filled. */
void FetchInputCoins(const node::NodeContext& node, const CMutableTransaction& tx, CCoinsViewCache& cache,
                     CCoinsView& empty_view)
{
    const CTxMemPool& mempool{EnsureNodeMempool(node)};
    ChainstateManager& chainman{EnsureNodeChainman(node)};
    // cs_main is taken before the pool's lock. Code holding both must keep this order, or two
    // threads could each wait for the lock the other one has. Both stay held while coins are
    // copied, so the pool and the chain are seen in one consistent state.
    MutexLockScope lock{cs_main};
    MutexLockScope pool_lock{mempool.cs};
    CCoinsViewMemPool pool_view{&chainman.GetActiveChainstate().CoinsTip(), mempool};
    cache.SetBackend(pool_view);
    // The result is dropped because the call is made for its side effect: looking a coin up
    // through the cache stores it there.
    for (const CTxIn& txin : tx.vin) (void)cache.AccessCoinRef(txin.prevout);
    // pool_view dies when this function returns, and the locks are released with it, so the cache
    // must not keep pointing at it. Later lookups are answered from what was cached, or find
    // nothing in empty_view, which must live as long as the cache.
    cache.SetBackend(empty_view);
}

RPCHelpMan combinerawtransaction()
{
    return RPCHelpMan{
        "combinerawtransaction",
        "Combine multiple partially signed transactions into one transaction.\n"
        "The combined transaction may be another partially signed transaction or a \n"
        "fully signed transaction.",
        {
            {"txs",
             RPCArg::Type::ARR,
             RPCArg::Optional::REQUIRED,
             "The hex strings of partially signed transactions",
             {
                 {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A hex-encoded raw transaction"},
             }},
        },
        RPCResult{RPCResult::Type::STR, "", "The hex-encoded raw transaction with signature(s)"},
        RPCExamples{CliExampleLine("combinerawtransaction", R"('["myhex1", "myhex2", "myhex3"]')")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txs{self.ArgValue<const UniValue&>(0)};
            std::vector<CMutableTransaction> copies;
            // The index in the error message counts from 0, so "tx 1" is the second string of the
            // array. The first string that fails to decode ends the command.
            for (size_t i = 0; i < txs.element_count(); ++i) {
                copies.push_back(DecodeWitnessTransaction(
                    txs.at_index(i),
                    strprintf("TX decode failed for tx %d. Make sure the tx has at least one input.", i)));
            }
            if (copies.empty()) RaiseDecodeError("Missing transactions");
            // The first transaction is the base of the result: its version, outputs, lock time and
            // sequences are kept, and the others contribute signature data only. The emptiness
            // test above has to precede front().
            CMutableTransaction merged{copies.front()};

            CCoinsView empty_view;
            CCoinsViewCache cache{&empty_view};
            // Matching signatures to keys needs the script and amount of each spent output, and
            // these are not part of the transactions given. They are fetched once, up front, so
            // the loop below runs without locks.
            FetchInputCoins(EnsureAnyNodeContext(request.context), merged, cache, empty_view);

            for (unsigned int i = 0; i < merged.vin.size(); ++i) {
                const Coin& coin{cache.AccessCoinRef(merged.vin[i].prevout)};
                // An outpoint that was not found gives an empty coin, which counts as spent. This
                // one test therefore covers both unknown and already spent inputs.
                if (coin.IsSpent()) {
                    throw MakeRPCErrorObject(RPC_VERIFY_ERROR, "Input not found or already spent");
                }
                SignatureData sigdata;
                for (const CMutableTransaction& copy : copies) {
                    // Collects what each copy knows about this input; copies with fewer inputs
                    // have nothing to offer. For a 2-of-3 input signed by one key in the first
                    // copy and by another in the second, sigdata ends up with both signatures,
                    // enough for a complete input.
                    if (copy.vin.size() > i) sigdata.Merge(ExtractSignatureData(copy, i, coin.out));
                }
                (void)ProduceInputSignature(DUMMY_SIGNING_PROVIDER,
                                            MutableTransactionSignatureCreator{merged, i, coin.out.nValue, SIGHASH_ALL},
                                            coin.out.scriptPubKey, sigdata);
                // The dummy provider has no keys, so the step above creates no new signatures and
                // just arranges the collected ones into a script and witness. Its result is
                // ignored because a partly signed input is an acceptable outcome; whatever was
                // assembled is stored here.
                ApplySignatureData(merged.vin[i], sigdata);
            }
            return TransactionToHex(CTransaction{merged});
        },
    };
}

RPCHelpMan signrawtransactionwithkey()
{
    return RPCHelpMan{
        "signrawtransactionwithkey",
        "Sign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second argument is an array of base58-encoded private\n"
        "keys that will be the only keys used to sign the transaction.\n"
        "The third optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain.\n",
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The transaction hex string"},
            {"privkeys",
             RPCArg::Type::ARR,
             RPCArg::Optional::REQUIRED,
             "The base58-encoded private keys for signing",
             {
                 {"privatekey", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "private key in base58-encoding"},
             }},
            {"prevtxs",
             RPCArg::Type::ARR,
             RPCArg::Optional::OMITTABLE,
             "The previous dependent transaction outputs",
             {
                 {"",
                  RPCArg::Type::OBJ,
                  RPCArg::Optional::OMITTABLE,
                  "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                      {"scriptPubKey", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "output script"},
                      {"redeemScript", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE,
                       "(required for P2SH) redeem script"},
                      {"witnessScript", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE,
                       "(required for P2WSH or P2SH-P2WSH) witness script"},
                      {"amount", RPCArg::Type::AMOUNT, RPCArg::Optional::OMITTABLE,
                       "(required for Segwit inputs) the amount spent"},
                  }},
             }},
            {"sighashtype", RPCArg::Type::STR, RPCArg::DefaultText{"DEFAULT for Taproot, ALL otherwise"},
             "The signature hash type. Must be one of:\n"
             "       \"DEFAULT\"\n"
             "       \"ALL\"\n"
             "       \"NONE\"\n"
             "       \"SINGLE\"\n"
             "       \"ALL|ANYONECANPAY\"\n"
             "       \"NONE|ANYONECANPAY\"\n"
             "       \"SINGLE|ANYONECANPAY\"\n"},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR_HEX, "hex", "The hex-encoded raw transaction with signature(s)"},
                      {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                      {RPCResult::Type::ARR,
                       "errors",
                       /*optional=*/true,
                       "Script verification errors (if there are any)",
                       {
                           {RPCResult::Type::OBJ,
                            "",
                            "",
                            {
                                {RPCResult::Type::STR_HEX, "txid", "The hash of the referenced, previous transaction"},
                                {RPCResult::Type::NUM, "vout", "The index of the output to spent and used as input"},
                                {RPCResult::Type::ARR,
                                 "witness",
                                 "",
                                 {
                                     {RPCResult::Type::STR_HEX, "witness", ""},
                                 }},
                                {RPCResult::Type::STR_HEX, "scriptSig", "The hex-encoded signature script"},
                                {RPCResult::Type::NUM, "sequence", "Script sequence number"},
                                {RPCResult::Type::STR, "error", "Verification or signing error related to the input"},
                            }},
                       }},
                  }},
        ExamplesOf("signrawtransactionwithkey", R"("myhex" "[\"key1\",\"key2\"]")"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            CMutableTransaction mtx{DecodeWitnessTransaction(
                self.ArgValue<const UniValue&>(0), "TX decode failed. Make sure the tx has at least one input.")};

            // Starts empty and receives just the keys from the request, so no key from a wallet
            // can take part in the signing.
            FlatSigningProvider keystore;
            for (const UniValue& text : self.ArgValue<const UniValue&>(1).as_array().element_values()) {
                const CKey key{ParseWifKey(text.get_str())};
                // One bad key rejects the whole request with -5, before coins are looked up or
                // anything is signed.
                if (!key.IsValid()) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
                const CPubKey pubkey{key.DerivePubKey()};
                // Both maps use the hash of the public key, so a script that shows only this hash
                // leads to the public key and to the private key. The compressed and uncompressed
                // forms of a key have different hashes and count as two keys. Repeating a key
                // changes nothing, as emplace keeps the existing entry.
                const CKeyID id{pubkey.GetID()};
                keystore.pubkeys.emplace(id, pubkey);
                keystore.keys.emplace(id, key);
            }

            std::map<COutPoint, Coin> coins;
            // The map tells the lookup which outputs are wanted, so it has to be filled with empty
            // coins first. Inputs that spend the same output collapse into one entry.
            for (const CTxIn& txin : mtx.vin) coins.emplace(txin.prevout, Coin{});
            node::LookupCoins(EnsureAnyNodeContext(request.context), coins);
            // Comes after the node's own lookup, so that outputs the node does not know can be
            // supplied by the caller. It receives the keystore as well because prevtxs may carry
            // redeem and witness scripts, which signing needs next to the keys.
            ParsePrevoutsArg(request.params.at_index(2), &keystore, coins);

            UniValue result{UniValue::VOBJ};
            // Signs mtx in place and fills result. An input left unsigned or failing verification
            // is described in the reply's complete and errors members, so callers must read
            // complete and not take a reply without an error as fully signed.
            SignTransactionFromArgs(mtx, keystore, coins, request.params.at_index(3), result);
            return result;
        },
    };
}

} // namespace

void AppendRawTransactionCommands(CRPCTable& table)
{
    // Static because the table is handed the address of each entry; a plain local array would be
    // gone once this function returns. The entries hold the functions that build the help objects,
    // including those of the PSBT commands declared in another header.
    static const CRPCCommand commands[]{
        {"rawtransactions", &getrawtransaction},
        {"rawtransactions", &createrawtransaction},
        {"rawtransactions", &decoderawtransaction},
        {"rawtransactions", &decodescript},
        {"rawtransactions", &combinerawtransaction},
        {"rawtransactions", &signrawtransactionwithkey},
        {"rawtransactions", &decodepsbt},
        {"rawtransactions", &combinepsbt},
        {"rawtransactions", &finalizepsbt},
        {"rawtransactions", &createpsbt},
        {"rawtransactions", &converttopsbt},
        {"rawtransactions", &utxoupdatepsbt},
        {"rawtransactions", &descriptorprocesspsbt},
        {"rawtransactions", &joinpsbts},
        {"rawtransactions", &analyzepsbt},
    };
    // The loop variable must be a reference: with a copy, every registration would store the
    // address of a temporary loop variable and not that of the array element.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
