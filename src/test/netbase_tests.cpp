#include <netbase.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Answers every name with one fixed address and counts the calls.
struct FakeLookup {
    int calls{0};
    NameLookupFunction Function()
    {
        return [this](const std::string& host, bool allow) -> std::vector<CNetAddr> {
            ++calls;
            if (!allow && host.find_first_not_of("0123456789.:abcdef[]") != std::string::npos) return {};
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
    EXPECT_FALSE(ParseNumericService("example.invalid", 1).IsValidAddress());
    EXPECT_EQ(ParseNumericService("1.2.3.4", 1).FormatAddrPort(), "1.2.3.4:1");
}

TEST(NetBaseTest, SpecialNamesNeverReachTheResolver)
{
    FakeLookup fake;
    const std::string i2p{"eaqseizeeutcokbjfivsyljof4ydcmrtgq2tmnzyhe5dwpb5hy7q.b32.i2p"};
    const auto addrs{ResolveHosts(i2p, 0, /*allow_lookup=*/false, fake.Function())};
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_TRUE(addrs[0].IsI2P());
    EXPECT_EQ(fake.calls, 0);

    // Internal answers are dropped; the maximum counts what is kept.
    const NameLookupFunction internal_then_v4{[](const std::string&, bool) {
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
    for (const std::string text : {"1.2.3.4/33", "1.2.3.4/255.0.255.0", "::1/129", "localhost/24", "1.2.3.4/-1",
                                   "1.2.3.4/+8", "1.2.3.4/256", "1.2.3.4/", "", "/24", "1.2.3.4/24/"}) {
        EXPECT_FALSE(ParseSubNet(text).IsValidSubnet()) << text;
    }
    EXPECT_FALSE(ParseSubNet(std::string{"1.2.3.4\0/8", 10}).IsValidSubnet());
}

TEST(NetBaseTest, NetworkNames)
{
    EXPECT_EQ(NetworkFromName("IPv6"), NET_IPV6);
    EXPECT_EQ(NetworkFromName("CJDNS"), NET_CJDNS);
    EXPECT_EQ(NetworkFromName("tor"), NET_UNROUTABLE);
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
    for (uint32_t port = 0; port <= 65535; ++port) count += IsAvoidedPort(static_cast<uint16_t>(port));
    EXPECT_EQ(count, 85);
}
