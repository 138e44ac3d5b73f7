#ifndef QUENDAL_TEST_UTIL_PEERMAN_DIRECT_H
#define QUENDAL_TEST_UTIL_PEERMAN_DIRECT_H

// Peers without sockets, driven straight through the peer manager: the test
// hands each message to ProcessMessages, runs SendMessages when it wants a
// send pass, and reads what the node sent from the connection manager's
// capture of outgoing traffic. Nothing runs on its own, so mock time can be
// moved without any barrier.

#include <chainparams.h>
#include <net.h>
#include <net_processing.h>
#include <netmessagemaker.h>
#include <test/util/key_context.h>
#include <test/util/net_peer.h>
#include <test/util/peerman_node.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test {

struct SentMessage {
    std::string type;
    std::vector<unsigned char> payload;
};

class DirectPeersTest : public PeerNodeTest
{
protected:
    void SetUp() override
    {
        MakeNode("peerman_direct", {}, true, m_pool_opts);
        node->options.capture_traffic = true;
        node->connman->ApplyOptions(node->options);
        g_message_capture_hook = [this](const CAddress& addr, const std::string& type,
                                        std::span<const unsigned char> payload, bool incoming) {
            if (incoming) return;
            std::lock_guard lock{m_sent_mutex};
            m_sent[addr.FormatAddrPort()].push_back({type, {payload.begin(), payload.end()}});
        };
    }
    void TearDown() override
    {
        for (auto& peer : m_peers) node->peerman->FinalizeNode(*peer);
        m_peers.clear();
        PeerNodeTest::TearDown();
        g_message_capture_hook = WriteCaptureRecord;
    }

    /** A peer at addr that has completed the handshake (sending "sendaddrv2" when addrv2). */
    CNode& AddPeer(const CService& addr, ConnectionType type = ConnectionType::INBOUND,
                   NetPermissionFlags permissions = NetPermissionFlags::None, bool addrv2 = false)
    {
        const NodeId id{static_cast<NodeId>(m_peers.size())};
        CNodeOptions options;
        options.permissions = permissions;
        auto& peer{m_peers.emplace_back(std::make_unique<CNode>(id, nullptr, CAddress{addr, NODE_NONE}, 0,
                                                                0x1000 + id, CService{}, "", type, false, 0,
                                                                std::move(options)))};
        node->peerman->InitializePeer(*peer, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS));
        if (type != ConnectionType::INBOUND) node->peerman->SendMessages(*peer); // our "version" goes first
        Deliver(*peer, VersionMsg(PROTOCOL_VERSION, uint64_t{NODE_NETWORK | NODE_WITNESS},
                                  0x77 + static_cast<uint64_t>(id)));
        if (addrv2) Deliver(*peer, NetMsg(NetMsgType::SENDADDRV2));
        Deliver(*peer, NetMsg(NetMsgType::VERACK));
        return *peer;
    }

    /** Sets the clock just past the next block and mines it: the initial
     *  download ends, so that blocks are announced and fee filters are real. */
    void EndInitialDownload()
    {
        SetMockTime(std::chrono::seconds{node->chain.Tip()->GetBlockTime() + 660});
        node->chain.Extend(1);
        // Its tip event reaches the peer manager now, before any test peer
        // exists; delivered later, it would queue an announcement for them.
        node->signals.SyncWithValidationInterfaceQueue();
        ASSERT_FALSE(node->chain.Manager().InInitialDownload());
    }

    /** Hands the message to the peer manager as received from peer. */
    void Deliver(CNode& peer, const CSerializedNetMsg& msg) { DeliverMessage(*node->peerman, peer, msg); }

    /** One send pass for peer; a "ping" in it is answered at once, so that
     *  long moves of the mock clock never time a ping out. What was sent. */
    std::vector<SentMessage> SendPass(CNode& peer)
    {
        node->peerman->SendMessages(peer);
        std::vector<SentMessage> sent{TakeSent(peer)};
        for (const SentMessage& msg : sent) {
            if (msg.type == NetMsgType::PING) Deliver(peer, NetMsg(NetMsgType::PONG, msg.payload));
        }
        return sent;
    }

    /** What the node sent to peer since the last call. */
    std::vector<SentMessage> TakeSent(const CNode& peer)
    {
        std::lock_guard lock{m_sent_mutex};
        return std::exchange(m_sent[peer.m_addr.FormatAddrPort()], {});
    }

    std::vector<std::unique_ptr<CNode>> m_peers;
    //! Set before SetUp for a node with a memory pool.
    std::optional<kernel::MemPoolOptions> m_pool_opts;

private:
    std::mutex m_sent_mutex;
    std::map<std::string, std::vector<SentMessage>> m_sent; // guarded by m_sent_mutex
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_PEERMAN_DIRECT_H
