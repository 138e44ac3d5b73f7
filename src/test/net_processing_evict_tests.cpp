/*
 * Checks when outbound peers are dropped, by moving the mock clock to either side of each limit.
 * The first fixture drives peers by hand: Deliver feeds a message in and SendPass runs the send
 * logic, where the chain-sync timers start and expire. The second opens real loopback connections
 * to small servers and calls CheckForStaleTipAndEvictPeers, which drops surplus peers. Timers
 * advance only when such a pass or check runs, so the order of clock changes and calls is part of
 * what is tested.
 */
#include <net_processing.h>

#include <chain.h>
#include <netmessagemaker.h>
#include <test/util/fake_peers.h>
#include <test/util/peerman_direct.h>
#include <test/util/raw_peer_wait.h>
#include <transport.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using test::NetMsg;

namespace {

bool SentType(const std::vector<test::SentMessage>& sent, const std::string& type)
{
    return std::ranges::any_of(sent, [&](const test::SentMessage& msg) { return msg.type == type; });
}

CService Ipv4(uint8_t last) { return CService{std::array<uint8_t, 4>{1, 2, 3, last}, 8333}; }

class ChainSyncEvictionTest : public test::DirectPeersTest
{
protected:
    /** A peer whose header synchronisation has started at the current mock time. */
    CNode& SyncingPeer(uint8_t last, ConnectionType type)
    {
        CNode& peer{AddPeer(Ipv4(last), type)};
        // Starts the peer's timer at the present mock time. The result is dropped, so a getheaders
        // sent to begin synchronisation is not mistaken for a later probe.
        SendPass(peer);
        return peer;
    }
};

} // namespace

