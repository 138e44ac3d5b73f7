#include <httprpc.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hmac_sha256.h>
#include <util/fs_helpers.h>
#include <httpserver.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/args_test_util.h>
#include <test/util/raw_http_client.h>
#include <test/util/rpc_table.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <time.h>

using namespace std::chrono_literals;

namespace {

const std::vector<std::string> OPTIONS{"-datadir",     "-rpcport",           "-rpcthreads",      "-rpcworkqueue",
                                       "-rpcuser",     "-rpcpassword",       "-rpcauth",         "-rpcwhitelist",
                                       "-rpcwhitelistdefault", "-rpccookiefile", "-rpccookieperms"};

using Options = std::vector<std::pair<std::string, std::vector<std::string>>>;

void ClearOptions()
{
    g_option_store.WithLayersLocked([](common::SettingsLayers& layers) {
        for (const auto& name : OPTIONS) layers.forced.erase(SettingKey(name));
    });
    g_option_store.ForgetCachedPaths();
}

void SetOptions(const Options& options)
{
    g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
        for (const auto& [name, values] : options) {
            if (values.size() == 1) {
                layers.forced[SettingKey(name)] = common::SettingsValue{values[0]};
                continue;
            }
            common::SettingsValue list{UniValue::VARR};
            for (const auto& value : values) list.append(value);
            layers.forced[SettingKey(name)] = list;
        }
    });
}

void NegateOption(const std::string& name)
{
    g_option_store.WithLayersLocked(
        [&](common::SettingsLayers& layers) { layers.forced[SettingKey(name)] = common::SettingsValue{false}; });
}

// An -rpcauth value for user and password with a fixed salt.
std::string RpcAuth(const std::string& user, const std::string& password, const std::string& salt = "00ff")
{
    unsigned char mac[HMACSHA256::OUTPUT_SIZE];
    HMACSHA256{reinterpret_cast<const unsigned char*>(salt.data()), salt.size()}
        .Write(reinterpret_cast<const unsigned char*>(password.data()), password.size())
        .Finalize(mac);
    return user + ":" + salt + "$" + BytesToHex(std::span<const uint8_t>{mac});
}

std::string Basic(const std::string& credentials) { return "Basic " + Base64Encode(credentials); }

std::string AuthLine(const std::string& value) { return "Authorization: " + value + "\r\n"; }

std::string ReadFile(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

fs::perms ModeOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// A command that counts its runs and answers with its parameters, and one that fails.
std::atomic<int> g_runs{0};

const CRPCCommand g_echo{"test", "echo",
                         [](const JSONRPCRequest& request, UniValue& result, bool) {
                             ++g_runs;
                             result = request.params;
                             return true;
                         },
                         {}, 101};
const CRPCCommand g_where{"test", "where",
                          [](const JSONRPCRequest& request, UniValue& result, bool) {
                              result = request.URI + " " + request.user;
                              return true;
                          },
                          {}, 102};
const CRPCCommand g_fail{"test", "fail",
                         [](const JSONRPCRequest&, UniValue&, bool) -> bool {
                             throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "bad value");
                         },
                         {}, 103};

class HTTPRPCTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // As the node's start does: a reply written to a client that reset its connection fails, not the process.
        std::signal(SIGPIPE, SIG_IGN);
        SelectBaseChainParams(ChainKind::REGTEST);
        if (InWarmup()) EndWarmup();
        fs::create_directories(NetDir());
        m_port = FreeLoopbackPort();
        BaseOptions();
        for (const CRPCCommand* command : {&g_echo, &g_where, &g_fail}) g_rpc_table.appendCommand(command->name, command);
        g_runs = 0;
    }

    void TearDown() override
    {
        if (m_started) Stop();
        for (const CRPCCommand* command : {&g_echo, &g_where, &g_fail}) g_rpc_table.dropCommand(command->name, command);
        DeleteAuthCookie();
        ClearOptions();
    }

    fs::path NetDir() const { return m_dir.path() / "regtest"; }

    void BaseOptions()
    {
        SetOptions({{"-datadir", {fs::PathToUtf8(m_dir.path())}},
                    {"-rpcport", {std::to_string(m_port)}},
                    {"-rpcthreads", {"2"}}});
        g_option_store.ForgetCachedPaths();
    }

    // Back to the fixture's options, the server stopped.
    void Reset()
    {
        if (m_started) Stop();
        DeleteAuthCookie();
        ClearOptions();
        BaseOptions();
    }

    bool Start(const Options& options = {}, const std::any& context = {})
    {
        SetOptions(options);
        if (!InitHTTPServer(m_interrupt)) return false;
        if (!StartHTTPRPC(context)) {
            StopHTTPServer();
            return false;
        }
        StartHTTPServer();
        m_started = true;
        return true;
    }

    void Stop()
    {
        InterruptHTTPServer();
        InterruptHTTPRPC();
        StopHTTPRPC();
        StopHTTPServer();
        DeleteAuthCookie();
        m_started = false;
    }


    RawClient::Reply Post(const std::string& auth, const std::string& body = R"({"method":"echo"})",
                          const std::string& uri = "/")
    {
        RawClient client{m_port};
        return client.Request("POST", uri, body, auth.empty() ? "" : AuthLine(auth));
    }

    // Dropping the test's commands leaves their names; the table goes back whole.
    test::SavedRpcTable m_saved_table;
    ScratchDirectory m_dir{"httprpc"};
    util::SignalInterrupt m_interrupt;
    uint16_t m_port{0};
    bool m_started{false};
};

