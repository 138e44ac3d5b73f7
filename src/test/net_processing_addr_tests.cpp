/*
 * Checks how a node takes in, limits, stores and forwards peer addresses, by handing it messages
 * and reading what it sends. A test adds peers, passes an "addr" or "addrv2" message to Deliver,
 * then looks at the peer's counters, the address store, or the messages a SendPass yields for
 * other peers. Time is mocked, and both the token refill and the flush of queued addresses depend
 * on it, so several tests move the clock before they look for a result.
 */
#include <net_processing.h>

#include <addrman.h>
#include <banman.h>
#include <netaddress.h>
#include <netbase.h>
#include <netmessagemaker.h>
#include <test/util/peerman_direct.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using test::NetMsg;

namespace {

constexpr const char* ONION{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};
constexpr const char* I2P{"eaqseizeeutcokbjfivsyljof4ydcmrtgq2tmnzyhe5dwpb5hy7q.b32.i2p"};

CService Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 8333)
{
    return CService{std::array<uint8_t, 4>{a, b, c, d}, port};
}

/** n fresh, routable IPv4 addresses of full nodes from first.0.0.1 on, each
 *  in a network group of its own. */
std::vector<CAddress> FreshAddrs(size_t n, uint8_t first)
{
    std::vector<CAddress> addrs;
    for (size_t i = 0; i < n; ++i) {
        // The index carries into the first byte after 256 entries: entry 999 counted from 20 is
        // 23.231.0.1. Calls within one test must therefore leave gaps between their first values,
        // or a later batch repeats addresses already stored.
        addrs.emplace_back(Ipv4(static_cast<uint8_t>(first + (i >> 8)), static_cast<uint8_t>(i), 0, 1), NODE_NETWORK,
                           NodeClock::Current());
    }
    return addrs;
}

CSerializedNetMsg AddrMsg(const std::vector<CAddress>& addrs, bool v2 = false)
{
    return MakeSerializedNetMsg(v2 ? NetMsgType::ADDRV2 : NetMsgType::ADDR,
                                WithParams(v2 ? ADDR_NETWORK_V2 : ADDR_NETWORK_V1, addrs));
}

class AddrRelayTest : public test::DirectPeersTest
{
protected:
    void SetUp() override
    {
        DirectPeersTest::SetUp();
        // The set of reachable networks is global, so a change left by an earlier test could
        // otherwise decide which addresses are stored here.
        g_reachable_networks.Reset();
    }

    /** The addresses of every "addr"/"addrv2" among sent. */
    static std::vector<CAddress> Addrs(const std::vector<test::SentMessage>& sent)
    {
        std::vector<CAddress> addrs;
        for (const test::SentMessage& msg : sent) {
            if (msg.type != NetMsgType::ADDR && msg.type != NetMsgType::ADDRV2) continue;
            DataStream body{msg.payload};
            std::vector<CAddress> part;
            body >> WithParams(msg.type == NetMsgType::ADDRV2 ? ADDR_NETWORK_V2 : ADDR_NETWORK_V1, part);
            addrs.insert(addrs.end(), part.begin(), part.end());
        }
        return addrs;
    }

    PeerStateStats Stats(const CNode& peer)
    {
        PeerStateStats stats;
        EXPECT_TRUE(node->peerman->FillPeerStats(peer.m_id, stats));
        return stats;
    }

    /** Inbound peers that take part in relay (each sent an empty "addr"). */
    std::vector<CNode*> Listeners(size_t n, uint8_t first, bool addrv2 = false)
    {
        std::vector<CNode*> peers;
        for (size_t i = 0; i < n; ++i) {
            CNode& peer{AddPeer(Ipv4(5, 0, 0, static_cast<uint8_t>(first + i)), ConnectionType::INBOUND,
                                NetPermissionFlags::None, addrv2)};
            Deliver(peer, AddrMsg({}));
            peers.push_back(&peer);
        }
        return peers;
    }

    /** How many of peers each address reached at their next send pass. */
    std::map<CService, int> Reached(const std::vector<CNode*>& peers)
    {
        std::map<CService, int> reached;
        for (CNode* peer : peers) {
            // Counting by CService ignores an address's time and services, so the same endpoint
            // sent to different peers adds up in one entry.
            for (const CAddress& addr : Addrs(SendPass(*peer))) ++reached[addr];
        }
        return reached;
    }
};

} // namespace

