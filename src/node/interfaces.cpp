// The chain interface: the road of chain clients (wallets, indexes) into the
// node, with the forwarding of validation events and client RPC commands.

#include <interfaces/chain.h>

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <index/blockfilterindex.h>
#include <interfaces/handler.h>
#include <kernel/chain.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <node/blockstorage.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/mini_miner.h>
#include <node/transaction.h>
#include <policy/fees.h>
#include <policy/rbf.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <validation.h>
#include <validationinterface.h>

#include <memory>
#include <utility>


namespace node {
namespace {

// Chain-limit and fee-rate answers of a node without a memory pool: the
// pool's own defaults.
const FeeRate DEFAULT_MIN_RELAY_FEE_RATE{100, 1000};
const FeeRate DEFAULT_INCREMENTAL_RELAY_FEE_RATE{100, 1000};
const FeeRate DEFAULT_DUST_RELAY_FEE_RATE{3000, 1000};

using MainLock = MutexLockScope<RecursiveMutex>;

/** Forwards the queued validation events a chain client cares about. */
class NotificationsProxy : public CValidationInterface
{
public:
    // Shares ownership of the client's object, so that object lives at least as long as the proxy.
    explicit NotificationsProxy(std::shared_ptr<interfaces::Chain::Notifications> notifications)
        : m_notifications{std::move(notifications)}
    {
    }

protected:
    // The arguments are dropped: the client learns only that the tip was updated and has to ask
    // the chain for anything more.
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { m_notifications->updatedBlockTip(); }
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t) override
    {
        m_notifications->transactionAddedToMempool(tx.m_tx);
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t) override
    {
        m_notifications->transactionRemovedFromMempool(tx, reason);
    }
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override
    {
        // The block is passed on as a raw pointer; the shared pointer in the parameter keeps it
        // valid for the length of this call.
        m_notifications->blockConnected(role, kernel::BuildBlockInfo(index, block.get()));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        m_notifications->blockDisconnected(kernel::BuildBlockInfo(index, block.get()));
    }
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override
    {
        m_notifications->chainStateFlushed(role, locator);
    }

private:
    const std::shared_ptr<interfaces::Chain::Notifications> m_notifications;
};

/** A client's subscription; ending it unregisters the proxy. A delivery
 *  already under way keeps the proxy, and with it the client, alive. */
class NotificationsHandlerImpl : public interfaces::Handler
{
public:
    // The signals are held by reference and must outlive this handler, whose destructor still uses
    // them.
    NotificationsHandlerImpl(ValidationSignals& signals, std::shared_ptr<NotificationsProxy> proxy)
        : m_signals{signals}, m_proxy{std::move(proxy)}
    {
        // Uses the member, since the parameter proxy has been moved from and is null here.
        m_signals.AddSharedSubscriber(m_proxy);
    }
    ~NotificationsHandlerImpl() override { unsubscribe(); }

    void unsubscribe() override
    {
        // A null proxy marks an ended subscription, so an explicit unsubscribe followed by the
        // destructor removes the subscriber only once.
        if (!m_proxy) return;
        m_signals.RemoveSharedSubscriber(m_proxy);
        m_proxy.reset();
    }

private:
    ValidationSignals& m_signals;
    std::shared_ptr<NotificationsProxy> m_proxy;
};

/** A client's RPC command in the node's table, through a copy whose handler
 *  calls the client's until the registration ends. */
class RpcHandlerImpl : public interfaces::Handler
{
public:
    // The table receives the address of m_command and the lambda captures this, so the object must
    // stay at one address while registered. The client's command is not copied for the call but
    // reached by pointer, so it must stay alive until unsubscribe.
    explicit RpcHandlerImpl(const CRPCCommand& command) : m_command{command}, m_wrapped_command{&command}
    {
        m_command.handler = [this](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
            // After unsubscribe the copy answers false, the same "not handled" result that passes
            // a request on to the next command.
            if (!m_wrapped_command) return false;
            try {
                return m_wrapped_command->handler(request, result, last_handler);
            } catch (const UniValue& error) {
                // One wallet client's "wallet not found" lets the next
                // command of the name, possibly another client's, answer.
                if (!last_handler) {
                    // The type is tested before the conversion because the thrown object need not
                    // carry a numeric code.
                    const UniValue& code{error.find_member("code")};
                    if (code.is_number() && code.AsInteger<int64_t>() == RPC_WALLET_NOT_FOUND) return false;
                }
                // Re-raises the original object. The last handler comes here even for "wallet not
                // found", so the caller gets that error when no command is left to try.
                throw;
            }
        };
        // Appended only after the handler is replaced, so a request coming through the table
        // always meets the wrapper first.
        g_rpc_table.appendCommand(m_command.name, &m_command);
    }
    ~RpcHandlerImpl() override { unsubscribe(); }

