#ifndef QUENDAL_VALIDATION_H
#define QUENDAL_VALIDATION_H

#include <arith_uint256.h>
#include <chain.h>
#include <checkqueue.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/params.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <kernel/chainstate_role.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <script/scriptcheck.h>
#include <script/sigcache.h>
#include <script/verify_flags.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/sync.h>
#include <util/time.h>
#include <versionbits.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;
class CBlock;
class CTxUndo;
class DisconnectedBlockTransactions;
struct LockPoints;
class CBlockHeader;
class CChainParams;
class CTxMemPool;
class ValidationSignals;
class ChainstateManager;
namespace kernel {
class Notifications;
}
namespace node {
class SnapshotMetadata;
}
class AutoFile;
namespace util {
class SignalInterrupt;
}

/** The one lock of the chain state: block index, active chains and block positions. */
extern RecursiveMutex cs_main;

/** How far the node is in bringing its chain up to date, as the notifications report it. */
SynchronizationState SynchronizationStateFor(bool in_ibd, bool files_indexed);

/** The chain work up to and including entry, as a base-2 logarithm, for log lines. */
double Log2Work(const CBlockIndex& entry);

/** The block subsidy at a height: block 1's fixed subsidy when the network
 *  sets one, else 50 coins halved every halving interval (0 after 64 halvings). */
CAmount BlockSubsidyAtHeight(int height, const Consensus::Params& params);

/** The two historical blocks whose coinbase repeats an earlier one's and which
 *  the duplicate-transaction rule therefore skips (height and hash must match). */
bool IsDuplicateCoinbaseExceptionBlock(const CBlockIndex& block_index);
/** The two historical blocks whose coinbase outputs were overwritten by a later duplicate. */
bool IsOverwrittenCoinbaseBlock(const uint256& block_hash, int height);

/** A rejection: reason and debug text. */
struct PinnedHashViolation {
    std::string reason;
    std::string debug;
};

/** The pinned-hash rule of contextual header checks: nothing when the height
 *  is not pinned or the hash is the pinned one. */
std::optional<PinnedHashViolation> CheckPinnedBlockHash(const Consensus::Params& params, int height,
                                                        const uint256& block_hash);

// Block checks. Each fills the state at the first failed rule and returns
// false; none throws for a bad block.

/** Context-free header check: the proof of work, when check_pow is set. */
bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow = true);

/** The checks of a header on top of its predecessor (not null): the required
 *  target, proof of work by height, pinned hashes, time and version rules. */
bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                                const CBlockIndex* pindexPrev, bool check_pow = true);

/** Whether every header meets its own target (an empty list does). */
bool HeadersPassProofOfWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params);

/** Whether every header's target is positive, not overflowing and within the limit. */
bool HeadersTargetsInRange(const std::vector<CBlockHeader>& headers, const Consensus::Params& params);

/** The checks that need nothing but the block: header, signet solution,
 *  merkle root, sizes, coinbase placement, transactions and legacy sigops.
 *  Sets the block's memo flag when proof of work and merkle root were checked. */
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                bool check_pow = true, bool check_merkle_root = true);

/** The merkle root matches the header and no level holds a duplicated pair. */
bool VerifyBlockMerkleRoot(const CBlock& block, BlockValidationState& state);

/** The witness commitment, when expected and present, matches; otherwise no
 *  transaction may carry witness data. */
bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state);

/** Index of the last commitment-shaped output of the coinbase, or -1. */
int32_t WitnessCommitmentIndex(const CBlock& block);

/** The checks of a block on top of its predecessor (null for genesis):
 *  finality, the height in the coinbase, the witness commitment, weight. */
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                          const CBlockIndex* pindexPrev);

/** Whether the block's data cannot be what its header commits to. */
bool IsBlockMutated(const CBlock& block, bool check_witness_root);

/** Script verification flags for the transactions of a block. */
script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const Consensus::Params& params);

/** Adds the witness commitment output to the coinbase when it has none, then
 *  fills the witness reserved value. */
void BuildCoinbaseWitnessCommitment(CBlock& block, const CBlockIndex* pindexPrev, const Consensus::Params& params);
/** Gives a committing coinbase without witness data the 32-byte zero reserved value, once segwit is active. */
void FillCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindexPrev, const Consensus::Params& params);

/** The same checks with the chain state manager's network rules. */
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const ChainstateManager& chainman,
                          const CBlockIndex* pindexPrev);
script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman);
void BuildCoinbaseWitnessCommitment(CBlock& block, const CBlockIndex* pindexPrev, const ChainstateManager& chainman);
void FillCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindexPrev, const ChainstateManager& chainman);
bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state,
                                const ChainstateManager& chainman, const CBlockIndex* pindexPrev, bool check_pow = true);

class Chainstate;
/** Whether block would connect on chainstate's tip: every header, block and
 *  connection check without writing anything. Needs cs_main. A block not on
 *  the tip fails with "inconclusive-not-best-prevblk". */
bool TestBlockValidity(BlockValidationState& state, Chainstate& chainstate, const CBlock& block,
                       bool check_pow = true, bool check_merkle_root = true);

// ---------------------------------------------------------------------------
// Acceptance into the memory pool

/** The outcome of evaluating one transaction for the pool. A value record
 *  that RPC and peer handling read. */
