#ifndef QUENDAL_RPC_BLOCKCHAIN_SCAN_H
#define QUENDAL_RPC_BLOCKCHAIN_SCAN_H

// The walks behind the descriptor scans: over the coins database for
// scantxoutset, over a block and its undo data for scanblocks' false-positive
// filter. They take no lock; each call belongs to one thread.

#include <blockfilter.h>
#include <coins.h>
#include <primitives/outpoint.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/script.h>
#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

class CBlockIndex;
class CCoinsViewCursor;

/** Orders scripts by their bytes, for the sets and maps of watched scripts. */
struct ScriptBytesLess {
    bool operator()(const CScript& a, const CScript& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};
using ScriptSet = std::set<CScript, ScriptBytesLess>;

namespace node {
class BlockManager;
} // namespace node

/** Walks cursor to its end and puts every coin whose output script is in
 *  needles into coins (an outpoint already there stays). count gets the
 *  records visited; scan_progress (0 to 100) the share of the key space
 *  passed, every 256 records. Every 8192 records interruption_point runs
 *  (what it throws passes through) and a set should_abort ends the walk.
 *  False when aborted or a record cannot be read, true at the end. */
bool FindCoinsByScript(std::atomic<int>& scan_progress, const std::atomic<bool>& should_abort, int64_t& count,
                       CCoinsViewCursor& cursor, const ScriptSet& needles, std::map<COutPoint, Coin>& coins,
                       const std::function<void()>& interruption_point);

/** The actions of a scan command with one process-wide scan at a time.
 *  "status": null when reserver can take the free reservation, else
 *  status(). "abort": false likewise, else sets abort and gives true.
 *  "start": raises -8 when the reservation is held, else clears abort at
 *  once (so that an abort answered true while start() still prepares
 *  holds) and gives start() while holding it. Any other action: -8. */
template <typename Reserver>
UniValue RunScanAction(std::string_view action, Reserver& reserver, std::atomic<bool>& abort,
                       const std::function<UniValue()>& status, const std::function<UniValue()>& start)
{
    if (action == "status") return reserver.reserve() ? UniValue{} : status();
    if (action == "abort") {
        if (reserver.reserve()) return false;
        abort = true;
        return true;
    }
    if (action == "start") {
        if (!reserver.reserve()) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Scan already in progress, use action \"abort\" or \"status\"");
        }
        abort = false;
        return start();
    }
    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, strprintf("Invalid action '%s'", std::string{action}));
}

/** Whether the block of blockindex creates an output, or spends one by its
 *  undo data, whose script bytes are in scripts. Raises the block and undo
 *  readers' errors (a pruned block, for one). */
bool BlockMatchesScripts(const node::BlockManager& blockman, const CBlockIndex& blockindex,
                         const GolombRiceFilter::ElementSet& scripts);

#endif // QUENDAL_RPC_BLOCKCHAIN_SCAN_H
