/*
 * Tests the connection manager and its peer records at two depths. The first tests drive a bare
 * CNode or a CConnman that is never started, with mock time and hand-made bytes, so their results
 * are exact. The ConnmanTest cases run the real threads over loopback sockets: Dial connects out
 * to a server whose handler plays the peer, ConnectLoopback connects in, and m_proc keeps the
 * nodes and counts what happened. Since those threads act on their own time, the cases poll with
 * Eventually or WaitFor before they check state, and they hold a connection open for as long as
 * its node is examined.
 */
#include <net.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <net_local.h>
#include <netgroup.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>
#include <netbase.h>
#include <test/util/key_context.h>
#include <test/util/loopback_server.h>
#include <test/util/connman_fixture.h>
#include <test/util/fake_peers.h>
#include <test/util/net_peer.h>
#include <test/util/tcp_segments.h>
#include <util/fs.h>
#include <util/scheduler.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

using test::EchoProcessor;
using test::Eventually;
using test::NetMsg;
using test::Payload;
using test::RawPeer;
using test::ConnmanTest;

namespace {
using namespace std::chrono_literals;

CAddress LoopbackAddr(uint16_t port) { return CAddress{*ResolveService("127.0.0.1", port, false), NODE_NONE}; }

// The eight bytes of a ping nonce, lowest byte first: Nonce(258) is {2, 1, 0, 0, 0, 0, 0, 0}.
std::vector<unsigned char> Nonce(uint64_t n)
{
    std::vector<unsigned char> out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(n >> (8 * i));
    return out;
}

// A connection manager with its address manager, never started.
struct Unstarted {
    // Members are built in this order and destroyed in reverse, so connman, which is given the
    // other two, must stay last.
    const NetGroupManager netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan addrman{netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    CConnman connman{1, 2, addrman, netgroupman, CurrentChainParams()};
};

// The raw side of a handshake and n pings: false at the first surprise.
bool VersionAndPings(RawPeer& peer, int pings)
{
    // Three bytes are no complete version message; the answering side has to go by the message
    // type alone.
    if (!peer.Send(NetMsg(NetMsgType::VERSION, {1, 2, 3}))) return false;
    const auto verack{peer.Receive()};
    if (!verack || verack->m_msg_type != NetMsgType::VERACK) return false;
    for (int i = 0; i < pings; ++i) {
        if (!peer.Send(NetMsg(NetMsgType::PING, Nonce(i)))) return false;
        const auto pong{peer.Receive()};
        // The nonce differs in each round, so a late or repeated pong fails here as well as a
        // missing one.
        if (!pong || pong->m_msg_type != NetMsgType::PONG || Payload(*pong) != Nonce(i)) return false;
    }
    return true;
}

// A whitelist entry with the default permissions for peers from 127.0.0.1.
std::optional<WhitelistEntry> LoopbackWhitelist()
{
    // ParseWhitelist also reports a direction and an error text; the callers need neither, so a
    // failed parse becomes an empty result.
    WhitelistEntry entry;
    PeerDirection direction;
    bilingual_str error;
    if (!ParseWhitelist("127.0.0.1", entry, direction, error)) return std::nullopt;
    return entry;
}
} // namespace

TEST(ConnmanLimitsTest, SlotsFollowMaxConnections)
{
    SelectChainParams(ChainKind::REGTEST);
    struct Case {
        int max;
        int full, block, automatic, inbound;
    };
    // Automatic outbound is full relay plus block relay plus one feeler, and inbound gets the
    // rest: 125 - (8 + 2 + 1) = 114. With a maximum of 9 the sum is 10, and inbound stops at 0
    // instead of going negative. Even a maximum of 0 keeps the feeler.
    for (const Case& c : {Case{125, 8, 2, 11, 114}, Case{9, 8, 1, 10, 0}, Case{0, 0, 0, 1, 0}}) {
        Unstarted unstarted;
        CConnman& connman{unstarted.connman};
        CConnman::Options options;
        options.max_connections = c.max;
        connman.ApplyOptions(options);
        const CConnman::Limits limits{connman.ConnectionLimits()};
        EXPECT_EQ(limits.full_relay, c.full) << c.max;
        EXPECT_EQ(limits.block_relay, c.block) << c.max;
        EXPECT_EQ(limits.feeler, 1) << c.max;
        EXPECT_EQ(limits.automatic_outbound, c.automatic) << c.max;
        EXPECT_EQ(limits.inbound, c.inbound) << c.max;
        // Manual connections have a fixed allowance that does not depend on the maximum.
        EXPECT_EQ(limits.manual, 8) << c.max;
    }
}

TEST(ConnmanNodeTest, FreshRecordDefaultsAndStatistics)
{
    SelectChainParams(ChainKind::REGTEST);
    const CAddress addr{LoopbackAddr(8333)};
    CNode node{7, nullptr, addr, 0, 0, CService{}, "", ConnectionType::INBOUND, /*inbound_onion=*/true, 0, CNodeOptions{}};
    // No destination text was given, so the name is made from the address and port.
    EXPECT_EQ(node.m_peer_name, "127.0.0.1:8333");
    EXPECT_EQ(node.m_dest_text, "");
    EXPECT_EQ(node.m_common_version, 209);
    // The minimum starts at the largest value so that the first measured ping replaces it.
    EXPECT_EQ(node.m_min_ping_rtt.load(), std::chrono::microseconds::max());
    NodeStatsRecord stats;
    node.FillStats(stats);
    // The receive map has its keys from the start, which lets an unknown type be told from a known
    // one; the send map gains a key only when something is sent.
    EXPECT_EQ(stats.mapRecvBytesPerMsgType.size(), 36u);
    for (const auto& [type, bytes] : stats.mapRecvBytesPerMsgType) EXPECT_EQ(bytes, 0u) << type;
    EXPECT_TRUE(stats.mapSendBytesPerMsgType.empty());
    EXPECT_EQ(stats.m_network, NET_ONION); // accepted on an onion bind address
    EXPECT_TRUE(stats.m_inbound);
    EXPECT_EQ(stats.m_transport_type, TransportProtocolType::V1);
    EXPECT_EQ(stats.m_session_id_hex, "");

    node.RecordPingTime(900us);
    // The slower second ping replaces the last time but must leave the minimum at 900.
    node.RecordPingTime(1200us);
    EXPECT_EQ(node.m_last_ping_rtt.load(), 1200us);
    EXPECT_EQ(node.m_min_ping_rtt.load(), 900us);

    EXPECT_EQ(ConnectionTypeName(ConnectionType::BLOCK_RELAY), "block-relay-only");
    EXPECT_EQ(ConnectionTypeName(ConnectionType::PRIVATE_BROADCAST), "private-broadcast");
    EXPECT_EQ(TransportTypeName(TransportProtocolType::DETECTING), "detecting");
}

TEST(ConnmanNodeTest, ProcessingQueuePausesReadsAboveItsLimit)
{
    SelectChainParams(ChainKind::REGTEST);
    CNodeOptions options;
    // With a limit of one byte, any queued message is enough to pause reading.
    options.recv_queue_limit = 1;
    CNode node{0, nullptr, LoopbackAddr(1), 0, 0, CService{}, "", ConnectionType::OUTBOUND_FULL_RELAY, false, 0, std::move(options)};
    // Two messages and one of an unknown type in one read: all queued in order.
    V1Transport sender{0};
    std::vector<uint8_t> wire;
    for (const std::string type : {"ping", "pong", "nosuchtype"}) {
        CSerializedNetMsg msg{NetMsg(type, {9})};
        ASSERT_TRUE(sender.QueueMessageToSend(msg));
        // The transport may hand out a message in several chunks, header and payload apart. Each
        // chunk has to be marked as sent before the next peek, and an empty one means that the
        // message is through.
        for (;;) {
            const auto chunk{sender.PeekBytesToSend(false)};
            if (chunk.bytes.empty()) break;
            wire.insert(wire.end(), chunk.bytes.begin(), chunk.bytes.end());
            sender.MarkBytesSent(chunk.bytes.size());
        }
    }
    bool complete{false};
    // One read carries all three messages, so the node must go on parsing after the first one is
    // complete.
    ASSERT_TRUE(node.AcceptReceivedBytes(wire, complete));
    EXPECT_TRUE(complete);
    // Parsed messages wait on the receiving side until this call moves them to the processing
    // queue; the pause is decided at this step.
    node.MarkReceivedForProcessing();
    EXPECT_TRUE(node.m_recv_paused);
    NodeStatsRecord stats;
    node.FillStats(stats);
    // An unknown type is counted under a shared key: 24 bytes of header and 1 of payload. The
    // message itself still reaches the queue under its own name.
    EXPECT_EQ(stats.mapRecvBytesPerMsgType["*other*"], 25u);
    std::vector<std::string> taken;
    while (auto next{node.TakeNextMessage()}) taken.push_back(next->first.m_msg_type);
    EXPECT_EQ(taken, (std::vector<std::string>{"ping", "pong", "nosuchtype"}));
    // Taking the messages out brings the queue back under its limit, which lifts the pause.
    EXPECT_FALSE(node.m_recv_paused);

    // Another network's magic is a protocol error.
    std::vector<uint8_t> bad{wire};
    // The first header byte belongs to the network magic. The node has consumed all of the earlier
    // bytes, so this one is read as the start of a new message.
    bad[0] ^= 0xFF;
    EXPECT_FALSE(node.AcceptReceivedBytes(bad, complete));
}

TEST(ConnmanNodeTest, InactivityLimitsAreStrict)
{
    SelectChainParams(ChainKind::REGTEST);
    // The node takes its connection time from the mock clock, so every limit below can be computed
    // to the microsecond.
    SetMockTime(1'000'000s);
    Unstarted unstarted;
    CConnman& connman{unstarted.connman};
    CNode node{0, nullptr, LoopbackAddr(1), 0, 0, CService{}, "", ConnectionType::OUTBOUND_FULL_RELAY, false, 0, CNodeOptions{}};
    const std::chrono::microseconds start{1'000'000s};
    EXPECT_FALSE(connman.InactivityCheck(node, start + 60s)); // the grace period, equality included
    // One microsecond past the grace period the check begins to apply, and a peer with no traffic
    // at all fails it.
    EXPECT_TRUE(connman.InactivityCheck(node, start + 60s + 1us)); // never sent or received

    node.m_last_send_time = 1'000'010s;
    node.m_last_recv_time = 1'000'010s;
    node.m_handshake_done = true;
    // From here the peer has traffic in both directions and a finished handshake, so only the 1200
    // second limits can fail it.
    const std::chrono::microseconds last{1'000'010s};
    EXPECT_FALSE(connman.InactivityCheck(node, last + 1200s));
    EXPECT_TRUE(connman.InactivityCheck(node, last + 1200s + 1us));
    // Renewing the send time alone is not enough: the receive time is still 1200 seconds and a
    // microsecond old.
    node.m_last_send_time = 1'000'100s;
    EXPECT_TRUE(connman.InactivityCheck(node, last + 1200s + 1us)); // receive side
    node.m_last_recv_time = 1'000'100s;
    EXPECT_FALSE(connman.InactivityCheck(node, last + 1200s + 1us));
    node.m_handshake_done = false;
    // This is 71 seconds after connecting, past the grace period. Both directions have had
    // traffic, so the unfinished handshake alone fails the check.
    EXPECT_TRUE(connman.InactivityCheck(node, last + 61s));
    // Mock time is shared by the whole process; zero hands the real clock back to the tests that
    // follow.
    SetMockTime(0s);
}

TEST(ConnmanTrafficTest, UploadTargetCycleAndBuffer)
{
    SelectChainParams(ChainKind::REGTEST);
    SetMockTime(2'000'000s);
    Unstarted unstarted;
    CConnman& connman{unstarted.connman};
    // Without a target there is no cycle to count down and no limit to reach.
    EXPECT_EQ(connman.UploadCycleTimeLeft(), 0s);
    EXPECT_FALSE(connman.IsOutboundLimitReached(true));
    CConnman::Options options;
    options.upload_target = 500'000'000;
    connman.ApplyOptions(options);
    // No byte has been sent yet, so the cycle has not begun and its full day is left.
    EXPECT_EQ(connman.UploadCycleTimeLeft(), 86400s);

    // The first send opens the cycle at 2,000,000 seconds.
    connman.AddBytesSent(100);
    SetMockTime(2'000'000s + 86400s); // at the boundary: still the old cycle
    // Together with the first 100 bytes this makes exactly 480,000,000 in the cycle.
    connman.AddBytesSent(480'000'000 - 100);
    EXPECT_EQ(connman.UploadCycleTimeLeft(), 0s);
    // The clock goes back to just under an hour before the end, where five whole ten-minute block
    // intervals are left; at 3600 seconds there would be six.
    SetMockTime(2'000'000s + 86400s - 3599s);
    EXPECT_EQ(connman.UploadCycleTimeLeft(), 3599s);
    // Five blocks of 4,000,000 bytes reserve 20,000,000, which is exactly what remains of
    // 500,000,000 after 480,000,000. Equality counts as reached for historical blocks, while the
    // plain limit still has room.
    EXPECT_TRUE(connman.IsOutboundLimitReached(true)); // 5 blocks of buffer
    EXPECT_FALSE(connman.IsOutboundLimitReached(false));
    EXPECT_EQ(connman.UploadBytesLeft(), 20'000'000u);

    SetMockTime(2'000'000s + 86401s); // a new cycle counts only the new send
    connman.AddBytesSent(600'000'000);
    // 600,000,000 bytes exceed the whole target; the unsigned remainder stops at zero instead of
    // wrapping round.
    EXPECT_EQ(connman.UploadBytesLeft(), 0u);
    EXPECT_TRUE(connman.IsOutboundLimitReached(false));
    // The total runs on across cycles: 480,000,000 + 600,000,000.
    EXPECT_EQ(connman.BytesSentTotal(), 1'080'000'000u);
    SetMockTime(0s);
}

TEST(ConnmanCaptureTest, RecordFormatAndUnwritableDirectory)
{
    std::random_device rd;
    // A random suffix keeps test runs at the same time out of each other's directory.
    const fs::path dir{fs::temp_directory_path() / ("quendal_capture_" + std::to_string(rd()))};
    const CAddress addr{*ResolveService("[::1]", 8333, false), NODE_NONE};
    ASSERT_TRUE(AppendCaptureRecord(dir, addr, "tx", std::vector<unsigned char>{1, 2, 3}, false));
    // The directory is named after the peer, with each colon turned into an underscore. It did not
    // exist before, so the call has to create it.
    const fs::path file{dir / "[__1]_8333" / "msgs_sent.dat"};
    ASSERT_EQ(fs::file_size(file), 8u + 12 + 4 + 3);
    std::ifstream in{file, std::ios::binary};
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The type is padded with zero bytes to 12. The expected string needs its explicit length,
    // since it would otherwise end at the first zero.
    EXPECT_EQ(std::string(bytes.data() + 8, 12), std::string("tx\0\0\0\0\0\0\0\0\0\0", 12));
    // The length follows at offset 20, after 8 + 12 bytes, lowest byte first; the payload starts
    // at 24.
    EXPECT_EQ(bytes[20], 3);
    EXPECT_EQ(std::vector<char>(bytes.begin() + 24, bytes.end()), (std::vector<char>{1, 2, 3}));

    // A path below a regular file cannot be created: logged and dropped, no throw.
    EXPECT_FALSE(AppendCaptureRecord(file, addr, "tx", std::vector<unsigned char>{1}, true));
    // A FIFO at the record file is not waited on for a reader.
    ASSERT_EQ(::mkfifo((dir / "[__1]_8333" / "msgs_recv.dat").c_str(), 0600), 0);
    // Opening a FIFO for writing normally blocks until a reader opens it, which would hang the
    // caller here.
    EXPECT_FALSE(AppendCaptureRecord(dir, addr, "tx", std::vector<unsigned char>{1}, true));
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup cannot fail the test.
    fs::remove_all(dir, ec);
}

TEST_F(ConnmanTest, ThreadsStartAndJoinAndStoppingTwiceFinalizesOnce)
{
    Start();
    LoopbackServer server{[](int fd) { LoopbackServer::DrainUntilClosed(fd); }};
    ASSERT_TRUE(Dial(server.port, ConnectionType::MANUAL, false));
    EXPECT_EQ(m_connman->CountNodes(PeerDirection::Out), 1u);
    EXPECT_EQ(m_connman->CountNodes(PeerDirection::In), 0u);
    EXPECT_EQ(m_connman->CountNodes(PeerDirection::Both), 1u);
    // Stopping has a fixed order: the interrupt tells the threads to end, the join waits for them,
    // and only then are the nodes taken down.
    m_connman->RaiseInterrupt();
    m_connman->JoinThreads();
    m_connman->StopNodes();
    const fs::path peers{m_datadir->NetDir() / "peers.dat"};
    ASSERT_TRUE(fs::exists(peers));
    // With the file removed, a second write by the repeated StopNodes would show up as a new file.
    fs::remove(peers);
    m_connman->StopNodes();
    EXPECT_FALSE(fs::exists(peers)); // written once
    EXPECT_EQ(m_proc.finalized, 1);
    EXPECT_EQ(m_proc.initialized, 1);
    // A stopped manager refuses new connections until it starts again.
    EXPECT_FALSE(Dial(server.port, ConnectionType::MANUAL, false));
}

TEST_F(ConnmanTest, SpecifiedOutboundWithAutomaticOutboundFailsStart)
{
    m_options.outbound_from_addrman = true;
    m_options.specified_outbound = {"127.0.0.1:1"};
    EXPECT_FALSE(m_connman->Start(m_scheduler, m_options));
    // The shutdown calls must also work after a start that failed.
    m_connman->RaiseInterrupt();
    m_connman->JoinThreads();
    m_connman->StopNodes();
}

TEST_F(ConnmanTest, PingPongOverPlainAndEncryptedTransports)
{
    Start();
    struct Case {
        bool v2;
        size_t responder_garbage;
        int pings;
    };
    // The last case sends the longest garbage that BIP324 allows, 4095 bytes, and enough pings to
    // pass the 224 packets after which the ciphers change their keys.
    for (const Case& c : {Case{false, 0, 5}, Case{true, 0, 5}, Case{true, 4095, 300}}) {
        CKey key;
        key.GenerateNew(true);
        const std::array<std::byte, 32> entropy{};
        // The transport is declared outside the server's block because its state is read again
        // after the connection has ended.
        std::unique_ptr<Transport> transport;
        if (c.v2) {
            transport = std::make_unique<V2Transport>(100, /*initiator=*/false, key, entropy,
                                                      std::vector<uint8_t>(c.responder_garbage, 0x5A));
        } else {
            transport = std::make_unique<V1Transport>(100);
        }
        bool ok{false};
        {
            // The server lives only in this block. The handler writes ok from another thread, so
            // the server has to be gone before ok is read.
            LoopbackServer server{[&](int fd) {
                RawPeer peer{fd, *transport};
                ok = VersionAndPings(peer, c.pings);
            }};
            ASSERT_TRUE(Dial(server.port, ConnectionType::OUTBOUND_FULL_RELAY, c.v2));
        }
        EXPECT_TRUE(ok) << c.v2 << " " << c.responder_garbage;
        // The raw side closed: the peer goes and is finalized.
        EXPECT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::Both) == 0; }));
        if (c.v2) {
            EXPECT_EQ(transport->InfoSnapshot().transport_type, TransportProtocolType::V2);
        }
    }
    // One peer was finalized for each of the three cases.
    EXPECT_TRUE(m_proc.WaitFor([&] { return m_proc.finalized == 3; }));
    // An encrypted connection that worked must not leave a plain retry behind when it closes.
    EXPECT_EQ(m_connman->PendingV1Retries(), 0u);
    EXPECT_GT(m_connman->BytesReceivedTotal(), 0u);
    EXPECT_GT(m_connman->BytesSentTotal(), 0u);
}

