/*
 * Answers a query for the outputs that pay to, and the inputs that spend from, a set of scripts in
 * chosen blocks and, on request, in the mempool. Block hashes are first resolved to active-chain
 * entries under cs_main; then the descriptors are expanded into one script set, and the blocks are
 * read from storage in rising height. Mempool entries are walked last, with both cs_main and the
 * pool lock held. Matches from both walks are appended to one JSON array, so the order of the
 * walks is the order of the result.
 */
#include <chain.h>
#include <coins.h>
#include <core_io.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/blockchain_internal.h>
#include <rpc/blockchain_scan.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/scan_objects.h>
#include <rpc/server_util.h>
#include <rpc/shared_docs.h>
#include <rpc/util.h>
#include <script/signingprovider.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Orders by height alone, so a set treats two entries of equal height as the same one. That works
// because BlocksArg admits just active-chain blocks under a single lock, where a height names one
// block; with stale blocks admitted, the set would silently drop one of two at the same height.
struct HeightOrder {
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const { return a->nHeight < b->nHeight; }
};
using BlockSet = std::set<const CBlockIndex*, HeightOrder>;

// Both kinds of event take their script object from here, which keeps prevout_spk and output_spk
// in the same shape.
UniValue ScriptObject(const CScript& script)
{
    UniValue object{UniValue::VOBJ};
    ScriptToJSONObject(script, object, /*include_hex=*/true, /*include_address=*/true);
    return object;
}

void AddBlock(UniValue& event, const CBlockIndex* block)
{
    // Null stands for an unconfirmed transaction: both keys are then left out rather than set to
    // null, as the help text says.
    if (!block) return;
    event.set_member("blockhash", block->GetBlockHash().ToHexString());
    event.set_member("height", block->nHeight);
}

// The caller must pass as spent the output that input vin of tx consumes. The transaction itself
// carries just the outpoint, not the amount or script, so that output has to be looked up in undo
// data, in the coins or in a mempool parent.
UniValue MakeSpendActivity(const CTransaction& tx, uint32_t vin, const CTxOut& spent, const CBlockIndex* block)
{
    UniValue event{UniValue::VOBJ};
    event.set_member("type", "spend");
    event.set_member("amount", AmountToJSON(spent.nValue));
    AddBlock(event, block);
    event.set_member("spend_txid", tx.GetHash().ToHexString());
    event.set_member("spend_vin", uint64_t{vin});
    event.set_member("prevout_txid", tx.vin[vin].prevout.hash.ToHexString());
    event.set_member("prevout_vout", uint64_t{tx.vin[vin].prevout.n});
    event.set_member("prevout_spk", ScriptObject(spent.scriptPubKey));
    return event;
}

// Needs no lookup, unlike a spend, because amount and script are in the transaction itself. The
// index must be below tx.vout.size(), which the loop in AddReceives ensures.
UniValue MakeReceiveActivity(const CTransaction& tx, uint32_t vout, const CBlockIndex* block)
{
    UniValue event{UniValue::VOBJ};
    event.set_member("type", "receive");
    event.set_member("amount", AmountToJSON(tx.vout[vout].nValue));
    AddBlock(event, block);
    event.set_member("txid", tx.GetHash().ToHexString());
    event.set_member("vout", uint64_t{vout});
    event.set_member("output_spk", ScriptObject(tx.vout[vout].scriptPubKey));
    return event;
}

// Appends one event per matching output, so a transaction that pays the same script twice gives
// two events that differ in vout. Coinbase outputs count as receives too.
void AddReceives(UniValue& activity, const CTransaction& tx, const ScriptSet& scripts,
                 const CBlockIndex* block)
{
    for (uint32_t k = 0; k < tx.vout.size(); ++k) {
        if (scripts.contains(tx.vout[k].scriptPubKey)) activity.append(MakeReceiveActivity(tx, k, block));
    }
}

