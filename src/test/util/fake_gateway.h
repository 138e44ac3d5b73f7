#ifndef QUENDAL_TEST_UTIL_FAKE_GATEWAY_H
#define QUENDAL_TEST_UTIL_FAKE_GATEWAY_H

#include <common/pcp.h>
#include <netbase.h>
#include <util/sock.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A PCP / NAT-PMP responder on a UDP port of 127.0.0.1. The clients always
// send to port 5351 of the gateway, so the socket factory is replaced by one
// whose sockets send there to the responder's port instead. The handler
// turns each request into the datagrams to answer (none to stay silent).
class FakeGateway
{
public:
    using Handler = std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>& request)>;

    explicit FakeGateway(Handler handler) : m_handler{std::move(handler)}
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        socklen_t len{sizeof(sin)};
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
        m_old_factory = g_socket_factory;
        g_socket_factory = [this](int family, int type, int protocol) -> std::unique_ptr<Sock> {
            ++sockets_made;
            const int fd = socket(family, type, protocol);
            if (fd < 0) return nullptr;
            return std::make_unique<Redirect>(fd, port);
        };
        m_thread = std::thread{[this] { Serve(); }};
    }
    ~FakeGateway()
    {
        m_stopping = true;
        m_thread.join();
        close(m_fd);
        g_socket_factory = m_old_factory;
    }
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    std::vector<std::vector<uint8_t>> Requests()
    {
        std::lock_guard lock{m_mutex};
        return m_requests;
    }

    uint16_t port{0};
    std::atomic<int> sockets_made{0};

private:
    class Redirect : public Sock
    {
    public:
        Redirect(int fd, uint16_t port) : Sock{fd}, m_port{port} {}
        int ConnectTo(const sockaddr* addr, socklen_t len) const override
        {
            sockaddr_storage copy{};
            std::memcpy(&copy, addr, len);
            if (copy.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&copy)->sin_port = htons(m_port);
            return Sock::ConnectTo(reinterpret_cast<sockaddr*>(&copy), len);
        }

    private:
        uint16_t m_port;
    };

    void Serve()
    {
        while (!m_stopping) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            uint8_t buf[1500];
            sockaddr_storage from{};
            socklen_t from_len{sizeof(from)};
            const ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) continue;
            const std::vector<uint8_t> request(buf, buf + n);
            {
                std::lock_guard lock{m_mutex};
                m_requests.push_back(request);
            }
            for (const auto& reply : m_handler(request)) {
                sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
            }
        }
    }

    Handler m_handler;
    int m_fd{-1};
    SocketFactory m_old_factory;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> m_requests;
    std::thread m_thread;
};

// Answers of a router, built from RFC 6887 and RFC 6886.
namespace fake_gateway {
inline std::vector<uint8_t> PcpMapAnswer(const std::vector<uint8_t>& request, uint8_t result, uint32_t lifetime,
                                         const std::array<uint8_t, 4>& external_ipv4, uint16_t external_port)
{
    std::vector<uint8_t> r(60, 0);
    r[0] = 2;
    r[1] = 0x81;
    r[3] = result;
    r[4] = static_cast<uint8_t>(lifetime >> 24);
    r[5] = static_cast<uint8_t>(lifetime >> 16);
    r[6] = static_cast<uint8_t>(lifetime >> 8);
    r[7] = static_cast<uint8_t>(lifetime);
    std::copy(request.begin() + 24, request.begin() + 44, r.begin() + 24); // nonce, protocol, internal port
    r[42] = static_cast<uint8_t>(external_port >> 8);
    r[43] = static_cast<uint8_t>(external_port);
    r[54] = r[55] = 0xff;
    std::copy(external_ipv4.begin(), external_ipv4.end(), r.begin() + 56);
    return r;
}

inline std::vector<uint8_t> NatPmpExternalAnswer(uint16_t result, const std::array<uint8_t, 4>& external_ipv4)
{
    std::vector<uint8_t> r(12, 0);
    r[1] = 128;
    r[2] = static_cast<uint8_t>(result >> 8);
    r[3] = static_cast<uint8_t>(result);
    r[7] = 1; // seconds since the router's epoch
    for (size_t i = 0; i < 4; ++i) r[8 + i] = external_ipv4[i];
    return r;
}

inline std::vector<uint8_t> NatPmpMapAnswer(const std::vector<uint8_t>& request, uint16_t result, uint32_t lifetime)
{
    std::vector<uint8_t> r(16, 0);
    r[1] = 130;
    r[2] = static_cast<uint8_t>(result >> 8);
    r[3] = static_cast<uint8_t>(result);
    r[7] = 1;
    for (size_t i = 0; i < 4; ++i) r[8 + i] = request[4 + i]; // internal and external port
    for (size_t i = 0; i < 4; ++i) r[12 + i] = static_cast<uint8_t>(lifetime >> (24 - 8 * i));
    return r;
}

inline const std::vector<uint8_t> PCP_UNSUPPORTED_VERSION{0x00, 0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
} // namespace fake_gateway

#endif // QUENDAL_TEST_UTIL_FAKE_GATEWAY_H
