/*
 * Searches the block filter index for descriptor scripts over a height range, and also returns the
 * stored filter of a single block. A scan fetches filters chunk by chunk, tests each against the
 * whole script set and, if asked, confirms a hit by reading the block. The process runs one scan
 * at a time; its state is kept in atomics, so another call can ask for progress or request an
 * abort while the scan works. cs_main is taken for short lookups and is not held while filters or
 * blocks are read. Both commands first let the index catch up and use the outcome to word a
 * missing-filter error.
 */
#include <rpc/blockchain_scan.h>

#include <blockfilter.h>
#include <chain.h>
#include <index/blockfilterindex.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/blockchain_internal.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/scan_objects.h>
#include <rpc/server_util.h>
#include <rpc/shared_docs.h>
#include <rpc/util.h>
#include <script/signingprovider.h>
#include <tinyformat/tinyformat.h>
#include <undo.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <validation.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Owned through FilterScanReserver: set by the call that wins the reservation and cleared when
// that call ends.
std::atomic<bool> g_filter_scan_running{false};
// Polled by the scan once per chunk, so an abort takes effect at a chunk border and not in the
// middle of one.
std::atomic<bool> g_filter_scan_abort{false};
// Percent of the height range done, from 0 to 100. It is written separately from the height below,
// so a status call may see the two from different chunks.
std::atomic<int> g_filter_scan_progress{0};
// The start height until the first chunk is done, then the last height of the latest finished
// chunk.
std::atomic<int> g_filter_scan_height{0};

//! Heights of one chunk beyond its start; a chunk holds up to 10001 blocks.
constexpr int FILTER_SCAN_CHUNK{10000};

/** Holds the process's one filter scan while it lives. */
class FilterScanReserver
{
public:
    FilterScanReserver() = default;
    // Not copyable, because a copy would clear the running flag a second time, possibly while a
    // later scan holds it.
    FilterScanReserver(const FilterScanReserver&) = delete;
    FilterScanReserver& operator=(const FilterScanReserver&) = delete;

    bool reserve()
    {
        // The exchange reads and sets the flag in one step. Of two calls that arrive together, one
        // sees false and wins, the other sees true and fails; a separate read and write could let
        // both through.
        if (g_filter_scan_running.exchange(true)) return false;
        m_could_reserve = true;
        return true;
    }

    ~FilterScanReserver()
    {
        // Calls that never reserved, such as a status query, also build and destroy a reserver.
        // Without this test they would release the scan of another call. Releasing in the
        // destructor also covers a scan that ends in an exception.
        if (m_could_reserve) g_filter_scan_running = false;
    }

private:
    bool m_could_reserve{false};
};

// Turns an unknown name into an RPC error, so callers go on with a valid type; filter_type is read
// only after the lookup has filled it.
BlockFilterType FilterTypeArg(std::string_view name)
{
    BlockFilterType filter_type;
    if (!BlockFilterTypeFromName(name, filter_type)) {
        throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Unknown filtertype");
    }
    return filter_type;
}

// A known filter type may still have no index on this node, which is a different error from an
// unknown type. The name is passed along just for the message.
BlockFilterIndex& EnsureFilterIndex(BlockFilterType filter_type, std::string_view name)
{
    BlockFilterIndex* index{FindBlockFilterIndex(filter_type)};
    if (!index) {
        throw MakeRPCErrorObject(RPC_MISC_ERROR,
                                 strprintf("Index is not enabled for filtertype %s", std::string{name}));
    }
    return *index;
}

/** The error of filters the index lacks for a connected block: still being
 *  indexed, or, once the index has caught up, a damaged index. */
UniValue MissingFilterError(const std::string& what, bool index_ready)
{
    // The flag must come from the sync check made before the lookup. If the index had caught up by
    // then, a gap cannot be explained by indexing still under way.
    if (index_ready) {
        return MakeRPCErrorObject(RPC_INTERNAL_ERROR,
                                  what + " This error is unexpected and indicates index corruption.");
    }
    return MakeRPCErrorObject(RPC_MISC_ERROR, what + " Block filters are still in the process of being indexed.");
}

// Releases cs_main on return, so the caller can read the block from storage without holding it.
const CBlockIndex* LookupEntry(ChainstateManager& chainman, const uint256& hash)
{
    MutexLockScope lock{cs_main};
    return chainman.m_blockman.LookupBlockIndex(hash);
}

