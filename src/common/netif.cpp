#include <common/netif.h>

#include <logging/logging.h>
#include <util/sock.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Route flags of the kernel's routing tables.
constexpr uint32_t ROUTE_UP{0x0001};
constexpr uint32_t ROUTE_REJECT{0x0200};
// Address flag of /proc/net/if_inet6 marking a temporary (privacy) address.
constexpr uint32_t ADDRESS_TEMPORARY{0x01};

std::optional<uint32_t> ParseHex32(std::string_view text)
{
    uint32_t value{0};
    if (text.empty() || text.size() > 8) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::array<uint8_t, ADDR_IPV6_SIZE>> ParseHex128(std::string_view text)
{
    if (text.size() != 2 * ADDR_IPV6_SIZE) return std::nullopt;
    std::array<uint8_t, ADDR_IPV6_SIZE> out{};
    for (size_t i = 0; i < out.size(); ++i) {
        const auto byte = ParseHex32(text.substr(2 * i, 2));
        if (!byte) return std::nullopt;
        out[i] = static_cast<uint8_t>(*byte);
    }
    return out;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::istringstream in{line};
    std::vector<std::string> out;
    for (std::string f; in >> f;) out.push_back(std::move(f));
    return out;
}

std::optional<std::string> ReadProcFile(const char* path)
{
    std::ifstream in{path};
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool SameAddress(const CNetAddr& a, const CNetAddr& b)
{
    return a.GetNetwork() == b.GetNetwork() && std::ranges::equal(a.Bytes(), b.Bytes());
}

} // namespace

namespace netif_detail {

std::optional<CNetAddr> ParseIPv4RouteTable(std::string_view text)
{
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the
    // addresses are the raw 32-bit words in the machine's byte order.
    std::istringstream in{std::string{text}};
    std::optional<CNetAddr> best;
    uint32_t best_metric{0};
    for (std::string line; std::getline(in, line);) {
        const auto f = Fields(line);
        if (f.size() < 8) continue;
        const auto dest = ParseHex32(f[1]), gateway = ParseHex32(f[2]), flags = ParseHex32(f[3]);
        const auto metric = ParseHex32(f[6]), mask = ParseHex32(f[7]);
        if (!dest || !gateway || !flags || !mask) continue; // also the header line
        const uint32_t metric_value = metric.value_or(UINT32_MAX);
        if (*dest != 0 || *mask != 0 || !(*flags & ROUTE_UP) || (*flags & ROUTE_REJECT)) continue;
        if (best && metric_value >= best_metric) continue;
        std::array<uint8_t, ADDR_IPV4_SIZE> bytes{};
        std::memcpy(bytes.data(), &*gateway, bytes.size());
        best = CNetAddr{bytes};
        best_metric = metric_value;
    }
    return best;
}

std::optional<CNetAddr> ParseIPv6RouteTable(std::string_view text, const InterfaceIndexFunction& if_index)
{
    // Columns: destination, prefix length, source, source prefix length, next
    // hop, metric, reference count, use, flags, interface name.
    std::istringstream in{std::string{text}};
    std::optional<CNetAddr> best;
    uint32_t best_metric{0};
    for (std::string line; std::getline(in, line);) {
        const auto f = Fields(line);
        if (f.size() < 10) continue;
        const auto dest = ParseHex128(f[0]), hop = ParseHex128(f[4]);
        const auto prefix = ParseHex32(f[1]), metric = ParseHex32(f[5]), flags = ParseHex32(f[8]);
        if (!dest || !hop || !prefix || !metric || !flags) continue;
        if (*prefix != 0 || std::ranges::any_of(*dest, [](uint8_t b) { return b != 0; })) continue;
        if (!(*flags & ROUTE_UP) || (*flags & ROUTE_REJECT)) continue;
        if (best && *metric >= best_metric) continue;
        best = CNetAddr{*hop, if_index(f[9])};
        best_metric = *metric;
    }
    return best;
}

std::vector<CNetAddr> ParseTemporaryIPv6(std::string_view text)
{
    // Columns: address, interface index, prefix length, scope, flags, name.
    std::istringstream in{std::string{text}};
    std::vector<CNetAddr> out;
    for (std::string line; std::getline(in, line);) {
        const auto f = Fields(line);
        if (f.size() < 5) continue;
        const auto addr = ParseHex128(f[0]);
        const auto flags = ParseHex32(f[4]);
        if (addr && flags && (*flags & ADDRESS_TEMPORARY)) out.emplace_back(*addr);
    }
    return out;
}

std::vector<CNetAddr> CollectInterfaceAddresses(const ifaddrs* list, const std::vector<CNetAddr>& temporary)
{
    std::vector<CNetAddr> out;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr) continue;
        if (!(ifa->ifa_flags & IFF_UP) || !(ifa->ifa_flags & IFF_RUNNING) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        size_t length{0};
        if (ifa->ifa_addr->sa_family == AF_INET) length = sizeof(sockaddr_in);
        if (ifa->ifa_addr->sa_family == AF_INET6) length = sizeof(sockaddr_in6);
        CService service;
        if (length == 0 || !service.FromSockAddr(ifa->ifa_addr, length)) continue;
        const CNetAddr addr{service};
        if (std::ranges::any_of(temporary, [&](const CNetAddr& t) { return SameAddress(t, addr); })) continue;
        out.push_back(addr);
    }
    return out;
}

} // namespace netif_detail

std::vector<CNetAddr> GetLocalAddresses()
{
    ifaddrs* list{nullptr};
    if (getifaddrs(&list) != 0) {
        LogError("Could not get local adapter addresses: %s\n", SocketErrorText(errno));
        return {};
    }
    const auto temporary = netif_detail::ParseTemporaryIPv6(ReadProcFile("/proc/net/if_inet6").value_or(""));
    auto out = netif_detail::CollectInterfaceAddresses(list, temporary);
    freeifaddrs(list);
    return out;
}

std::optional<CNetAddr> QueryDefaultGatewayImpl(int family)
{
    const char* path = family == AF_INET ? "/proc/net/route" : family == AF_INET6 ? "/proc/net/ipv6_route" : nullptr;
    if (!path) return std::nullopt;
    const auto text = ReadProcFile(path);
    if (!text) {
        LogError("Could not get best interface for default route: %s\n", SocketErrorText(errno));
        return std::nullopt;
    }
    if (family == AF_INET) return netif_detail::ParseIPv4RouteTable(*text);
    return netif_detail::ParseIPv6RouteTable(*text, [](const std::string& name) {
        return static_cast<uint32_t>(if_nametoindex(name.c_str()));
    });
}

std::optional<CNetAddr> FindDefaultGateway(Network network)
{
    int family;
    switch (network) {
    case NET_IPV4: family = AF_INET; break;
    case NET_IPV6: family = AF_INET6; break;
    default: return std::nullopt;
    }
    auto gateway = QueryDefaultGatewayImpl(family);
    if (gateway && !gateway->IsAnyAddress()) return gateway;
    return std::nullopt;
}
