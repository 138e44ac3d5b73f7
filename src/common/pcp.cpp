#include <common/pcp.h>

#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <logging/logging.h>
#include <netbase.h>
#include <tinyformat/tinyformat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr uint8_t NATPMP_VERSION{0};
constexpr uint8_t NATPMP_OP_GETEXTERNAL{0x00};
constexpr uint8_t NATPMP_OP_MAP_TCP{0x02};
constexpr uint8_t NATPMP_RESPONSE{0x80};
constexpr size_t NATPMP_GETEXTERNAL_RESPONSE_SIZE{12};
constexpr size_t NATPMP_MAP_RESPONSE_SIZE{16};
constexpr uint16_t NATPMP_NOT_AUTHORIZED{2};
constexpr uint16_t NATPMP_NO_RESOURCES{4};

constexpr uint8_t PCP_VERSION{2};
constexpr uint8_t PCP_OP_MAP{0x01};
constexpr uint8_t PCP_RESPONSE{0x80};
constexpr uint8_t PCP_PROTOCOL_TCP{6};
constexpr uint8_t PCP_NOT_AUTHORIZED{2};
constexpr uint8_t PCP_NO_RESOURCES{8};
constexpr uint8_t UNSUPP_VERSION{1};

// Offsets of the PCP MAP datagram.
constexpr size_t PCP_LIFETIME_OFS{4};
constexpr size_t PCP_CLIENT_ADDR_OFS{8};
constexpr size_t PCP_NONCE_OFS{24};
constexpr size_t PCP_PROTOCOL_OFS{36};
constexpr size_t PCP_INTERNAL_PORT_OFS{40};
constexpr size_t PCP_EXTERNAL_PORT_OFS{42};
constexpr size_t PCP_EXTERNAL_ADDR_OFS{44};

const std::map<uint16_t, std::string> NatPmpResultNames{
    {0, "SUCCESS"}, {1, "UNSUPP_VERSION"}, {2, "NOT_AUTHORIZED"},
    {3, "NETWORK_FAILURE"}, {4, "NO_RESOURCES"}, {5, "UNSUPP_OPCODE"},
};
const std::map<uint8_t, std::string> PcpResultNames{
    {0, "SUCCESS"}, {1, "UNSUPP_VERSION"}, {2, "NOT_AUTHORIZED"}, {3, "MALFORMED_REQUEST"},
    {4, "UNSUPP_OPCODE"}, {5, "UNSUPP_OPTION"}, {6, "MALFORMED_OPTION"}, {7, "NETWORK_FAILURE"},
    {8, "NO_RESOURCES"}, {9, "UNSUPP_PROTOCOL"}, {10, "USER_EX_QUOTA"}, {11, "CANNOT_PROVIDE_EXTERNAL"},
    {12, "ADDRESS_MISMATCH"}, {13, "EXCESSIVE_REMOTE_PEER"},
};

// Whether a NOT_AUTHORIZED answer was already reported as a warning.
std::atomic<bool> g_natpmp_warned_not_authorized{false};
std::atomic<bool> g_pcp_warned_not_authorized{false};

template <typename Code>
std::string ResultText(const std::map<Code, std::string>& names, Code code)
{
    const auto it = names.find(code);
    return strprintf("%s (code %d)", it == names.end() ? "(unknown)" : it->second, code);
}

uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void WriteBE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

CNetAddr PcpReadAddress(std::span<const uint8_t, 16> field)
{
    static constexpr uint8_t MAPPED_PREFIX[12]{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(field.begin(), field.begin() + 12, MAPPED_PREFIX)) return CNetAddr{field.subspan<12, 4>()};
    return CNetAddr{field, 0};
}

std::string LastSocketError() { return SocketErrorText(errno); }

struct GatewaySocket {
    std::unique_ptr<Sock> sock;
    CService internal; //!< the socket's local address after connecting
};

