// Messages of every type from peers into the peer manager of a node with a
// real chain state on disk. The input sets up one to three peers (connection
// type, permissions, handshake), then picks message types and payloads for
// them and moves the mock clock; each message is followed by a send pass.
// The node lives for the whole program, so that inputs run quickly; each
// input's peers are removed again at its end.
#include <test/fuzz/fuzz.h>

#include <chainparams.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <protocol.h>
#include <test/util/net_peer.h>
#include <test/util/peerman_node.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

/** Reads the input front to back; past its end every read gives zeros. */
class Reader
{
public:
    explicit Reader(fuzz::Input data) : m_data{data} {}
    bool Empty() const { return m_data.empty(); }
    uint8_t Byte()
    {
        if (m_data.empty()) return 0;
        const uint8_t b{m_data[0]};
        m_data = m_data.subspan(1);
        return b;
    }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    std::vector<unsigned char> Bytes(size_t n)
    {
        n = std::min(n, m_data.size());
        std::vector<unsigned char> out{m_data.begin(), m_data.begin() + n};
        m_data = m_data.subspan(n);
        return out;
    }

private:
    fuzz::Input m_data;
};

constexpr std::array<ConnectionType, 8> CONNECTION_TYPES{
    ConnectionType::INBOUND,      ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL,
    ConnectionType::FEELER,       ConnectionType::BLOCK_RELAY,         ConnectionType::ADDR_FETCH,
    ConnectionType::INBOUND,      ConnectionType::INBOUND,
};
constexpr auto OUR_SERVICES{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS)};

/** The node, built on first use: 110 blocks, so that the first coinbases can
 *  be spent, and a memory pool that checks itself after every change. */
struct PeerManagerFixture {
    PeerManagerFixture()
    {
        SelectChainParams(ChainKind::REGTEST);
        SetMockTime(std::chrono::seconds{CurrentChainParams().GenesisBlock().nTime});
        datadir = std::make_unique<test::TempDataDir>();
        kernel::MemPoolOptions pool_opts;
        pool_opts.consistency_check_ratio = 1;
        PeerManagerOptions opts;
        opts.tx_reconciliation = true;
        node = std::make_unique<test::PeerNode>("fuzz_peerman", opts, nullptr, pool_opts);
        node->connman->ApplyOptions(node->options); // the send buffer limit; nothing listens
        for (int i = 0; i < fuzz::PEER_NODE_CHAIN_LENGTH; ++i) {
            SetMockTime(std::chrono::seconds{node->chain.Tip()->GetBlockTime() + 600});
            node->chain.Extend(1);
        }
        node->signals.SyncWithValidationInterfaceQueue();
    }
    ~PeerManagerFixture()
    {
        node.reset();
        datadir.reset();
        SetMockTime(std::chrono::seconds{0});
    }

    std::unique_ptr<test::TempDataDir> datadir;
    std::unique_ptr<test::PeerNode> node;
    NodeId next_id{0};
};

std::unique_ptr<PeerManagerFixture> g_fixture;

/** The peer reads everything the node queued for it, as a fast socket would. */
void ReadAllSent(CNode& peer)
{
    std::lock_guard lock{peer.m_send_mutex};
    for (;;) {
        const auto chunk{peer.m_msg_transport->PeekBytesToSend(!peer.m_send_queue.empty())};
        if (!chunk.bytes.empty()) {
            peer.m_msg_transport->MarkBytesSent(chunk.bytes.size());
            continue;
        }
        if (peer.m_send_queue.empty()) break;
        const size_t usage{peer.m_send_queue.front().MemoryUsage()};
        if (!peer.m_msg_transport->QueueMessageToSend(peer.m_send_queue.front())) break;
        peer.m_send_memusage -= usage;
        peer.m_send_queue.pop_front();
    }
    peer.m_send_paused = false;
}

/** Hands msg to the peer manager, then runs a send pass; the peer reads the replies. */
void Exchange(::PeerManager& peerman, CNode& peer, const CSerializedNetMsg& msg)
{
    test::DeliverMessage(peerman, peer, msg);
    if (!peer.m_disconnect_requested) peerman.SendMessages(peer);
    ReadAllSent(peer);
}

