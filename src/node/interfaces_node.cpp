// The node interface over the node context, and the creation of the node's
// own chain and mining interfaces. Every operation fetches its component
// from the context at the moment of the call.

#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <common/args.h>
#include <external_signer.h>
#include <init.h>
#include <init_main.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <policy/policy.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <kernel/context.h>
#include <logging/logging.h>
#include <mapport.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/transaction.h>
#include <node/warnings.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>

#include <boost/signals2/connection.hpp>

namespace node {
namespace {

// Adapter that owns one signer found by enumeration. The leading :: picks the global class over
// the interface of the same name.
class ExternalSignerImpl : public interfaces::ExternalSigner
{
public:
    explicit ExternalSignerImpl(::ExternalSigner signer) : m_signer{std::move(signer)} {}
    std::string signerName() override { return m_signer.m_name; }

private:
    ::ExternalSigner m_signer;
};

// Thin layer over a borrowed NodeContext. The peer, ban and mempool queries test for their
// component and give a neutral answer such as 0 or false when it is absent, while the chain
// queries assert that the chain state manager exists and so belong after its creation.
class NodeImpl : public interfaces::Node
{
public:
    explicit NodeImpl(NodeContext* context) : m_context{context} {}

    void setUpLogging() override { InitLoggingFromArgs(args()); }
    void applyParameterInteraction() override { InitParameterInteraction(args()); }

    bilingual_str getWarnings() override
    {
        bilingual_str joined;
        const std::vector<bilingual_str> messages = Assert(m_context->warnings)->ActiveMessages();
        for (size_t i = 0; i < messages.size(); ++i) {
            // The separator goes between messages, not after the last: A, B and C become A<hr
            // />B<hr />C, and a single message stays as it is.
            if (i > 0) joined = ConcatBilingual(joined, BilingualFromString("<hr />"));
            joined = ConcatBilingual(joined, messages[i]);
        }
        return joined;
    }

    int getExitStatus() override { return Assert(m_context)->exit_code.load(); }
    uint64_t logCategoryMask() override { return LoggerInstance().CategoryMask(); }

    bool baseInitialize() override
    {
        NodeContext& node = *Assert(nodeContext());
        // Each step can end start-up with false, and what was created before it stays in the
        // context. The kernel context has to exist before the sanity checks, which take it as
        // their argument.
        if (!BasicProcessSetup()) return false;
        if (!AppInitParameterInteraction(args())) return false;
        node.warnings = std::make_unique<Warnings>();
        node.kernel_context = std::make_unique<kernel::Context>();
        node.key_context.reset(); // one signing context at a time
        node.key_context = std::make_unique<kernel::KeyContext>();
        if (!RunSanityChecks(*node.kernel_context)) return false;
        if (!LockDataDirectoriesForRun()) return false;
        return CreateNodeInterfaces(node);
    }

    bool runMainInit(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        NodeContext& node = *Assert(m_context);
        if (AppInitMain(node, tip_info)) return true;
        // Records the failure for getExitStatus, which is how the process learns its exit code
        // after this returns false.
        node.exit_code = 1;
        return false;
    }

    void runShutdown() override { Shutdown(*Assert(m_context)); }

    void startShutdown() override
    {
        NodeContext& ctx = *Assert(m_context);
        // A failed request is logged and not returned: the node is interrupted either way, so its
        // blocking work still gets the signal to end.
        if (!Assert(ctx.shutdown_request)()) LogError("Failed to send shutdown signal\n");
        InterruptNode(ctx);
    }

    bool shutdownRequested() override { return ShutdownRequested(*Assert(m_context)); }

    bool isOverriddenByCommandLine(const std::string& name) override
    {
        bool overridden{false};
        args().WithLayersLocked([&](common::SettingsLayers& layers) {
            const auto it = layers.command_line.find(name);
            // A name that is present with an empty list of values counts as not given.
            overridden = it != layers.command_line.end() && !it->second.empty();
        });
        return overridden;
    }

