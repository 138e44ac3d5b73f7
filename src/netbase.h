#ifndef QUENDAL_NETBASE_H
#define QUENDAL_NETBASE_H

// Address text to addresses, services and subnets through one replaceable
// lookup function over the system resolver, the names of networks, the set
// of reachable networks, the proxy table and outbound connects, directly or
// through SOCKS5. The parsers never log or throw: failures are empty results
// or invalid subnets, and the caller words the message. The connect paths
// log their failures and return none or false. All functions are reentrant;
// resolver and connect calls block the calling thread.

#include <netaddress.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

//! The networks that automatic outbound connections may use and the node
//! may advertise on. It starts with every network; each operation takes the
//! set's own lock, a leaf lock.
class ReachableNetworkSet
{
public:
    ReachableNetworkSet();
    void Add(Network net);
    void Remove(Network net);
    void RemoveAll();
    bool Contains(Network net) const;
    //! Whether the routable network of addr is in the set.
    bool Contains(const CNetAddr& addr) const;
    //! Back to every network (for tests that set the process state up twice).
    void Reset();

private:
    mutable std::mutex m_mutex;
    std::set<Network> m_reachable;
};

extern ReachableNetworkSet g_reachable_networks;

/** (host, allow lookup) -> addresses in resolver order. */
using NameLookupFunction = std::function<std::vector<CNetAddr>(const std::string&, bool)>;

/** The system resolver; numeric text only when lookups are not allowed. */
std::vector<CNetAddr> SystemResolve(const std::string& host, bool allow_lookup);

/** The process-wide lookup function; test harnesses may replace it before use. */
extern NameLookupFunction g_name_lookup;
/** Set from "-dns" during start-up, before the network threads run. */
extern bool g_allow_name_lookup;

/** Onion and I2P names decode directly; other hosts go to the lookup
 *  function. At most maximum results (0: no limit), never internal ones. */
std::vector<CNetAddr> LookupAddresses(const std::string& host, unsigned maximum, bool allow_lookup,
                                      const NameLookupFunction& lookup = g_name_lookup);
/** As LookupAddresses, after taking brackets off "[host]". */
std::vector<CNetAddr> ResolveHosts(const std::string& text, unsigned maximum, bool allow_lookup,
                                   const NameLookupFunction& lookup = g_name_lookup);
std::optional<CNetAddr> ResolveHost(const std::string& text, bool allow_lookup,
                                    const NameLookupFunction& lookup = g_name_lookup);
/** "host", "host:port", "[v6]:port": each address with the given or default port. */
std::vector<CService> ResolveServices(const std::string& text, uint16_t default_port, bool allow_lookup,
                                      unsigned maximum, const NameLookupFunction& lookup = g_name_lookup);
std::optional<CService> ResolveService(const std::string& text, uint16_t default_port, bool allow_lookup,
                                       const NameLookupFunction& lookup = g_name_lookup);
/** Numeric text only; the default (invalid) service when nothing resolves. */
CService ParseNumericService(const std::string& text, uint16_t default_port,
                             const NameLookupFunction& lookup = g_name_lookup);
/** "addr", "addr/prefix" or "addr/mask"; never resolves host names. Invalid on any failure. */
CSubNet ParseSubNet(const std::string& text);

/** A copy of service, marked CJDNS when it is IPv6 in fc00::/8 and CJDNS is
 *  reachable: the system resolver reads CJDNS addresses as IPv6. */
CService MapIPv6FcToCJDNS(const CService& service);

/** "ipv4", "onion", "not_publicly_routable", …; an assertion for NET_MAX. */
std::string NetworkToName(Network net);
/** The networks a user can name, in order, and optionally "not_publicly_routable". */
std::vector<std::string> ListNetworkNames(bool include_unroutable);
/** A user-nameable network (any case), else NET_UNROUTABLE. */
Network NetworkFromName(std::string_view text);

/** Whether port belongs to another well-known service, so that automatic
 *  connections shun it and start-up warns when listening on it. */
bool IsAvoidedPort(uint16_t port);