struct MempoolAcceptResult {
    enum class ResultType {
        ACCEPTED,        //!< entered the pool (or would have, in a test)
        REJECTED,        //!< refused; m_tx_state says why
        MEMPOOL_ENTRY,   //!< already in the pool
        SAME_TXID_ENTRY, //!< the pool holds the same txid with another witness
    };
    ResultType m_result_type;
    TxValidationState m_tx_state;
    //! The pool transactions this acceptance replaced.
    std::list<CTransactionRef> m_replaced;
    std::optional<int64_t> m_virtual_size;
    std::optional<CAmount> m_base_fee;
    //! The fee rate the fee checks judged: this transaction's or its package's.
    std::optional<FeeRate> m_feerate_used;
    //! The transactions whose fees and sizes make up m_feerate_used.
    std::optional<std::vector<Wtxid>> m_feerate_wtxids;
    //! Witness id of the pool's transaction with the same txid.
    std::optional<Wtxid> m_pool_wtxid;

    static MempoolAcceptResult Rejected(TxValidationState state);
    static MempoolAcceptResult RejectedForFee(TxValidationState state, FeeRate feerate, const std::vector<Wtxid>& wtxids);
    static MempoolAcceptResult Accepted(std::list<CTransactionRef>&& replaced, int64_t virtual_size, CAmount base_fee,
                                        FeeRate feerate, const std::vector<Wtxid>& wtxids);
    static MempoolAcceptResult AlreadyInPool(int64_t virtual_size, CAmount base_fee);
    static MempoolAcceptResult SameTxidInPool(const Wtxid& pool_wtxid);

private:
    explicit MempoolAcceptResult(ResultType type) : m_result_type{type} {}
};

/** The outcome of evaluating a package: the package's own state and the
 *  results of the transactions judged, by witness id (empty when the
 *  package failed before any was judged). */
struct PackageMempoolAcceptResult {
    PackageValidationState m_package_state;
    std::map<Wtxid, MempoolAcceptResult> m_tx_results;

    PackageMempoolAcceptResult(PackageValidationState state, std::map<Wtxid, MempoolAcceptResult>&& results)
        : m_package_state{std::move(state)}, m_tx_results{std::move(results)} {}
};

/** Evaluates tx for chainstate's pool (which must exist) at accept_time
 *  (seconds). bypass_limits is for transactions of disconnected blocks: no
 *  fee floor, no version-3 rules, no size limiting. test_accept judges
 *  without changing the pool. Coins pulled into the coins cache for a
 *  refused transaction are dropped again. The caller holds cs_main. */
MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       bool bypass_limits, bool test_accept);

/** Evaluates a package (parents before children, no null member) for pool:
 *  each transaction alone first, then those refused for fees or missing
 *  inputs together at their total fee rate. test_accept evaluates all of
 *  them as one group and commits nothing. client_maxfeerate refuses any
 *  transaction paying more. The caller holds cs_main. */
PackageMempoolAcceptResult SubmitPackageToMempool(Chainstate& active_chainstate, CTxMemPool& pool,
                                                  const TxPackage& package, bool test_accept,
                                                  const std::optional<FeeRate>& client_maxfeerate);

/** The same; the name package relay and the package commands use. */
inline PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool,
                                                    const TxPackage& package, bool test_accept,
                                                    const std::optional<FeeRate>& client_maxfeerate)
{
    return SubmitPackageToMempool(active_chainstate, pool, package, test_accept, client_maxfeerate);
}

/** Expires old entries, trims pool to its size limit and drops the coins the
 *  evicted transactions alone had pulled into coins_cache. Needs cs_main and pool.cs. */
void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache);

/** The heights of the coins tx's inputs spend (tip height + 1 for coins of
 *  pool transactions); nothing, after a log line, when one is missing. */
std::optional<std::vector<int32_t>> CalculatePrevHeights(const CBlockIndex& tip, const CCoinsView& coins,
                                                         const CTransaction& tx);

/** tx's relative lock points for the block after tip (not null), over coins
 *  that serve pool outputs at the pool height; nothing when an input is missing. */
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins, const CTransaction& tx);

/** Whether tx's absolute lock time allows it into the block after tip (not null). */
bool IsFinalAtNextBlock(const CBlockIndex* tip, const CTransaction& tx);

// ---------------------------------------------------------------------------
// Chain state manager and chain states

/** -maxtipage's default: a tip older than this keeps the node in initial download. */
static constexpr int64_t DEFAULT_MAX_TIP_AGE{24 * 60 * 60};
/** Script-check batch a worker of the queue takes at most. */
static constexpr uint32_t SCRIPT_CHECK_BATCH_SIZE{128};

/** What a call of Chainstate::FlushStateToDisk writes. */
enum class FlushStateMode : uint8_t {
    NONE = 0,        //!< only what pruning requires
    IF_NEEDED = 1,   //!< when the tip cache is over its budget
    PERIODIC = 2,    //!< when the cache is large or the write interval has passed
    FORCE_FLUSH = 3, //!< everything, emptying the tip cache
    FORCE_SYNC = 4,  //!< everything, keeping the tip cache's contents
};
//! "NONE", "IF_NEEDED", "PERIODIC", "FORCE_FLUSH" or "FORCE_SYNC".
std::string FlushStateModeName(FlushStateMode mode);

/** How full the coins tip cache is against its budget. */
enum class CoinsCacheSizeState : uint8_t {
    OK = 0,
    LARGE = 1,    //!< within 10 % (at most 10 MiB) of the budget
    CRITICAL = 2, //!< over the budget
};

//! Blocks below the tip that are never pruned.
static constexpr int MIN_BLOCKS_TO_KEEP{288};
//! Blocks kept below a prune hold's first height.
static constexpr int PRUNE_LOCK_BUFFER{11};
//! Bytes each DIRTY coin may take in the coins database while it is written.
static constexpr uint64_t COINS_DB_BYTES_PER_DIRTY_ENTRY{192};