const std::string ALICE_LOGIN{Basic("alice:pa:ss")};

// Guessers that each post a wrong password on a new connection, and again
// as soon as they are answered, as guessers in parallel do.
class ReconnectingGuessers
{
public:
    ReconnectingGuessers(uint16_t port, int count)
    {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this, port] {
                while (!m_stopping) {
                    RawClient guesser{port};
                    if (guesser.Request("POST", "/", "{}", AuthLine(Basic("alice:guess"))).status == 401) ++m_answered;
                }
            });
        }
    }
    ~ReconnectingGuessers()
    {
        m_stopping = true;
        for (auto& thread : m_threads) thread.join();
    }
    ReconnectingGuessers(const ReconnectingGuessers&) = delete;
    ReconnectingGuessers& operator=(const ReconnectingGuessers&) = delete;

    //! Wrong passwords answered so far.
    int Answered() const { return m_answered; }

private:
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_answered{0};
    std::vector<std::thread> m_threads;
};

} // namespace

TEST_F(HTTPRPCTest, AuthenticationCases)
{
    struct Case {
        const char* what;
        Options options;
        std::string authorization; // "cookie": the cookie file's content
        int status;
        std::string body{R"({"method":"echo"})"};
    };
    const std::string bob_auth{RpcAuth("bob", "b0b")};
    const Options several{{"-rpcuser", {"alice"}},
                          {"-rpcpassword", {"pa:ss"}},
                          {"-rpcauth", {RpcAuth("carol", "one"), RpcAuth("carol", "two", "salt2"), bob_auth}}};
    const Options whitelists{{"-rpcauth", {RpcAuth("alice", "a"), bob_auth}},
                             {"-rpcwhitelist", {"alice:echo,where", "alice:where,help"}}};
    const std::vector<Case> cases{
        {"cookie", {}, "cookie", 200},
        {"cookie, wrong secret", {}, Basic("__cookie__:" + std::string(64, '0')), 401},
        {"no header", {}, "", 401},
        {"plain user", several, ALICE_LOGIN, 200},
        {"first rpcauth entry of carol", several, Basic("carol:one"), 200},
        {"second rpcauth entry of carol", several, Basic("carol:two"), 200},
        {"other rpcauth user", several, Basic("bob:b0b"), 200},
        {"wrong password", several, Basic("alice:pa"), 401},
        {"unknown user", several, Basic("mallory:pa:ss"), 401},
        {"lower-case scheme", several, "basic " + Base64Encode("alice:pa:ss"), 401},
        {"padded base64", several, "Basic  " + Base64Encode("alice:pa:ss") + " \t", 200},
        {"not base64", several, "Basic !!!", 401},
        {"no colon", several, Basic("alice"), 401},
        {"empty user with -rpcpassword", {{"-rpcpassword", {"secret"}}}, Basic(":secret"), 200},
        {"whitelisted method", whitelists, Basic("alice:a"), 200, R"({"method":"where"})"},
        {"method outside the intersection", whitelists, Basic("alice:a"), 403},
        {"batch with one method outside", whitelists, Basic("alice:a"), 403, R"([{"method":"where"},{"method":"echo"}])"},
        {"user without a whitelist", whitelists, Basic("bob:b0b"), 403, R"({"method":"where"})"},
        {"default whitelisting off",
         {whitelists[0], whitelists[1], {"-rpcwhitelistdefault", {"0"}}}, Basic("bob:b0b"), 200},
        {"default whitelisting on, no whitelists", {{"-rpcauth", {bob_auth}}, {"-rpcwhitelistdefault", {"1"}}},
         Basic("bob:b0b"), 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Start(c.options));
        const std::string auth{c.authorization == "cookie" ? "Basic " + Base64Encode(ReadFile(NetDir() / ".cookie"))
                                                           : c.authorization};
        const auto start{std::chrono::steady_clock::now()};
        const auto reply{Post(auth, c.body)};
        const auto elapsed{std::chrono::steady_clock::now() - start};
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(HasHeader(reply, R"(WWW-Authenticate: Basic realm="jsonrpc")"), c.status == 401);
        if (c.status != 200) {
            EXPECT_EQ(reply.body, "");
        }
        // A wrong login is answered only after the pause.
        if (c.status == 401 && !auth.empty()) {
            EXPECT_GE(elapsed, FAILED_LOGIN_PAUSE);
        }
        Reset();
    }
}

