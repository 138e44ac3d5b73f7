#include <net.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <net_local.h>
#include <netbase.h>
#include <test/util/connman_fixture.h>
#include <test/util/fake_peers.h>
#include <test/util/loopback_server.h>
#include <test/util/net_peer.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using test::ConnmanTest;
using test::Eventually;
using test::FakeSocks5Proxy;
using test::MultiServer;
using test::RedirectedConnects;

namespace {

constexpr const char* ONION{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};
constexpr uint64_t FULL_NODE{NODE_NETWORK | NODE_WITNESS};
constexpr std::chrono::seconds T0{1'700'000'000};

CAddress Addr(const std::string& host, uint16_t port = 8333, uint64_t services = FULL_NODE)
{
    // Seen an hour ago: fresh enough for every sample.
    return CAddress{*ResolveService(host, port, false), services, NodeClock::Current() - 3600};
}

CNetAddr Source() { return *ResolveHost("8.8.8.8", false); }

// A network with the built-in seed list and DNS seeds given.
struct SeededParams : CChainParams {
    SeededParams(const CChainParams& base, std::vector<uint8_t> seeds, std::vector<std::string> dns = {})
        : CChainParams{base}
    {
        fixedSeeds = std::move(seeds);
        dnsSeeds = std::move(dns);
    }
};

// Outbound connections whose sockets all end at one loopback server.
class OutboundTest : public ConnmanTest
{
protected:
    void SetUp() override
    {
        ConnmanTest::SetUp();
        ResetNetworkState();
        m_options.dns_seed = false; // no DNS anywhere
        // Mock time jumps must not end the silent test peers.
        m_options.connect_grace = 24h;
    }
    void TearDown() override
    {
        ConnmanTest::TearDown();
        ResetNetworkState();
    }
    static void ResetNetworkState()
    {
        g_reachable_networks.Reset();
        ClearAllProxies();
        ClearLocalAddresses();
        g_name_lookup = SystemResolve;
    }

    bool Open(const CAddress& addr, const std::string& dest = "", ConnectionType type = ConnectionType::OUTBOUND_FULL_RELAY,
              const std::optional<Proxy>& proxy = std::nullopt)
    {
        return m_connman->OpenPeerConnection(addr, /*count_failure=*/false, SlotGrant{}, dest, type, false, proxy);
    }
    // Every peer, handshake done or not, in the order they were added.
    std::vector<NodeStatsRecord> Peers() const
    {
        std::vector<NodeStatsRecord> out;
        m_connman->CollectNodeStats(out);
        return out;
    }
    size_t CountType(ConnectionType type) const
    {
        const auto peers{Peers()};
        return static_cast<size_t>(std::ranges::count_if(peers, [&](const auto& p) { return p.m_connection_type == type; }));
    }
    size_t AskedFor(const CService& addr) const
    {
        const auto asked{m_redirect.Asked()};
        return static_cast<size_t>(std::ranges::count(asked, addr));
    }

    MultiServer m_server;
    RedirectedConnects m_redirect{m_server.port};
};

TEST_F(OutboundTest, GateRefusesDuplicatesByAddressByNameAndOurOwnAddresses)
{
    BanMan banman{m_datadir->NetDir() / "banlist", nullptr, 86400};
    banman.BanAddress(*ResolveHost("7.7.7.7", false));
    banman.DiscourageAddress(*ResolveHost("7.7.7.8", false));
    m_options.ban_manager = &banman;
    Start();
    ASSERT_TRUE(Open(Addr("1.2.3.4")));
    EXPECT_FALSE(Open(Addr("1.2.3.4", 9999))); // by address: the port is not compared
    ASSERT_TRUE(Open(CAddress{}, "5.6.7.8:8333", ConnectionType::MANUAL));
    EXPECT_FALSE(Open(CAddress{}, "5.6.7.8:8333", ConnectionType::MANUAL)); // by name
    // A name for a connected address ends the attempt; another port is another service.
    EXPECT_FALSE(Open(CAddress{}, "1.2.3.4:8333", ConnectionType::MANUAL));
    EXPECT_TRUE(Open(CAddress{}, "1.2.3.4:9999", ConnectionType::MANUAL));
    ASSERT_TRUE(AddLocal(CService{*ResolveHost("9.9.9.9", false), 8333}, LocalScore::Manual));
    EXPECT_FALSE(Open(Addr("9.9.9.9", 1))); // our own
    EXPECT_FALSE(Open(Addr("7.7.7.7")));    // banned
    EXPECT_FALSE(Open(Addr("7.7.7.8")));    // discouraged
    EXPECT_EQ(m_redirect.Asked().size(), 3u);
    EXPECT_EQ(Peers().size(), 3u);
}

TEST_F(OutboundTest, NamesResolveThroughTheLookupFunctionOrGoToTheNameProxy)
{
    const std::vector<CNetAddr> seed{*ResolveHost("1.1.1.1", false), *ResolveHost("2.2.2.2", false),
                                     *ResolveHost("3.3.3.3", false)};
    // Numeric texts never reach the lookup function in the code under test,
    // but the test's own parsing does: hand those to the system resolver.
    g_name_lookup = [seed](const std::string& host, bool allow) -> std::vector<CNetAddr> {
        if (host == "seed.test") return allow ? seed : std::vector<CNetAddr>{};
        return SystemResolve(host, /*allow_lookup=*/false);
    };
    Start();
    ASSERT_TRUE(Open(CAddress{}, "seed.test", ConnectionType::MANUAL));
    ASSERT_EQ(m_redirect.Asked().size(), 1u);
    const CService dialled{m_redirect.Asked()[0]};
    EXPECT_EQ(dialled.Port(), 18444); // the network's default port
    EXPECT_TRUE(dialled.FormatAddr() == "1.1.1.1" || dialled.FormatAddr() == "2.2.2.2" || dialled.FormatAddr() == "3.3.3.3");
    EXPECT_EQ(Peers()[0].m_peer_name, "seed.test");

    EXPECT_FALSE(Open(CAddress{}, "nowhere.test", ConnectionType::MANUAL));
    EXPECT_EQ(m_redirect.Asked().size(), 1u);

    // With a name proxy no lookup is made: the proxy gets the name itself.
    FakeSocks5Proxy proxy;
    ASSERT_TRUE(SetHostNameProxy(proxy.AsProxy()));
    EXPECT_TRUE(Open(CAddress{}, "nowhere.test:5555", ConnectionType::MANUAL));
    EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"nowhere.test:5555"});
    EXPECT_EQ(m_redirect.Asked().size(), 1u);
}

