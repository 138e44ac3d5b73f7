#ifndef QUENDAL_COMMON_PCP_H
#define QUENDAL_COMMON_PCP_H

// Clients that ask the default gateway to forward a TCP port to this host:
// PCP (RFC 6887, MAP opcode) for IPv4 and IPv6 and NAT-PMP (RFC 6886) for
// IPv4. Each request is a UDP datagram to port 5351 of the gateway. Called
// only from the port-mapping thread; nothing throws, the socket is always
// closed on return.

#include <netaddress.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

inline constexpr uint16_t GATEWAY_MAPPING_PORT{5351};
inline constexpr size_t MAPPING_RESPONSE_BUFFER{1100};
inline constexpr size_t PCP_MAP_SIZE{60};
inline constexpr size_t NATPMP_MAP_REQUEST_SIZE{12};

//! A mapping the router granted.
struct MappingResult {
    uint8_t version{0}; //!< 0 for NAT-PMP, 2 for PCP
    CService internal;  //!< the local address and port forwarded to
    CService external;  //!< the public address and port the router opened
    uint32_t lifetime{0};

    //! "pcp:203.0.113.5:123 -> 192.168.1.20:123 (for 600s)" ("natpmp:" for version 0).
    std::string Format() const;
};

enum class MappingError {
    NetworkError = 0,       //!< no usable answer: socket trouble, wrong family, time-out, interruption
    ProtocolError = 1,      //!< the router answered with a failure result
    UnsupportedVersion = 2, //!< a PCP request answered in NAT-PMP form with UNSUPP_VERSION
    NoResources = 3,        //!< the router answered NO_RESOURCES
};

using MappingNonce = std::array<uint8_t, 12>;
using MappingOutcome = std::variant<MappingResult, MappingError>;

//! "NAME (code N)", "(unknown)" for codes without a name.
std::string NatPmpResultText(uint16_t code);
std::string PcpResultText(uint8_t code);

//! Writes addr (IPv4 in its ::ffff: mapped form, or IPv6) into a 16-byte
//! field; false for other networks.
bool PcpWriteAddress(std::span<uint8_t, 16> field, const CNetAddr& addr);

//! Sends request on the connected UDP socket and waits up to timeout for an
//! answer that check accepts, tries times. Nothing after a send, wait or
//! receive error, time-outs on every try, or the interrupt.
std::optional<std::vector<uint8_t>> PCPSendRecv(const Sock& sock, const std::string& protocol,
                                                std::span<const uint8_t> request, int tries,
                                                std::chrono::milliseconds timeout,
                                                const std::function<bool(std::span<const uint8_t>)>& check,
                                                CThreadInterrupt& interrupt);

//! A TCP mapping of port on an IPv4 gateway through NAT-PMP.
MappingOutcome NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                    CThreadInterrupt& interrupt, int tries, std::chrono::milliseconds timeout);

//! A TCP mapping of bind:port through PCP; gateway and bind share a family.
MappingOutcome PCPRequestPortMap(const MappingNonce& nonce, const CNetAddr& gateway, const CNetAddr& bind,
                                 uint16_t port, uint32_t lifetime, CThreadInterrupt& interrupt, int tries,
                                 std::chrono::milliseconds timeout);

#endif // QUENDAL_COMMON_PCP_H