/** Validity of a chain state's UTXO set. */
enum class Assumeutxo : int32_t {
    //! Built from genesis, or a snapshot that background validation confirmed.
    VALIDATED = 0,
    //! A snapshot not yet checked by background validation.
    PENDING = 1,
    //! A snapshot that proved invalid; its chain state is never current again.
    FAILED = 2,
};

/** Thrown by the interruption callback of UTXO set hashing. */
class StopHashingException : public std::exception
{
public:
    const char* what() const noexcept override { return "ComputeUTXOStats interrupted."; }
};

/** Candidate tips, the preferred one greatest. */
using BlockIndexCandidateSet = std::set<CBlockIndex*, node::BlockIndexCandidateLess>;

/** How checking a snapshot against its background chain state went. */
enum class SnapshotCompletionResult : int32_t {
    COMPLETED = 0,         //!< the background UTXO set matched; the snapshot is validated
    NOT_APPLICABLE = 1,    //!< the chain states are not ready for the check; nothing done
    NO_UTXO_DATA = 2,      //!< no snapshot entry for the background tip's height
    STATS_UNAVAILABLE = 3, //!< the background UTXO set could not be hashed
    CONTENT_MISMATCH = 4,  //!< the background UTXO set hashes to another value
};

/** Removes a coins database directory (and a snapshot's marker file); true
 *  when the directory is gone. */
bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot);

/** The chain state manager's options, moved into it at construction. The
 *  chain parameters and the notifications must outlive the manager. */
struct ChainstateManagerOptions {
    const CChainParams& chainparams;
    fs::path data_directory{};
    //! Run the block index consistency check once every n calls (0: never);
    //! unset takes the network's default.
    std::optional<int32_t> check_block_index{};
    //! Unset takes the network's minimum chain work.
    std::optional<arith_uint256> minimum_chain_work{};
    //! Unset takes the network's default; zero disables the shortcut.
    std::optional<uint256> assumed_valid_block{};
    //! Seconds; an older tip keeps the node in initial download.
    int64_t stale_tip_age{DEFAULT_MAX_TIP_AGE};
    DBOptions coins_db_options{};
    CoinsViewOptions coins_view_options{};
    kernel::Notifications& kernel_notifications;
    //! May be null: no validation events are raised.
    ValidationSignals* signals{nullptr};
    //! Script-check threads besides the validating one; clamped to 0..15.
    int32_t script_check_threads{0};
    uint64_t script_cache_bytes{DEFAULT_SCRIPT_EXECUTION_CACHE_BYTES};
    uint64_t sig_cache_bytes{DEFAULT_SIGNATURE_CACHE_BYTES};
};

/** Reads -checkblockindex, -minimumchainwork, -assumevalid, -maxtipage,
 *  -forcecompactdb, -dbbatchsize, -dbcrashratio, -par and -maxsigcachesize
 *  into opts. Stops at the first bad value with its message; the options
 *  applied before it stay. */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, ChainstateManagerOptions& opts);

/** -dbbatchsize and -dbcrashratio, where given. Out-of-range values saturate
 *  (a batch size below 0 counts as 0) instead of wrapping. */
void ApplyArgsManOptions(const ArgsManager& args, CoinsViewOptions& options);

/** Runs the -alertnotify command, when one is set, on a detached thread with
 *  every "%s" replaced by the message reduced to safe characters and quoted. */
void AlertNotify(const ArgsManager& args, const std::string& message);

/** How disconnecting a block on a coins view went. */
enum class DisconnectResult {
    //! Every created output was found as created, every restored coin was absent.
    Ok = 0,
    //! The view reached the predecessor's state, but it was not as expected.
    Unclean = 1,
    //! Undo data unreadable or not matching the block; the view is half-updated.
    Failed = 2,
};

/** Checks the scripts of tx's inputs, whose coins are in inputs, under flags.
 *  With pvChecks the checks are appended there to run later; otherwise they
 *  run now and, on failure, state holds the reason. A hit in the script
 *  execution cache passes at once; cacheFullScriptStore stores a pass there
 *  (only when the checks ran here). txdata is prepared on first use and must
 *  outlive any returned check. A coinbase passes. */
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       script_verify_flags flags, bool cacheSigStore, bool cacheFullScriptStore,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks = nullptr);

/** Spends tx's inputs in inputs, moving the spent coins into txundo (a
 *  coinbase spends nothing), and adds its outputs at nHeight. Every input
 *  must be unspent in inputs. */
void ApplyTransactionToCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int nHeight);

/** The stack of coins views of one chain state, bottom-up: the database, the
 *  error catcher over it, the in-memory tip cache and the overlay that blocks
 *  are connected against. The two caches exist only after InitCoinsCache. */
class CoinsViews
{
public:
    CoinsViews(DBParams db_params, CoinsViewOptions options);

    CCoinsViewDB m_dbview;
    CCoinsViewErrorCatcher m_catcherview;
    std::unique_ptr<CCoinsViewCache> m_cacheview;
    std::unique_ptr<CoinsViewOverlay> m_overlayview;
};

/** A block connected during one step of best-chain activation. */
struct PerBlockConnectTrace {
    CBlockIndex* pindex{nullptr};
    std::shared_ptr<const CBlock> pblock;
};

/** The blocks one activation step connected, in order; always ends with an
 *  empty record until taken. */
class ConnectTrace
{
public:
    ConnectTrace() : blocksConnected(1) {}
    void BlockConnected(CBlockIndex* pindex, std::shared_ptr<const CBlock> pblock);
    /** The connected blocks in order; the trace is spent afterwards. */
    std::vector<PerBlockConnectTrace>& GetBlocksConnected();

private:
    std::vector<PerBlockConnectTrace> blocksConnected;
};

