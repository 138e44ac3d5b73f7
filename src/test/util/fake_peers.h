#ifndef QUENDAL_TEST_UTIL_FAKE_PEERS_H
#define QUENDAL_TEST_UTIL_FAKE_PEERS_H

// Stand-ins for the far side of outbound connections: a loopback listener
// that serves every connection, sockets whose connects all reach it whatever
// address they were asked for, and a SOCKS5 proxy (RFC 1928) that records
// what it is asked to reach.

#include <netaddress.h>
#include <netbase.h>
#include <test/util/loopback_server.h>
#include <util/sock.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

/** Accepts every connection on 127.0.0.1 and runs the handler for each on a
 *  thread of its own (the default holds the connection until the peer or
 *  the server closes). Destruction closes the connections and waits. A
 *  serial server runs the handler on its accept thread and closes each
 *  connection after it, for long runs of short connections. */
class MultiServer
{
public:
    using Handler = std::function<void(int fd, size_t index)>;

    explicit MultiServer(Handler handler = {}, bool serial = false) : m_handler{std::move(handler)}, m_serial{serial}
    {
        m_listen = ListenOnFreeLoopbackPort(port, 64);
        m_thread = std::thread{[this] { AcceptLoop(); }};
    }
    ~MultiServer()
    {
        m_stopping = true;
        m_thread.join();
        {
            std::lock_guard lock{m_mutex};
            for (const int fd : m_fds) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : m_handlers) t.join();
        for (const int fd : m_fds) close(fd);
        close(m_listen);
    }
    MultiServer(const MultiServer&) = delete;
    MultiServer& operator=(const MultiServer&) = delete;

    size_t Accepted() const
    {
        std::lock_guard lock{m_mutex};
        return m_fds.size();
    }

    uint16_t port{0};

private:
    void AcceptLoop()
    {
        while (!m_stopping) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            const int fd{accept(m_listen, nullptr, nullptr)};
            if (fd < 0) continue;
            const int nodelay{1};
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
            if (m_serial) {
                if (m_handler) m_handler(fd, m_served++);
                close(fd);
                continue;
            }
            std::lock_guard lock{m_mutex};
            const size_t index{m_fds.size()};
            m_fds.push_back(fd);
            m_handlers.emplace_back([this, fd, index] {
                if (m_handler) {
                    m_handler(fd, index);
                } else {
                    Hold(fd);
                }
            });
        }
    }
    static void Hold(int fd)
    {
        char buf[256];
        while (recv(fd, buf, sizeof(buf), 0) > 0) {
        }
    }

    Handler m_handler;
    const bool m_serial;
    size_t m_served{0}; // the accept thread's alone
    int m_listen{-1};
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::vector<int> m_fds;              // guarded by m_mutex
    std::vector<std::thread> m_handlers; // guarded by m_mutex
    std::thread m_thread;
};

/** While it lives, every socket the connection layer makes connects to
 *  127.0.0.1:port instead of the address asked for, which is recorded;
 *  loopback destinations (proxies in tests) are reached as asked. */
class RedirectedConnects
{
public:
    explicit RedirectedConnects(uint16_t port) : m_saved{g_socket_factory}, m_port{port}
    {
        g_socket_factory = [this](int family, int type, int protocol) -> std::unique_ptr<Sock> {
            if (family == AF_UNSPEC) return nullptr;
            const int fd{socket(AF_INET, type, protocol)};
            if (fd < 0) return nullptr;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            return std::make_unique<RedirectSock>(fd, *this);
        };
    }
    ~RedirectedConnects() { g_socket_factory = m_saved; }
    RedirectedConnects(const RedirectedConnects&) = delete;
    RedirectedConnects& operator=(const RedirectedConnects&) = delete;

