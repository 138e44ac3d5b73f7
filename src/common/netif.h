#ifndef QUENDAL_COMMON_NETIF_H
#define QUENDAL_COMMON_NETIF_H

#include <netaddress.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ifaddrs;

// The machine's interface addresses and default gateways. On Linux these come
// from getifaddrs and the kernel routing tables under /proc/net. Safe to call
// from any thread; failures are logged and give an empty result.

/** Unicast addresses of interfaces that are up and not loopback, without
 *  temporary (transient) IPv6 addresses, in system order. May hold private,
 *  link-local and duplicate addresses: the callers filter. */
std::vector<CNetAddr> GetLocalAddresses();

/** The next hop of the default route of NET_IPV4 or NET_IPV6 (an IPv6 hop
 *  carries its interface index as scope); nothing for other networks, when
 *  there is no default route or when the route is straight onto the link. */
std::optional<CNetAddr> FindDefaultGateway(Network network);

/** The best default route's next hop of an address family (AF_INET or
 *  AF_INET6), possibly the any address; nothing on failure. */
std::optional<CNetAddr> QueryDefaultGatewayImpl(int family);

namespace netif_detail {
/** Maps an interface name to its index (0 when unknown). */
using InterfaceIndexFunction = std::function<uint32_t(const std::string&)>;

/** The next hop of the default route of lowest metric in the text of
 *  /proc/net/route; nothing without a usable default route. */
std::optional<CNetAddr> ParseIPv4RouteTable(std::string_view text);
/** The same for /proc/net/ipv6_route, with the hop's interface as scope. */
std::optional<CNetAddr> ParseIPv6RouteTable(std::string_view text, const InterfaceIndexFunction& if_index);
/** The temporary addresses listed in the text of /proc/net/if_inet6. */
std::vector<CNetAddr> ParseTemporaryIPv6(std::string_view text);
/** The addresses kept from a getifaddrs list, skipping those in temporary. */
std::vector<CNetAddr> CollectInterfaceAddresses(const ifaddrs* list, const std::vector<CNetAddr>& temporary);
} // namespace netif_detail

#endif // QUENDAL_COMMON_NETIF_H