    void unsubscribe() override
    {
        if (!m_wrapped_command) return;
        // Cleared before the entry is dropped, so a call that still arrives through the copy no
        // longer reaches the client. It also makes a second unsubscribe return early.
        m_wrapped_command = nullptr;
        // The address goes along with the name because several clients may have registered
        // commands of the same name.
        g_rpc_table.dropCommand(m_command.name, &m_command);
    }

private:
    CRPCCommand m_command;
    const CRPCCommand* m_wrapped_command;
};

/** Fills block for index; the caller holds cs_main through lock, which is
 *  released only while block data is read from disk. */
bool FillBlock(const CBlockIndex* index, const interfaces::FoundBlock& block, MainLock& lock, const CChain& active,
               const BlockManager& blockman)
{
    // Written before the null test, so even a failed lookup reports the tip height when asked. On
    // that path nothing else is written and m_found keeps its value.
    if (block.m_tip_height) *block.m_tip_height = active.Height();
    if (!index) return false;
    if (block.m_hash) *block.m_hash = index->GetBlockHash();
    if (block.m_height) *block.m_height = index->nHeight;
    if (block.m_time) *block.m_time = index->GetBlockTime();
    if (block.m_max_time) *block.m_max_time = index->GetBlockTimeMax();
    if (block.m_mtp_time) *block.m_mtp_time = index->MedianTimePast();
    // The chain is indexed by height: a block at height 100 on a side branch finds a different
    // entry in active[100]. The result is taken once, before any disk read can release the lock,
    // and reused for the successor.
    const bool on_active_chain{active[index->nHeight] == index};
    if (block.m_on_active_chain) *block.m_on_active_chain = on_active_chain;
    if (block.m_invalid) *block.m_invalid = (index->nStatus & BLOCK_FAILED_VALID) != 0;
    if (block.m_locator) *block.m_locator = BuildLocator(index);
    if (block.m_successor) {
        // A block off the active chain gets no successor. For a tip at height 100, active[101] is
        // null, so the nested call returns false. That result is ignored, and the caller reads the
        // successor's own m_found instead.
        FillBlock(on_active_chain ? active[index->nHeight + 1] : nullptr, *block.m_successor, lock, active, blockman);
    }
    if (block.m_data) {
        // cs_main is let go for the slow read and taken again at the closing brace. The active
        // chain may move in between, so the other requested fields of this block are filled
        // beforehand.
        ReverseLock unlocked{lock, cs_main};
        // A failed read empties the data but does not fail the lookup: m_found is still set and
        // the result is true. A caller that asked for data must test the block for null.
        if (!blockman.ReadBlock(*block.m_data, *index)) block.m_data->SetNull();
    }
    block.m_found = true;
    return true;
}

// Keeps no chain state of its own: each method reaches the node's parts through m_node when it is
// called. The block searches share one path, in which a lookup under cs_main yields an index entry
// or null, and Fill copies out the fields the client asked for.
class ChainImpl : public interfaces::Chain
{
public:
    explicit ChainImpl(NodeContext& node) : m_node{node} {}

