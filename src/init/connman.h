#ifndef QUENDAL_INIT_CONNMAN_H
#define QUENDAL_INIT_CONNMAN_H

// The connection manager's part of start-up and shutdown: its creation, its
// options built from the network options, its start, and its interrupt and
// stop in the shutdown order. Everything but InterruptConnman runs on the
// start-up or the shutdown thread; each bool step reports its failure through
// NodeUiSignals::InitError before returning false.

#include <net.h>
#include <netaddress.h>
#include <util/translation.h>

#include <cstdint>
#include <optional>
#include <string>

class ArgsManager;
class NodeUiSignals;

namespace node {
struct NodeContext;
} // namespace node

/** The warning for listening on a port that peers avoid; option is the
 *  option that asked for it ("-bind" or "-port"). */
bilingual_str BadPortWarningText(const std::string& option, uint16_t port);

/** The first address that the white binds, the binds and the onion binds (in
 *  that order) name a second time; none when every address is bound once. */
std::optional<CService> FindDuplicateBindAddress(const CConnman::Options& options);

namespace init {

/** -maxuploadtarget in bytes, a bare number in MiB; none after reporting
 *  that it does not parse. */
std::optional<uint64_t> ParseUploadTarget(const ArgsManager& args);

/** Creates node.connman over the address and network-group managers, seeded
 *  from a fresh random context, with -networkactive. */
void CreateConnman(node::NodeContext& node, const ArgsManager& args);

/** The binds, onion binds and white binds of -bind and -whitebind, the
 *  bind-on-any flag and the onion bind that serves when nothing names one;
 *  warns about avoided ports. */
bool ReadBindOptions(const ArgsManager& args, CConnman::Options& options);

/** The whitelists, seed nodes, -connect, I2P and private-broadcast settings. */
bool ReadPeerOptions(const ArgsManager& args, CConnman::Options& options);

/** Fills the connection options from the node and the network options and
 *  starts the connection manager. ui receives its messages. */
bool StartConnman(node::NodeContext& node, const ArgsManager& args, NodeUiSignals& ui);

/** Makes the connection threads leave their loops; any thread. */
void InterruptConnman(node::NodeContext& node);

/** Joins the connection threads and stops the peers (writing the address
 *  and anchor files); the manager itself stays for the caller to destroy. */
void StopConnman(node::NodeContext& node);

} // namespace init

#endif // QUENDAL_INIT_CONNMAN_H
