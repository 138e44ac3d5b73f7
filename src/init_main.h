#ifndef QUENDAL_INIT_MAIN_H
#define QUENDAL_INIT_MAIN_H

// The node's main start-up sequence and its two-phase shutdown. Both programs
// run the option and process steps of init.h first, then AppInitMain on one
// start-up thread; after it returns (true or false) they run InterruptNode
// and Shutdown, which cope with a context that was built only part of the way.

#include <kernel/caches.h>
#include <kernel/notifications_interface.h>
#include <node/chainstate.h>
#include <util/fs.h>

#include <cstdint>
#include <string>
#include <vector>

class ArgsManager;
class CBlockIndex;
class ChainstateManager;

namespace interfaces {
struct BlockAndHeaderTipInfo;
} // namespace interfaces

namespace node {
struct NodeContext;
} // namespace node

inline constexpr bool DEFAULT_STOPAFTERBLOCKIMPORT{false};

/** Brings up every component of the node in order. True when the node runs,
 *  and also when a shutdown was requested at any moment of the start,
 *  which then ends where it is; false after reporting an init
 *  error. Nothing is rolled back: Shutdown releases what was built. Fills
 *  tip_info, when given, with the tip and the best header. */
bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);

/** The HTTP server with JSON-RPC (and REST with -rest); false when a part
 *  of it does not start. A shutdown requested meanwhile leaves the rest
 *  unstarted, with true. */
bool AppInitServers(node::NodeContext& node);

/** Creates the chain state manager and loads and verifies the chain state;
 *  the memory pool and manager of an earlier attempt are destroyed first.
 *  A database that cannot be opened or loaded is a Failure, which a rebuild
 *  may cure. */
node::ChainstateLoadResult InitAndLoadChainstate(node::NodeContext& node, bool reindex_requested,
                                                 bool reindex_chainstate_requested,
                                                 const kernel::CacheSizes& cache_sizes, const ArgsManager& args);

/** Run when the background validation of a snapshot's chain has finished. */
void SnapshotDownloadCompleted(node::NodeContext& node);

/** The body of the "initload" thread: imports blocks (a reindex, then the
 *  -loadblock files), updates the initial-download state and stops the node
 *  after the import with -stopafterblockimport. */
void InitLoadTask(ChainstateManager& chainman, const ArgsManager& args, node::NodeContext& node,
                  std::vector<fs::path> import_paths);

/** The five-minute check of the blocks directory's free space; requests a
 *  shutdown when it is below 100 MiB, and stops the node as a fatal error
 *  when the space cannot be queried (the directory is gone). Runs on the
 *  scheduler thread. */
void DiskSpaceWatch(node::NodeContext& node);

/** The -blocknotify slot of the tip signal: after the initial download,
 *  runs command with every "%s" replaced by the tip's hash, on a detached
 *  thread. */
void BlockNotifyCommand(const std::string& command, SynchronizationState state, const CBlockIndex& tip);

/** First phase of the shutdown: runs the -shutdownnotify commands (waiting
 *  for all of them), wakes the waiters for a tip and tells every running
 *  component to stop taking work. Destroys nothing; safe from any thread,
 *  also while start-up still runs. */
void InterruptNode(node::NodeContext& node);

/** Second phase: stops, flushes and destroys the components in the reverse
 *  order of start-up, removes the pid file and logs "Shutdown done". A call
 *  while another thread is in it returns at once. */
void Shutdown(node::NodeContext& node);

/** Whether the node's shutdown signal is raised. */
bool ShutdownRequested(node::NodeContext& node);

/** The line that says a start ends because a shutdown was asked for. */
inline constexpr const char* SHUTDOWN_DURING_START_TEXT{"Shutdown requested. Exiting."};

/** -pid (default quendald.pid), absolute against the network data directory. */
fs::path PidFilePath(const ArgsManager& args);

/** Writes the process id to the pid file; true as well with -nopid. False
 *  after reporting an init error. */
bool WritePidFile(const ArgsManager& args);

/** Removes the pid file this process wrote; a failure is only logged. */
void RemovePidFile(const ArgsManager& args);

/** Runs -startupnotify on a detached thread. */
void RunStartupNotifyCommand(const ArgsManager& args);

/** Runs every -shutdownnotify command at once, each on its own thread, and
 *  returns when the last has finished. */
void RunShutdownNotifyCommands(const ArgsManager& args);

#endif // QUENDAL_INIT_MAIN_H