    std::optional<int> tipHeight() override
    {
        MainLock lock{cs_main};
        const int height{chainman().ActiveChain().Height()};
        // An empty chain has height -1; a chain holding only genesis has height 0, which is a
        // valid answer.
        if (height < 0) return std::nullopt;
        return height;
    }

    uint256 getBlockHash(int height) override
    {
        MainLock lock{cs_main};
        // The height must lie within the active chain. Beyond the tip there is no entry and Assert
        // ends the program, whereas blockDataPresent answers false for the same height.
        return Assert(chainman().ActiveChain()[height])->GetBlockHash();
    }

    bool blockDataPresent(int height) override
    {
        MainLock lock{cs_main};
        const CBlockIndex* block{chainman().ActiveChain()[height]};
        return block && (block->nStatus & BLOCK_HAVE_DATA) && block->nTx > 0;
    }

    std::optional<int> locatorForkHeight(const CBlockLocator& locator) override
    {
        MainLock lock{cs_main};
        const CBlockIndex* fork{chainman().CurrentChainstate().FindLocatorFork(locator)};
        if (!fork) return std::nullopt;
        return fork->nHeight;
    }

    bool blockFilterIndexPresent(BlockFilterType filter_type) override
    {
        return FindBlockFilterIndex(filter_type) != nullptr;
    }

    // nullopt means the question cannot be answered, for want of the index, the block or its
    // filter, and must not be read as "no match". False is definite, but true may be a false
    // positive, as these filters are probabilistic, so a client has to check the block itself.
    std::optional<bool> blockFilterMatchesAnyOf(BlockFilterType filter_type, const uint256& block_hash,
                                                const GolombRiceFilter::ElementSet& filter_set) override
    {
        const BlockFilterIndex* index{FindBlockFilterIndex(filter_type)};
        if (!index) return std::nullopt;
        const CBlockIndex* block;
        {
            // Entries are never freed, so the pointer outlives the lock;
            // the filter is read without holding it.
            MainLock lock{cs_main};
            block = Lookup(block_hash);
        }
        if (!block) return std::nullopt;
        BlockFilter filter;
        if (!index->FindFilter(block, filter)) return std::nullopt;
        return filter.GetFilter().MatchAnyElement(filter_set);
    }

    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        MainLock lock{cs_main};
        return Fill(Lookup(hash), block, lock);
    }

