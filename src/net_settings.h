#ifndef QUENDAL_NET_SETTINGS_H
#define QUENDAL_NET_SETTINGS_H

// The connection layer's process-wide settings that start-up fills from the
// options: the networks automatic connections may reach, the proxy of each
// network, the manually announced local addresses, the user agent and the
// listen and discover flags. Start-up writes them before the network threads
// run; the table and the set keep their own locks, so any thread may read them.

#include <netaddress.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

//! A SOCKS5 proxy: its address and whether each connection gets random
//! credentials (Tor stream isolation).
struct Proxy {
    Proxy() = default;
    Proxy(const CService& proxy, bool randomize_credentials) : proxy{proxy}, m_randomize_credentials{randomize_credentials} {}

    bool IsValid() const { return proxy.IsValidAddress(); }

    CService proxy;
    bool m_randomize_credentials{false};
};

//! The networks that automatic outbound connections may use. It starts with
//! every network; each operation takes the set's own lock.
class ReachableNetworkSet
{
public:
    ReachableNetworkSet();
    void Add(Network net);
    void Remove(Network net);
    void RemoveAll();
    bool Contains(Network net) const;
    //! Back to every network (for tests that set the process state up twice).
    void Reset();

private:
    mutable std::mutex m_mutex;
    std::set<Network> m_reachable;
};

extern ReachableNetworkSet g_reachable_nets;

//! Sets the proxy of one network; an invalid proxy clears it.
void SetNetworkProxy(Network net, const Proxy& proxy);
//! The proxy of a network, when one is set.
std::optional<Proxy> LookupProxyForNetwork(Network net);
//! Sets the proxy for connections by host name; an invalid proxy clears it.
void SetHostNameProxy(const Proxy& proxy);
std::optional<Proxy> HostNameProxy();
//! Forgets every proxy.
void ClearAllProxies();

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