// A UDP socket of dest's family, bound to bind when given and connected to
// dest; nothing after a warning when a step fails.
std::optional<GatewaySocket> OpenGatewaySocket(const std::string& protocol, const sockaddr_storage& dest,
                                               size_t dest_len, const sockaddr_storage* bind, size_t bind_len)
{
    GatewaySocket out{g_socket_factory(dest.ss_family, SOCK_DGRAM, IPPROTO_UDP), {}};
    if (!out.sock) {
        LogWarning("%s: Could not create UDP socket: %s\n", protocol, LastSocketError());
        return std::nullopt;
    }
    if (bind && out.sock->BindTo(reinterpret_cast<const sockaddr*>(bind), static_cast<socklen_t>(bind_len)) != 0) {
        LogWarning("%s: Could not bind to address: %s\n", protocol, LastSocketError());
        return std::nullopt;
    }
    if (out.sock->ConnectTo(reinterpret_cast<const sockaddr*>(&dest), static_cast<socklen_t>(dest_len)) != 0) {
        LogWarning("%s: Could not connect to gateway: %s\n", protocol, LastSocketError());
        return std::nullopt;
    }
    sockaddr_storage local{};
    socklen_t local_len{sizeof(local)};
    if (out.sock->LocalName(reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
        LogWarning("%s: Could not get sock name: %s\n", protocol, LastSocketError());
        return std::nullopt;
    }
    if (!out.internal.FromSockAddr(reinterpret_cast<sockaddr*>(&local), local_len)) return std::nullopt;
    return out;
}

} // namespace

std::string MappingResult::Format() const
{
    return strprintf("%s:%s -> %s (for %ds)", version == 0 ? "natpmp" : "pcp", external.FormatAddrPort(),
                     internal.FormatAddrPort(), lifetime);
}

std::string NatPmpResultText(uint16_t code) { return ResultText(NatPmpResultNames, code); }
std::string PcpResultText(uint8_t code) { return ResultText(PcpResultNames, code); }

bool PcpWriteAddress(std::span<uint8_t, 16> field, const CNetAddr& addr)
{
    if (addr.IsIPv4()) {
        std::fill(field.begin(), field.begin() + 10, 0);
        field[10] = field[11] = 0xff;
        std::copy(addr.Bytes().begin(), addr.Bytes().end(), field.begin() + 12);
        return true;
    }
    if (addr.IsIPv6()) {
        std::copy(addr.Bytes().begin(), addr.Bytes().end(), field.begin());
        return true;
    }
    return false;
}

std::optional<std::vector<uint8_t>> PCPSendRecv(const Sock& sock, const std::string& protocol,
                                                std::span<const uint8_t> request, int tries,
                                                std::chrono::milliseconds timeout,
                                                const std::function<bool(std::span<const uint8_t>)>& check,
                                                CThreadInterrupt& interrupt)
{
    using Clock = std::chrono::steady_clock;
    std::vector<uint8_t> buffer(MAPPING_RESPONSE_BUFFER);
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (attempt > 0) LogDebug(QDLog::NET, "%s: Retrying (%d)\n", protocol, attempt);
        if (sock.Send(request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
            LogDebug(QDLog::NET, "%s: Could not send request: %s\n", protocol, LastSocketError());
            return std::nullopt;
        }
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (interrupt.Interrupted()) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            Sock::Event ready{0};
            if (!sock.WaitFor(std::max(left, std::chrono::milliseconds{0}), Sock::EV_RECV, &ready)) {
                LogWarning("%s: Could not wait on socket: %s\n", protocol, LastSocketError());
                return std::nullopt;
            }
            if (!(ready & Sock::EV_RECV)) {
                LogDebug(QDLog::NET, "%s: Timeout\n", protocol);
                break;
            }
            const ssize_t received = sock.Recv(buffer.data(), buffer.size(), 0);
            if (received < 0) {
                LogDebug(QDLog::NET, "%s: Could not receive response: %s\n", protocol, LastSocketError());
                return std::nullopt;
            }
            const std::span<const uint8_t> answer{buffer.data(), static_cast<size_t>(received)};
            LogDebug(QDLog::NET, "%s: Received response of %d bytes: %s\n", protocol, received, BytesToHex(answer));
            if (check(answer)) return std::vector<uint8_t>(answer.begin(), answer.end());
        }
    }
    LogDebug(QDLog::NET, "%s: Giving up after %d tries\n", protocol, tries);
    return std::nullopt;
}