TEST_F(HTTPRPCTest, StartUpRefusesBadAuthenticationOptions)
{
    for (const Options& options : std::vector<Options>{
             {{"-rpcauth", {"alice:00ff"}}},
             {{"-rpcauth", {"alice:x:00ff$ab"}}},
             {{"-rpcauth", {"alice:00$ff$ab"}}},
             {{"-rpccookieperms", {"world"}}},
         }) {
        EXPECT_FALSE(Start(options)) << options[0].second[0];
        Reset();
    }
}

TEST_F(HTTPRPCTest, JsonRpcCases)
{
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    const std::vector<Case> cases{
        {R"({"method":"echo"})", 200, R"({"result":[],"error":null})"},
        {R"({"method":"echo","params":[1,"a"],"id":7})", 200, R"({"result":[1,"a"],"error":null,"id":7})"},
        {R"({"jsonrpc":"2.0","method":"echo","id":null})", 200, R"({"jsonrpc":"2.0","result":[],"id":null})"},
        {R"({"jsonrpc":"2.0","method":"echo"})", 204, ""},
        {R"({"jsonrpc":"1.0","method":"echo","id":1})", 200, R"({"result":[],"error":null,"id":1})"},
        {R"({"jsonrpc":null,"method":"echo","params":null,"id":1})", 200, R"({"result":[],"error":null,"id":1})"},
        {R"({"jsonrpc":"2","method":"echo","id":1})", 400,
         R"({"result":null,"error":{"code":-32600,"message":"JSON-RPC version not supported"},"id":1})"},
        {R"({"jsonrpc":2,"method":"echo","id":1})", 400,
         R"({"result":null,"error":{"code":-32600,"message":"jsonrpc field must be a string"},"id":1})"},
        {R"({"method":"echo","params":"x","id":1})", 400,
         R"({"result":null,"error":{"code":-32600,"message":"Params must be an array or object"},"id":1})"},
        {R"({"id":1})", 400, R"({"result":null,"error":{"code":-32600,"message":"Missing method"},"id":1})"},
        {R"({"jsonrpc":"2.0","method":"nosuch","id":1})", 200,
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {R"({"method":"nosuch","id":1})", 404,
         R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {R"({"method":"fail","id":1})", 500, R"({"result":null,"error":{"code":-8,"message":"bad value"},"id":1})"},
        {R"({"jsonrpc":"2.0","method":"fail","id":1})", 200,
         R"({"jsonrpc":"2.0","error":{"code":-8,"message":"bad value"},"id":1})"},
        {"not json", 500, R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})"},
        {"5", 500, R"({"result":null,"error":{"code":-32700,"message":"Top-level object parse error"},"id":null})"},
        {"[]", 200, "[]"},
        {R"([{"jsonrpc":"2.0","method":"echo"},{"jsonrpc":"2.0","method":"echo"}])", 204, ""},
        {R"([{"jsonrpc":"2.0","method":"echo"},{"jsonrpc":"2.0","method":"echo","params":[2],"id":"b"}])", 200,
         R"([{"jsonrpc":"2.0","result":[2],"id":"b"}])"},
        {R"([{"method":"nosuch","id":1},{"jsonrpc":"2.0","method":"fail","id":2}])", 200,
         R"([{"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1},)"
         R"({"jsonrpc":"2.0","error":{"code":-8,"message":"bad value"},"id":2}])"},
        // A malformed element answers with its own (null) id, never its neighbour's, and is never dropped.
        {R"([{"method":"echo","id":5},1])", 200,
         R"([{"result":[],"error":null,"id":5},{"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null}])"},
        {R"([{"jsonrpc":"2.0","method":"echo"},1])", 200,
         R"([{"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null}])"},
        {R"({"method":"echo","params":{"x":1},"id":1})", 500,
         R"({"result":null,"error":{"code":-8,"message":"Unknown named parameter x"},"id":1})"},
    };
    ASSERT_TRUE(Start({{"-rpcuser", {"alice"}}, {"-rpcpassword", {"pa:ss"}}}));
    RawClient client{m_port}; // one kept-alive connection carries every case
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply{client.Request("POST", "/", c.body, AuthLine(ALICE_LOGIN))};
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply.empty() ? "" : c.reply + "\n");
        if (!c.reply.empty()) {
            EXPECT_TRUE(HasHeader(reply, "Content-Type: application/json"));
        }
    }
    EXPECT_EQ(client.Request("GET", "/", "", AuthLine(ALICE_LOGIN)).body, "JSONRPC server handles only POST requests");
    EXPECT_EQ(client.Request("GET", "/").status, 405);
    const auto wallet{client.Request("POST", "/wallet/w%201", R"({"method":"where"})", AuthLine(ALICE_LOGIN))};
    EXPECT_EQ(wallet.body, R"({"result":"/wallet/w%201 alice","error":null})" "\n");
    EXPECT_EQ(client.Request("POST", "/x", R"({"method":"where"})", AuthLine(ALICE_LOGIN)).status, 404);
}

