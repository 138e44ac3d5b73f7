#include <httpserver.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <util/signalinterrupt.h>
#include <util/threadpool.h>
#include <test/util/raw_http_client.h>

#include <gtest/gtest.h>

#include <csignal>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
const std::vector<std::string> SERVER_OPTIONS{"-rpcport", "-rpcbind", "-rpcallowip", "-rpcworkqueue", "-rpcthreads",
                                              "-rpcservertimeout"};

std::set<std::string> ThreadNames()
{
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

// The first call of a handler that calls Pass holds its worker until released.
struct HeldFirstCall {
    std::latch entered{1};
    std::promise<void> release;
    std::shared_future<void> gate{release.get_future()};
    std::atomic<int> calls{0};

    void Pass()
    {
        if (calls++ == 0) {
            entered.count_down();
            gate.wait();
        }
    }
};

class HTTPServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // As the node's start does: a reply written to a client that reset its connection fails, not the process.
        std::signal(SIGPIPE, SIG_IGN);
        SelectBaseChainParams(ChainKind::REGTEST);
        m_port = FreeLoopbackPort();
        SetOption("-rpcport", std::to_string(m_port));
        SetOption("-rpcthreads", "2");
    }

    void TearDown() override
    {
        if (m_started) Stop();
        g_option_store.WithLayersLocked([](common::SettingsLayers& layers) {
            for (const auto& name : SERVER_OPTIONS) layers.forced.erase(SettingKey(name));
        });
        for (const auto& [prefix, exact] : m_handlers) UnregisterHTTPHandler(prefix, exact);
        SetHTTPConnectionLimit(DEFAULT_HTTP_CONNECTION_LIMIT);
    }

    void SetOption(const std::string& name, const std::string& value) { g_option_store.OverrideOption(name, value); }

    void Handle(const std::string& prefix, bool exact, HTTPRequestHandler handler, HTTPUrgentTest urgent = {})
    {
        RegisterHTTPHandler(prefix, exact, handler, urgent);
        m_handlers.emplace_back(prefix, exact);
    }

    void Start()
    {
        ASSERT_TRUE(InitHTTPServer(m_interrupt));
        StartHTTPServer();
        m_started = true;
    }

    void Stop()
    {
        InterruptHTTPServer();
        StopHTTPServer();
        m_started = false;
    }

    util::SignalInterrupt m_interrupt;
    uint16_t m_port{0};
    bool m_started{false};
    std::vector<std::pair<std::string, bool>> m_handlers;
};
} // namespace

TEST_F(HTTPServerTest, RoutesByPrefixAndRefusesUnknownMethodsAndPaths)
{
    Handle("/", true, [](HTTPRequest* req, const std::string& path) {
        req->WriteReply(200, "root:" + path);
        return true;
    });
    Handle("/wallet/", false, [](HTTPRequest* req, const std::string& path) {
        req->AddReplyHeader("X-Twice", "1");
        req->AddReplyHeader("X-Twice", "2");
        const std::string body{req->TakeBody()};
        req->WriteReply(200, "wallet:" + path + ":" + body + ":" + req->TakeBody());
        return true;
    });
    Start();
    RawClient client{m_port};
    ASSERT_TRUE(client.Connected());
    // One kept-alive connection carries every case.
    const auto root{client.Request("GET", "/")};
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, "root:");
    const auto wallet{client.Request("POST", "/wallet/w1", "data")};
    EXPECT_EQ(wallet.status, 200);
    EXPECT_EQ(wallet.body, "wallet:w1:data:");
    EXPECT_TRUE(HasHeader(wallet, "X-Twice: 1"));
    EXPECT_TRUE(HasHeader(wallet, "X-Twice: 2"));
    EXPECT_FALSE(HasHeader(wallet, "Connection: close"));
    const auto missing{client.Request("GET", "/x")};
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    const auto deleted{client.Request("DELETE", "/")};
    EXPECT_EQ(deleted.status, 405);
    EXPECT_EQ(deleted.body, "");

    // A worker names itself when it starts, which a busy machine may delay.
    auto names{ThreadNames()};
    for (int i = 0; i < 200 && !(names.contains("http_pool_0") && names.contains("http_pool_1")); ++i) {
        std::this_thread::sleep_for(10ms);
        names = ThreadNames();
    }
    EXPECT_TRUE(names.contains("http"));
    EXPECT_TRUE(names.contains("http_pool_0"));
    EXPECT_TRUE(names.contains("http_pool_1"));
}