TEST_F(ConnmanTest, EncryptedAttemptToPlainPeerIsRetriedPlainOnTheSameSlot)
{
    Start();
    // With a single slot, the semaphore shows at any moment whether some connection still holds
    // the grant.
    SlotSemaphore slots{1};
    SlotGrant grant{slots, /*try_only=*/true};
    ASSERT_TRUE(grant.Held());
    std::atomic<bool> talked{false};
    // The index tells the two connections apart: 0 is the encrypted attempt, 1 the plain retry.
    test::MultiServer server{[&](int fd, size_t index) {
        if (index == 0) {
            // A plain-only peer hangs up without a byte when it sees a key.
            LoopbackServer::ReadExactly(fd, 64);
            shutdown(fd, SHUT_RDWR);
            return;
        }
        V1Transport transport{100};
        RawPeer peer{fd, transport};
        talked = VersionAndPings(peer, 1);
        // Keeps the retry connected while the test looks at its node.
        LoopbackServer::DrainUntilClosed(fd);
    }};
    // The grant moves into the connection, so from here on the manager decides when the slot is
    // freed.
    ASSERT_TRUE(Dial(server.port, ConnectionType::OUTBOUND_FULL_RELAY, true, std::move(grant)));
    // The "addcon" thread runs the queued retry.
    ASSERT_TRUE(Eventually([&] { return talked.load(); }));
    // Node 0 was the failed encrypted attempt; the retry is a new node with the next index.
    CNode* retry{m_proc.Node(1)};
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->m_msg_transport->InfoSnapshot().transport_type, TransportProtocolType::V1);
    EXPECT_EQ(retry->m_peer_name, tfm::format("127.0.0.1:%d", server.port));
    EXPECT_EQ(retry->m_connection_type, ConnectionType::OUTBOUND_FULL_RELAY);
    // Had the first node's end released the slot, another connection could have taken it between
    // the two attempts.
    EXPECT_FALSE(slots.try_acquire()); // the retry holds the slot
    Stop();
    // Stopping removes the retry's node, and its grant goes back with it.
    EXPECT_TRUE(slots.try_acquire());
}

