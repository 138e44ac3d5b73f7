/*
 * Runs a background thread that asks the routers for port mappings, registers the external
 * addresses it gets and sleeps until they need renewing. Each pass of ProcessPCP tries IPv4, then
 * IPv6, and gathers the results in one PassState, which decides between renewing, retrying later
 * and warning. PortMappingThread calls ProcessPCP again after a pause whenever it gives up. The
 * mutex guards the thread handle, and the interrupt object ends the sleeps; it is cleared only
 * after the thread has been joined.
 */
#include <mapport.h>

#include <common/netif.h>
#include <common/pcp.h>
#include <logging/logging.h>
#include <net_settings.h>
#include <random/random.h>
#include <util/thread.h>
#include <util/threadinterrupt.h>

#include <algorithm>
#include <cassert>
#include <mutex>
#include <thread>
#include <variant>

using namespace std::chrono_literals;

std::function<std::optional<CNetAddr>(Network)> g_mapport_find_gateway{FindDefaultGateway};
std::function<std::vector<CNetAddr>()> g_mapport_local_addresses{GetLocalAddresses};

namespace {

// Score of an external address a router mapped for us.
constexpr int LOCAL_MAPPED{3};
constexpr int PORTMAP_TRIES{3};
constexpr auto PORTMAP_TRY_TIMEOUT{1000ms};

CThreadInterrupt g_mapport_interrupt;
// Guards the thread handle: start-up, the graphical program and shutdown
// may start, interrupt and stop at once.
std::mutex g_mapport_mutex;
std::thread g_portmap_thread;

// Made afresh for each pass and shared by both address families. The shortest lifetime starts at
// the one requested, so a router that grants more does not delay the renewal.
struct PassState {
    uint32_t shortest{PORTMAP_LIFETIME};
    bool mapped{false};
    bool no_resources{false};
};

void HandleResult(const MappingOutcome& outcome, PassState& pass)
{
    if (const auto* result = std::get_if<MappingResult>(&outcome)) {
        LogInfo("portmap: Added mapping %s\n", result->Format());
        AddLocal(result->external, LOCAL_MAPPED);
        pass.shortest = std::min(pass.shortest, result->lifetime);
        pass.mapped = true;
    } else if (std::get<MappingError>(outcome) == MappingError::NoResources) {
        pass.no_resources = true;
    }
}

void MapIPv4(const MappingNonce& nonce, uint16_t port, PassState& pass)
{
    const auto gateway = g_mapport_find_gateway(NET_IPV4);
    if (!gateway) {
        LogDebug(QDLog::NET, "portmap: Could not determine IPv4 default gateway\n");
        return;
    }
    LogDebug(QDLog::NET, "portmap: gateway [IPv4]: %s\n", gateway->FormatAddr());
    // IPv4 passes the unspecified address where MapIPv6 passes a particular interface address.
    const CNetAddr any{std::array<uint8_t, 4>{0, 0, 0, 0}};
    auto outcome = PCPRequestPortMap(nonce, *gateway, any, port, PORTMAP_LIFETIME, g_mapport_interrupt,
                                     PORTMAP_TRIES, PORTMAP_TRY_TIMEOUT);
    // Only a version refusal leads to the second protocol, whose outcome then replaces the first;
    // any other error goes to HandleResult as it is.
    if (const auto* error = std::get_if<MappingError>(&outcome); error && *error == MappingError::UnsupportedVersion) {
        LogDebug(QDLog::NET, "portmap: Got unsupported PCP version response, falling back to NAT-PMP\n");
        outcome = NATPMPRequestPortMap(*gateway, port, PORTMAP_LIFETIME, g_mapport_interrupt, PORTMAP_TRIES,
                                       PORTMAP_TRY_TIMEOUT);
    }
    HandleResult(outcome, pass);
}

void MapIPv6(const MappingNonce& nonce, uint16_t port, PassState& pass)
{
    const auto gateway = g_mapport_find_gateway(NET_IPV6);
    if (!gateway) {
        LogDebug(QDLog::NET, "portmap: Could not determine IPv6 default gateway\n");
        return;
    }
    LogDebug(QDLog::NET, "portmap: gateway [IPv6]: %s\n", gateway->FormatAddr());
    for (const CNetAddr& addr : g_mapport_local_addresses()) {
        if (!addr.IsPubliclyRoutable() || !addr.IsIPv6()) continue;
        HandleResult(PCPRequestPortMap(nonce, *gateway, addr, port, PORTMAP_LIFETIME, g_mapport_interrupt,
                                       PORTMAP_TRIES, PORTMAP_TRY_TIMEOUT),
                     pass);
    }
}

void ProcessPCP()
{
    // Drawn once per call and kept across the loop, so a renewal carries the same nonce as the
    // request that made the mapping.
    MappingNonce nonce;
    RandomBytes(nonce);
    const uint16_t port = ListenPort();
    while (true) {
        PassState pass;
        MapIPv4(nonce, port, pass);
        MapIPv6(nonce, port, pass);
        if (pass.no_resources) {
            LogWarning("portmap: At least one mapping failed because of a NO_RESOURCES error. This usually indicates "
                       "that the port is already used on the router. If this is the only instance of quendal running "
                       "on the network, this will resolve itself automatically. Otherwise, you might want to choose "
                       "a different P2P port to prevent this conflict.\n");
        }
        // A pass that mapped nothing still holds the initial 2400 here, so it gets past this test
        // and ends at the check of the mapped flag.
        if (pass.shortest < PORTMAP_MIN_LIFETIME) {
            LogWarning("portmap: Got impossibly short mapping lifetime of %d seconds\n", pass.shortest);
            return;
        }
        FastRandomContext rng;
        const auto wait = PortMappingRenewalWait(pass.shortest, rng);
        // With nothing to renew, control goes back to PortMappingThread, which waits 300 seconds
        // and calls again with a new nonce and the port read afresh.
        if (!pass.mapped) return;
        if (!g_mapport_interrupt.SleepFor(wait)) return;
    }
}

void PortMappingThread()
{
    // After an interrupt ProcessPCP returns into this second sleep, so the interrupt must still be
    // set here for the loop to end.
    do {
        ProcessPCP();
    } while (g_mapport_interrupt.SleepFor(PORTMAP_RETRY_WAIT));
}

} // namespace

