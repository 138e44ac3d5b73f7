#ifndef QUENDAL_NET_SETTINGS_H
#define QUENDAL_NET_SETTINGS_H

// The connection layer's process-wide settings that start-up fills from the
// options: the manually announced local addresses, the user agent and the
// listen and discover flags (the reachable networks and the proxy table live
// in netbase). Start-up writes them before the network threads run; the
// address map keeps its own lock, so any thread may read it.

#include <netaddress.h>
#include <netbase.h>

#include <cstdint>
#include <map>
#include <string>

//! Service bits a node announces to its peers.
enum ServiceFlags : uint64_t {
    NODE_NONE = 0,
    NODE_NETWORK = (1 << 0),
    NODE_BLOOM = (1 << 2),
    NODE_WITNESS = (1 << 3),
    NODE_COMPACT_FILTERS = (1 << 6),
    NODE_NETWORK_LIMITED = (1 << 10),
    NODE_P2P_V2 = (1 << 11),
};

//! Manual (added-node) and private-broadcast connection slots.
inline constexpr int MAX_ADDNODE_CONNECTIONS{8};
inline constexpr int MAX_PRIVATE_BROADCAST_CONNECTIONS{64};

//! Score of a local address the user gave (-externalip).
inline constexpr int LOCAL_MANUAL{4};

//! Adds addr as a local address with score (the higher of the old and new
//! score is kept); false for an address that is not valid.
bool AddLocal(const CService& addr, int score);
//! The local addresses with their scores.
std::map<CService, int> CopyLocalAddresses();
void ClearLocalAddresses();

//! The port this node listens on: -port, else the network's default.
uint16_t ListenPort();

//! Whether the node accepts incoming connections (-listen).
extern bool g_listen;
//! Whether the node looks up its own addresses (-discover).
extern bool g_discover;
//! The user agent sent to peers.
extern std::string g_user_agent;

#endif // QUENDAL_NET_SETTINGS_H