TEST_F(ConnmanTest, NetworkOffDropsEveryPeerWithoutRetries)
{
    Start();
    LoopbackServer server{[](int fd) { LoopbackServer::DrainUntilClosed(fd); }};
    // The server never answers the encrypted handshake. Such an attempt may be repeated in plain
    // form when it ends, which must not happen while the network is off.
    ASSERT_TRUE(Dial(server.port, ConnectionType::OUTBOUND_FULL_RELAY, true));
    m_connman->SetNetworkActive(false);
    EXPECT_FALSE(m_connman->NetworkActive());
    EXPECT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::Both) == 0; }));
    EXPECT_EQ(m_connman->PendingV1Retries(), 0u);
    // Manual connections are refused too while the network is off.
    EXPECT_FALSE(Dial(server.port, ConnectionType::MANUAL, false));
    m_connman->SetNetworkActive(true);
}

TEST_F(ConnmanTest, FloodingPeerPausesItsOwnReadsUntilProcessed)
{
    m_options.receive_flood_limit = 10'000;
    // Held before the start, so that no message is processed before the queue has filled.
    m_proc.held = true;
    Start();
    std::atomic<bool> stop{false};
    LoopbackServer server{[&](int fd) {
        V1Transport transport{100};
        RawPeer peer{fd, transport};
        const std::vector<unsigned char> payload(1000, 7);
        // The loop ends when stop is set or when a send fails on the closed connection.
        while (!stop && peer.Send(NetMsg("block", payload))) {
        }
    }};
    ASSERT_TRUE(Dial(server.port, ConnectionType::OUTBOUND_FULL_RELAY, false));
    CNode* node{m_proc.Node(0)};
    // With 1000 bytes of payload each, about ten messages are enough to reach the limit.
    ASSERT_TRUE(Eventually([&] { return node->m_recv_paused.load(); }));
    // Paused reads keep the queue within one socket read of its limit.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock{node->m_process_queue_mutex};
        // The limit is checked after a read has been queued, so the queue may go beyond it by what
        // that read brought. The bound leaves room for two chunks.
        EXPECT_LT(node->m_process_queue_bytes, 10'000u + 2 * SOCKET_RECV_CHUNK);
    }
    m_proc.held = false;
    // The message thread may be asleep after finding nothing to do; the wake makes it look at the
    // queue at once.
    m_connman->WakeMsghand();
    EXPECT_TRUE(m_proc.WaitFor([&] { return m_proc.types.size() > 100; }));
    stop = true;
    // Closing the connection also ends a send in which the server's handler may be blocked.
    EXPECT_TRUE(m_connman->DisconnectNode(node->m_id));
    EXPECT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::Both) == 0; }));
}

