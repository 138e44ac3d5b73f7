#include <netbase.h>

#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

NameLookupFunction g_name_lookup{SystemResolve};
bool g_allow_name_lookup{true};

namespace {
bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
} // namespace

std::vector<CNetAddr> SystemResolve(const std::string& host, bool allow_lookup)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;
    addrinfo* res{nullptr};
    int rc{getaddrinfo(host.c_str(), nullptr, &hints, &res)};
    if (rc != 0 && hints.ai_flags == AI_ADDRCONFIG) {
        // A machine with only loopback configured answers nothing under AI_ADDRCONFIG.
        hints.ai_flags = 0;
        rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    }
    if (rc != 0) return {};
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> answers{res, &freeaddrinfo};

    std::vector<CNetAddr> out;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in));
            const auto* sin{reinterpret_cast<const sockaddr_in*>(ai->ai_addr)};
            out.emplace_back(std::span<const uint8_t, ADDR_IPV4_SIZE>{reinterpret_cast<const uint8_t*>(&sin->sin_addr), ADDR_IPV4_SIZE});
        } else if (ai->ai_family == AF_INET6) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in6));
            const auto* sin6{reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)};
            out.emplace_back(std::span<const uint8_t, ADDR_IPV6_SIZE>{reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), ADDR_IPV6_SIZE},
                             sin6->sin6_scope_id);
        }
    }
    return out;
}

std::vector<CNetAddr> LookupAddresses(const std::string& host, unsigned maximum, bool allow_lookup,
                                      const NameLookupFunction& lookup)
{
    if (HasNul(host)) return {};
    if (CNetAddr special; special.SetFromSpecialName(host)) return {special};
    std::vector<CNetAddr> out;
    for (const CNetAddr& addr : lookup(host, allow_lookup)) {
        if (maximum != 0 && out.size() >= maximum) break;
        // An IPv6 answer inside the internal prefix would become an internal address.
        if (!addr.IsInternalAddr()) out.push_back(addr);
    }
    return out;
}

std::vector<CNetAddr> ResolveHosts(const std::string& text, unsigned maximum, bool allow_lookup,
                                   const NameLookupFunction& lookup)
{
    if (text.empty() || HasNul(text)) return {};
    std::string host{text};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return LookupAddresses(host, maximum, allow_lookup, lookup);
}

std::optional<CNetAddr> ResolveHost(const std::string& text, bool allow_lookup, const NameLookupFunction& lookup)
{
    const auto addrs{ResolveHosts(text, 1, allow_lookup, lookup)};
    if (addrs.empty()) return std::nullopt;
    return addrs.front();
}

std::vector<CService> ResolveServices(const std::string& text, uint16_t default_port, bool allow_lookup,
                                      unsigned maximum, const NameLookupFunction& lookup)
{
    if (text.empty() || HasNul(text)) return {};
    uint16_t port{default_port};
    std::string host;
    SplitHostAndPort(text, port, host); // a bad port leaves the whole text as host
    std::vector<CService> out;
    for (const CNetAddr& addr : LookupAddresses(host, maximum, allow_lookup, lookup)) out.emplace_back(addr, port);
    return out;
}

std::optional<CService> ResolveService(const std::string& text, uint16_t default_port, bool allow_lookup,
                                       const NameLookupFunction& lookup)
{
    const auto services{ResolveServices(text, default_port, allow_lookup, 1, lookup)};
    if (services.empty()) return std::nullopt;
    return services.front();
}

CService ParseNumericService(const std::string& text, uint16_t default_port, const NameLookupFunction& lookup)
{
    if (HasNul(text)) return {};
    return ResolveService(text, default_port, /*allow_lookup=*/false, lookup).value_or(CService{});
}

CSubNet ParseSubNet(const std::string& text)
{
    if (HasNul(text)) return {};
    const size_t slash{text.rfind('/')};
    const auto addr{ResolveHost(text.substr(0, slash), /*allow_lookup=*/false, g_name_lookup)};
    if (!addr) return {};
    if (slash == std::string::npos) return CSubNet{*addr};

    const std::string suffix{text.substr(slash + 1)};
    const bool all_digits{!suffix.empty() && suffix.find_first_not_of("0123456789") == std::string::npos};
    if (all_digits) {
        // Leading zeros are allowed, so strip them before the range check.
        const size_t first{std::min(suffix.find_first_not_of('0'), suffix.size() - 1)};
        const auto n{ParseIntegerExact<uint8_t>(std::string_view{suffix}.substr(first))};
        return n ? CSubNet{*addr, *n} : CSubNet{};
    }
    const auto mask{ResolveHost(suffix, /*allow_lookup=*/false, g_name_lookup)};
    return mask ? CSubNet{*addr, *mask} : CSubNet{};
}

std::string NetworkToName(Network net)
{
    switch (net) {
    case NET_UNROUTABLE: return "not_publicly_routable";
    case NET_IPV4: return "ipv4";
    case NET_IPV6: return "ipv6";
    case NET_ONION: return "onion";
    case NET_I2P: return "i2p";
    case NET_CJDNS: return "cjdns";
    case NET_INTERNAL: return "internal";
    case NET_MAX: break;
    }
    Assert(!"no name for this network");
    return {};
}

std::vector<std::string> ListNetworkNames(bool include_unroutable)
{
    std::vector<std::string> names;
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) names.push_back(NetworkToName(net));
    if (include_unroutable) names.push_back(NetworkToName(NET_UNROUTABLE));
    return names;
}

Network NetworkFromName(std::string_view text)
{
    const std::string lower{ToLowerAscii(text)};
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) {
        if (lower == NetworkToName(net)) return net;
    }
    return NET_UNROUTABLE;
}

bool IsAvoidedPort(uint16_t port)
{
    static constexpr uint16_t AVOIDED[]{
        1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,    37,   42,   43,   53,
        69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,   115,  117,  119,  123,
        135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,   526,  530,  531,  532,
        540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719,  1720, 1723, 2049, 3306,
        3389, 3659, 4045, 5060, 5061, 5432, 5900, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080, 27017,
    };
    static_assert(std::size(AVOIDED) == 85);
    return std::ranges::binary_search(AVOIDED, port);
}
