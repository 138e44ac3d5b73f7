#include <netgroup.h>

#include <logging/logging.h>
#include <util/asmap.h>
#include <util/check.h>

#include <array>
#include <set>

NetGroupManager::NetGroupManager(std::span<const std::byte> asmap, std::vector<std::byte> loaded)
    : m_asmap{asmap}, m_loaded_asmap{std::move(loaded)}
{
    if (!m_loaded_asmap.empty()) m_asmap = m_loaded_asmap;
    Assert(m_loaded_asmap.empty() || (m_asmap.data() == m_loaded_asmap.data() && m_asmap.size() == m_loaded_asmap.size()));
}

NetGroupManager NetGroupManager::OwningAsmap(std::vector<std::byte> asmap)
{
    return NetGroupManager{{}, std::move(asmap)};
}

std::vector<unsigned char> NetGroupManager::ComputeGroupKey(const CNetAddr& address) const
{
    std::vector<unsigned char> key;
    if (const uint32_t asn{LookupAutonomousSystem(address)}; asn != 0) {
        // IPv4 and IPv6 addresses of one AS share a group.
        key.push_back(NET_IPV6);
        for (int i = 0; i < 4; ++i) key.push_back(static_cast<unsigned char>(asn >> (8 * i)));
        return key;
    }

    const Network net_class{address.NetClass()};
    key.push_back(static_cast<unsigned char>(net_class));
    const std::vector<uint8_t> bytes{address.AddrBytes()};
    size_t start{0};
    int bits{0};
    if (address.IsLoopbackAddr()) {
        // all loopback addresses form one group
    } else if (address.IsInternalAddr()) {
        start = 6;
        bits = 80;
    } else if (!address.IsPubliclyRoutable()) {
        // one group for everything unroutable
    } else if (address.HasEmbeddedIPv4()) {
        const uint32_t ipv4{address.EmbeddedIPv4()};
        key.push_back(static_cast<unsigned char>(ipv4 >> 24));
        key.push_back(static_cast<unsigned char>((ipv4 >> 16) & 0xFF));
        return key;
    } else if (address.IsTor() || address.IsI2P()) {
        bits = 4;
    } else if (address.IsCJDNS()) {
        bits = 12;
    } else if (address.IsTunnelBrokerNet()) {
        bits = 36;
    } else {
        bits = 32;
    }
    size_t i{start};
    for (; bits >= 8; bits -= 8) key.push_back(bytes[i++]);
    if (bits > 0) key.push_back(static_cast<unsigned char>(bytes[i] | ((1 << (8 - bits)) - 1)));
    return key;
}

uint32_t NetGroupManager::LookupAutonomousSystem(const CNetAddr& address) const
{
    if (m_asmap.empty()) return 0;
    const Network net_class{address.NetClass()};
    if (net_class != NET_IPV4 && net_class != NET_IPV6) return 0;
    std::array<uint8_t, 16> input{};
    if (address.HasEmbeddedIPv4()) {
        const uint32_t ipv4{address.EmbeddedIPv4()};
        input[10] = 0xFF;
        input[11] = 0xFF;
        for (int i = 0; i < 4; ++i) input[12 + i] = static_cast<uint8_t>(ipv4 >> (24 - 8 * i));
    } else {
        Assert(address.IsIPv6());
        const auto bytes{address.Bytes()};
        std::copy(bytes.begin(), bytes.end(), input.begin());
    }
    return EvaluateAsmap(m_asmap, input);
}

void NetGroupManager::ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const
{
    std::set<uint32_t> asns;
    int unmapped{0};
    for (const CNetAddr& addr : clearnet_addrs) {
        const uint32_t asn{LookupAutonomousSystem(addr)};
        if (asn == 0) {
            ++unmapped;
        } else {
            asns.insert(asn);
        }
    }
    LogInfo("ASMap Health Check: %i clearnet peers are mapped to %i ASNs with %i peers being unmapped\n",
            clearnet_addrs.size(), asns.size(), unmapped);
}

uint256 NetGroupManager::AsmapVersionHash() const { return AsmapDigest(m_asmap); }
