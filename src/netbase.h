#ifndef QUENDAL_NETBASE_H
#define QUENDAL_NETBASE_H

// Address text to addresses, services and subnets through one replaceable
// lookup function over the system resolver, and the names of networks.
// Nothing here logs or throws: failures are empty results or invalid
// subnets, and the caller words the message. All functions are reentrant;
// resolver calls block the calling thread.

#include <netaddress.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/** "ipv4", "onion", "not_publicly_routable", …; an assertion for NET_MAX. */
std::string NetworkToName(Network net);
/** The networks a user can name, in order, and optionally "not_publicly_routable". */
std::vector<std::string> ListNetworkNames(bool include_unroutable);
/** A user-nameable network (any case), else NET_UNROUTABLE. */
Network NetworkFromName(std::string_view text);

/** Whether port belongs to another well-known service, so that automatic
 *  connections shun it and start-up warns when listening on it. */
bool IsAvoidedPort(uint16_t port);

#endif // QUENDAL_NETBASE_H
