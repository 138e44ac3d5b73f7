#ifndef QUENDAL_INTERFACES_NODE_H
#define QUENDAL_INTERFACES_NODE_H

#include <banman.h>
#include <common/messages.h>
#include <common/settings.h>
#include <consensus/amount.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <net_local.h>
#include <net_processing.h>
#include <netaddress.h>
#include <netbase.h>
#include <policy/feerate.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/result.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class Coin;
class COutPoint;
class CTransaction;

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class Handler;
class WalletLoader;

//! An external signing device found through the -signer program.
class ExternalSigner
{
public:
    virtual ~ExternalSigner() = default;
    virtual std::string signerName() = 0;
};

//! A chain tip as user interfaces see it.
struct BlockTip {
    int block_height;
    int64_t block_time;
    uint256 block_hash;
};

//! What runMainInit hands back about the tips once start-up is done.
struct BlockAndHeaderTipInfo {
    int block_height;
    int64_t block_time;
    int header_height;
    int64_t header_time;
    double verification_progress;
};

/** The road of a user interface into the node: start-up and shutdown
 *  phases, settings, chain figures, RPC without HTTP and subscriptions to the
 *  node's user-interface signals. It holds only a pointer to the node context
 *  and reads each component at the moment of a call, so a query whose
 *  component is missing returns a fixed fallback. Safe from any thread;
 *  subscribed callbacks run on the node thread that raises the signal. */
class Node
{
public:
    virtual ~Node() = default;

    //! Applies the logging options and writes the version line.
    virtual void setUpLogging() = 0;
    //! Soft-sets the options that follow from others.
    virtual void applyParameterInteraction() = 0;
    //! Active warnings joined by "<hr />"; the warnings registry must exist.
    virtual bilingual_str getWarnings() = 0;
    virtual int getExitStatus() = 0;
    virtual uint64_t logCategoryMask() = 0;
    //! Process set-up to the data-directory locks and the node's own
    //! interfaces; false after reporting the first failing step.
    virtual bool baseInitialize() = 0;
    //! The main start-up; on failure the exit status becomes 1.
    virtual bool runMainInit(BlockAndHeaderTipInfo* tip_info = nullptr) = 0;
    //! The second shutdown phase (it does not interrupt first).
    virtual void runShutdown() = 0;
    //! Requests shutdown and runs the interrupt phase.
    virtual void startShutdown() = 0;
    virtual bool shutdownRequested() = 0;

    //! Whether the command line sets the option (name without dash).
    virtual bool isOverriddenByCommandLine(const std::string& name) = 0;
    //! The value from the settings file and configuration file only.
    virtual common::SettingsValue readPersistentSetting(const std::string& name) = 0;
    //! Sets (null: erases) a read-write setting and writes the settings file; false when the write failed.
    virtual bool storeRwSetting(const std::string& name, const common::SettingsValue& value) = 0;
    //! Sets (null: erases) a forced setting for this process only.
    virtual void forceSettingValue(const std::string& name, const common::SettingsValue& value) = 0;
    //! Backs up the settings file, clears the read-write settings and writes them. All or nothing: when the
    //! backup or the write fails, the settings and the file stay as they were, and the error says why.
    //! With keep_prune a prune setting stays: a node that has pruned its blocks cannot start without it.
    virtual util::Result<void> clearRwSettings(bool keep_prune) = 0;

    //! Starts (true) or stops (false) automatic port mapping.
    virtual void enablePortMapping(bool enable) = 0;
    //! The configured proxy of net; false when there is none.
    virtual bool lookupProxy(Network net, Proxy& proxy) = 0;
    //! Connections of the given directions; 0 without a connection manager.
    virtual size_t countPeers(PeerDirection direction) = 0;
    //! One row per connected peer: its statistics, whether the peer manager's
    //! part is valid (filled only when cs_main was free), and that part.
    using NodesStats = std::vector<std::tuple<NodeStatsRecord, bool, PeerStateStats>>;
    virtual bool collectPeerStats(NodesStats& stats) = 0;
    //! The current bans; false without a ban manager.
    virtual bool copyBanList(BanMap& banmap) = 0;
    //! True whenever a ban manager exists, whatever the outcome.
    virtual bool banAddress(const CNetAddr& net_addr, int64_t ban_time_offset) = 0;
    virtual bool liftBan(const CSubNet& ip) = 0;
    virtual bool disconnectPeerByAddress(const CNetAddr& net_addr) = 0;
    virtual bool disconnectPeerById(NodeId id) = 0;
    //! The devices the -signer program lists; empty without -signer.
    virtual std::vector<std::unique_ptr<ExternalSigner>> enumerateExternalSigners() = 0;