TEST_F(HTTPServerTest, RequestAccessors)
{
    Handle("/q", false, [](HTTPRequest* req, const std::string&) {
        std::string out;
        try {
            const auto count{req->FindQueryValue("count")};
            out = count ? *count : "none";
        } catch (const std::runtime_error& e) {
            out = e.what();
        }
        const auto [present, agent]{req->FindHeader("x-AGENT")};
        out += present ? "|" + agent : "|absent";
        out += "|" + std::string{RequestMethodString(req->RequestMethod())};
        bool port{false};
        try {
            port = req->FindQueryValue("port").has_value();
        } catch (const std::runtime_error&) {
        }
        out += "|" + (port ? req->PeerService().FormatAddrPort() : req->PeerService().FormatAddr());
        req->WriteReply(200, out);
        return true;
    });
    Start();
    RawClient client{m_port};
    sockaddr_in local{};
    socklen_t local_len{sizeof(local)};
    ASSERT_EQ(getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&local), &local_len), 0);
    client.Send("GET /q/headers/abc.json?count=5&count=7&port=1 HTTP/1.1\r\nX-Agent: me\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(client.Read().body, "5|me|GET|127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    EXPECT_EQ(client.Request("PUT", "/q").body, "none|absent|PUT|127.0.0.1");
    const auto head{client.Request("HEAD", "/q")};
    EXPECT_EQ(head.status, 200) << head.headers;
    EXPECT_EQ(client.Request("GET", "/q?a=%zz[").body,
              "URI parsing failed, it likely contained RFC 3986 invalid characters|absent|GET|127.0.0.1");
}

TEST_F(HTTPServerTest, ThrowingAndSilentHandlersStillAnswer)
{
    Handle("/throw", true, [](HTTPRequest*, const std::string&) -> bool { throw std::runtime_error("handler failed"); });
    Handle("/silent", true, [](HTTPRequest*, const std::string&) { return false; });
    Start();
    {
        RawClient client{m_port};
        const auto reply{client.Request("GET", "/throw")};
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, "handler failed");
        EXPECT_TRUE(HasHeader(reply, "Connection: close"));
    }
    RawClient client{m_port};
    const auto reply{client.Request("GET", "/silent")};
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Unhandled request");
}