    common::SettingsValue readPersistentSetting(const std::string& name) override
    {
        return args().PersistentSetting(name);
    }

    bool storeRwSetting(const std::string& name, const common::SettingsValue& value) override
    {
        // With the settings file switched off a setting holds for this process only.
        const bool to_file{args().SettingsFilePath()};
        bool done{false};
        args().WithLayersLocked([&](common::SettingsLayers& layers) {
            const auto it{layers.rw_settings.find(name)};
            // A missing setting is remembered as null, which SetOrErase turns back into an erase.
            // Undoing a failed store of a new name therefore removes the entry instead of leaving
            // a null behind.
            const common::SettingsValue before{it != layers.rw_settings.end() ? it->second : common::SettingsValue{}};
            // The map changes before the save because the save writes out the current settings.
            // Holding the lock across both keeps other users of the lock from seeing a value that
            // may yet be undone.
            SetOrErase(layers.rw_settings, name, value);
            done = !to_file || args().SaveSettingsFile();
            // The file keeps the old value: so does the node.
            if (!done) SetOrErase(layers.rw_settings, name, before);
        });
        return done;
    }

    void forceSettingValue(const std::string& name, const common::SettingsValue& value) override
    {
        // Changes the forced layer in memory without saving the settings file; a null value lifts
        // the override.
        args().WithLayersLocked([&](common::SettingsLayers& layers) { SetOrErase(layers.forced, name, value); });
    }

    util::Result<void> clearRwSettings(bool keep_prune) override
    {
        std::vector<std::string> errors;
        bool done{false};
        // With the settings file switched off there is no file to back up or write.
        const bool to_file{args().SettingsFilePath()};
        // Under the settings' lock throughout, so that no store lands between
        // the backup, the clearing and the write, or is undone with them.
        args().WithLayersLocked([&](common::SettingsLayers& layers) {
            // A failed backup stops here with nothing changed and done still false, so settings
            // are not cleared without a copy of them on disk.
            if (to_file && !args().SaveSettingsFile(&errors, /*backup=*/true)) return;
            // Full copy for the rollback below, needed because the map is emptied before the write
            // is known to succeed.
            auto saved{layers.rw_settings};
            const auto prune{layers.rw_settings.find("prune")};
            common::SettingsValue kept;
            // Keeps prune only when it reads as a non-zero number: 550 survives the clearing,
            // while 0 or a value that does not convert goes with the rest.
            if (keep_prune && prune != layers.rw_settings.end() && SettingAsInt64Or(prune->second, 0) != 0) {
                kept = prune->second;
            }
            // The prune value was copied out first, since clearing invalidates the iterator that
            // pointed to it.
            layers.rw_settings.clear();
            if (!kept.is_null()) layers.rw_settings.emplace("prune", std::move(kept));
            done = !to_file || args().SaveSettingsFile(&errors);
            // Memory goes back to what it was before, so a failed write does not leave the node
            // running on settings that differ from the file.
            if (!done) layers.rw_settings = std::move(saved);
        });
        if (done) return {};
        std::string text;
        for (const std::string& error : errors) {
            // Trims trailing newlines and joins the messages: "a\n" and "b\n" give "a; b". For a
            // message made up of newlines the search yields npos, and npos + 1 wraps to 0, so it
            // adds no text of its own.
            text += (text.empty() ? "" : "; ") + error.substr(0, error.find_last_not_of('\n') + 1);
        }
        // The fixed sentence covers a failure that reported no message, so the caller does not get
        // an empty error.
        return util::Error{BilingualFromString(text.empty() ? "The settings file could not be written" : text)};
    }

    void enablePortMapping(bool enable) override
    {
        if (enable) {
            StartPortMapping(true);
        } else {
            InterruptPortMapping();
            StopPortMapping();
        }
    }

    bool lookupProxy(Network net, Proxy& proxy) override { return LookupProxyForNetwork(net, proxy); }

