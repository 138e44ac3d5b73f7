// Raw bytes from HTTP clients into the node's running HTTP server, with
// JSON-RPC (cookie authentication, as the node sets it up) and REST behind
// it, over loopback sockets. The input drives up to three connections:
// pieces of requests, pipelined or split anywhere, reads, half closes and
// early closes. "{auth}" in a piece stands for the cookie's credentials.
// After each input a correct request on a connection of the body's own must
// still be answered.
#include <test/fuzz/fuzz.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <httprpc.h>
#include <httpserver.h>
#include <rest.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/args_test_util.h>
#include <test/util/raw_http_client.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <any>
#include <array>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <poll.h>

namespace {

const std::array<const char*, 3> OPTIONS{"-datadir", "-rpcport", "-rpcthreads"};

void ForceOption(const std::string& name, const std::string& value)
{
    g_option_store.WithLayersLocked(
        [&](common::SettingsLayers& layers) { layers.forced[SettingKey(name)] = common::SettingsValue{value}; });
}

/** The server, started on first use and kept until StopNodeBodies. */
struct HttpServerFixture {
    HttpServerFixture()
    {
        // As the node's start-up does: replies to clients that reset are not a signal.
        std::signal(SIGPIPE, SIG_IGN);
        if (InWarmup()) EndWarmup();
        fs::create_directories(dir.path() / CurrentBaseChainParams().dataDir);
        port = FreeLoopbackPort();
        ForceOption("-datadir", fs::PathToUtf8(dir.path()));
        ForceOption("-rpcport", std::to_string(port));
        ForceOption("-rpcthreads", "2");
        g_option_store.ForgetCachedPaths();
        FUZZ_CHECK(InitHTTPServer(interrupt));
        FUZZ_CHECK(StartHTTPRPC(std::any{}));
        StartREST(std::any{});
        StartHTTPServer();
        std::ifstream cookie{CookieFilePath(), std::ios::binary};
        std::stringstream text;
        text << cookie.rdbuf();
        authorization = "Basic " + Base64Encode(text.str());
        FUZZ_CHECK(text.str().size() > COOKIEAUTH_USER.size());
    }
    ~HttpServerFixture()
    {
        probe.reset();
        InterruptHTTPServer();
        InterruptHTTPRPC();
        InterruptREST();
        StopREST();
        StopHTTPRPC();
        StopHTTPServer();
        DeleteAuthCookie();
        g_option_store.WithLayersLocked([](common::SettingsLayers& layers) {
            for (const char* name : OPTIONS) layers.forced.erase(SettingKey(name));
        });
        g_option_store.ForgetCachedPaths();
    }

    /** A correct call on the kept connection, reopened when the server closed it. */
    int Probe()
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!probe) probe = std::make_unique<RawClient>(port);
            const auto reply{probe->Request("POST", "/", R"({"method":"uptime"})",
                                            "Authorization: " + authorization + "\r\n")};
            if (reply.status != 0) return reply.status;
            probe.reset();
        }
        return 0;
    }

    ScratchDirectory dir{"fuzz_rawhttp"};
    util::SignalInterrupt interrupt;
    uint16_t port{0};
    std::string authorization;
    std::unique_ptr<RawClient> probe;
};

std::unique_ptr<HttpServerFixture> g_fixture;

/** One client connection of the input: non-blocking, reset rather than left
 *  in TIME_WAIT when closed, so that inputs never run out of ports. */
class Connection
{
public:
    explicit Connection(uint16_t port) : m_client{port}
    {
        const linger reset{1, 0};
        setsockopt(Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        fcntl(Fd(), F_SETFL, fcntl(Fd(), F_GETFL) | O_NONBLOCK);
    }
    int Fd() { return m_client.Fd(); }
    void Send(const std::string& bytes)
    {
        if (!m_write_closed) m_client.Send(bytes); // a full buffer drops the rest
    }
    /** Reads what the server sent, waiting up to wait_ms for it. */
    void Drain(int wait_ms)
    {
        pollfd pfd{Fd(), POLLIN, 0};
        char buf[4096];
        while (poll(&pfd, 1, wait_ms) > 0 && recv(Fd(), buf, sizeof(buf), 0) > 0) wait_ms = 0;
    }
    void CloseWrite()
    {
        shutdown(Fd(), SHUT_WR);
        m_write_closed = true;
    }

private:
    RawClient m_client;
    bool m_write_closed{false};
};

std::string WithCredentials(std::string piece, const std::string& authorization)
{
    for (size_t pos; (pos = piece.find("{auth}")) != std::string::npos;) piece.replace(pos, 6, authorization);
    return piece;
}

} // namespace

bool fuzz::RawHttp(Input data)
{
    if (data.size() > 20'000) return false;
    if (!g_fixture) {
        g_fixture = std::make_unique<HttpServerFixture>();
        // Before the globals it uses are destroyed at exit.
        std::atexit([] { g_fixture.reset(); });
    }
    HttpServerFixture& f{*g_fixture};

    std::array<std::unique_ptr<Connection>, 3> conns;
    size_t sent{0};
    // A burst of new connections overflows the listening queue, and each
    // connection refused then costs a second of retries; a few show the same.
    int opened{0};
    while (!data.empty()) {
        const uint8_t op{data[0]};
        data = data.subspan(1);
        auto& conn{conns[(op >> 6) % conns.size()]};
        const uint8_t kind{static_cast<uint8_t>(op & 0x3f)};
        if (kind < 48) {
            // A piece of 1 to 256 bytes, its length first.
            const size_t length{data.empty() ? 0 : std::min<size_t>(1 + data[0], data.size() - 1)};
            if (!data.empty()) data = data.subspan(1);
            const std::string piece{reinterpret_cast<const char*>(data.data()), length};
            data = data.subspan(length);
            if (!conn && opened < 8) {
                conn = std::make_unique<Connection>(f.port);
                ++opened;
            }
            if (conn) conn->Send(WithCredentials(piece, f.authorization));
            sent += length;
        } else if (!conn) {
            continue;
        } else if (kind < 56) {
            conn->Drain((kind - 48) >> 2); // no wait or a millisecond: longer waits only slow inputs
        } else if (kind < 60) {
            conn->CloseWrite();
        } else {
            conn.reset();
        }
    }
    for (auto& conn : conns) conn.reset();
    FUZZ_CHECK(f.Probe() == 200);
    return sent > 0;
}

void fuzz::StopRawHttpServer() { g_fixture.reset(); }

QUENDAL_FUZZ_ENTRY(fuzz::RawHttp)
