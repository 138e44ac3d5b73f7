/*
 * Drives the Tor control client against scripted servers on loopback. FakeTorControl plays the
 * daemon and records the commands it gets, while the test thread runs the client's libevent loop
 * through RunUntil and RunFor. The tests cover reply parsing, framing and size limits on a bare
 * TorControlConnection, then TorController as a whole: authentication, the cached key, the onion
 * proxy, publication and reconnection. Options, proxies, local addresses and reachable networks
 * are process-wide, so the fixture TorControllerTest resets them around its tests.
 */
#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <logging/logging.h>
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
// The two directions use different keys, so the hash the server sends cannot serve as the client's
// own proof.
const std::string CLIENT_KEY{"Tor safe cookie authentication controller-to-server hash"};
// Published parses this as an onion address, so it has to stay a well-formed name.
const std::string SERVICE_ID{"vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd"};
const std::string PRIVATE_KEY{"ED25519-V3:aGVsbG8gd29ybGQgdGhpcyBpcyBhIHRlc3Qga2V5"};

// Computes the HMAC without SafeCookieDigest, so the tests compare that function with a separate
// calculation.
std::vector<uint8_t> Hmac(const std::string& key, const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> out(HMACSHA256::OUTPUT_SIZE);
    HMACSHA256{reinterpret_cast<const unsigned char*>(key.data()), key.size()}
        .Write(message.data(), message.size())
        .Finalize(out.data());
    return out;
}

// The order of the parts matters to the hash: the handshake uses cookie, client nonce, server
// nonce.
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
    // The settings are read with Get as a reply is built, so a change made during a test takes
    // effect from the next command on.
    FakeSetting<std::string> methods{"NULL"};
    FakeSetting<std::string> cookie_path;
    FakeSetting<std::vector<uint8_t>> cookie; // the first 32 bytes of the cookie file
    FakeSetting<size_t> server_nonce_size{32};
    FakeSetting<bool> wrong_server_hash{false};
    FakeSetting<std::string> password; // the AUTHENTICATE argument HASHEDPASSWORD accepts
    FakeSetting<std::string> socks_reply{"250-net/listeners/socks=\"127.0.0.1:9050\"\r\n250 OK\r\n"};
    FakeSetting<bool> drop_after_add_onion{false};
    // Raw bytes for the wire, so a test has to include the CR LF and the final 250 line itself.
    FakeSetting<std::string> add_onion_reply; // replaces the usual answer when set
    // How the first `failing` connections go wrong before the usual dialogue.
    enum class Failure { CLOSE_AT_ONCE, CLOSE_AFTER_PROTOCOLINFO, OVERLONG_LINE, ENDLESS_REPLY };
    FakeSetting<Failure> failure{Failure::CLOSE_AT_ONCE};
    FakeSetting<int> failing{0};

    //! When each connection was accepted.
    std::vector<std::chrono::steady_clock::time_point> Accepted()
    {
        std::lock_guard lock{m_mutex};
        return m_accepted;
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(m_server.port); }

    // Returns a copy made under the lock, so the caller can walk it while the server goes on
    // recording.
    std::vector<std::string> Commands()
    {
        std::lock_guard lock{m_mutex};
        return m_commands;
    }
    // Becomes true when the command is recorded, which is before its reply is sent. A test that
    // depends on the effect of the reply has to keep the loop running afterwards.
    bool Received(const std::string& prefix)
    {
        for (const auto& c : Commands()) {
            if (c.starts_with(prefix)) return true;
        }
        return false;
    }