/** The filter scan's height range on the active chain. */
std::pair<const CBlockIndex*, const CBlockIndex*> ScanHeights(ChainstateManager& chainman, const UniValue& start,
                                                              const UniValue& stop)
{
    // Both ends are taken under one lock and so lie on the same chain. With no stop given, the tip
    // is then at or above the start.
    MutexLockScope lock{cs_main};
    const CChain& chain{chainman.ActiveChain()};
    const CBlockIndex* start_index{chain.Genesis()};
    const CBlockIndex* stop_block{chain.Tip()};
    if (!start.is_null()) {
        start_index = chain[start.AsInteger<int>()];
        // The chain gives null for a height it does not have, such as one above the tip.
        if (!start_index) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Invalid start_height");
    }
    if (!stop.is_null()) {
        stop_block = chain[stop.AsInteger<int>()];
        // Equal heights are allowed and scan one block. Start 100 with stop 99 is rejected here,
        // so the range is never negative later on.
        if (!stop_block || stop_block->nHeight < CHECK_NONFATAL(start_index)->nHeight) {
            throw MakeRPCErrorObject(RPC_MISC_ERROR, "Invalid stop_height");
        }
    }
    return {CHECK_NONFATAL(start_index), CHECK_NONFATAL(stop_block)};
}

// Checks the arguments, builds the script set, lets the index catch up and then scans in chunks.
// The caller must hold the reservation, since this writes the shared progress values. An abort
// returns the blocks found so far with completed set to false, while missing filters raise an
// error and discard them.
UniValue StartFilterScan(const RPCHelpMan& self, const JSONRPCRequest& request)
{
    const std::string_view type_name{self.ArgValue<std::string_view>(4)};
    const BlockFilterType filter_type{FilterTypeArg(type_name)};
    const UniValue& options{request.params.at_index(5)};
    // With options left out, the null value itself is reused, so at_key is not called on something
    // that is not an object. Either way, null means the default, false.
    const UniValue& false_positives_value{options.is_null() ? options : options.at_key("filter_false_positives")};
    const bool filter_false_positives{!false_positives_value.is_null() && false_positives_value.as_bool()};
    BlockFilterIndex& index{EnsureFilterIndex(filter_type, type_name)};
    node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    ChainstateManager& chainman{EnsureNodeChainman(node)};
    const auto [start_index, stop_block]{ScanHeights(chainman, request.params.at_index(2), request.params.at_index(3))};

    // Scripts are kept as raw bytes, the form in which filters are queried. The set also merges
    // scripts that several descriptors share.
    GolombRiceFilter::ElementSet needles;
    for (const UniValue& scan_object : request.params.at_index(1).as_array().element_values()) {
        FlatSigningProvider provider;
        for (const CScript& script :
             ExpandScanObject(scan_object, provider, /*add_private_keys=*/false, node.rpc_interrupt_check)) {
            needles.emplace(script.begin(), script.end());
        }
    }

    // Filters the index has not written yet must end the scan in an error,
    // never pass for blocks without a match.
    const bool index_ready{index.BlockUntilSyncedToCurrentChain()};

    // Fixed for the whole scan, as is the stop block; blocks that arrive meanwhile do not extend
    // the range.
    const int start_height{start_index->nHeight};
    const int total{stop_block->nHeight - start_height};
    // Set again here because deriving scripts and waiting for the index can take a while; from now
    // on, status shows the real start height.
    g_filter_scan_progress = 0;
    g_filter_scan_height = start_height;
    bool completed{true};
    UniValue relevant_blocks{UniValue::VARR};
    // The last entry already covered, except before the first chunk, when it is the start block
    // that still has to be scanned.
    const CBlockIndex* current{start_index};
    bool first_chunk{true};
    while (true) {
        // Checked once per chunk, before new filters are fetched. An interruption leaves by
        // exception, unlike an abort, which still returns a result.
        node.rpc_interrupt_check();
        if (g_filter_scan_abort) {
            completed = false;
            break;
        }
        // Later chunks begin one above the previous end, so no block is tested twice. For heights
        // 0 to 25000 the chunks are 0 to 10000, 10001 to 20001 and 20002 to 25000.
        const int chunk_start{current->nHeight + (first_chunk ? 0 : 1)};
        const CBlockIndex* chunk_end{stop_block};
        // Strictly less, so a range that fits exactly stays whole: from 0 to 10000 the sum equals
        // the stop height, and one chunk of 10001 blocks ends at the stop block.
        if (chunk_start + FILTER_SCAN_CHUNK < stop_block->nHeight) {
            // A chain that became shorter meanwhile ends the chunk at the stop block.
            MutexLockScope lock{cs_main};
            if (const CBlockIndex* at_height{chainman.ActiveChain()[chunk_start + FILTER_SCAN_CHUNK]}) {
                chunk_end = at_height;
            }
        }
        // Made anew for each chunk, so the filters of just one chunk are in memory at a time.
        std::vector<BlockFilter> filters;
        if (!index.FindFilterRange(chunk_start, chunk_end, filters)) {
            throw MissingFilterError(
                strprintf("Filters not found for the heights %d to %d.", chunk_start, chunk_end->nHeight),
                index_ready);
        }
        for (const BlockFilter& filter : filters) {
            // One query tests all scripts at once. A filter that does not match rules the block
            // out, while a match may be a false positive, which is why the result speaks of blocks
            // that may have matched.
            if (!filter.GetFilter().MatchAnyElement(needles)) continue;
            if (filter_false_positives) {
                // The index returned a filter for this hash, so the block must have an entry; a
                // missing one is an internal error.
                const CBlockIndex* block{CHECK_NONFATAL(LookupEntry(chainman, filter.GetBlockHash()))};
                // Reads the whole block and its undo data, a cost paid just for blocks whose
                // filter matched. Where that data is pruned, the read raises an error and ends the
                // scan.
                if (!BlockMatchesScripts(chainman.m_blockman, *block, needles)) continue;
            }
            relevant_blocks.append(filter.GetBlockHash().ToHexString());
        }
        current = chunk_end;
        first_chunk = false;
        // An empty span would divide by zero, so a scan of one block reports 100 directly. For
        // heights 0 to 25000, the chunk ending at 20001 gives 80.004, cut to 80.
        g_filter_scan_progress =
            total == 0 ? 100 : static_cast<int>(100.0 / total * (chunk_end->nHeight - start_height));
        g_filter_scan_height = chunk_end->nHeight;
        // Compares entries, not heights: the loop ends when the chunk just scanned was the one
        // that ends at the stop block.
        if (chunk_end == stop_block) break;
    }

    UniValue result{UniValue::VOBJ};
    result.set_member("from_height", start_height);
    // After an abort this is the end of the last finished chunk, so a later scan can go on from
    // the next height. If the abort came before the first chunk, it equals from_height although
    // nothing was scanned.
    result.set_member("to_height", current->nHeight);
    result.set_member("relevant_blocks", std::move(relevant_blocks));
    result.set_member("completed", completed);
    return result;
}

