#ifndef QUENDAL_INTERFACES_CHAIN_H
#define QUENDAL_INTERFACES_CHAIN_H

#include <blockfilter.h>
#include <common/settings.h>
#include <consensus/amount.h>
#include <kernel/chainstate_role.h>
#include <kernel/mempool_removal_reason.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/rbf.h>
#include <util/result.h>
#include <util/translation.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CBlock;
class CBlockIndex;
class CBlockUndo;
class Coin;
class CRPCCommand;
class CScheduler;
struct CBlockLocator;
struct FeeEstimateDetail;
namespace node {
enum class BroadcastMethod;
struct NodeContext;
} // namespace node

namespace interfaces {

class Handler;

/** What a block lookup should report, and where. Each builder call names
 *  one output and returns the record, so a request reads as one expression:
 *  FoundBlock().height(h).mtpTime(mtp). Outputs not asked for are not
 *  computed; nothing is written when the lookup finds no block. */
class FoundBlock
{
public:
    FoundBlock& hash(uint256& hash) { m_hash = &hash; return *this; }
    FoundBlock& height(int& height) { m_height = &height; return *this; }
    FoundBlock& time(int64_t& time) { m_time = &time; return *this; }
    //! The largest block time from genesis up to the block.
    FoundBlock& maxTime(int64_t& max_time) { m_max_time = &max_time; return *this; }
    //! The median of the block's time and its ten predecessors' (fewer near genesis).
    FoundBlock& mtpTime(int64_t& mtp_time) { m_mtp_time = &mtp_time; return *this; }
    //! Whether the block is the active chain's block at its height.
    FoundBlock& onActiveChain(bool& on_active_chain) { m_on_active_chain = &on_active_chain; return *this; }
    FoundBlock& locator(CBlockLocator& locator) { m_locator = &locator; return *this; }
    //! Filled for the active chain's next block; it finds nothing at the tip
    //! or for a block off the active chain.
    FoundBlock& successor(const FoundBlock& successor) { m_successor = &successor; return *this; }
    //! The block read from disk; the null block when it cannot be read.
    FoundBlock& blockData(CBlock& data) { m_data = &data; return *this; }
    //! Whether the block, or a block it builds on, is marked invalid.
    FoundBlock& invalid(bool& invalid) { m_invalid = &invalid; return *this; }
    //! The active chain's height (-1 when empty) in the same look as the
    //! rest; filled also when the block is not found.
    FoundBlock& tipHeight(int& tip_height) { m_tip_height = &tip_height; return *this; }

    //! Set by a lookup that found the block.
    bool found() const { return m_found; }

    uint256* m_hash{nullptr};
    int* m_height{nullptr};
    int64_t* m_time{nullptr};
    int64_t* m_max_time{nullptr};
    int64_t* m_mtp_time{nullptr};
    bool* m_on_active_chain{nullptr};
    CBlockLocator* m_locator{nullptr};
    const FoundBlock* m_successor{nullptr};
    CBlock* m_data{nullptr};
    bool* m_invalid{nullptr};
    int* m_tip_height{nullptr};
    mutable bool m_found{false};
};

/** A block as chain clients see it in notifications. The pointers refer to
 *  data that lives only for the duration of the notification. */
struct BlockInfo {
    const uint256& hash;
    const uint256* prev_hash{nullptr};
    int height{-1};
    int file_number{-1};
    unsigned data_pos{0};
    const CBlock* data{nullptr};
    const CBlockUndo* undo_data{nullptr};
    //! The largest block time from genesis up to this block.
    unsigned chain_time_max{0};

    explicit BlockInfo(const uint256& hash) : hash{hash} {}
};

/** What to do with the settings file after a read-write setting changed. */
enum class SettingsAction {
    SettingsWrite = 0,     //!< write the file
    SettingsSkipWrite = 1, //!< keep the change in memory only
};

/** The only road of chain clients (wallets, indexes) into the node: block and
 *  coin lookups, memory-pool and fee queries, start-up reports, chain event
 *  subscriptions, RPC command registration and the client's own settings.
 *  Implementations hold no lock between calls and fetch each component of
 *  the node when called; a query whose component is missing answers a fixed
 *  fallback. Safe from any thread, except where an operation says otherwise. */
class Chain
{
public:
    virtual ~Chain() = default;