TEST_F(AddrRelayTest, InboundAddressesAreRateLimitedUnlessPermitted)
{
    struct Case {
        NetPermissionFlags permissions;
        uint64_t processed;
        uint64_t rate_limited;
    };
    uint8_t n{1};
    for (const Case& c : {Case{NetPermissionFlags::None, 1, 9}, Case{NetPermissionFlags::Addr, 10, 0}}) {
        CNode& peer{AddPeer(Ipv4(1, 2, 3, n), ConnectionType::INBOUND, c.permissions)};
        // The counter n moves on here, after the peer's own address has used it. The batches start
        // at 25 and 30 and do not overlap, which the total of 11 below relies on: 1 taken from the
        // first peer and 10 from the second.
        Deliver(peer, AddrMsg(FreshAddrs(10, static_cast<uint8_t>(20 + 5 * n++))));
        const PeerStateStats stats{Stats(peer)};
        EXPECT_EQ(stats.addr_processed, c.processed);
        EXPECT_EQ(stats.addr_rate_limited, c.rate_limited);
        EXPECT_TRUE(stats.addr_relay_enabled);
    }
    EXPECT_EQ(node->addrman.Count(), 11u);

    // The bucket refills by 0.1 token per second: ten seconds buy one more.
    CNode& slow{*m_peers.front()};
    SetMockTime(CurrentMockTime() + 10s);
    // One new token lets 1 of these 5 through, so the totals go from 1 and 9 to 2 and 13.
    Deliver(slow, AddrMsg(FreshAddrs(5, 60)));
    EXPECT_EQ(Stats(slow).addr_processed, 2u);
    EXPECT_EQ(Stats(slow).addr_rate_limited, 13u);
}

TEST_F(AddrRelayTest, AnswerToOurGetaddrIsTakenWholeAndAnOversizedOneIsPunished)
{
    CNode& asked{AddPeer(Ipv4(1, 2, 3, 1), ConnectionType::OUTBOUND_FULL_RELAY)};
    const auto sent{TakeSent(asked)};
    EXPECT_TRUE(std::ranges::any_of(sent, [](const auto& msg) { return msg.type == NetMsgType::GETADDR; }));
    // The clock has not moved in this test, so refill cannot explain 1000 accepted addresses; our
    // "getaddr" raised the peer's allowance.
    Deliver(asked, AddrMsg(FreshAddrs(1000, 20)));
    EXPECT_EQ(Stats(asked).addr_processed, 1000u);
    EXPECT_EQ(Stats(asked).addr_rate_limited, 0u);

    CNode& flooder{AddPeer(Ipv4(1, 2, 3, 2), ConnectionType::OUTBOUND_FULL_RELAY)};
    // One address over the limit of 1000 rejects the message as a whole, so none of them counts as
    // processed.
    Deliver(flooder, AddrMsg(FreshAddrs(1001, 30)));
    EXPECT_EQ(Stats(flooder).addr_processed, 0u);
    // The check below comes after a send pass, so it does not rely on Deliver alone to carry out
    // the punishment.
    node->peerman->SendMessages(flooder);
    EXPECT_TRUE(node->banman->IsAddressDiscouraged(flooder.m_addr));
    EXPECT_FALSE(node->banman->IsAddressDiscouraged(asked.m_addr));
}

TEST_F(AddrRelayTest, FullAnswerKeepsTheGetaddrOutstandingAndSoStopsForwarding)
{
    // While our "getaddr" is outstanding nothing the peer sends is forwarded;
    // an answer shorter than 1000 ends it.
    const auto listeners{Listeners(3, 1)};
    for (const size_t answer : {size_t{1000}, size_t{999}}) {
        // 1000 and 999 modulo 256 are 232 and 231, which gives each round its own peer and its own
        // later address.
        CNode& asked{AddPeer(Ipv4(1, 2, 4, static_cast<uint8_t>(answer % 256)), ConnectionType::OUTBOUND_FULL_RELAY)};
        Deliver(asked, AddrMsg(FreshAddrs(answer, answer == 999 ? 40 : 45)));
        SetMockTime(CurrentMockTime() + 1h); // refills, and past every queue flush
        // Stamped after the clock moved; taken before, the time would be an hour old and too stale
        // to forward in either round.
        const CAddress later{Ipv4(70, 1, 2, static_cast<uint8_t>(answer % 256)), NODE_NETWORK, NodeClock::Current()};
        Deliver(asked, AddrMsg({later}));
        const auto reached{Reached(listeners)};
        EXPECT_EQ(reached.contains(later), answer == 999) << answer;
    }
}

