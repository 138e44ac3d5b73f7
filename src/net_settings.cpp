#include <net_settings.h>

#include <chainparams.h>
#include <common/args.h>

#include <array>

ReachableNetworkSet g_reachable_nets;
bool g_listen{true};
bool g_discover{true};
std::string g_user_agent;

namespace {
std::mutex g_proxy_mutex;
std::array<std::optional<Proxy>, NET_MAX> g_proxies; // guarded by g_proxy_mutex
std::optional<Proxy> g_name_proxy;                   // guarded by g_proxy_mutex

std::mutex g_local_mutex;
std::map<CService, int> g_local_addresses; // guarded by g_local_mutex

std::set<Network> AllNetworks()
{
    return {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL};
}
} // namespace

ReachableNetworkSet::ReachableNetworkSet() : m_reachable{AllNetworks()} {}

void ReachableNetworkSet::Add(Network net)
{
    std::lock_guard lock{m_mutex};
    m_reachable.insert(net);
}

void ReachableNetworkSet::Remove(Network net)
{
    std::lock_guard lock{m_mutex};
    m_reachable.erase(net);
}

void ReachableNetworkSet::RemoveAll()
{
    std::lock_guard lock{m_mutex};
    m_reachable.clear();
}

bool ReachableNetworkSet::Contains(Network net) const
{
    std::lock_guard lock{m_mutex};
    return m_reachable.count(net) > 0;
}

void ReachableNetworkSet::Reset()
{
    std::lock_guard lock{m_mutex};
    m_reachable = AllNetworks();
}

void SetNetworkProxy(Network net, const Proxy& proxy)
{
    if (net >= NET_MAX) return;
    std::lock_guard lock{g_proxy_mutex};
    g_proxies[net] = proxy.IsValid() ? std::optional<Proxy>{proxy} : std::nullopt;
}

std::optional<Proxy> LookupProxyForNetwork(Network net)
{
    if (net >= NET_MAX) return std::nullopt;
    std::lock_guard lock{g_proxy_mutex};
    return g_proxies[net];
}

void SetHostNameProxy(const Proxy& proxy)
{
    std::lock_guard lock{g_proxy_mutex};
    g_name_proxy = proxy.IsValid() ? std::optional<Proxy>{proxy} : std::nullopt;
}

std::optional<Proxy> HostNameProxy()
{
    std::lock_guard lock{g_proxy_mutex};
    return g_name_proxy;
}

void ClearAllProxies()
{
    std::lock_guard lock{g_proxy_mutex};
    g_proxies.fill(std::nullopt);
    g_name_proxy.reset();
}

bool AddLocal(const CService& addr, int score)
{
    if (!addr.IsValidAddress()) return false;
    std::lock_guard lock{g_local_mutex};
    auto [it, inserted] = g_local_addresses.emplace(addr, score);
    if (!inserted && it->second < score) it->second = score;
    return true;
}

std::map<CService, int> CopyLocalAddresses()
{
    std::lock_guard lock{g_local_mutex};
    return g_local_addresses;
}

void ClearLocalAddresses()
{
    std::lock_guard lock{g_local_mutex};
    g_local_addresses.clear();
}

uint16_t ListenPort()
{
    // Checked to be a valid port by the start-up's address checks.
    return static_cast<uint16_t>(g_option_store.IntOptionOr("-port", CurrentChainParams().GetDefaultPort()));
}
