/*
 * Tests which of the node's own addresses are recorded, how they are scored, which one is
 * advertised to a given peer, and which port is chosen for listening. All of this reads
 * process-wide state: the local address table, the reachable networks, the discover and listen
 * flags and the option store. The fixture therefore resets that state around each test, and tests
 * that switch a flag off restore it before relying on it again. Regtest parameters are selected
 * first, which is why 18444 appears as the default port.
 */
#include <net.h>
#include <net_local.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <netbase.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The result is dereferenced unchecked, so the text must be one that resolves. Port 0 suits
// lookups that depend on the address alone.
CService Service(const std::string& text, uint16_t port = 0) { return *ResolveService(text, port, false); }

constexpr const char* ONION{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};

// Process-wide address state reset around each test.
class LocalAddressTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainKind::REGTEST);
        Reset();
    }
    // Options are cleared here and not in SetUp, so this step is what keeps one test's bind or
    // port settings out of the next.
    void TearDown() override
    {
        Reset();
        SetOptions({});
    }
    static void Reset()
    {
        ClearLocalAddresses();
        g_reachable_networks.Reset();
        g_discover = true;
        g_listen = true;
    }
    // Replaces the three port-related options as a group: erasing first drops the previous values,
    // and push_back lets one name occur several times, as with two whitebind entries. An empty
    // list just clears them.
    static void SetOptions(const std::vector<std::pair<std::string, std::string>>& values)
    {
        g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
            for (const char* name : {"bind", "whitebind", "port"}) layers.command_line.erase(name);
            for (const auto& [name, value] : values) layers.command_line[name].push_back(common::SettingsValue{value});
        });
    }
    // Searches a snapshot and returns a copy, so the result outlives the map. The key does not
    // include the port, which is why text without one finds an entry stored under any port.
    static std::optional<LocalAddressInfo> Entry(const std::string& text)
    {
        const auto map{LocalAddressesSnapshot()};
        const auto it{map.find(Service(text))};
        if (it == map.end()) return std::nullopt;
        return it->second;
    }
    static CNode Peer(const std::string& addr, ConnectionType type, bool via_onion = false)
    {
        return CNode{0, nullptr, CAddress{Service(addr, 8333), NODE_NONE}, 0, 0, CService{}, "", type, via_onion, 0, CNodeOptions{}};
    }
};

TEST_F(LocalAddressTest, AddLocalAdmitsRoutableReachableAddressesAndRaisesScores)
{
    EXPECT_FALSE(AddLocal(Service("192.168.1.5", 1), LocalScore::Manual));
    EXPECT_FALSE(AddLocal(Service("127.0.0.1", 1), LocalScore::Manual));
    // Stays removed until the next Reset, so the rest of this test runs with IPv6 unreachable.
    g_reachable_networks.Remove(NET_IPV6);
    EXPECT_FALSE(AddLocal(Service("2001:4860::1", 1), LocalScore::Manual));
    EXPECT_TRUE(LocalAddressesSnapshot().empty());

    g_discover = false;
    // With discovery off a Mapped address is refused, while one given as Manual is still accepted.
    EXPECT_FALSE(AddLocal(Service("1.2.3.4", 1), LocalScore::Mapped));
    EXPECT_TRUE(AddLocal(Service("1.2.3.4", 1), LocalScore::Manual));
    g_discover = true;

    // Equal or higher scores add one point and take the port; lower ones change nothing.
    EXPECT_TRUE(AddLocal(Service("5.6.7.8", 10), LocalScore::Bound));
    EXPECT_TRUE(AddLocal(Service("5.6.7.8", 20), LocalScore::Bound));
    EXPECT_TRUE(AddLocal(Service("5.6.7.8", 30), LocalScore::Interface));
    ASSERT_TRUE(Entry("5.6.7.8"));
    // The Bound score is 2, so the entry starts at 2 with port 10. The second Bound call meets 2
    // >= 2 and makes it 2 + 1 = 3 with port 20. Interface scores 1, below 3, so port 30 is not
    // taken, yet the call still returns true.
    EXPECT_EQ(Entry("5.6.7.8")->score, 3);
    EXPECT_EQ(Entry("5.6.7.8")->port, 20);

    // A sighting adds one point whatever its port; an unknown address is not added by being seen.
    EXPECT_TRUE(MarkLocalSeen(Service("5.6.7.8", 99)));
    EXPECT_EQ(Entry("5.6.7.8")->score, 4);
    EXPECT_FALSE(MarkLocalSeen(Service("9.9.9.9", 1)));
    EXPECT_FALSE(Entry("9.9.9.9"));

    EXPECT_TRUE(IsLocalAddress(Service("5.6.7.8", 1234))); // the port is ignored
    RemoveLocal(Service("5.6.7.8", 1234));
    EXPECT_FALSE(IsLocalAddress(Service("5.6.7.8", 20)));

    // An fc00::/8 address is a CJDNS address while CJDNS is reachable.
    EXPECT_TRUE(AddLocal(Service("fc00::1", 1), LocalScore::Manual));
    const auto map{LocalAddressesSnapshot()};
    EXPECT_TRUE(std::ranges::any_of(map, [](const auto& entry) { return entry.first.IsCJDNS(); }));
}

