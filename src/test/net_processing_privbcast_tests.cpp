/*
 * Follows private-broadcast connections from the queued transaction to the close.
 * InitiateTxBroadcastPrivate raises the number of connections to open, and the fixture then opens
 * each one itself through a one-shot SOCKS5 proxy and plays the remote peer. A connection carries
 * version, verack, inv, getdata, tx, ping and pong in that order; a departure from the tested
 * steps closes it. The tests compare the peer manager's list with the connection manager's count,
 * which tells whether a replacement was asked for.
 */
#include <net_processing.h>

#include <netmessagemaker.h>
#include <primitives/transaction.h>
#include <test/util/fake_peers.h>
#include <test/util/loopback_server.h>
#include <test/util/peerman_node.h>
#include <test/util/raw_peer_wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using test::Eventually;
using test::NetMsg;
using test::V1TestPeer;

namespace {

constexpr ServiceFlags FULL_SERVICES{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS)};

// Equal n gives an identical transaction, a different n another txid. The witness makes the txid
// and the witness hash differ, which the request by witness id depends on.
CTransactionRef WitnessTx(uint8_t n)
{
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vin[0].prevout.n = n;
    mtx.vin[0].scriptWitness.stack = {{0x01, n}};
    mtx.vout.resize(1);
    mtx.vout[0].nValue = 5000;
    return MakeTransactionRef(std::move(mtx));
}

/** Accepts one connection and grants its SOCKS5 connect request as a proxy
 *  that reached the target; the descriptor, now the target's end, or -1. */
int AcceptSocks5(int listener)
{
    const int fd{accept(listener, nullptr, nullptr)};
    if (fd < 0) return -1;
    if (!test::ReadSocks5Request(fd)) {
        close(fd);
        return -1;
    }
    test::GrantSocks5(fd);
    // Ownership of the descriptor passes to the caller; on the failure path above it is closed
    // here.
    return fd;
}

class PrivateBroadcastConnectionTest : public test::PeerNodeTest
{
protected:
    void SetUp() override
    {
        MakeNode("peerman_privbcast", {}, /*recent_clock=*/false);
        ASSERT_TRUE(node->Start());
    }

    // Connections asked for but not yet taken. Open dials directly without drawing on this number,
    // so using a connection does not lower it.
    size_t ToOpen() const { return node->connman->PrivateBroadcastToOpen(); }

    /** A private-broadcast connection from the node, through a SOCKS5 proxy
     *  of the test's, to a test peer behind it, past the node's "version". */
    std::unique_ptr<V1TestPeer> Open()
    {
        uint16_t proxy_port{0};
        const int listener{ListenOnFreeLoopbackPort(proxy_port, 1)};
        const Proxy proxy{*ResolveService("127.0.0.1", proxy_port, false), /*stream_isolation=*/true};
        // OpenPeerConnection waits for the proxy's answers, so the proxy side needs a thread of
        // its own; on one thread the two would wait for each other.
        auto proxied{std::async(std::launch::async, [listener] { return AcceptSocks5(listener); })};
        // A new address each time, so that an earlier connection still being torn down cannot
        // clash with this one.
        const CService target{*ResolveService(tfm::format("1.2.3.%d", ++m_last_octet), 8333, false)};
        const bool opened{node->connman->OpenPeerConnection(CAddress{target, NODE_NONE}, /*count_failure=*/false, {},
                                                            "", ConnectionType::PRIVATE_BROADCAST,
                                                            /*use_v2transport=*/false, proxy)};
        // If the node never connected, accept would block for good and proxied.get() with it.
        if (!opened) shutdown(listener, SHUT_RDWR); // the proxy side stops waiting
        const int fd{proxied.get()};
        close(listener);
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return
        // void.
        EXPECT_TRUE(opened && fd >= 0);
        auto peer{std::make_unique<V1TestPeer>(fd)};
        m_our_version = peer->ReceiveType(NetMsgType::VERSION);
        EXPECT_TRUE(m_our_version);
        return peer;
    }

    /** Opens a connection and completes the handshake; the "inv" that follows, if any. */
    std::unique_ptr<V1TestPeer> OpenAndHandshake(std::optional<std::vector<CInv>>& inv)
    {
        auto peer{Open()};
        EXPECT_TRUE(peer->Send(test::TestVersionMsg(FULL_SERVICES, /*relay=*/true)));
        std::vector<std::string> seen;
        EXPECT_TRUE(peer->ReceiveType(NetMsgType::VERACK, &seen));
        // The list includes the awaited type itself, so a lone verack means that nothing came
        // before it.
        EXPECT_EQ(seen, std::vector<std::string>{"verack"}); // no feature messages, no "getaddr"
        EXPECT_TRUE(peer->Send(NetMsg(NetMsgType::VERACK)));
        inv.reset();
        // Stays empty when the connection ends without an announcement, as it does when nothing is
        // queued.
        if (auto msg{peer->ReceiveType(NetMsgType::INV)}) inv = test::ReadInvs(*msg);
        return peer;
    }

