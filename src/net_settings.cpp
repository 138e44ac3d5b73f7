#include <net_settings.h>

#include <chainparams.h>
#include <common/args.h>

#include <mutex>

bool g_listen{true};
bool g_discover{true};
std::string g_user_agent;

uint16_t ListenPort()
{
    // Checked to be a valid port by the start-up's address checks.
    return static_cast<uint16_t>(g_option_store.IntOptionOr("-port", CurrentChainParams().GetDefaultPort()));
}
