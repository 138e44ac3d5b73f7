// The UTXO set queries: one output (gettxout) and the whole set's statistics.

#include <rpc/blockchain.h>
#include <rpc/blockchain_internal.h>

#include <chain.h>
#include <coins.h>
#include <core_io.h>
#include <index/coinstatsindex.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <tinyformat/tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>

#include <optional>
#include <string>

using kernel::CCoinsStats;
using kernel::CoinStatsHashType;

// Answers from the coinstats index if it is requested, exists and can supply the hash type;
// otherwise it walks the view. The index can answer for an earlier block, while the walk describes
// only the view's own best block. A null pindex stands for that best block. An empty result means
// no figures could be obtained, which gettxoutsetinfo turns into an RPC error.
std::optional<CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman, CoinStatsHashType hash_type,
                                        const std::function<void()>& interruption_point, const CBlockIndex* pindex,
                                        bool index_requested)
{
    // The serialized hash is always computed by walking the set.
    if (hash_type != CoinStatsHashType::SerializedHash && index_requested && g_coin_stats_index) {
        if (pindex) return g_coin_stats_index->StatsForBlock(*pindex);
        const CBlockIndex* best;
        {
            // The lock covers only the lookup and is released before the index is queried, so
            // other users of cs_main don't wait for that read.
            MutexLockScope lock{cs_main};
            // The block comes from the view rather than from the chain tip, so the index answers
            // for the state the view holds even if the tip has since moved on.
            best = CHECK_NONFATAL(blockman.LookupBlockIndex(view->GetBestBlock()));
        }
        return g_coin_stats_index->StatsForBlock(*best);
    }
    if (pindex) {
        MutexLockScope lock{cs_main};
        // A walk can't go back in time. Asking it for any block but the view's best raises an
        // internal error, where otherwise the figures would be returned for the wrong block.
        CHECK_NONFATAL(view->GetBestBlock() == pindex->GetBlockHash());
    }
    return kernel::ComputeUTXOStats(hash_type, view, blockman, interruption_point);
}

namespace {

// The four fields are running totals, so the sum covers the chain up to the block of these stats.
// Subtracting the parent's sum leaves one block's share.
CAmount Unspendables(const CCoinsStats& stats)
{
    return stats.total_unspendables_genesis_block + stats.total_unspendables_bip30 + stats.total_unspendables_scripts +
           stats.total_unspendables_unclaimed_rewards;
}

//! The low 64 bits of a - b, as an amount.
CAmount Difference(const arith_uint256& a, const arith_uint256& b) { return static_cast<CAmount>((a - b).GetLow64()); }

//! The index's cumulative figures and what the block itself added.
void AddIndexedBlockInfo(UniValue& ret, const CCoinsStats& stats, const CCoinsStats& prev)
{
    // Cumulative up to this block, unlike the members of block_info, which are differences against
    // prev.
    ret.set_member("total_unspendable_amount", AmountToJSON(Unspendables(stats)));
    UniValue block_info{UniValue::VOBJ};
    // If the running total was 500 at the parent and is 530 here, this block spent 30. The totals
    // are 256 bits wide, so they are subtracted at full width and only the difference is narrowed
    // to an amount.
    block_info.set_member("prevout_spent",
                          AmountToJSON(Difference(stats.total_prevout_spent_amount, prev.total_prevout_spent_amount)));
    block_info.set_member("coinbase", AmountToJSON(Difference(stats.total_coinbase_amount, prev.total_coinbase_amount)));
    block_info.set_member("new_outputs_ex_coinbase",
                          AmountToJSON(Difference(stats.total_new_outputs_ex_coinbase_amount,
                                                  prev.total_new_outputs_ex_coinbase_amount)));
    // Equals the sum of the four entries in unspendables below, since both are built from the same
    // fields. A new category has to be added to Unspendables and to that list to keep them in
    // step.
    block_info.set_member("unspendable", AmountToJSON(Unspendables(stats) - Unspendables(prev)));
    UniValue unspendables{UniValue::VOBJ};
    // These running totals are used as plain amounts, so they are subtracted directly without
    // going through Difference.
    unspendables.set_member("genesis_block", AmountToJSON(stats.total_unspendables_genesis_block -
                                                          prev.total_unspendables_genesis_block));
    unspendables.set_member("bip30", AmountToJSON(stats.total_unspendables_bip30 - prev.total_unspendables_bip30));
    unspendables.set_member("scripts", AmountToJSON(stats.total_unspendables_scripts - prev.total_unspendables_scripts));
    unspendables.set_member("unclaimed_rewards", AmountToJSON(stats.total_unspendables_unclaimed_rewards -
                                                              prev.total_unspendables_unclaimed_rewards));
    // Attached only once it is complete, because the local object must not be relied on after the
    // move.
    block_info.set_member("unspendables", std::move(unspendables));
    ret.set_member("block_info", std::move(block_info));
}

// The match is exact and case-sensitive, and any other text raises an invalid-parameter error
// quoting the input. gettxoutsetinfo calls this first, so a bad name is refused before the costly
// flush and scan.
CoinStatsHashType ParseHashType(std::string_view hash_type_input)
{
    if (hash_type_input == "hash_serialized_3") return CoinStatsHashType::SerializedHash;
    if (hash_type_input == "muhash") return CoinStatsHashType::MuHash;
    if (hash_type_input == "none") return CoinStatsHashType::None;
    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, strprintf("'%s' is not a valid hash_type", hash_type_input));
}