    //! Height of the active tip; empty for an empty chain.
    virtual std::optional<int> tipHeight() = 0;
    //! Hash of the active chain's block at height, which must exist.
    virtual uint256 getBlockHash(int height) = 0;
    //! Whether the active chain's block at height has its data on disk.
    virtual bool blockDataPresent(int height) = 0;
    //! Height of the last block the locator shares with the active chain;
    //! empty only for an empty chain.
    virtual std::optional<int> locatorForkHeight(const CBlockLocator& locator) = 0;
    //! Whether a block filter index of filter_type runs.
    virtual bool blockFilterIndexPresent(BlockFilterType filter_type) = 0;
    //! Whether an element of filter_set may be in the filter of the block of
    //! block_hash; empty without an index of the type, for an unknown block,
    //! or when the index cannot read the filter.
    virtual std::optional<bool> blockFilterMatchesAnyOf(BlockFilterType filter_type, const uint256& block_hash,
                                                        const GolombRiceFilter::ElementSet& filter_set) = 0;

    //! The block of hash; false when it is unknown.
    virtual bool findBlock(const uint256& hash, const FoundBlock& block) = 0;
    //! The first active-chain block whose largest time so far is at least
    //! min_time and whose height is at least min_height.
    virtual bool findEarliestBlockAtLeast(int64_t min_time, int min_height, const FoundBlock& block) = 0;
    //! The ancestor at ancestor_height of the block of block_hash.
    virtual bool findAncestorByHeight(const uint256& block_hash, int ancestor_height,
                                      const FoundBlock& ancestor_out) = 0;
    //! The block of ancestor_hash, when it is an ancestor of the block of
    //! block_hash (or block_hash is unknown).
    virtual bool findAncestorMatchingHash(const uint256& block_hash, const uint256& ancestor_hash,
                                          const FoundBlock& ancestor_out) = 0;
    //! The last common ancestor of two blocks, and the two blocks; all three
    //! outputs are filled as far as known, true only when all were found.
    virtual bool findLastCommonAncestor(const uint256& block_hash1, const uint256& block_hash2,
                                        const FoundBlock& ancestor_out, const FoundBlock& block1_out,
                                        const FoundBlock& block2_out) = 0;

    //! Looks every outpoint up in the memory pool and the coins cache; an
    //! outpoint with no unspent coin gets the empty coin.
    virtual void fillCoins(std::map<COutPoint, Coin>& coins) = 0;
    //! Estimated share of the chain verified up to that block.
    virtual double verificationProgressAt(const uint256& block_hash) = 0;
    //! Whether every block from the block of block_hash (or its ancestor at
    //! max_height) down to min_height has its data on disk.
    virtual bool blocksPresentInRange(const uint256& block_hash, int min_height,
                                      std::optional<int> max_height = std::nullopt) = 0;

    virtual RBFTransactionState replaceabilityState(const CTransaction& tx) = 0;
    virtual bool inMempool(const Txid& txid) = 0;
    virtual bool mempoolHasDescendants(const Txid& txid) = 0;
    //! Hands a client's transaction to the node's broadcast routine with that
    //! method, without waiting for the validation events; true only when it
    //! succeeds. error gets the routine's text.
    virtual bool submitClientTransaction(const CTransactionRef& tx, CAmount max_tx_fee, node::BroadcastMethod method,
                                         std::string& error) = 0;
    //! Whether the pool would take tx now, without adding it; error gets
    //! the pool's reason when it would not. True without a pool.
    virtual bool testClientTransaction(const CTransactionRef& tx, std::string& error) = 0;
    //! Zero counts for a transaction not in the pool.
    virtual void mempoolAncestryCounts(const Txid& txid, size_t& ancestors, size_t& cluster_count,
                                       size_t* ancestor_size = nullptr, CAmount* ancestor_fees = nullptr) = 0;
    //! The fee each outpoint's unconfirmed ancestry still needs for target.
    virtual std::map<COutPoint, CAmount> perOutpointBumpFees(const std::vector<COutPoint>& outpoints,
                                                             const FeeRate& target) = 0;
    virtual std::optional<CAmount> combinedBumpFee(const std::vector<COutPoint>& outpoints,
                                                   const FeeRate& target) = 0;
    virtual void mempoolChainLimits(int64_t& ancestor_limit, int64_t& descendant_limit) = 0;
    virtual util::Result<void> checkClusterLimit(const CTransaction& tx) = 0;
    //! The estimator's smart estimate, zero without one; detail receives its record.
    virtual FeeRate estimateFeeRate(int target, bool conservative, FeeEstimateDetail* detail = nullptr) = 0;
    virtual unsigned int longestEstimateTarget() = 0;
    virtual FeeRate mempoolMinimumFeeRate() = 0;
    virtual FeeRate minimumRelayFeeRate() = 0;
    virtual FeeRate incrementalRelayFeeRate() = 0;
    virtual FeeRate dustRelayFeeRate() = 0;

    //! Whether block files have ever been pruned.
    virtual bool blockFilesPruned() = 0;
    //! Height of the highest block whose block or undo data is gone.
    virtual std::optional<int> pruneHeight() = 0;
    //! No block import runs, the block files are indexed and the initial download is over.
    virtual bool readyToBroadcast() = 0;
    virtual bool inInitialDownload() = 0;
    virtual bool shutdownRequested() = 0;