TEST_F(ConnmanTest, PeerThatNeverReadsPausesItsSending)
{
    m_options.send_buffer_limit = 10'000;
    Start();
    std::binary_semaphore done{0};
    // The handler keeps the connection open without reading, so the data first fills the system's
    // socket buffers and then the node's own queue.
    LoopbackServer server{[&](int) { done.acquire(); }}; // never reads
    ASSERT_TRUE(Dial(server.port, ConnectionType::OUTBOUND_FULL_RELAY, false));
    CNode* node{m_proc.Node(0)};
    // How much the system buffers varies, so the loop pushes until the pause shows, but gives up
    // after 200 messages of a megabyte.
    for (int i = 0; i < 200 && !node->m_send_paused; ++i) {
        m_connman->PushMessage(*node, NetMsg("block", std::vector<unsigned char>(1'000'000, 1)));
    }
    EXPECT_TRUE(node->m_send_paused);
    // Before the server lets go: its closing would otherwise remove the peer first.
    EXPECT_TRUE(m_connman->DisconnectNode(ParseSubNet("127.0.0.0/8")));
    done.release();
    EXPECT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::Both) == 0; }));
}

TEST_F(ConnmanTest, MessageLeavesInOnePacketAndAFullSocketDrainsWhole)
{
    Start();
    // Reading starts only on release, which lets the later messages fill the socket first.
    std::binary_semaphore reading{0};
    std::atomic<size_t> received{0};
    LoopbackServer server{[&](int fd) {
        reading.acquire();
        char buf[65536];
        for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) received += static_cast<size_t>(n);
    }};
    ASSERT_TRUE(Dial(server.port, ConnectionType::OUTBOUND_FULL_RELAY, false));
    CNode* node{m_proc.Node(0)};
    // The socket belongs to the node and is guarded by its own mutex; only the descriptor number
    // is taken out, for reading the segment counter.
    const int fd{ReadPeer(*node, [&](const CNode&) {
        std::lock_guard lock{node->m_socket_mutex};
        return node->m_socket->Get();
    })};
    if (!test::DataSegmentsSent(fd)) GTEST_SKIP() << "the system does not count segments";

    // Header and payload of an idle peer's message: one packet, not two.
    size_t sent{0};
    // With its 24 byte header even the largest of these is 1024 bytes, which fits in one loopback
    // segment.
    for (size_t payload : {0, 8, 1000}) {
        // The counter is read straight after the push with no waiting, so the message has to leave
        // within PushMessage itself.
        const uint32_t before{*test::DataSegmentsSent(fd)};
        m_connman->PushMessage(*node, NetMsg(NetMsgType::PING, std::vector<unsigned char>(payload, 1)));
        sent += 24 + payload;
        EXPECT_EQ(*test::DataSegmentsSent(fd) - before, 1u) << payload;
    }

    // Messages queued behind a full socket, the last a small one, all arrive.
    for (int i = 0; i < 8; ++i) {
        m_connman->PushMessage(*node, NetMsg("block", std::vector<unsigned char>(1'000'000, 2)));
        sent += 24 + 1'000'000;
    }
    // The small message comes last, so it would be the one left behind if sending stopped before
    // the queue was empty.
    m_connman->PushMessage(*node, NetMsg(NetMsgType::PING, std::vector<unsigned char>(8, 3)));
    sent += 32;
    reading.release();
    // The comparison is exact: 1080 bytes from the three pings, 8,000,192 from the blocks and 32
    // from the last ping make 8,001,304. A repeated or extra message would fail it too.
    EXPECT_TRUE(Eventually([&] { return received == sent; })) << received << " of " << sent;
    EXPECT_TRUE(m_connman->DisconnectNode(node->m_id));
    EXPECT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::Both) == 0; }));
}