TEST_F(OutboundTest, TestConnectionsRespectTypeLimitsAndSlots)
{
    m_options.max_connections = 9; // 8 full-relay, 1 block-relay
    Start();
    EXPECT_FALSE(m_connman->OpenTestConnection("20.0.0.1:8333", ConnectionType::MANUAL, false));
    EXPECT_FALSE(m_connman->OpenTestConnection("20.0.0.1:8333", ConnectionType::INBOUND, false));
    EXPECT_FALSE(m_connman->OpenTestConnection("20.0.0.1:8333", ConnectionType::PRIVATE_BROADCAST, false));
    EXPECT_TRUE(m_connman->OpenTestConnection("20.0.0.1:8333", ConnectionType::BLOCK_RELAY, false));
    EXPECT_FALSE(m_connman->OpenTestConnection("20.0.0.2:8333", ConnectionType::BLOCK_RELAY, false));
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(m_connman->OpenTestConnection(tfm::format("21.0.0.%d:8333", i), ConnectionType::FEELER, false));
    }
    // All nine slots (the automatic limit capped by the connection limit) are taken.
    EXPECT_FALSE(m_connman->OpenTestConnection("22.0.0.1:8333", ConnectionType::ADDR_FETCH, false));
    EXPECT_EQ(Peers().size(), 9u);
}