    virtual void reportInitMessage(const std::string& message) = 0;
    virtual void reportInitWarning(const bilingual_str& message) = 0;
    //! Always false.
    virtual bool reportInitError(const bilingual_str& message) = 0;
    virtual void reportProgress(const std::string& title, int percent, bool resume_possible) = 0;

    /** Chain events for a client, delivered one at a time, in order, on the
     *  scheduler thread. Every operation does nothing by default. */
    class Notifications
    {
    public:
        virtual ~Notifications() = default;
        virtual void transactionAddedToMempool(const CTransactionRef& tx) { (void)tx; }
        virtual void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason)
        {
            (void)tx;
            (void)reason;
        }
        virtual void blockConnected(const kernel::ChainstateRole& role, const BlockInfo& block)
        {
            (void)role;
            (void)block;
        }
        virtual void blockDisconnected(const BlockInfo& block) { (void)block; }
        virtual void updatedBlockTip() {}
        virtual void chainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator)
        {
            (void)role;
            (void)locator;
        }
    };

    //! Subscribes notifications until the handle is dropped or unsubscribed;
    //! events already queued but not yet delivered reach it too.
    virtual std::unique_ptr<Handler> handleChainNotifications(std::shared_ptr<Notifications> notifications) = 0;
    //! Waits for queued events unless old_tip is still the active tip (a
    //! null old_tip always waits). Not with cs_main held, nor on the
    //! scheduler thread.
    virtual void syncNotificationsIfTipChanged(const uint256& old_tip) = 0;
    //! Waits until every event queued so far was delivered; the same restrictions.
    virtual void syncNotifications() = 0;
    //! Runs fn on the notification thread after every event queued so far
    //! and before any queued later; returns at once.
    virtual void callAfterQueuedNotifications(std::function<void()> fn) = 0;

    //! Adds command to the RPC table until the handle goes; command must
    //! outlive the handle, and RPC must not be running yet. A call that
    //! raises "wallet not found" (-18) falls through to the next command of
    //! the name.
    virtual std::unique_ptr<Handler> registerRpcCommand(const CRPCCommand& command) = 0;
    virtual bool deprecatedRpcEnabled(const std::string& method) = 0;

    virtual common::SettingsValue effectiveSetting(const std::string& name) = 0;
    virtual std::vector<common::SettingsValue> settingValues(const std::string& name) = 0;
    //! The settings-file value of name; null when absent.
    virtual common::SettingsValue readRwSetting(const std::string& name) = 0;
    //! Changes a read-write setting; a value left null removes it. Returns
    //! false when update returns no action or the file cannot be written.
    using SettingsUpdate = std::function<std::optional<SettingsAction>(common::SettingsValue&)>;
    virtual bool modifyRwSetting(const std::string& name, const SettingsUpdate& update) = 0;
    virtual bool overwriteRwSetting(const std::string& name, common::SettingsValue value,
                                    SettingsAction action = SettingsAction::SettingsWrite) = 0;
    virtual bool eraseRwSetting(const std::string& name, SettingsAction action = SettingsAction::SettingsWrite) = 0;

    //! Calls transactionAddedToMempool for every pool entry, in pool order.
    virtual void replayMempoolTransactions(Notifications& notifications) = 0;
    //! Whether the current chain state was created from a snapshot.
    virtual bool snapshotChainActive() = 0;
    virtual node::NodeContext* nodeContext() = 0;
};

/** A component that the node drives through start-up and shutdown (the
 *  wallet loader). The node calls it from its start-up and shutdown thread. */
class ChainClient
{
public:
    virtual ~ChainClient() = default;

    //! Adds the client's RPC commands; before the RPC server starts.
    virtual void registerRpcs() = 0;
    //! Checks the client's files before anything loads; false stops start-up.
    virtual bool verifyAll() = 0;
    //! Loads the client's state; false stops start-up.
    virtual bool loadAll() = 0;
    //! Starts periodic work on scheduler.
    virtual void startAll(CScheduler& scheduler) = 0;
    //! Stops and releases everything, at shutdown.
    virtual void stopAll() = 0;
    //! Passes on a mock time in seconds (0: the real clock).
    virtual void setMockClock(int64_t seconds) = 0;
    //! Moves the client's scheduled work earlier by delta.
    virtual void schedulerMockForward(std::chrono::seconds delta) = 0;
};

/** A chain interface over node; it keeps a reference and owns nothing. */
std::unique_ptr<Chain> CreateChainInterface(node::NodeContext& node);

} // namespace interfaces

#endif // QUENDAL_INTERFACES_CHAIN_H
