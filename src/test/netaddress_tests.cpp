/*
 * Checks how an address is classified, printed, compared and matched once it has been built from
 * numeric text, raw bytes, a special name or a socket address. The helpers build the inputs with
 * lookups off, so no test needs a network. Most tests are tables of input and expected result,
 * with rows placed on both sides of a range boundary. Later tests combine addresses into services,
 * subnets and address records, and end with the scores that rank one of our addresses against a
 * peer's. No state is shared between tests.
 */
#include <netaddress.h>
#include <netbase.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {
constexpr const char* ONION{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};
// Differs from ONION in one letter, k to i near the end. Length and alphabet stay correct, so it
// is the checksum comparison that has to refuse it.
constexpr const char* ONION_BAD_CHECKSUM{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3iead.onion"};
constexpr const char* I2P{"eaqseizeeutcokbjfivsyljof4ydcmrtgq2tmnzyhe5dwpb5hy7q.b32.i2p"};

CNetAddr Ip(const std::string& text)
{
    const auto addr{ResolveHost(text, /*allow_lookup=*/false)};
    EXPECT_TRUE(addr) << text;
    return addr.value_or(CNetAddr{});
}

CNetAddr FromLegacy(std::array<uint8_t, 16> bytes)
{
    return CNetAddr{std::span<const uint8_t, 16>{bytes}};
}

CNetAddr Cjdns(const std::string& text)
{
    CNetAddr addr{Ip(text)};
    addr.MarkAsCJDNS();
    return addr;
}
} // namespace

