#ifndef QUENDAL_INIT_H
#define QUENDAL_INIT_H

// The node's start-up steps that run before the main sequence: the option
// table, parameter interaction, option validation and the settings derived
// from it, the network options, process set-up, sanity checks and the
// data-directory locks. All run on the start-up thread, in the order the
// programs call them; each bool step reports its failure to the user through
// NodeUiSignals::InitError before returning false.

#include <blockfilter.h>
#include <net_settings.h> // connection limits
#include <netbase.h> // g_connect_timeout_ms
#include <policy/policy.h> // DEFAULT_BYTES_PER_SIGOP, g_sigop_bytes
#include <util/descriptor_budget.h>
#include <util/fs.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ArgsManager;
namespace kernel {
struct Context;
} // namespace kernel

//! Defaults of the start-up steps, shared by the option help and the code
//! that reads the options.
inline constexpr bool DEFAULT_PROXYRANDOMIZE{true};
inline constexpr bool DEFAULT_LISTEN{true};
inline constexpr bool DEFAULT_LISTEN_ONION{true};
inline constexpr bool DEFAULT_I2P_ACCEPT_INCOMING{true};
inline constexpr bool DEFAULT_NAME_LOOKUP{true};
inline constexpr bool DEFAULT_DNSSEED{true};
inline constexpr bool DEFAULT_FORCEDNSSEED{false};
inline constexpr bool DEFAULT_FIXEDSEEDS{true};
inline constexpr bool DEFAULT_V2_TRANSPORT{true};
inline constexpr bool DEFAULT_PEERBLOOMFILTERS{false};
inline constexpr bool DEFAULT_PEERBLOCKFILTERS{false};
inline constexpr bool DEFAULT_BLOCKSONLY{false};
inline constexpr bool DEFAULT_WHITELISTRELAY{true};
inline constexpr bool DEFAULT_WHITELISTFORCERELAY{false};
inline constexpr bool DEFAULT_PRIVATE_BROADCAST{false};
inline constexpr bool DEFAULT_TXINDEX{false};
inline constexpr bool DEFAULT_TXOSPENDERINDEX{false};
inline constexpr bool DEFAULT_COINSTATSINDEX{false};
inline constexpr const char* DEFAULT_BLOCKFILTERINDEX{"0"};
inline constexpr int DEFAULT_MAX_PEER_CONNECTIONS{125};
//! Per-peer buffer limits in units of 1000 bytes, and the upload target.
inline constexpr unsigned int DEFAULT_MAXRECEIVEBUFFER{5 * 1000};
inline constexpr unsigned int DEFAULT_MAXSENDBUFFER{1 * 1000};
inline constexpr const char* DEFAULT_MAX_UPLOAD_TARGET{"0M"};
inline constexpr bool DEFAULT_NATPMP{true};
inline constexpr int DEFAULT_CONNECT_TIMEOUT{5000};
inline constexpr int64_t DEFAULT_PEER_CONNECT_TIMEOUT{60};
inline constexpr int64_t DEFAULT_BLOCK_MAX_WEIGHT{4'000'000};
inline constexpr int64_t DEFAULT_BLOCK_RESERVED_WEIGHT{8000};
inline constexpr int64_t MINIMUM_BLOCK_RESERVED_WEIGHT{2000};
inline constexpr uint16_t DEFAULT_I2P_SAM_PORT{7656};
//! Longest user agent peers accept.
inline constexpr size_t MAX_SUBVERSION_LENGTH{256};
//! The most descriptors the node plans for its peers, the connection being
//! accepted and the manual and listening ones included: this keeps the number
//! of peers far below what the announcement tracker handles.
inline constexpr int MAX_NODE_DESCRIPTORS{1024};
//! Kept whatever else runs: standard streams, the log, the directory locks,
//! the event loops' own descriptors, and files and sockets open for a moment
//! (peer and pool files, settings, name look-ups, the onion and I2P control
//! connections, notification commands).
inline constexpr int NODE_BASE_DESCRIPTORS{32};
//! Per database: its lock, manifest and log, with room for a compaction's
//! output and a log being replaced. The block index, the chain state and a
//! snapshot's chain state.
inline constexpr int DATABASE_DESCRIPTORS{8};
inline constexpr int NODE_DATABASES{3};
//! The block and undo files being written and those being read at once.
inline constexpr int BLOCK_FILE_DESCRIPTORS{8};
//! Per optional index: its database and its own flat files.
inline constexpr int INDEX_DESCRIPTORS{DATABASE_DESCRIPTORS + 2};
//! Per wallet to load: what its open database holds. Per wallet loaded or
//! created later: its database, journal and a backup or dump being
//! written. Wallets and other files the node opens at run time share these
//! and whatever the limit leaves beyond the plan.
inline constexpr int WALLET_DESCRIPTORS{util::WALLET_DATABASE_DESCRIPTORS};
inline constexpr int LATER_WALLET_DESCRIPTORS{4};
inline constexpr int WALLETS_LOADED_LATER{4};
//! Without wallets: room for a dump being written.
inline constexpr int DUMP_DESCRIPTORS{4};
//! Only against overflow: every wallet to load is counted.
inline constexpr int MAX_PLANNED_WALLETS{1 << 20};
//! RPC keeps a connection per worker and these beyond, for a stop and the
//! clients waiting their turn, before peers are counted.
inline constexpr int SPARE_RPC_CONNECTIONS{8};
inline constexpr int64_t MAX_PLANNED_RPC_THREADS{256};
inline constexpr size_t MAX_PLANNED_BINDS{64};

//! Default name of the pid file.
inline constexpr const char* QUENDAL_PID_FILENAME{"quendald.pid"};

