#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <net_settings.h>
#include <netbase.h>
#include <random/random.h>
#include <test/util/args_test_util.h>
#include <test/util/line_server.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// The SAFECOOKIE keys as the Tor control protocol publishes them; the fake
// control port computes its side of the handshake with them.
const std::string SERVER_KEY{"Tor safe cookie authentication server-to-controller hash"};
const std::string CLIENT_KEY{"Tor safe cookie authentication controller-to-server hash"};
const std::string SERVICE_ID{"vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd"};
const std::string PRIVATE_KEY{"ED25519-V3:aGVsbG8gd29ybGQgdGhpcyBpcyBhIHRlc3Qga2V5"};

std::vector<uint8_t> Hmac(const std::string& key, const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> out(HMACSHA256::OUTPUT_SIZE);
    HMACSHA256{reinterpret_cast<const unsigned char*>(key.data()), key.size()}
        .Write(message.data(), message.size())
        .Finalize(out.data());
    return out;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b, const std::vector<uint8_t>& c)
{
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// A Tor control port on loopback, written from the control protocol: it
// answers PROTOCOLINFO, AUTHCHALLENGE, AUTHENTICATE, GETINFO and ADD_ONION
// and records every command it receives.
class FakeTorControl
{
public:
    FakeSetting<std::string> methods{"NULL"};
    FakeSetting<std::string> cookie_path;
    FakeSetting<std::vector<uint8_t>> cookie; // the first 32 bytes of the cookie file
    FakeSetting<size_t> server_nonce_size{32};
    FakeSetting<bool> wrong_server_hash{false};
    FakeSetting<std::string> password; // the AUTHENTICATE argument HASHEDPASSWORD accepts
    FakeSetting<std::string> socks_reply{"250-net/listeners/socks=\"127.0.0.1:9050\"\r\n250 OK\r\n"};
    FakeSetting<bool> drop_after_add_onion{false};

    std::string address() const { return "127.0.0.1:" + std::to_string(m_server.port); }

    std::vector<std::string> Commands()
    {
        std::lock_guard lock{m_mutex};
        return m_commands;
    }
    bool Received(const std::string& prefix)
    {
        for (const auto& c : Commands()) {
            if (c.starts_with(prefix)) return true;
        }
        return false;
    }

private:
    void Serve(int fd)
    {
        std::vector<uint8_t> client_nonce, server_nonce;
        while (auto line = m_server.ReadLine(fd)) {
            {
                std::lock_guard lock{m_mutex};
                m_commands.push_back(*line);
            }
            std::string reply;
            if (*line == "PROTOCOLINFO 1") {
                reply = "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=" + methods.Get();
                if (const std::string path{cookie_path.Get()}; !path.empty()) reply += " COOKIEFILE=\"" + path + "\"";
                reply += "\r\n250-VERSION Tor=\"0.4.8.10\"\r\n250 OK\r\n";
            } else if (line->starts_with("AUTHCHALLENGE SAFECOOKIE ")) {
                client_nonce = TryParseHexBytes(line->substr(25)).value_or(std::vector<uint8_t>{});
                server_nonce.assign(server_nonce_size.Get(), 0x5a);
                auto hash = Hmac(SERVER_KEY, Concat(cookie.Get(), client_nonce, server_nonce));
                if (wrong_server_hash.Get()) hash[0] ^= 1;
                reply = "250 AUTHCHALLENGE SERVERHASH=" + BytesToHex(hash) + " SERVERNONCE=" + BytesToHex(server_nonce) + "\r\n";
            } else if (line->starts_with("AUTHENTICATE")) {
                const std::string arg = line->size() > 13 ? line->substr(13) : "";
                bool ok = arg.empty() && methods.Get().find("NULL") != std::string::npos;
                if (const std::string wanted{password.Get()}; !wanted.empty()) ok = arg == wanted;
                if (const std::vector<uint8_t> secret{cookie.Get()}; !secret.empty()) {
                    ok = arg == BytesToHex(Hmac(CLIENT_KEY, Concat(secret, client_nonce, server_nonce)));
                }
                reply = ok ? "250 OK\r\n" : "515 Authentication failed: Password did not match\r\n";
            } else if (*line == "GETINFO net/listeners/socks") {
                reply = socks_reply.Get();
            } else if (line->starts_with("ADD_ONION ")) {
                reply = "250-ServiceID=" + SERVICE_ID + "\r\n";
                if (line->find("NEW:ED25519-V3") != std::string::npos) reply += "250-PrivateKey=" + PRIVATE_KEY + "\r\n";
                reply += "250 OK\r\n";
                MultiLoopbackServer::Send(fd, reply);
                if (drop_after_add_onion.Get()) {
                    drop_after_add_onion = false;
                    return;
                }
                continue;
            } else {
                reply = "510 Unrecognized command\r\n";
            }
            MultiLoopbackServer::Send(fd, reply);
        }
    }

    std::mutex m_mutex;
    std::vector<std::string> m_commands;
    MultiLoopbackServer m_server{[this](int fd) { Serve(fd); }};
};

// Runs base's loop in short slices until condition holds or 10 s pass.
bool RunUntil(event_base* base, const std::function<bool()>& condition, std::chrono::milliseconds limit = 10000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        timeval slice{0, 20000};
        event_base_loopexit(base, &slice);
        event_base_dispatch(base);
    }
    return true;
}