TEST_F(HTTPServerTest, FullWorkQueueAnswers503)
{
    SetOption("-rpcworkqueue", "1");
    SetOption("-rpcthreads", "1");
    HeldFirstCall held;
    Handle("/hold", true, [&](HTTPRequest* req, const std::string&) {
        held.Pass();
        req->WriteReply(200, "done");
        return true;
    });
    Start();
    RawClient busy{m_port}, queued{m_port}, refused{m_port};
    busy.Send("GET /hold HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    held.entered.wait(); // the only worker is held
    queued.Send("GET /hold HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    std::this_thread::sleep_for(200ms); // let the event thread queue it
    const auto reply{refused.Request("GET", "/hold")};
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "Work queue depth exceeded");
    held.release.set_value();
    EXPECT_EQ(busy.Read().body, "done");
    EXPECT_EQ(queued.Read().body, "done");
}

// Requests that run again passed the depth when they came: queued behind a
// busy worker they leave the queue's depth to new requests, and beyond it a
// new request is still refused.
TEST_F(HTTPServerTest, RequestsRunningAgainLeaveTheWorkQueueToNewOnes)
{
    SetOption("-rpcworkqueue", "1");
    SetOption("-rpcthreads", "1");
    HeldFirstCall held;
    Handle("/hold", true, [&](HTTPRequest* req, const std::string&) {
        held.Pass();
        req->WriteReply(200, "done");
        return true;
    });
    Handle("/later", true, [](HTTPRequest* req, const std::string&) {
        if (req->RanAgain()) {
            req->WriteReply(200, "ran again");
            return true;
        }
        req->RunAgainAfter(200ms);
        return false;
    });
    Start();
    std::vector<std::unique_ptr<RawClient>> later;
    for (int i = 0; i < 3; ++i) {
        later.push_back(std::make_unique<RawClient>(m_port));
        later.back()->Send("GET /later HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        std::this_thread::sleep_for(20ms); // put back, not yet due
    }
    RawClient busy{m_port}, queued{m_port}, refused{m_port};
    busy.Send("GET /hold HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    held.entered.wait(); // the only worker is held
    std::this_thread::sleep_for(400ms); // the three are due and queued behind it
    queued.Send("GET /hold HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    std::this_thread::sleep_for(200ms); // let the event thread queue it
    const auto reply{refused.Request("GET", "/hold")};
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "Work queue depth exceeded");
    held.release.set_value();
    EXPECT_EQ(busy.Read().body, "done");
    EXPECT_EQ(queued.Read().body, "done");
    for (const auto& client : later) EXPECT_EQ(client->Read().body, "ran again");
}

TEST_F(HTTPServerTest, AnUrgentRequestPassesAFullWorkQueue)
{
    SetOption("-rpcworkqueue", "1");
    SetOption("-rpcthreads", "1");
    HeldFirstCall held;
    Handle("/hold", true, [&](HTTPRequest* req, const std::string&) {
        const std::string body{req->TakeBody()};
        held.Pass();
        req->WriteReply(200, body.substr(0, 6));
        return true;
    }, [](std::string_view body) { return body.starts_with("urgent"); });
    Start();
    RawClient busy{m_port}, queued{m_port};
    busy.Send("POST /hold HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    held.entered.wait(); // the only worker is held
    queued.Send("POST /hold HTTP/1.1\r\nContent-Length: 6\r\n\r\nqueued");
    std::this_thread::sleep_for(200ms); // let the event thread queue it
    // The urgent worker reads the whole body; one too long is not looked at.
    const std::string long_urgent{"urgent" + std::string(MAX_URGENT_BODY_SIZE, ' ')};
    const struct {
        std::string body;
        int status;
    } cases[]{{"urgent", 200}, {"urgent please", 200}, {"ordinary", 503}, {long_urgent, 503}};
    for (const auto& c : cases) {
        RawClient client{m_port};
        const auto reply{client.Request("POST", "/hold", c.body)};
        EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 20);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, "urgent");
        }
    }
    held.release.set_value();
    EXPECT_EQ(busy.Read().body, "");
    EXPECT_EQ(queued.Read().body, "queued");
}

TEST_F(HTTPServerTest, OversizedRequestsAreRefusedAndTheNextClientServed)
{
    Handle("/", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, std::to_string(req->TakeBody().size()));
        return true;
    });
    Start();
    {
        RawClient client{m_port};
        client.Send("GET / HTTP/1.1\r\nX-Big: " + std::string(MAX_HEADERS_SIZE, 'a') + "\r\nContent-Length: 0\r\n\r\n");
        const auto reply{client.Read()};
        EXPECT_NE(reply.status, 200); // refused, by status or by closing
    }
    {
        RawClient client{m_port};
        client.Send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_SIZE + 1) + "\r\n\r\n");
        const auto reply{client.Read()};
        EXPECT_NE(reply.status, 200);
    }
    RawClient next{m_port};
    const std::string body(1'000'000, 'b');
    const auto reply{next.Request("POST", "/", body)};
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "1000000");
}

TEST_F(HTTPServerTest, InterruptRefusesNewRequestsAndClosesRepliesInFlight)
{
    std::latch entered{1};
    std::promise<void> release;
    std::shared_future<void> gate{release.get_future()};
    Handle("/slow", true, [&, gate](HTTPRequest* req, const std::string&) {
        entered.count_down();
        gate.wait();
        req->WriteReply(200, "late");
        return true;
    });
    Handle("/", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, "ok");
        return true;
    });
    Start();
    RawClient kept{m_port}, slow{m_port};
    EXPECT_EQ(kept.Request("GET", "/").status, 200);
    slow.Send("GET /slow HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    entered.wait();
    m_interrupt.SignalShutdownRequest();
    InterruptHTTPServer();
    EXPECT_EQ(kept.Request("GET", "/").status, 503);
    release.set_value();
    const auto late{slow.Read()};
    EXPECT_EQ(late.body, "late");
    EXPECT_TRUE(HasHeader(late, "Connection: close"));
    kept.Close();
    Stop();
}

TEST_F(HTTPServerTest, StopWaitsForAnUnfinishedRequestUntilItsClientCloses)
{
    // A reply far larger than the socket buffers stays unfinished while
    // the client reads nothing.
    Handle("/big", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, std::string(64 << 20, 'x'));
        return true;
    });
    Start();
    auto client{std::make_unique<RawClient>(m_port)};
    client->Send("GET /big HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    std::this_thread::sleep_for(300ms);
    InterruptHTTPServer();
    auto stopped{std::async(std::launch::async, [] { StopHTTPServer(); })};
    EXPECT_EQ(stopped.wait_for(500ms), std::future_status::timeout);
    client.reset();
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    m_started = false;
    EXPECT_EQ(HTTPEventBase(), nullptr);
}

