/*
 * Keeps a process-wide table of our own addresses, keyed by address without port, and works out
 * the port to advertise. Interface addresses flow from Discover through DiscoverAddresses into
 * AddLocal, which decides what may enter and how repeats raise the score. Readers get a copy, a
 * score or a visit to each entry. Each access takes the one table mutex, which is not recursive,
 * so code running under it must not call back in.
 */
#include <net_local.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/netif.h>
#include <logging/logging.h>
#include <net_permissions.h>
#include <net_settings.h>
#include <netbase.h>

#include <mutex>

namespace {
std::mutex g_local_addresses_mutex;
std::map<CNetAddr, LocalAddressInfo> g_local_addresses; // guarded by g_local_addresses_mutex
} // namespace

bool AddLocal(const CService& service, int score)
{
    // Mapping consults the reachable set, so it runs before our lock is taken.
    const CService addr{MapIPv6FcToCJDNS(service)};
    if (!addr.IsPubliclyRoutable()) return false;
    if (!g_discover && score < LOCAL_MANUAL) return false;
    if (!g_reachable_networks.Contains(addr)) return false;
    LogInfo("AddLocal(%s,%i)\n", addr.FormatAddrPort(), score);
    std::lock_guard lock{g_local_addresses_mutex};
    const auto [it, inserted] = g_local_addresses.try_emplace(CNetAddr{addr});
    LocalAddressInfo& info{it->second};
    // Example: an address stored with score 1 and added again with 2 ends at 3, not 2. A further
    // add with 2 is then below the stored score and leaves score and port alone, yet still returns
    // true.
    if (inserted || score >= info.score) {
        info.score = inserted ? score : score + 1;
        info.port = addr.Port();
    }
    return true;
}

void RemoveLocal(const CService& service)
{
    std::lock_guard lock{g_local_addresses_mutex};
    LogInfo("RemoveLocal(%s)\n", service.FormatAddrPort());
    g_local_addresses.erase(CNetAddr{service});
}

bool MarkLocalSeen(const CService& service)
{
    std::lock_guard lock{g_local_addresses_mutex};
    const auto it{g_local_addresses.find(CNetAddr{service})};
    if (it == g_local_addresses.end()) return false;
    ++it->second.score;
    return true;
}

bool IsLocalAddress(const CService& service)
{
    std::lock_guard lock{g_local_addresses_mutex};
    return g_local_addresses.contains(CNetAddr{service});
}

void ForEachLocalAddress(const std::function<void(const CNetAddr&, const LocalAddressInfo&)>& visit)
{
    std::lock_guard lock{g_local_addresses_mutex};
    for (const auto& [addr, info] : g_local_addresses) visit(addr, info);
}

std::map<CNetAddr, LocalAddressInfo> LocalAddressesSnapshot()
{
    std::lock_guard lock{g_local_addresses_mutex};
    return g_local_addresses;
}

std::map<CService, int> CopyLocalAddresses()
{
    std::map<CService, int> out;
    // Safe to call here because the visitor only touches out and takes no lock.
    ForEachLocalAddress([&](const CNetAddr& addr, const LocalAddressInfo& info) { out.emplace(CService{addr, info.port}, info.score); });
    return out;
}

int LocalAddressScore(const CNetAddr& addr)
{
    std::lock_guard lock{g_local_addresses_mutex};
    const auto it{g_local_addresses.find(addr)};
    return it == g_local_addresses.end() ? 0 : it->second.score;
}

void ClearLocalAddresses()
{
    std::lock_guard lock{g_local_addresses_mutex};
    g_local_addresses.clear();
}

void Discover()
{
    if (g_discover) DiscoverAddresses(GetLocalAddresses());
}

void DiscoverAddresses(const std::vector<CNetAddr>& addrs)
{
    if (!g_discover) return;
    // Read once, so all addresses of one call get the same port.
    const uint16_t port{ChooseListenPort()};
    for (const CNetAddr& addr : addrs) {
        if (AddLocal(CService{addr, port}, LocalScore::Interface)) LogInfo("%s: %s\n", "Discover", addr.FormatAddr());
    }
}

uint16_t ChooseListenPort()
{
    for (const std::string& value : g_option_store.OptionValues("-bind")) {
        // Parsed with 0 as the default port, so a value without a port shows up as 0 and is
        // skipped.
        const auto service{ResolveService(value, 0, /*allow_lookup=*/false)};
        if (service && service->Port() != 0) return service->Port();
    }
    for (const std::string& value : g_option_store.OptionValues("-whitebind")) {
        WhitebindEntry entry;
        bilingual_str error;
        // Values that do not parse are passed over silently. A noban port is meant for privileged
        // peers and is not the one to advertise.
        if (ParseWhitebind(value, entry, error) && !NetPermissions::HasFlag(entry.m_flags, NetPermissionFlags::NoBan)) {
            return entry.m_service.Port();
        }
    }
    return ListenPort();
}