/** The outpoint's coin: through the pool (which hides outputs it spends and
 *  adds its own) or in the coins cache alone. A node still without a pool
 *  answers from the coins cache. */
std::optional<Coin> LookupCoin(const node::NodeContext& node, Chainstate& chainstate, const COutPoint& outpoint,
                               bool include_mempool)
{
    CCoinsViewCache& coins_tip{chainstate.CoinsTip()};
    // On this path unconfirmed transactions have no effect: an output that only a pool transaction
    // spends is still returned, and one that only a pool transaction creates isn't found.
    if (!include_mempool || !node.mempool) return coins_tip.GetCoin(outpoint);
    const CTxMemPool& mempool{*node.mempool};
    // Held over both the spent check and the lookup, so the pool can't change between them.
    // gettxout already holds cs_main at this point, which makes the order cs_main, then
    // mempool.cs; code taking them the other way round could deadlock with it.
    MutexLockScope pool_lock{mempool.cs};
    // Tested before the view is asked, so an output spent by a pool transaction counts as gone
    // even though the coins cache may still hold it.
    if (mempool.IsOutpointSpent(outpoint)) return std::nullopt;
    const CCoinsViewMemPool view{&coins_tip, mempool};
    return view.GetCoin(outpoint);
}

} // namespace

// Writes the cached coins to the database so that a reader of CoinsDB() sees them; otherwise
// changes held only in memory would be missing from the statistics. wipe_cache=false asks for the
// cache to be kept, so later lookups needn't start cold. A failed flush is raised as a database
// error.
void FlushCoinsForReading(Chainstate& chainstate)
{
    const util::Result<void> flushed{chainstate.ForceFlushStateToDisk(/*wipe_cache=*/false)};
    if (!flushed) throw MakeRPCErrorObject(RPC_DATABASE_ERROR, util::ResultErrorText(flushed).source_text);
}