/** One view of the chain: its active chain, its UTXO set with the caches
 *  over it, its candidate tips and at most one memory pool. Owned by the
 *  chain state manager; everything but m_activation_mutex is guarded by
 *  cs_main. */
class Chainstate
{
public:
    /** from_snapshot_blockhash is set for a chain state loaded from a UTXO
     *  snapshot based on that block. */
    Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
               std::optional<uint256> from_snapshot_blockhash = std::nullopt);
    ~Chainstate();

    Chainstate(const Chainstate&) = delete;
    Chainstate& operator=(const Chainstate&) = delete;

    /** Held for the whole of a best-chain activation or invalidation; taken before cs_main. */
    Mutex m_activation_mutex;
    CTxMemPool* m_mempool;

private:
    std::unique_ptr<CoinsViews> m_coins_views;
    const CBlockIndex* m_snapshot_base_entry{nullptr};
    const CBlockIndex* m_target_block_entry{nullptr};

public:
    //! Last logged reason for switching script checks on or off.
    std::optional<const char*> m_script_check_reason_logged;
    node::BlockManager& m_blockman;
    ChainstateManager& m_chainman;
    CChain m_chain;
    Assumeutxo m_assumeutxo;
    //! Base block of the snapshot this chain state was loaded from; never changes.
    const std::optional<uint256> m_from_snapshot_blockhash;
    //! The block at which this chain state stops (a background chain state).
    std::optional<uint256> m_target_blockhash;
    //! Set once this chain state has served its purpose in snapshot validation.
    std::optional<uint256> m_target_utxohash;
    //! Candidate tips: at least the tip's work, all transactions available.
    BlockIndexCandidateSet setBlockIndexCandidates;
    uint64_t m_coinsdb_bytes{0};
    uint64_t m_coinstip_bytes{0};
    //! Next periodic write of the coins cache.
    NodeClock::time_point m_next_write_time{NodeClock::time_point::max()};

    /** Opens this chain state's coins database (replacing any earlier views);
     *  throws dbwrapper_error when it cannot be opened. */
    void InitCoinsDB(uint64_t cache_size_bytes, bool in_memory, bool should_wipe);
    /** Creates the tip cache and overlay over the database, dropping earlier
     *  ones unwritten. The database must be open. */
    void InitCoinsCache(uint64_t cache_size_bytes);
    /** Whether the coins views and the tip cache exist. */
    bool CanFlushToDisk() const { return m_coins_views && m_coins_views->m_cacheview; }
    /** Drops the coins views unwritten: the database, the catcher and the caches. */
    void ResetCoinsViews() { m_coins_views.reset(); }

    CCoinsViewCache& CoinsTip();
    CCoinsViewDB& CoinsDB();
    CCoinsViewErrorCatcher& CoinsErrorCatcher();
    /** The overlay blocks are connected against. */
    CoinsViewOverlay& CoinsOverlay();

    /** The entry of the snapshot base block, null for a chain state built
     *  from genesis. The entry must exist. */
    const CBlockIndex* SnapshotBase();
    /** The entry of the block this chain state stops at, null without one.
     *  The entry must exist. */
    const CBlockIndex* TargetBlock();
    /** Makes entry the target block; null clears the target. */
    void AssignTargetBlock(const CBlockIndex* entry);

    /** "chainstate" in the data directory, "chainstate_snapshot" for a snapshot chain state. */
    fs::path DatabaseDirectory() const;
    /** "Chainstate [snapshot|ibd] @ height <h> (<tip hash or null>)". */
    std::string ToString() const;

    /** Whether fee estimation may learn from transactions now: out of initial
     *  download, a tip at most three hours old and at most one block behind
     *  the best header. */
    bool TipIsCurrentForFees() const;
    void ClearBlockIndexCandidates() { setBlockIndexCandidates.clear(); }

    /** Applies block (whose entry is pindex, not null) to view, whose best
     *  block must be its predecessor: every rule that needs the coins, the
     *  scripts unless assume-valid vouches for them, then the undo data,
     *  the entry's validity and the view's best block. With fJustCheck it
     *  only validates. False with state set on failure; the view may then
     *  hold part of the block and must be discarded. Needs cs_main. */
    bool ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view,
                      bool fJustCheck = false);

    /** Undoes block (whose entry is pindex) on view, whose best block is
     *  the block, with the block's undo data. Sets no validation state; a
     *  view left by Failed must be discarded. Needs cs_main. */
    DisconnectResult DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view);

    /** Takes the active chain's tip block (which must have a predecessor)
     *  off this chain state: disconnects it from the coins cache, moves prune
     *  holds down with the tip, flushes if needed, moves the tip back and
     *  queues BlockDisconnected. With a pool and disconnectpool, the block's
     *  transactions are queued there for the pool to take back; what the
     *  queue evicts leaves the pool. False without touching the coins cache when the
     *  block cannot be read or does not disconnect cleanly (state untouched),
     *  or after a failed flush (state set). Needs cs_main. */
    bool DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool);

    /** The bookkeeping after every tip change: warnings about unknown rules
     *  and the tip line. Needs cs_main. */
    void UpdateTip(const CBlockIndex* pindexNew);

    // Start-up loading (validation_load.cpp).

    /** Makes sure the network's genesis block is stored and in the index;
     *  takes cs_main. False after logging when it cannot be written. */
    bool LoadGenesisBlock();
    /** Finishes a coins write that stopped half-way: rolls the database back
     *  from the old head to the fork and forward to the new head, then writes
     *  the result in one flush. True when there was nothing to do. On failure
     *  the database keeps its heads. Takes cs_main. */
    bool ReplayBlocks();
    /** Applies block's outputs and spends to inputs without any check. */
    bool RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs);
    /** Points the active chain at the coins' best block (which must be set)
     *  and reports the tip. False when that block is not in the index. The
     *  caller holds cs_main. */
    bool LoadChainTip();
    /** Takes a loaded tip that carries a failure mark off the chain, block by
     *  block, down to its last ancestor without one, and writes the result.
     *  True when that is done or the tip carried none; false when interrupted,
     *  when a block cannot be taken off (logged; the tip keeps its mark) or
     *  when the write failed (the fatal error says why). The caller holds cs_main. */
    bool RewindFailedTip();
    /** Whether a block of the active chain at or above the segregated-witness
     *  height was stored without its witness data checked. The caller holds cs_main. */
    bool NeedsWitnessRevalidation();

    // Flushing (validation_flush.cpp).

    /** Writes, as mode asks, the block and undo files, the block index, the
     *  coins, and deletes pruned files (manual_prune_height above 0 prunes up
     *  to it). Takes cs_main. False after a fatal error, with state marked. */
    bool FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int manual_prune_height = 0);
    /** Writes everything, emptying the tip cache when wipe_cache is set. A
     *  failure is logged and returned, after it stopped the node through its
     *  fatal-error path: what reads the coins database then must not go on. */
    util::Result<void> ForceFlushStateToDisk(bool wipe_cache = true);
    /** Runs automatic pruning and writes what it requires; logs a failure. */
    void PruneAndFlush();
    /** The tip cache against its budget, lent the memory pool's spare room;
     *  the caller holds cs_main. */
    CoinsCacheSizeState GetCoinsCacheSizeState();
    /** The same with an explicit budget and memory-pool spare room in bytes. */
    CoinsCacheSizeState GetCoinsCacheSizeState(int64_t coinstip_bytes, int64_t mempool_spare_bytes);
    /** (first, last) prunable heights for last_height_can_prune: the last 288
     *  blocks stay, and so do a pending snapshot's blocks at and below its base. */
    std::pair<int, int> GetPruneRange(int last_height_can_prune);
    kernel::ChainstateRole GetRole() const;
    /** Sets new cache budgets and writes: a full flush unless the tip budget
     *  grew. False when that write failed. The caller holds cs_main. */
    bool ResizeCoinsCaches(uint64_t coinstip_bytes, uint64_t coinsdb_bytes);

