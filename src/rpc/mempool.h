#ifndef QUENDAL_RPC_MEMPOOL_H
#define QUENDAL_RPC_MEMPOOL_H

// The memory-pool RPC commands and the pool documents they share with REST.
// Every function raises JSON error objects; none but the submission and file
// commands changes the pool.

#include <rpc/util.h>
#include <univalue/univalue.h>

#include <vector>

class CRPCTable;
class CTxMemPool;
class CTxMemPoolEntry;

/** Appends the memory-pool commands to table, in their fixed order. */
void AppendMempoolRPCCommands(CRPCTable& table);

// The private-broadcast commands (rpc/private_broadcast.cpp).
RPCHelpMan getprivatebroadcastinfo();
RPCHelpMan abortprivatebroadcast();

/** Fills obj with the entry object of entry, which is in pool. The caller
 *  holds pool.cs for the whole call. */
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& obj, const CTxMemPoolEntry& entry);
/** The result nodes of the entry object, in help order. */
std::vector<RPCResult> MempoolEntryResultDoc();

/** The getmempoolinfo object; takes pool.cs. */
UniValue MempoolSummaryToJSON(CTxMemPool& pool);
/** The getrawmempool document in mining order: txids, entry objects keyed
 *  by txid (verbose), or txids with the pool sequence (with_sequence).
 *  Raises -8 when both flags are set. Takes pool.cs. */
UniValue MempoolListingToJSON(const CTxMemPool& pool, bool verbose, bool with_sequence);

/** The getorphantxs command (mempool_orphans.cpp). */
RPCHelpMan getorphantxs();

#endif // QUENDAL_RPC_MEMPOOL_H