TEST_F(ConnmanTest, PeerControlByIdNameAndSubnet)
{
    Start();
    // Each handler takes one permit before it returns, so both connections stay open until the two
    // releases at the end.
    std::counting_semaphore<2> done{0};
    LoopbackServer first{[&](int fd) {
        V1Transport transport{100};
        RawPeer peer{fd, transport};
        VersionAndPings(peer, 1);
        done.acquire();
    }};
    LoopbackServer second{[&](int) { done.acquire(); }};
    ASSERT_TRUE(Dial(first.port, ConnectionType::MANUAL, false));
    ASSERT_TRUE(Dial(second.port, ConnectionType::BLOCK_RELAY, false));
    CNode* a{m_proc.Node(0)};
    CNode* b{m_proc.Node(1)};
    // Only the first peer talks, so two messages mean that its handshake is over; the second stays
    // without one for the checks below.
    ASSERT_TRUE(m_proc.WaitFor([&] { return m_proc.types.size() == 2; })); // version, ping
    EXPECT_TRUE(m_connman->ForNodeWithId(a->m_id, [](CNode&) { return true; }));
    EXPECT_FALSE(m_connman->ForNodeWithId(b->m_id, [](CNode&) { return true; })); // no handshake yet
    EXPECT_FALSE(m_connman->ForNodeWithId(999, [](CNode&) { return true; }));
    // The service comparison includes the port, while the one for the IP below needs only the
    // address.
    EXPECT_TRUE(m_connman->IsConnectedToService(LoopbackAddr(second.port)));
    EXPECT_TRUE(m_connman->IsConnectedToIP(*ResolveHost("127.0.0.1", false)));
    std::vector<NodeStatsRecord> stats;
    m_connman->CollectNodeStats(stats);
    ASSERT_EQ(stats.size(), 2u);
    // Statistics come in the order of connecting, so the manual peer is first.
    EXPECT_EQ(stats[0].m_connection_type, ConnectionType::MANUAL);
    EXPECT_GT(stats[0].mapSendBytesPerMsgType["verack"], 0u);
    EXPECT_GT(stats[0].mapRecvBytesPerMsgType["ping"], 0u);
    // For an outbound peer this is the local end of the socket, on loopback as well.
    EXPECT_EQ(stats[0].m_bind_addr.FormatAddr(), "127.0.0.1");
    EXPECT_FALSE(m_connman->DisconnectNode(std::string{"127.0.0.1"})); // names carry the port
    EXPECT_FALSE(m_connman->DisconnectNode(CNetAddr{*ResolveHost("127.0.0.2", false)}));
    EXPECT_FALSE(m_connman->DisconnectNode(NodeId{999}));
    // The full name with its port matches the second peer alone, although both share one address.
    EXPECT_TRUE(m_connman->DisconnectNode(b->m_peer_name));
    EXPECT_TRUE(b->m_disconnect_requested);
    EXPECT_FALSE(a->m_disconnect_requested);
    EXPECT_FALSE(m_connman->ForNodeWithId(a->m_id, [](CNode&) { return false; })); // the function's result
    // Without a port the address matches the first peer too, which is still connected.
    EXPECT_TRUE(m_connman->DisconnectNode(CNetAddr{*ResolveHost("127.0.0.1", false)}));
    done.release();
    done.release();
    EXPECT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::Both) == 0; }));
}