private:
    // Streams continuation lines until the peer closes (or far past any bound).
    static void SendEndlessReply(int fd)
    {
        // One block is 64 lines of 1006 bytes, 64384 bytes in all, and it holds no final line, so
        // the reply stays open.
        const std::string lines = [] {
            std::string text;
            for (int i = 0; i < 64; ++i) text += "250-" + std::string(1000, 'x') + "\r\n";
            return text;
        }();
        // The bound ends the test even if the client reads on without closing.
        for (size_t sent = 0; sent < 4 * TOR_MAX_REPLY_BYTES; sent += lines.size()) {
            // MSG_NOSIGNAL turns a write to a closed socket into an error return; without it
            // SIGPIPE would end the test process.
            if (send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    // Handles one connection from start to finish; returning is how the fake hangs up. The failure
    // modes come first, then the normal dialogue runs until the client closes.
    void Serve(int fd)
    {
        bool fails;
        {
            std::lock_guard lock{m_mutex};
            m_accepted.push_back(std::chrono::steady_clock::now());
            // The connection just added counts too: with failing at 2, the first and second go
            // wrong and the third is served. Counting under the same lock as the push keeps the
            // numbers right if connections overlap.
            fails = static_cast<int>(m_accepted.size()) <= failing.Get();
        }
        if (fails) {
            const Failure how{failure.Get()};
            // The order of the tests matters. CLOSE_AT_ONCE returns before reading, while the
            // other modes first take the client's opening line. That line is not added to
            // m_commands, so a failed connection leaves no trace in Commands.
            if (how == Failure::CLOSE_AT_ONCE || !m_server.ReadLine(fd) || how == Failure::CLOSE_AFTER_PROTOCOLINFO) return;
            // One byte over the limit and no line end, so the client must refuse it by length
            // alone.
            if (how == Failure::OVERLONG_LINE) MultiLoopbackServer::Send(fd, std::string(TOR_MAX_LINE_LENGTH + 1, 'x'));
            if (how == Failure::ENDLESS_REPLY) SendEndlessReply(fd);
            // Until the client closes.
            while (m_server.ReadLine(fd)) {
            }
            return;
        }
        // Kept for the length of the connection, because AUTHENTICATE is checked against the
        // nonces exchanged in the earlier AUTHCHALLENGE.
        std::vector<uint8_t> client_nonce, server_nonce;
        while (auto line = m_server.ReadLine(fd)) {
            {
                // The lock covers the recording alone, so a slow send does not block Commands in
                // the test thread.
                std::lock_guard lock{m_mutex};
                m_commands.push_back(*line);
            }
            std::string reply;
            if (*line == "PROTOCOLINFO 1") {
                reply = "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=" + methods.Get();
                if (const std::string path{cookie_path.Get()}; !path.empty()) reply += " COOKIEFILE=\"" + path + "\"";
                reply += "\r\n250-VERSION Tor=\"0.4.8.10\"\r\n250 OK\r\n";
            } else if (line->starts_with("AUTHCHALLENGE SAFECOOKIE ")) {
                // The command and its two spaces take 25 characters; the client's nonce follows in
                // hex. Text that does not parse leaves an empty nonce, and the hashes then differ.
                client_nonce = TryParseHexBytes(line->substr(25)).value_or(std::vector<uint8_t>{});
                server_nonce.assign(server_nonce_size.Get(), 0x5a);
                auto hash = Hmac(SERVER_KEY, Concat(cookie.Get(), client_nonce, server_nonce));
                if (wrong_server_hash.Get()) hash[0] ^= 1;
                reply = "250 AUTHCHALLENGE SERVERHASH=" + BytesToHex(hash) + " SERVERNONCE=" + BytesToHex(server_nonce) + "\r\n";
            } else if (line->starts_with("AUTHENTICATE")) {
                // The word and its space take 13 characters. A bare AUTHENTICATE is shorter and
                // gives an empty argument, as the NULL method sends.
                const std::string arg = line->size() > 13 ? line->substr(13) : "";
                // Later rules override earlier ones: NULL accepts an empty argument, a set
                // password accepts nothing but itself, and a set cookie accepts nothing but the
                // client's hash.
                bool ok = arg.empty() && methods.Get().find("NULL") != std::string::npos;
                if (const std::string wanted{password.Get()}; !wanted.empty()) ok = arg == wanted;
                if (const std::vector<uint8_t> secret{cookie.Get()}; !secret.empty()) {
                    ok = arg == BytesToHex(Hmac(CLIENT_KEY, Concat(secret, client_nonce, server_nonce)));
                }
                reply = ok ? "250 OK\r\n" : "515 Authentication failed: Password did not match\r\n";
            } else if (*line == "GETINFO net/listeners/socks") {
                reply = socks_reply.Get();
            } else if (line->starts_with("ADD_ONION ")) {
                reply = add_onion_reply.Get();
                if (reply.empty()) {
                    reply = "250-ServiceID=" + SERVICE_ID + "\r\n";
                    // The private key is returned for a new service only; a client that sent its
                    // own key gets just the service id.
                    if (line->find("NEW:ED25519-V3") != std::string::npos) reply += "250-PrivateKey=" + PRIVATE_KEY + "\r\n";
                    reply += "250 OK\r\n";
                }
                // This branch sends its own reply because the drop has to come after it; the
                // continue then skips the shared send at the end of the loop.
                MultiLoopbackServer::Send(fd, reply);
                if (drop_after_add_onion.Get()) {
                    // Long enough for the test to see what the reply did.
                    std::this_thread::sleep_for(200ms);
                    // Cleared before hanging up, so the next connection is served normally and the
                    // test can watch the recovery.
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

    // Guards m_commands and m_accepted, which the server side writes while the tests read them.
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
    std::vector<std::chrono::steady_clock::time_point> m_accepted;
    // Declared last: it is built once the members that Serve uses exist, and destroyed before they
    // go.
    MultiLoopbackServer m_server{[this](int fd) { Serve(fd); }};
};

// Runs base's loop in short slices until condition holds or 10 s pass.
bool RunUntil(event_base* base, const std::function<bool()>& condition, std::chrono::milliseconds limit = 10000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Each slice lasts up to 20 ms, after which the condition is tested again. This way
        // changes that wake no libevent event, such as a command recorded by the fake, are noticed
        // as well.
        timeval slice{0, 20000};
        event_base_loopexit(base, &slice);
        event_base_dispatch(base);
    }
    return true;
}

// The condition is never true, so the loop runs for the whole time. Tests use it to give an
// unwanted command the chance to appear before they assert its absence.
void RunFor(event_base* base, std::chrono::milliseconds time)
{
    RunUntil(base, [] { return false; }, time);
}

// A control connection to a loopback port on a loop of its own, noting
// whether it connected and whether it was told of a close.
struct ConnectionOnLoop {
    // The callbacks capture this, so the object must stay where it was built. The flags have
    // initialisers and are therefore set before Connect can call back.
    explicit ConnectionOnLoop(uint16_t port)
    {
        started = conn.Connect("127.0.0.1:" + std::to_string(port), [this](TorControlConnection&) { connected = true; },
                               [this](TorControlConnection&) { disconnected = true; });
    }
    struct Loop {
        event_base* base{event_base_new()};
        ~Loop() { event_base_free(base); }
    } loop; // first, so that it goes last
    TorControlConnection conn{loop.base};
    bool started{false}, connected{false}, disconnected{false};
};

// Writes to the forced layer under the store's lock. An empty list removes the option, one value
// is stored as a plain string, and several become an array.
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

// Gives each test a regtest data directory of its own, an event loop and a target port.
// Controllers belong in the test body, not among the members: TearDown frees the loop, and a
// controller must be gone by then.
class TorControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainKind::REGTEST);
        SetOption("-datadir", {fs::PathToUtf8(m_dir.path())});
        SetOption("-regtest", {"1"});
        // Has to follow the new -datadir and come before DataDirectory, which could otherwise
        // answer with the path of an earlier test.
        g_option_store.ForgetCachedPaths();
        fs::create_directories(g_option_store.DataDirectory());
        ClearLocalAddresses();
        ClearAllProxies();
    }
    void TearDown() override
    {
        // A test that sets an option missing from this list has to clear it itself.
        for (const char* name : {"-datadir", "-regtest", "-torpassword", "-onion", "-onlynet"}) SetOption(name, {});
        g_option_store.ForgetCachedPaths();
        ClearLocalAddresses();
        ClearAllProxies();
        g_reachable_networks.Reset();
        event_base_free(m_base);
    }

    fs::path KeyFile() const { return g_option_store.DataDirectory() / "onion_v3_private_key"; }
    // The address the controller should publish: the fake's service id with the chain's default
    // port.
    CService Published() const
    {
        return ParseNumericService(SERVICE_ID + ".onion", CurrentChainParams().GetDefaultPort());
    }
    // The full command expected, where key is either the request for a new key or a cached key.
    // The port 18445 has to match m_target.
    std::string AddOnionLine(const std::string& key) const
    {
        return "ADD_ONION " + key + " Port=" + std::to_string(CurrentChainParams().GetDefaultPort()) + ",127.0.0.1:18445";
    }

    // The child's set-up made a data directory of its own, which its end by
    // _Exit would leave behind.
    [[noreturn]] void ExitChild(int code)
    {
        // The error_code form does not throw, so a failed removal cannot replace the exit code the
        // parent is waiting for.
        std::error_code ec;
        fs::remove_all(m_dir.path(), ec);
        std::_Exit(code);
    }

    // Starts logging to log and meets, in turn, a refused ADD_ONION reply
    // with a key, a cookie of the wrong size and a key that cannot be saved.
    [[noreturn]] void RefusalsChild(const fs::path& log, const fs::path& cookie)
    {
        // Exit code 2 means that logging did not start and 3 that an awaited step was not reached;
        // the parent accepts 0 alone.
        auto& logger = LoggerInstance();
        logger.m_file_path = log;
        logger.m_print_to_file = true;
        logger.m_print_to_console = false;
        if (!logger.StartLogging()) ExitChild(2);
        {
            FakeTorControl tor;
            tor.add_onion_reply = "250-PrivateKey=" + PRIVATE_KEY + "\r\n250 OK\r\n";
            TorController controller{m_base, tor.address(), m_target};
            if (!RunUntil(m_base, [&] { return tor.Received("ADD_ONION"); })) ExitChild(3);
            // The command is recorded before the reply goes out, so the controller needs this time
            // to read the reply and log its refusal.
            RunFor(m_base, 300ms);
        }
        {
            FakeTorControl tor;
            tor.methods = "SAFECOOKIE";
            tor.cookie_path = fs::PathToUtf8(cookie);
            TorController controller{m_base, tor.address(), m_target};
            if (!RunUntil(m_base, [&] { return tor.Received("PROTOCOLINFO"); })) ExitChild(3);
            RunFor(m_base, 300ms);
        }
        {
            FakeTorControl tor;
            // The quoted value holds the escapes \\r and \\n, which decode to a line break inside
            // the key. The service is still published, so the wait below looks for the address.
            tor.add_onion_reply = "250-ServiceID=" + SERVICE_ID + "\r\n250-PrivateKey=\"ED25519-V3:x\\r\\ny\"\r\n250 OK\r\n";
            TorController controller{m_base, tor.address(), m_target};
            if (!RunUntil(m_base, [&] { return IsLocalAddress(Published()); })) ExitChild(3);
        }
        // std::_Exit does not flush stdio buffers, and log lines still held there would be missing
        // from the file the parent reads.
        std::fflush(nullptr);
        ExitChild(0);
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
    // The split is at the first space and the rest is kept as it stands, second space included.
    EXPECT_EQ(SplitReplyLine("A  B"), (std::pair<std::string, std::string>{"A", " B"}));
}

TEST(TorReplyParseTest, ParseReplyKeyValuesGrammar)
{
    using Map = std::map<std::string, std::string>;
    // A word followed by a space before any = ends the parse and keeps the pairs so far, but a
    // last word without = voids the whole result, as does an open quote. A repeated key takes its
    // last value. Octal escapes read up to three digits: \\101 is 65, the letter A. \\477 would be
    // 319, beyond a byte, so two digits are read: 39, an apostrophe, followed by a plain 7.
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
    // The three parts have different bytes, so putting them together in the wrong order changes
    // the digest.
    const std::vector<uint8_t> cookie(32, 1), client(32, 2), server(32, 3);
    EXPECT_EQ(SafeCookieDigest(SERVER_KEY, cookie, client, server), Hmac(SERVER_KEY, Concat(cookie, client, server)));
    EXPECT_NE(SafeCookieDigest(CLIENT_KEY, cookie, client, server), SafeCookieDigest(SERVER_KEY, cookie, client, server));
}

TEST(TorRetryTest, BackOffGrowsByHalfAndStopsAt600Seconds)
{
    // Growth by half would give about 438 at index 15 and 657 at index 16, so thirty entries run
    // well past the point where the limit takes over.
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
    // Holds the server back until three handlers are queued, since a reply is matched to the
    // oldest waiting handler.
    std::atomic<bool> go{false};
    MultiLoopbackServer server{[&](int fd) {
        while (!go) std::this_thread::sleep_for(5ms);
        // Two replies in one write, an event in between, one reply in pieces, LF-only lines.
        MultiLoopbackServer::Send(fd, "250-A\r\n250 OK\r\n650 CIRC 1 BUILT\r\nab\r\nabc OK\r\n");
        std::this_thread::sleep_for(50ms);
        // The continuation line came 50 ms earlier, so the connection has to keep a half-built
        // reply from one read to the next.
        MultiLoopbackServer::Send(fd, "-12-first\n");
        std::this_thread::sleep_for(50ms);
        MultiLoopbackServer::Send(fd, "-12 last\n");
        // Keeps the socket open until the client closes; returning early would add a disconnect to
        // the test.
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
        // Five messages reach three handlers: the 650 event and the two-character line ab use up
        // none of them.
        EXPECT_EQ(replies[0].status_code, 250);
        EXPECT_EQ(replies[0].text_lines, (std::vector<std::string>{"A", "OK"}));
        // A code that is not a number reads as 0, while the first three characters -12 below read
        // as a negative number.
        EXPECT_EQ(replies[1].status_code, 0);
        EXPECT_EQ(replies[1].text_lines, (std::vector<std::string>{"OK"}));
        EXPECT_EQ(replies[2].status_code, -12);
        EXPECT_EQ(replies[2].text_lines, (std::vector<std::string>{"first", "last"}));
    }
    // The inner block has destroyed the connection by now, as it must be before its loop is freed.
    event_base_free(base);
}

TEST(TorControlConnectionTest, OverlongLineClosesAndNotifies)
{
    // Neither text has a line end. At the limit exactly, the client waits for more; one byte
    // further, it has to close.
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
        ConnectionOnLoop c{server.port};
        ASSERT_TRUE(c.started);
        ASSERT_TRUE(RunUntil(c.loop.base, [&] { return c.connected && sent; }));
        // The result is ignored on purpose: with the allowed size the client does not close and
        // the full second passes.
        RunUntil(c.loop.base, [&] { return peer_closed.load(); }, 1000ms);
        EXPECT_EQ(peer_closed.load(), size > TOR_MAX_LINE_LENGTH) << size;
        // Told, so that the owner connects again.
        EXPECT_EQ(c.disconnected, size > TOR_MAX_LINE_LENGTH) << size;
        // A closed connection queues nothing.
        EXPECT_EQ(c.conn.SendCommand("X", [](TorControlConnection&, const TorControlReply&) {}), size <= TOR_MAX_LINE_LENGTH);
    }
}

TEST(TorControlConnectionTest, OneReplyIsBoundedInLinesAndBytes)
{
    struct Case {
        std::string name;
        size_t line_size; // bytes of a continuation line, "250-" and CR LF included
        // In the refused cases this is chosen just past a bound. Each 90000-byte line carries
        // 89994 bytes of text, so TOR_MAX_REPLY_BYTES / 89994 + 1 lines hold more text than the
        // limit allows.
        size_t lines;     // continuation lines before the final one
        bool delivered;
    };
    const std::vector<Case> cases{
        {"10 MiB in 10,240 lines", 1024, 10240, true},
        {"too many empty lines", 6, TOR_MAX_REPLY_LINES + 1, false},
        {"too many bytes", 90000, TOR_MAX_REPLY_BYTES / 89994 + 1, false},
    };
    for (const Case& c : cases) {
        std::atomic<bool> peer_closed{false};
        MultiLoopbackServer server{[&](int fd) {
            // Waits for the command, so the client's handler is queued before the reply begins.
            if (!server.ReadLine(fd)) return;
            // The 6 bytes are \"250-\" and CR LF; a line_size of 6 therefore makes a line without
            // text, which tests the line count on its own.
            const std::string line = "250-" + std::string(c.line_size - 6, 'x') + "\r\n";
            std::string chunk;
            for (size_t i = 0; i < c.lines; ++i) {
                chunk += line;
                // Sends in blocks of at least 64 KiB, and the second test flushes what is left
                // after the last line.
                if (chunk.size() >= (1 << 16) || i + 1 == c.lines) {
                    // A client that gives up in the middle of the reply makes send fail, which is
                    // expected in the refused cases.
                    if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
                    chunk.clear();
                }
            }
            MultiLoopbackServer::Send(fd, "250 OK\r\n");
            while (server.ReadLine(fd)) {
            }
            peer_closed = true;
        }};
        ConnectionOnLoop on_loop{server.port};
        event_base* const base{on_loop.loop.base};
        ASSERT_TRUE(on_loop.started);
        ASSERT_TRUE(RunUntil(base, [&] { return on_loop.connected; }));
        std::optional<TorControlReply> reply;
        ASSERT_TRUE(on_loop.conn.SendCommand("X", [&](TorControlConnection&, const TorControlReply& r) { reply = r; }));
        // Either outcome ends the wait, so a wrong result shows in the checks below instead of as
        // a timeout.
        EXPECT_TRUE(RunUntil(base, [&] { return reply || on_loop.disconnected; }, 30000ms)) << c.name;
        EXPECT_EQ(reply.has_value(), c.delivered) << c.name;
        EXPECT_EQ(on_loop.disconnected, !c.delivered) << c.name;
        if (reply) {
            EXPECT_EQ(reply->status_code, 250);
            // The final OK line is counted with the continuation lines.
            ASSERT_EQ(reply->text_lines.size(), c.lines + 1);
            EXPECT_EQ(reply->text_lines.front().size(), c.line_size - 6);
            EXPECT_EQ(reply->text_lines.back(), "OK");
        } else {
            // Being told of a disconnect is not enough: the server has to see the socket closed as
            // well.
            EXPECT_TRUE(RunUntil(base, [&] { return peer_closed.load(); })) << c.name;
        }
    }
}

// If the first command's handler outlived its connection, it would stand ahead of the second one
// and receive the answer to SECOND.
TEST(TorControlConnectionTest, ClosedConnectionDropsItsPendingHandlers)
{
    std::atomic<int> accepted{0};
    MultiLoopbackServer server{[&](int fd) {
        // The first connection takes the command and closes; the second answers.
        const bool first = accepted++ == 0;
        while (auto line = server.ReadLine(fd)) {
            if (first) return;
            MultiLoopbackServer::Send(fd, "250 " + *line + "\r\n");
        }
    }};
    event_base* base = event_base_new();
    {
        TorControlConnection conn{base};
        bool connected{false};
        int disconnects{0};
        const auto on_connected = [&](TorControlConnection&) { connected = true; };
        const auto on_disconnected = [&](TorControlConnection&) { ++disconnects; };
        const std::string address{"127.0.0.1:" + std::to_string(server.port)};
        std::vector<std::string> answers;
        const auto handler = [&](const std::string& name) {
            // The name is captured by value because the parameter is gone once the outer lambda
            // returns.
            return [&answers, name](TorControlConnection&, const TorControlReply& r) {
                answers.push_back(name + ":" + (r.text_lines.empty() ? "" : r.text_lines[0]));
            };
        };
        ASSERT_TRUE(conn.Connect(address, on_connected, on_disconnected));
        ASSERT_TRUE(RunUntil(base, [&] { return connected; }));
        ASSERT_TRUE(conn.SendCommand("FIRST", handler("first")));
        ASSERT_TRUE(RunUntil(base, [&] { return disconnects == 1; }));
        // The flag is shared by both connections, and without the reset the next wait would end at
        // once.
        connected = false;
        ASSERT_TRUE(conn.Connect(address, on_connected, on_disconnected));
        ASSERT_TRUE(RunUntil(base, [&] { return connected; }));
        ASSERT_TRUE(conn.SendCommand("SECOND", handler("second")));
        ASSERT_TRUE(RunUntil(base, [&] { return !answers.empty(); }));
        // Leaves time for a stale or doubled call to show up in answers.
        RunFor(base, 100ms);
        EXPECT_EQ(answers, std::vector<std::string>{"second:SECOND"});
    }
    event_base_free(base);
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
    // The whole dialogue is compared, so an extra, missing or reordered command fails the test.
    EXPECT_EQ(commands, (std::vector<std::string>{"PROTOCOLINFO 1", "AUTHENTICATE", "GETINFO net/listeners/socks",
                                                  AddOnionLine("NEW:ED25519-V3")}));
    std::ifstream in{KeyFile()};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>{in}, {}), PRIVATE_KEY);
    struct stat st{};
    ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
    // The key is the service's identity: whoever can read it can run the same onion address.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Destroying the controller withdraws the address.
    EXPECT_FALSE(IsLocalAddress(Published()));

    // The next start sends the cached key.
    FakeTorControl again;
    // Declared after the fake, so the controller is destroyed first and its server outlives it.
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
        // Empty when the controller should stop after PROTOCOLINFO. Entries are prefixes, except
        // for AUTHENTICATE with no argument or with a quoted one, which must match in full.
        std::vector<std::string> expected; // commands after PROTOCOLINFO, up to ADD_ONION
    };
    const std::string escaped{"AUTHENTICATE \"pa\\\"ss\\\\word\""};
    // A configured password is not given up for another method: with NULL alone on offer nothing
    // more is sent. Nor does the plain COOKIE method count, even though a good cookie file exists.
    const std::vector<Case> cases{
        {"null", "NULL", "", 0, 32, false, {"AUTHENTICATE", "GETINFO", "ADD_ONION"}},
        {"password escapes quote and backslash", "NULL,HASHEDPASSWORD", "pa\"ss\\word", 0, 32, false,
         {escaped, "GETINFO", "ADD_ONION"}},
        {"password with a line break is not sent", "HASHEDPASSWORD", "pw\r\nSIGNAL HALT", 0, 32, false, {}},
        {"password without HASHEDPASSWORD", "NULL", "secret", 0, 32, false, {}},
        {"safe cookie", "COOKIE,SAFECOOKIE", "", 32, 32, false, {"AUTHCHALLENGE", "AUTHENTICATE ", "GETINFO", "ADD_ONION"}},
        {"40-byte cookie", "SAFECOOKIE", "", 40, 32, false, {}},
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
        // The fake accepts just the escaped form, so a password sent without escaping would fail
        // to log in.
        if (!c.password.empty()) tor.password = "\"pa\\\"ss\\\\word\"";
        SetOption("-torpassword", c.password.empty() ? std::vector<std::string>{} : std::vector{c.password});
        if (c.cookie_size > 0) {
            std::vector<uint8_t> cookie(c.cookie_size);
            // The byte values vary with their position, so a cookie that was shifted or read in
            // part would give another hash.
            for (size_t i = 0; i < cookie.size(); ++i) cookie[i] = static_cast<uint8_t>(i * 7 + 1);
            const fs::path path = m_dir.Write("cookie", std::string(cookie.begin(), cookie.end()));
            tor.cookie_path = fs::PathToUtf8(path);
            // Keeping the first 32 bytes means that a controller which cut the 40-byte file to
            // size would log in, and the case would then fail on the extra commands.
            tor.cookie = std::vector<uint8_t>(cookie.begin(), cookie.begin() + std::min<size_t>(32, cookie.size()));
        }
        {
            TorController controller{m_base, tor.address(), m_target};
            if (c.expected.empty() || c.expected.back() != "ADD_ONION") {
                RunUntil(m_base, [&] { return tor.Received("PROTOCOLINFO"); });
                // PROTOCOLINFO is recorded before its reply goes out. The extra time lets a
                // command that should not follow arrive and be counted.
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
                // The cookie hash depends on the client's nonce, so the test can check just the
                // start of such a line; the fake has checked the hash itself.
                EXPECT_TRUE(commands[i].starts_with(c.expected[i])) << c.name << ": " << commands[i];
            }
        }
        // A key saved by this case would otherwise be loaded as the cached key in the next one.
        fs::remove(KeyFile());
    }
}