private:
    /** The files a prune due now removes, after the prune holds' limits. */
    std::set<int> PickFilesToPrune(int manual_prune_height);
    /** The writes of a flush in their crash-safe order: block and undo files,
     *  the block index, the coins, then forgetting and deleting pruned files. */
    bool WriteChainstate(BlockValidationState& state, bool empty_cache, const std::set<int>& files_to_prune,
                         bool& full_flush_completed);
    /** The event and the occasional compaction that follow a full write. */
    void AfterFullFlush();

public:

    // Candidates and failed blocks (validation_accept.cpp); the caller holds cs_main.

    /** Adds entry to the candidate set unless it ranks below the tip, this
     *  chain state has failed, or entry is a tip it cannot take. */
    void OfferBlockIndexCandidate(CBlockIndex* entry);
    /** False when entry is off the way to this chain state's target block,
     *  or, while a snapshot is not validated, leaves out its base: the
     *  snapshot chain has no undo data below the base to reach it. */
    bool CanReachTip(const CBlockIndex* entry);
    /** Marks entry failed after state's failure (a mutated block is not). */
    void MarkBlockFailed(CBlockIndex* entry, const BlockValidationState& state);
    /** Marks entry's known descendants failed, remembers the most-work
     *  invalid entry and re-checks the fork warning. There must be a tip. */
    void InvalidChainFound(CBlockIndex* entry);
    /** Raises or clears the warning of an invalid chain far ahead of the tip. */
    void CheckForkWarningConditions();
    /** Clears the failure marks of entry, its ancestors and descendants, and
     *  offers what they free to every chain state's candidates. */
    void ClearFailureFlagsAround(CBlockIndex* entry);

    // Best-chain activation (validation_activate.cpp).

    /** Connects and disconnects until the most-work candidate is the tip;
     *  block, when given, is the newly arrived one. Takes its own locks; the
     *  caller holds neither m_activation_mutex nor cs_main. False only on a
     *  system error or for a chain state that must not run. */
    bool ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> block = nullptr);
    /** Closes this snapshot chain state's database and renames its directory
     *  with the "_INVALID" suffix (an earlier such directory is moved aside
     *  first); the error to show when the rename fails. */
    util::Result<void> InvalidateCoinsDBOnDisk();

    // Chain selection on request (validation_invalidate.cpp); the caller holds no lock.
    /** Marks pindex and its descendants failed and rewinds the active chain
     *  below it; other branches become candidates. The genesis block is
     *  refused (false, state untouched). False when a disconnection failed
     *  (state says why) or a shutdown cut it short (state untouched); either
     *  way the marks are taken back and the block is not failed. The caller
     *  activates the best chain and writes the result to disk. With
     *  temporary_marks, the marks set are handed back there and never reach
     *  the disk, until TakeBackFailureMarks. */
    bool InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex,
                         std::vector<CBlockIndex*>* temporary_marks = nullptr);
    /** Clears the failure marks of marks (and no others), queues their entries
     *  to be written again and offers them as candidates to every chain state;
     *  the caller holds cs_main and activates the best chains. */
    void TakeBackFailureMarks(const std::vector<CBlockIndex*>& marks);
    /** Makes pindex win ties against tips of equal work, the latest such
     *  call winning until the tip's work grows, then activates the best
     *  chain and returns its result. Nothing happens to a block with less
     *  work than the tip. */
    bool MakeBlockPrecious(BlockValidationState& state, CBlockIndex* pindex);
    /** Offers every entry that could be a tip to the candidate set (start-up). The caller holds cs_main. */
    void SeedBlockIndexCandidates();
    /** Whether there is a target block and the tip is it. The caller holds cs_main. */
    bool AtTargetBlock();
    /** The first locator entry on the active chain (or leading to its tip),
     *  else genesis. The caller holds cs_main. */
    const CBlockIndex* FindLocatorFork(const CBlockLocator& locator) const;

