#ifndef QUENDAL_TEST_UTIL_LINE_SERVER_H
#define QUENDAL_TEST_UTIL_LINE_SERVER_H

#include <test/util/loopback_server.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A TCP listener on 127.0.0.1 that serves every connection it accepts on a
// thread of its own, for fakes of line-based services (a SAM bridge, a Tor
// control port). Destruction stops the waits and joins every thread.
class MultiLoopbackServer
{
public:
    using Handler = std::function<void(int fd)>;

    explicit MultiLoopbackServer(Handler handler) : m_handler{std::move(handler)}
    {
        m_listen = ListenOnFreeLoopbackPort(port, 16);
        m_acceptor = std::thread{[this] { AcceptLoop(); }};
    }
    ~MultiLoopbackServer()
    {
        m_stopping = true;
        m_acceptor.join();
        for (auto& t : m_workers) t.join();
        close(m_listen);
    }
    MultiLoopbackServer(const MultiLoopbackServer&) = delete;
    MultiLoopbackServer& operator=(const MultiLoopbackServer&) = delete;

    //! One line without its '\n' (and a CR before it), or nothing when the
    //! peer closed or the server stops.
    std::optional<std::string> ReadLine(int fd) const
    {
        std::string line;
        while (!m_stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            char c;
            if (recv(fd, &c, 1, 0) != 1) return std::nullopt;
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            line += c;
        }
        return std::nullopt;
    }
    static void Send(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    //! Sends back whatever arrives until the peer closes.
    void Echo(int fd) const
    {
        while (!m_stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            char buf[512];
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return;
            send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
    }

    uint16_t port{0};
    std::atomic<int> connections{0};

private:
    void AcceptLoop()
    {
        while (!m_stopping) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            const int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            ++connections;
            m_workers.emplace_back([this, fd] {
                m_handler(fd);
                close(fd);
            });
        }
    }

    Handler m_handler;
    int m_listen{-1};
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::list<std::thread> m_workers;
};

/** A setting of a fake that the test writes and the fake's threads read. The
 *  socket orders the two, but ThreadSanitizer cannot see that, so it is locked. */
template <typename T>
class FakeSetting
{
public:
    explicit FakeSetting(T value = {}) : m_value{std::move(value)} {}
    FakeSetting& operator=(T value)
    {
        std::lock_guard lock{m_mutex};
        m_value = std::move(value);
        return *this;
    }
    T Get() const
    {
        std::lock_guard lock{m_mutex};
        return m_value;
    }

private:
    mutable std::mutex m_mutex;
    T m_value;
};

#endif // QUENDAL_TEST_UTIL_LINE_SERVER_H
