#ifndef QUENDAL_INIT_PEERMAN_H
#define QUENDAL_INIT_PEERMAN_H

class ArgsManager;
namespace node {
struct NodeContext;
}

//! The peer manager's part of start-up and shutdown, on the start-up thread.
namespace init {

//! Creates node.peerman, with the defaults and the options of args, over the
//! node's connection manager, address and ban managers, chain state manager,
//! memory pool and warnings, and subscribes it to validation events. Without
//! a connection manager there is nothing to create.
void CreatePeerManager(node::NodeContext& node, const ArgsManager& args);

//! Tells the peer manager the active tip's height and time.
void SetPeerManagerBestBlock(node::NodeContext& node);

//! Schedules the peer manager's periodic tasks (after the connection manager started).
void StartPeerManagerTasks(node::NodeContext& node);

//! Stops validation events reaching the peer manager; it is destroyed later,
//! right before the connection manager.
void UnsubscribePeerManager(node::NodeContext& node);

//! Destroys node.peerman (after the message handler stopped).
void DestroyPeerManager(node::NodeContext& node);

} // namespace init

#endif // QUENDAL_INIT_PEERMAN_H