// For 2400 seconds, low is 1200 and high 1500, so the wait is 1,200,000 ms plus a random 0 to
// 299,999 ms. The product is taken in 64 bits because five times a large lifetime would overflow
// 32. Small values can leave no spread: 3 gives low 1 and high 1, and the wait is exactly one
// second.
std::chrono::milliseconds PortMappingRenewalWait(uint32_t shortest, FastRandomContext& rng)
{
    const uint64_t low = shortest / 2;
    const uint64_t high = uint64_t{shortest} * 5 / 8;
    const uint64_t spread_ms = (high - low) * 1000;
    return std::chrono::milliseconds{low * 1000 + (spread_ms > 0 ? rng.UniformBelow(spread_ms) : 0)};
}

void StartPortMapping(bool enable)
{
    if (!enable) {
        // Both calls take the mutex themselves, so they must come before the lock below;
        // std::mutex cannot be locked twice by one thread.
        InterruptPortMapping();
        StopPortMapping();
        return;
    }
    std::lock_guard lock{g_mapport_mutex};
    if (g_portmap_thread.joinable()) return;
    assert(!g_mapport_interrupt.IsInterrupted());
    g_portmap_thread = std::thread{&util::TraceThread, "mapport", &PortMappingThread};
}

void InterruptPortMapping()
{
    std::lock_guard lock{g_mapport_mutex};
    // Triggering without a thread would leave the interrupt set with no join to clear it, and the
    // assertion in StartPortMapping would fail at the next start.
    if (g_portmap_thread.joinable()) g_mapport_interrupt.Trigger();
}

void StopPortMapping()
{
    std::lock_guard lock{g_mapport_mutex};
    if (!g_portmap_thread.joinable()) return;
    // A start from another thread may have come between the caller's
    // interrupt and this stop; without a fresh interrupt the join would wait
    // for ever while holding the lock.
    g_mapport_interrupt.Trigger();
    g_portmap_thread.join();
    g_portmap_thread = std::thread{};
    // Cleared after the join, since the thread might otherwise miss the interrupt, and under the
    // lock, so a new start finds it reset.
    g_mapport_interrupt.Clear();
}