TEST_F(AddrRelayTest, FreshRoutableAddressesOfSmallMessagesReachTwoOtherPeers)
{
    const auto listeners{Listeners(5, 1)};
    CNode& sender{AddPeer(Ipv4(1, 2, 3, 4), ConnectionType::INBOUND, NetPermissionFlags::Addr)};
    // Joins the sender to address relay as well, so its empty pass below shows that addresses do
    // not go back to where they came from.
    Deliver(sender, AddrMsg({}));
    SendPass(sender);

    const auto ten{FreshAddrs(10, 20)};
    Deliver(sender, AddrMsg(ten));
    auto reached{Reached(listeners)};
    for (const CAddress& addr : ten) EXPECT_EQ(reached[addr], 2) << addr.FormatAddrPort();
    EXPECT_TRUE(Addrs(SendPass(sender)).empty());

    // Eleven are stored, none forwarded; nor are stale, private or discouraged ones.
    SetMockTime(CurrentMockTime() + 1h);
    const size_t stored{node->addrman.Count()};
    Deliver(sender, AddrMsg(FreshAddrs(11, 30)));
    EXPECT_EQ(node->addrman.Count(), stored + 11);
    std::vector<CAddress> rejected{
        CAddress{Ipv4(71, 0, 0, 1), NODE_NETWORK, 0},                                   // time 0: five days old
        CAddress{Ipv4(72, 0, 0, 1), NODE_NETWORK, NodeClock::Current() + 11 * 60},      // too far ahead, likewise
        CAddress{Ipv4(73, 0, 0, 1), NODE_NETWORK, NodeClock::Current() - 11 * 60},      // not fresh
        CAddress{Ipv4(192, 168, 0, 1), NODE_NETWORK, NodeClock::Current()},             // not routable
        CAddress{Ipv4(74, 0, 0, 1), NODE_NETWORK, NodeClock::Current()},                // discouraged
        CAddress{Ipv4(75, 0, 0, 1), NODE_NONE, NodeClock::Current()},                   // serves nothing
    };
    node->banman->DiscourageAddress(rejected[4]);
    Deliver(sender, AddrMsg(rejected));
    reached = Reached(listeners);
    EXPECT_TRUE(reached.empty());
    EXPECT_EQ(Stats(sender).addr_processed, 10u + 11u + 4u); // not the discouraged nor the useless one
    EXPECT_EQ(node->addrman.Count(), stored + 11 + 3);      // nor the private one, on no reachable network
}

TEST_F(AddrRelayTest, AddrV2CarriesOnionI2PAndCjdnsToPeersThatAskedForIt)
{
    const auto v1{Listeners(2, 1)};
    const auto v2{Listeners(2, 10, /*addrv2=*/true)};
    CNode& sender{AddPeer(Ipv4(1, 2, 3, 4), ConnectionType::INBOUND, NetPermissionFlags::Addr, /*addrv2=*/true)};
    CNetAddr onion, i2p;
    ASSERT_TRUE(onion.SetFromSpecialName(ONION));
    ASSERT_TRUE(i2p.SetFromSpecialName(I2P));
    CNetAddr cjdns{*ResolveHost("fc00::1", false)};
    // fc00::1 first parses as plain IPv6 and this call turns it into a CJDNS address; without it
    // GetNetwork would not report NET_CJDNS below.
    cjdns.MarkAsCJDNS();
    const std::vector<CAddress> addrs{CAddress{CService{onion, 9050}, NODE_NETWORK, NodeClock::Current()},
                                      CAddress{CService{i2p, 0}, NODE_NETWORK, NodeClock::Current()},
                                      CAddress{CService{cjdns, 8333}, NODE_NETWORK, NodeClock::Current()}};
    Deliver(sender, AddrMsg(addrs, /*v2=*/true));
    EXPECT_EQ(Stats(sender).addr_processed, 3u);
    EXPECT_TRUE(Reached(v1).empty());
    // Gathered over both peers, as the test does not fix which address goes to which. The messages
    // are decoded here and not by Addrs, which would accept a v1 message without failing.
    std::set<Network> networks;
    for (CNode* peer : v2) {
        for (const test::SentMessage& msg : SendPass(*peer)) {
            if (msg.type == NetMsgType::ADDR) ADD_FAILURE() << "a v1 message to an addrv2 peer";
            if (msg.type != NetMsgType::ADDRV2) continue;
            DataStream body{msg.payload};
            std::vector<CAddress> got;
            body >> WithParams(ADDR_NETWORK_V2, got);
            for (const CAddress& addr : got) networks.insert(addr.GetNetwork());
        }
    }
    EXPECT_EQ(networks, (std::set<Network>{NET_ONION, NET_I2P, NET_CJDNS}));
}