void RunFor(event_base* base, std::chrono::milliseconds time)
{
    RunUntil(base, [] { return false; }, time);
}

void SetOption(const std::string& name, const std::vector<std::string>& values)
{
    g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
        if (values.empty()) {
            layers.forced.erase(SettingKey(name));
            return;
        }
        common::SettingsValue list{UniValue::VARR};
        for (const auto& v : values) list.append(v);
        layers.forced[SettingKey(name)] = values.size() == 1 ? common::SettingsValue{values[0]} : list;
    });
}

class TorControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainKind::REGTEST);
        SetOption("-datadir", {fs::PathToUtf8(m_dir.path())});
        SetOption("-regtest", {"1"});
        g_option_store.ForgetCachedPaths();
        fs::create_directories(g_option_store.DataDirectory());
        ClearLocalAddresses();
        ClearAllProxies();
    }
    void TearDown() override
    {
        for (const char* name : {"-datadir", "-regtest", "-torpassword", "-onion", "-onlynet"}) SetOption(name, {});
        g_option_store.ForgetCachedPaths();
        ClearLocalAddresses();
        ClearAllProxies();
        g_reachable_networks.Reset();
        event_base_free(m_base);
    }

    fs::path KeyFile() const { return g_option_store.DataDirectory() / "onion_v3_private_key"; }
    CService Published() const
    {
        return ParseNumericService(SERVICE_ID + ".onion", CurrentChainParams().GetDefaultPort());
    }
    std::string AddOnionLine(const std::string& key) const
    {
        return "ADD_ONION " + key + " Port=" + std::to_string(CurrentChainParams().GetDefaultPort()) + ",127.0.0.1:18445";
    }

    ScratchDirectory m_dir{"torcontrol"};
    event_base* m_base{event_base_new()};
    const CService m_target{LoopbackOnionTarget(18445)};
};

} // namespace

TEST(TorReplyParseTest, SplitReplyLine)
{
    EXPECT_EQ(SplitReplyLine("VERSION Tor=x"), (std::pair<std::string, std::string>{"VERSION", "Tor=x"}));
    EXPECT_EQ(SplitReplyLine("AUTH"), (std::pair<std::string, std::string>{"AUTH", ""}));
    EXPECT_EQ(SplitReplyLine("A  B"), (std::pair<std::string, std::string>{"A", " B"}));
}

