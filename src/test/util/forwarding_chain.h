/*
 * Stands between a caller and another chain interface, adding no state, locking or checks of its
 * own. A call enters through a virtual method, goes to the same method of the wrapped object with
 * the same arguments, and its result or exception comes back unchanged. A test derives from the
 * class, overrides what it wants to fake and hands the derived object to the code under test. A
 * fake answer is seen only by callers that go through the wrapper: the wrapped object knows
 * nothing of it and keeps using its own methods internally.
 */
#ifndef QUENDAL_TEST_UTIL_FORWARDING_CHAIN_H
#define QUENDAL_TEST_UTIL_FORWARDING_CHAIN_H

#include <interfaces/chain.h>
#include <interfaces/handler.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test {

/** A chain interface that passes every call on to another one, for tests
 *  that change one answer of a real node (a snapshot chain, say) by
 *  overriding that operation alone. */
class ForwardingChain : public interfaces::Chain
{
public:
    // Only a reference is kept, so inner must outlive this object. Given another ForwardingChain,
    // or a class derived from it, overload resolution prefers the copy constructor to this one; to
    // stack wrappers, pass the inner one as an interfaces::Chain&.
    explicit ForwardingChain(interfaces::Chain& inner) : m_inner{inner} {}

    // The methods carry override so that a changed signature in the interface stops the build
    // instead of leaving an unrelated method behind. A virtual added there with a default body
    // would still compile, but would run on the wrapper and not reach m_inner until it is
    // forwarded here too.
    std::optional<int> tipHeight() override
    {
        return m_inner.tipHeight();
    }
    // Answers are not kept consistent with an overridden tipHeight(). If a test reports height 110
    // over a node at 200, getBlockHash(150) still asks the node, so such a test may have to
    // override both.
    uint256 getBlockHash(int height) override
    {
        return m_inner.getBlockHash(height);
    }
    bool blockDataPresent(int height) override
    {
        return m_inner.blockDataPresent(height);
    }
    std::optional<int> locatorForkHeight(const CBlockLocator& locator) override
    {
        return m_inner.locatorForkHeight(locator);
    }
    bool blockFilterIndexPresent(BlockFilterType filter_type) override
    {
        return m_inner.blockFilterIndexPresent(filter_type);
    }
    std::optional<bool> blockFilterMatchesAnyOf(BlockFilterType filter_type, const uint256& block_hash, const GolombRiceFilter::ElementSet& filter_set) override
    {
        // The result has three states, and an empty optional must stay distinct from false, so it
        // is returned as it came.
        return m_inner.blockFilterMatchesAnyOf(filter_type, block_hash, filter_set);
    }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        return m_inner.findBlock(hash, block);
    }
    bool findEarliestBlockAtLeast(int64_t min_time, int min_height, const interfaces::FoundBlock& block) override
    {
        return m_inner.findEarliestBlockAtLeast(min_time, min_height, block);
    }
    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const interfaces::FoundBlock& ancestor_out) override
    {
        return m_inner.findAncestorByHeight(block_hash, ancestor_height, ancestor_out);
    }
    bool findAncestorMatchingHash(const uint256& block_hash, const uint256& ancestor_hash, const interfaces::FoundBlock& ancestor_out) override
    {
        return m_inner.findAncestorMatchingHash(block_hash, ancestor_hash, ancestor_out);
    }
    bool findLastCommonAncestor(const uint256& block_hash1, const uint256& block_hash2, const interfaces::FoundBlock& ancestor_out, const interfaces::FoundBlock& block1_out, const interfaces::FoundBlock& block2_out) override
    {
        return m_inner.findLastCommonAncestor(block_hash1, block_hash2, ancestor_out, block1_out, block2_out);
    }
    void fillCoins(std::map<COutPoint, Coin>& coins) override
    {
        // The caller's own map is handed on, so whatever the inner chain fills in is visible to
        // the caller without copying back.
        m_inner.fillCoins(coins);
    }
    double verificationProgressAt(const uint256& block_hash) override
    {
        return m_inner.verificationProgressAt(block_hash);
    }
    bool blocksPresentInRange(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        return m_inner.blocksPresentInRange(block_hash, min_height, max_height);
    }
    RBFTransactionState replaceabilityState(const CTransaction& tx) override
    {
        return m_inner.replaceabilityState(tx);
    }
    bool inMempool(const Txid& txid) override
    {
        return m_inner.inMempool(txid);
    }
    bool mempoolHasDescendants(const Txid& txid) override
    {
        return m_inner.mempoolHasDescendants(txid);
    }
    bool submitClientTransaction(const CTransactionRef& tx, CAmount max_tx_fee, node::BroadcastMethod method, std::string& error) override
    {
        // The caller's error string is passed by reference, so text set by the inner chain arrives
        // along with the returned bool.
        return m_inner.submitClientTransaction(tx, max_tx_fee, method, error);
    }
    bool testClientTransaction(const CTransactionRef& tx, std::string& error) override
    {
        return m_inner.testClientTransaction(tx, error);
    }
    // Default arguments follow the static type of the call. None are declared here, so a call made
    // through ForwardingChain must spell out both pointers, even if the interface supplies
    // defaults. Null pointers are passed on unchecked.
    void mempoolAncestryCounts(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_size, CAmount* ancestor_fees) override
    {
        m_inner.mempoolAncestryCounts(txid, ancestors, cluster_count, ancestor_size, ancestor_fees);
    }
    std::map<COutPoint, CAmount> perOutpointBumpFees(const std::vector<COutPoint>& outpoints, const FeeRate& target) override
    {
        return m_inner.perOutpointBumpFees(outpoints, target);
    }
    std::optional<CAmount> combinedBumpFee(const std::vector<COutPoint>& outpoints, const FeeRate& target) override
    {
        // An empty optional is not turned into a zero fee; callers can still tell the two apart.
        return m_inner.combinedBumpFee(outpoints, target);
    }
    void mempoolChainLimits(int64_t& ancestor_limit, int64_t& descendant_limit) override
    {
        m_inner.mempoolChainLimits(ancestor_limit, descendant_limit);
    }
    util::Result<void> checkClusterLimit(const CTransaction& tx) override
    {
        return m_inner.checkClusterLimit(tx);
    }
    FeeRate estimateFeeRate(int target, bool conservative, FeeEstimateDetail* detail) override
    {
        return m_inner.estimateFeeRate(target, conservative, detail);
    }
    unsigned int longestEstimateTarget() override
    {
        return m_inner.longestEstimateTarget();
    }
    FeeRate mempoolMinimumFeeRate() override
    {
        return m_inner.mempoolMinimumFeeRate();
    }
    FeeRate minimumRelayFeeRate() override
    {
        return m_inner.minimumRelayFeeRate();
    }
    FeeRate incrementalRelayFeeRate() override
    {
        return m_inner.incrementalRelayFeeRate();
    }
    FeeRate dustRelayFeeRate() override
    {
        return m_inner.dustRelayFeeRate();
    }
    bool blockFilesPruned() override
    {
        return m_inner.blockFilesPruned();
    }
    std::optional<int> pruneHeight() override
    {
        return m_inner.pruneHeight();
    }
    bool readyToBroadcast() override
    {
        return m_inner.readyToBroadcast();
    }
    bool inInitialDownload() override
    {
        return m_inner.inInitialDownload();
    }
    bool shutdownRequested() override
    {
        return m_inner.shutdownRequested();
    }
    void reportInitMessage(const std::string& message) override
    {
        m_inner.reportInitMessage(message);
    }
    void reportInitWarning(const bilingual_str& message) override
    {
        m_inner.reportInitWarning(message);
    }
    bool reportInitError(const bilingual_str& message) override
    {
        return m_inner.reportInitError(message);
    }
    void reportProgress(const std::string& title, int percent, bool resume_possible) override
    {
        m_inner.reportProgress(title, percent, resume_possible);
    }
    std::unique_ptr<interfaces::Handler> handleChainNotifications(std::shared_ptr<Notifications> notifications) override
    {
        // The by-value shared_ptr is moved on, so the wrapper keeps no share in it. The inner
        // chain gets the caller's object directly, so events sent to it do not pass through the
        // wrapper, and overrides here cannot filter or alter them.
        return m_inner.handleChainNotifications(std::move(notifications));
    }
    void syncNotificationsIfTipChanged(const uint256& old_tip) override
    {
        m_inner.syncNotificationsIfTipChanged(old_tip);
    }
    void syncNotifications() override
    {
        m_inner.syncNotifications();
    }
    void callAfterQueuedNotifications(std::function<void()> fn) override
    {
        m_inner.callAfterQueuedNotifications(std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> registerRpcCommand(const CRPCCommand& command) override
    {
        // The command is passed by reference and not copied here, so the inner chain sees the
        // caller's own object.
        return m_inner.registerRpcCommand(command);
    }
    bool deprecatedRpcEnabled(const std::string& method) override
    {
        return m_inner.deprecatedRpcEnabled(method);
    }
    common::SettingsValue effectiveSetting(const std::string& name) override
    {
        return m_inner.effectiveSetting(name);
    }
    std::vector<common::SettingsValue> settingValues(const std::string& name) override
    {
        return m_inner.settingValues(name);
    }
    common::SettingsValue readRwSetting(const std::string& name) override
    {
        return m_inner.readRwSetting(name);
    }
    bool modifyRwSetting(const std::string& name, const SettingsUpdate& update) override
    {
        return m_inner.modifyRwSetting(name, update);
    }
    bool overwriteRwSetting(const std::string& name, common::SettingsValue value, interfaces::SettingsAction action) override
    {
        return m_inner.overwriteRwSetting(name, std::move(value), action);
    }
    bool eraseRwSetting(const std::string& name, interfaces::SettingsAction action) override
    {
        return m_inner.eraseRwSetting(name, action);
    }
    void replayMempoolTransactions(Notifications& notifications) override
    {
        // Unlike handleChainNotifications(), this takes a plain reference: ownership stays with
        // the caller.
        m_inner.replayMempoolTransactions(notifications);
    }
    bool snapshotChainActive() override
    {
        // An override returning true changes this one answer; block, prune and height queries
        // still describe the real node.
        return m_inner.snapshotChainActive();
    }
    node::NodeContext* nodeContext() override
    {
        // Hands out the inner chain's own pointer. Code that reaches the node through it bypasses
        // the wrapper and any override.
        return m_inner.nodeContext();
    }

private:
    // Not owned. Being a reference, it can't be null or be pointed elsewhere later, and it rules
    // out assignment between wrappers.
    interfaces::Chain& m_inner;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_FORWARDING_CHAIN_H