    // The node's version message from the latest Open, kept so that a test can compare its bytes.
    std::optional<CNetMessage> m_our_version;
    int m_last_octet{0};
};

} // namespace

TEST_F(PrivateBroadcastConnectionTest, AnnouncesOneTxSendsItOnRequestAndClosesAfterThePong)
{
    const CTransactionRef tx{WitnessTx(1)};
    node->peerman->InitiateTxBroadcastPrivate(tx);
    node->peerman->InitiateTxBroadcastPrivate(WitnessTx(1)); // queued already: no more connections
    // One queued transaction asks for three connections; the repeated one adds none.
    EXPECT_EQ(ToOpen(), 3u);

    std::optional<std::vector<CInv>> inv;
    auto peer{OpenAndHandshake(inv)};
    // Anonymous: no services, time 0, no addresses, height 0, no relay, the common user agent.
    std::vector<unsigned char> expected;
    // An address without its time: 8 bytes of services, 16 of address and 2 of port.
    const std::array<uint8_t, 26> empty{};
    ByteVectorWriter{expected, 0, int32_t{70016}, uint64_t{0}, int64_t{0}, empty, empty, uint64_t{0},
                     std::string{"/pynode:0.0.1/"}, int32_t{0}, uint8_t{0}};
    std::vector<unsigned char> got{test::Payload(*m_our_version)};
    // Has to hold before the nonce is blanked, as the fill below writes up to byte 80. The nonce
    // starts at 4 + 8 + 8 + 26 + 26 = 72.
    ASSERT_EQ(got.size(), expected.size());
    std::fill(got.begin() + 72, got.begin() + 80, 0); // the connection's nonce
    EXPECT_EQ(got, expected);

    ASSERT_TRUE(inv);
    EXPECT_EQ(*inv, (std::vector<CInv>{CInv{INV_TX, tx->GetHash().ToUint256()}}));
    ASSERT_TRUE(peer->Send(MakeSerializedNetMsg(NetMsgType::GETHEADERS, int32_t{70016}, std::vector<uint256>{},
                                                uint256{}))); // ignored here
    ASSERT_TRUE(peer->Send(MakeSerializedNetMsg(NetMsgType::GETDATA, *inv)));
    std::vector<std::string> seen;
    const auto sent{peer->ReceiveType(NetMsgType::TX, &seen)};
    ASSERT_TRUE(sent);
    // Also shows that the getheaders got no reply, since a headers message would be listed before
    // tx.
    EXPECT_EQ(seen, std::vector<std::string>{"tx"});
    std::vector<unsigned char> tx_bytes;
    ByteVectorWriter{tx_bytes, 0, TX_WITH_WITNESS(*tx)};
    EXPECT_EQ(test::Payload(*sent), tx_bytes);
    const auto ping{peer->ReceiveType(NetMsgType::PING)};
    ASSERT_TRUE(ping);
    // Sending the transaction is not enough: the pong, not yet sent at this point, is what
    // confirms that the peer has read it.
    EXPECT_FALSE(node->peerman->PrivateBroadcastList().at(0).peers.at(0).confirmed);
    ASSERT_TRUE(peer->Send(NetMsg(NetMsgType::PONG, test::Payload(*ping))));
    EXPECT_TRUE(peer->Closed());

    const auto list{node->peerman->PrivateBroadcastList()};
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].peers.size(), 1u);
    EXPECT_TRUE(list[0].peers[0].confirmed);
    EXPECT_TRUE(Eventually([&] { return node->connman->CountNodes(PeerDirection::Both) == 0; }));
    EXPECT_EQ(ToOpen(), 3u); // a confirmed connection is not replaced

    // One confirmation: two of the three connections asked for are no longer needed.
    EXPECT_TRUE(node->peerman->AbortPrivateBroadcast(uint256::ONE).empty());
    // Found by witness hash here; the next test removes its transaction by txid, so either
    // identifies it.
    const auto removed{node->peerman->AbortPrivateBroadcast(tx->GetWitnessHash().ToUint256())};
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]->GetWitnessHash(), tx->GetWitnessHash());
    EXPECT_EQ(ToOpen(), 1u);
    EXPECT_TRUE(node->peerman->PrivateBroadcastList().empty());
}