TEST_F(AddrRelayTest, GetaddrIsAnsweredOncePerInboundConnectionFromTheCache)
{
    std::vector<CAddress> known{FreshAddrs(200, 20)};
    ASSERT_TRUE(node->addrman.Add(known, Ipv4(9, 9, 9, 9)));
    CNode& first{AddPeer(Ipv4(1, 2, 3, 1))};
    Deliver(first, NetMsg(NetMsgType::GETADDR));
    const auto answer{Addrs(SendPass(first))};
    ASSERT_FALSE(answer.empty());
    // For 200 known addresses the bound is 46 + 1 = 47, so an answer gives away only about 23
    // percent of the store.
    EXPECT_LE(answer.size(), 200u * 23 / 100 + 1);

    // New addresses do not show in the next answer: it comes from the cache.
    ASSERT_TRUE(node->addrman.Add(FreshAddrs(200, 30), Ipv4(9, 9, 9, 9)));
    // With the hour passed a flush is due, so an empty pass means the second request was ignored
    // and not merely delayed.
    SetMockTime(CurrentMockTime() + 1h);
    Deliver(first, NetMsg(NetMsgType::GETADDR));
    EXPECT_TRUE(Addrs(SendPass(first)).empty());

    CNode& second{AddPeer(Ipv4(1, 2, 3, 2))};
    Deliver(second, NetMsg(NetMsgType::GETADDR));
    const auto again{Addrs(SendPass(second))};
    // Compared as sets of CService, so neither order nor timestamps matter, only that both peers
    // were given the same endpoints.
    EXPECT_EQ(std::set<CService>(again.begin(), again.end()), std::set<CService>(answer.begin(), answer.end()));

    // Outbound peers are never answered.
    CNode& outbound{AddPeer(Ipv4(1, 2, 3, 3), ConnectionType::OUTBOUND_FULL_RELAY)};
    SetMockTime(CurrentMockTime() + 1h);
    // Takes out whatever is already due, so that the pass after the request shows only what the
    // request caused.
    SendPass(outbound);
    Deliver(outbound, NetMsg(NetMsgType::GETADDR));
    SetMockTime(CurrentMockTime() + 1h);
    EXPECT_TRUE(Addrs(SendPass(outbound)).empty());
}

TEST_F(AddrRelayTest, ConnectionTypeDecidesWhatHappensToAddresses)
{
    // Block-relay-only peers take no part at all.
    CNode& block_relay{AddPeer(Ipv4(1, 2, 3, 1), ConnectionType::BLOCK_RELAY)};
    EXPECT_FALSE(std::ranges::any_of(TakeSent(block_relay),
                                     [](const auto& msg) { return msg.type == NetMsgType::GETADDR; }));
    Deliver(block_relay, AddrMsg(FreshAddrs(3, 20)));
    EXPECT_FALSE(Stats(block_relay).addr_relay_enabled);
    EXPECT_EQ(node->addrman.Count(), 0u);

    // An address-fetch connection is done after a message of two or more addresses.
    CNode& fetch{AddPeer(Ipv4(1, 2, 3, 2), ConnectionType::ADDR_FETCH)};
    Deliver(fetch, AddrMsg(FreshAddrs(1, 25)));
    EXPECT_FALSE(fetch.m_disconnect_requested);
    Deliver(fetch, AddrMsg(FreshAddrs(2, 30)));
    EXPECT_TRUE(fetch.m_disconnect_requested);
    // Three is 1 + 2: the message that ends the fetch connection is still stored, and nothing came
    // from the block-relay peer.
    EXPECT_EQ(node->addrman.Count(), 3u);
}