TEST_F(HTTPRPCTest, FailedLoginsWaitWithoutHoldingWorkers)
{
    ASSERT_TRUE(Start({{"-rpcuser", {"alice"}}, {"-rpcpassword", {"pa:ss"}}, {"-rpcworkqueue", {"1000"}}}));
    const std::string wrong{AuthLine(Basic("alice:guess"))};
    const auto guess_start{std::chrono::steady_clock::now()};
    std::vector<std::unique_ptr<RawClient>> guessers;
    // Enough for held workers to cost seconds, few enough that every answer
    // comes within a client's read time-out in whatever order the server
    // took the connections (two lanes: 250 ms for every two).
    for (int i = 0; i < 60; ++i) {
        guessers.push_back(std::make_unique<RawClient>(m_port));
        guessers.back()->Send("POST / HTTP/1.1\r\n" + wrong + "Content-Length: 2\r\n\r\n{}");
    }
    std::this_thread::sleep_for(100ms); // all of them checked and waiting
    // The best of three calls, so that a scheduling hiccup of a loaded
    // machine does not count; held workers would cost seconds every time.
    RawClient correct{m_port};
    auto fastest{std::chrono::steady_clock::duration::max()};
    for (int i = 0; i < 3; ++i) {
        const auto start{std::chrono::steady_clock::now()};
        const auto reply{correct.Request("POST", "/", R"({"method":"echo"})", AuthLine(ALICE_LOGIN))};
        fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
        EXPECT_EQ(reply.status, 200);
    }
    EXPECT_LT(fastest, 100ms);

    // Two workers: at most two failed logins pause at once, the rest queue
    // behind them, so the first four answers take two pauses at least.
    const auto first{guessers[0]->Read()};
    EXPECT_EQ(first.status, 401);
    EXPECT_TRUE(HasHeader(first, R"(WWW-Authenticate: Basic realm="jsonrpc")"));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(guessers[i]->Read().status, 401);
    EXPECT_GE(std::chrono::steady_clock::now() - guess_start, 2 * FAILED_LOGIN_PAUSE);

    // Shutdown answers the waiting ones at once rather than after minutes.
    const auto stop_start{std::chrono::steady_clock::now()};
    InterruptHTTPServer();
    InterruptHTTPRPC();
    StopHTTPRPC();
    auto stopped{std::async(std::launch::async, [] { StopHTTPServer(); })};
    for (size_t i = 4; i < guessers.size(); ++i) EXPECT_EQ(guessers[i]->Read().status, 401);
    guessers.clear();
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 5s);
    m_started = false;
}