// The cookie path comes from the Tor daemon, which could name any file to
// test guesses of its first bytes; a FIFO there once held the controller's
// thread until a writer came.
TEST_F(TorControllerTest, CookieThatIsNotARegularFileOfExactly32BytesIsRefusedAtOnce)
{
    const fs::path fifo{m_dir.path() / "cookie_fifo"};
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path good{m_dir.Write("cookie", std::string(32, 'c'))};
    const fs::path link{m_dir.path() / "cookie_link"};
    fs::create_symlink(good, link);
    // A FIFO, a directory, a symbolic link to a good cookie, a longer text file, and a file one
    // byte too long.
    const std::vector<fs::path> paths{fifo, m_dir.path(), link, m_dir.Write("passwd", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"),
                                      m_dir.Write("long", std::string(33, 'c'))};
    for (const fs::path& path : paths) {
        FakeTorControl tor;
        tor.methods = "SAFECOOKIE";
        tor.cookie_path = fs::PathToUtf8(path);
        {
            TorController controller{m_base, tor.address(), m_target};
            EXPECT_TRUE(RunUntil(m_base, [&] { return tor.Received("PROTOCOLINFO"); }));
            RunFor(m_base, 300ms);
        }
        // Not even AUTHCHALLENGE may follow, since its hash would depend on the bytes of the file.
        EXPECT_EQ(tor.Commands(), std::vector<std::string>{"PROTOCOLINFO 1"}) << path;
    }
    // The file the link names is a good cookie.
    FakeTorControl tor;
    tor.methods = "SAFECOOKIE";
    tor.cookie_path = fs::PathToUtf8(good);
    tor.cookie = std::vector<uint8_t>(32, 'c');
    TorController controller{m_base, tor.address(), m_target};
    EXPECT_TRUE(RunUntil(m_base, [&] { return tor.Received("ADD_ONION"); }));
}

TEST_F(TorControllerTest, CachedKeyWithLineBreakIsNotSent)
{
    // Sent as it stands, this key would end the ADD_ONION line early and make DEL_ONION x a
    // command of its own.
    std::ofstream{KeyFile()} << "ED25519-V3:abc\r\nDEL_ONION x";
    FakeTorControl tor;
    TorController controller{m_base, tor.address(), m_target};
    ASSERT_TRUE(RunUntil(m_base, [&] { return tor.Received("GETINFO"); }));
    // GETINFO goes out just before ADD_ONION in a normal run, so an ADD_ONION that is still coming
    // would arrive in this time.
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
        // The type is checked because a new key saved over the path would have turned it into a
        // regular file.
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
        // Taken out first, so that finding it afterwards proves the controller added it.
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
    // The listener is not even asked for, which shows that the choice is made before the command
    // and not on its reply.
    EXPECT_FALSE(tor.Received("GETINFO"));
}

TEST_F(TorControllerTest, DroppedConnectionWithdrawsTheAddressAndReconnects)
{
    FakeTorControl tor;
    // The fake hangs up 200 ms after its reply, long enough for the first wait below to see the
    // address published.
    tor.drop_after_add_onion = true;
    TorController controller{m_base, tor.address(), m_target};
    ASSERT_TRUE(RunUntil(m_base, [&] { return controller.PublishedService().IsValidAddress(); }));
    // After the drop the address goes; the retry after 1 s publishes it again.
    ASSERT_TRUE(RunUntil(m_base, [&] { return !controller.PublishedService().IsValidAddress(); }));
    EXPECT_FALSE(IsLocalAddress(Published()));
    // The wait now running is still 1 s; 1.5 is already the delay for the attempt after it.
    EXPECT_FLOAT_EQ(controller.RetryDelay(), 1.5f);
    ASSERT_TRUE(RunUntil(m_base, [&] { return controller.PublishedService().IsValidAddress(); }));
    EXPECT_TRUE(IsLocalAddress(Published()));
    EXPECT_FLOAT_EQ(controller.RetryDelay(), 1.0f); // reset by the successful connection
}

TEST_F(TorControllerTest, EveryCloseLeadsToAReconnectionAndThePublication)
{
    using Failure = FakeTorControl::Failure;
    const std::vector<std::pair<std::string, Failure>> cases{
        {"closed at once", Failure::CLOSE_AT_ONCE},
        {"closed after PROTOCOLINFO", Failure::CLOSE_AFTER_PROTOCOLINFO},
        {"overlong line", Failure::OVERLONG_LINE},
        {"endless reply", Failure::ENDLESS_REPLY},
    };
    for (const auto& [name, failure] : cases) {
        FakeTorControl tor;
        tor.failure = failure;
        tor.failing = 1;
        {
            TorController controller{m_base, tor.address(), m_target};
            // The limit is doubled because a case may have to take in a large reply before the 1 s
            // retry even starts.
            EXPECT_TRUE(RunUntil(m_base, [&] { return controller.PublishedService().IsValidAddress(); }, 20000ms))
                << name;
            EXPECT_FLOAT_EQ(controller.RetryDelay(), 1.0f) << name;
        }
        // One failed connection and one good one; a third would mean that a single close led to
        // two attempts.
        EXPECT_EQ(tor.Accepted().size(), 2u) << name;
        // The fake records nothing on a connection it fails, so this is the dialogue of the second
        // one alone.
        EXPECT_EQ(tor.Commands(), (std::vector<std::string>{"PROTOCOLINFO 1", "AUTHENTICATE", "GETINFO net/listeners/socks",
                                                            AddOnionLine("NEW:ED25519-V3")}))
            << name;
        fs::remove(KeyFile());
    }
}

TEST_F(TorControllerTest, ConnectionsThatFailGrowTheBackOff)
{
    // Accepted and closed at once, twice: the second wait is the longer one.
    FakeTorControl tor;
    tor.failing = 2;
    TorController controller{m_base, tor.address(), m_target};
    ASSERT_TRUE(RunUntil(m_base, [&] { return controller.PublishedService().IsValidAddress(); }));
    const auto accepted = tor.Accepted();
    ASSERT_EQ(accepted.size(), 3u);
    // The waits are 1 s and 1.5 s; both bounds allow 100 ms for timing differences.
    EXPECT_GE(accepted[1] - accepted[0], 900ms);
    EXPECT_GE(accepted[2] - accepted[1], 1400ms);
}

TEST_F(TorControllerTest, DaemonKeyThatTheNextStartWouldRefuseIsNotSaved)
{
    struct Case {
        std::string name;
        std::string reply;
        bool published;
    };
    const std::string id_line{"250-ServiceID=" + SERVICE_ID + "\r\n"};
    const std::vector<Case> cases{
        {"line break", id_line + "250-PrivateKey=\"ED25519-V3:abc\\r\\nDEL_ONION x\"\r\n250 OK\r\n", true},
        {"space", id_line + "250-PrivateKey=\"ED25519-V3:abc Flags=Detach\"\r\n250 OK\r\n", true},
        {"90,000 characters", id_line + "250-PrivateKey=ED25519-V3:" + std::string(90000, 'A') + "\r\n250 OK\r\n", true},
        {"no service id", "250-PrivateKey=" + PRIVATE_KEY + "\r\n250 OK\r\n", false},
        {"service id that is no onion name", "250-ServiceID=1.2.3.4\r\n250-PrivateKey=" + PRIVATE_KEY + "\r\n250 OK\r\n",
         false},
    };
    for (const Case& c : cases) {
        FakeTorControl tor;
        tor.add_onion_reply = c.reply;
        // The hang-up forces a second connection within the controller's life, which shows whether
        // the refused key was kept in memory.
        tor.drop_after_add_onion = true;
        {
            TorController controller{m_base, tor.address(), m_target};
            ASSERT_TRUE(RunUntil(m_base, [&] { return tor.Received("ADD_ONION"); })) << c.name;
            if (c.published) {
                EXPECT_TRUE(RunUntil(m_base, [&] { return IsLocalAddress(Published()); })) << c.name;
            }
            // Nor is it kept: the next connection asks for a new key again.
            EXPECT_TRUE(RunUntil(m_base, [&] { return tor.Accepted().size() == 2 && tor.Commands().size() == 8; }))
                << c.name;
        }
        EXPECT_FALSE(fs::exists(KeyFile())) << c.name;
        const auto commands = tor.Commands();
        EXPECT_EQ(commands.size(), 8u) << c.name;
        // A dialogue has four commands and ends with ADD_ONION, so indexes 3 and 7 hold the two
        // requests.
        for (size_t i = 3; i < commands.size(); i += 4) EXPECT_EQ(commands[i], AddOnionLine("NEW:ED25519-V3")) << c.name;
        fs::remove(KeyFile());
    }
}

// The logger starts only once per process, so the child that logs is a new
// process (the threadsafe style).
TEST_F(TorControllerTest, RefusalsAreWarnedOfAndNoKeyIsLogged)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe child runs this test again from its start. Parent and child have to agree on
    // this directory, or the parent would look for the log in the wrong place.
    const ScratchDirectory logs{"torcontrol_log", ScratchDirectory::InChild::PARENTS};
    const fs::path log{logs.path() / "debug.log"};
    const fs::path cookie{logs.Write("cookie", std::string(40, 'c'))};
    EXPECT_EXIT(RefusalsChild(log, cookie), ::testing::ExitedWithCode(0), "");
    std::ifstream in{log};
    const std::string text{std::istreambuf_iterator<char>{in}, {}};
    // The first 11 characters are the prefix ED25519-V3: and are no secret, so the search uses 12
    // characters of the key proper.
    EXPECT_EQ(text.find(PRIVATE_KEY.substr(11, 12)), std::string::npos) << text;
    EXPECT_NE(text.find("tor: Error parsing ADD_ONION parameters:"), std::string::npos) << text;
    EXPECT_NE(text.find("    PrivateKey (not shown)"), std::string::npos) << text;
    EXPECT_NE(text.find("tor: Authentication cookie " + fs::PathToUtf8(cookie) + " is not exactly 32 bytes"),
              std::string::npos) << text;
    EXPECT_NE(text.find("tor: The service private key from the Tor daemon is refused"), std::string::npos) << text;
}