TEST_F(OutboundTest, AnchorsFirstThenFullRelayThenBlockRelayThenFeelers)
{
    SetMockTime(T0);
    g_reachable_networks.Remove(NET_ONION);
    // The unreachable anchor is dropped without a connect, and never tried again.
    DumpAnchors(m_datadir->NetDir() / "anchors.dat", {Addr("20.0.0.1"), Addr(ONION)});
    std::vector<CAddress> known;
    for (int i = 0; i < 30; ++i) known.push_back(Addr(tfm::format("30.%d.0.1", i)));
    ASSERT_TRUE(m_addrman.Add(known, Source()));
    m_options.outbound_from_addrman = true;
    Start();

    ASSERT_TRUE(Eventually([&] { return Peers().size() == 10; }));
    const std::vector<NodeStatsRecord> peers{Peers()};
    EXPECT_EQ(peers[0].m_connection_type, ConnectionType::BLOCK_RELAY);
    EXPECT_EQ(peers[0].m_addr.FormatAddrPort(), "20.0.0.1:8333");
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(peers[i].m_connection_type, ConnectionType::OUTBOUND_FULL_RELAY) << i;
    EXPECT_EQ(peers[9].m_connection_type, ConnectionType::BLOCK_RELAY);
    EXPECT_TRUE(m_connman->AnchorAddresses().empty());
    // One connection per network group.
    std::set<std::vector<unsigned char>> groups;
    for (const auto& peer : peers) groups.insert(m_netgroupman.ComputeGroupKey(peer.m_addr));
    EXPECT_EQ(groups.size(), 10u);

    // At the targets only a feeler is made, once its timer has run out. It
    // tests new-table addresses: the handshakes (done by the message
    // processor in the node) move the connected ones to the tried table.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Peers().size(), 10u);
    for (const auto& peer : peers) m_addrman.Good(peer.m_addr);
    SetMockTime(T0 + 1h);
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::FEELER) == 1; }));
    EXPECT_EQ(m_redirect.Asked().size(), 11u);
}

TEST_F(OutboundTest, SeedNodesAreQueuedTenSecondsApartWhileFewPeers)
{
    SetMockTime(T0);
    m_options.outbound_from_addrman = true;
    m_options.seed_nodes = {"40.0.0.1:8333", "40.0.0.2:8333"};
    Start();
    // An empty address manager: one seed node at once.
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::ADDR_FETCH) == 1; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(CountType(ConnectionType::ADDR_FETCH), 1u);
    SetMockTime(T0 + 11s);
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::ADDR_FETCH) == 2; }));
    EXPECT_EQ(AskedFor(*ResolveService("40.0.0.1", 8333, false)), 1u);
    EXPECT_EQ(AskedFor(*ResolveService("40.0.0.2", 8333, false)), 1u);
}

TEST_F(OutboundTest, FixedSeedsWaitSixtySecondsWhileOtherSourcesExist)
{
    SetMockTime(T0);
    // One IPv4 record: 30.0.0.1 port 8333.
    const SeededParams params{CurrentChainParams(), {0x01, 0x04, 30, 0, 0, 1, 0x20, 0x8D}};
    UseParams(params);
    m_options.outbound_from_addrman = true;
    m_options.added_nodes = {"50.0.0.1"}; // another source of peers: the seeds wait
    Start();
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::MANUAL) == 1; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(m_addrman.Count(), 0u);
    SetMockTime(T0 + 61s);
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::OUTBOUND_FULL_RELAY) == 1; }));
    EXPECT_EQ(m_addrman.Count(), 1u);
    EXPECT_EQ(AskedFor(*ResolveService("30.0.0.1", 8333, false)), 1u);
}

