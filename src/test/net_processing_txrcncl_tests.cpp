/*
 * Runs the reconciliation handshake against a started node, with raw V1 peers sending the messages
 * by hand. The fixture turns reconciliation on, and its Connect leaves a peer between the node's
 * "verack" and its own, where a "sendtxrcncl" may still come. One test sends such messages and
 * checks whether the connection survives; the other reads what the node announces itself.
 */
#include <net_processing.h>

#include <netmessagemaker.h>
#include <node/txreconciliation.h>
#include <test/util/peerman_node.h>
#include <test/util/raw_peer_wait.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using test::NetMsg;
using test::V1TestPeer;

namespace {

constexpr ServiceFlags FULL_SERVICES{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS)};

class ReconciliationHandshakeTest : public test::PeerNodeTest
{
protected:
    void SetUp() override
    {
        PeerManagerOptions opts;
        opts.tx_reconciliation = true;
        MakeNode("peerman_txrcncl", opts, /*recent_clock=*/false);
        ASSERT_TRUE(node->Start());
    }

    /** An inbound peer past its "version"; our "sendtxrcncl" must have come before "verack". */
    std::unique_ptr<V1TestPeer> Connect(uint8_t last)
    {
        auto peer{std::make_unique<V1TestPeer>(
            node->AddInbound(*ResolveService(tfm::format("1.2.3.%d", last), 8333, false)))};
        EXPECT_TRUE(peer->Send(test::TestVersionMsg(FULL_SERVICES, /*relay=*/true)));
        // ReceiveType also records the types it passes on the way, so the comparison below pins
        // the whole order and not just the arrival of "verack".
        std::vector<std::string> seen;
        EXPECT_TRUE(peer->ReceiveType(NetMsgType::VERACK, &seen));
        EXPECT_EQ(seen, (std::vector<std::string>{"version", "wtxidrelay", "sendaddrv2", "sendtxrcncl", "verack"}));
        return peer;
    }
};

} // namespace

TEST_F(ReconciliationHandshakeTest, SendtxrcnclRegistersOrDisconnectsByVersion)
{
    struct Case {
        std::string name;
        std::vector<uint32_t> versions; // each one "sendtxrcncl" before "verack"
        bool closed;
    };
    // A higher version is brought down to 1, so 7 passes while 0 is refused. In {7, 7} the first
    // message registers the peer and the second closes the connection.
    const std::vector<Case> cases{
        {"version 0 is too low", {0}, true},
        {"version 7 registers at 1", {7}, false},
        {"a second one after registering", {7, 7}, true},
    };
    // Each case gets its own address, ending in 10, 11 or 12.
    uint8_t n{10};
    for (const Case& c : cases) {
        auto peer{Connect(n++)};
        for (const uint32_t version : c.versions) {
            ASSERT_TRUE(peer->Send(MakeSerializedNetMsg(NetMsgType::SENDTXRCNCL, version, uint64_t{0xabcdef})));
        }
        if (c.closed) {
            EXPECT_TRUE(peer->Closed()) << c.name;
        } else {
            // The peer's own "verack" ends the handshake, so Alive looks at a connection that got
            // through it.
            ASSERT_TRUE(peer->Send(NetMsg(NetMsgType::VERACK)));
            EXPECT_TRUE(peer->Alive()) << c.name;
        }
    }
}

TEST_F(ReconciliationHandshakeTest, OurSendtxrcnclCarriesVersionOneAndAFreshSalt)
{
    std::vector<uint64_t> salts;
    for (uint8_t n : {20, 21}) {
        V1TestPeer peer{node->AddInbound(*ResolveService(tfm::format("1.2.3.%d", n), 8333, false))};
        ASSERT_TRUE(peer.Send(test::TestVersionMsg(FULL_SERVICES, /*relay=*/true)));
        const auto msg{peer.ReceiveType(NetMsgType::SENDTXRCNCL)};
        ASSERT_TRUE(msg);
        DataStream body{test::Payload(*msg)};
        uint32_t version{0};
        uint64_t salt{0};
        body >> version >> salt;
        EXPECT_EQ(version, TXRECONCILIATION_VERSION);
        // Four bytes of version and eight of salt are the whole body.
        EXPECT_TRUE(body.empty());
        salts.push_back(salt);
    }
    EXPECT_NE(salts[0], salts[1]);
    // A peer that does not want our transactions gets no "sendtxrcncl".
    V1TestPeer quiet{node->AddInbound(*ResolveService("1.2.3.30", 8333, false))};
    ASSERT_TRUE(quiet.Send(test::TestVersionMsg(FULL_SERVICES, /*relay=*/false)));
    std::vector<std::string> seen;
    ASSERT_TRUE(quiet.ReceiveType(NetMsgType::VERACK, &seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"version", "wtxidrelay", "sendaddrv2", "verack"}));
}