    bool findEarliestBlockAtLeast(int64_t min_time, int min_height, const interfaces::FoundBlock& block) override
    {
        MainLock lock{cs_main};
        // The search covers the active chain only. When no block meets both bounds, Fill gets null
        // and returns false.
        return Fill(chainman().ActiveChain().FirstWithTimeAndHeight(min_time, min_height), block, lock);
    }

    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height,
                              const interfaces::FoundBlock& ancestor_out) override
    {
        MainLock lock{cs_main};
        const CBlockIndex* block{Lookup(block_hash)};
        // A block counts as its own ancestor at its own height; a height above the block gives
        // null and so false.
        return Fill(block ? block->GetAncestor(ancestor_height) : nullptr, ancestor_out, lock);
    }

    bool findAncestorMatchingHash(const uint256& block_hash, const uint256& ancestor_hash,
                                  const interfaces::FoundBlock& ancestor_out) override
    {
        MainLock lock{cs_main};
        const CBlockIndex* block{Lookup(block_hash)};
        const CBlockIndex* ancestor{Lookup(ancestor_hash)};
        // With both blocks known, an ancestor at height 90 must be the very entry that the block's
        // branch has at height 90. Comparing pointers is enough, since the block index keeps one
        // entry for each hash.
        if (block && ancestor && block->GetAncestor(ancestor->nHeight) != ancestor) ancestor = nullptr;
        return Fill(ancestor, ancestor_out, lock);
    }

    bool findLastCommonAncestor(const uint256& block_hash1, const uint256& block_hash2,
                                const interfaces::FoundBlock& ancestor_out, const interfaces::FoundBlock& block1_out,
                                const interfaces::FoundBlock& block2_out) override
    {
        MainLock lock{cs_main};
        const CBlockIndex* block1{Lookup(block_hash1)};
        const CBlockIndex* block2{Lookup(block_hash2)};
        // Null unless both blocks are known, so the search never starts from a null entry.
        const CBlockIndex* ancestor{block1 && block2 ? FindLastCommonAncestor(block1, block2) : nullptr};
        // All three fills run, so that the caller learns as much as is known.
        const bool found_ancestor{Fill(ancestor, ancestor_out, lock)};
        // If an output asks for block data, Fill releases cs_main during the read, so a later fill
        // may describe a newer active chain than an earlier one.
        const bool found1{Fill(block1, block1_out, lock)};
        const bool found2{Fill(block2, block2_out, lock)};
        return found_ancestor && found1 && found2;
    }

    void fillCoins(std::map<COutPoint, Coin>& coins) override { LookupCoins(m_node, coins); }

    double verificationProgressAt(const uint256& block_hash) override
    {
        MainLock lock{cs_main};
        return chainman().GuessVerificationProgress(Lookup(block_hash));
    }

    // Walks back from the upper end and stops at the first block without data. For a block at
    // height 25 with bounds 10 and 20, it starts at the ancestor at 20 and returns true on
    // reaching 10 with data in all eleven blocks. Without max_height, or with one above the block,
    // it starts at the block itself.
    bool blocksPresentInRange(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        MainLock lock{cs_main};
        const CBlockIndex* block{Lookup(block_hash)};
        if (!block) return false;
        if (max_height && block->nHeight >= *max_height) {
            block = block->GetAncestor(*max_height);
            if (!block) return true; // a range wholly below genesis holds no block
        }
        for (; block->nStatus & BLOCK_HAVE_DATA; block = block->pprev) {
            // Tested only after the block's own data flag, so the lower bound is inclusive. The
            // pprev test ends the walk at genesis when min_height is negative, before the loop
            // could step to null.
            if (block->nHeight <= min_height || !block->pprev) return true;
        }
        return false;
    }

    // Without a pool, or without a fee estimator, the queries below give the
    // answers of a node that lacks them.
    RBFTransactionState replaceabilityState(const CTransaction& tx) override
    {
        if (!m_node.mempool) return IsRBFOptInWithoutPool(tx);
        // Held across the whole check, so the pool cannot change while IsRBFOptIn examines it.
        MutexLockScope lock{m_node.mempool->cs};
        return IsRBFOptIn(tx, *m_node.mempool);
    }
    bool inMempool(const Txid& txid) override
    {
        if (!m_node.mempool) return false;
        MutexLockScope lock{m_node.mempool->cs};
        return m_node.mempool->exists(txid);
    }
    bool mempoolHasDescendants(const Txid& txid) override
    {
        return m_node.mempool && m_node.mempool->HasInPoolDescendants(txid);
    }
    bool submitClientTransaction(const CTransactionRef& tx, CAmount max_tx_fee, node::BroadcastMethod method,
                                 std::string& error) override
    {
        // Does not wait for queued callbacks: a client may hold a lock of its own here, and
        // waiting for a callback that needs the same lock would never end. Every result other than
        // OK becomes false.
        return node::SubmitTransactionForBroadcast(m_node, tx, error, max_tx_fee, method, /*wait_callback=*/false) ==
               TxSubmitError::OK;
    }
    bool testClientTransaction(const CTransactionRef& tx, std::string& error) override
    {
        // Without a pool nothing is checked: the answer is true and error stays untouched.
        if (!m_node.mempool) return true;
        MainLock lock{cs_main};
        // test_accept runs the acceptance checks without adding the transaction to the pool.
        // cs_main is held for the call.
        const MempoolAcceptResult result{Assert(m_node.chainman)->ProcessTransaction(tx, /*test_accept=*/true)};
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) return true;
        error = result.m_tx_state.Describe();
        return false;
    }
    void mempoolAncestryCounts(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_size,
                               CAmount* ancestor_fees) override
    {
        // Zeroed first so that both counts are defined without a pool. The optional size and fee
        // outputs are not written in that case.
        ancestors = 0;
        cluster_count = 0;
        if (m_node.mempool) m_node.mempool->Ancestry(txid, ancestors, cluster_count, ancestor_size, ancestor_fees);
    }
    std::map<COutPoint, CAmount> perOutpointBumpFees(const std::vector<COutPoint>& outpoints,
                                                     const FeeRate& target) override
    {
        // A fresh miner is built for each query, so no state carries over from one target to the
        // next.
        if (m_node.mempool) return BumpFeeMiner{*m_node.mempool, outpoints}.BumpFeesByOutpoint(target);
        std::map<COutPoint, CAmount> fees;
        // Every requested outpoint gets an entry, so callers can look each one up. A repeated
        // outpoint leaves a single entry, since emplace keeps the first.
        for (const COutPoint& outpoint : outpoints) fees.emplace(outpoint, 0);
        return fees;
    }
    std::optional<CAmount> combinedBumpFee(const std::vector<COutPoint>& outpoints, const FeeRate& target) override
    {
        // An optional holding zero, meaning no bump is needed; it is not nullopt.
        if (!m_node.mempool) return 0;
        return BumpFeeMiner{*m_node.mempool, outpoints}.CombinedBumpFee(target);
    }
    void mempoolChainLimits(int64_t& ancestor_limit, int64_t& descendant_limit) override
    {
        const kernel::PoolLimits limits{m_node.mempool ? m_node.mempool->Options().pool_limits : kernel::PoolLimits{}};
        ancestor_limit = limits.ancestor_count_max;
        descendant_limit = limits.descendant_count_max;
    }
    util::Result<void> checkClusterLimit(const CTransaction& tx) override
    {
        // The pool wants a shared reference, so the transaction is copied into a new one for the
        // check. The empty braces mean success, which is also the answer without a pool.
        if (!m_node.mempool || m_node.mempool->FitsClusterLimits(MakeTransactionRef(tx))) return {};
        return util::Error{BilingualFromString("too many unconfirmed transactions in cluster")};
    }
    // The wallets' fee-calculation record does not exist yet; the rate does.
    FeeRate estimateFeeRate(int target, bool conservative, FeeEstimateDetail* detail) override
    {
        // Returns a default-constructed rate and leaves detail untouched.
        if (!m_node.fee_estimator) return {};
        return m_node.fee_estimator->QuerySmartFee(target, detail, conservative);
    }
    unsigned int longestEstimateTarget() override
    {
        // Zero tells the client that there is no estimator, and so no target to ask for.
        return m_node.fee_estimator ? m_node.fee_estimator->MaxTrackedTarget(FeeHorizon::Long) : 0;
    }
    FeeRate mempoolMinimumFeeRate() override
    {
        if (!m_node.mempool) return {};
        return m_node.mempool->CurrentMinFeeRate(m_node.mempool->Options().max_pool_bytes);
    }
    FeeRate minimumRelayFeeRate() override
    {
        return m_node.mempool ? m_node.mempool->Options().relay_floor_feerate : DEFAULT_MIN_RELAY_FEE_RATE;
    }
    FeeRate incrementalRelayFeeRate() override
    {
        return m_node.mempool ? m_node.mempool->Options().incremental_feerate : DEFAULT_INCREMENTAL_RELAY_FEE_RATE;
    }
    FeeRate dustRelayFeeRate() override
    {
        return m_node.mempool ? m_node.mempool->Options().dust_feerate : DEFAULT_DUST_RELAY_FEE_RATE;
    }
    void replayMempoolTransactions(Notifications& notifications) override
    {
        if (!m_node.mempool) return;
        // cs_main is taken before the pool's lock. Taking the two in the opposite order to other
        // code could deadlock.
        MainLock main{cs_main};
        MutexLockScope lock{m_node.mempool->cs};
        for (const CTxMemPoolEntry* entry : m_node.mempool->AllEntriesSorted()) {
            // Called directly on this thread, not through the event queue, and with both locks
            // held. The client must not wait here for another thread that needs either of them.
            notifications.transactionAddedToMempool(entry->GetSharedTx());
        }
    }

    bool blockFilesPruned() override
    {
        MainLock lock{cs_main};
        return chainman().m_blockman.m_have_pruned;
    }

    std::optional<int> pruneHeight() override
    {
        MainLock lock{cs_main};
        return GetPruneHeight(chainman().m_blockman, chainman().ActiveChain());
    }

    bool readyToBroadcast() override
    {
        const BlockManager& blockman{chainman().m_blockman};
        // The two flags come first, so the download check is skipped while blocks are being
        // imported or the files are not yet indexed.
        return !blockman.m_importing && blockman.m_files_indexed && !chainman().InInitialDownload();
    }

    bool inInitialDownload() override { return chainman().InInitialDownload(); }
    bool shutdownRequested() override { return Assert(m_node.shutdown_signal)->IsRaised(); }

    void reportInitMessage(const std::string& message) override { NodeUiSignals::InitMessage(message); }
    void reportInitWarning(const bilingual_str& message) override { NodeUiSignals::InitWarning(message); }
    bool reportInitError(const bilingual_str& message) override { return NodeUiSignals::InitError(message); }
    void reportProgress(const std::string& title, int percent, bool resume_possible) override
    {
        NodeUiSignals::ProgressUpdate(title, percent, resume_possible);
    }

    std::unique_ptr<interfaces::Handler> handleChainNotifications(
        std::shared_ptr<Notifications> notifications) override
    {
        // The returned handler owns the subscription: it begins in the handler's constructor and
        // ends with its destruction, so discarding the result unsubscribes at once.
        return std::make_unique<NotificationsHandlerImpl>(
            validation_signals(), std::make_shared<NotificationsProxy>(std::move(notifications)));
    }

    void syncNotificationsIfTipChanged(const uint256& old_tip) override
    {
        // A null old_tip means the client knows no tip, so the comparison is skipped and the call
        // always waits.
        if (!old_tip.IsNull()) {
            MainLock lock{cs_main};
            const CBlockIndex* tip{chainman().ActiveTip()};
            // With the tip unchanged there is no wait, even if events are still queued. An empty
            // chain has no tip to compare and goes on to wait.
            if (tip && tip->GetBlockHash() == old_tip) return;
        }
        // Reached only after the block above has released cs_main. Queued callbacks may need that
        // lock, and waiting for them while holding it would deadlock.
        validation_signals().SyncWithValidationInterfaceQueue();
    }

    void syncNotifications() override { validation_signals().SyncWithValidationInterfaceQueue(); }

    void callAfterQueuedNotifications(std::function<void()> fn) override
    {
        validation_signals().CallFunctionInValidationInterfaceQueue(std::move(fn));
    }

    std::unique_ptr<interfaces::Handler> registerRpcCommand(const CRPCCommand& command) override
    {
        // The handler keeps a pointer to command, so the client must keep the command alive until
        // the handler is gone or unsubscribed.
        return std::make_unique<RpcHandlerImpl>(command);
    }

    bool deprecatedRpcEnabled(const std::string& method) override { return DeprecatedRpcEnabled(method); }

    common::SettingsValue effectiveSetting(const std::string& name) override { return args().EffectiveSetting(name); }

    std::vector<common::SettingsValue> settingValues(const std::string& name) override
    {
        return args().SettingValues(name);
    }

    common::SettingsValue readRwSetting(const std::string& name) override
    {
        common::SettingsValue value;
        // Looks only in the read-write layer, unlike effectiveSetting. The value is copied out
        // under the settings lock and stays null when the name is absent.
        args().WithLayersLocked([&](common::SettingsLayers& layers) {
            if (const auto it{layers.rw_settings.find(name)}; it != layers.rw_settings.end()) value = it->second;
        });
        return value;
    }

    // Applies update to the in-memory value first and then saves the file. The update function
    // runs with the change mutex and the settings lock held, so it must not change settings
    // through this interface itself.
    bool modifyRwSetting(const std::string& name, const SettingsUpdate& update) override
    {
        // One change at a time, so that a change the file could not take is
        // taken back before another one builds on it.
        static Mutex s_change_mutex;
        // The mutex is static and so shared by all chain interfaces. It stays held through the
        // save and a possible rollback, while the settings lock is released between those steps.
        MutexLockScope change_lock{s_change_mutex};
        std::optional<interfaces::SettingsAction> action;
        common::SettingsValue before;
        args().WithLayersLocked([&](common::SettingsLayers& layers) {
            if (const auto it{layers.rw_settings.find(name)}; it != layers.rw_settings.end()) {
                // Copied before update runs, because update edits the stored value in place.
                before = it->second;
                action = update(it->second);
                // A null value stands for "not set", so the entry is removed rather than kept as
                // null.
                if (it->second.is_null()) layers.rw_settings.erase(it);
            } else {
                // An absent setting is offered to update as null and stored only if it comes back
                // with a value.
                common::SettingsValue value;
                action = update(value);
                if (!value.is_null()) layers.rw_settings[name] = std::move(value);
            }
        });
        if (!action) return false;
        // The change stays in memory and counts as done, although the file still has the old
        // value.
        if (*action == interfaces::SettingsAction::SettingsSkipWrite) return true;
        if (args().SaveSettingsFile()) return true;
        // The file keeps the old value: so does the node.
        args().WithLayersLocked([&](common::SettingsLayers& layers) {
            // A null before means there was no value to restore. If a setting goes from absent to
            // 5 and the save fails, it is erased; if it went from 3 to 5, the 3 is put back.
            if (before.is_null()) {
                layers.rw_settings.erase(name);
            } else {
                layers.rw_settings[name] = std::move(before);
            }
        });
        return false;
    }

    bool overwriteRwSetting(const std::string& name, common::SettingsValue value,
                            interfaces::SettingsAction action) override
    {
        // Capturing by reference works because the function runs before modifyRwSetting returns,
        // and moving value out works because it runs exactly once.
        return modifyRwSetting(name, [&](common::SettingsValue& setting) {
            setting = std::move(value);
            return action;
        });
    }

    bool eraseRwSetting(const std::string& name, interfaces::SettingsAction action) override
    {
        // The empty braces make a null value, which modifyRwSetting turns into removal. For an
        // absent name nothing is inserted, but the file is still saved unless action says to skip
        // that.
        return overwriteRwSetting(name, {}, action);
    }

    bool snapshotChainActive() override
    {
        MainLock lock{cs_main};
        return chainman().CurrentChainstate().m_from_snapshot_blockhash.has_value();
    }

    NodeContext* nodeContext() override { return &m_node; }

private:
    // These three accessors fetch the part anew on every call, so the interface can be created
    // before the part exists. Calling one while the part is missing ends the program in Assert.
    ArgsManager& args() { return *Assert(m_node.args); }
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    ValidationSignals& validation_signals() { return *Assert(m_node.validation_signals); }

    //! The caller holds cs_main.
    const CBlockIndex* Lookup(const uint256& hash) { return chainman().m_blockman.LookupBlockIndex(hash); }

    // Takes the caller's lock object instead of locking again, because a second hold on the
    // recursive cs_main would keep it locked during FillBlock's disk read.
    bool Fill(const CBlockIndex* index, const interfaces::FoundBlock& block, MainLock& lock)
    {
        return FillBlock(index, block, lock, chainman().ActiveChain(), chainman().m_blockman);
    }

    // Not owned: the node context must outlive this object.
    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {

std::unique_ptr<Chain> CreateChainInterface(node::NodeContext& node) { return std::make_unique<node::ChainImpl>(node); }

} // namespace interfaces
