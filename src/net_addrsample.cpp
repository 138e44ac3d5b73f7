// Known addresses for relay: samples without banned addresses, the per-key
// "getaddr" cache and the AS-map health check over the same samples.

#include <net.h>

#include <addrman.h>
#include <banman.h>
#include <netgroup.h>
#include <random/random.h>
#include <util/time.h>

namespace {
using namespace std::chrono_literals;

// 21 hours plus up to 6 more, so that the refresh time reveals little.
constexpr std::chrono::microseconds ADDR_CACHE_LIFETIME{21h};
constexpr std::chrono::microseconds ADDR_CACHE_SPREAD{6h};
} // namespace

// Both users below go through this filter. The ban check runs after the address manager has
// applied its limits, so the result can be shorter than max_addresses even when more addresses are
// known.
std::vector<CAddress> CConnman::SampleKnownAddresses(size_t max_addresses, size_t max_pct,
                                                     std::optional<Network> network, bool filtered) const
{
    std::vector<CAddress> addrs{m_address_manager.GetAddr(max_addresses, max_pct, network, filtered)};
    if (m_ban_manager) {
        std::erase_if(addrs, [&](const CAddress& addr) {
            return m_ban_manager->IsAddressDiscouraged(addr) || m_ban_manager->IsAddressBanned(addr);
        });
    }
    return addrs;
}

// Requesters with the same key get the same list until it expires. A hit returns it as first
// built: the limits passed then still hold, and later bans do not alter it.
std::vector<CAddress> CConnman::CachedAddressResponse(const CNode& requester, size_t max_addresses, size_t max_pct)
{
    const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
    AddrResponseCacheEntry& entry{m_addr_response_cache[requester.m_local_net_key]};
    if (entry.expiry < now) {
        entry.addresses = SampleKnownAddresses(max_addresses, max_pct, std::nullopt);
        FastRandomContext rng;
        // The random part stays below 6 hours, so a list built at 12:00 expires between 09:00 and
        // just before 15:00 the next day.
        entry.expiry = now + ADDR_CACHE_LIFETIME +
                       std::chrono::microseconds{rng.UniformBelow(static_cast<uint64_t>(ADDR_CACHE_SPREAD.count()))};
    }
    return entry.addresses;
}

void CConnman::RunASMapHealthCheck()
{
    std::vector<CNetAddr> clearnet;
    for (const Network net : {NET_IPV4, NET_IPV6}) {
        // Turns off the address manager's own filtering, but banned and discouraged addresses are
        // still dropped by SampleKnownAddresses.
        for (const CAddress& addr : SampleKnownAddresses(0, 0, net, /*filtered=*/false)) clearnet.emplace_back(addr);
    }
    m_netgroup_manager.ASMapHealthCheck(clearnet);
}
