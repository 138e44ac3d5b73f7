#ifndef QUENDAL_NODE_CONTEXT_H
#define QUENDAL_NODE_CONTEXT_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class AddrMan;
class ArgsManager;
class BanMan;
class BaseIndex;
class CBlockPolicyEstimator;
class CConnman;
class ChainstateManager;
class CScheduler;
class CTxMemPool;
class NetGroupManager;
class PeerManager;
class ValidationSignals;
namespace interfaces {
class Chain;
class ChainClient;
class Init;
class Mining;
class WalletLoader;
} // namespace interfaces
namespace kernel {
struct Context;
class KeyContext;
} // namespace kernel
namespace util {
class SignalInterrupt;
} // namespace util

/** The process's shutdown signal; InitContext creates it, once per process. */
extern std::optional<util::SignalInterrupt> g_shutdown;

namespace node {

class KernelNotifications;
class Warnings;

/** Every component of a running node. Start-up fills it on its own thread
 *  before the threads that use a component start, shutdown empties it after
 *  they stopped; the context itself has no lock. An empty member means the
 *  component does not exist (not yet, no longer, or not in this
 *  configuration). Owned members are released in reverse declaration order,
 *  so a component may use those declared before it while it is destroyed. */
struct NodeContext {
    NodeContext();
    ~NodeContext();
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;

    std::unique_ptr<kernel::Context> kernel_context;
    std::unique_ptr<kernel::KeyContext> key_context;
    //! The program's start-up object; not owned.
    interfaces::Init* init_interface{nullptr};
    //! Asks the node to shut down; true when the request was delivered.
    std::function<bool()> shutdown_request;
    //! Points at g_shutdown once InitContext ran.
    util::SignalInterrupt* shutdown_signal{nullptr};
    std::unique_ptr<AddrMan> addrman;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<CTxMemPool> mempool;
    //! Read-only once created.
    std::unique_ptr<NetGroupManager> netgroupman;
    //! Stays null when the node ignores incoming transactions.
    std::unique_ptr<CBlockPolicyEstimator> fee_estimator;
    std::unique_ptr<PeerManager> peerman;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<BanMan> banman;
    //! The process-wide option store; not owned.
    ArgsManager* args{nullptr};
    //! The indexes live in their process-wide holders; only the list is ours.
    std::vector<BaseIndex*> active_indexes;
    //! Held while the index threads start or restart: the end of the
    //! start-up import and the end of a snapshot's background validation
    //! may come on two threads at once.
    std::mutex index_start_mutex;
    //! Whether the index threads were started; under index_start_mutex.
    bool indexes_started{false};
    std::unique_ptr<interfaces::Chain> chain_interface;
    std::vector<std::unique_ptr<interfaces::ChainClient>> chain_client_list;
    std::unique_ptr<interfaces::Mining> mining_interface;
    //! The chain client the graphical program creates and loads wallets with; not owned.
    interfaces::WalletLoader* wallet_loader{nullptr};
    std::unique_ptr<CScheduler> scheduler;
    //! Long-running RPC handlers call it; it throws once the RPC server stops.
    std::function<void()> rpc_interrupt_check{[] {}};
    std::unique_ptr<KernelNotifications> notifications;
    std::unique_ptr<ValidationSignals> validation_signals;
    //! The process exit status: 0 until start-up or a fatal error fails it.
    std::atomic<int> exit_code{0};
    std::unique_ptr<Warnings> warnings;
    //! The "initload" thread; shutdown joins it. A context destroyed while
    //! it is still joinable ends the process.
    std::thread init_load_thread;
};

/** The once-per-process set-up, right after the context is built: creates
 *  g_shutdown (a second call in one process ends it on "!g_shutdown"), points
 *  args at the process option store and shutdown_signal at g_shutdown, and
 *  sets shutdown_request to raise that signal. The request also wakes the
 *  waiters for a chain tip, so that a start-up waiting for its first tip
 *  sees the request at once. */
void InitContext(NodeContext& node);

/** For the writers of the node's files on any thread: ends the node through
 *  AbortNode with a message that names the file it failed to write and why. */
std::function<void(const std::string&)> WriteFailureHandler(NodeContext& node);

} // namespace node

#endif // QUENDAL_NODE_CONTEXT_H
