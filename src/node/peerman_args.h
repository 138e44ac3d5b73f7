#ifndef QUENDAL_NODE_PEERMAN_ARGS_H
#define QUENDAL_NODE_PEERMAN_ARGS_H

class ArgsManager;
struct PeerManagerOptions;

namespace node {

/** Reads the peer manager's options from args; options that are not set
 *  leave their fields unchanged. Cannot fail. */
void ApplyArgsManOptions(const ArgsManager& args, PeerManagerOptions& options);

} // namespace node

#endif // QUENDAL_NODE_PEERMAN_ARGS_H
