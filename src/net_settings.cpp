#include <net_settings.h>

#include <chainparams.h>
#include <common/args.h>

#include <mutex>

bool g_listen{true};
bool g_discover{true};
std::string g_user_agent;

namespace {
std::mutex g_local_mutex;
std::map<CService, int> g_local_addresses; // guarded by g_local_mutex
} // namespace

bool AddLocal(const CService& addr, int score)
{
    if (!addr.IsValidAddress()) return false;
    std::lock_guard lock{g_local_mutex};
    auto [it, inserted] = g_local_addresses.emplace(addr, score);
    if (!inserted && it->second < score) it->second = score;
    return true;
}

void RemoveLocal(const CService& addr)
{
    std::lock_guard lock{g_local_mutex};
    g_local_addresses.erase(addr);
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