/** A peer shaped by two setup bytes, after its handshake unless the shape skips it. */
std::unique_ptr<CNode> MakePeer(PeerManagerFixture& f, uint8_t shape, uint8_t permissions, uint8_t addr_byte)
{
    const ConnectionType type{CONNECTION_TYPES[shape & 7]};
    CNodeOptions options;
    options.permissions = static_cast<NetPermissionFlags>(permissions & static_cast<uint32_t>(NetPermissionFlags::All));
    const CService addr{*ResolveService("10.0.0." + std::to_string(addr_byte), 8333, false)};
    auto peer{std::make_unique<CNode>(f.next_id, nullptr, CAddress{addr, NODE_NONE}, addr_byte, 0x1000 + f.next_id,
                                      CService{}, "", type, false, 0, std::move(options))};
    ++f.next_id;
    PeerManager& peerman{*f.node->peerman};
    peerman.InitializePeer(*peer, OUR_SERVICES);
    if (shape & 0x80) return peer; // no handshake: the input speaks first
    if (type != ConnectionType::INBOUND) { // our "version" goes first
        peerman.SendMessages(*peer);
        ReadAllSent(*peer);
    }
    const uint64_t services{(shape & 0x40) ? uint64_t{NODE_NETWORK_LIMITED | NODE_WITNESS}
                                           : uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_COMPACT_FILTERS}};
    Exchange(peerman, *peer,
             test::VersionMsg(PROTOCOL_VERSION, services, 0x77 + static_cast<uint64_t>(peer->m_id),
                              /*relay=*/!(shape & 0x20)));
    if (shape & 0x08) Exchange(peerman, *peer, test::NetMsg(NetMsgType::WTXIDRELAY));
    if (shape & 0x10) Exchange(peerman, *peer, test::NetMsg(NetMsgType::SENDADDRV2));
    Exchange(peerman, *peer, test::NetMsg(NetMsgType::VERACK));
    return peer;
}

} // namespace

bool fuzz::PeerMessages(Input data)
{
    // Longer inputs only repeat what short ones reach, more slowly.
    if (data.size() > 100'000) return false;
    if (!g_fixture) {
        g_fixture = std::make_unique<PeerManagerFixture>();
        // Before the globals it uses are destroyed at exit.
        std::atexit([] { g_fixture.reset(); });
    }
    PeerManagerFixture& f{*g_fixture};
    ::PeerManager& peerman{*f.node->peerman};
    SetMockTime(std::chrono::seconds{f.node->chain.Tip()->GetBlockTime() + 60});

    Reader in{data};
    std::vector<std::unique_ptr<CNode>> peers;
    const int count{1 + in.Byte() % 3};
    for (int i = 0; i < count; ++i) {
        const uint8_t shape{in.Byte()};
        const uint8_t permissions{in.Byte()};
        peers.push_back(MakePeer(f, shape, permissions, static_cast<uint8_t>(1 + i)));
    }
    bool connected{std::any_of(peers.begin(), peers.end(), [](const auto& p) { return p->m_handshake_done.load(); })};

    while (!in.Empty()) {
        const uint8_t op{in.Byte()};
        CNode& peer{*peers[(op >> 6) % peers.size()]};
        const uint8_t kind{static_cast<uint8_t>(op & 0x3f)};
        if (kind <= KnownMessageTypes.size()) {
            const uint16_t length{in.U16()};
            auto payload{in.Bytes(length)};
            if (peer.m_disconnect_requested) continue; // the connection manager would have dropped it
            const std::string type{kind < KnownMessageTypes.size() ? KnownMessageTypes[kind] : "fuzzmsg"};
            Exchange(peerman, peer, test::NetMsg(type, std::move(payload)));
            connected = connected || peer.m_handshake_done;
        } else if (kind < 44) {
            SetMockTimeSeconds(NodeClock::Current() + (int64_t{in.U16()} << (kind - 36)));
        } else if (kind < 48) {
            peerman.CheckForStaleTipAndEvictPeers();
        } else if (!peer.m_disconnect_requested) {
            peerman.SendMessages(peer);
            ReadAllSent(peer);
        }
    }
    for (const auto& peer : peers) peerman.FinalizeNode(*peer);
    f.node->signals.SyncWithValidationInterfaceQueue();
    // No peer may drive the node into a fatal error.
    FUZZ_CHECK(f.node->chain.harness.notifications.fatal_errors.empty());
    return connected;
}

void fuzz::StopPeerMessagesNode() { g_fixture.reset(); }

QUENDAL_FUZZ_ENTRY(fuzz::PeerMessages)
