#ifndef QUENDAL_NODE_MINER_H
#define QUENDAL_NODE_MINER_H

#include <consensus/amount.h>
#include <interfaces/mining.h>
#include <policy/feerate.h>
#include <primitives/block.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class ArgsManager;
class CBlockIndex;
class CChainParams;
class CTxMemPool;
class CTxMemPoolEntry;
class Chainstate;
class ChainstateManager;
namespace Consensus {
struct Params;
}

namespace node {
class KernelNotifications;

//! Default -blockmaxweight.
inline constexpr uint64_t DEFAULT_BLOCK_MAX_WEIGHT{4'000'000};
//! Default -blockreservedweight: room for the header and a miner's coinbase.
inline constexpr uint64_t DEFAULT_BLOCK_RESERVED_WEIGHT{8'000};
//! Smallest reserved weight a template may keep.
inline constexpr uint64_t MINIMUM_BLOCK_RESERVED_WEIGHT{2'000};
//! Default -blockmintxfee, per 1,000 virtual bytes.
inline constexpr CAmount DEFAULT_BLOCK_MIN_TX_FEE{1};
//! Default -printpriority.
inline constexpr bool DEFAULT_PRINT_MODIFIED_FEE{false};

/** The block producer's options plus the node's own limits. */
struct AssemblerOptions : BlockCreateOptions {
    uint64_t max_block_weight{DEFAULT_BLOCK_MAX_WEIGHT};
    //! Chunks below this rate end the selection.
    FeeRate min_chunk_feerate{DEFAULT_BLOCK_MIN_TX_FEE, 1000};
    //! Run the full validity test on the finished block.
    bool check_validity{true};
    //! Log each selected transaction's fee rate.
    bool log_selected_fees{DEFAULT_PRINT_MODIFIED_FEE};
    //! -blockversion: replaces the block version where retargeting is off (regtest).
    std::optional<int32_t> block_version;
};

/** A candidate block on the tip with what mining software needs to rebuild
 *  its coinbase. The header's merkle root is left zero. */
struct CBlockTemplate {
    CBlock block;
    //! Base fee of each selected transaction, coinbase excluded.
    std::vector<CAmount> tx_fees;
    std::vector<int64_t> tx_sigop_costs;
    //! Fee and virtual size of each selected chunk.
    std::vector<FeeFraction> chunk_feerates;
    CoinbaseTemplate coinbase;
};

//! Weight and transaction count (coinbase excluded) of the last template built; unset before the first.
extern std::optional<uint64_t> g_last_template_weight;
extern std::optional<uint64_t> g_last_template_tx_count;

/** Builds one template on the active tip; made for one CreateNewBlock call.
 *  Without a pool (or with take_pool_transactions false) the block holds the
 *  coinbase alone. */
class BlockAssembler
{
public:
    BlockAssembler(Chainstate& chainstate, CTxMemPool* mempool, const AssemblerOptions& options);

    /** Takes cs_main, then the pool's lock while chunks are chosen. Throws std::runtime_error "TestBlockValidity failed: ..."
     *  when check_validity is set and the block is refused. */
    std::unique_ptr<CBlockTemplate> CreateNewBlock();

private:
    void resetBlock();
    //! Takes whole chunks in mining order while they fit; needs the pool's lock and its open builder.
    void AddPoolChunks();
    void AddToBlock(const CTxMemPoolEntry& entry);
    void BuildCoinbase();

    std::unique_ptr<CBlockTemplate> m_template;
    uint64_t m_block_weight{0};
    uint64_t m_block_tx_count{0};
    int64_t m_block_sigops{0};
    CAmount m_block_fees{0};
    int32_t nHeight{0};
    int64_t m_final_time_cutoff{0};

    const CChainParams& m_params;
    CTxMemPool* const m_pool;
    Chainstate& m_chain_state;
    AssemblerOptions m_options;
};

/** Overwrites options from -blockmaxweight, -blockmintxfee, -printpriority
 *  -blockversion and (when still unset)
 *  -blockreservedweight. */
void ApplyArgsManOptions(const ArgsManager& args, AssemblerOptions& options);

/** Earliest time a block on tip may carry. */
int64_t EarliestBlockTime(const CBlockIndex* tip, int64_t adjustment_interval);

/** Moves header's time up to the earliest allowed time or the clock, and
 *  recomputes its target where the rule reads the candidate's time
 *  (minimum-difficulty networks, the rtt rule). Returns new - old time. */
int64_t RefreshBlockTime(CBlockHeader& header, const Consensus::Params& params, const CBlockIndex* tip);

/** Describes the next, empty block on tip in out (height, time, target). */
void NextBlockIndexFor(const CBlockIndex* tip, const Consensus::Params& params, CBlockIndex& out);

/** Puts a miner's coinbase and header fields into block and sets the merkle root. */
void FinishTemplateBlock(CBlock& block, const CTransactionRef& coinbase, uint32_t version, uint32_t time,
                         uint32_t nonce);

/** Replaces the witness commitment after block's transactions changed and
 *  recomputes the merkle root. A block without a commitment output only gets
 *  its merkle root. Throws std::out_of_range on a block without transactions. */
void RebuildWitnessCommitment(CBlock& block, ChainstateManager& chainman);

/** The active tip; none without one. Takes cs_main. */
std::optional<interfaces::BlockRef> TipBlockRef(ChainstateManager& chainman);

/** While the best header leads the tip, waits a cooldown of the lead in
 *  seconds (3 to 20), restarted by each new tip. False on shutdown or when
 *  interrupt is set (then cleared). */
bool AwaitHeadersCatchUp(ChainstateManager& chainman, KernelNotifications& notifications, uint256 last,
                         bool& interrupt);

/** Waits for a template better than previous: on a new tip (or a
 *  minimum-difficulty tip older than 20 minutes) at once, else one whose fees
 *  exceed previous's by wait.fee_threshold. None on timeout, shutdown or when
 *  interrupt is set (then cleared). Throws what CreateNewBlock throws. */
std::unique_ptr<CBlockTemplate> AwaitBetterTemplate(ChainstateManager& chainman, KernelNotifications& notifications,
                                                    CTxMemPool* mempool, const CBlockTemplate& previous,
                                                    const TemplateWaitOptions& wait, const AssemblerOptions& options,
                                                    bool& interrupt);

/** Sets interrupt and wakes every tip waiter. */
void WakeTipWaiters(KernelNotifications& notifications, bool& interrupt);

} // namespace node

#endif // QUENDAL_NODE_MINER_H