TEST(NetAddressTest, LegacyBytesSplitIntoNetworks)
{
    // Ten zero bytes and then ffff mark an IPv4-mapped address, which becomes IPv4 and not IPv6.
    const CNetAddr mapped{FromLegacy({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4})};
    EXPECT_TRUE(mapped.IsIPv4());
    EXPECT_EQ(mapped.FormatAddr(), "1.2.3.4");

    // The retired onion prefix makes the whole input collapse to the default address; it must not
    // survive as ordinary IPv6.
    const CNetAddr onion_v2{FromLegacy({0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
    EXPECT_EQ(onion_v2, CNetAddr{});
    EXPECT_FALSE(onion_v2.IsValidAddress());

    const CNetAddr internal{FromLegacy({0xFD, 0x6B, 0x88, 0xC0, 0x87, 0x24, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
    EXPECT_TRUE(internal.IsInternalAddr());
    // The six prefix bytes are stripped from the 16, leaving 10. Those 80 bits fill exactly 16
    // base32 characters in the text below.
    EXPECT_EQ(internal.Bytes().size(), 10u);
    EXPECT_EQ(internal.FormatAddr(), "aebagbafaydqqcik.internal");
    EXPECT_FALSE(internal.IsValidAddress());

    CNetAddr named;
    EXPECT_FALSE(named.SetInternalName(""));
    ASSERT_TRUE(named.SetInternalName("seed.example"));
    EXPECT_EQ(named.FormatAddr(), "p45umcapata4dier.internal");
}

TEST(NetAddressTest, FormatsIPv6AsRfc5952)
{
    // The longest run of zero groups is shortened, and on a tie the first one: 1:0:0:1:0:0:1:1
    // gives 1::1:0:0:1:1. A single zero group stays as 0. Hex comes out in lower case without
    // leading zeros, and a numeric scope is kept.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"::", "::"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"2001:0db8:0:0:0:0:0:1", "2001:db8::1"},
        {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},
        {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},
        {"1:0:0:0:1:0:0:0", "1::1:0:0:0"},
        {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
        {"fe80::1%3", "fe80::1%3"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Ip(in).FormatAddr(), out) << in;
    // The longest form of the text before the scope.
    EXPECT_EQ(Ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").FormatAddr().size(), 39u);
}

TEST(NetAddressTest, ParsesOnionAndI2PNames)
{
    CNetAddr onion;
    ASSERT_TRUE(onion.SetFromSpecialName(ONION));
    EXPECT_TRUE(onion.IsTor());
    EXPECT_EQ(onion.FormatAddr(), ONION);

    std::string upper_body{ONION};
    // The bound i + 6 leaves the six characters of ".onion" in lower case, so this varies the case
    // of the body alone.
    for (size_t i = 0; i + 6 < upper_body.size(); ++i) upper_body[i] = char(std::toupper(upper_body[i]));
    CNetAddr parsed;
    EXPECT_TRUE(parsed.SetFromSpecialName(upper_body));
    EXPECT_EQ(parsed, onion);

    CNetAddr i2p;
    ASSERT_TRUE(i2p.SetFromSpecialName(I2P));
    EXPECT_TRUE(i2p.IsI2P());
    EXPECT_EQ(i2p.FormatAddr(), I2P);
    std::string upper_suffix{I2P};
    // The body is 52 characters, so index 52 is the dot of ".b32.i2p". Upper case is accepted in
    // this suffix, whereas the ".ONION" suffix below is refused.
    for (size_t i = 52; i < upper_suffix.size(); ++i) upper_suffix[i] = char(std::toupper(upper_suffix[i]));
    EXPECT_TRUE(CNetAddr{}.SetFromSpecialName(upper_suffix));

    const std::string upper_onion_suffix{upper_body.substr(0, upper_body.size() - 6) + ".ONION"};
    // Besides the checksum and suffix cases, the rows cover an embedded NUL, an I2P body one
    // character short and one too long, a suffix without a body, and a plain IP, which is not a
    // special name.
    const std::vector<std::string> refused{
        upper_onion_suffix,
        ONION_BAD_CHECKSUM,
        std::string{ONION}.insert(3, 1, '\0'),
        std::string{I2P}.substr(1),
        std::string{"a"} + I2P,
        ".onion",
        "1.2.3.4",
    };
    for (const auto& text : refused) {
        // Starts from a real address, so that a failed parse which clears or half-writes the
        // object is noticed.
        CNetAddr addr{Ip("1.2.3.4")};
        EXPECT_FALSE(addr.SetFromSpecialName(text)) << text;
        EXPECT_EQ(addr, Ip("1.2.3.4")) << "unchanged after " << text;
    }
}

TEST(NetAddressTest, ValidityByNetwork)
{
    // 2001:db8::1 lies in the documentation range and 2001:db9::1 just past it. The fc00::1 row is
    // valid after being marked as CJDNS.
    const std::vector<std::pair<CNetAddr, bool>> cases{
        {Ip("0.0.0.0"), false},  {Ip("255.255.255.255"), false}, {Ip("1.2.3.4"), true},
        {Ip("::"), false},       {Ip("2001:db8::1"), false},     {Ip("2001:db9::1"), true},
        {Cjdns("fc00::1"), true}, {CNetAddr{}, false},
    };
    for (const auto& [addr, valid] : cases) EXPECT_EQ(addr.IsValidAddress(), valid) << addr.FormatAddr();
    EXPECT_FALSE(Ip("fd00::1").IsCJDNS()); // only fc00::/8 can be CJDNS
}

TEST(NetAddressTest, ScopeIsIgnoredByEqualityAndOrder)
{
    const CNetAddr a{Ip("fe80::1%1")}, b{Ip("fe80::1%2")};
    EXPECT_EQ(a, b);
    // Equal addresses must not order before each other in either direction, or ordered containers
    // would treat the two scopes as different keys.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    // Network first, then length, then bytes.
    EXPECT_LT(Ip("255.255.255.254"), Ip("::1"));
    EXPECT_LT(Ip("1.2.3.4"), Ip("1.2.3.5"));
    EXPECT_LT(CService(Ip("1.2.3.4"), 1), CService(Ip("1.2.3.4"), 2));
    EXPECT_LT(CService(Ip("1.2.3.4"), 9), CService(Ip("1.2.3.5"), 1));
}

TEST(NetAddressTest, ServiceTextAndSocketAddresses)
{
    EXPECT_EQ(CService(Ip("::1"), 80).FormatAddrPort(), "[::1]:80");
    EXPECT_EQ(CService(Ip("1.2.3.4"), 0).FormatAddrPort(), "1.2.3.4:0");
    EXPECT_EQ(CService(Cjdns("fc00::1"), 8).FormatAddrPort(), "[fc00::1]:8");
    CNetAddr onion;
    ASSERT_TRUE(onion.SetFromSpecialName(ONION));
    EXPECT_EQ(CService(onion, 9).FormatAddrPort(), std::string{ONION} + ":9");

    sockaddr_storage storage{};
    // In and out: the buffer's capacity goes in, and the size of the structure written comes back.
    size_t len{sizeof(storage)};
    ASSERT_TRUE(CService(Ip("fe80::1%3"), 8337).ToSockAddr(reinterpret_cast<sockaddr*>(&storage), len));
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    CService back;
    ASSERT_TRUE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), len));
    EXPECT_EQ(back.FormatAddrPort(), "[fe80::1%3]:8337");
    // A sockaddr_in6 has 28 bytes, so 32 is refused even though the buffer is larger. The next
    // line shows that the failure leaves the earlier value in place.
    EXPECT_FALSE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), 32)); // lengths are exact
    EXPECT_EQ(back.FormatAddrPort(), "[fe80::1%3]:8337");

    // One byte too small for IPv6, so nothing may be written.
    size_t small{sizeof(sockaddr_in6) - 1};
    EXPECT_FALSE(CService(Ip("::1"), 1).ToSockAddr(reinterpret_cast<sockaddr*>(&storage), small));
    size_t any{sizeof(storage)};
    // There is ample room here; the refusal comes from the network, since an onion address has no
    // socket address form.
    EXPECT_FALSE(CService(onion, 1).ToSockAddr(reinterpret_cast<sockaddr*>(&storage), any));
    EXPECT_EQ(onion.SocketFamily(), AF_UNSPEC);

    // A dual-stack socket reports IPv4 peers in this mapped form. It must turn into IPv4, or one
    // peer would have two identities.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(5);
    const uint8_t bytes[16]{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
    std::memcpy(&mapped.sin6_addr, bytes, 16);
    ASSERT_TRUE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&mapped), sizeof(mapped)));
    EXPECT_TRUE(back.IsIPv4());
    EXPECT_EQ(back.FormatAddrPort(), "1.2.3.4:5");
}

