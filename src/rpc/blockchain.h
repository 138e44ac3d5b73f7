#ifndef QUENDAL_RPC_BLOCKCHAIN_H
#define QUENDAL_RPC_BLOCKCHAIN_H

// The blockchain RPC commands and the block lookups, readers and JSON forms
// they share with REST and the mining commands. Every function raises JSON
// error objects; none changes chain state.

#include <core_io.h>
#include <primitives/block.h>
#include <undo.h>
#include <univalue/univalue.h>

#include <cstddef>
#include <optional>
#include <vector>

class CBlockIndex;
class CChain;
class ChainstateManager;
class CRPCTable;
class uint256;
namespace node {
class BlockManager;
} // namespace node

/** Appends the blockchain commands to table, in their fixed order. */
void AppendBlockchainRPCCommands(CRPCTable& table);

/** The entry of a height on the active chain (a JSON number) or of a block
 *  hash (any other value); -8 for a height outside the chain, -5 for an
 *  unknown hash. Takes cs_main. Never null. */
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman);

/** The difficulty of the entry's compact target, relative to 0x1d00ffff. */
double ComputeDifficulty(const CBlockIndex& blockindex);

/** Returns when the entry's block data (undo data with check_for_undo) is
 *  stored; else raises -1 with the pruned or never-received text. The caller
 *  holds cs_main. */
void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool check_for_undo);

/** The stored block, checked against the entry's hash. Takes cs_main only
 *  for the availability check, never while reading. */
CBlock ReadBlockForRPC(const node::BlockManager& blockman, const CBlockIndex& blockindex);
/** The block's bytes exactly as stored (with witnesses). */
std::vector<std::byte> ReadRawBlockForRPC(const node::BlockManager& blockman, const CBlockIndex& blockindex);
/** The block's undo data; empty for the genesis block, without reading. */
CBlockUndo ReadBlockUndoForRPC(const node::BlockManager& blockman, const CBlockIndex& blockindex);

/** The header object of blockindex, with confirmations and the next block
 *  measured against tip. Takes cs_main only to read the transaction count. */
UniValue headerToJSON(const CBlockIndex& tip, const CBlockIndex& blockindex, const uint256& pow_limit);
/** The header object, the sizes, the coinbase summary and the transactions
 *  at verbosity (with fees and previous outputs where undo data exists). */
UniValue blockToJSON(const node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                     const CBlockIndex& blockindex, TxVerbosity verbosity, const uint256& pow_limit);
/** The summary object of a block's coinbase transaction. */
UniValue coinbaseTxToJSON(const CTransaction& coinbase_tx);

/** The height of the chain's last pruned block, or nothing when no block
 *  above the genesis block is pruned. The caller holds cs_main. */
std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain);

#endif // QUENDAL_RPC_BLOCKCHAIN_H