TEST_F(ConnmanTest, StartClearsAnEarlierProxyInterrupt)
{
    // An interrupt of an earlier run must not refuse every later SOCKS5 dialogue.
    g_proxy_interrupt.Trigger();
    Start();
    EXPECT_FALSE(g_proxy_interrupt.IsInterrupted());
    // The interrupt also reaches the proxy flag, so that a SOCKS5 dialogue cannot hold up the
    // join.
    m_connman->RaiseInterrupt();
    EXPECT_TRUE(g_proxy_interrupt.IsInterrupted());
    m_connman->JoinThreads();
    // The flag is global and would otherwise stay set for later tests.
    g_proxy_interrupt.Clear();
}

TEST_F(ConnmanTest, AnchorsAreTheFirstTwoAndOnlyBlockRelayPeers)
{
    const auto addr{[](uint16_t port) { return CAddress{*ResolveService("1.2.3.4", port, false), NODE_NETWORK}; }};
    // Three anchors are written, but only the first two may come back, in file order.
    DumpAnchors(m_datadir->NetDir() / "anchors.dat", {addr(1), addr(2), addr(3)});
    m_options.outbound_from_addrman = true;
    Start();
    EXPECT_EQ(m_connman->AnchorAddresses(), (std::vector<CAddress>{addr(1), addr(2)}));
    EXPECT_FALSE(fs::exists(m_datadir->NetDir() / "anchors.dat")); // read once

    std::counting_semaphore<3> done{0};
    LoopbackServer relay{[&](int) { done.acquire(); }};
    LoopbackServer full{[&](int) { done.acquire(); }};
    ASSERT_TRUE(Dial(relay.port, ConnectionType::BLOCK_RELAY, false));
    ASSERT_TRUE(Dial(full.port, ConnectionType::OUTBOUND_FULL_RELAY, false));
    m_connman->RaiseInterrupt();
    m_connman->JoinThreads();
    // StopNodes writes the anchors from the peers still connected. The handlers are released only
    // afterwards, since a closed relay peer would no longer be there to be saved.
    m_connman->StopNodes();
    done.release(2);
    // The full relay peer was connected just as long and is left out because of its type.
    EXPECT_EQ(ReadAnchors(m_datadir->NetDir() / "anchors.dat"), std::vector<CAddress>{LoopbackAddr(relay.port)});
}