    std::vector<CService> Asked() const
    {
        std::lock_guard lock{m_mutex};
        return m_asked;
    }

private:
    class RedirectSock : public Sock
    {
    public:
        RedirectSock(SOCKET fd, RedirectedConnects& owner) : Sock{fd}, m_owner{owner} {}
        int ConnectTo(const sockaddr* addr, socklen_t len) const override
        {
            CService asked;
            asked.FromSockAddr(addr, len);
            if (asked.IsLoopbackAddr()) return Sock::ConnectTo(addr, len);
            {
                std::lock_guard lock{m_owner.m_mutex};
                m_owner.m_asked.push_back(asked);
            }
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sin.sin_port = htons(m_owner.m_port);
            return Sock::ConnectTo(reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
        }

    private:
        RedirectedConnects& m_owner;
    };

    SocketFactory m_saved;
    uint16_t m_port;
    mutable std::mutex m_mutex;
    std::vector<CService> m_asked; // guarded by m_mutex
};

/** The proxy side of a SOCKS5 greeting (user name and password taken
 *  when offered) up to a connect request to a host name; the requested
 *  "host:port", or nothing when the client broke off or asked for anything
 *  else. GrantSocks5 answers the request. */
inline std::optional<std::string> ReadSocks5Request(int fd)
{
    const auto read{[fd](size_t n) { return LoopbackServer::ReadExactly(fd, n); }};
    const auto head{read(2)};
    if (head.size() != 2 || head[0] != 0x05) return std::nullopt;
    const auto methods{read(head[1])};
    if (methods.size() != head[1]) return std::nullopt;
    const bool user_pass{std::ranges::find(methods, uint8_t{0x02}) != methods.end()};
    LoopbackServer::WriteAll(fd, {0x05, uint8_t(user_pass ? 0x02 : 0x00)});
    if (user_pass) {
        // Version 1, then the user name and the password, each after its length.
        const auto auth{read(2)};
        if (auth.size() != 2 || read(auth[1]).size() != auth[1]) return std::nullopt;
        const auto password_length{read(1)};
        if (password_length.size() != 1 || read(password_length[0]).size() != password_length[0]) return std::nullopt;
        LoopbackServer::WriteAll(fd, {0x01, 0x00});
    }
    const auto request{read(5)};
    if (request.size() != 5 || request[0] != 0x05 || request[1] != 0x01 || request[3] != 0x03) return std::nullopt;
    const auto host{read(request[4] + 2u)};
    if (host.size() != request[4] + 2u) return std::nullopt;
    const uint16_t port{static_cast<uint16_t>(host[host.size() - 2] << 8 | host[host.size() - 1])};
    return std::string(host.begin(), host.end() - 2) + ":" + std::to_string(port);
}

/** Grants a connect request: from here on fd is the destination's end. */
inline void GrantSocks5(int fd) { LoopbackServer::WriteAll(fd, {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}); }

/** A SOCKS5 proxy that grants every connect request and then hands the
 *  connection to the handler as if it were the destination. The requested
 *  "host:port" texts are recorded. */
class FakeSocks5Proxy
{
public:
    using Handler = std::function<void(int fd)>;

    explicit FakeSocks5Proxy(Handler handler = {}, bool serial = false)
        : m_server{[this, handler = std::move(handler)](int fd, size_t) {
              const auto request{ReadSocks5Request(fd)};
              if (!request) return;
              {
                  std::lock_guard lock{m_mutex};
                  m_requests.push_back(*request);
              }
              GrantSocks5(fd);
              if (handler) {
                  handler(fd);
              } else {
                  char buf[256];
                  while (recv(fd, buf, sizeof(buf), 0) > 0) {
                  }
              }
          },
                   serial}
    {
    }

    Proxy AsProxy() const { return Proxy{*ResolveService("127.0.0.1", m_server.port, false), /*stream_isolation=*/false}; }
    std::vector<std::string> Requests() const
    {
        std::lock_guard lock{m_mutex};
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests; // guarded by m_mutex
    MultiServer m_server;                // last: its handlers use the members above
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_FAKE_PEERS_H
