#ifndef QUENDAL_NET_LOCAL_H
#define QUENDAL_NET_LOCAL_H

// The node's own addresses: where other nodes may reach us, each with a
// score of how far it is trusted. Listening sockets, -externalip, port
// mapping, the Tor controller and the I2P listener add to the map; the
// version handshake advertises from it. The map has its own leaf lock, so
// any thread may use these functions; the reachable set's lock is never
// held together with it.

#include <netaddress.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

//! The scores with which addresses enter the map; repeats raise them.
enum class LocalScore : int {
    Interface = 1, //!< a network interface's address (Discover)
    Bound = 2,     //!< a publicly routable address a listening socket is bound to
    Mapped = 3,    //!< the external address port mapping obtained
    Manual = 4,    //!< -externalip, our onion address, our I2P address
};

//! Score of a local address the user gave (-externalip).
inline constexpr int LOCAL_MANUAL{static_cast<int>(LocalScore::Manual)};

struct LocalAddressInfo {
    int32_t score{0};
    uint16_t port{0}; //!< the port advertised with this address
};

/** Adds (or re-scores) service as one of our addresses. False, and nothing
 *  logged, for an address that is not publicly routable, not reachable, or
 *  below the manual score while -discover is off. A score at least the
 *  stored one raises it by one and takes the new port; a lower one changes
 *  nothing. */
bool AddLocal(const CService& service, int score);
inline bool AddLocal(const CService& service, LocalScore score) { return AddLocal(service, static_cast<int>(score)); }
/** Forgets the address of service (its port is ignored). */
void RemoveLocal(const CService& service);
/** A peer reported seeing us at service: one more point when it is ours. */
bool MarkLocalSeen(const CService& service);
/** Whether the address of service (port ignored) is one of ours. */
bool IsLocalAddress(const CService& service);
/** Calls visit for each entry in address order, under the map's lock: visit
 *  must not call back into these functions. */
void ForEachLocalAddress(const std::function<void(const CNetAddr&, const LocalAddressInfo&)>& visit);
/** A copy of the whole map. */
std::map<CNetAddr, LocalAddressInfo> LocalAddressesSnapshot();
/** Each address with the port advertised with it, and its score. */
std::map<CService, int> CopyLocalAddresses();
/** The stored score of addr, 0 when it is not ours. */
int LocalAddressScore(const CNetAddr& addr);
/** Empties the map (start-up run twice, tests). */
void ClearLocalAddresses();

/** Adds the addresses of the machine's interfaces with the listen port at
 *  the interface score; nothing while -discover is off. */
void Discover();
/** Discover over the given interface addresses. */
void DiscoverAddresses(const std::vector<CNetAddr>& addrs);

/** The port we listen on: the first -bind value with a port, else the first
 *  -whitebind without noban, else -port or the network's default. */
uint16_t ChooseListenPort();

#endif // QUENDAL_NET_LOCAL_H