// Wrong passwords beyond what the connections leave room for to postpone
// are still answered no sooner than the pauses allow: a prompt answer of
// any kind would tell a guesser at once that a guess was wrong.
TEST_F(HTTPRPCTest, WrongPasswordsBeyondTheShareAreAnsweredNoSoonerThanThePauses)
{
    SetHTTPConnectionLimit(8); // two postponed answers at most
    ASSERT_TRUE(Start({{"-rpcuser", {"alice"}}, {"-rpcpassword", {"pa:ss"}}, {"-rpcworkqueue", {"64"}}}));
    const std::string wrong{AuthLine(Basic("alice:guess"))};
    const auto start{std::chrono::steady_clock::now()};
    std::vector<std::future<std::pair<int, std::chrono::steady_clock::duration>>> answers;
    for (int i = 0; i < 6; ++i) {
        answers.push_back(std::async(std::launch::async, [&] {
            RawClient guesser{m_port};
            const int status{guesser.Request("POST", "/", "{}", wrong).status};
            return std::pair{status, std::chrono::steady_clock::now() - start};
        }));
    }
    std::vector<std::chrono::steady_clock::duration> times;
    for (auto& answer : answers) {
        const auto [status, after]{answer.get()};
        EXPECT_EQ(status, 401);
        times.push_back(after);
    }
    // Two workers, two lanes: the k-th answer comes after k/2 + 1 pauses.
    std::ranges::sort(times);
    for (size_t k = 0; k < times.size(); ++k) EXPECT_GE(times[k], static_cast<int64_t>(k / 2 + 1) * FAILED_LOGIN_PAUSE);
    EXPECT_EQ(Post(ALICE_LOGIN).status, 200);
    SetHTTPConnectionLimit(DEFAULT_HTTP_CONNECTION_LIMIT);
}

// At the limit, a connection whose answer waits out a failed login's pause
// is closed for a new one, which may carry a stop or a correct login.
TEST_F(HTTPRPCTest, ANewConnectionTakesTheRoomOfAFailedLoginsPause)
{
    SetHTTPConnectionLimit(1);
    ASSERT_TRUE(Start({{"-rpcuser", {"alice"}}, {"-rpcpassword", {"pa:ss"}}, {"-rpcthreads", {"1"}}}));
    const std::string wrong{AuthLine(Basic("alice:guess"))};
    RawClient guesser{m_port};
    guesser.Send("POST / HTTP/1.1\r\n" + wrong + "Content-Length: 2\r\n\r\n{}");
    std::this_thread::sleep_for(50ms); // its answer waits for the pause
    EXPECT_EQ(Post(ALICE_LOGIN).status, 200);
    EXPECT_EQ(guesser.Read().status, 0);
    // The pause's booking went with it: the next failed login waits for its answer again.
    RawClient next{m_port};
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(next.Request("POST", "/", "{}", wrong).status, 401);
    EXPECT_GE(std::chrono::steady_clock::now() - start, FAILED_LOGIN_PAUSE);
    SetHTTPConnectionLimit(DEFAULT_HTTP_CONNECTION_LIMIT);
}

