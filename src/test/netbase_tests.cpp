/*
 * Exercises name and subnet parsing, the process-wide reachability and proxy tables, and outgoing
 * connections, including SOCKS5 dialogues against a scripted server on loopback. Plain TEST cases
 * leave the shared tables alone; those that change them use the NetBaseState fixture, which
 * restores them. Proxy tests run a LoopbackServer that reads fixed byte counts and answers from a
 * script, so the client's bytes can be compared exactly. Special names, numeric texts and loopback
 * sockets keep the tests independent of outside hosts.
 */
#include <netbase.h>

#include <test/util/loopback_server.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {
// Answers every name with one fixed address and counts the calls.
struct FakeLookup {
    int calls{0};
    // The returned function captures this, so the FakeLookup must outlive each copy of it.
    NameLookupFunction Function()
    {
        return [this](const std::string& host, bool allow) -> std::vector<CNetAddr> {
            ++calls;
            if (!allow && host.find_first_not_of("0123456789.:abcdef[]") != std::string::npos) return {};
            // Passes false whatever allow says, so a host name gets an empty answer and no DNS
            // query is sent.
            return SystemResolve(host, false);
        };
    }
};
} // namespace

TEST(NetBaseTest, ResolvesServicesWithPorts)
{
    struct Case {
        std::string text;
        std::string service; // empty: nothing resolves
    };
    // The default port 8337 fills in when the text has none. Bare ::1 is taken as an address, not
    // as a host with port 1. Port 65536 does not fit 16 bits and fails instead of wrapping to 0.
    // The explicit length 8 keeps the NUL in the string, which must not be cut off silently.
    const std::vector<Case> cases{
        {"1.2.3.4:80", "1.2.3.4:80"},  {"1.2.3.4", "1.2.3.4:8337"}, {"1.2.3.4:abc", ""},
        {"[::1]:80", "[::1]:80"},      {"::1", "[::1]:8337"},       {"[::1]", "[::1]:8337"},
        {"1.2.3.4:0", "1.2.3.4:0"},    {"1.2.3.4:65536", ""},       {"", ""},
        {std::string{"1.2.3.4\0", 8}, ""}, {"example.invalid", ""},
    };
    for (const auto& c : cases) {
        const auto service{ResolveService(c.text, 8337, /*allow_lookup=*/false)};
        EXPECT_EQ(service ? service->FormatAddrPort() : "", c.service) << c.text;
    }
    // Failure is reported here as an invalid service and not as an empty optional.
    EXPECT_FALSE(ParseNumericService("example.invalid", 1).IsValidAddress());
    EXPECT_EQ(ParseNumericService("1.2.3.4", 1).FormatAddrPort(), "1.2.3.4:1");
}

// Numeric texts answered without getaddrinfo must answer as it does.
TEST(NetBaseTest, NumericTextsResolveAsTheSystemResolverDoes)
{
    // The reference answer comes from getaddrinfo itself, because short forms such as 127.1 depend
    // on the platform's rules and should not be fixed in a table.
    const auto system{[](const std::string& host) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type and protocol, getaddrinfo may list an address once for each type,
        // and the comparison would see duplicates.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        // Keeps the reference from querying DNS for texts that are not numeric, such as x.
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* res{nullptr};
        std::vector<std::string> out;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
        for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
            CService service;
            if (service.FromSockAddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(service.FormatAddr());
        }
        freeaddrinfo(res);
        return out;
    }};
    for (const std::string host : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "127.1", "1.2.3.256", "1.2.3.4 ",
                                   "::", "::1", "2001:db8::8:800:200c:417a", "::ffff:1.2.3.4", "fe80::1", "fe80::1%1",
                                   "FC00::1", "fd6b:88c0:8724::1", "1:2:3:4:5:6:7:8:9", "", "x"}) {
        std::vector<std::string> ours;
        for (const CNetAddr& addr : SystemResolve(host, /*allow_lookup=*/false)) ours.push_back(addr.FormatAddr());
        // Compares whole lists, so order and number of answers must agree, and a text one side
        // refuses must be refused by the other.
        EXPECT_EQ(ours, system(host)) << host;
    }
}