//! A SOCKS5 proxy. Proxies reached over a local socket path are not
//! supported here and count as invalid everywhere.
struct Proxy {
    Proxy() = default;
    Proxy(const CService& endpoint, bool stream_isolation) : m_endpoint{endpoint}, m_stream_isolation{stream_isolation} {}

    bool IsValid() const { return !m_is_local_socket && m_endpoint.IsValidAddress(); }
    /** A connected socket to the proxy, or null (an invalid proxy included). */
    std::unique_ptr<Sock> OpenSocket() const;

    CService m_endpoint;
    std::string m_local_socket_path;
    bool m_is_local_socket{false};
    //! Every connection through this proxy uses fresh credentials, so that
    //! Tor builds a circuit of its own for each.
    bool m_stream_isolation{false};
};

//! SOCKS5 user name and password (RFC 1929), at most 255 bytes each.
struct ProxyCredentials {
    std::string username;
    std::string password;
};

//! Per-process isolation credentials: a random prefix and a counter.
class IsolationCredentials
{
public:
    /** "<16 hex digits>-<n>" as user name and password; n counts from 0. */
    ProxyCredentials Next();

private:
    std::atomic<uint64_t> m_counter{0};
};

/** Replaces the proxy of net; false (entry unchanged) for an invalid proxy.
 *  A net outside the table is an assertion. */
bool SetProxyForNetwork(Network net, const Proxy& proxy);
/** True and a copy in proxy when net has a valid proxy. */
bool LookupProxyForNetwork(Network net, Proxy& proxy);
bool SetHostNameProxy(const Proxy& proxy);
bool GetHostNameProxy(Proxy& proxy);
bool HasHostNameProxy();
/** Whether addr (port ignored) is the address of any network's proxy. */
bool IsProxyAddress(const CNetAddr& addr);
/** Forgets every proxy (start-up run twice, tests). */
void ClearAllProxies();

using SocketFactory = std::function<std::unique_ptr<Sock>(int family, int type, int protocol)>;
/** A non-blocking socket of the family without Nagle delay for TCP, or null
 *  (AF_UNSPEC included, the family of networks that cannot be dialled). */
std::unique_ptr<Sock> CreateSockOS(int family, int type, int protocol);
/** Every connect and listen path makes its sockets here; replaceable by tests. */
extern SocketFactory g_socket_factory;

/** Wait for a TCP connect; start-up sets it from -timeout before the network
 *  threads run, tests before they connect. */
extern int32_t g_connect_timeout_ms;
/** Time-out of each SOCKS5 send and receive step. */
extern int32_t g_socks5_timeout_ms;
/** Aborts SOCKS5 dialogues within about a second; the connection manager
 *  triggers it when interrupted and clears it when it starts. */
extern CThreadInterrupt g_proxy_interrupt;

/** A connected non-blocking socket to destination, or null after a log line
 *  (info level for manual connections, else debug). */
std::unique_ptr<Sock> ConnectDirectly(const CService& destination, bool manual);
bool ConnectToSocket(const Sock& sock, const sockaddr* addr, socklen_t len, const std::string& dest_text, bool manual);
/** The local address of a socket, or the default service. */
CService GetBindAddress(const Sock& sock);
/** host:port through the proxy, or null. proxy_failed is set only when the
 *  proxy itself could not be reached. */
std::unique_ptr<Sock> ConnectViaProxy(const Proxy& proxy, const std::string& host, uint16_t port, bool& proxy_failed);

enum class RecvOutcome { Ok = 0, TimedOut = 1, PeerClosed = 2, NetworkError = 3, Interrupted = 4 };
/** Receives exactly data.size() bytes before the steady-clock deadline;
 *  checks g_proxy_interrupt at least once a second. */
RecvOutcome RecvWithDeadline(std::span<uint8_t> data, std::chrono::milliseconds timeout, const Sock& sock);
/** The SOCKS5 client dialogue (RFC 1928, RFC 1929) asking sock's proxy for
 *  host:port; the host goes as a domain name. False after a log line. */
bool Socks5(const std::string& host, uint16_t port, const std::optional<ProxyCredentials>& credentials, const Sock& sock);
/** "general failure", …, "unknown (0x%02x)". */
std::string Socks5ReplyText(uint8_t code);

#endif // QUENDAL_NETBASE_H