TEST_F(LocalAddressTest, BestLocalKeepsPrivacyNetworksApart)
{
    // Both addresses get the same score, so the choice below rests on the peer's network and not
    // on rank.
    ASSERT_TRUE(AddLocal(Service("1.2.3.4", 1), LocalScore::Manual));
    ASSERT_TRUE(AddLocal(Service(ONION, 2), LocalScore::Manual));

    const CNode ipv4_peer{Peer("8.8.8.8", ConnectionType::OUTBOUND_FULL_RELAY)};
    ASSERT_TRUE(BestLocalForPeer(ipv4_peer));
    EXPECT_EQ(BestLocalForPeer(ipv4_peer)->FormatAddrPort(), "1.2.3.4:1");

    const CNode onion_peer{Peer(ONION, ConnectionType::OUTBOUND_FULL_RELAY)};
    ASSERT_TRUE(BestLocalForPeer(onion_peer));
    EXPECT_TRUE(BestLocalForPeer(onion_peer)->IsTor());
    // The peer address is loopback, so the via_onion flag is what marks this connection as Tor.
    const CNode via_onion{Peer("127.0.0.1", ConnectionType::INBOUND, /*via_onion=*/true)};
    ASSERT_TRUE(BestLocalForPeer(via_onion));
    EXPECT_TRUE(BestLocalForPeer(via_onion)->IsTor());

    RemoveLocal(Service(ONION));
    // Nothing is offered rather than the remaining IPv4 address, which would link the onion
    // service to it.
    EXPECT_FALSE(BestLocalForPeer(onion_peer));

    g_listen = false;
    EXPECT_FALSE(BestLocalForPeer(ipv4_peer));
}

TEST_F(LocalAddressTest, AdvertisedAddressFallsBackToWhatThePeerReports)
{
    CNode inbound{Peer("8.8.8.8", ConnectionType::INBOUND)};
    CNode outbound{Peer("8.8.4.4", ConnectionType::OUTBOUND_FULL_RELAY)};
    EXPECT_FALSE(GetLocalAddrForPeer(inbound)); // nothing known: the fallback :: is not routable

    // The first report stands.
    inbound.SetReportedLocalAddress(Service("1.1.1.1", 4444));
    inbound.SetReportedLocalAddress(Service("2.2.2.2", 5555));
    EXPECT_EQ(inbound.ReportedLocalAddress().FormatAddrPort(), "1.1.1.1:4444");
    outbound.SetReportedLocalAddress(Service("1.1.1.1", 4444));

    // With no routable candidate the report wins: whole for an inbound
    // peer, the address alone for an outbound one.
    ASSERT_TRUE(GetLocalAddrForPeer(inbound));
    EXPECT_EQ(GetLocalAddrForPeer(inbound)->FormatAddrPort(), "1.1.1.1:4444");
    ASSERT_TRUE(GetLocalAddrForPeer(outbound));
    // An outbound peer sees the temporary port of our connection, which nobody can connect to, so
    // 4444 is replaced by the listening port. An inbound peer reached us at the port it reports.
    EXPECT_EQ(GetLocalAddrForPeer(outbound)->FormatAddrPort(), "1.1.1.1:18444");

    // Unusable reports are ignored: -discover off, or a peer that is not routable itself.
    g_discover = false;
    EXPECT_FALSE(GetLocalAddrForPeer(inbound));
    g_discover = true;
    CNode local_peer{Peer("10.0.0.1", ConnectionType::INBOUND)};
    local_peer.SetReportedLocalAddress(Service("1.1.1.1", 4444));
    EXPECT_FALSE(GetLocalAddrForPeer(local_peer));

    // A known address is kept at least half the time, and always returned routable.
    ASSERT_TRUE(AddLocal(Service("3.3.3.3", 7777), LocalScore::Manual));
    int kept{0};
    for (int i = 0; i < 200; ++i) {
        const auto addr{GetLocalAddrForPeer(inbound)};
        ASSERT_TRUE(addr);
        if (addr->FormatAddrPort() == "3.3.3.3:7777") ++kept;
    }
    // At an even chance about 100 of 200 draws keep the known address, with a standard deviation
    // near 7, so the bounds leave ample room for luck. The upper bound shows that the peer's
    // report is chosen at least once.
    EXPECT_GT(kept, 50);
    EXPECT_LT(kept, 200);
}

TEST_F(LocalAddressTest, ListenPortFromBindThenWhitebindThenPort)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> options;
        uint16_t port;
    };
    // A bind with its own port wins, then a whitebind without noban, then port, then the network
    // default. In the third case the bind has no port and 7000 is noban, so 7001 is used ahead of
    // 9000; in the last, the noban entry is skipped and 9000 remains.
    const std::vector<Case> cases{
        {{}, 18444},
        {{{"port", "9000"}}, 9000},
        {{{"bind", "127.0.0.1"}, {"whitebind", "noban@127.0.0.1:7000"}, {"whitebind", "relay@127.0.0.1:7001"}, {"port", "9000"}}, 7001},
        {{{"bind", "127.0.0.1"}, {"bind", "127.0.0.1:6000"}, {"whitebind", "relay@127.0.0.1:7001"}}, 6000},
        {{{"whitebind", "noban@127.0.0.1:7000"}, {"port", "9000"}}, 9000},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SetOptions(cases[i].options);
        // The index is printed on failure because the cases have no names.
        EXPECT_EQ(ChooseListenPort(), cases[i].port) << i;
    }
}

TEST_F(LocalAddressTest, DiscoveredInterfacesEnterAtTheInterfaceScore)
{
    // Both services carry port 0. The private address is dropped, and the public one is stored
    // with the listening port instead of 0.
    DiscoverAddresses({Service("1.2.3.4"), Service("192.168.0.2")});
    ASSERT_EQ(LocalAddressesSnapshot().size(), 1u);
    EXPECT_EQ(Entry("1.2.3.4")->score, 1);
    EXPECT_EQ(Entry("1.2.3.4")->port, 18444);
    g_discover = false;
    DiscoverAddresses({Service("5.6.7.8")});
    EXPECT_FALSE(Entry("5.6.7.8"));
}

} // namespace