    //! 0 while the node has no connection manager.
    virtual int64_t totalBytesReceived() = 0;
    virtual int64_t totalBytesSent() = 0;
    //! 0 while the node has no memory pool.
    virtual size_t mempoolTransactionCount() = 0;
    virtual size_t mempoolMemoryUsage() = 0;
    virtual size_t mempoolMemoryLimit() = 0;

    //! Height and time of the best header; false, outputs untouched, without one.
    virtual bool bestHeaderTip(int& height, int64_t& block_time) = 0;
    //! -1 for an empty chain.
    virtual int activeChainHeight() = 0;
    //! The genesis block's hash and time while there is no tip.
    virtual uint256 tipBlockHash() = 0;
    virtual int64_t tipBlockTime() = 0;
    virtual double verificationProgress() = 0;
    virtual bool inInitialDownload() = 0;
    //! True while blocks are imported or the block files are being indexed.
    virtual bool blocksLoading() = 0;
    //! A copy of the local-address table; empty without a connection manager.
    virtual std::map<CNetAddr, LocalAddressInfo> localAddresses() = 0;
    //! Switches all peer-to-peer activity; nothing without a connection manager.
    virtual void switchNetworkActive(bool active) = 0;
    //! False while the node has no connection manager.
    virtual bool networkActive() = 0;
    //! The memory pool's dust relay fee rate, the default without a pool.
    virtual FeeRate dustRelayFeeRate() = 0;

    //! Runs a command of the RPC table without HTTP or authentication; its
    //! errors are raised as the table's JSON error objects.
    virtual UniValue runRpcCommand(const std::string& method, const UniValue& params, const std::string& uri) = 0;
    virtual std::vector<std::string> rpcCommandNames() = 0;
    //! The unspent coin of outpoint in the active chain state's cache; empty when there is none.
    virtual std::optional<Coin> findUnspentOutput(const COutPoint& output) = 0;
    //! Adds tx to the pool and announces it to all peers, without waiting for
    //! the validation events; error gets the refusal's text.
    virtual TxSubmitError submitTransaction(std::shared_ptr<const CTransaction> tx, CAmount max_tx_fee,
                                            std::string& error) = 0;
    //! The node's wallet loader, which must exist.
    virtual WalletLoader& walletLoader() = 0;

    using InitMessageFn = std::function<void(const std::string& message)>;
    using MessageBoxFn = std::function<bool(const bilingual_str& message, unsigned int style)>;
    using QuestionFn = std::function<bool(const bilingual_str& message, const std::string& non_interactive_message,
                                          unsigned int style)>;
    using ShowProgressFn = std::function<void(const std::string& title, int progress, bool resume_possible)>;
    using WalletsLoadingFn = std::function<void()>;
    using NotifyNumConnectionsChangedFn = std::function<void(int new_num_connections)>;
    using NotifyNetworkActiveChangedFn = std::function<void(bool network_active)>;
    using NotifyAlertChangedFn = std::function<void()>;
    using BannedListChangedFn = std::function<void()>;
    using NotifyBlockTipFn = std::function<void(SynchronizationState, BlockTip tip, double verification_progress)>;
    using NotifyHeaderTipFn = std::function<void(SynchronizationState, BlockTip tip, bool presync)>;

    //! Each subscription lasts until its handler is unsubscribed or destroyed.
    virtual std::unique_ptr<Handler> handleInitProgress(InitMessageFn fn) = 0;
    virtual std::unique_ptr<Handler> handleMessageBoxRequest(MessageBoxFn fn) = 0;
    virtual std::unique_ptr<Handler> handleQuestionRequest(QuestionFn fn) = 0;
    virtual std::unique_ptr<Handler> handleProgressUpdate(ShowProgressFn fn) = 0;
    virtual std::unique_ptr<Handler> handleWalletsLoading(WalletsLoadingFn fn) = 0;
    virtual std::unique_ptr<Handler> handlePeerCountChanged(NotifyNumConnectionsChangedFn fn) = 0;
    virtual std::unique_ptr<Handler> handleNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) = 0;
    virtual std::unique_ptr<Handler> handleAlertChanged(NotifyAlertChangedFn fn) = 0;
    virtual std::unique_ptr<Handler> handleBanListChanged(BannedListChangedFn fn) = 0;
    virtual std::unique_ptr<Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) = 0;
    //! The tip passed on carries an all-zero hash.
    virtual std::unique_ptr<Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) = 0;

    virtual node::NodeContext* nodeContext() = 0;
    virtual void attachNodeContext(node::NodeContext* context) = 0;
};

//! A node interface over context (which may be null until attachNodeContext).
std::unique_ptr<Node> CreateNodeInterface(node::NodeContext* context = nullptr);

} // namespace interfaces

#endif // QUENDAL_INTERFACES_NODE_H