RPCArgOptions OptionsArgOptions()
{
    RPCArgOptions options;
    options.oneline_description = "options";
    return options;
}

} // namespace

// Decides exactly what a filter match can only suggest, by comparing scripts with the block's
// outputs and, through the undo data, with the outputs its inputs spent. It takes no lock itself,
// and the read functions raise when the data is unavailable.
bool BlockMatchesScripts(const node::BlockManager& blockman, const CBlockIndex& blockindex,
                         const GolombRiceFilter::ElementSet& scripts)
{
    const CBlock block{ReadBlockForRPC(blockman, blockindex)};
    const CBlockUndo block_undo{ReadBlockUndoForRPC(blockman, blockindex)};
    // The set holds byte vectors, not CScript objects, so each script is copied into an element
    // before the lookup.
    const auto contains{[&](const CScript& script) {
        return scripts.contains(GolombRiceFilter::Element{script.begin(), script.end()});
    }};
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& txout : tx->vout) {
            if (contains(txout.scriptPubKey)) return true;
        }
    }
    // No index matching with the transactions is needed here, since any hit is enough. The genesis
    // block has no undo records, so the loop does not run for it.
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        for (const Coin& coin : tx_undo.vprevout) {
            if (contains(coin.out.scriptPubKey)) return true;
        }
    }
    return false;
}