private:
    /** Disconnects back to the fork with pindexMostWork and connects towards
     *  it until the tip has more work than before or a block proves invalid
     *  (fInvalidFound). False on a system error. */
    bool StepToMostWorkChain(BlockValidationState& state, CBlockIndex* pindexMostWork,
                             const std::shared_ptr<const CBlock>& pblock, bool& fInvalidFound,
                             ConnectTrace& connectTrace);
    /** Connects pindexNew (whose predecessor is the tip) through the overlay;
     *  the block is read from disk when not given. The block's transactions
     *  and their conflicts leave the pool and disconnectpool. */
    bool ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew,
                    const std::shared_ptr<const CBlock>& block_to_connect, ConnectTrace& connectTrace,
                    DisconnectedBlockTransactions& disconnectpool);
    /** The most-work candidate whose chain can be connected; unusable
     *  candidates met on the way are dropped. */
    CBlockIndex* FindMostWorkCandidate();
    /** Drops the candidates that rank below the tip. */
    void PruneCandidatesBelowTip();
    /** Hands a reorganisation's transactions back to the memory pool (all
     *  dropped, with their pool descendants, unless fAddToMempool), then
     *  removes what the new tip makes invalid and limits the pool's size.
     *  Leaves disconnectpool empty, also without a pool. Needs cs_main and
     *  the pool's lock. */
    void MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool fAddToMempool);
};

/** The one object through which the node validates and stores the chain. It
 *  owns the script-check queue, the validation caches, the version-bits
 *  caches, the best header and the chain states. Members are guarded by
 *  cs_main unless noted. */
class ChainstateManager
{
public:
    using Options = ChainstateManagerOptions;

    /** Starts the script-check workers, fills unset options from the network
     *  parameters and sizes the caches. interrupt must outlive the manager. */
    ChainstateManager(const util::SignalInterrupt& interrupt, Options options, node::BlockManager::Options blockman_options);
    /** Clears the version-bits caches under cs_main, then destroys the chain
     *  states, the caches and the check queue (joining its workers). */
    ~ChainstateManager();

    ChainstateManager(const ChainstateManager&) = delete;
    ChainstateManager& operator=(const ChainstateManager&) = delete;

    const CChainParams& GetParams() const { return m_options.chainparams; }
    const Consensus::Params& GetConsensus() const;
    /** Ends the process when unset (the constructor sets it). */
    const arith_uint256& MinimumChainWork() const { return *Assert(m_options.minimum_chain_work); }
    const uint256& AssumedValidBlock() const { return *Assert(m_options.assumed_valid_block); }
    kernel::Notifications& GetNotifications() const { return m_options.kernel_notifications; }

    /** The current chain state; takes cs_main. Ends the process when none qualifies. */
    Chainstate& GetActiveChainstate() const;
    /** The same for callers holding cs_main: the first chain state that has
     *  not failed and has no target block. */
    Chainstate& CurrentChainstate() const;
    CChain& ActiveChain() const { return GetActiveChainstate().m_chain; }
    int ActiveHeight() const { return ActiveChain().Height(); }
    CBlockIndex* ActiveTip() const { return ActiveChain().Tip(); }

    /** Creates the normal chain state; the list must be empty. */
    Chainstate& InitializeChainstate(CTxMemPool* mempool);
    /** Appends a snapshot chain state, makes the chain state it replaces
     *  validate up to the snapshot base and moves the memory pool over. */
    Chainstate& AddChainstate(std::unique_ptr<Chainstate> chainstate);

    /** Lock-free read of the initial-download latch. */
    bool InInitialDownload() const { return m_in_initial_download.load(std::memory_order_relaxed); }

    /** Latches initial download to false once the current chain state's tip
     *  has enough work and is recent, and no import or reindex is running. */
    void UpdateIBDStatus();

    /** Estimated share of all transactions validated up to block, in [0, 1]. */
    double GuessVerificationProgress(const CBlockIndex* block) const;

    /** How many blocks the best header is ahead of the active tip, when it
     *  extends it with more work; takes cs_main. */
    std::optional<int> BestHeaderBlocksAhead() const;

    /** The tip of the background chain state still validating toward its
     *  target block (null for an empty chain), with that target. */
    std::optional<std::pair<const CBlockIndex*, const CBlockIndex*>> BackgroundSyncRange();

    /** Whether this call of the block index consistency check should run:
     *  once every check_block_index calls on average. */
    bool ShouldCheckBlockIndex() const;
    /** When sampled, takes cs_main and checks the whole block tree against
     *  the chains and candidate sets (CheckBlockTreeConsistency). */
    void CheckBlockTree();

    /** Shares the node's cache budgets between the current chain state and a
     *  background one still validating (5 % and 95 %); the caller holds cs_main. */
    void MaybeRebalanceCaches();

    /** Loads the block index from the block-tree database (nothing while a
     *  reindex is pending) and finds the best header and the most-work
     *  invalid entry. False on a bad database or when interrupted. The
     *  caller holds cs_main. */
    bool LoadBlockIndexFromDisk();
    /** Clears the failure marks that a temporary rollback cut short by a
     *  crash left, as reconsiderblock would, and the records of it. Throws
     *  dbwrapper_error. The caller holds cs_main. */
    void UndoUnfinishedRollbacks();

