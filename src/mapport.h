#ifndef QUENDAL_MAPPORT_H
#define QUENDAL_MAPPORT_H

// Port mapping: the "mapport" thread asks the default gateways to forward
// the listening port (PCP, or NAT-PMP for an IPv4 router that speaks only
// that), advertises every external address obtained and renews the mappings
// before they expire. Start, interrupt and stop may be called from several
// threads (start-up, the graphical program, shutdown); they serialise on a
// lock of their own, and a stop ends a thread started after the caller's
// interrupt too.

#include <common/pcp.h>
#include <netaddress.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

inline constexpr uint32_t PORTMAP_LIFETIME{2400};
inline constexpr uint32_t PORTMAP_MIN_LIFETIME{30};
inline constexpr std::chrono::seconds PORTMAP_RETRY_WAIT{300};

class FastRandomContext;

void StartPortMapping(bool enable);
void InterruptPortMapping();
void StopPortMapping();

//! The wait before renewing mappings whose shortest lifetime is shortest
//! seconds: between 1/2 and 5/8 of it, in whole milliseconds.
std::chrono::milliseconds PortMappingRenewalWait(uint32_t shortest, FastRandomContext& rng);

//! The gateway and interface queries the thread uses; tests replace them
//! before starting it.
extern std::function<std::optional<CNetAddr>(Network)> g_mapport_find_gateway;
extern std::function<std::vector<CNetAddr>()> g_mapport_local_addresses;

#endif // QUENDAL_MAPPORT_H