// A request put back to run later holds up none put back after it that is
// due sooner, and one whose client is gone goes at once, with what its
// handler kept for it.
TEST_F(HTTPServerTest, RequestsPutBackRunWhenDueAndGoWithTheirClient)
{
    std::atomic<int> freed{0};
    struct Kept {
        std::atomic<int>& freed;
        ~Kept() { ++freed; }
    };
    Handle("/later", false, [&](HTTPRequest* req, const std::string&) {
        if (req->RanAgain()) {
            req->WriteReply(200, "ran again");
            return true;
        }
        req->RunAgainState() = std::make_shared<Kept>(freed);
        req->RunAgainAfter(std::chrono::milliseconds{std::stoi(req->FindQueryValue("wait").value())});
        return false;
    });
    Start();
    RawClient slow{m_port}, quick{m_port};
    slow.Send("GET /later?wait=2000 HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    std::this_thread::sleep_for(100ms); // put back first
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(quick.Request("GET", "/later?wait=0").body, "ran again");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The request, and what it kept, is freed just after its reply went out.
    for (int i = 0; i < 100 && freed < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(freed, 1);

    slow.Close();
    for (int i = 0; i < 100 && freed < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(freed, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// A call that waits learns from the socket, not from what its request
// announced, whether its client has gone: one that closed or reset its
// connection is gone within a moment, one that only shut its sending side
// still reads, and gets its answer at the wait's end.
TEST_F(HTTPServerTest, AWaitEndsWhenItsClientClosesNotWhenItOnlyStopsSending)
{
    constexpr auto WAIT{1500ms};
    std::mutex mutex;
    std::condition_variable ended_cv;
    std::optional<std::pair<bool, std::chrono::steady_clock::time_point>> ended; // gone, when; guarded by mutex
    Handle("/wait", true, [&](HTTPRequest* req, const std::string&) {
        const auto end{std::chrono::steady_clock::now() + WAIT};
        while (!req->ClientGone() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        const bool gone{req->ClientGone()};
        {
            std::lock_guard lock{mutex};
            ended.emplace(gone, std::chrono::steady_clock::now());
        }
        ended_cv.notify_all();
        req->WriteReply(200, gone ? "gone" : "waited");
        return true;
    });
    Start();
    struct Case {
        const char* request;
        bool close; // else only the sending side is shut
    };
    const std::vector<Case> cases{
        {"POST /wait HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
        {"POST /wait HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
        {"POST /wait HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
        {"POST /wait HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
        {"POST /wait HTTP/1.0\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.request} + (c.close ? " closed" : " shut for sending"));
        {
            std::lock_guard lock{mutex};
            ended.reset();
        }
        RawClient client{m_port};
        ASSERT_TRUE(client.Send(c.request));
        std::this_thread::sleep_for(100ms); // the call waits
        const auto start{std::chrono::steady_clock::now()};
        if (c.close) {
            client.Close();
            std::unique_lock lock{mutex};
            ASSERT_TRUE(ended_cv.wait_for(lock, 5s, [&] { return ended.has_value(); }));
            EXPECT_TRUE(ended->first);
            EXPECT_LT(ended->second - start, WAIT - 400ms);
            continue;
        }
        shutdown(client.Fd(), SHUT_WR);
        RawClient::Reply reply;
        do {
            reply = client.Read(); // past any interim answer
        } while (reply.status == 100);
        EXPECT_EQ(reply.status, 200);
        EXPECT_GE(std::chrono::steady_clock::now() - start, WAIT - 200ms);
        std::lock_guard lock{mutex};
        EXPECT_TRUE(ended && !ended->first);
    }
}

TEST_F(HTTPServerTest, StartUpRefusesBadOptions)
{
    SetOption("-rpcallowip", "not-a-subnet");
    std::string shown;
    EXPECT_FALSE(InitHTTPServer(m_interrupt, [&](const bilingual_str& msg) { shown = msg.source_text; }));
    EXPECT_TRUE(shown.starts_with("Invalid -rpcallowip subnet specification: not-a-subnet. Valid values are"));
    StopHTTPServer();

    SetOption("-rpcallowip", "10.0.0.0/8");
    for (const std::string bind : {"127.0.0.1:0", "127.0.0.1:65536", "[::1]:x"}) {
        SetOption("-rpcbind", bind);
        EXPECT_FALSE(InitHTTPServer(m_interrupt)) << bind;
        StopHTTPServer();
    }
}

TEST_F(HTTPServerTest, ClampsTheServerTimeout)
{
    Handle("/", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, "ok");
        return true;
    });
    // 2^32 + 1 would wrap to 1 second in a 32-bit value; a clamped value keeps the idle connection open.
    SetOption("-rpcservertimeout", "4294967297");
    Start();
    RawClient client{m_port};
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(client.Request("GET", "/").status, 200);
}

TEST_F(HTTPServerTest, ClientsOutsideTheAllowListGet403)
{
    // Needs a local address that is not loopback.
    std::string local_ip;
    ifaddrs* ifs{nullptr};
    if (getifaddrs(&ifs) == 0) {
        for (const ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
            if (!std::string{text}.starts_with("127.")) {
                local_ip = text;
                break;
            }
        }
        freeifaddrs(ifs);
    }
    if (local_ip.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";

    Handle("/", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, "ok");
        return true;
    });
    SetOption("-rpcbind", "0.0.0.0");
    SetOption("-rpcallowip", "198.51.100.0/24");
    Start();
    RawClient outside{m_port, local_ip.c_str(), local_ip.c_str()};
    ASSERT_TRUE(outside.Connected());
    const auto refused{outside.Request("DELETE", "/")}; // the allow list comes before the method
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "");
    RawClient loopback{m_port};
    EXPECT_EQ(loopback.Request("GET", "/").status, 200);
}

TEST(HTTPConnectionAdmissionTest, ClosesTheLongestWaitingConnectionAtTheLimitAndTheLateOnes)
{
    using Clock = HTTPConnectionAdmission::Clock;
    const Clock::time_point t0{};
    // Opaque handles; the bookkeeping never looks inside them.
    std::array<char, 5> handles{};
    auto conn{[&](size_t i) { return reinterpret_cast<evhttp_connection*>(&handles[i]); }};
    HTTPConnectionAdmission admission{2, 5s};
    EXPECT_EQ(admission.Admit(conn(0), t0).conn, nullptr);
    EXPECT_EQ(admission.Admit(conn(1), t0 + 1s).conn, nullptr);
    // Over the limit: the one waiting longest goes, whatever its age.
    EXPECT_EQ(admission.Admit(conn(2), t0 + 2s).conn, conn(0));
    admission.Closed(conn(0));
    admission.RequestArrived(conn(1));
    EXPECT_EQ(admission.Admit(conn(3), t0 + 3s).conn, conn(2));
    admission.Closed(conn(2));
    // Connections being answered are never chosen; then the new one goes.
    admission.RequestArrived(conn(3));
    EXPECT_EQ(admission.Admit(conn(4), t0 + 4s).conn, conn(4));
    admission.Closed(conn(4));
    EXPECT_EQ(admission.Count(), 2u);

    // The deadline counts from the time a connection began to wait.
    EXPECT_TRUE(admission.Late(t0 + 60s).empty());
    admission.ReplySent(conn(1), t0 + 10s);
    EXPECT_TRUE(admission.Late(t0 + 15s).empty());
    EXPECT_EQ(admission.Late(t0 + 16s), std::vector<evhttp_connection*>{conn(1)});
}

// The time-out counts silence: bytes of a request start it again, and one
// whose request is under way is not taken for a silent one at the limit,
// though libevent has taken all it sent.
TEST(HTTPConnectionAdmissionTest, TheDeadlineCountsFromTheLastBytesOfARequest)
{
    using Clock = HTTPConnectionAdmission::Clock;
    const Clock::time_point t0{};
    std::array<char, 4> handles{};
    auto conn{[&](size_t i) { return reinterpret_cast<evhttp_connection*>(&handles[i]); }};
    HTTPConnectionAdmission admission{2, 5s};
    admission.Admit(conn(0), t0);
    admission.Admit(conn(1), t0);
    for (const auto at : {1s, 4s, 8s}) admission.InputArrived(conn(0), t0 + at);
    EXPECT_EQ(admission.Late(t0 + 12s), std::vector<evhttp_connection*>{conn(1)});
    EXPECT_TRUE(admission.AwaitsAnswer(conn(0)));
    EXPECT_TRUE(admission.AwaitsAnswer(conn(1)));
    // At the limit the silent one goes; the sending one only after the fair time.
    EXPECT_EQ(admission.Admit(conn(2), t0 + 12s).conn, conn(1));
    admission.Closed(conn(1));
    admission.RequestArrived(conn(2));
    const auto slow{admission.Admit(conn(3), t0 + 12s)};
    EXPECT_EQ(slow.conn, conn(0));
    EXPECT_EQ(slow.what, std::string_view{"one whose request is still incomplete"});
    admission.Closed(conn(0));
    admission.Closed(conn(3));
    // Idle after a reply, a connection is closed without a refusal.
    admission.ReplySent(conn(2), t0 + 13s);
    EXPECT_FALSE(admission.AwaitsAnswer(conn(2)));
    EXPECT_TRUE(admission.Late(t0 + 18s).empty());
    EXPECT_EQ(admission.Late(t0 + 19s).size(), 1u);
}

TEST(HTTPConnectionAdmissionTest, AtTheLimitAnIdleConnectionGivesWayAfterThePostponedReplies)
{
    using Clock = HTTPConnectionAdmission::Clock;
    const Clock::time_point t0{};
    std::array<char, 6> handles{};
    auto conn{[&](size_t i) { return reinterpret_cast<evhttp_connection*>(&handles[i]); }};
    HTTPConnectionAdmission admission{3, 5s};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(admission.Admit(conn(i), t0).conn, nullptr);
    for (size_t i = 0; i < 3; ++i) admission.RequestArrived(conn(i));
    admission.ReplyPostponed(conn(1), t0 + 2s);
    admission.ReplyPostponed(conn(2), t0 + 1s);
    admission.ReplySent(conn(0), t0 + 0s);
    // The reply postponed last goes first, though a kept connection has been idle longer.
    EXPECT_EQ(admission.Admit(conn(3), t0 + 4s).conn, conn(1));
    admission.Closed(conn(1));
    admission.RequestArrived(conn(3));
    EXPECT_EQ(admission.Admit(conn(4), t0 + 4s).conn, conn(2));
    admission.Closed(conn(2));
    // A postponed reply is never late; the idle connection is.
    const auto late{admission.Late(t0 + 60s)};
    EXPECT_EQ(std::set<evhttp_connection*>(late.begin(), late.end()), (std::set<evhttp_connection*>{conn(0), conn(4)}));
    admission.RequestArrived(conn(4));
    // Then the idle one, the rest being answered.
    EXPECT_EQ(admission.Admit(conn(5), t0 + 6s).conn, conn(0));
    admission.Closed(conn(0));
    admission.RequestArrived(conn(5));
    // Every one busy: the new one goes.
    EXPECT_EQ(admission.Admit(conn(0), t0 + 7s).conn, conn(0));
}

// A kept connection between a correct client's calls is closed for room only
// after a slow sender, whose login is not known yet, has had its fair time; one
// kept after its login was refused goes first, as a failed login does.
TEST(HTTPConnectionAdmissionTest, AtTheLimitASlowSenderGoesBeforeACorrectClientsKeptConnection)
{
    using Clock = HTTPConnectionAdmission::Clock;
    const Clock::time_point t0{};
    std::array<char, 6> handles{};
    auto conn{[&](size_t i) { return reinterpret_cast<evhttp_connection*>(&handles[i]); }};
    HTTPConnectionAdmission admission{3, 30s};
    admission.Admit(conn(0), t0); // trickles its request, a byte now and then
    for (const auto at : {1s, 2s, 3s}) admission.InputArrived(conn(0), t0 + at);
    for (size_t i : {1, 2}) {
        admission.Admit(conn(i), t0 + 3s);
        admission.RequestArrived(conn(i));
    }
    admission.ReplySent(conn(1), t0 + 3s);                          // a correct client's
    admission.ReplySent(conn(2), t0 + 4s, /*login_refused=*/true); // a guesser's
    const std::vector<std::pair<evhttp_connection*, std::string_view>> expected{
        {conn(2), "one idle after its login was refused"},
        {conn(0), "one whose request is still incomplete"},
        {conn(1), "one idle after its last reply"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto drop{admission.Admit(conn(3 + i), t0 + 5s, {})};
        EXPECT_EQ(drop.conn, expected[i].first) << i;
        EXPECT_EQ(drop.what, expected[i].second) << i;
        admission.Closed(drop.conn);
        admission.RequestArrived(conn(3 + i));
    }
}

// Requests waiting their turn are closed for room from the last to come: the
// first, at the front of a line of logins and waiting out a pause, longer
// than those behind it that look again often, keeps its place.
TEST(HTTPConnectionAdmissionTest, AtTheLimitTheLastRequestToWaitItsTurnGoesFirst)
{
    using Clock = HTTPConnectionAdmission::Clock;
    const Clock::time_point t0{};
    std::array<char, 5> handles{};
    auto conn{[&](size_t i) { return reinterpret_cast<evhttp_connection*>(&handles[i]); }};
    HTTPConnectionAdmission admission{3, 30s};
    for (size_t i = 0; i < 3; ++i) {
        admission.Admit(conn(i), t0);
        admission.RequestArrived(conn(i));
        admission.RequestParked(conn(i), t0 + std::chrono::milliseconds{i + 1});
    }
    // Each ran again and was put back: the first for a long wait, the others for short ones.
    const std::array<std::chrono::milliseconds, 3> put_back{10ms, 240ms, 250ms};
    for (size_t i = 0; i < 3; ++i) {
        admission.RequestArrived(conn(i));
        admission.RequestParked(conn(i), t0 + put_back[i], /*again=*/true);
    }
    EXPECT_EQ(admission.Admit(conn(3), t0 + 260ms).conn, conn(2));
    admission.Closed(conn(2));
    // A new request of a kept connection comes last, however long the others waited.
    admission.RequestArrived(conn(3));
    admission.RequestParked(conn(3), t0 + 270ms);
    EXPECT_EQ(admission.Admit(conn(4), t0 + 280ms).conn, conn(3));
    admission.Closed(conn(3));
    admission.RequestArrived(conn(4));
    EXPECT_EQ(admission.Admit(conn(2), t0 + 290ms).conn, conn(1));
}

// A client's first bytes may still wait to be read when a flood's next
// connections arrive: at the limit a failed login that waits its turn for a
// pause goes first, then a failed login's postponed reply, then the silent
// connections that sent nothing for a short while, oldest first; one whose
// request is under way goes only after a fair time.
TEST(HTTPConnectionAdmissionTest, AtTheLimitARequestUnderWayIsNotClosedForANewcomer)
{
    using Clock = HTTPConnectionAdmission::Clock;
    const Clock::time_point t0{};
    std::array<char, 10> handles{};
    auto conn{[&](size_t i) { return reinterpret_cast<evhttp_connection*>(&handles[i]); }};
    std::set<const evhttp_connection*> sending;
    const auto has_input{[&](const evhttp_connection* c) { return sending.contains(c); }};
    HTTPConnectionAdmission admission{5, 30s};
    admission.Admit(conn(0), t0, has_input); // the client, its request not read yet
    admission.Admit(conn(1), t0 + 1ms, has_input);
    admission.RequestArrived(conn(1));
    admission.ReplyPostponed(conn(1), t0 + 2ms); // a failed login's
    admission.Admit(conn(2), t0 + 1ms, has_input);
    admission.RequestArrived(conn(2));
    admission.RequestParked(conn(2), t0 + 2ms); // waits for a pause
    admission.Admit(conn(3), t0 + 3ms, has_input);
    admission.Admit(conn(4), t0 + 4ms, has_input);
    sending.insert(conn(0));
    const std::vector<std::pair<evhttp_connection*, std::string_view>> expected{
        {conn(2), "one whose failed login waits its turn for a pause"},
        {conn(1), "one whose failed login waits for its answer"},
        {conn(3), "one that has sent nothing since it connected"},
        {conn(4), "one that has sent nothing since it connected"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto drop{admission.Admit(conn(5 + i), t0 + MIN_SILENT_TIME + 5ms + i * 1ms, has_input)};
        sending.insert(conn(5 + i));
        EXPECT_EQ(drop.conn, expected[i].first) << i;
        EXPECT_EQ(drop.what, expected[i].second) << i;
        admission.Closed(drop.conn);
    }
    // Every one left is sending: the newcomer goes while they are within the fair time.
    const auto fresh{admission.Admit(conn(9), t0 + 1s, has_input)};
    EXPECT_EQ(fresh.conn, conn(9));
    EXPECT_EQ(fresh.what, std::string_view{"the new connection"});
    admission.Closed(conn(9));
    // A connection silent for a short while goes before one silent for less,
    // which goes before a kept connection idle between its client's calls.
    for (size_t i : {7, 8}) {
        admission.Closed(conn(i));
        sending.erase(conn(i));
    }
    admission.Admit(conn(7), t0 + 1s, has_input);
    admission.RequestArrived(conn(7));
    admission.ReplySent(conn(7), t0 + 1s);
    admission.Admit(conn(8), t0 + 1s + 10ms, has_input);
    EXPECT_EQ(admission.Admit(conn(9), t0 + 1s + 20ms, has_input).conn, conn(8));
    admission.Closed(conn(8));
    admission.Admit(conn(8), t0 + 1s + 30ms, has_input);
    EXPECT_EQ(admission.Admit(conn(9), t0 + 1s + 30ms + MIN_SILENT_TIME, has_input).conn, conn(8));
    admission.Closed(conn(8));
    sending.insert(conn(9));
    // A request under way goes before a correct client's kept connection,
    // though it had less than the fair time.
    const auto under_way{admission.Admit(conn(8), t0 + 1s + 30ms + MIN_SILENT_TIME, has_input)};
    EXPECT_EQ(under_way.conn, conn(0));
    EXPECT_EQ(under_way.what, std::string_view{"one whose request is still incomplete"});
    admission.Closed(conn(0));
    sending.insert(conn(8));
    // With none kept, every one is under way: one goes only after the fair time.
    admission.RequestArrived(conn(7));
    EXPECT_EQ(admission.Admit(conn(0), t0 + 1s + 40ms + MIN_SILENT_TIME, has_input).conn, conn(0));
    admission.Closed(conn(0));
    // Meanwhile the next connections are not accepted only to be closed.
    EXPECT_FALSE(admission.CanMakeRoom(t0 + 1s + 40ms + MIN_SILENT_TIME, has_input));
    EXPECT_TRUE(admission.CanMakeRoom(t0 + FAIR_REQUEST_TIME + 60ms, has_input));
    const auto slow{admission.Admit(conn(0), t0 + FAIR_REQUEST_TIME + 60ms, has_input)};
    EXPECT_EQ(slow.conn, conn(5));
    EXPECT_EQ(slow.what, std::string_view{"one whose request is still incomplete"});
}

TEST_F(HTTPServerTest, AtTheConnectionLimitASilentClientMakesRoomForANewOne)
{
    Handle("/", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, "ok");
        return true;
    });
    SetHTTPConnectionLimit(3);
    Start();
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<RawClient>(m_port));
        std::this_thread::sleep_for(50ms); // admitted in this order
    }
    RawClient client{m_port};
    EXPECT_EQ(client.Request("GET", "/").status, 200);
    // The first silent client was closed for it, at once rather than at the idle timeout.
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(silent[0]->Read().status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(client.Request("GET", "/").status, 200);
}

// The server's time-out is one of silence: a request whose bytes keep
// coming is read to its end however long it takes, and a client that stops
// sending is told so, unless it only idles after a reply.
TEST_F(HTTPServerTest, ARequestTricklingInPastTheTimeoutIsServedAndASilentOneRefused)
{
    Handle("/", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, req->TakeBody());
        return true;
    });
    SetOption("-rpcservertimeout", "2");
    Start();
    RawClient slow{m_port}, stalled{m_port}, silent{m_port}, idle{m_port};
    ASSERT_EQ(idle.Request("GET", "/").status, 200);
    stalled.Send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc");
    const std::string body(60, 'x');
    const std::string request{"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 60\r\n\r\n" + body};
    // A byte every 50 ms: the request takes twice the time-out to arrive.
    const auto start{std::chrono::steady_clock::now()};
    for (size_t sent = 0; sent < request.size(); ++sent) {
        ASSERT_TRUE(slow.Send(request.substr(sent, 1))) << sent;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
    const auto served{slow.Read()};
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, body);
    // Long since late: the two that never got an answer are refused, the idle one only closed.
    for (RawClient* refused : {&stalled, &silent}) {
        const auto reply{refused->Read()};
        EXPECT_EQ(reply.status, 408);
        EXPECT_TRUE(HasHeader(reply, "Connection: close"));
    }
    EXPECT_EQ(idle.Read().status, 0);
}