TEST(TorReplyParseTest, ParseReplyKeyValuesGrammar)
{
    using Map = std::map<std::string, std::string>;
    const std::vector<std::pair<std::string, Map>> cases{
        {"A=1 B=2 OPT X", {{"A", "1"}, {"B", "2"}}},
        {"A=1 B=2 OPT", {}},
        {"A=x=y", {{"A", "x=y"}}},
        {"A=1 A=2", {{"A", "2"}}},
        {"KEY", {}},
        {"A=", {{"A", ""}}},
        {"A=\"open", {}},
        {"A=\"a b\" C=d", {{"A", "a b"}, {"C", "d"}}},
        {"A=\"\\101\"", {{"A", "A"}}},
        {"A=\"\\1010\"", {{"A", "A0"}}},
        {"A=\"\\477\"", {{"A", "'7"}}},
        {"A=\"\\\\\"", {{"A", "\\"}}},
        {"A=\"x\\\"y\"", {{"A", "x\"y"}}},
        {"A=\"\\n\\t\\r\\q\"", {{"A", "\n\t\rq"}}},
        {"COOKIEFILE=\"/home/x/.tor/control_auth_cookie\"", {{"COOKIEFILE", "/home/x/.tor/control_auth_cookie"}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseReplyKeyValues(text), expected) << text;
}

TEST(TorReplyParseTest, SafeCookieDigestIsHmacOverCookieAndNonces)
{
    const std::vector<uint8_t> cookie(32, 1), client(32, 2), server(32, 3);
    EXPECT_EQ(SafeCookieDigest(SERVER_KEY, cookie, client, server), Hmac(SERVER_KEY, Concat(cookie, client, server)));
    EXPECT_NE(SafeCookieDigest(CLIENT_KEY, cookie, client, server), SafeCookieDigest(SERVER_KEY, cookie, client, server));
}

TEST(TorRetryTest, BackOffGrowsByHalfAndStopsAt600Seconds)
{
    std::vector<float> delays{1.0f};
    while (delays.size() < 30) delays.push_back(NextTorRetryDelay(delays.back()));
    EXPECT_FLOAT_EQ(delays[1], 1.5f);
    EXPECT_FLOAT_EQ(delays[2], 2.25f);
    EXPECT_FLOAT_EQ(delays[3], 3.375f);
    EXPECT_FLOAT_EQ(delays.back(), 600.0f);
    for (size_t i = 1; i < delays.size(); ++i) EXPECT_LE(delays[i], 600.0f);
}

TEST(TorControlConnectionTest, RepliesAreFramedAndDispatchedInOrder)
{
    std::vector<std::string> to_send;
    std::atomic<bool> go{false};
    MultiLoopbackServer server{[&](int fd) {
        while (!go) std::this_thread::sleep_for(5ms);
        // Two replies in one write, an event in between, one reply in pieces, LF-only lines.
        MultiLoopbackServer::Send(fd, "250-A\r\n250 OK\r\n650 CIRC 1 BUILT\r\nab\r\nabc OK\r\n");
        std::this_thread::sleep_for(50ms);
        MultiLoopbackServer::Send(fd, "-12-first\n");
        std::this_thread::sleep_for(50ms);
        MultiLoopbackServer::Send(fd, "-12 last\n");
        while (server.ReadLine(fd)) {
        }
    }};
    event_base* base = event_base_new();
    {
        TorControlConnection conn{base};
        bool connected{false};
        ASSERT_TRUE(conn.Connect("127.0.0.1:" + std::to_string(server.port), [&](TorControlConnection&) { connected = true; },
                                 [](TorControlConnection&) {}));
        ASSERT_TRUE(RunUntil(base, [&] { return connected; }));
        std::vector<TorControlReply> replies;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(conn.SendCommand("X", [&](TorControlConnection&, const TorControlReply& r) { replies.push_back(r); }));
        }
        go = true;
        ASSERT_TRUE(RunUntil(base, [&] { return replies.size() == 3; }));
        EXPECT_EQ(replies[0].status_code, 250);
        EXPECT_EQ(replies[0].text_lines, (std::vector<std::string>{"A", "OK"}));
        EXPECT_EQ(replies[1].status_code, 0);
        EXPECT_EQ(replies[1].text_lines, (std::vector<std::string>{"OK"}));
        EXPECT_EQ(replies[2].status_code, -12);
        EXPECT_EQ(replies[2].text_lines, (std::vector<std::string>{"first", "last"}));
    }
    event_base_free(base);
}

TEST(TorControlConnectionTest, OverlongLineClosesWithoutNotice)
{
    for (const size_t size : {TOR_MAX_LINE_LENGTH, TOR_MAX_LINE_LENGTH + 1}) {
        std::atomic<bool> sent{false};
        std::atomic<bool> peer_closed{false};
        MultiLoopbackServer server{[&](int fd) {
            MultiLoopbackServer::Send(fd, std::string(size, 'x'));
            sent = true;
            while (server.ReadLine(fd)) {
            }
            peer_closed = true;
        }};
        event_base* base = event_base_new();
        {
            TorControlConnection conn{base};
            bool connected{false}, disconnected{false};
            ASSERT_TRUE(conn.Connect("127.0.0.1:" + std::to_string(server.port),
                                     [&](TorControlConnection&) { connected = true; },
                                     [&](TorControlConnection&) { disconnected = true; }));
            ASSERT_TRUE(RunUntil(base, [&] { return connected && sent; }));
            RunUntil(base, [&] { return peer_closed.load(); }, 1000ms);
            EXPECT_EQ(peer_closed.load(), size > TOR_MAX_LINE_LENGTH) << size;
            EXPECT_FALSE(disconnected);
            // A closed connection queues nothing.
            EXPECT_EQ(conn.SendCommand("X", [](TorControlConnection&, const TorControlReply&) {}), size <= TOR_MAX_LINE_LENGTH);
        }
        event_base_free(base);
    }
}

TEST_F(TorControllerTest, NullAuthenticationPublishesAndCachesTheKeyOwnerOnly)
{
    FakeTorControl tor;
    {
        TorController controller{m_base, tor.address(), m_target};
        ASSERT_TRUE(RunUntil(m_base, [&] { return controller.PublishedService().IsValidAddress(); }));
        EXPECT_EQ(controller.PublishedService(), Published());
        EXPECT_TRUE(IsLocalAddress(Published()));
        RunUntil(m_base, [&] { return tor.Received("GETINFO"); });
    }
    const auto commands = tor.Commands();
    EXPECT_EQ(commands, (std::vector<std::string>{"PROTOCOLINFO 1", "AUTHENTICATE", "GETINFO net/listeners/socks",
                                                  AddOnionLine("NEW:ED25519-V3")}));
    std::ifstream in{KeyFile()};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>{in}, {}), PRIVATE_KEY);
    struct stat st{};
    ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Destroying the controller withdraws the address.
    EXPECT_FALSE(IsLocalAddress(Published()));

    // The next start sends the cached key.
    FakeTorControl again;
    TorController controller{m_base, again.address(), m_target};
    ASSERT_TRUE(RunUntil(m_base, [&] { return again.Received("ADD_ONION"); }));
    EXPECT_EQ(again.Commands().back(), AddOnionLine(PRIVATE_KEY));
}