// Finds one coin and describes it relative to the current tip. The handler holds cs_main from
// before the lookup until it returns, so the coin, the best block and the confirmation count all
// belong to the same chain state.
RPCHelpMan gettxout()
{
    return RPCHelpMan{
        "gettxout",
        "Returns details about an unspent transaction output.\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The transaction id"},
            {"n", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "vout number"},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to include the mempool. Note that an unspent output that is spent in the mempool won't appear."},
        },
        {
            RPCResult{"If the UTXO was not found", RPCResult::Type::JSON_NULL, "", ""},
            RPCResult{"Otherwise", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                          {RPCResult::Type::NUM, "confirmations", "The number of confirmations"},
                          {RPCResult::Type::AMOUNT, "value", "The transaction value in " + CURRENCY_UNIT},
                          {RPCResult::Type::OBJ, "scriptPubKey", "",
                           {
                               {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
                               {RPCResult::Type::STR, "desc", "Inferred descriptor for the output"},
                               {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                               {RPCResult::Type::STR, "type", "The type, eg pubkeyhash"},
                               {RPCResult::Type::STR, "address", /*optional=*/true,
                                "The Quendal address (only if a well-defined address exists)"},
                           }},
                          {RPCResult::Type::BOOL, "coinbase", "Coinbase or not"},
                      }},
        },
        RPCExamples{"\nGet unspent transactions\n" + CliExampleLine("listunspent", "") + "\nView the details\n" +
                    CliExampleLine("gettxout", "\"txid\" 1") + "\nAs a JSON-RPC call\n" +
                    RpcCurlExampleLine("gettxout", "\"txid\", 1")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            MutexLockScope lock{cs_main};
            const Txid txid{Txid::FromUint256(ParseHashValue(self.ArgValue<const UniValue&>(0), "txid"))};
            const COutPoint outpoint{txid, self.ArgValue<uint32_t>(1)};
            const bool include_mempool{self.ArgValue<bool>(2)};

            Chainstate& chainstate{chainman.CurrentChainstate()};
            const std::optional<Coin> coin{LookupCoin(node, chainstate, outpoint, include_mempool)};
            // The reply is null rather than an error, and it is the same for an output that was
            // spent and one that never existed.
            if (!coin) return UniValue{};

            // Taken from the same coins cache that served the lookup, so the coin's height and the
            // tip's height can be compared.
            const CBlockIndex* pindex{
                CHECK_NONFATAL(chainman.m_blockman.LookupBlockIndex(chainstate.CoinsTip().GetBestBlock()))};
            UniValue ret{UniValue::VOBJ};
            ret.set_member("bestblock", pindex->GetBlockHash().ToHexString());
            // A pool coin carries the marker MEMPOOL_HEIGHT, which isn't a real height and must be
            // caught before the subtraction. Otherwise the coin's own block counts as one
            // confirmation: with the tip at 100, a coin from 98 has 100 - 98 + 1 = 3 and a coin
            // from 100 has 1. Widening both heights to signed 64 bits keeps the arithmetic signed.
            const int64_t confirmations{coin->nHeight == MEMPOOL_HEIGHT
                                            ? 0
                                            : int64_t{pindex->nHeight} - int64_t{coin->nHeight} + 1};
            ret.set_member("confirmations", confirmations);
            ret.set_member("value", AmountToJSON(coin->out.nValue));
            UniValue script{UniValue::VOBJ};
            ScriptToJSONObject(coin->out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
            ret.set_member("scriptPubKey", std::move(script));
            // The cast makes the JSON value a boolean rather than a number.
            ret.set_member("coinbase", static_cast<bool>(coin->fCoinBase));
            return ret;
        },
    };
}