TEST_F(ConnmanTest, InboundPeersTalkPlainOrEncryptedAndGetWhitelistPermissions)
{
    const uint16_t port{FreeLoopbackPort()};
    m_options.bind_addresses = {*ResolveService("127.0.0.1", port, false)};
    // With encrypted transport among the local services, an inbound peer may speak either form,
    // and its first bytes decide which.
    m_options.local_services = NODE_P2P_V2;
    const auto entry{LoopbackWhitelist()};
    ASSERT_TRUE(entry);
    m_options.inbound_whitelist = {*entry};
    Start();
    struct Case {
        bool peer_v2;
        TransportProtocolType seen;
    };
    size_t peers{0};
    for (const Case& c : {Case{true, TransportProtocolType::V2}, Case{false, TransportProtocolType::V1}}) {
        std::unique_ptr<Transport> transport;
        if (c.peer_v2) {
            // The raw side opened the connection, so it must take the initiator's part in the
            // encrypted handshake.
            transport = std::make_unique<V2Transport>(100, /*initiator=*/true);
        } else {
            transport = std::make_unique<V1Transport>(100);
        }
        const int fd{ConnectLoopback(port)};
        ASSERT_GE(fd, 0);
        RawPeer peer{fd, *transport};
        EXPECT_TRUE(VersionAndPings(peer, 3)) << c.peer_v2;
        // Nodes are numbered in the order of arrival, so the running count picks the one of this
        // case.
        CNode* node{m_proc.Node(peers++)};
        ASSERT_TRUE(node);
        ReadPeer(*node, [&](const CNode& n) {
            EXPECT_TRUE(n.IsInbound());
            EXPECT_EQ(n.m_msg_transport->InfoSnapshot().transport_type, c.seen) << c.peer_v2; // a plain peer is detected
            // These three permissions are what a whitelist entry grants when it names none;
            // ForceRelay is not among them.
            EXPECT_TRUE(NetPermissions::HasFlag(n.m_permissions, NetPermissionFlags::NoBan | NetPermissionFlags::Mempool |
                                                                     NetPermissionFlags::Relay));
            EXPECT_FALSE(NetPermissions::HasFlag(n.m_permissions, NetPermissionFlags::ForceRelay));
        });
        close(fd);
        // Waits until the node has left, so that the next case starts with no inbound peer.
        EXPECT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::In) == 0; }));
    }
}

TEST_F(ConnmanTest, InboundRefusedWhenFullOrNetworkOffAndBindConflictFailsStart)
{
    const uint16_t port{FreeLoopbackPort()};
    m_options.bind_addresses = {*ResolveService("127.0.0.1", port, false)};
    // Automatic outbound takes 8 + 2 + 1 = 11 of the 12.
    m_options.max_connections = 12; // one inbound slot
    Start();
    const int first{ConnectLoopback(port)};
    // The first peer must be counted before the second connects, or the two would compete for the
    // slot.
    ASSERT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::In) == 1; }));
    const int second{ConnectLoopback(port)}; // full: accepted by the system, then closed
    char byte;
    // A blocking read that returns 0 means that the node closed the connection without sending
    // anything.
    EXPECT_EQ(recv(second, &byte, 1, 0), 0);
    m_connman->SetNetworkActive(false);
    ASSERT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::In) == 0; }));
    // The listening socket stays open while the network is off, so the system completes the
    // connection and the node then drops it.
    const int third{ConnectLoopback(port)};
    EXPECT_EQ(recv(third, &byte, 1, 0), 0);
    for (const int fd : {first, second, third}) close(fd);

    // A second manager cannot bind the same port.
    m_connman->RaiseInterrupt();
    // The threads are joined, but StopNodes has not been called, so the first manager still holds
    // its listening socket.
    m_connman->JoinThreads();
    CConnman other{3, 4, m_addrman, m_netgroupman, CurrentChainParams()};
    EXPECT_FALSE(other.Start(m_scheduler, m_options));
}

TEST_F(ConnmanTest, FullNodeEvictsAnUnprotectedInboundPeerForANewOne)
{
    const uint16_t port{FreeLoopbackPort()};
    m_options.bind_addresses = {*ResolveService("127.0.0.1", port, false)};
    // 32 - 11 = 21.
    m_options.max_connections = 32; // 21 inbound slots
    Start();
    // 20 inbound peers are all protected by the fixed rules; a 21st is not.
    std::vector<int> peers;
    for (int i = 0; i < 21; ++i) {
        peers.push_back(ConnectLoopback(port));
        // Each peer is waited for before the next one, so none is turned away and the node is
        // exactly full at the end.
        ASSERT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::In) == peers.size(); }));
    }
    const int newcomer{ConnectLoopback(port)};
    // One earlier peer is closed to make room; the newcomer stays.
    const auto closed_count{[&] {
        int closed{0};
        for (const int fd : peers) {
            char byte;
            // A closed connection gives 0 on every read and an open one with nothing to read gives
            // -1, so the count starts afresh on each call and can be repeated.
            if (recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++closed;
        }
        return closed;
    }};
    ASSERT_TRUE(Eventually([&] { return closed_count() == 1; }));
    // One out and one in: the number of inbound peers is back at its limit.
    ASSERT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::In) == 21; }));
    char byte;
    EXPECT_EQ(recv(newcomer, &byte, 1, MSG_DONTWAIT), -1);
    // This error means open but nothing to read; the -1 alone could also come from a reset
    // connection.
    EXPECT_EQ(errno, EAGAIN);
    // Counted again after the newcomer was admitted, to see that no second peer had to go.
    EXPECT_EQ(closed_count(), 1);
    for (const int fd : peers) close(fd);
    close(newcomer);
}