TEST(NetAddressTest, SubnetsFromPrefixAndMask)
{
    struct Case {
        CSubNet subnet;
        bool valid;
        std::string text;
    };
    const std::vector<Case> cases{
        {CSubNet{Ip("1.2.3.4"), uint8_t{24}}, true, "1.2.3.0/24"},
        {CSubNet{Ip("1.2.3.4"), uint8_t{33}}, false, "::/0"},
        {CSubNet{Ip("1.2.3.4"), uint8_t{0}}, true, "0.0.0.0/0"},
        {CSubNet{Ip("1.2.3.255"), uint8_t{31}}, true, "1.2.3.254/31"},
        {CSubNet{Ip("::1"), uint8_t{128}}, true, "::1/128"},
        {CSubNet{Ip("::1"), uint8_t{129}}, false, "::/0"},
        {CSubNet{Ip("1.2.3.4"), Ip("255.255.255.0")}, true, "1.2.3.0/24"},
        {CSubNet{Ip("1.2.3.4"), Ip("255.255.0.255")}, false, "::/0"},
        {CSubNet{Ip("1.2.3.4"), Ip("255.254.128.0")}, false, "::/0"},
        {CSubNet{Ip("1.2.3.4"), Ip("255.3.0.0")}, false, "::/0"},
        {CSubNet{Ip("1.2.3.4"), Ip("ffff::")}, false, "::/0"},
        {CSubNet{Ip("1.2.3.4")}, true, "1.2.3.4/32"},
        {CSubNet{Ip("2001:db9::")}, true, "2001:db9::/128"},
        {CSubNet{}, false, "::/0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.subnet.IsValidSubnet(), c.valid) << c.text;
        EXPECT_EQ(c.subnet.FormatSubnet(), c.text);
    }
}

TEST(NetAddressTest, SubnetContainment)
{
    // Prefix 0 clears all address bits but keeps the family, so IPv4 addresses match and ::1 does
    // not.
    const CSubNet all_v4{Ip("1.2.3.4"), uint8_t{0}};
    EXPECT_TRUE(all_v4.Contains(Ip("200.1.1.1")));
    EXPECT_FALSE(all_v4.Contains(Ip("0.0.0.0"))); // not a valid address
    EXPECT_FALSE(all_v4.Contains(Ip("::1")));
    EXPECT_TRUE(CSubNet(Ip("1.2.3.0"), uint8_t{24}).Contains(FromLegacy({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 77})));
    EXPECT_FALSE(CSubNet(Ip("1.2.3.0"), uint8_t{24}).Contains(Ip("1.2.4.1")));
    // Scopes 1 and 9 differ, yet only the first 64 bits are compared.
    EXPECT_TRUE(CSubNet(Ip("fe80::1%1"), uint8_t{64}).Contains(Ip("fe80::2%9")));
    EXPECT_FALSE(CSubNet{}.Contains(Ip("1.2.3.4")));

    CNetAddr onion, i2p;
    ASSERT_TRUE(onion.SetFromSpecialName(ONION));
    ASSERT_TRUE(i2p.SetFromSpecialName(I2P));
    // An onion subnet holds a single address and prints without a slash or prefix.
    const CSubNet onion_net{onion};
    EXPECT_TRUE(onion_net.IsValidSubnet());
    EXPECT_EQ(onion_net.FormatSubnet(), ONION);
    EXPECT_TRUE(onion_net.Contains(onion));
    EXPECT_FALSE(onion_net.Contains(i2p));

    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternalName("x"));
    EXPECT_FALSE(CSubNet{internal}.IsValidSubnet());
    // An internal address cannot form a subnet, so it is not even contained in one built from
    // itself.
    EXPECT_FALSE(CSubNet{internal}.Contains(internal));
}

