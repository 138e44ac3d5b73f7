// The ping round trip of an honest peer through a whole serving node (the
// connection manager's accept, socket and message threads, the peer manager
// and a chain) beside an inbound peer that downloads blocks slowly, and its
// anchor, the same round trip with no such peer: a slow peer should cost
// the others nothing.
#include <addrman.h>
#include <bench/bench_chain.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <netmessagemaker.h>
#include <node/warnings.h>
#include <protocol.h>
#include <test/util/loopback_server.h>
#include <test/util/net_peer.h>
#include <test/util/raw_peer_wait.h>
#include <util/scheduler.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int CHAIN_BLOCKS{5};
// Blocks of the size a syncing peer downloads: a send of one that waited for
// a slow reader would take seconds.
constexpr size_t BLOCK_FILLER_BYTES{800'000};
// A syncing peer on a slow link, with a receive buffer to match.
constexpr size_t SLOW_READ_RATE{100'000}; // bytes a second
constexpr int SLOW_RCVBUF{4096};
constexpr size_t GETDATA_ENTRIES{50'000};

/** A node that serves a short chain to inbound peers on a loopback port. */
class ServingNode
{
public:
    ServingNode()
    {
        const CBlockIndex* index{&m_chain.Tip()};
        for (; index; index = index->pprev) m_blocks.push_back(index->GetBlockHash());
        m_peerman = PeerManager::Create(*m_connman, m_addrman, nullptr, *m_chain.node.chainman, nullptr, m_warnings, {});
        port = FreeLoopbackPort();
        m_options = test::LoopbackConnmanOptions(port, m_peerman.get());
        m_options.dns_seed = false;
    }
    ~ServingNode()
    {
        m_connman->RaiseInterrupt();
        m_connman->JoinThreads();
        m_connman->StopNodes();
        m_connman.reset();
        m_peerman.reset();
    }
    ServingNode(const ServingNode&) = delete;
    ServingNode& operator=(const ServingNode&) = delete;

    bool Start() { return m_chain.ok && m_connman->Start(m_scheduler, m_options); }

    /** A "getdata" for the chain's blocks, over and over. */
    CSerializedNetMsg BlockRequests() const
    {
        std::vector<CInv> invs;
        invs.reserve(GETDATA_ENTRIES);
        for (size_t i = 0; i < GETDATA_ENTRIES; ++i) invs.emplace_back(INV_BLOCK | INV_WITNESS_FLAG, m_blocks[i % m_blocks.size()]);
        return MakeSerializedNetMsg(NetMsgType::GETDATA, invs);
    }

    uint16_t port{0};

private:
    bench::BenchChain m_chain{"slow_reader", CHAIN_BLOCKS, [](int) {
                                  return CScript() << OP_RETURN << std::vector<unsigned char>(BLOCK_FILLER_BYTES, 0x51);
                              }};
    std::vector<uint256> m_blocks;
    NetGroupManager m_netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    node::Warnings m_warnings;
    std::unique_ptr<CConnman> m_connman{std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, CurrentChainParams())};
    std::unique_ptr<PeerManager> m_peerman;
    CScheduler m_scheduler;
    CConnman::Options m_options;
};

/** Takes what arrives on fd at about SLOW_READ_RATE until destroyed. */
class SlowReader
{
public:
    explicit SlowReader(int fd) : m_thread{[this, fd] { Run(fd); }} {}
    ~SlowReader()
    {
        m_stop = true;
        m_thread.join();
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

private:
    void Run(int fd)
    {
        std::vector<char> buf(SLOW_RCVBUF);
        const auto pause{std::chrono::microseconds{1'000'000 * buf.size() / SLOW_READ_RATE}};
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            if (recv(fd, buf.data(), buf.size(), 0) <= 0) return;
            std::this_thread::sleep_for(pause);
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void PingAnswer(benchmark::State& state)
{
    const bool slow_downloader{state.range(0) != 0};
    ServingNode node;
    if (!node.Start()) {
        state.SkipWithError("the node did not start");
        return;
    }
    std::unique_ptr<test::V1TestPeer> downloader;
    std::unique_ptr<SlowReader> reader;
    if (slow_downloader) {
        const int fd{ConnectLoopback(node.port, SLOW_RCVBUF)};
        downloader = std::make_unique<test::V1TestPeer>(fd);
        if (fd < 0 || !downloader->Handshake() || !downloader->Send(node.BlockRequests())) {
            state.SkipWithError("the downloader's handshake failed");
            return;
        }
        reader = std::make_unique<SlowReader>(fd);
        // Until the node has filled what the kernel holds for it.
        std::this_thread::sleep_for(std::chrono::milliseconds{500});
    }
    test::V1TestPeer honest{ConnectLoopback(node.port)};
    if (!honest.Handshake()) {
        state.SkipWithError("the honest peer's handshake failed");
        return;
    }
    uint64_t nonce{0};
    for (auto _ : state) {
        ++nonce;
        const auto start{std::chrono::steady_clock::now()};
        bool answered{honest.Send(MakeSerializedNetMsg(NetMsgType::PING, nonce))};
        while (answered) {
            const auto pong{honest.ReceiveType(NetMsgType::PONG)};
            if (!pong) {
                answered = false;
            } else {
                DataStream body{test::Payload(*pong)};
                uint64_t got{0};
                body >> got;
                if (got == nonce) break;
            }
        }
        if (!answered) {
            state.SkipWithError("no pong within 30 s");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    reader.reset();
}

} // namespace

BENCHMARK(PingAnswer)->Arg(0)->Arg(1)->ArgName("slow_downloader")->UseManualTime()->Unit(benchmark::kMicrosecond);