    size_t countPeers(PeerDirection direction) override
    {
        // Without a connection manager, before networking is set up or after it is torn down, the
        // count is 0.
        return m_context->connman ? m_context->connman->CountNodes(direction) : 0;
    }

    bool collectPeerStats(NodesStats& stats) override
    {
        // Cleared before the early return, so a false result comes with an empty list and not with
        // stale peers.
        stats.clear();
        if (!m_context->connman) return false;
        std::vector<NodeStatsRecord> records;
        m_context->connman->CollectNodeStats(records);
        stats.reserve(records.size());
        // Every entry starts with its flag false and a default state; the state means something
        // only where the flag is later set.
        for (NodeStatsRecord& record : records) stats.emplace_back(std::move(record), false, PeerStateStats{});
        // Only a free cs_main: a busy validation thread must not block the caller.
        if (PeerManager* peerman{m_context->peerman.get()}) {
            std::unique_lock<RecursiveMutex> lock{cs_main, std::try_to_lock};
            if (lock.owns_lock()) {
                // The flag is set per peer from FillPeerStats, so one peer without validation data
                // does not spoil the others.
                for (auto& [record, valid, state] : stats) valid = peerman->FillPeerStats(record.m_peer_id, state);
            }
        }
        // True even when cs_main was busy and no state was filled in. Callers must look at each
        // entry's flag before using its state.
        return true;
    }

    bool copyBanList(BanMap& banmap) override
    {
        // False means that there is no ban manager, and banmap is then left untouched.
        if (!m_context->banman) return false;
        m_context->banman->CopyBanMap(banmap);
        return true;
    }
    bool banAddress(const CNetAddr& net_addr, int64_t ban_time_offset) override
    {
        // The result says whether a ban manager was there to take the request, not what the ban
        // changed; liftBan works the same way.
        if (!m_context->banman) return false;
        m_context->banman->BanAddress(net_addr, ban_time_offset);
        return true;
    }
    bool liftBan(const CSubNet& ip) override
    {
        if (!m_context->banman) return false;
        m_context->banman->LiftBan(ip);
        return true;
    }
    bool disconnectPeerByAddress(const CNetAddr& net_addr) override
    {
        return m_context->connman && m_context->connman->DisconnectNode(net_addr);
    }
    bool disconnectPeerById(NodeId id) override { return m_context->connman && m_context->connman->DisconnectNode(id); }

    std::vector<std::unique_ptr<interfaces::ExternalSigner>> enumerateExternalSigners() override
    {
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> result;
        const std::string command{args().StringOptionOr("-signer", "")};
        // With no signer command configured the list is empty and nothing is enumerated.
        if (command.empty()) return result;
        std::vector<::ExternalSigner> signers;
        ::ExternalSigner::Enumerate(command, signers, args().SelectedChainName());
        for (::ExternalSigner& signer : signers) result.push_back(std::make_unique<ExternalSignerImpl>(std::move(signer)));
        return result;
    }

    int64_t totalBytesReceived() override
    {
        return m_context->connman ? static_cast<int64_t>(m_context->connman->BytesReceivedTotal()) : 0;
    }
    int64_t totalBytesSent() override
    {
        return m_context->connman ? static_cast<int64_t>(m_context->connman->BytesSentTotal()) : 0;
    }

    std::map<CNetAddr, LocalAddressInfo> localAddresses() override
    {
        return m_context->connman ? m_context->connman->LocalAddressesSnapshot() : std::map<CNetAddr, LocalAddressInfo>{};
    }
    void switchNetworkActive(bool active) override
    {
        if (m_context->connman) m_context->connman->SetNetworkActive(active);
    }
    bool networkActive() override { return m_context->connman && m_context->connman->NetworkActive(); }