TEST(NetAddressTest, RoutabilityAtRangeBoundaries)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"172.15.255.255", true}, {"172.32.0.0", true},      {"172.16.0.0", false},  {"172.31.255.255", false},
        {"100.63.255.255", true}, {"100.128.0.0", true},     {"100.64.0.1", false},  {"100.127.255.255", false},
        {"198.17.0.1", true},     {"198.20.0.1", true},      {"198.18.0.1", false},  {"198.19.255.255", false},
        {"10.0.0.1", false},      {"192.168.1.1", false},    {"169.254.1.1", false}, {"192.0.2.1", false},
        {"198.51.100.1", false},  {"203.0.113.1", false},    {"203.0.114.1", true},  {"0.1.2.3", false},
        {"127.0.0.1", false},     {"8.8.8.8", true},         {"fe80::1", false},     {"fe80:0:0:1::1", true},
        {"fec0::1", true},        {"fc00::1", false},        {"fd00::1", false},     {"2001:10::1", false},
        {"2001:2f::1", false},    {"2001:30::1", true},      {"2001:db8::1", false}, {"::1", false},
        {"2a00::1", true},
    };
    for (const auto& [text, routable] : cases) EXPECT_EQ(Ip(text).IsPubliclyRoutable(), routable) << text;
    // The same text is unroutable as IPv6 above; marking it as CJDNS changes the answer.
    EXPECT_TRUE(Cjdns("fc00::1").IsPubliclyRoutable());
    EXPECT_TRUE(Ip("0.1.2.3").IsLoopbackAddr());
    EXPECT_TRUE(Ip("::1").IsLoopbackAddr());
    EXPECT_FALSE(Ip("::2").IsLoopbackAddr());
    EXPECT_TRUE(Ip("::").IsAnyAddress());
    EXPECT_TRUE(Ip("0.0.0.0").IsAnyAddress());
}