MappingOutcome NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                    CThreadInterrupt& interrupt, int tries, std::chrono::milliseconds timeout)
{
    LogDebug(QDLog::NET, "natpmp: Requesting port mapping port %d from gateway %s\n", port, gateway.FormatAddr());
    sockaddr_storage dest{};
    size_t dest_len{sizeof(dest)};
    if (!CService{gateway, GATEWAY_MAPPING_PORT}.ToSockAddr(reinterpret_cast<sockaddr*>(&dest), dest_len) ||
        dest.ss_family != AF_INET) {
        return MappingError::NetworkError;
    }
    auto gateway_socket = OpenGatewaySocket("natpmp", dest, dest_len, nullptr, 0);
    if (!gateway_socket) return MappingError::NetworkError;
    const auto& [sock, internal] = *gateway_socket;

    const std::vector<uint8_t> external_request{NATPMP_VERSION, NATPMP_OP_GETEXTERNAL};
    const auto external_reply = PCPSendRecv(*sock, "natpmp", external_request, tries, timeout,
        [](std::span<const uint8_t> r) {
            if (r.size() < NATPMP_GETEXTERNAL_RESPONSE_SIZE) {
                LogWarning("natpmp: Response too small\n");
                return false;
            }
            if (r[0] != NATPMP_VERSION || r[1] != (NATPMP_RESPONSE | NATPMP_OP_GETEXTERNAL)) {
                LogWarning("natpmp: Response to wrong command\n");
                return false;
            }
            return true;
        }, interrupt);
    if (!external_reply) return MappingError::NetworkError;
    if (const uint16_t code = ReadBE16(external_reply->data() + 2); code != 0) {
        LogWarning("natpmp: Getting external address failed with result %s\n", NatPmpResultText(code));
        return MappingError::ProtocolError;
    }
    const CNetAddr external_addr{std::span<const uint8_t, 4>{external_reply->data() + 8, 4}};

    std::vector<uint8_t> map_request(NATPMP_MAP_REQUEST_SIZE, 0);
    map_request[0] = NATPMP_VERSION;
    map_request[1] = NATPMP_OP_MAP_TCP;
    WriteBE16(map_request.data() + 4, port);
    WriteBE16(map_request.data() + 6, port);
    WriteBE32(map_request.data() + 8, lifetime);
    const auto map_reply = PCPSendRecv(*sock, "natpmp", map_request, tries, timeout,
        [port](std::span<const uint8_t> r) {
            if (r.size() < NATPMP_MAP_RESPONSE_SIZE) {
                LogWarning("natpmp: Response too small\n");
                return false;
            }
            if (r[0] != NATPMP_VERSION || r[1] != (NATPMP_RESPONSE | NATPMP_OP_MAP_TCP)) {
                LogWarning("natpmp: Response to wrong command\n");
                return false;
            }
            if (ReadBE16(r.data() + 8) != port) {
                LogWarning("natpmp: Response port doesn't match request\n");
                return false;
            }
            return true;
        }, interrupt);
    if (!map_reply) return MappingError::NetworkError;
    if (const uint16_t code = ReadBE16(map_reply->data() + 2); code != 0) {
        if (code == NATPMP_NOT_AUTHORIZED && g_natpmp_warned_not_authorized.exchange(true)) {
            LogDebug(QDLog::NET, "natpmp: Port mapping failed with result %s\n", NatPmpResultText(code));
        } else {
            LogWarning("natpmp: Port mapping failed with result %s\n", NatPmpResultText(code));
        }
        return code == NATPMP_NO_RESOURCES ? MappingError::NoResources : MappingError::ProtocolError;
    }
    return MappingResult{NATPMP_VERSION, CService{internal, port},
                         CService{external_addr, ReadBE16(map_reply->data() + 10)}, ReadBE32(map_reply->data() + 12)};
}