// Checks the arguments, flushes the coins, makes sure the index has reached the needed block and
// then calls GetUTXOStats. The reply has two shapes: a walk adds transactions and disk_size, while
// the index adds total_unspendable_amount and block_info, which takes a second query for the
// parent block.
RPCHelpMan gettxoutsetinfo()
{
    return RPCHelpMan{
        "gettxoutsetinfo",
        "Returns statistics about the unspent transaction output set.\n"
        "Note this call may take some time if you are not using coinstatsindex.\n",
        {
            {"hash_type", RPCArg::Type::STR, RPCArg::Default{"hash_serialized_3"},
             "Which UTXO set hash should be calculated. Options: 'hash_serialized_3' (the legacy algorithm), "
             "'muhash', 'none'."},
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::DefaultText{"the current best block"},
             "The block hash or height of the target height (only available with coinstatsindex).",
             HashOrHeightOptions()},
            {"use_index", RPCArg::Type::BOOL, RPCArg::Default{true}, "Use coinstatsindex, if available."},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM, "height", "The block height (index) of the returned statistics"},
                {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at which these statistics are calculated"},
                {RPCResult::Type::NUM, "txouts", "The number of unspent transaction outputs"},
                {RPCResult::Type::NUM, "bogosize", "Database-independent, meaningless metric indicating the UTXO set size"},
                {RPCResult::Type::STR_HEX, "hash_serialized_3", /*optional=*/true,
                 "The serialized hash (only present if 'hash_serialized_3' hash_type is chosen)"},
                {RPCResult::Type::STR_HEX, "muhash", /*optional=*/true,
                 "The serialized hash (only present if 'muhash' hash_type is chosen)"},
                {RPCResult::Type::NUM, "transactions", /*optional=*/true,
                 "The number of transactions with unspent outputs (not available when coinstatsindex is used)"},
                {RPCResult::Type::NUM, "disk_size", /*optional=*/true,
                 "The estimated size of the chainstate on disk (not available when coinstatsindex is used)"},
                {RPCResult::Type::AMOUNT, "total_amount", "The total amount of coins in the UTXO set"},
                {RPCResult::Type::AMOUNT, "total_unspendable_amount", /*optional=*/true,
                 "The total amount of coins permanently excluded from the UTXO set (only available if coinstatsindex "
                 "is used)"},
                {RPCResult::Type::OBJ, "block_info", /*optional=*/true,
                 "Info on amounts in the block at this block height (only available if coinstatsindex is used)",
                 {
                     {RPCResult::Type::AMOUNT, "prevout_spent", "Total amount of all prevouts spent in this block"},
                     {RPCResult::Type::AMOUNT, "coinbase", "Coinbase subsidy amount of this block"},
                     {RPCResult::Type::AMOUNT, "new_outputs_ex_coinbase", "Total amount of new outputs created by this block"},
                     {RPCResult::Type::AMOUNT, "unspendable", "Total amount of unspendable outputs created in this block"},
                     {RPCResult::Type::OBJ, "unspendables", "Detailed view of the unspendable categories",
                      {
                          {RPCResult::Type::AMOUNT, "genesis_block", "The unspendable amount of the Genesis block subsidy"},
                          {RPCResult::Type::AMOUNT, "bip30", "Transactions overridden by duplicates (no longer possible with BIP30)"},
                          {RPCResult::Type::AMOUNT, "scripts", "Amounts sent to scripts that are unspendable (for example OP_RETURN outputs)"},
                          {RPCResult::Type::AMOUNT, "unclaimed_rewards", "Fee rewards that miners did not claim in their coinbase transaction"},
                      }},
                 }},
            }},
        RPCExamples{CliExampleLine("gettxoutsetinfo", "") + CliExampleLine("gettxoutsetinfo", R"("none")") +
                    CliExampleLine("gettxoutsetinfo", R"("none" 1000)") +
                    CliExampleLine("gettxoutsetinfo",
                                   R"("none" '"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09"')") +
                    CliNamedExampleLine("gettxoutsetinfo", {{"hash_type", "muhash"}, {"use_index", false}}) +
                    RpcCurlExampleLine("gettxoutsetinfo", "") + RpcCurlExampleLine("gettxoutsetinfo", R"("none")") +
                    RpcCurlExampleLine("gettxoutsetinfo", R"("none", 1000)") +
                    RpcCurlExampleLine("gettxoutsetinfo",
                                       R"("none", "00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09")") +
                    RpcCurlNamedExampleLine("gettxoutsetinfo", {{"hash_type", "muhash"}, {"use_index", false}})},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const CoinStatsHashType hash_type{ParseHashType(self.ArgValue<std::string_view>(0))};
            const bool use_index{self.ArgValue<bool>(2)};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            Chainstate& chainstate{chainman.GetActiveChainstate()};
            // Must precede the statistics, because GetUTXOStats is given the database view and not
            // the cache. It matters for index queries too: with no block requested, the best block
            // of that view decides which block the index reports.
            FlushCoinsForReading(chainstate);

            CCoinsView* coins_view;
            node::BlockManager* blockman;
            {
                // Held only while the two pointers are fetched. Keeping cs_main through a walk of
                // the whole set would stall everything else that needs it.
                MutexLockScope lock{cs_main};
                coins_view = &chainstate.CoinsDB();
                blockman = &chainstate.m_blockman;
            }
            // Stays null when no block is named, which GetUTXOStats takes to mean the view's best
            // block.
            const CBlockIndex* requested{nullptr};
            if (const UniValue& hash_or_height{request.params.at_index(1)}; !hash_or_height.is_null()) {
                // The coins database holds a single state, so a chosen block can come only from
                // the index. This check and the next two mirror the condition for the index branch
                // in GetUTXOStats. Without them, a request for an older block would reach the walk
                // and fail there with an internal error instead of a clear message.
                if (!g_coin_stats_index) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Querying specific block heights requires coinstatsindex");
                }
                if (hash_type == CoinStatsHashType::SerializedHash) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "hash_serialized_3 hash type cannot be queried for a specific block");
                }
                if (!use_index) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "Cannot set use_index to false when querying for a specific block");
                }
                requested = ParseHashOrHeight(hash_or_height, chainman);
            }
            // The order of the tests matters: the pointer is checked before it is used, and the
            // wait is skipped when the index isn't wanted. A false return isn't final, because an
            // index that lags behind the tip may already hold the requested block.
            if (use_index && g_coin_stats_index && !g_coin_stats_index->BlockUntilSyncedToCurrentChain()) {
                const IndexSyncSummary summary{g_coin_stats_index->GetIndexSummary()};
                // Without a requested block the index answers for the tip;
                // hash_serialized_3 is always counted from the coins instead.
                int height{-1};
                // For hash_serialized_3 the height stays at -1, so a lagging index doesn't block a
                // request that won't use it.
                if (hash_type != CoinStatsHashType::SerializedHash) {
                    MutexLockScope lock{cs_main};
                    height = requested ? requested->nHeight : chainstate.m_chain.Height();
                }
                // An index synced to height 800 serves block 700 at once but refuses block 900, or
                // the tip if that is higher than 800.
                if (height > summary.best_block_height) {
                    throw MakeRPCErrorObject(RPC_INTERNAL_ERROR,
                                             strprintf("Unable to get data because coinstatsindex is still syncing. "
                                                       "Current height: %d",
                                                       summary.best_block_height));
                }
            }

            // The checks above ensure that requested is non-null only if the index branch will be
            // taken, so the walk runs only for the view's best block.
            const std::optional<CCoinsStats> stats{
                GetUTXOStats(coins_view, *blockman, hash_type, node.rpc_interrupt_check, requested, use_index)};
            if (!stats) throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set");

            UniValue ret{UniValue::VOBJ};
            ret.set_member("height", int64_t{stats->height});
            ret.set_member("bestblock", stats->block_hash.ToHexString());
            ret.set_member("txouts", stats->output_count);
            ret.set_member("bogosize", stats->bogo_size);
            // Both algorithms leave their result in utxo_hash, so the key name is what tells the
            // caller which one was used. With 'none' neither key is written.
            if (hash_type == CoinStatsHashType::SerializedHash) {
                ret.set_member("hash_serialized_3", stats->utxo_hash.ToHexString());
            } else if (hash_type == CoinStatsHashType::MuHash) {
                ret.set_member("muhash", stats->utxo_hash.ToHexString());
            }
            // The amount is optional; an empty one raises an internal error here instead of being
            // dereferenced on the next line.
            CHECK_NONFATAL(stats->total_amount.has_value());
            ret.set_member("total_amount", AmountToJSON(*stats->total_amount));
            // Tests where the figures came from and not use_index, because hash_serialized_3, or a
            // node without the index, is answered by a walk even when use_index is true.
            if (!stats->from_index) {
                ret.set_member("transactions", stats->transaction_count);
                ret.set_member("disk_size", stats->disk_size);
                return ret;
            }
            // Genesis has no parent, so at height 0 these empty stats are subtracted and
            // block_info shows the totals themselves.
            CCoinsStats prev_stats{};
            if (stats->height > 0) {
                const CBlockIndex* entry;
                {
                    MutexLockScope lock{cs_main};
                    // Looked up by the hash in the stats rather than through the tip, which may
                    // have moved on since the figures were read.
                    entry = CHECK_NONFATAL(blockman->LookupBlockIndex(stats->block_hash));
                }
                // The parent's running totals are what turns cumulative figures into one block's
                // share. A height above 0 means pprev is set; a null here would be taken as the
                // best block, and the differences would be meaningless. The walk couldn't supply
                // the parent, but reaching this point means the index answered the first query
                // with the same hash type and use_index.
                const std::optional<CCoinsStats> prev{GetUTXOStats(coins_view, *blockman, hash_type,
                                                                   node.rpc_interrupt_check, entry->pprev, use_index)};
                if (!prev) throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
                prev_stats = *prev;
            }
            AddIndexedBlockInfo(ret, *stats, prev_stats);
            return ret;
        },
    };
}
