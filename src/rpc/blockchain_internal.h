#ifndef QUENDAL_RPC_BLOCKCHAIN_INTERNAL_H
#define QUENDAL_RPC_BLOCKCHAIN_INTERNAL_H

// The blockchain commands that live outside blockchain.cpp, for its table.

#include <kernel/coinstats.h>
#include <rpc/util.h>
#include <util/fs.h>

#include <functional>
#include <memory>

#include <string>

RPCHelpMan gettxout();
RPCHelpMan gettxoutsetinfo();
RPCHelpMan getblockstats();
RPCHelpMan verifychain();
RPCHelpMan preciousblock();
RPCHelpMan invalidateblock();
RPCHelpMan reconsiderblock();
RPCHelpMan dumptxoutset();
RPCHelpMan loadtxoutset();
RPCHelpMan waitfornewblock();
RPCHelpMan waitforblock();
RPCHelpMan waitforblockheight();
RPCHelpMan syncwithvalidationinterfacequeue();
RPCHelpMan scantxoutset();
RPCHelpMan scanblocks();
RPCHelpMan getdescriptoractivity();
RPCHelpMan getblockfilter();

class AutoFile;
class CBlockIndex;
class CCoinsViewCursor;
class Chainstate;

/** What a snapshot is written from: a cursor and the statistics over the
 *  same coins, and the block they belong to. */
struct UTXOSnapshotPreparation {
    std::unique_ptr<CCoinsViewCursor> cursor;
    kernel::CCoinsStats stats;
    const CBlockIndex* base;
};

/** Writes the chain state's coins out for a command that reads the coins
 *  database; throws the flush's error (the node is stopping then), so that
 *  the command answers no state older than its tip. */
void FlushCoinsForReading(Chainstate& chainstate);

/** Writes the chain state's coins out and walks them for the serialized
 *  hash; the caller holds cs_main, so nothing moves in between. */
UTXOSnapshotPreparation PrepareUTXOSnapshot(Chainstate& chainstate, const std::function<void()>& interruption_point);

/** Writes the snapshot file through afile (which it closes) from cursor;
 *  path is where the caller will move temppath. The result object of
 *  dumptxoutset. Throws on a write or close failure and what
 *  interruption_point throws. */
UniValue WriteUTXOSnapshot(Chainstate& chainstate, CCoinsViewCursor& cursor, const kernel::CCoinsStats& stats,
                           const CBlockIndex& base, AutoFile afile, const fs::path& path, const fs::path& temppath,
                           const std::function<void()>& interruption_point);

/** A block hash or height argument: no type check, shown as "string or numeric". */
inline RPCArgOptions HashOrHeightOptions()
{
    RPCArgOptions options;
    options.no_type_check = true;
    options.type_texts = {"", "string or numeric"};
    return options;
}

#endif // QUENDAL_RPC_BLOCKCHAIN_INTERNAL_H