TEST_F(OutboundTest, EmptyAddressManagerQueriesEveryDnsSeedThroughTheLookupFunction)
{
    std::vector<CNetAddr> answer;
    for (int i = 0; i < 40; ++i) answer.push_back(*ResolveHost(tfm::format("90.%d.0.1", i), false));
    std::mutex mutex;
    std::vector<std::string> asked; // guarded by mutex
    g_name_lookup = [&](const std::string& host, bool allow) -> std::vector<CNetAddr> {
        if (!allow) return SystemResolve(host, false);
        std::lock_guard lock{mutex};
        asked.push_back(host);
        return host == "x9.seed-a.test" ? answer : std::vector<CNetAddr>{};
    };
    SetMockTime(T0);
    const SeededParams params{CurrentChainParams(), {}, {"seed-a.test", "seed-b.test"}};
    UseParams(params);
    m_options.dns_seed = true;
    Start();
    // Both seeds at once; the silent one becomes an address-fetch destination.
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock{mutex};
        return asked.size() == 2;
    }));
    ASSERT_TRUE(Eventually([&] { return m_addrman.Count() > 0; }));
    Stop();
    EXPECT_EQ(m_addrman.Count(), 32u);
    for (const auto& [entry, position] : m_addrman.ListEntries(/*from_tried=*/false)) {
        EXPECT_EQ(entry.Port(), 18444);
        EXPECT_EQ(entry.m_services, 9u);
        EXPECT_LE(entry.m_time, T0.count() - 3 * 86400);
        EXPECT_GT(entry.m_time, T0.count() - 7 * 86400);
    }
    {
        std::lock_guard lock{mutex};
        EXPECT_TRUE(std::ranges::count(asked, "x9.seed-b.test") == 1);
    }
}

TEST_F(OutboundTest, AddedNodesHoldTheEightManualSlots)
{
    for (int i = 1; i <= 9; ++i) m_options.added_nodes.push_back(tfm::format("50.0.0.%d", i));
    Start();
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::MANUAL) == 8; }));
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(CountType(ConnectionType::MANUAL), 8u);
    const auto rows{m_connman->ListAddedNodes(/*include_connected=*/true)};
    ASSERT_EQ(rows.size(), 9u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_TRUE(rows[i].m_connected) << i;
        EXPECT_FALSE(rows[i].m_inbound) << i;
        EXPECT_EQ(rows[i].m_resolved_address.FormatAddrPort(), tfm::format("50.0.0.%d:18444", i + 1));
    }
    EXPECT_FALSE(rows[8].m_connected);
    EXPECT_EQ(m_connman->ListAddedNodes(/*include_connected=*/false).size(), 1u);
}

TEST_F(OutboundTest, PrivateBroadcastUsesOnionUntilTorWorksThenClearnetOnlyThroughTor)
{
    g_reachable_networks.Remove(NET_I2P);
    g_reachable_networks.Remove(NET_CJDNS);
    // The proxy's first destination speaks: its "version" earns our "verack".
    FakeSocks5Proxy tor{[](int fd) {
        V1Transport transport{100};
        test::RawPeer peer{fd, transport};
        peer.Send(test::NetMsg(NetMsgType::VERSION, {1, 2, 3}));
        LoopbackServer::DrainUntilClosed(fd);
    }};
    ASSERT_TRUE(SetProxyForNetwork(NET_ONION, tor.AsProxy()));
    ASSERT_TRUE(m_addrman.Add({Addr(ONION), Addr("60.0.0.1")}, Source()));
    m_options.private_broadcast = true;
    Start();

    std::optional<Proxy> proxy;
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(m_connman->PickPrivateBroadcastNetwork(proxy), NET_ONION);
        EXPECT_FALSE(proxy);
    }
    m_connman->AddPrivateBroadcastToOpen(1);
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::PRIVATE_BROADCAST) == 1; }));
    EXPECT_EQ(tor.Requests(), std::vector<std::string>{std::string{ONION} + ":8333"});
    ASSERT_TRUE(m_proc.WaitFor([&] { return std::ranges::count(m_proc.types, NetMsgType::VERSION) == 1; }));

    // After the onion peer's handshake IPv4 and IPv6 are picked too, always with the Tor proxy.
    std::set<Network> picked;
    ASSERT_TRUE(Eventually([&] {
        const auto net{m_connman->PickPrivateBroadcastNetwork(proxy)};
        if (net == NET_IPV4 || net == NET_IPV6) {
            if (!proxy || proxy->m_endpoint != tor.AsProxy().m_endpoint) return false;
        }
        if (net) picked.insert(*net);
        return picked.size() == 3;
    }));
    m_connman->AddPrivateBroadcastToOpen(1);
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::PRIVATE_BROADCAST) == 2; }));
    EXPECT_EQ(tor.Requests().back(), "60.0.0.1:8333");
    EXPECT_TRUE(m_redirect.Asked().empty()); // nothing went direct
    EXPECT_EQ(m_connman->PrivateBroadcastToOpen(), 0u);

    // Never without a proxy.
    EXPECT_FALSE(Open(Addr("61.0.0.1"), "", ConnectionType::PRIVATE_BROADCAST));
    EXPECT_TRUE(m_redirect.Asked().empty());
    g_reachable_networks.Remove(NET_ONION);
    EXPECT_FALSE(m_connman->PickPrivateBroadcastNetwork(proxy));
}

} // namespace