MappingOutcome PCPRequestPortMap(const MappingNonce& nonce, const CNetAddr& gateway, const CNetAddr& bind,
                                 uint16_t port, uint32_t lifetime, CThreadInterrupt& interrupt, int tries,
                                 std::chrono::milliseconds timeout)
{
    LogDebug(QDLog::NET, "pcp: Requesting port mapping for addr %s port %d from gateway %s\n", bind.FormatAddr(), port,
             gateway.FormatAddr());
    sockaddr_storage dest{}, bind_addr{};
    size_t dest_len{sizeof(dest)}, bind_len{sizeof(bind_addr)};
    if (!CService{gateway, GATEWAY_MAPPING_PORT}.ToSockAddr(reinterpret_cast<sockaddr*>(&dest), dest_len) ||
        !CService{bind, 0}.ToSockAddr(reinterpret_cast<sockaddr*>(&bind_addr), bind_len) ||
        dest.ss_family != bind_addr.ss_family) {
        return MappingError::NetworkError;
    }
    auto gateway_socket = OpenGatewaySocket("pcp", dest, dest_len, &bind_addr, bind_len);
    if (!gateway_socket) return MappingError::NetworkError;
    const auto& [sock, internal] = *gateway_socket;
    LogDebug(QDLog::NET, "pcp: Internal address after connect: %s\n", internal.FormatAddr());

    std::vector<uint8_t> request(PCP_MAP_SIZE, 0);
    request[0] = PCP_VERSION;
    request[1] = PCP_OP_MAP;
    WriteBE32(request.data() + PCP_LIFETIME_OFS, lifetime);
    if (!PcpWriteAddress(std::span<uint8_t, 16>{request.data() + PCP_CLIENT_ADDR_OFS, 16}, internal)) {
        return MappingError::NetworkError;
    }
    std::copy(nonce.begin(), nonce.end(), request.begin() + PCP_NONCE_OFS);
    request[PCP_PROTOCOL_OFS] = PCP_PROTOCOL_TCP;
    WriteBE16(request.data() + PCP_INTERNAL_PORT_OFS, port);
    WriteBE16(request.data() + PCP_EXTERNAL_PORT_OFS, port);
    if (!PcpWriteAddress(std::span<uint8_t, 16>{request.data() + PCP_EXTERNAL_ADDR_OFS, 16}, bind)) {
        return MappingError::NetworkError;
    }

    bool unsupported_version{false};
    const auto reply = PCPSendRecv(*sock, "pcp", request, tries, timeout,
        [&](std::span<const uint8_t> r) {
            if (r.size() == 8 && r[0] == NATPMP_VERSION && r[3] == UNSUPP_VERSION) {
                unsupported_version = true;
                return true;
            }
            if (r.size() < PCP_MAP_SIZE) {
                LogWarning("pcp: Response too small\n");
                return false;
            }
            if (r[0] != PCP_VERSION || r[1] != (PCP_RESPONSE | PCP_OP_MAP)) {
                LogWarning("pcp: Response to wrong command\n");
                return false;
            }
            if (!std::equal(nonce.begin(), nonce.end(), r.begin() + PCP_NONCE_OFS)) {
                LogWarning("pcp: Mapping nonce mismatch\n");
                return false;
            }
            if (r[PCP_PROTOCOL_OFS] != PCP_PROTOCOL_TCP || ReadBE16(r.data() + PCP_INTERNAL_PORT_OFS) != port) {
                LogWarning("pcp: Response protocol or port doesn't match request\n");
                return false;
            }
            return true;
        }, interrupt);
    if (!reply) return MappingError::NetworkError;
    if (unsupported_version) return MappingError::UnsupportedVersion;
    if (const uint8_t code = (*reply)[3]; code != 0) {
        if (code == PCP_NOT_AUTHORIZED && g_pcp_warned_not_authorized.exchange(true)) {
            LogDebug(QDLog::NET, "pcp: Mapping failed with result %s\n", PcpResultText(code));
        } else {
            LogWarning("pcp: Mapping failed with result %s\n", PcpResultText(code));
        }
        return code == PCP_NO_RESOURCES ? MappingError::NoResources : MappingError::ProtocolError;
    }
    const CNetAddr external_addr = PcpReadAddress(std::span<const uint8_t, 16>{reply->data() + PCP_EXTERNAL_ADDR_OFS, 16});
    return MappingResult{PCP_VERSION, CService{internal, port},
                         CService{external_addr, ReadBE16(reply->data() + PCP_EXTERNAL_PORT_OFS)},
                         ReadBE32(reply->data() + PCP_LIFETIME_OFS)};
}