TEST(NetBaseTest, SpecialNamesNeverReachTheResolver)
{
    FakeLookup fake;
    const std::string i2p{"eaqseizeeutcokbjfivsyljof4ydcmrtgq2tmnzyhe5dwpb5hy7q.b32.i2p"};
    const auto addrs{ResolveHosts(i2p, 0, /*allow_lookup=*/false, fake.Function())};
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_TRUE(addrs[0].IsI2P());
    // Zero calls prove that the name was decoded locally, which is also why it resolves with
    // lookups disallowed.
    EXPECT_EQ(fake.calls, 0);

    // Internal answers are dropped; the maximum counts what is kept.
    const NameLookupFunction internal_then_v4{[](const std::string&, bool) {
        // The internal address is placed first: if dropped answers used up the maximum of 1, the
        // result would be empty.
        CNetAddr internal;
        internal.SetInternalName("x");
        return std::vector<CNetAddr>{internal, *ResolveHost("1.2.3.4", false), *ResolveHost("5.6.7.8", false)};
    }};
    const auto kept{LookupAddresses("anything", 1, true, internal_then_v4)};
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].FormatAddr(), "1.2.3.4");
}

TEST(NetBaseTest, ParsesSubnets)
{
    // Prefixes are read as decimal with leading zeros allowed, so 024 is 24 and not octal 20. A
    // text without a slash becomes a single-address subnet.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"1.2.3.4/24", "1.2.3.0/24"},
        {"1.2.3.4/255.255.255.0", "1.2.3.0/24"},
        {"1.2.3.4/024", "1.2.3.0/24"},
        {"1.2.3.4/0000000032", "1.2.3.4/32"},
        {"1.2.3.4", "1.2.3.4/32"},
        {"::1/128", "::1/128"},
        {"2001:db9::/32", "2001:db9::/32"},
    };
    for (const auto& [text, subnet] : cases) {
        const CSubNet parsed{ParseSubNet(text)};
        EXPECT_TRUE(parsed.IsValidSubnet()) << text;
        EXPECT_EQ(parsed.FormatSubnet(), subnet) << text;
    }
    // A prefix of 256 must fail and not wrap to 0 in a uint8_t, which would give a subnet matching
    // all IPv4. Signs, an empty prefix, a second slash and a host name in place of an address are
    // refused too.
    for (const std::string text : {"1.2.3.4/33", "1.2.3.4/255.0.255.0", "::1/129", "localhost/24", "1.2.3.4/-1",
                                   "1.2.3.4/+8", "1.2.3.4/256", "1.2.3.4/", "", "/24", "1.2.3.4/24/"}) {
        EXPECT_FALSE(ParseSubNet(text).IsValidSubnet()) << text;
    }
    // 7 address characters, a NUL and "/8" make 10. Without the explicit length the string would
    // end at the NUL and parse as a plain address.
    EXPECT_FALSE(ParseSubNet(std::string{"1.2.3.4\0/8", 10}).IsValidSubnet());
}

TEST(NetBaseTest, SocketsAreCloseOnExec)
{
    for (const int family : {AF_INET, AF_INET6, AF_UNIX}) {
        // TCP is not a protocol of AF_UNIX, so that family needs 0.
        const std::unique_ptr<Sock> sock{CreateSockOS(family, SOCK_STREAM, family == AF_UNIX ? 0 : IPPROTO_TCP)};
        if (!sock) continue; // no IPv6 on this machine
        // The flag keeps a program started through exec from inheriting open sockets.
        EXPECT_TRUE(fcntl(sock->Get(), F_GETFD) & FD_CLOEXEC) << family;
    }
}

