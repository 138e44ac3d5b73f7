// Private-broadcast connections: short-lived connections over Tor or I2P,
// opened by "privbcast" as the message processor asks for them.

#include <net.h>

#include <addrman.h>
#include <logging/logging.h>
#include <net_local.h>
#include <netbase.h>
#include <random/random.h>

namespace {
using namespace std::chrono_literals;

constexpr std::chrono::seconds OFFLINE_POLL{5};
constexpr int BAD_ADDRESSES_BEFORE_PAUSE{100};
constexpr auto BAD_ADDRESS_PAUSE{500ms};
constexpr auto RETRY_PAUSE{100ms};
} // namespace

std::optional<Network> CConnman::PickPrivateBroadcastNetwork(std::optional<Proxy>& proxy) const
{
    proxy.reset();
    std::vector<Network> candidates;
    std::optional<Proxy> clearnet_proxy;
    if (g_reachable_networks.Contains(NET_ONION)) {
        candidates.push_back(NET_ONION);
        // Clearnet only through Tor, and only once Tor has been seen to work.
        Proxy tor;
        if (m_pb_tor_ok && LookupProxyForNetwork(NET_ONION, tor)) {
            clearnet_proxy = tor;
            if (g_reachable_networks.Contains(NET_IPV4)) candidates.push_back(NET_IPV4);
            if (g_reachable_networks.Contains(NET_IPV6)) candidates.push_back(NET_IPV6);
        }
    }
    if (g_reachable_networks.Contains(NET_I2P)) candidates.push_back(NET_I2P);
    if (candidates.empty()) return std::nullopt;
    FastRandomContext rng;
    const Network net{candidates[rng.UniformBelow(uint64_t{candidates.size()})]};
    if (net == NET_IPV4 || net == NET_IPV6) proxy = clearnet_proxy;
    return net;
}

void CConnman::AddPrivateBroadcastToOpen(size_t n)
{
    m_pb_to_open.fetch_add(n);
    m_pb_to_open.notify_all();
}

size_t CConnman::TakePrivateBroadcastToOpen(size_t n)
{
    size_t value{m_pb_to_open.load()};
    size_t next;
    do {
        next = n >= value ? 0 : value - n;
    } while (!m_pb_to_open.compare_exchange_weak(value, next));
    return next;
}

void CConnman::ThreadPrivateBroadcast()
{
    int bad_addresses{0};
    while (!m_net_interrupt->IsInterrupted()) {
        if (!m_network_active) {
            m_net_interrupt->SleepFor(OFFLINE_POLL);
            continue;
        }
        SlotGrant grant{m_pb_slots, /*try_only=*/false};
        m_pb_to_open.wait(0);
        if (m_net_interrupt->IsInterrupted()) return;

        std::optional<Proxy> proxy;
        const std::optional<Network> net{PickPrivateBroadcastNetwork(proxy)};
        if (!net) {
            LogWarning("Unable to open -privatebroadcast connections: neither Tor nor I2P is reachable");
            m_net_interrupt->SleepFor(OFFLINE_POLL);
            continue;
        }
        const CAddress addr{m_address_manager.Select(/*new_only=*/false, {*net}).first};
        if (!addr.IsValidAddress() || IsLocalAddress(addr)) {
            if (++bad_addresses > BAD_ADDRESSES_BEFORE_PAUSE) {
                LogDebug(QDLog::PRIVATEBROADCAST, "Connections needed but addrman keeps returning bad addresses, will retry");
                m_net_interrupt->SleepFor(BAD_ADDRESS_PAUSE);
            }
            continue;
        }
        bad_addresses = 0;
        std::string target{addr.FormatAddrPort()};
        if (proxy) {
            target += " through the proxy at " + (proxy->m_is_local_socket ? proxy->m_local_socket_path : proxy->m_endpoint.FormatAddrPort());
        }
        const bool v2{(addr.m_services & NODE_P2P_V2) && (m_our_services & NODE_P2P_V2)};
        if (OpenPeerConnection(addr, /*count_failure=*/true, std::move(grant), /*dest=*/"",
                               ConnectionType::PRIVATE_BROADCAST, v2, proxy)) {
            const size_t remaining{TakePrivateBroadcastToOpen(1)};
            LogDebug(QDLog::PRIVATEBROADCAST, "Socket connected to %s; remaining connections to open: %d", target, remaining);
        } else if (const size_t remaining{m_pb_to_open.load()}; remaining == 0) {
            LogDebug(QDLog::PRIVATEBROADCAST, "Failed to connect to %s, will not retry, no more connections needed", target);
        } else {
            LogDebug(QDLog::PRIVATEBROADCAST,
                     "Failed to connect to %s, will retry to a different address; remaining connections to open: %d",
                     target, remaining);
            m_net_interrupt->SleepFor(RETRY_PAUSE);
        }
    }
}