    // Header and block acceptance (validation_accept.cpp).

    /** Checks header and adds it to the block index; entry, when given, is
     *  set to its entry (also for a known one). The caller holds cs_main. */
    bool AcceptBlockHeader(const CBlockHeader& header, BlockValidationState& state, CBlockIndex** entry,
                           bool min_pow_checked);
    /** Accepts headers in order until one is refused; entry, when given, is
     *  set to the last accepted one's. Takes cs_main. */
    bool ProcessNewBlockHeaders(const std::vector<CBlockHeader>& headers, bool min_pow_checked,
                                BlockValidationState& state, CBlockIndex** entry = nullptr);
    /** Reports header pre-synchronisation progress, at most every 250 ms. Takes cs_main. */
    void ReportHeadersPresync(int64_t height, int64_t timestamp);
    /** Tells the notifications about a new best header; whether it did. The
     *  caller does not hold cs_main. */
    bool NotifyBestHeaderTip();
    /** Finds the most-work entry not known invalid again. The caller holds cs_main. */
    void RecomputeBestHeader();

    /** Checks and stores block (at known_pos when it is already in a block
     *  file) and links it into the index. An unrequested block that cannot
     *  help is skipped with a true result. The caller holds cs_main. */
    bool AcceptBlock(const std::shared_ptr<const CBlock>& block, BlockValidationState& state, CBlockIndex** entry,
                     bool requested, const FlatFilePos* known_pos, bool* new_block, bool min_pow_checked);
    /** Records that entry's block is stored at pos and links it, and every
     *  stored descendant waiting on it, into the candidate sets. The caller
     *  holds cs_main. */
    void ReceivedBlockTransactions(const CBlock& block, CBlockIndex* entry, const FlatFilePos& pos);
    /** Links the stored blocks waiting on entry, whose chain transaction
     *  count became known other than by its own data (a snapshot's base),
     *  into the candidate sets. The caller holds cs_main. */
    void LinkStoredDescendants(CBlockIndex* entry);
    /** Offers entry, when it is not failed and its chain is stored, to the
     *  candidates of every chain state still in operation. The caller holds
     *  cs_main. */
    void OfferToEveryChainstate(CBlockIndex* entry);

    /** Checks and stores a full block and activates the best chain. True
     *  when the block was accepted (or ignored as unrequested and useless)
     *  and activation succeeded; force_processing stores it regardless.
     *  new_block tells whether it was newly stored. The caller does not hold
     *  cs_main. */
    bool ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked,
                         bool* new_block);
    /** Activates the best chain of every chain state in operation (after an import). */
    util::Result<void> ActivateAllBestChains();

    // Pool submission (validation_mempool.cpp).

    /** Evaluates tx for the active chain state's pool at the current time,
     *  then runs the pool's consistency check; "no-mempool" without a pool.
     *  The caller holds cs_main. */
    MempoolAcceptResult SubmitToMempool(const CTransactionRef& tx, bool test_accept);
    /** The same; the name peer processing and local broadcast use. */
    MempoolAcceptResult ProcessTransaction(const CTransactionRef& tx, bool test_accept = false)
    {
        return SubmitToMempool(tx, test_accept);
    }

    // UTXO snapshots (validation_snapshot.cpp).
    /** Loads the coins of coins_file (positioned after the header) into a new
     *  chain state, checks them against the network's entry for the base
     *  block and makes it the current chain state; the base block's entry,
     *  or the refusal with nothing changed. Takes cs_main itself. */
    util::Result<CBlockIndex*> ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata,
                                                bool in_memory);
    /** Start-up: adds the snapshot chain state found on disk, or returns null.
     *  The caller holds cs_main. */
    Chainstate* LoadAssumeutxoChainstate();
    /** Once the background chain state is at the snapshot base, hashes its
     *  UTXO set and marks the snapshot validated, or failed (then the node
     *  stops). The caller holds cs_main. */
    SnapshotCompletionResult MaybeValidateSnapshot(Chainstate& validated_cs, Chainstate& unvalidated_cs);
    /** Start-up after a validated snapshot: drops both chain states, removes
     *  the background database and moves the snapshot's into its place. False
     *  when the snapshot is not validated; throws on a failed rename. */
    bool ValidatedSnapshotCleanup(Chainstate& validated_cs, Chainstate& unvalidated_cs);
    /** Deletes a chain state (whose coins views are closed) with its database
     *  and hands its memory pool to the current one; false when the database
     *  could not be removed. */
    bool DeleteChainstate(Chainstate& chainstate);

private:
    util::Result<void> PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                   const node::SnapshotMetadata& metadata);
    /** Counts, numbers and offers each queued entry, then the stored blocks
     *  waiting on it. The caller holds cs_main. */
    void LinkStoredBlocks(std::deque<CBlockIndex*> queue);

