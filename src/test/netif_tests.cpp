/*
 * Feeds route tables, interface lists and address tables, written as Linux reports them, to the
 * parsers behind the gateway and local address queries, so that the results do not depend on the
 * machine. The route tests give text rows and check which default gateway is chosen. The interface
 * test links a list by hand and filters it with the temporary addresses parsed from a second text.
 * The last test calls the real system queries and checks just what must hold on whatever host it
 * runs.
 */
#include <common/netif.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {
const std::string IPV4_HEADER{"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"};

// One interface entry of a getifaddrs list, with its socket address inside.
struct FakeInterface {
    // The list pointers stay null until the entry has its final place: MakeInterface returns by
    // value, and a pointer to addr set there would not follow a copy.
    ifaddrs entry{};
    sockaddr_storage addr{};
};

FakeInterface MakeInterface(const char* text, unsigned flags)
{
    FakeInterface f;
    f.entry.ifa_flags = flags;
    // Two views of the same zeroed storage; the family written below tells readers which one
    // applies.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&f.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&f.addr);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        f.addr.ss_family = AF_UNIX; // another family, dropped silently
    }
    return f;
}
} // namespace

TEST(NetifTest, IPv4DefaultRouteOfLowestMetricWins)
{
    struct Case {
        // Addresses are the hex of a little-endian word: 010200C0 read byte by byte from the end
        // is C0 00 02 01, or 192.0.2.1. In the flags, 1 is up, 2 is gateway and 0200 is reject, so
        // 0002 is a route that is down.
        std::string rows;
        std::optional<std::string> gateway;
    };
    const std::vector<Case> cases{
        {"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "192.0.2.1"},
        // Metric 100 loses to metric 5, whatever the order.
        {"eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
         "192.168.1.1"},
        // A route that is down or rejects, or that is not the default, counts not.
        {"eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t020200C0\t0203\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t000200C0\t030200C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         std::nullopt},
        // A default route onto the link reports the any address.
        {"eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "0.0.0.0"},
        {"", std::nullopt},
        {"garbage line\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = netif_detail::ParseIPv4RouteTable(IPV4_HEADER + c.rows);
        // Stops here if just one side has a gateway, which keeps the dereference of c.gateway
        // below valid.
        ASSERT_EQ(got.has_value(), c.gateway.has_value()) << c.rows;
        if (got) {
            EXPECT_EQ(got->FormatAddr(), *c.gateway) << c.rows;
        }
    }
}

TEST(NetifTest, IPv6DefaultRouteCarriesInterfaceScope)
{
    // The columns are hex: destination and prefix length, source and prefix length, next hop,
    // metric, two counters, flags. Prefix length 00 marks a default route, so the fd00::/64 row is
    // out although its metric is the lowest. eth0 wins with 0x400 = 1024 over eth1's 0x500 = 1280,
    // though it comes later.
    const std::string table{
        // The unreachable default route on lo is a reject route.
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
        "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000002 00000500 00000005 00000000 00000003     eth1\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 00000400 00000005 00000000 00000003     eth0\n"};
    std::vector<std::string> asked;
    // Maps interface names to indexes. The different answers show whose index became the scope; a
    // link-local next hop cannot be used without one.
    const auto gateway = netif_detail::ParseIPv6RouteTable(table, [&](const std::string& name) {
        asked.push_back(name);
        return name == "eth0" ? 12u : 7u;
    });
    ASSERT_TRUE(gateway);
    EXPECT_TRUE(gateway->IsIPv6());
    EXPECT_EQ(gateway->Scope(), 12u);
    EXPECT_EQ(gateway->FormatAddr(), "fe80::1%12");

    // Keeps the first row alone, the reject route on lo, so no gateway is left.
    EXPECT_FALSE(netif_detail::ParseIPv6RouteTable(table.substr(0, table.find('\n') + 1),
                                                   [](const std::string&) { return 1u; }));
}

TEST(NetifTest, InterfaceAddressesKeepOnlyUpNonLoopbackNonTemporary)
{
    const unsigned up{IFF_UP | IFF_RUNNING};
    std::vector<FakeInterface> list;
    list.push_back(MakeInterface("192.0.2.10", up));
    list.push_back(MakeInterface("198.51.100.1", IFF_UP));            // not running: down
    list.push_back(MakeInterface("127.0.0.1", up | IFF_LOOPBACK));    // loopback
    list.push_back(MakeInterface("2001:db8::5", up));                 // temporary below
    list.push_back(MakeInterface("::ffff:203.0.113.7", up));          // mapped: becomes IPv4
    list.push_back(MakeInterface("fe80::1", up));
    list.push_back(MakeInterface("unix", up));
    list.push_back(MakeInterface("192.0.2.10", up));                  // duplicates stay
    list.emplace_back();                                              // no address at all
    for (size_t i = 0; i < list.size(); ++i) {
        // Linked after the last insertion, since growing the vector would move the entries and
        // leave these pointers dangling. The last entry keeps a null ifa_addr and ends the list
        // with a null ifa_next.
        if (i + 1 < list.size()) list[i].entry.ifa_next = &list[i + 1].entry;
        if (i + 1 < list.size()) list[i].entry.ifa_addr = reinterpret_cast<sockaddr*>(&list[i].addr);
    }

    // The column before the name holds the flags in hex: 01 marks a temporary address, 80 a
    // permanent one, so 2001:db8::5 alone is returned.
    const auto temporary = netif_detail::ParseTemporaryIPv6(
        "20010db8000000000000000000000005 02 40 00 01     eth0\n"
        "20010db8000000000000000000000006 02 40 00 80     eth0\n");
    ASSERT_EQ(temporary.size(), 1u);

    std::vector<std::string> got;
    for (const auto& a : netif_detail::CollectInterfaceAddresses(&list[0].entry, temporary)) got.push_back(a.FormatAddr());
    EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.10", "203.0.113.7", "fe80::1", "192.0.2.10"}));
}

TEST(NetifTest, SystemQueriesGiveNoLoopbackAndOnlyIPGateways)
{
    for (const auto& addr : GetLocalAddresses()) EXPECT_FALSE(addr.IsLoopbackAddr()) << addr.FormatAddr();
    EXPECT_FALSE(FindDefaultGateway(NET_ONION));
    EXPECT_FALSE(FindDefaultGateway(NET_I2P));
    // Having no default route is a valid outcome, so the address is checked when there is one.
    if (const auto v4 = FindDefaultGateway(NET_IPV4)) {
        EXPECT_TRUE(v4->IsIPv4() && !v4->IsAnyAddress());
    }
    if (const auto v6 = FindDefaultGateway(NET_IPV6)) {
        EXPECT_TRUE(v6->IsIPv6() && !v6->IsAnyAddress());
    }
}