RPCHelpMan scanblocks()
{
    const std::string descriptor{"[\"addr(" + g_example_addresses.front() + ")\"]"};
    return RPCHelpMan{
        "scanblocks",
        "Return relevant blockhashes for given descriptors (requires blockfilterindex).\n"
        "This call may take several minutes. Make sure to use no RPC timeout (quendal-cli -rpcclienttimeout=0)",
        {
            g_scan_action_arg,
            g_scan_objects_arg,
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "Height to start to scan from"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::DefaultText{"chain tip"}, "Height to stop to scan"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BlockFilterTypeToName(BlockFilterType::Basic)},
             "The type name of the filter"},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Optional::OMITTABLE,
             "",
             {
                 {"filter_false_positives", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Filter false positives (slower and may fail on pruned nodes). Otherwise they may occur at a rate "
                  "of 1/M"},
             },
             OptionsArgOptions()},
        },
        {
            g_scan_idle_status_result,
            RPCResult{"When action=='start'; only returns after scan completes",
                      RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::NUM, "from_height", "The height we started the scan from"},
                          {RPCResult::Type::NUM, "to_height", "The height we ended the scan at"},
                          {RPCResult::Type::ARR,
                           "relevant_blocks",
                           "Blocks that may have matched a scanobject.",
                           {{RPCResult::Type::STR_HEX, "blockhash", "A relevant blockhash"}}},
                          {RPCResult::Type::BOOL, "completed", "true if the scan process was not aborted"},
                      }},
            RPCResult{"when action=='status' and a scan is currently in progress",
                      RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::NUM, "progress", "Approximate percent complete"},
                          {RPCResult::Type::NUM, "current_height", "Height of the block currently being scanned"},
                      }},
            g_scan_abort_result,
        },
        RPCExamples{CliExampleLine("scanblocks", "start '" + descriptor + "' 300000") +
                    CliExampleLine("scanblocks", "start '" + descriptor + "' 100 150 basic") +
                    CliExampleLine("scanblocks", "status") +
                    RpcCurlExampleLine("scanblocks", "\"start\", " + descriptor + ", 300000") +
                    RpcCurlExampleLine("scanblocks", "\"start\", " + descriptor + ", 100, 150, \"basic\"") +
                    RpcCurlExampleLine("scanblocks", "\"status\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string_view action{self.ArgValue<std::string_view>(0)};
            // Built for each action, but it holds nothing until reserve() succeeds. It lives until
            // the call returns, so the reservation outlasts the whole scan.
            FilterScanReserver reserver;
            // Reads just the atomics and takes no lock, so it can answer while another thread
            // scans.
            const auto status{[] {
                UniValue result{UniValue::VOBJ};
                result.set_member("progress", g_filter_scan_progress.load());
                result.set_member("current_height", g_filter_scan_height.load());
                return result;
            }};
            return RunScanAction(action, reserver, g_filter_scan_abort, status, [&] {
                // No stale progress of an earlier scan while this one prepares.
                g_filter_scan_progress = 0;
                return StartFilterScan(self, request);
            });
        },
    };
}

RPCHelpMan getblockfilter()
{
    const std::string example_hash{"\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""};
    return RPCHelpMan{
        "getblockfilter",
        "Retrieve a BIP 157 content filter for a particular block.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hash of the block"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BlockFilterTypeToName(BlockFilterType::Basic)},
             "The type name of the filter"},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR_HEX, "filter", "the hex-encoded filter data"},
                      {RPCResult::Type::STR_HEX, "header", "the hex-encoded filter header"},
                  }},
        RPCExamples{CliExampleLine("getblockfilter", example_hash + " \"basic\"") +
                    RpcCurlExampleLine("getblockfilter", example_hash + ", \"basic\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const uint256 block_hash{ParseHashValue(self.ArgValue<const UniValue&>(0), "blockhash")};
            const std::string_view type_name{self.ArgValue<std::string_view>(1)};
            // Type and index are checked before the block is looked up, so a bad filter type is
            // reported even when the block is unknown too.
            BlockFilterIndex& index{EnsureFilterIndex(FilterTypeArg(type_name), type_name)};

            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const CBlockIndex* block_index;
            bool block_was_connected;
            {
                // Covers the lookup and the read of the validity state; the wait for the index
                // below runs after the lock is released.
                MutexLockScope lock{cs_main};
                block_index = chainman.m_blockman.LookupBlockIndex(block_hash);
                if (!block_index) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                // Tells whether the block was ever fully validated, not whether it is on the
                // active chain now, so a block since replaced by a reorganization still counts.
                block_was_connected = block_index->MeetsValidity(BLOCK_VALID_CONNECTED);
            }
            const bool index_ready{index.BlockUntilSyncedToCurrentChain()};

            BlockFilter filter;
            uint256 filter_header;
            // Filter and header are both needed; if either is missing, the call fails and returns
            // neither.
            if (!index.FindFilter(block_index, filter) || !index.FindFilterHeader(block_index, filter_header)) {
                // For a block that never connected, a missing filter is expected and says nothing
                // about the index, so this case is sorted out before the index is called late or
                // damaged.
                if (!block_was_connected) {
                    throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                             "Filter not found. Block was not connected to active chain.");
                }
                throw MissingFilterError("Filter not found.", index_ready);
            }
            UniValue result{UniValue::VOBJ};
            result.set_member("filter", BytesToHex(filter.GetEncodedFilter()));
            result.set_member("header", filter_header.ToHexString());
            return result;
        },
    };
}