// Resolves all hashes before a block is read, so one bad hash fails the call early. An empty array
// gives an empty set, which leaves the mempool as the one place to search.
BlockSet BlocksArg(ChainstateManager& chainman, const UniValue& hashes)
{
    BlockSet blocks;
    // One lock over the whole loop makes each membership check refer to the same active chain. If
    // it were taken per hash, a reorganization in between could admit blocks of two branches.
    MutexLockScope lock{cs_main};
    for (const UniValue& hash_value : hashes.as_array().element_values()) {
        const uint256 hash{ParseHashValue(hash_value, "blockhash")};
        const CBlockIndex* block{chainman.m_blockman.LookupBlockIndex(hash)};
        if (!block) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
        // Comparing with the entry at the same height tells a main-chain block from a stale one.
        // When the chain is now shorter than that height, the lookup gives null, which differs
        // from block as well.
        if (chainman.ActiveChain()[block->nHeight] != block) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Block is not in main chain");
        }
        // A hash given twice is kept once, so its events are not repeated.
        blocks.insert(block);
    }
    return blocks;
}

// Events follow the order of the block's transactions, and within one transaction the spends come
// before the receives. A transaction that spends from a watched script and returns change to it
// shows up as both.
void AddBlockActivity(UniValue& activity, const node::BlockManager& blockman, const CBlockIndex& block_index,
                      const ScriptSet& scripts)
{
    // The block and its undo data are both required. When either is unavailable, the read raises
    // an error and the whole call fails, rather than returning a list without the spends.
    const CBlock block{ReadBlockForRPC(blockman, block_index)};
    const CBlockUndo block_undo{ReadBlockUndoForRPC(blockman, block_index)};
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        // A coinbase input spends no earlier output, so there is nothing to look up. The test also
        // covers the genesis block, whose undo data is empty.
        if (!tx.IsCoinBase()) {
            // The undo data has no record for the coinbase.
            const CTxUndo& tx_undo{block_undo.vtxundo.at(i - 1)};
            // The undo records run parallel to the inputs: for input 1 of block.vtx[3], the spent
            // output is vtxundo[2].vprevout[1]. If the undo data were shorter than the block, at()
            // would throw instead of reading past the end.
            for (uint32_t j = 0; j < tx.vin.size(); ++j) {
                const CTxOut& spent{tx_undo.vprevout.at(j).out};
                if (scripts.contains(spent.scriptPubKey)) activity.append(MakeSpendActivity(tx, j, spent, &block_index));
            }
        }
        AddReceives(activity, tx, scripts, &block_index);
    }
}

void AddMempoolActivity(UniValue& activity, Chainstate& chainstate, const CTxMemPool& mempool,
                        const ScriptSet& scripts)
{
    // Both locks stay held for the whole walk so that coins and pool entries describe the same
    // moment. Otherwise a parent could leave the pool after its output had been looked for in vain
    // among the coins.
    MutexLockScope lock{cs_main};
    MutexLockScope pool_lock{mempool.cs};
    // A scratch cache: lookups fill it, never the chain state's own cache.
    CCoinsViewCache view{&chainstate.CoinsTip()};
    for (const CTxMemPoolEntry* entry : mempool.AllEntriesSorted()) {
        const CTransaction& tx{entry->GetTx()};
        for (uint32_t j = 0; j < tx.vin.size(); ++j) {
            const COutPoint& prevout{tx.vin[j].prevout};
            CTxOut spent;
            // The coins of the active chain are asked first. An output made by another unconfirmed
            // transaction is not among them: if A and B are both in the pool and B spends A's
            // output 0, the fallback reads it from A's vout[0].
            if (const std::optional<Coin> coin{view.GetCoin(prevout)}) {
                spent = coin->out;
            } else {
                // An output unknown to the coins has to come from a pool transaction, so a missing
                // parent is raised as an internal error and not skipped.
                const CTransactionRef parent{CHECK_NONFATAL(mempool.get(prevout.hash))};
                // The index is checked here because operator[] on the vector does not check it.
                if (prevout.n >= parent->vout.size()) throw std::runtime_error("Invalid output index");
                spent = parent->vout[prevout.n];
            }
            if (scripts.contains(spent.scriptPubKey)) activity.append(MakeSpendActivity(tx, j, spent, nullptr));
        }
        AddReceives(activity, tx, scripts, nullptr);
    }
}

} // namespace