    size_t mempoolTransactionCount() override
    {
        CTxMemPool* pool{m_context->mempool.get()};
        if (!pool) return 0;
        // size() is read under the pool's own lock, so the count is not taken in the middle of an
        // update.
        MutexLockScope lock{pool->cs};
        return pool->size();
    }
    size_t mempoolMemoryUsage() override { return m_context->mempool ? m_context->mempool->DynamicMemoryUsage() : 0; }
    size_t mempoolMemoryLimit() override
    {
        return m_context->mempool ? static_cast<size_t>(m_context->mempool->Options().max_pool_bytes) : 0;
    }
    FeeRate dustRelayFeeRate() override
    {
        // The default rate, stated per 1000 units of size, stands in until a mempool with its own
        // options exists.
        return m_context->mempool ? m_context->mempool->Options().dust_feerate : FeeRate{DEFAULT_DUST_RELAY_FEE, 1000};
    }

    bool bestHeaderTip(int& height, int64_t& block_time) override
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex* best_header = chainman().m_best_header;
        // On false both output arguments keep the values they came in with.
        if (!best_header) return false;
        height = best_header->nHeight;
        block_time = best_header->GetBlockTime();
        return true;
    }

    int activeChainHeight() override
    {
        MutexLockScope lock{cs_main};
        return chainman().ActiveChain().Height();
    }

    uint256 tipBlockHash() override
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex* tip = chainman().ActiveTip();
        // Before any block is active the genesis block stands in for the tip, here and in
        // tipBlockTime, so callers get a usable hash and time with no special case for an empty
        // chain.
        return tip ? tip->GetBlockHash() : chainman().GetParams().GenesisBlock().GetHash();
    }