//! Settings derived from the options by AppInitParameterInteraction; written
//! once on the start-up thread before any reader starts.
extern uint64_t g_node_services;
extern std::set<BlockFilterType> g_active_filter_types;
extern int32_t g_available_fds;
extern int32_t g_connection_limit;
//! Open RPC and REST connections the HTTP server may keep.
extern int32_t g_rpc_connection_limit;
//! What wallets, backups and dumps may hold as the node runs, under the
//! process's limit of open descriptors; the servers' start applies it.
extern int32_t g_run_time_descriptors;
extern int32_t g_descriptor_limit;
//! What a start under that limit has for the wallets it loads.
extern int32_t g_startup_wallet_room;
extern int64_t g_peer_idle_timeout;

//! Registers every option of the node. Call once per store, before parsing;
//! the interprocess binding option only when `can_listen_ipc`.
void RegisterNodeOptions(ArgsManager& args, bool can_listen_ipc);

//! Applies the logging options to the logger and logs the version line.
void InitLoggingFromArgs(ArgsManager& args);

//! Soft-sets the options that follow from others, logging each one set.
void InitParameterInteraction(ArgsManager& args);

//! Ignores SIGPIPE, turns SIGINT and SIGTERM into a shutdown request and
//! SIGHUP into a reopening of the debug log, and makes a failed allocation
//! end the process. Installs once per process.
bool BasicProcessSetup();

//! Makes SIGINT and SIGTERM call `request` (the node's shutdown request,
//! which also wakes the waiters for a chain tip) instead of raising
//! g_shutdown alone. Set it once the node context exists.
void RouteTerminationSignals(std::function<bool()> request);

//! Refuses combinations of options that cannot work, warns about options
//! without effect and fills the g_* settings above.
bool AppInitParameterInteraction(const ArgsManager& args);

//! The random generator and key self-tests, then a probe of the
//! data-directory locks. The signing context (the node context's
//! key_context) must exist.
bool RunSanityChecks(const kernel::Context& kernel);

//! Locks the network data directory, then the blocks directory; with
//! `probe` each lock is released again at once.
bool LockDataDirectories(bool probe);
bool LockOneDirectory(const fs::path& dir, bool probe);
//! The locks for the life of the process.
bool LockDataDirectoriesForRun();

//! The lock of the network data directory taken before the settings file is
//! written (pass it to common::InitConfig). An error message when the lock
//! cannot be had; the later LockDataDirectoriesForRun then finds it held.
std::optional<bilingual_str> LockNetworkDataDirectoryEarly(const fs::path& net_data_dir);

//! Raises the process's limit of open descriptors toward `wanted` and
//! returns the limit it got.
int RaiseDescriptorLimit(int wanted);

//! What the node needs descriptors for, from its options.
struct DescriptorNeeds {
    //! Databases, block files, indexes, wallets, RPC workers and listening
    //! sockets, and the base: kept before anything else is counted.
    int own{0};
    //! Of `own`: what the wallets to load, wallets loaded later, backups
    //! and dumps may hold, and how many wallets are to load.
    int run_time{0};
    int wallets{0};
    //! RPC connections: the fewest kept, and as many as wanted.
    int rpc_min{0};
    int rpc_wanted{0};
    //! The manual connections, the listening sockets, the one being accepted.
    int peer_floor{0};
    int private_broadcast{0};
    int64_t peers_requested{0};

    //! Descriptors without which the node does not start.
    int Required() const;
    //! Descriptors for everything asked for.
    int Wanted() const;
    //! What a start under `limit` has for the wallets it loads, once
    //! everything else it cannot start without has its share.
    int StartupWalletRoom(int limit) const;
    //! How many of the wallets to load fit in `available` descriptors beside
    //! everything else the node cannot start without.
    int WalletsThatFit(int available) const;
};
struct DescriptorPlan {
    bool enough{false};
    //! Descriptors planned for: the process's limit or what is wanted, the lower.
    int available{0};
    int peers{0};
    int rpc_connections{0};
    //! What run-time opens may hold under a process limit of `limit`: their
    //! planned share and what the limit leaves beyond the plan.
    int RunTimeBudget(const DescriptorNeeds& needs, int limit) const;
};
//! What the options ask for; the wallets to load are told apart by their
//! paths in `wallet_dir` (by their names alone when it is empty).
DescriptorNeeds NodeDescriptorNeeds(const ArgsManager& args, int64_t peers_requested, const fs::path& wallet_dir = {});
//! Shares `limit` descriptors: the node's own first, then the fewest RPC
//! connections, then peers up to the number requested, then more RPC
//! connections.
DescriptorPlan PlanDescriptors(const DescriptorNeeds& needs, int limit);

// Network options, called by the main start-up sequence.

//! -port and -rpcport, then the host-and-port syntax of the address options.
bool ValidateAddressOptions(const ArgsManager& args);
//! The reachable networks from -onlynet and -cjdnsreachable.
bool InitReachableNetworks(const ArgsManager& args);
//! The host-and-port syntax of -bind.
bool CheckBindOptions(const ArgsManager& args);
//! The user agent from -uacomment.
bool InitUserAgent(const ArgsManager& args);
//! -dnsseed against the reachable networks.
bool CheckDnsSeedOption(const ArgsManager& args);
//! The proxies of -proxy, then the onion proxy of -onion.
bool InitProxies(const ArgsManager& args);
//! The addresses of -externalip as manual local addresses.
bool InitExternalAddresses(const ArgsManager& args);
//! The I2P SAM proxy of -i2psam.
bool InitI2POptions(const ArgsManager& args);

#endif // QUENDAL_INIT_H