RPCHelpMan getdescriptoractivity()
{
    RPCArgOptions scan_objects_options;
    scan_objects_options.oneline_description = "[scanobjects,...]";
    const std::string example_blocks{"'[\"000000000000000000001347062c12fded7c528943c8ce133987e2e2f5a840ee\"]'"};
    const std::string example_objects{"'[\"addr(" + g_example_addresses.front() + ")\"]'"};
    return RPCHelpMan{
        "getdescriptoractivity",
        "Get spend and receive activity associated with a set of descriptors for a set of blocks. This command pairs "
        "well with the `relevant_blocks` output of `scanblocks()`.\n"
        "This call may take several minutes. If you encounter timeouts, try specifying no RPC timeout "
        "(quendal-cli -rpcclienttimeout=0)",
        {
            {"blockhashes",
             RPCArg::Type::ARR,
             RPCArg::Optional::REQUIRED,
             "The list of blockhashes to examine for activity. Order doesn't matter. Must be along main chain or an "
             "error is thrown.\n",
             {{"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A valid blockhash"}}},
            {"scanobjects",
             RPCArg::Type::ARR,
             RPCArg::Optional::REQUIRED,
             "The list of descriptors (scan objects) to examine for activity. Every scan object is either a string "
             "descriptor or an object:",
             {
                 {"descriptor", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "An output descriptor"},
                 g_scan_object_arg,
             },
             scan_objects_options},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true}, "Whether to include unconfirmed activity"},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::ARR,
                 "activity",
                 /*optional=*/false,
                 "events",
                 {
                     {RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::STR, "type", "always 'spend'"},
                          {RPCResult::Type::AMOUNT, "amount",
                           "The total amount in " + CURRENCY_UNIT + " of the spent output"},
                          {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true,
                           "The blockhash this spend appears in (omitted if unconfirmed)"},
                          {RPCResult::Type::NUM, "height", /*optional=*/true,
                           "Height of the spend (omitted if unconfirmed)"},
                          {RPCResult::Type::STR_HEX, "spend_txid", "The txid of the spending transaction"},
                          {RPCResult::Type::NUM, "spend_vin", "The input index of the spend"},
                          {RPCResult::Type::STR_HEX, "prevout_txid", "The txid of the prevout"},
                          {RPCResult::Type::NUM, "prevout_vout", "The vout of the prevout"},
                          {RPCResult::Type::OBJ, "prevout_spk", "", ScriptPubKeyResultDocs()},
                      }},
                     {RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::STR, "type", "always 'receive'"},
                          {RPCResult::Type::AMOUNT, "amount",
                           "The total amount in " + CURRENCY_UNIT + " of the new output"},
                          {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true,
                           "The block that this receive is in (omitted if unconfirmed)"},
                          {RPCResult::Type::NUM, "height", /*optional=*/true,
                           "The height of the receive (omitted if unconfirmed)"},
                          {RPCResult::Type::STR_HEX, "txid", "The txid of the receiving transaction"},
                          {RPCResult::Type::NUM, "vout", "The vout of the receiving output"},
                          {RPCResult::Type::OBJ, "output_spk", "", ScriptPubKeyResultDocs()},
                      }},
                 },
                 /*no_type_check=*/true},
            }},
        RPCExamples{CliExampleLine("getdescriptoractivity", example_blocks + " " + example_objects)},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            // Comes before the descriptor expansion, so a wrong hash is reported without first
            // deriving scripts.
            const BlockSet blocks{BlocksArg(chainman, self.ArgValue<const UniValue&>(0))};

            // All scan objects feed one set, so overlapping descriptors do not double an event; in
            // turn, an event does not tell which descriptor it matched.
            ScriptSet scripts;
            for (const UniValue& scan_object : self.ArgValue<const UniValue&>(1).as_array().element_values()) {
                // The expansion needs a provider to work with, but nothing is read from it here,
                // so each scan object gets its own and drops it.
                FlatSigningProvider provider;
                for (CScript& script :
                     ExpandScanObject(scan_object, provider, /*add_private_keys=*/false, node.rpc_interrupt_check)) {
                    scripts.insert(std::move(script));
                }
            }

            Chainstate& chainstate{chainman.GetActiveChainstate()};
            UniValue activity{UniValue::VARR};
            // The lock of BlocksArg is released by now: main-chain membership holds as of that
            // check, not as of this read.
            for (const CBlockIndex* block : blocks) AddBlockActivity(activity, chainstate.m_blockman, *block, scripts);

            if (self.ArgValue<bool>(2)) AddMempoolActivity(activity, chainstate, EnsureNodeMempool(node), scripts);

            UniValue result{UniValue::VOBJ};
            result.set_member("activity", std::move(activity));
            return result;
        },
    };
}