    int64_t tipBlockTime() override
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex* tip = chainman().ActiveTip();
        return tip ? tip->GetBlockTime() : chainman().GetParams().GenesisBlock().GetBlockTime();
    }

    double verificationProgress() override
    {
        MutexLockScope lock{cs_main};
        return chainman().GuessVerificationProgress(chainman().ActiveTip());
    }

    bool inInitialDownload() override { return chainman().InInitialDownload(); }

    bool blocksLoading() override
    {
        const BlockManager& blockman = chainman().m_blockman;
        // Either condition is enough: an import still running, or block files not yet indexed.
        return blockman.m_importing || !blockman.m_files_indexed;
    }

    UniValue runRpcCommand(const std::string& method, const UniValue& params, const std::string& uri) override
    {
        JSONRPCRequest request;
        // The context travels with the request, which is how command handlers reach this node.
        // Nothing is caught here, so an error thrown by the command goes on to the caller.
        request.context = m_context;
        request.params = params;
        request.method = method;
        request.URI = uri;
        return g_rpc_table.Dispatch(request);
    }

    std::vector<std::string> rpcCommandNames() override { return g_rpc_table.ListCommandNames(); }

    std::optional<Coin> findUnspentOutput(const COutPoint& output) override
    {
        MutexLockScope lock{cs_main};
        // Asks the chain state's coins view and not the mempool, so an output spent just by an
        // unconfirmed transaction is still found.
        return chainman().GetActiveChainstate().CoinsTip().GetCoin(output);
    }

    TxSubmitError submitTransaction(std::shared_ptr<const CTransaction> tx, CAmount max_tx_fee,
                                    std::string& error) override
    {
        // The fee limit is passed along for the submission to apply, and error is filled in by
        // that call. The transaction is also announced to peers, not merely added to the pool.
        return SubmitTransactionForBroadcast(*m_context, std::move(tx), error, max_tx_fee,
                                             BroadcastMethod::PoolAndAnnounce, /*wait_callback=*/false);
    }

    interfaces::WalletLoader& walletLoader() override { return *Assert(m_context->wallet_loader); }

    std::unique_ptr<interfaces::Handler> handleInitProgress(InitMessageFn fn) override
    {
        // Connects the callback and gives the caller a handler that owns the connection. The
        // methods down to handleBanListChanged do the same for their signals and pass the callback
        // through unchanged.
        return common::WrapSignalConnection(NodeUiSignals::ConnectInitMessage(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleMessageBoxRequest(MessageBoxFn fn) override
    {
        return common::WrapSignalConnection(NodeUiSignals::ConnectThreadSafeMessageBox(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleQuestionRequest(QuestionFn fn) override
    {
        return common::WrapSignalConnection(NodeUiSignals::ConnectThreadSafeQuestionBox(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleProgressUpdate(ShowProgressFn fn) override
    {
        return common::WrapSignalConnection(NodeUiSignals::ConnectProgressUpdate(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleWalletsLoading(WalletsLoadingFn fn) override
    {
        return common::WrapSignalConnection(NodeUiSignals::ConnectWalletsLoading(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handlePeerCountChanged(NotifyNumConnectionsChangedFn fn) override
    {
        return common::WrapSignalConnection(NodeUiSignals::ConnectPeerCountChanged(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) override
    {
        return common::WrapSignalConnection(NodeUiSignals::ConnectNetworkActiveChanged(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleAlertChanged(NotifyAlertChangedFn fn) override
    {
        return common::WrapSignalConnection(NodeUiSignals::ConnectNotifyAlertChanged(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleBanListChanged(BannedListChangedFn fn) override
    {
        return common::WrapSignalConnection(NodeUiSignals::ConnectBanListChanged(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override
    {
        return common::WrapSignalConnection(NodeUiSignals::ConnectNotifyBlockTip(
            [fn = std::move(fn)](SynchronizationState state, const CBlockIndex& tip, double progress) {
                // Copies height, time and hash out of the index entry, so the callback works on
                // plain values and holds no pointer into the block index.
                fn(state, interfaces::BlockTip{tip.nHeight, tip.GetBlockTime(), tip.GetBlockHash()}, progress);
            }));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override
    {
        return common::WrapSignalConnection(NodeUiSignals::ConnectNotifyHeaderTip(
            [fn = std::move(fn)](SynchronizationState state, int64_t height, int64_t time, bool presync) {
                // The signal carries no hash, so the one passed on is zero and must not be used
                // for a lookup. The 64-bit height is narrowed to the int that BlockTip holds.
                fn(state, interfaces::BlockTip{static_cast<int>(height), time, uint256{}}, presync);
            }));
    }

    NodeContext* nodeContext() override { return m_context; }
    // Takes effect from the next call on. The pointer is plain and unsynchronised, so it has to be
    // set before other threads use this object, and the context must outlive that use.
    void attachNodeContext(NodeContext* context) override { m_context = context; }

private:
    // A template so that it serves both the forced and the read-write layer. Null stands for "not
    // set": it removes the name and is not stored as a value.
    template <typename Map>
    static void SetOrErase(Map& map, const std::string& name, const common::SettingsValue& value)
    {
        if (value.is_null()) {
            map.erase(name);
        } else {
            map[name] = value;
        }
    }

    // Both the context and its arguments are asserted, as this is called from the earliest set-up
    // steps on.
    ArgsManager& args() { return *Assert(Assert(m_context)->args); }
    ChainstateManager& chainman() { return *Assert(m_context->chainman); }

    NodeContext* m_context;
};

} // namespace
} // namespace node

namespace interfaces {
// A null context is accepted here, provided that attachNodeContext supplies one before a method
// needs it.
std::unique_ptr<Node> CreateNodeInterface(node::NodeContext* context)
{
    return std::make_unique<node::NodeImpl>(context);
}
} // namespace interfaces

bool CreateNodeInterfaces(node::NodeContext& node)
{
    node.chain_interface = interfaces::CreateChainInterface(node);
    // Does not wait for the chain state: this runs within baseInitialize, and blocking here would
    // hold up the very start-up that is to load it.
    node.mining_interface = interfaces::MakeMining(node, /*wait_loaded=*/false);
    // There is no failure path, so baseInitialize succeeds once it gets this far.
    return true;
}