namespace {
// A manager that is never started, for its lists and caches.
struct Idle {
    Idle()
    {
        CConnman::Options options;
        options.msgproc = &proc;
        options.ban_manager = banman.get();
        connman.ApplyOptions(options);
    }
    struct Regtest {
        Regtest() { SelectChainParams(ChainKind::REGTEST); }
    } regtest; // first: the members below read the selected network
    test::EchoProcessor proc;
    test::TempDataDir datadir;
    std::unique_ptr<BanMan> banman{std::make_unique<BanMan>(datadir.NetDir() / "banlist", nullptr, 86400)};
    const NetGroupManager netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan addrman{netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    CConnman connman{1, 2, addrman, netgroupman, CurrentChainParams()};
};
} // namespace

TEST(AddedNodesTest, DuplicatesByTextOrNumericServiceAreRefused)
{
    Idle idle;
    CConnman& connman{idle.connman};
    struct Case {
        const char* text;
        bool inserted;
    };
    for (const Case& c : {Case{"10.0.0.5", true}, Case{"10.0.0.5:18444", false}, Case{"10.0.0.5:1234", true},
                          Case{"node.test", true}, Case{"node.test", false}, Case{"other.test", true}}) {
        EXPECT_EQ(connman.InsertAddedNode({c.text, false}), c.inserted) << c.text;
    }
    EXPECT_FALSE(connman.EraseAddedNode("10.0.0.5:18444")); // texts compare exactly
    EXPECT_TRUE(connman.EraseAddedNode("10.0.0.5"));
    EXPECT_FALSE(connman.EraseAddedNode("10.0.0.5"));
    const auto rows{connman.ListAddedNodes(/*include_connected=*/true)};
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].m_params.m_added_node, "10.0.0.5:1234");
    EXPECT_FALSE(rows[0].m_connected);
    EXPECT_FALSE(rows[0].m_resolved_address.IsValidAddress());

    // I2P has no ports.
    EXPECT_EQ(connman.DefaultPortFor("eaqseizeeutcokbjfivsyljof4ydcmrtgq2tmnzyhe5dwpb5hy7q.b32.i2p"), 0);
    EXPECT_EQ(connman.DefaultPortFor("10.0.0.5"), 18444);
}

TEST(AddedNodesTest, AutomaticConnectionsAvoidAddedNodesOnlyUpToTwentyThree)
{
    Idle idle;
    CConnman& connman{idle.connman};
    const CAddress target{Addr("10.0.0.1", 8333)};
    ASSERT_TRUE(connman.InsertAddedNode({"10.0.0.1:8333", false}));
    EXPECT_TRUE(connman.IsAddedNodeAddress(target));
    for (int i = 2; i <= 23; ++i) ASSERT_TRUE(connman.InsertAddedNode({tfm::format("10.0.1.%d", i), false}));
    EXPECT_TRUE(connman.IsAddedNodeAddress(target)); // 23 entries
    ASSERT_TRUE(connman.InsertAddedNode({"10.0.2.1", false}));
    EXPECT_FALSE(connman.IsAddedNodeAddress(target)); // 24 entries
}