// Guessers that reconnect as soon as they are answered keep a line of
// failed logins: a new failed login takes its place at the end, and the
// line must move at the pace of the pauses, one per lane and pause, however
// often those waiting behind its front look again. A correct login, checked
// as soon as it comes, never waits in it.
TEST_F(HTTPRPCTest, ALoginWaitingInLineGetsItsTurnAtThePaceOfThePauses)
{
    constexpr int LANES{16};
    constexpr int GUESSERS{128};
    ASSERT_TRUE(Start({{"-rpcuser", {"alice"}}, {"-rpcpassword", {"pa:ss"}}, {"-rpcthreads", {std::to_string(LANES)}},
                       {"-rpcworkqueue", {"64"}}}));
    ReconnectingGuessers guessers{m_port, GUESSERS};
    while (guessers.Answered() < GUESSERS) std::this_thread::sleep_for(10ms); // the line has formed
    for (int i = 0; i < 3; ++i) {
        const auto start{std::chrono::steady_clock::now()};
        EXPECT_EQ(Post(ALICE_LOGIN).status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "correct login " << i;
    }
    const auto start{std::chrono::steady_clock::now()};
    const int answered_before{guessers.Answered()};
    EXPECT_EQ(Post(Basic("alice:typo")).status, 401);
    const auto waited{std::chrono::steady_clock::now() - start};
    const int decided{guessers.Answered() - answered_before};
    // About one line's worth of pauses; many times that when the line crawls.
    const auto line{GUESSERS * FAILED_LOGIN_PAUSE / LANES};
    EXPECT_GE(waited, FAILED_LOGIN_PAUSE);
    EXPECT_LT(waited, 3 * line + 1s) << decided << " guesses decided meanwhile";
}

// At the connection limit a failed login's connection is closed for a new
// one, never a correct login's: each correct login on a connection of its
// own is answered, however many guessers reconnect, and the wrong ones are
// still answered no faster than the pauses.
TEST_F(HTTPRPCTest, ACorrectLoginAtTheConnectionLimitIsAnsweredBesideReconnectingGuessers)
{
    constexpr int THREADS{2};
    SetHTTPConnectionLimit(16);
    ASSERT_TRUE(Start({{"-rpcuser", {"alice"}}, {"-rpcpassword", {"pa:ss"}}, {"-rpcthreads", {std::to_string(THREADS)}}}));
    const auto flood_start{std::chrono::steady_clock::now()};
    int answered{0};
    {
        ReconnectingGuessers guessers{m_port, 48};
        std::this_thread::sleep_for(500ms); // the limit is reached
        for (int i = 0; i < 10; ++i) {
            const auto start{std::chrono::steady_clock::now()};
            answered += Post(ALICE_LOGIN).status == 200;
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "correct login " << i;
        }
        const auto elapsed{std::chrono::steady_clock::now() - flood_start};
        const int bound{static_cast<int>(THREADS * (elapsed / FAILED_LOGIN_PAUSE + 1)) + 2 * THREADS + DEFAULT_HTTP_WORKQUEUE};
        EXPECT_LE(guessers.Answered(), bound);
    }
    EXPECT_EQ(answered, 10);
    SetHTTPConnectionLimit(DEFAULT_HTTP_CONNECTION_LIMIT);
}

// Each look at the line costs a run on a worker: those far back in a long
// line look again no more often than their turn can come, so that a flood
// of guessers costs the workers little more than the guesses decided.
TEST_F(HTTPRPCTest, LoginsFurtherBackInLineLookAgainLessOften)
{
    constexpr int GUESSERS{128};
    ASSERT_TRUE(Start({{"-rpcuser", {"alice"}}, {"-rpcpassword", {"pa:ss"}}, {"-rpcthreads", {"64"}},
                       {"-rpcworkqueue", {"64"}}}));
    std::atomic<int> runs{0};
    UnregisterHTTPHandler("/", true);
    RegisterHTTPHandler("/", true, [&runs](HTTPRequest* req, const std::string&) {
        ++runs;
        return HTTPReq_JSONRPC({}, req);
    });
    ReconnectingGuessers guessers{m_port, GUESSERS};
    while (guessers.Answered() < GUESSERS) std::this_thread::sleep_for(10ms); // the line has formed
    const int runs_before{runs};
    const int answered_before{guessers.Answered()};
    std::this_thread::sleep_for(1s);
    const int looks{runs - runs_before};
    const int decided{guessers.Answered() - answered_before};
    ASSERT_GT(decided, 0);
    // A guess runs on arrival, when it takes its place and when it books,
    // and a few times between; every few milliseconds each when all in line
    // look as often as the one right behind the front.
    EXPECT_LT(looks, 25 * decided) << looks << " runs for " << decided << " guesses decided";
}

TEST_F(HTTPRPCTest, UnauthenticatedRequestsRunNoCommand)
{
    ASSERT_TRUE(Start());
    RawClient client{m_port};
    int refused{0};
    for (int i = 0; i < 10'000; ++i) refused += client.Request("POST", "/", R"({"method":"echo"})").status == 401;
    EXPECT_EQ(refused, 10'000);
    EXPECT_EQ(g_runs, 0);
}

TEST_F(HTTPRPCTest, CookieFileFormatPlaceAndPermissions)
{
    struct Case {
        Options options;
        fs::path expected; // relative to the network directory unless absolute
        fs::perms mode;
    };
    const fs::path absolute{m_dir.path() / "elsewhere.cookie"};
    fs::create_directories(NetDir() / "a");
    const auto owner{fs::perms::owner_read | fs::perms::owner_write};
    const std::vector<Case> cases{
        {{}, ".cookie", owner},
        {{{"-rpccookiefile", {fs::PathToUtf8(absolute)}}}, absolute, owner},
        {{{"-rpccookiefile", {"a/b.cookie"}}}, "a/b.cookie", owner},
        {{{"-rpccookieperms", {"owner"}}}, ".cookie", owner},
        {{{"-rpccookieperms", {"group"}}}, ".cookie", owner | fs::perms::group_read},
        {{{"-rpccookieperms", {"all"}}}, ".cookie", owner | fs::perms::group_read | fs::perms::others_read},
    };
    for (const Case& c : cases) {
        SetOptions(c.options);
        std::string user, password;
        const auto word{g_option_store.StringOption("-rpccookieperms")};
        ASSERT_EQ(GenerateAuthCookie(word ? ParsePermissionSetting(*word) : std::nullopt, user, password),
                  GenerateAuthCookieResult::Generated);
        const fs::path path{NetDir() / c.expected};
        const std::string content{ReadFile(path)};
        EXPECT_EQ(content.size(), 75u);
        EXPECT_EQ(content, "__cookie__:" + password);
        EXPECT_EQ(user, "__cookie__");
        EXPECT_EQ(password.size(), 64u);
        EXPECT_TRUE(IsHexString(password) && ToLowerAscii(password) == password);
        EXPECT_EQ(ModeOf(path), c.mode) << fs::PathToUtf8(path);
        EXPECT_FALSE(fs::exists(fs::path{path} += ".tmp"));
        DeleteAuthCookie();
        EXPECT_FALSE(fs::exists(path));
        Reset();
    }
}

TEST_F(HTTPRPCTest, CookieIsNeverReadableByOthers)
{
    // A stale temporary file readable by everyone, as a crash may leave it.
    const fs::path temp{NetDir() / ".cookie.tmp"};
    { std::ofstream{temp} << "old"; }
    fs::permissions(temp, fs::perms::all);
    const mode_t old_umask{umask(022)}; // the usual umask lets new files be read by all
    std::atomic<bool> done{false};
    std::atomic<int> looks{0};
    std::atomic<bool> too_wide{false};
    std::thread watcher{[&] {
        while (!done) {
            for (const fs::path& path : {NetDir() / ".cookie", temp}) {
                struct stat st{};
                if (stat(path.c_str(), &st) == 0 && st.st_size > 3) {
                    ++looks;
                    if (st.st_mode & 077) too_wide = true;
                }
            }
        }
    }};
    for (int i = 0; i < 200; ++i) {
        std::string user, password;
        ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), GenerateAuthCookieResult::Generated);
    }
    done = true;
    watcher.join();
    umask(old_umask);
    EXPECT_GT(looks, 0);
    EXPECT_FALSE(too_wide);
    EXPECT_EQ(ModeOf(NetDir() / ".cookie"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HTTPRPCTest, CookieSwitchedOffOrReplacedByPassword)
{
    NegateOption("-rpccookiefile");
    std::string user{"kept"}, password{"kept"};
    EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password), GenerateAuthCookieResult::Disabled);
    EXPECT_EQ(user, "kept");
    // Only -rpcauth entries can log in then.
    ASSERT_TRUE(Start({{"-rpcauth", {RpcAuth("bob", "b0b")}}}));
    EXPECT_FALSE(fs::exists(NetDir() / ".cookie"));
    EXPECT_EQ(Post(Basic("bob:b0b")).status, 200);
    EXPECT_EQ(Post(Basic("__cookie__:")).status, 401);
    Reset();

    // With -rpcpassword no cookie is written, and someone else's stays at shutdown.
    { std::ofstream{NetDir() / ".cookie"} << "theirs"; }
    ASSERT_TRUE(Start({{"-rpcpassword", {"pw"}}}));
    Stop();
    EXPECT_EQ(ReadFile(NetDir() / ".cookie"), "theirs");
}

TEST_F(HTTPRPCTest, CookieUnwritableStopsStartUp)
{
    EXPECT_FALSE(Start({{"-rpccookiefile", {"missing/dir/.cookie"}}}));
}

namespace {
[[noreturn]] void ShutdownChild(const fs::path& cookie)
{
    std::string user, password;
    if (GenerateAuthCookie(std::nullopt, user, password) != GenerateAuthCookieResult::Generated) std::exit(1);
    if (!fs::exists(cookie)) std::exit(2);
    StartRPC();
    InterruptRPC();
    StopRPC();
    std::exit(fs::exists(cookie) ? 3 : 0);
}
} // namespace

TEST_F(HTTPRPCTest, StopRpcRemovesTheCookie)
{
    EXPECT_EXIT(ShutdownChild(NetDir() / ".cookie"), testing::ExitedWithCode(0), "");
}

TEST(HTTPRPC, ConstantTimeTextEqual)
{
    EXPECT_TRUE(ConstantTimeTextEqual("", ""));
    EXPECT_FALSE(ConstantTimeTextEqual("a", ""));
    EXPECT_FALSE(ConstantTimeTextEqual("", "a"));
    EXPECT_TRUE(ConstantTimeTextEqual("abc", "abc"));
    EXPECT_FALSE(ConstantTimeTextEqual("abc", "abd"));
    EXPECT_FALSE(ConstantTimeTextEqual("abcabc", "abc")); // the repeat of b does not fool it
    EXPECT_FALSE(ConstantTimeTextEqual("abc", "abcabc"));
}

TEST_F(HTTPRPCTest, RpcAuthScriptLineLogsIn)
{
    const std::string script{std::string{QUENDAL_TEST_DATA_DIR} + "/../../../share/rpcauth/rpcauth.py"};
    ASSERT_TRUE(fs::exists(script)) << script;
    if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    std::string output;
    {
        FILE* pipe{popen(("python3 '" + script + "' alice").c_str(), "r")};
        ASSERT_NE(pipe, nullptr);
        char buf[512];
        while (fgets(buf, sizeof(buf), pipe)) output += buf;
        ASSERT_EQ(pclose(pipe), 0);
    }
    std::istringstream lines{output};
    std::string line, rpcauth, password;
    while (std::getline(lines, line)) {
        if (line.starts_with("rpcauth=")) rpcauth = line.substr(8);
        if (line == "Your password:") std::getline(lines, password);
    }
    ASSERT_TRUE(rpcauth.starts_with("alice:")) << output;
    ASSERT_FALSE(password.empty()) << output;
    ASSERT_TRUE(Start({{"-rpcauth", {rpcauth}}}));
    EXPECT_EQ(Post(Basic("alice:" + password)).status, 200);
    EXPECT_EQ(Post(Basic("alice:" + password + "x")).status, 401);
}

TEST_F(HTTPRPCTest, LoginCheckCostsTheSameForKnownAndUnknownUsers)
{
    std::vector<std::string> entries;
    for (int i = 0; i < 20; ++i) entries.push_back(RpcAuth("user" + std::to_string(i), "pw"));
    SetOptions({{"-rpcauth", entries}});
    NegateOption("-rpccookiefile");
    ASSERT_TRUE(InitRPCAuthentication());
    EXPECT_TRUE(MatchUserCredentials("user7", "pw"));
    // Best of many interleaved rounds, against the noise of a busy machine.
    // Skipping the HMAC of other users' entries would make an unknown user
    // some ten times cheaper than a known one.
    // The thread's own processor time: other processes taking turns do not count.
    const auto cpu_seconds{[] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }};
    const auto round{[&](std::string_view user) {
        const double start{cpu_seconds()};
        for (int i = 0; i < 50; ++i) EXPECT_FALSE(MatchUserCredentials(user, "wrong"));
        return cpu_seconds() - start;
    }};
    double known{1e9}, unknown{1e9};
    for (int i = 0; i < 20; ++i) {
        known = std::min(known, round("user0"));
        unknown = std::min(unknown, round("nobody"));
    }
    EXPECT_GT(unknown, known / 4);
    EXPECT_LT(unknown, known * 4);
}

