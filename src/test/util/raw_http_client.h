#ifndef QUENDAL_TEST_UTIL_RAW_HTTP_CLIENT_H
#define QUENDAL_TEST_UTIL_RAW_HTTP_CLIENT_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// A loopback port that was free a moment ago. It is drawn below the
// kernel's ephemeral range (32768 and up), so that the outgoing connections
// of tests running beside this one cannot take it before the server binds,
// and above the functional tests' ports (below 20000).
inline uint16_t FreeLoopbackPort()
{
    static std::minstd_rand draw{static_cast<std::minstd_rand::result_type>(getpid()) * 7919u +
                                 static_cast<std::minstd_rand::result_type>(time(nullptr))};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port{static_cast<uint16_t>(20000 + draw() % 12000)};
        const int fd{socket(AF_INET, SOCK_STREAM, 0)};
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        const bool free{bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0};
        close(fd);
        if (free) return port;
    }
    std::abort();
}

// A raw HTTP client on one TCP connection, written by hand so that the
// tests control every byte the server sees.
class RawClient
{
public:
    RawClient(uint16_t port, const char* local_ip = nullptr, const char* server_ip = "127.0.0.1")
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        const timeval timeout{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        if (local_ip) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, local_ip, &local.sin_addr);
            bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        }
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        inet_pton(AF_INET, server_ip, &sin.sin_addr);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_connected; }
    int Fd() const { return m_fd; }
    void Close()
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    bool Send(const std::string& data)
    {
        size_t sent{0};
        while (sent < data.size()) {
            const ssize_t n{send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL)};
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }

    struct Reply {
        int status{0}; // 0: the connection closed without a reply
        std::string headers;
        std::string body;
    };

    // Reads one reply; its body is framed by Content-Length.
    Reply Read(bool head = false)
    {
        Reply reply;
        size_t header_end;
        while ((header_end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return reply;
        }
        reply.headers = m_buffer.substr(0, header_end + 2);
        m_buffer.erase(0, header_end + 4);
        reply.status = std::atoi(reply.headers.substr(std::min<size_t>(9, reply.headers.size())).c_str());
        size_t length{0};
        if (head) return reply; // the length describes a body that is not sent
        if (const auto pos{reply.headers.find("Content-Length: ")}; pos != std::string::npos) {
            length = std::stoul(reply.headers.substr(pos + 16));
        }
        while (m_buffer.size() < length) {
            if (!Fill()) break;
        }
        reply.body = m_buffer.substr(0, length);
        m_buffer.erase(0, std::min(length, m_buffer.size()));
        return reply;
    }

    // headers: further header lines, each ending in CR LF.
    Reply Request(const std::string& method, const std::string& uri, const std::string& body = {},
                  const std::string& headers = {})
    {
        Send(method + " " + uri + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return Read(method == "HEAD");
    }

private:
    bool Fill()
    {
        char buf[65536];
        const ssize_t n{recv(m_fd, buf, sizeof(buf), 0)};
        if (n <= 0) return false;
        m_buffer.append(buf, size_t(n));
        return true;
    }

    int m_fd{-1};
    bool m_connected{false};
    std::string m_buffer;
};

inline bool HasHeader(const RawClient::Reply& reply, const std::string& line)
{
    return reply.headers.find(line + "\r\n") != std::string::npos;
}


#endif // QUENDAL_TEST_UTIL_RAW_HTTP_CLIENT_H