TEST_F(ChainSyncEvictionTest, OutboundPeerBehindIsProbedAfter1200sAndDroppedAfter120sMore)
{
    // Gives the node a block that the peers have not shown, so that they count as behind.
    node->chain.Extend(1);
    const auto start{CurrentMockTime()};
    CNode& behind{SyncingPeer(1, ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& inbound{SyncingPeer(2, ConnectionType::INBOUND)};
    CNode& manual{SyncingPeer(3, ConnectionType::MANUAL)};

    SetMockTime(start + 600s);
    EXPECT_FALSE(SentType(SendPass(behind), NetMsgType::GETHEADERS));
    // The limit must be exceeded, not just reached: nothing goes out at 1200 s, the probe does at
    // 1201 s.
    SetMockTime(start + 1200s);
    EXPECT_FALSE(SentType(SendPass(behind), NetMsgType::GETHEADERS));
    SetMockTime(start + 1201s);
    const auto probe{SendPass(behind)};
    ASSERT_TRUE(SentType(probe, NetMsgType::GETHEADERS));
    // The answer time runs from the probe: 1201 + 120 = 1321 s is still allowed, 1322 s is too
    // late.
    SetMockTime(start + 1321s);
    SendPass(behind);
    EXPECT_FALSE(behind.m_disconnect_requested);
    SetMockTime(start + 1322s);
    SendPass(behind);
    EXPECT_TRUE(behind.m_disconnect_requested);

    // Inbound and manual peers are never considered.
    for (CNode* spared : {&inbound, &manual}) {
        SendPass(*spared);
        EXPECT_FALSE(spared->m_disconnect_requested);
    }
}

TEST_F(ChainSyncEvictionTest, PeerThatShowsOurTipKeepsNoTimeoutAndOneThatCatchesUpGetsANewRound)
{
    const auto blocks{node->chain.Extend(2)};
    // A recent tip lets header synchronisation start with both peers.
    SetMockTime(std::chrono::seconds{blocks.back()->nTime + 60});
    const auto start{CurrentMockTime()};
    CNode& level{SyncingPeer(1, ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& catching_up{SyncingPeer(2, ConnectionType::BLOCK_RELAY)};
    Deliver(level, MakeHeadersMsg({*blocks[0], *blocks[1]}));

    // The chain moves on; the second peer then shows the tip its round began with.
    SetMockTime(start + 1000s);
    const auto more{node->chain.Extend(1)};
    Deliver(catching_up, MakeHeadersMsg({*blocks[0], *blocks[1]}));
    // This pass is what begins the new round at start + 1000 s, now measured against the longer
    // chain. Without it the next look at the peer would come only at start + 2200 s.
    SendPass(catching_up);

    SetMockTime(start + 1000s + 1200s);
    for (CNode* peer : {&level, &catching_up}) EXPECT_FALSE(SentType(SendPass(*peer), NetMsgType::GETHEADERS));
    SetMockTime(start + 1000s + 1201s);
    // The pass at start + 2200 s was the first for level since its headers arrived, so a wait
    // counted from there is one second old here and brings no probe.
    EXPECT_FALSE(SentType(SendPass(level), NetMsgType::GETHEADERS));
    EXPECT_TRUE(SentType(SendPass(catching_up), NetMsgType::GETHEADERS));
    // Showing enough work before the answer time ends ends the probe.
    Deliver(catching_up, MakeHeadersMsg({*more[0]}));
    // Past the probe's deadline of 1000 + 1201 + 120 = 2321 s, so a probe still open would end in
    // a disconnect here.
    SetMockTime(start + 1000s + 1400s);
    SendPass(catching_up);
    EXPECT_FALSE(catching_up.m_disconnect_requested);
    EXPECT_FALSE(level.m_disconnect_requested);
}

TEST_F(ChainSyncEvictionTest, StaleTipAsksForAnExtraPeerAtMostOncePer600s)
{
    node->options.outbound_from_addrman = true;
    node->connman->ApplyOptions(node->options);
    CConnman& connman{*node->connman};
    const auto start{CurrentMockTime()};
    node->peerman->CheckForStaleTipAndEvictPeers(); // the first look starts the clock of the tip
    EXPECT_FALSE(connman.GetTryNewOutboundPeer());

    SetMockTime(start + 1801s); // three target spacings without a new block
    node->peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(connman.GetTryNewOutboundPeer());
    // Reset by hand, so that a true value further down can only come from a new decision.
    connman.SetTryNewOutboundPeer(false);
    SetMockTime(start + 1801s + 600s);
    node->peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(connman.GetTryNewOutboundPeer()); // no decision within 600 s
    SetMockTime(start + 1801s + 601s);
    node->peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(connman.GetTryNewOutboundPeer());

    // A new block ends it at the next decision.
    node->chain.Extend(1);
    // The peer manager hears of the block through the validation queue; draining it makes sure
    // that the tip's clock has restarted before the next check.
    node->signals.SyncWithValidationInterfaceQueue();
    // The previous decision fell at 1801 + 601 s, so the next is due more than 600 s later, at
    // 1801 + 1202 s. The new tip is then 601 s old, well under the 1800 s that count as stale.
    SetMockTime(start + 1801s + 1202s);
    node->peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(connman.GetTryNewOutboundPeer());
}

namespace {

/** One node started on loopback with outbound connections to test servers
 *  whose connections each complete the handshake and answer pings. */
class ExtraPeerEvictionTest : public test::PeerNodeTest
{
protected:
    void SetUp() override
    {
        MakeNode("peerman_evict");
        ASSERT_TRUE(node->Start());
    }
    void TearDown() override
    {
        // The base teardown runs while the servers still exist; clearing them first would cut the
        // connections off under the node.
        PeerNodeTest::TearDown();
        servers.clear();
    }

    // Serves one connection until Receive returns nothing. Messages other than version and ping
    // are read and ignored.
    static void ServePeer(int fd)
    {
        V1Transport transport{0};
        test::RawPeer raw{fd, transport};
        while (auto msg{raw.Receive()}) {
            if (msg->m_msg_type == NetMsgType::VERSION) {
                raw.Send(test::TestVersionMsg(static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS), /*relay=*/true,
                                              "/evict:1/"));
                raw.Send(NetMsg(NetMsgType::VERACK));
            } else if (msg->m_msg_type == NetMsgType::PING) {
                // The pong repeats the ping's payload because the nonce in it has to match.
                raw.Send(NetMsg(NetMsgType::PONG, test::Payload(*msg)));
            }
        }
    }

    /** Opens n outbound connections of type, each to a server of its own
     *  (destinations must differ); the ids of all peers of type, in order. */
    std::vector<NodeId> Open(ConnectionType type, size_t n)
    {
        std::vector<NodeId> ids;
        // Rebuilds the list from scratch, since the wait below calls it repeatedly.
        const auto collect{[&] {
            ids.clear();
            node->connman->ForEachConnectedNode([&](CNode& peer) {
                if (peer.m_connection_type == type) ids.push_back(peer.m_id);
            });
        }};
        collect();
        // Includes the peers of this type that were there before, so a second call waits for its
        // own connections too.
        const size_t expected{ids.size() + n};
        for (size_t i = 0; i < n; ++i) {
            const auto& server{servers.emplace_back(
                std::make_unique<test::MultiServer>([](int fd, size_t) { ServePeer(fd); }))};
            EXPECT_TRUE(node->connman->OpenPeerConnection(CAddress{}, false, {},
                                                          tfm::format("127.0.0.1:%d", server->port), type, false));
        }
        EXPECT_TRUE(test::Eventually([&] {
            collect();
            return ids.size() >= expected;
        }));
        // Ids grow with each new connection, so after sorting back() is the youngest peer; the
        // tests rely on this.
        std::ranges::sort(ids);
        return ids;
    }

    bool Connected(NodeId id)
    {
        return node->connman->ForNodeWithId(id, [](CNode&) { return true; });
    }

    // Held by pointer so that a running server keeps its address when the vector grows.
    std::vector<std::unique_ptr<test::MultiServer>> servers;
};

} // namespace

TEST_F(ExtraPeerEvictionTest, SurplusBlockRelayPeerGoesYoungestFirstUnlessItGaveTheLatestBlock)
{
    const auto start{CurrentMockTime()};
    // One more than the two block-relay peers the node keeps, so exactly one is surplus.
    const std::vector<NodeId> ids{Open(ConnectionType::BLOCK_RELAY, 3)};
    ASSERT_EQ(ids.size(), 3u);
    SetMockTime(start + 29s);
    node->peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(Connected(ids[2])); // younger than 30 s
    SetMockTime(start + 30s);
    node->peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(Connected(ids[2]));

    // Opened at start + 30 s, which makes it 31 s old at the next check. Its age no longer
    // protects it, only the block time set below does.
    const NodeId newest{Open(ConnectionType::BLOCK_RELAY, 1).back()};
    node->connman->ForNodeWithId(newest, [](CNode& peer) {
        peer.m_last_new_block_time = std::chrono::seconds{NodeClock::Current()};
        return true;
    });
    SetMockTime(start + 61s);
    node->peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(Connected(newest));
    EXPECT_FALSE(Connected(ids[1])); // the next youngest goes instead
    EXPECT_TRUE(Connected(ids[0]));
}

TEST_F(ExtraPeerEvictionTest, SurplusFullRelayPeerWithTheOldestAnnouncementGoes)
{
    const auto start{CurrentMockTime()};
    const std::vector<NodeId> ids{Open(ConnectionType::OUTBOUND_FULL_RELAY, 9)};
    ASSERT_EQ(ids.size(), 9u);
    node->connman->SetTryNewOutboundPeer(true);
    // Unlike for block-relay peers, an age of exactly 30 s still protects here; 31 s is the first
    // that does not.
    SetMockTime(start + 30s);
    node->peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(Connected(ids[8])); // 30 s old is still spared
    SetMockTime(start + 31s);
    node->peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(Connected(ids[8])); // equal times: the higher id goes
    // The flag was set before the checks so that this can show that dropping a surplus peer also
    // ends the search for an extra one.
    EXPECT_FALSE(node->connman->GetTryNewOutboundPeer());

    const NodeId added{Open(ConnectionType::OUTBOUND_FULL_RELAY, 1).back()};
    for (const NodeId id : ids) node->peerman->RecordLastBlockAnnounce(id, 1000);
    node->peerman->RecordLastBlockAnnounce(added, 1000);
    // With nine peers again, equal times would cost added its place as the highest id. The older
    // time of ids[3] shows that the announcement is compared before the id.
    node->peerman->RecordLastBlockAnnounce(ids[3], 500);
    SetMockTime(start + 62s);
    node->peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(Connected(ids[3]));
    EXPECT_TRUE(Connected(added));
}
