#ifndef QUENDAL_TEST_UTIL_LOOPBACK_SERVER_H
#define QUENDAL_TEST_UTIL_LOOPBACK_SERVER_H

#include <test/util/raw_http_client.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A listening TCP socket on a free port of 127.0.0.1; sets port.
inline int ListenOnFreeLoopbackPort(uint16_t& port, int backlog)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on{1};
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    for (;;) {
        port = FreeLoopbackPort();
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0) break;
    }
    listen(fd, backlog);
    return fd;
}

/** A blocking client socket to 127.0.0.1:port without Nagle delay, or -1.
 *  A receive buffer size is set before the connection, since the window is
 *  agreed then. */
inline int ConnectLoopback(uint16_t port, std::optional<int> rcvbuf = std::nullopt)
{
    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*rcvbuf, sizeof(*rcvbuf));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    const int on{1};
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

// A raw TCP listener on 127.0.0.1 that hands its first accepted connection,
// as a blocking descriptor, to a handler on a thread of its own. Destruction
// waits for the handler.
class LoopbackServer
{
public:
    using Handler = std::function<void(int fd)>;

    explicit LoopbackServer(Handler handler)
    {
        m_listen = ListenOnFreeLoopbackPort(port, 4);
        m_thread = std::thread{[this, handler = std::move(handler)] {
            // A connection already queued when the server is destroyed is still served.
            for (int waited = 0;; waited += 20) {
                pollfd p{m_listen, POLLIN, 0};
                if (poll(&p, 1, 20) == 1) break;
                if (m_stopping || waited > 30000) return;
            }
            const int fd{accept(m_listen, nullptr, nullptr)};
            if (fd < 0) return;
            // Frames go out in several writes; no Nagle delay between them.
            const int nodelay{1};
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
            handler(fd);
            close(fd);
        }};
    }
    ~LoopbackServer()
    {
        m_stopping = true;
        m_thread.join();
        close(m_listen);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port{0};

    // Reads exactly n bytes (fewer when the peer closes or 10 s pass).
    static std::vector<uint8_t> ReadExactly(int fd, size_t n)
    {
        std::vector<uint8_t> out(n);
        size_t got{0};
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            const ssize_t r{recv(fd, out.data() + got, n - got, 0)};
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    static void WriteAll(int fd, const std::vector<uint8_t>& bytes)
    {
        size_t sent{0};
        while (sent < bytes.size()) {
            const ssize_t r{send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL)};
            if (r <= 0) return;
            sent += static_cast<size_t>(r);
        }
    }
    // Waits until the peer closes (or 30 s pass), reading and dropping bytes.
    static void DrainUntilClosed(int fd)
    {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) return;
            char buf[256];
            if (recv(fd, buf, sizeof(buf), 0) <= 0) return;
        }
    }

private:
    int m_listen{-1};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

#endif // QUENDAL_TEST_UTIL_LOOPBACK_SERVER_H