TEST_F(HTTPRPCTest, VerifiedLoginsAreKeptOnlyWithTheirCredentials)
{
    // More users than a thread keeps verified values for: the ones pushed
    // out are checked in full again, and still log in.
    std::vector<std::string> entries;
    for (int i = 0; i < 12; ++i) entries.push_back(RpcAuth("user" + std::to_string(i), "pw"));
    SetOptions({{"-rpcauth", entries}});
    NegateOption("-rpccookiefile");
    ASSERT_TRUE(InitRPCAuthentication());
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 12; ++i) {
            std::string user;
            EXPECT_TRUE(CheckAuthorizationHeader(Basic("user" + std::to_string(i) + ":pw"), user));
            EXPECT_EQ(user, "user" + std::to_string(i));
            EXPECT_FALSE(CheckAuthorizationHeader(Basic("user" + std::to_string(i) + ":pW"), user));
        }
    }

    // New credentials: a value that logged in before is checked against them.
    SetOptions({{"-rpcauth", {RpcAuth("user0", "other")}}});
    ASSERT_TRUE(InitRPCAuthentication());
    std::string user;
    EXPECT_FALSE(CheckAuthorizationHeader(Basic("user0:pw"), user));
    EXPECT_EQ(user, "user0");
    EXPECT_TRUE(CheckAuthorizationHeader(Basic("user0:other"), user));
    EXPECT_TRUE(CheckAuthorizationHeader(Basic("user0:other"), user));
}

TEST_F(HTTPRPCTest, StopAndUptimeReachTheNodeThroughTheCookie)
{
    node::NodeContext node;
    std::atomic<int> shutdown_requests{0};
    node.shutdown_request = [&] { return ++shutdown_requests > 0; };
    ASSERT_TRUE(Start({}, std::any{&node}));
    RawClient client{m_port};
    const std::string login{AuthLine("Basic " + Base64Encode(ReadFile(NetDir() / ".cookie")))};
    const auto uptime{client.Request("POST", "/", R"({"jsonrpc":"2.0","method":"uptime","id":1})", login)};
    EXPECT_EQ(uptime.status, 200);
    EXPECT_TRUE(uptime.body.starts_with(R"({"jsonrpc":"2.0","result":)")) << uptime.body;
    const auto stop{client.Request("POST", "/", R"({"method":"stop","id":2})", login)};
    EXPECT_EQ(stop.body, R"({"result":"Zolta Core stopping","error":null,"id":2})" "\n");
    EXPECT_EQ(shutdown_requests, 1);
}