TEST_F(PrivateBroadcastConnectionTest, WrongStepsCloseTheConnectionAndAskForAReplacement)
{
    const CTransactionRef tx{WitnessTx(2)};
    const Txid txid{tx->GetHash()};
    struct Case {
        std::string name;
        bool queued;
        std::function<void(V1TestPeer&, const std::vector<CInv>&)> act;
    };
    const std::vector<Case> cases{
        {"getdata by witness id", true,
         [&](V1TestPeer& p, const std::vector<CInv>&) {
             p.Send(MakeSerializedNetMsg(NetMsgType::GETDATA, std::vector<CInv>{CInv{INV_WTX, tx->GetWitnessHash().ToUint256()}}));
         }},
        {"getdata of two entries", true,
         [&](V1TestPeer& p, const std::vector<CInv>& inv) {
             // Repeats the one announced entry, so that only the number of entries is wrong.
             p.Send(MakeSerializedNetMsg(NetMsgType::GETDATA, std::vector<CInv>{inv[0], inv[0]}));
         }},
        {"getdata after the transaction left the queue", true,
         [&](V1TestPeer& p, const std::vector<CInv>& inv) {
             // Runs between the announcement and the request, so the node no longer has the
             // transaction when it is asked for it. With no confirmation yet, this also takes back
             // all three connections.
             node->peerman->AbortPrivateBroadcast(txid.ToUint256());
             p.Send(MakeSerializedNetMsg(NetMsgType::GETDATA, inv));
         }},
        {"nothing queued at the handshake", false, {}},
    };
    for (const Case& c : cases) {
        if (c.queued) node->peerman->InitiateTxBroadcastPrivate(tx);
        // Read before act runs: 3 when a transaction was queued, otherwise 0.
        const size_t before{ToOpen()};
        std::optional<std::vector<CInv>> inv;
        auto peer{OpenAndHandshake(inv)};
        EXPECT_EQ(inv.has_value(), c.queued) << c.name;
        // The case without a queued transaction has no act, so inv is read only where an
        // announcement is expected.
        if (c.act) c.act(*peer, *inv);
        std::vector<std::string> seen;
        EXPECT_TRUE(peer->Closed(&seen)) << c.name;
        EXPECT_TRUE(std::find(seen.begin(), seen.end(), "tx") == seen.end()) << c.name;
        EXPECT_TRUE(Eventually([&] { return node->connman->CountNodes(PeerDirection::Both) == 0; })) << c.name;
        // An unconfirmed connection is replaced while something is queued. The
        // replacement is asked for when the peer is finalized, which may come a
        // little after the connection left the list.
        const bool pending{!node->peerman->PrivateBroadcastList().empty()};
        // Both wrong requests give 3 + 1 = 4, the removed transaction 3 + 0 - 3 = 0, and the empty
        // queue 0.
        const size_t expected{before + (pending ? 1 : 0) - (c.name.starts_with("getdata after") ? 3 : 0)};
        EXPECT_TRUE(Eventually([&] { return ToOpen() == expected; })) << c.name << ": " << ToOpen() << " to open";
        node->peerman->AbortPrivateBroadcast(txid.ToUint256());
        // Removing the transaction takes off three, which leaves 1 of the 4 after a replacement.
        // Taking the rest lets the next case start from 0.
        node->connman->TakePrivateBroadcastToOpen(ToOpen());
    }
}

TEST_F(PrivateBroadcastConnectionTest, PeerThatDoesNotRelayIsLeftInVain)
{
    node->peerman->InitiateTxBroadcastPrivate(WitnessTx(3));
    // Uses Open alone, because OpenAndHandshake expects a verack that does not come here.
    auto peer{Open()};
    ASSERT_TRUE(peer->Send(test::TestVersionMsg(FULL_SERVICES, /*relay=*/false)));
    std::vector<std::string> seen;
    EXPECT_TRUE(peer->Closed(&seen));
    // Not even a verack was sent: the node gives up as soon as it reads the version without relay.
    EXPECT_TRUE(seen.empty());
    // The three connections first asked for plus one replacement.
    EXPECT_TRUE(Eventually([&] { return ToOpen() == 4; }));
    // The transaction was not assigned to this peer, so no attempt is recorded for it.
    EXPECT_TRUE(node->peerman->PrivateBroadcastList().at(0).peers.empty());
}