TEST(SeedsTest, BuiltInRecordsDecodeWithAgeAndServices)
{
    SetMockTime(T0);
    const std::vector<CAddress> seeds{ConvertSeeds({0x01, 0x04, 0x0A, 0x00, 0x00, 0x01, 0x1F, 0x90, // 10.0.0.1:8080
                                                    0x09, 0x04, 1, 2, 3, 4, 0x00, 0x01})};             // unknown network
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds[0].FormatAddrPort(), "10.0.0.1:8080");
    EXPECT_EQ(seeds[0].m_services, 9u);
    EXPECT_LE(seeds[0].m_time, T0.count() - 7 * 86400);
    EXPECT_GT(seeds[0].m_time, T0.count() - 14 * 86400);
    EXPECT_FALSE(seeds[1].IsValidAddress());
    EXPECT_ANY_THROW(ConvertSeeds({0x01, 0x04, 0x0A, 0x00}));
    SetMockTime(0s);
}

TEST(AddressSamplingTest, AnswersAreCachedPerNetworkKeyAndNeverBanned)
{
    SetMockTime(T0);
    Idle idle;
    std::vector<CAddress> known;
    for (int i = 0; i < 20; ++i) known.push_back(Addr(tfm::format("70.%d.0.1", i)));
    ASSERT_TRUE(idle.addrman.Add(known, Source()));
    idle.banman->BanAddress(*ResolveHost("70.0.0.1", false), 30 * 86400);
    idle.banman->DiscourageAddress(*ResolveHost("70.1.0.1", false));
    const auto listed{[](const std::vector<CAddress>& addrs, const std::string& text) {
        return std::ranges::any_of(addrs, [&](const CAddress& a) { return a.FormatAddr() == text; });
    }};
    const size_t stored{idle.addrman.Count()};
    const std::vector<CAddress> all{idle.connman.SampleKnownAddresses(0, 0, std::nullopt)};
    EXPECT_EQ(all.size(), stored - 2);
    EXPECT_FALSE(listed(all, "70.0.0.1"));
    EXPECT_FALSE(listed(all, "70.1.0.1"));

    const CNode a{0, nullptr, Addr("8.8.8.8"), 0, 0, CService{}, "", ConnectionType::INBOUND, false, /*net_key=*/42, CNodeOptions{}};
    const CNode b{1, nullptr, Addr("9.9.9.9"), 0, 0, CService{}, "", ConnectionType::INBOUND, false, /*net_key=*/42, CNodeOptions{}};
    const CNode c{2, nullptr, Addr("7.7.7.1"), 0, 0, CService{}, "", ConnectionType::INBOUND, false, /*net_key=*/43, CNodeOptions{}};
    const std::vector<CAddress> first{idle.connman.CachedAddressResponse(a, 5, 100)};
    EXPECT_FALSE(first.empty());
    EXPECT_LE(first.size(), 5u); // banned ones are taken out after sampling
    ASSERT_TRUE(idle.addrman.Add({Addr("80.0.0.1")}, Source()));
    // The same key gets the same answer whatever it asks, until the entry expires.
    EXPECT_EQ(idle.connman.CachedAddressResponse(b, 1000, 100), first);
    EXPECT_EQ(idle.connman.CachedAddressResponse(c, 1000, 100).size(), stored - 1); // a new key refills at once
    SetMockTime(T0 + 21h);
    EXPECT_EQ(idle.connman.CachedAddressResponse(a, 1000, 100), first);
    SetMockTime(T0 + 27h + 1s);
    EXPECT_EQ(idle.connman.CachedAddressResponse(a, 1000, 100).size(), stored - 1);

    idle.banman->BanSubnet(ParseSubNet("0.0.0.0/0"));
    EXPECT_TRUE(idle.connman.SampleKnownAddresses(0, 0, std::nullopt).empty());
    SetMockTime(0s);
}
