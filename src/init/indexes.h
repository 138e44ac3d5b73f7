#ifndef QUENDAL_INIT_INDEXES_H
#define QUENDAL_INIT_INDEXES_H

#include <node/caches.h>

class ArgsManager;
namespace node {
struct NodeContext;
} // namespace node

// Start-up and shutdown of the optional indexes. All run on the start-up or
// shutdown thread except StartIndexBackgroundSync and RestartIndexes.

/** Logs the database caches of the enabled indexes, in start-up order. */
void LogIndexCacheSizes(const ArgsManager& args, const node::IndexCacheBytes& sizes);

/** Creates the enabled indexes (wiped when reindexing), each over its own
 *  chain interface, lists them in node.active_indexes and initializes them;
 *  false on the first failure (reported). */
bool CreateAndInitIndexes(node::NodeContext& node, const ArgsManager& args, const node::IndexCacheBytes& sizes,
                          bool wipe);

/** Checks that the block (and undo) data every unsynced index still needs
 *  is on disk, then starts each index's sync thread; false (reported) when
 *  data is pruned or an index does not start. Does nothing when the threads
 *  were started already (by RestartIndexes). Any thread. */
bool StartIndexBackgroundSync(node::NodeContext& node);

/** Interrupts every index's sync thread. */
void InterruptIndexes(node::NodeContext& node);

/** Stops every index and destroys them all. */
void StopIndexes(node::NodeContext& node);

/** After a snapshot's chain was validated: restarts each index on the new
 *  validated chain state, logging those that fail. Before the threads were
 *  started (the import still runs) it initializes the indexes again and
 *  starts them as StartIndexBackgroundSync does; false (reported) when that
 *  fails. Any thread. */
bool RestartIndexes(node::NodeContext& node);

#endif // QUENDAL_INIT_INDEXES_H