TEST(NetBaseTest, NetworkNames)
{
    // Names are matched without regard to case.
    EXPECT_EQ(NetworkFromName("IPv6"), NET_IPV6);
    EXPECT_EQ(NetworkFromName("CJDNS"), NET_CJDNS);
    EXPECT_EQ(NetworkFromName("tor"), NET_UNROUTABLE);
    // The internal and unroutable classes have names for output, but neither is accepted as input.
    // NET_UNROUTABLE doubles as the answer for an unknown name, as with "tor".
    EXPECT_EQ(NetworkFromName("internal"), NET_UNROUTABLE);
    EXPECT_EQ(NetworkFromName("not_publicly_routable"), NET_UNROUTABLE);
    EXPECT_EQ(NetworkToName(NET_INTERNAL), "internal");
    EXPECT_EQ(ListNetworkNames(false), (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns"}));
    EXPECT_EQ(ListNetworkNames(true).back(), "not_publicly_routable");
}

TEST(NetBaseTest, AvoidedPortsAreExactlyTheListedServices)
{
    for (const uint16_t port : {1, 21, 22, 53, 3306, 6697, 10080, 27017}) EXPECT_TRUE(IsAvoidedPort(port)) << port;
    for (const uint16_t port : {0, 2, 24, 80, 443, 8080, 8333, 65535}) EXPECT_FALSE(IsAvoidedPort(port)) << port;
    int count{0};
    // The counter is 32 bits wide because a uint16_t would wrap from 65535 to 0 and the loop would
    // not end. Counting the whole range catches an extra port that the samples above miss.
    for (uint32_t port = 0; port <= 65535; ++port) count += IsAvoidedPort(static_cast<uint16_t>(port));
    EXPECT_EQ(count, 85);
}

namespace {
// Puts the process-wide network state back after each test.
class NetBaseState : public ::testing::Test
{
protected:
    // Any connection manager stopped earlier in this process raised it.
    void SetUp() override { g_proxy_interrupt.Clear(); }
    // Runs after a failed ASSERT too, so a test that returns early cannot leave a shortened
    // time-out, a proxy or a triggered interrupt to the next one.
    void TearDown() override
    {
        g_reachable_networks.Reset();
        ClearAllProxies();
        g_proxy_interrupt.Clear();
        g_socks5_timeout_ms = 20000;
    }
};

// The optional is dereferenced unchecked, which is fine because the fixed numeric text needs no
// lookup.
CService Loopback(uint16_t port) { return *ResolveService("127.0.0.1", port, false); }
} // namespace

TEST_F(NetBaseState, ReachableSetNarrowsByNetworkAndAddress)
{
    // The set starts out full, so a test that wants a narrow one has to empty it first.
    for (int net = NET_UNROUTABLE; net < int{NET_MAX}; ++net) EXPECT_TRUE(g_reachable_networks.Contains(Network(net)));
    g_reachable_networks.RemoveAll();
    g_reachable_networks.Add(NET_IPV4);
    g_reachable_networks.Remove(NET_ONION); // not in the set: no change
    CNetAddr onion;
    ASSERT_TRUE(onion.SetFromSpecialName("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"));
    EXPECT_FALSE(g_reachable_networks.Contains(onion));
    EXPECT_FALSE(g_reachable_networks.Contains(*ResolveHost("2001:4860::1", false)));
    EXPECT_FALSE(g_reachable_networks.Contains(*ResolveHost("192.168.0.1", false))); // not routable
    EXPECT_TRUE(g_reachable_networks.Contains(*ResolveHost("8.8.8.8", false)));
}

TEST_F(NetBaseState, UniqueLocalIPv6IsCJDNSOnlyWhenReachable)
{
    struct Case {
        std::string text;
        bool cjdns_reachable;
        std::string subnet; // empty: invalid
        bool is_cjdns;
    };
    const std::vector<Case> cases{
        {"fc00::1", true, "fc00::1", true},
        {"fc00::1", false, "fc00::1/128", false},
        {"fc00::1/128", false, "fc00::1/128", false},
        {"fc00::1/128", true, "", false}, // CJDNS subnets take no prefix
        {"fd00::1", true, "fd00::1/128", false},
    };
    // Each row sets the CJDNS state itself, so rows do not depend on what the previous one left.
    for (const auto& c : cases) {
        if (c.cjdns_reachable) {
            g_reachable_networks.Add(NET_CJDNS);
        } else {
            g_reachable_networks.Remove(NET_CJDNS);
        }
        // The text shows which path was taken: fc00::1 without a prefix is a CJDNS subnet, while
        // fc00::1/128 is an ordinary IPv6 one.
        const CSubNet subnet{ParseSubNet(c.text)};
        EXPECT_EQ(subnet.IsValidSubnet() ? subnet.FormatSubnet() : "", c.subnet) << c.text << c.cjdns_reachable;
        // ResolveHost takes no prefix, so the part from the slash on is cut. Without a slash, find
        // returns npos and substr keeps the whole text.
        const CService mapped{MapIPv6FcToCJDNS(CService{*ResolveHost(c.text.substr(0, c.text.find('/')), false), 8})};
        // Mapping needs both the fc prefix and a reachable CJDNS, so fd00::1 stays IPv6 in either
        // case.
        EXPECT_EQ(mapped.IsCJDNS(), c.cjdns_reachable && c.text.starts_with("fc")) << c.text;
        EXPECT_EQ(mapped.Port(), 8);
    }
}

TEST_F(NetBaseState, ProxyTableKeepsOnlyValidProxies)
{
    Proxy out;
    EXPECT_FALSE(LookupProxyForNetwork(NET_IPV4, out));
    const Proxy tor{Loopback(9050), true};
    EXPECT_TRUE(SetProxyForNetwork(NET_ONION, tor));
    Proxy local_socket{Loopback(9051), false};
    local_socket.m_is_local_socket = true;
    local_socket.m_local_socket_path = "/run/tor/socks";
    EXPECT_FALSE(SetProxyForNetwork(NET_ONION, local_socket)); // unsupported: entry kept
    EXPECT_FALSE(SetProxyForNetwork(NET_ONION, Proxy{}));
    // Reads the entry back after two refused writes; it must still be the first proxy.
    ASSERT_TRUE(LookupProxyForNetwork(NET_ONION, out));
    EXPECT_EQ(out.m_endpoint, tor.m_endpoint);
    EXPECT_TRUE(out.m_stream_isolation);

    EXPECT_FALSE(HasHostNameProxy());
    EXPECT_FALSE(SetHostNameProxy(Proxy{}));
    EXPECT_TRUE(SetHostNameProxy(tor));
    EXPECT_TRUE(GetHostNameProxy(out));
    EXPECT_TRUE(IsProxyAddress(*ResolveHost("127.0.0.1", false)));
    EXPECT_FALSE(IsProxyAddress(*ResolveHost("127.0.0.2", false)));
}

TEST_F(NetBaseState, IsolationCredentialsCountUnderOneRandomPrefix)
{
    IsolationCredentials isolation;
    const ProxyCredentials first{isolation.Next()};
    const ProxyCredentials second{isolation.Next()};
    // 16 hex digits, a dash and a one-digit counter make 18. The length is asserted first because
    // the substr calls below depend on it.
    ASSERT_EQ(first.username.size(), 18u);
    EXPECT_TRUE(IsHexString(first.username.substr(0, 16)));
    EXPECT_EQ(first.username.substr(16), "-0");
    // The first 17 characters are the shared prefix and the dash; only the counter moves from 0 to
    // 1. Different credentials are what lets a proxy such as Tor keep streams apart.
    EXPECT_EQ(second.username, first.username.substr(0, 17) + "1");
    EXPECT_EQ(first.password, first.username);
    EXPECT_EQ(second.password, second.username);
}

TEST(Socks5Test, ReplyTexts)
{
    // The samples sit at the edges of the known codes: 0x08 and 0xF7 have texts, while 0x09 and
    // 0xF8 just past them fall back to two-digit lower-case hex.
    EXPECT_EQ(Socks5ReplyText(0x01), "general failure");
    EXPECT_EQ(Socks5ReplyText(0x08), "address type not supported");
    EXPECT_EQ(Socks5ReplyText(0xF2), "onion service introduction failed");
    EXPECT_EQ(Socks5ReplyText(0xF7), "onion service introduction timed out");
    EXPECT_EQ(Socks5ReplyText(0x09), "unknown (0x09)");
    EXPECT_EQ(Socks5ReplyText(0xF8), "unknown (0xf8)");
}

namespace {
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A SOCKS5 proxy following a script: read n bytes, answer, read, answer, …
// Everything it read is kept for the byte-exact check; a step reading 0
// bytes hangs up.
struct ScriptStep {
    size_t read;
    Bytes reply;
};

// received holds what the script's steps read; bytes that arrive during the final drain are not
// added.
struct Socks5Run {
    bool ok;
    Bytes received;
};

// Plays the script on a loopback server while the calling thread runs Socks5 against it, then
// returns the client's result with the recorded bytes.
Socks5Run RunSocks5(const std::string& host, uint16_t port, const std::optional<ProxyCredentials>& credentials,
                    const std::vector<ScriptStep>& script)
{
    // Declared outside the block because the handler appends to it by reference. The server's
    // scope ends before it is read for the return value.
    Bytes received;
    bool ok;
    {
        LoopbackServer server{[&](int fd) {
            for (const ScriptStep& step : script) {
                if (step.read == 0) return; // hang up
                const Bytes got{LoopbackServer::ReadExactly(fd, step.read)};
                // Stored before the length check, so a partial read still shows up in the
                // comparison.
                received.insert(received.end(), got.begin(), got.end());
                if (got.size() < step.read) return;
                LoopbackServer::WriteAll(fd, step.reply);
            }
            // Holds the connection open after the last step. A proxy that goes silent then looks
            // silent to the client, not closed.
            LoopbackServer::DrainUntilClosed(fd);
        }};
        // Declared after server and so destroyed before it, which closes the client end and lets
        // the drain finish.
        const auto sock{ConnectDirectly(Loopback(server.port), true)};
        EXPECT_TRUE(sock);
        // The null check avoids dereferencing sock when the connect failed; the run then counts as
        // not ok.
        ok = sock && Socks5(host, port, credentials, *sock);
    }
    return {ok, received};
}

// Version 5, success, a reserved zero, type 1 for IPv4, four address bytes, then port 0x208D,
// which is 8333.
const Bytes CONNECTED_V4{0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0x20, 0x8D};
} // namespace

TEST_F(NetBaseState, Socks5DialoguesAreByteExact)
{
    const std::string host{"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"};
    // Version 5, connect, reserved, type 3 for a name, then the length, the name and the port with
    // the high byte first. The proxy gets the name itself, so no local lookup is needed.
    const Bytes request{Cat({{0x05, 0x01, 0x00, 0x03, static_cast<uint8_t>(host.size())}, Text(host), {0x20, 0x8D}})};
    const ProxyCredentials creds{"user", "pass"};
    // Version 1 of the user/password exchange, each text preceded by its length: 1 + 1 + 4 + 1 + 4
    // = 11 bytes.
    const Bytes auth{Cat({{0x01, 4}, Text("user"), {4}, Text("pass")})};
    struct Case {
        std::string name;
        std::optional<ProxyCredentials> credentials;
        std::vector<ScriptStep> script;
        bool ok;
        Bytes sent;
    };
    // The greeting has 3 bytes without credentials and 4 with them, as the second method 02 is
    // then offered; the first step's read count must match. The failed introduction sends just 4
    // reply bytes, so the client must act on the code without waiting for a bound address. That
    // address may be a name of length 0 or 16 IPv6 bytes, each followed by a 2-byte port. The last
    // row hangs up after 2 of 4 address bytes.
    const std::vector<Case> cases{
        {"no auth", std::nullopt, {{3, {0x05, 0x00}}, {request.size(), CONNECTED_V4}}, true, Cat({{0x05, 0x01, 0x00}, request})},
        {"user/pass", creds, {{4, {0x05, 0x02}}, {auth.size(), {0x01, 0x00}}, {request.size(), CONNECTED_V4}}, true,
         Cat({{0x05, 0x02, 0x00, 0x02}, auth, request})},
        {"auth refused", creds, {{4, {0x05, 0x02}}, {auth.size(), {0x01, 0x01}}}, false, Cat({{0x05, 0x02, 0x00, 0x02}, auth})},
        {"auth asked without credentials", std::nullopt, {{3, {0x05, 0x02}}}, false, {0x05, 0x01, 0x00}},
        {"no acceptable method", std::nullopt, {{3, {0x05, 0xFF}}}, false, {0x05, 0x01, 0x00}},
        {"not socks5", std::nullopt, {{3, {0x04, 0x00}}}, false, {0x05, 0x01, 0x00}},
        {"onion intro failed", std::nullopt, {{3, {0x05, 0x00}}, {request.size(), {0x05, 0xF2, 0x00, 0x01}}}, false,
         Cat({{0x05, 0x01, 0x00}, request})},
        {"bound name of length 0", std::nullopt, {{3, {0x05, 0x00}}, {request.size(), {0x05, 0x00, 0x00, 0x03, 0x00, 0x12, 0x34}}},
         true, Cat({{0x05, 0x01, 0x00}, request})},
        {"bound ipv6", std::nullopt, {{3, {0x05, 0x00}}, {request.size(), Cat({{0x05, 0x00, 0x00, 0x04}, Bytes(18, 7)})}}, true,
         Cat({{0x05, 0x01, 0x00}, request})},
        {"bad bound type", std::nullopt, {{3, {0x05, 0x00}}, {request.size(), {0x05, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0}}}, false,
         Cat({{0x05, 0x01, 0x00}, request})},
        {"reserved byte set", std::nullopt, {{3, {0x05, 0x00}}, {request.size(), {0x05, 0x00, 0x01, 0x01, 0, 0, 0, 0, 0, 0}}}, false,
         Cat({{0x05, 0x01, 0x00}, request})},
        {"closed mid reply", std::nullopt, {{3, {0x05, 0x00}}, {request.size(), {0x05, 0x00, 0x00, 0x01, 1, 2}}, {0, {}}}, false,
         Cat({{0x05, 0x01, 0x00}, request})},
    };
    for (const Case& c : cases) {
        const Socks5Run run{RunSocks5(host, 8333, c.credentials, c.script)};
        EXPECT_EQ(run.ok, c.ok) << c.name;
        EXPECT_EQ(run.received, c.sent) << c.name;
    }
}

TEST_F(NetBaseState, Socks5HostLengthLimit)
{
    // The length field is one byte, so 255 is the longest name it can state; port 80 is 0x0050.
    const std::string longest(255, 'a');
    const Bytes request{Cat({{0x05, 0x01, 0x00, 0x03, 255}, Text(longest), {0x00, 0x50}})};
    const Socks5Run sent{RunSocks5(longest, 80, std::nullopt, {{3, {0x05, 0x00}}, {request.size(), CONNECTED_V4}})};
    EXPECT_TRUE(sent.ok);
    EXPECT_EQ(sent.received, Cat({{0x05, 0x01, 0x00}, request}));

    // The step waits for a single byte. None comes, so the read ends when the client closes and
    // received stays empty.
    const Socks5Run refused{RunSocks5(longest + "a", 80, std::nullopt, {{1, {}}})};
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.received.empty()); // nothing written
}

TEST_F(NetBaseState, Socks5SilentProxyTimesOutAndInterruptEndsTheWait)
{
    g_socks5_timeout_ms = 300;
    const auto start{std::chrono::steady_clock::now()};
    // The proxy reads the 3 greeting bytes and then answers with nothing, so the wait for the
    // method reply has to run out.
    EXPECT_FALSE(RunSocks5("example.com", 80, std::nullopt, {{3, {}}}).ok);

    // With a long time-out an interrupt ends the dialogue within about a second.
    g_socks5_timeout_ms = 60000;
    // Needs its own thread, since RunSocks5 blocks the test until the dialogue ends.
    std::thread trigger{[] {
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
        g_proxy_interrupt.Trigger();
    }};
    EXPECT_FALSE(RunSocks5("example.com", 80, std::nullopt, {{3, {}}}).ok);
    // Joined before the interrupt is cleared below; a late Trigger would otherwise stop the next
    // dialogue.
    trigger.join();
    // Covers both runs. The limit is half of the 60-second time-out, so passing it means the
    // interrupt ended the second wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{30});

    // A cleared interrupt lets dialogues run again.
    g_proxy_interrupt.Clear();
    // The request for example.com is 5 + 11 + 2 = 18 bytes.
    EXPECT_TRUE(RunSocks5("example.com", 80, std::nullopt, {{3, {0x05, 0x00}}, {18, CONNECTED_V4}}).ok);
}

TEST_F(NetBaseState, ConnectsDirectlyOrThroughProxy)
{
    CNetAddr onion;
    ASSERT_TRUE(onion.SetFromSpecialName("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"));
    EXPECT_FALSE(ConnectDirectly(CService{onion, 8333}, false)); // no socket family
    // Nothing listens on the free port, so the connect is refused at once.
    EXPECT_FALSE(ConnectDirectly(Loopback(FreeLoopbackPort()), false)); // refused

    bool proxy_failed{false};
    EXPECT_FALSE(ConnectViaProxy(Proxy{}, "example.com", 80, proxy_failed));
    // proxy_failed separates an unusable proxy, as here, from a target that a working proxy could
    // not reach.
    EXPECT_TRUE(proxy_failed);

    // A reachable proxy that refuses the target: no socket, the proxy not blamed.
    proxy_failed = false;
    {
        LoopbackServer server{[](int fd) {
            // Stream isolation is on, so the client offers two methods and its greeting has 4
            // bytes. The server picks 00, which skips the credentials exchange.
            LoopbackServer::ReadExactly(fd, 4);
            LoopbackServer::WriteAll(fd, {0x05, 0x00});
            LoopbackServer::ReadExactly(fd, 18);
            // Reply code 5 means connection refused by the target. The proxy did its part, so
            // proxy_failed must stay false.
            LoopbackServer::WriteAll(fd, {0x05, 0x05, 0x00, 0x01});
            LoopbackServer::DrainUntilClosed(fd);
        }};
        EXPECT_FALSE(ConnectViaProxy(Proxy{Loopback(server.port), true}, "example.com", 80, proxy_failed));
        EXPECT_FALSE(proxy_failed);
    }

    // A direct connect gives a non-blocking socket bound to a loopback address.
    LoopbackServer server{[](int fd) { LoopbackServer::DrainUntilClosed(fd); }};
    const auto sock{ConnectDirectly(Loopback(server.port), true)};
    ASSERT_TRUE(sock);
    EXPECT_EQ(GetBindAddress(*sock).FormatAddr(), "127.0.0.1");
}
