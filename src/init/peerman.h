#ifndef QUENDAL_INIT_PEERMAN_H
#define QUENDAL_INIT_PEERMAN_H

// The peer manager's part of start-up and shutdown: created once the chain
// state is loaded, told the tip before the connection manager starts, and
// unsubscribed from validation events before the connection threads stop.

namespace node {
struct NodeContext;
} // namespace node

class ArgsManager;

namespace init {

/** Creates node.peerman over the connection, address, ban and chain-state
 *  managers and the pool, with the options read from args, and subscribes
 *  it to the validation signals. */
void CreatePeerManager(node::NodeContext& node, const ArgsManager& args);

/** Gives the peer manager the active tip's height and time. */
void SetPeerManagerBestBlock(node::NodeContext& node);

/** Unsubscribes the peer manager from the validation signals. */
void UnsubscribePeerManager(node::NodeContext& node);

} // namespace init

#endif // QUENDAL_INIT_PEERMAN_H