public:
    // Block import (validation_import.cpp).

    /** Accepts the blocks of the blk-format records (message start, size,
     *  block) in file_in, skipping bytes between them. The reindex passes
     *  dbp (its file number set; the offset becomes each block's) and
     *  blocks_with_unknown_parent, kept across its files, so that a block
     *  read before its predecessor is accepted once that arrives; -loadblock
     *  passes neither and such blocks are skipped. Takes cs_main per record;
     *  stops early on an interrupt or a system error. */
    void LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp = nullptr,
                               std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent = nullptr);

    //! Header last reported through headerTipUpdated.
    const CBlockIndex* m_notified_header_tip{nullptr};
    //! Last headers pre-synchronisation report.
    SteadyTimePoint m_presync_log_time{};
    //! Has its own locks.
    CCheckQueue<CScriptCheck> m_script_checks;

    /** Timing accumulators of block connection, in nanoseconds but for
     *  m_blocks_connected (the eighth). */
    struct BenchCounters {
        int64_t time_check{0};
        int64_t time_forks{0};
        int64_t time_connect{0};
        int64_t time_verify{0};
        int64_t time_undo{0};
        int64_t time_index{0};
        int64_t time_total{0};
        int64_t blocks_connected{0};
        int64_t time_read_from_disk{0};
        int64_t time_connect_total{0};
        int64_t time_flush{0};
        int64_t time_chainstate{0};
        int64_t time_post_connect{0};
        int64_t time_block_total{0};
    };
    BenchCounters m_bench;

    //! Invalid block with the most chain work.
    CBlockIndex* m_most_work_invalid{nullptr};
    //! Run when a chain state reaches its target block.
    std::function<void()> m_background_done;
    //! Held for the whole of a call that marks or unmarks blocks on request
    //! (invalidating, reconsidering, preferring, a temporary rollback), so
    //! that such calls run one after another; taken before any other lock.
    Mutex m_marks_mutex;
    const util::SignalInterrupt& m_interrupt;
    const Options m_options;
    node::BlockManager m_blockman;
    ValidationCache m_validation_caches;
    //! Latches to false once and never back; atomic for lock-free reads.
    std::atomic<bool> m_in_initial_download{true};
    int32_t m_next_sequence_id{2};
    int32_t m_next_reverse_sequence_id{-1};
    arith_uint256 m_last_precious_work;
    //! Header with the most work not known invalid.
    CBlockIndex* m_best_header{nullptr};
    //! While an invalidation runs: the entries added to the block index
    //! since it began, which it must mark too if they descend from a block
    //! it takes off. Guarded by cs_main.
    std::vector<CBlockIndex*>* m_arrivals_during_invalidation{nullptr};
    uint64_t m_total_coinstip_cache{0};
    uint64_t m_total_coinsdb_cache{0};
    //! Has its own (leaf) lock.
    mutable VersionBitsStateCache m_versionbits_cache;
    //! Position 0 is the normal chain state, 1 a snapshot chain state if any.
    std::vector<std::unique_ptr<Chainstate>> m_chainstates;
};

/** Prunes up to height at the user's request and writes what that requires;
 *  the flush's error when that write fails (logged). */
util::Result<void> PruneBlockFilesManual(Chainstate& chainstate, int manual_prune_height);

/** Writes the cache and returns all its memory, logging how long it took;
 *  the caller holds cs_main and gave the cache a best block. */
void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded);

/** Whether a transaction with these lock points could be mined in the block
 *  after tip: its lock height below that block's height and its lock time
 *  below the tip's median time past. tip must not be null. */
bool SequenceLocksPassAtTip(const CBlockIndex* tip, const LockPair& lock_points);

// ---------------------------------------------------------------------------
// Block index consistency check

/** What the check reads of one chain state. */
struct ChainstateTreeView {
    const CChain& chain;
    const BlockIndexCandidateSet& candidates;
    const CBlockIndex* snapshot_base{nullptr};
    const CBlockIndex* target_block{nullptr};
    //! The base every tip must contain: a snapshot's, until it is validated.
    const CBlockIndex* required_base{nullptr};
};

/** Everything the consistency check reads, gathered under cs_main. */
struct BlockTreeView {
    //! Every entry of the block index, in the index's own order.
    std::vector<CBlockIndex*> entries;
    //! Entries with data whose ancestors lack some, keyed by predecessor.
    const std::multimap<CBlockIndex*, CBlockIndex*>& unlinked;
    bool have_pruned{false};
    CBlockIndex* best_header{nullptr};
    uint256 genesis_hash;
    const CChain& active_chain;
    //! The current chain state's snapshot base, null without a snapshot.
    const CBlockIndex* snapshot_base{nullptr};
    std::vector<ChainstateTreeView> chainstates;
};

/** Walks the whole tree and asserts every relation between the entries, the
 *  chains, the candidate sets and the unlinked map; a violation ends the
 *  process naming the failed condition. Changes nothing. */
void CheckBlockTreeConsistency(const BlockTreeView& tree);

//! Blocks and level of the chain-state verification at start-up and of verifychain.
inline constexpr int64_t DEFAULT_CHECKBLOCKS{6};
inline constexpr int64_t DEFAULT_CHECKLEVEL{3};

/** What a block database verification found. */
enum class VerifyDBResult {
    Success,
    CorruptedBlockDb,
    Interrupted,
    SkippedLevel3Checks,
    SkippedMissingBlocks,
};

/** Checks that the newest blocks of a chain state's active chain can still
 *  be read and agree with a coins view. Made for one run: its life brackets
 *  the run with progress reports at 0 % and 100 %. */
class CVerifyDB
{
public:
    explicit CVerifyDB(kernel::Notifications& notifications);
    ~CVerifyDB();
    CVerifyDB(const CVerifyDB&) = delete;
    CVerifyDB& operator=(const CVerifyDB&) = delete;

    /** Checks the last check_depth blocks (all but the genesis block when
     *  not in 1..height) at check_level 0..4 (clamped): 0 read, 1 context-free
     *  checks, 2 undo data, 3 disconnect on a throw-away cache over coinsview
     *  while memory allows, 4 reconnect. Writes nothing. Needs cs_main. */
    VerifyDBResult VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params, CCoinsView& coinsview,
                            int32_t check_level, int32_t check_depth);

private:
    kernel::Notifications& m_notifications;
};

#endif // QUENDAL_VALIDATION_H