TEST_F(TorControllerTest, FailedReconnectKeepsRetryingWithBackOff)
{
    // A control host that does not resolve: each attempt fails before it starts.
    const auto old_lookup = g_name_lookup;
    // An empty answer makes the lookup fail without touching the network.
    g_name_lookup = [](const std::string&, bool) { return std::vector<CNetAddr>{}; };
    const bool old_allow = g_allow_name_lookup;
    g_allow_name_lookup = true;
    {
        TorController controller{m_base, "tor.invalid:9051", m_target};
        // The constructor's failed attempt leaves no timer behind, so the retries below are
        // started by hand.
        EXPECT_EQ(event_base_get_num_events(m_base, EVENT_BASE_COUNT_ADDED), 0);
        std::vector<float> seen;
        for (int i = 0; i < 4; ++i) {
            controller.Reconnect();
            seen.push_back(controller.RetryDelay());
            // The retry timer is armed again.
            EXPECT_EQ(event_base_get_num_events(m_base, EVENT_BASE_COUNT_ADDED), 1);
        }
        // These fractions are exact in binary, so plain equality works for the floats.
        EXPECT_EQ(seen, (std::vector<float>{1.5f, 2.25f, 3.375f, 5.0625f}));
    }
    // Put back after the controller is gone, because both variables are global and later tests
    // would inherit them.
    g_name_lookup = old_lookup;
    g_allow_name_lookup = old_allow;
}

TEST_F(TorControllerTest, InterruptEndsTheThreadWhileARetryIsPending)
{
    // Nothing is expected to listen on the free port, so the first attempt is refused and the
    // retry timer is left waiting.
    SetOption("-torcontrol", {"127.0.0.1:" + std::to_string(FreeLoopbackPort())});
    StartTorControl(m_target);
    // Long enough for the thread to start and the attempt to fail, but well short of the 1 s
    // retry.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    // The interrupt comes first: it makes the loop stop, and EndTorControl can then finish without
    // waiting for the retry.
    InterruptTorControl();
    EndTorControl();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // TearDown does not clear this option.
    SetOption("-torcontrol", {});
}