TEST_F(TorControllerTest, AuthenticationChoice)
{
    struct Case {
        std::string name;
        std::string methods;
        std::string password;       // -torpassword
        size_t cookie_size;         // 0: no cookie file
        size_t server_nonce_size;
        bool wrong_server_hash;
        std::vector<std::string> expected; // commands after PROTOCOLINFO, up to ADD_ONION
    };
    const std::string escaped{"AUTHENTICATE \"pa\\\"ss\\\\word\""};
    const std::vector<Case> cases{
        {"null", "NULL", "", 0, 32, false, {"AUTHENTICATE", "GETINFO", "ADD_ONION"}},
        {"password escapes quote and backslash", "NULL,HASHEDPASSWORD", "pa\"ss\\word", 0, 32, false,
         {escaped, "GETINFO", "ADD_ONION"}},
        {"password with a line break is not sent", "HASHEDPASSWORD", "pw\r\nSIGNAL HALT", 0, 32, false, {}},
        {"password without HASHEDPASSWORD", "NULL", "secret", 0, 32, false, {}},
        {"safe cookie", "COOKIE,SAFECOOKIE", "", 32, 32, false, {"AUTHCHALLENGE", "AUTHENTICATE ", "GETINFO", "ADD_ONION"}},
        {"40-byte cookie uses its first 32 bytes", "SAFECOOKIE", "", 40, 32, false,
         {"AUTHCHALLENGE", "AUTHENTICATE ", "GETINFO", "ADD_ONION"}},
        {"31-byte cookie", "SAFECOOKIE", "", 31, 32, false, {}},
        {"31-byte server nonce", "SAFECOOKIE", "", 32, 31, false, {"AUTHCHALLENGE"}},
        {"wrong server hash", "SAFECOOKIE", "", 32, 32, true, {"AUTHCHALLENGE"}},
        {"cookie alone", "COOKIE", "", 32, 32, false, {}},
        {"password only, none given", "HASHEDPASSWORD", "", 0, 32, false, {}},
    };
    for (const Case& c : cases) {
        FakeTorControl tor;
        tor.methods = c.methods;
        tor.server_nonce_size = c.server_nonce_size;
        tor.wrong_server_hash = c.wrong_server_hash;
        if (!c.password.empty()) tor.password = "\"pa\\\"ss\\\\word\"";
        SetOption("-torpassword", c.password.empty() ? std::vector<std::string>{} : std::vector{c.password});
        if (c.cookie_size > 0) {
            std::vector<uint8_t> cookie(c.cookie_size);
            for (size_t i = 0; i < cookie.size(); ++i) cookie[i] = static_cast<uint8_t>(i * 7 + 1);
            const fs::path path = m_dir.Write("cookie", std::string(cookie.begin(), cookie.end()));
            tor.cookie_path = fs::PathToUtf8(path);
            tor.cookie = std::vector<uint8_t>(cookie.begin(), cookie.begin() + std::min<size_t>(32, cookie.size()));
        }
        {
            TorController controller{m_base, tor.address(), m_target};
            if (c.expected.empty() || c.expected.back() != "ADD_ONION") {
                RunUntil(m_base, [&] { return tor.Received("PROTOCOLINFO"); });
                RunFor(m_base, 300ms);
            } else {
                EXPECT_TRUE(RunUntil(m_base, [&] { return tor.Received("ADD_ONION"); })) << c.name;
            }
        }
        auto commands = tor.Commands();
        ASSERT_FALSE(commands.empty()) << c.name;
        EXPECT_EQ(commands[0], "PROTOCOLINFO 1") << c.name;
        commands.erase(commands.begin());
        ASSERT_EQ(commands.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < commands.size(); ++i) {
            if (c.expected[i] == "AUTHENTICATE" || c.expected[i].starts_with("AUTHENTICATE \"")) {
                EXPECT_EQ(commands[i], c.expected[i]) << c.name;
            } else {
                EXPECT_TRUE(commands[i].starts_with(c.expected[i])) << c.name << ": " << commands[i];
            }
        }
        fs::remove(KeyFile());
    }
}