TEST(NetAddressTest, EmbeddedIPv4AndNetClass)
{
    // 6to4 carries the IPv4 address right after the 2002 group, here 0102 and 0304. The next row
    // is Teredo, which stores it inverted in the last 32 bits: fefd:fcfb xor ffff:ffff gives
    // 0102:0304. The two rows after that hold it unchanged in the last 32 bits.
    EXPECT_EQ(Ip("2002:102:304::").EmbeddedIPv4(), 0x01020304u);
    EXPECT_EQ(Ip("2001:0:4136:e378:8000:63bf:fefd:fcfb").EmbeddedIPv4(), 0x01020304u);
    EXPECT_EQ(Ip("64:ff9b::102:304").EmbeddedIPv4(), 0x01020304u);
    EXPECT_EQ(Ip("::ffff:0:102:304").EmbeddedIPv4(), 0x01020304u);
    EXPECT_TRUE(Ip("2001:470::1").IsTunnelBrokerNet());
    EXPECT_FALSE(Ip("2a00::1").HasEmbeddedIPv4());

    CNetAddr onion, internal;
    ASSERT_TRUE(onion.SetFromSpecialName(ONION));
    ASSERT_TRUE(internal.SetInternalName("x"));
    // An address that embeds IPv4 is classed by the embedded address, not as IPv6.
    EXPECT_EQ(Ip("2002:102:304::").NetClass(), NET_IPV4);
    EXPECT_EQ(Ip("10.0.0.1").NetClass(), NET_UNROUTABLE);
    EXPECT_EQ(onion.NetClass(), NET_ONION);
    EXPECT_EQ(internal.NetClass(), NET_INTERNAL);
    EXPECT_EQ(Ip("2a00::1").NetClass(), NET_IPV6);
    EXPECT_EQ(internal.RoutableNetwork(), NET_INTERNAL);
    EXPECT_EQ(Ip("10.0.0.1").RoutableNetwork(), NET_UNROUTABLE);
    EXPECT_EQ(ExtendedNetwork(Ip("2001:0:4136:e378:8000:63bf:fefd:fcfb")), NET_EXT_TEREDO);
}

TEST(NetAddressTest, ReachabilityScores)
{
    CNetAddr onion, i2p, internal;
    ASSERT_TRUE(onion.SetFromSpecialName(ONION));
    ASSERT_TRUE(i2p.SetFromSpecialName(I2P));
    ASSERT_TRUE(internal.SetInternalName("x"));
    const CNetAddr v4{Ip("8.8.8.8")}, v6{Ip("2a00::1")}, tunnel{Ip("2002:102:304::")},
        teredo{Ip("2001:0:4136:e378:8000:63bf:fefd:fcfb")}, priv{Ip("10.0.0.1")};
    struct Case {
        CNetAddr ours, theirs;
        int score;
    };
    // Each row is ours, theirs, score, and a higher score is the better choice. The same IPv6
    // address scores 5 towards IPv6, 3 towards Teredo and 1 towards IPv4, so the peer's kind
    // matters. An unroutable address of ours scores 0. Towards a Teredo peer, IPv4 with 4 beats
    // native IPv6 with 3.
    const std::vector<Case> cases{
        {priv, v4, 0},    {priv, onion, 0},   {v4, v4, 4},        {v4, onion, 4},     {v4, i2p, 1},
        {v6, v6, 5},      {tunnel, v6, 3},    {teredo, v6, 2},    {v6, v4, 1},        {onion, onion, 6},
        {onion, v4, 1},   {i2p, i2p, 6},      {onion, priv, 6},   {v6, priv, 3},      {teredo, priv, 2},
        {v4, internal, 4}, {i2p, priv, 1},    {v6, teredo, 3},    {teredo, teredo, 2}, {v4, teredo, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ours.ReachabilityScore(c.theirs), c.score) << c.ours.FormatAddr() << " to " << c.theirs.FormatAddr();
    }
}

TEST(NetAddressTest, AddressRecordDefaults)
{
    const CAddress addr;
    EXPECT_EQ(addr.m_time, CADDRESS_TIME_DEFAULT);
    EXPECT_EQ(addr.m_services, 0u);
    EXPECT_EQ(addr.Port(), 0);
    // The arguments are the service, the service bits and the time, in that order.
    const CAddress seen{CService(Ip("1.2.3.4"), 8337), 9, 1'700'000'000};
    EXPECT_EQ(seen.FormatAddrPort(), "1.2.3.4:8337");
    EXPECT_EQ(seen.m_time, 1'700'000'000);
}
