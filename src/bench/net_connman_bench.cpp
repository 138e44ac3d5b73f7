// The connection manager's outbound choice, the advertised-address choice,
// inbound admission beside a bare accept loop, and a SOCKS5 dialogue beside
// a bare loopback connect.
#include <addrman.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <net.h>
#include <net_local.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/util/fake_peers.h>
#include <test/util/net_peer.h>
#include <test/util/raw_http_client.h>
#include <tinyformat/tinyformat.h>
#include <util/scheduler.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The text must be a numeric address, as every caller here passes: name lookup is off and the
// result is dereferenced at once.
CService Service(const std::string& text, uint16_t port) { return *ResolveService(text, port, false); }

void OpenConnectionSelect(benchmark::State& state)
{
    SelectChainParams(ChainKind::REGTEST);
    g_reachable_networks.Reset();
    const NetGroupManager netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan addrman{netgroupman, /*deterministic=*/true, 0};
    std::vector<CAddress> addrs;
    // The first two bytes differ for every address, so the 10,000 entries have no duplicates: a =
    // 5 and b = 3 give 5.3.6.1.
    for (int a = 1; a <= 100; ++a) {
        for (int b = 0; b < 100; ++b) {
            addrs.emplace_back(Service(tfm::format("%d.%d.%d.1", a, b, a ^ b), 8333), NODE_NETWORK | NODE_WITNESS,
                               NodeClock::Current() - 3600);
        }
    }
    for (size_t i = 0; i < addrs.size(); i += 100) {
        std::vector<CAddress> batch(addrs.begin() + i, addrs.begin() + i + 100);
        addrman.Add(batch, *ResolveHost(tfm::format("%d.0.0.9", 1 + i / 100), false));
    }
    test::EchoProcessor proc;
    CConnman connman{1, 2, addrman, netgroupman, CurrentChainParams()};
    CConnman::Options options;
    options.msgproc = &proc;
    options.max_connections = 125;
    // Options are applied but Start is not called, so the choice runs on this thread alone and
    // opens no connection.
    connman.ApplyOptions(options);
    // Eight groups are taken, as by a node at its full-relay target.
    std::set<std::vector<unsigned char>> used;
    for (int i = 0; i < 8; ++i) used.insert(netgroupman.ComputeGroupKey(addrs[i * 100]));
    for (auto _ : state) {
        benchmark::DoNotOptimize(connman.ChooseOutboundAddress(ConnectionType::OUTBOUND_FULL_RELAY, false, std::nullopt, used));
    }
}
BENCHMARK(OpenConnectionSelect);

void GetLocalAddrForPeerOf100(benchmark::State& state)
{
    SelectChainParams(ChainKind::REGTEST);
    g_reachable_networks.Reset();
    // The local addresses are process-wide state. They are cleared here so that the list has known
    // contents, and again at the end so that later benchmarks do not inherit them.
    ClearLocalAddresses();
    // All are added with the same score, so none is preferred for its score alone.
    for (int i = 0; i < 100; ++i) AddLocal(Service(tfm::format("%d.1.2.3", 1 + i), 8333), LocalScore::Bound);
    // The peer has no socket: it is only an argument to the choice and never sends or receives.
    const CNode peer{0, nullptr, CAddress{Service("8.8.8.8", 8333), NODE_NONE}, 0, 0, CService{}, "",
                     ConnectionType::OUTBOUND_FULL_RELAY, false, 0, CNodeOptions{}};
    for (auto _ : state) benchmark::DoNotOptimize(GetLocalAddrForPeer(peer));
    ClearLocalAddresses();
}
// The report shows the name of the function measured, while the benchmark function keeps a
// distinct one.
BENCHMARK(GetLocalAddrForPeerOf100)->Name("GetLocalAddrForPeer");

void AcceptAndAdmit(benchmark::State& state)
{
    SelectChainParams(ChainKind::REGTEST);
    const test::TempDataDir datadir;
    const NetGroupManager netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan addrman{netgroupman, true, 0};
    test::EchoProcessor proc;
    CConnman connman{1, 2, addrman, netgroupman, CurrentChainParams()};
    proc.connman = &connman;
    const uint16_t port{FreeLoopbackPort()};
    CConnman::Options options;
    options.msgproc = &proc;
    options.max_connections = 1000;
    // With no outbound peers from the address manager and no DNS seeding, the connections made
    // below are the ones being admitted.
    options.outbound_from_addrman = false;
    options.dns_seed = false;
    options.bind_addresses = {Service("127.0.0.1", port)};
    CScheduler scheduler;
    if (!connman.Start(scheduler, options)) {
        state.SkipWithError("connection manager did not start");
        return;
    }
    for (auto _ : state) {
        // Read before connecting. Read afterwards, the count might already include this peer, and
        // the loop below would wait for an increase that never comes. The lock is needed because
        // the node's threads change the count.
        const int before{[&] {
            std::lock_guard lock{proc.m_mutex};
            return proc.initialized;
        }()};
        const int fd{ConnectLoopback(port)};
        // Admission ends with the message processor's set-up of the peer.
        for (;;) {
            {
                std::lock_guard lock{proc.m_mutex};
                // One connection is made per round, so any rise in the count is this one. The
                // lock's scope ends before the yield, which lets the message processor take the
                // mutex.
                if (proc.initialized > before) break;
            }
            std::this_thread::yield();
        }
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
    // The threads are told to stop and joined before the peers are torn down, so no thread still
    // uses a peer that is being removed.
    connman.RaiseInterrupt();
    connman.JoinThreads();
    connman.StopNodes();
}
// Part of the work runs on the node's threads, which this thread's CPU time would miss, so wall
// time is used.
BENCHMARK(AcceptAndAdmit)->UseRealTime();

void BareAcceptLoop(benchmark::State& state)
{
    // The server closes each connection at once: the client sees the end.
    test::MultiServer server{[](int, size_t) {}, /*serial=*/true};
    for (auto _ : state) {
        const int fd{ConnectLoopback(server.port)};
        char byte;
        // Blocks until the server closes its end, so a round covers connect, accept and close.
        benchmark::DoNotOptimize(recv(fd, &byte, 1, 0));
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareAcceptLoop)->UseRealTime();

void Socks5Dialogue(benchmark::State& state)
{
    test::FakeSocks5Proxy proxy{[](int) {}, /*serial=*/true};
    const Proxy endpoint{proxy.AsProxy()};
    for (auto _ : state) {
        // Output of the call, reset each round so that no earlier result carries over.
        bool proxy_failed{false};
        // The name goes to the proxy as text, so no DNS query is made for it.
        benchmark::DoNotOptimize(ConnectViaProxy(endpoint, "peer.example", 8333, proxy_failed));
    }
}
BENCHMARK(Socks5Dialogue)->UseRealTime();

void BareLoopbackConnect(benchmark::State& state)
{
    test::MultiServer server{[](int, size_t) {}, /*serial=*/true};
    const CService target{Service("127.0.0.1", server.port)};
    // The returned socket is a temporary, so closing it is part of the timed round.
    for (auto _ : state) benchmark::DoNotOptimize(ConnectDirectly(target, false));
}
BENCHMARK(BareLoopbackConnect)->UseRealTime();

} // namespace