// The cookie path comes from the Tor daemon; a FIFO there once held the
// controller's thread until a writer came.
TEST_F(TorControllerTest, CookieThatIsNotARegularFileIsRefusedAtOnce)
{
    const fs::path fifo{m_dir.path() / "cookie_fifo"};
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {fifo, m_dir.path()}) {
        FakeTorControl tor;
        tor.methods = "SAFECOOKIE";
        tor.cookie_path = fs::PathToUtf8(path);
        {
            TorController controller{m_base, tor.address(), m_target};
            EXPECT_TRUE(RunUntil(m_base, [&] { return tor.Received("PROTOCOLINFO"); }));
            RunFor(m_base, 300ms);
        }
        EXPECT_EQ(tor.Commands(), std::vector<std::string>{"PROTOCOLINFO 1"}) << path;
    }
}

TEST_F(TorControllerTest, CachedKeyWithLineBreakIsNotSent)
{
    std::ofstream{KeyFile()} << "ED25519-V3:abc\r\nDEL_ONION x";
    FakeTorControl tor;
    TorController controller{m_base, tor.address(), m_target};
    ASSERT_TRUE(RunUntil(m_base, [&] { return tor.Received("GETINFO"); }));
    RunFor(m_base, 300ms);
    EXPECT_FALSE(tor.Received("ADD_ONION"));
    EXPECT_FALSE(tor.Received("DEL_ONION"));
}

TEST_F(TorControllerTest, CachedKeyThatCannotBeReadIsKeptAndNoServiceIsPublished)
{
    // A FIFO must not hold the constructor (start-up) until a writer comes;
    // neither it nor a directory may be replaced by a new service's key.
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "directory");
        if (fifo) {
            ASSERT_EQ(::mkfifo(KeyFile().c_str(), 0600), 0);
        } else {
            fs::create_directory(KeyFile());
        }
        FakeTorControl tor;
        TorController controller{m_base, tor.address(), m_target};
        ASSERT_TRUE(RunUntil(m_base, [&] { return tor.Received("GETINFO"); }));
        RunFor(m_base, 300ms);
        EXPECT_FALSE(tor.Received("ADD_ONION"));
        EXPECT_EQ(fs::status(KeyFile()).type(), fifo ? fs::file_type::fifo : fs::file_type::directory);
        fs::remove(KeyFile());
    }
}

