#ifndef QUENDAL_RPC_BLOCKCHAIN_H
#define QUENDAL_RPC_BLOCKCHAIN_H

// The blockchain RPC commands and the block lookups, readers and JSON forms
// they share with REST and the mining commands. Every function raises JSON
// error objects; none changes chain state.

#include <core_io.h>
#include <primitives/block.h>
#include <undo.h>
#include <univalue/univalue.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class CBlockIndex;
class CCoinsView;
class CChain;
class ChainstateManager;
class CRPCTable;
class uint256;
namespace node {
class BlockManager;
} // namespace node
namespace kernel {
enum class CoinStatsHashType;
struct CCoinsStats;
} // namespace kernel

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

/** The statistics of view (a chain state's coins database) at its best
 *  block; pindex, when given, must be that block. Nothing when a record
 *  cannot be read; what interruption_point throws passes through. Without a
 *  coin-statistics index the set is always walked, whatever index_requested says. */
std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman,
                                                kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point,
                                                const CBlockIndex* pindex, bool index_requested);

/** Invalidates the block of block_hash on the active chain state and
 *  activates the best remaining chain; -5 for an unknown block, -20 with the
 *  state's text when either step failed (a failed disconnection first
 *  reconnects what it took off), -9 when a shutdown cut it short. With
 *  temporary_marks, the marks stay off the disk and are handed back there.
 *  The caller holds chainman.m_marks_mutex. */
void InvalidateBlockByHash(ChainstateManager& chainman, const uint256& block_hash,
                           std::vector<CBlockIndex*>* temporary_marks = nullptr);
/** Clears the failure marks around the block and activates the best chain;
 *  the same errors. The caller holds chainman.m_marks_mutex. */
void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& block_hash);
/** Clears exactly the temporary marks an invalidation handed back and
 *  activates the best chain; the same errors. The caller holds
 *  chainman.m_marks_mutex. */
void TakeBackTemporaryMarks(ChainstateManager& chainman, const std::vector<CBlockIndex*>& marks);

/** The percentiles of getblockstats. */
inline constexpr size_t NUM_GETBLOCKSTATS_PERCENTILES{5};
/** The fee rates at the 10th, 25th, 50th, 75th and 90th percentile of
 *  total_weight over scores (fee rate, weight), which it sorts; result stays
 *  as given when scores is empty. */
void WeightedFeeratePercentiles(std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES>& result,
                                std::vector<std::pair<CAmount, int64_t>>& scores, int64_t total_weight);

#endif // QUENDAL_RPC_BLOCKCHAIN_H