TEST_F(ConnmanTest, AdmissionHonoursBansDiscouragementAndNobanWhitebinds)
{
    BanMan banman{m_datadir->NetDir() / "banlist", nullptr, 86400};
    m_options.ban_manager = &banman;
    const uint16_t plain{FreeLoopbackPort()};
    uint16_t trusted{FreeLoopbackPort()};
    while (trusted == plain) trusted = FreeLoopbackPort();
    m_options.bind_addresses = {*ResolveService("127.0.0.1", plain, false)};
    bilingual_str error;
    WhitebindEntry whitebind;
    ASSERT_TRUE(ParseWhitebind(tfm::format("noban@127.0.0.1:%d", trusted), whitebind, error));
    m_options.whitebinds = {whitebind};
    // 13 - 11 = 2.
    m_options.max_connections = 13; // two inbound slots
    Start();
    const auto refused{[](int fd) {
        char byte;
        return recv(fd, &byte, 1, 0) == 0;
    }};

    // The ban covers the address of every client in this test, so the port they connect to makes
    // the difference.
    banman.BanAddress(*ResolveHost("127.0.0.1", false));
    const int banned{ConnectLoopback(plain)};
    EXPECT_TRUE(refused(banned));
    const int whitelisted{ConnectLoopback(trusted)}; // noban admits the banned address
    ASSERT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::In) == 1; }));
    // The ban has to go first, or it would hide the effect of the discouragement.
    ASSERT_TRUE(banman.LiftAddressBan(*ResolveHost("127.0.0.1", false)));

    // Discouraged: refused unless at least two inbound slots are free.
    banman.DiscourageAddress(*ResolveHost("127.0.0.1", false));
    const int discouraged{ConnectLoopback(plain)};
    // The whitelisted peer holds one of the two slots. One is still free, but that is not enough
    // for a discouraged address.
    EXPECT_TRUE(refused(discouraged));
    close(whitelisted);
    ASSERT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::In) == 0; }));
    const int admitted{ConnectLoopback(plain)};
    ASSERT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::In) == 1; }));
    // Refused connections never became nodes, so the whitelisted peer was 0 and this one is 1.
    CNode* node{m_proc.Node(1)};
    ASSERT_TRUE(node);
    // A discouraged peer that gets in is marked to be the first to go when room is needed.
    EXPECT_TRUE(ReadPeer(*node, [](const CNode& n) { return n.m_evict_first; }));
    for (const int fd : {banned, discouraged, admitted}) close(fd);
}

TEST_F(ConnmanTest, OnionBindGetsNoAddressPermissionsAndIsNeverAdvertised)
{
    const uint16_t onion{FreeLoopbackPort()};
    m_options.onion_bind_addresses = {*ResolveService("127.0.0.1", onion, false)};
    const auto entry{LoopbackWhitelist()};
    ASSERT_TRUE(entry);
    // The entry matches the address from which the connection comes, so it would grant permissions
    // on an ordinary bind. Onion connections arrive from a local proxy, and their address says
    // nothing about the real peer.
    m_options.inbound_whitelist = {*entry};
    Start();
    const int fd{ConnectLoopback(onion)};
    ASSERT_TRUE(Eventually([&] { return m_connman->CountNodes(PeerDirection::In) == 1; }));
    CNode* node{m_proc.Node(0)};
    ASSERT_TRUE(node);
    ReadPeer(*node, [](const CNode& n) {
        EXPECT_TRUE(n.m_inbound_via_onion);
        EXPECT_EQ(n.m_permissions, NetPermissionFlags::None);
    });
    // The onion bind address must not turn up among the addresses that the node tells others.
    EXPECT_TRUE(LocalAddressesSnapshot().empty());
    close(fd);
}

TEST_F(ConnmanTest, OwnNonceIsForeignOnlyOnceTheHandshakeIsDone)
{
    Start();
    LoopbackServer server{[](int fd) { LoopbackServer::DrainUntilClosed(fd); }};
    ASSERT_TRUE(Dial(server.port, ConnectionType::OUTBOUND_FULL_RELAY, false));
    CNode* node{m_proc.Node(0)};
    ASSERT_TRUE(node);
    // A nonce that comes back from an outbound connection still in its handshake means that the
    // node has reached itself.
    EXPECT_FALSE(m_connman->IsForeignNonce(node->m_local_nonce));
    EXPECT_TRUE(m_connman->IsForeignNonce(node->m_local_nonce + 1));
    // Set by hand, as the server never answers. A finished handshake takes the node out of the
    // comparison, so the same nonce now counts as foreign.
    node->m_handshake_done = true;
    EXPECT_TRUE(m_connman->IsForeignNonce(node->m_local_nonce));
    EXPECT_TRUE(m_connman->DisconnectNode(node->m_id));
}