TEST_F(TorControllerTest, SocksListenerBecomesTheOnionProxy)
{
    struct Case {
        std::string reply;
        std::vector<std::string> onlynet;
        std::string proxy;
        bool reachable;
    };
    const std::vector<Case> cases{
        {"250-net/listeners/socks=\"10.0.0.1:9050\" \"127.0.0.1:9150\"\r\n250 OK\r\n", {}, "127.0.0.1:9150", true},
        {"250-net/listeners/socks='[::1]:9100'\r\n250 OK\r\n", {"onion"}, "[::1]:9100", true},
        {"552 Unrecognized key\r\n", {"ipv4"}, "127.0.0.1:9050", false},
        {"250-net/listeners/socks=\r\n250 OK\r\n", {}, "127.0.0.1:9050", true},
    };
    for (const Case& c : cases) {
        g_reachable_networks.Remove(NET_ONION);
        SetOption("-onlynet", c.onlynet);
        FakeTorControl tor;
        tor.socks_reply = c.reply;
        Proxy proxy;
        {
            TorController controller{m_base, tor.address(), m_target};
            ASSERT_TRUE(RunUntil(m_base, [&] { return LookupProxyForNetwork(NET_ONION, proxy); })) << c.reply;
        }
        EXPECT_EQ(proxy.m_endpoint.FormatAddrPort(), c.proxy) << c.reply;
        EXPECT_TRUE(proxy.m_stream_isolation);
        EXPECT_EQ(g_reachable_networks.Contains(NET_ONION), c.reachable) << c.reply;
        ClearAllProxies();
        fs::remove(KeyFile());
    }
    // With -onion set the proxy is left alone.
    SetOption("-onion", {"127.0.0.1:9999"});
    FakeTorControl tor;
    TorController controller{m_base, tor.address(), m_target};
    ASSERT_TRUE(RunUntil(m_base, [&] { return tor.Received("ADD_ONION"); }));
    EXPECT_FALSE(tor.Received("GETINFO"));
}

TEST_F(TorControllerTest, DroppedConnectionWithdrawsTheAddressAndReconnects)
{
    FakeTorControl tor;
    tor.drop_after_add_onion = true;
    TorController controller{m_base, tor.address(), m_target};
    ASSERT_TRUE(RunUntil(m_base, [&] { return tor.Received("ADD_ONION"); }));
    // After the drop the address goes; the retry after 1 s publishes it again.
    ASSERT_TRUE(RunUntil(m_base, [&] { return !controller.PublishedService().IsValidAddress(); }));
    EXPECT_FALSE(IsLocalAddress(Published()));
    EXPECT_FLOAT_EQ(controller.RetryDelay(), 1.5f);
    ASSERT_TRUE(RunUntil(m_base, [&] { return controller.PublishedService().IsValidAddress(); }));
    EXPECT_TRUE(IsLocalAddress(Published()));
    EXPECT_FLOAT_EQ(controller.RetryDelay(), 1.0f); // reset by the successful connection
}

TEST_F(TorControllerTest, FailedReconnectKeepsRetryingWithBackOff)
{
    // A control host that does not resolve: each attempt fails before it starts.
    const auto old_lookup = g_name_lookup;
    g_name_lookup = [](const std::string&, bool) { return std::vector<CNetAddr>{}; };
    const bool old_allow = g_allow_name_lookup;
    g_allow_name_lookup = true;
    {
        TorController controller{m_base, "tor.invalid:9051", m_target};
        EXPECT_EQ(event_base_get_num_events(m_base, EVENT_BASE_COUNT_ADDED), 0);
        std::vector<float> seen;
        for (int i = 0; i < 4; ++i) {
            controller.Reconnect();
            seen.push_back(controller.RetryDelay());
            // The retry timer is armed again.
            EXPECT_EQ(event_base_get_num_events(m_base, EVENT_BASE_COUNT_ADDED), 1);
        }
        EXPECT_EQ(seen, (std::vector<float>{1.5f, 2.25f, 3.375f, 5.0625f}));
    }
    g_name_lookup = old_lookup;
    g_allow_name_lookup = old_allow;
}

TEST_F(TorControllerTest, InterruptEndsTheThreadWhileARetryIsPending)
{
    SetOption("-torcontrol", {"127.0.0.1:" + std::to_string(FreeLoopbackPort())});
    StartTorControl(m_target);
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    InterruptTorControl();
    EndTorControl();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    SetOption("-torcontrol", {});
}
