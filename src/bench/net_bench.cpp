// Round trips through the connection manager's socket loop and message
// handler on loopback, against a bare socket echo (the floor).
#include <addrman.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/util/loopback_server.h>
#include <test/util/net_peer.h>
#include <util/scheduler.h>

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <fcntl.h>
#include <semaphore>

namespace {

/** msg framed by a plain transport: the bytes a peer puts on the wire for it. */
std::vector<uint8_t> Framed(CSerializedNetMsg msg)
{
    V1Transport transport{0};
    transport.QueueMessageToSend(msg);
    std::vector<uint8_t> out;
    for (;;) {
        const auto chunk{transport.PeekBytesToSend(false)};
        if (chunk.bytes.empty()) return out;
        out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
        transport.MarkBytesSent(chunk.bytes.size());
    }
}

void SocketLoopPingPong(benchmark::State& state)
{
    SelectChainParams(ChainKind::REGTEST);
    const test::TempDataDir datadir;
    const NetGroupManager netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan addrman{netgroupman, true, 0};
    test::EchoProcessor proc;
    CConnman connman{1, 2, addrman, netgroupman, CurrentChainParams()};
    proc.connman = &connman;
    CConnman::Options options;
    options.msgproc = &proc;
    options.max_connections = 125;
    options.send_buffer_limit = 1'000'000;
    options.receive_flood_limit = 5'000'000;
    options.outbound_from_addrman = false;
    CScheduler scheduler;
    if (!connman.Start(scheduler, options)) {
        state.SkipWithError("connection manager did not start");
        return;
    }
    std::promise<int> fd_promise;
    std::binary_semaphore done{0};
    LoopbackServer server{[&](int fd) {
        fd_promise.set_value(fd);
        done.acquire();
    }};
    const CAddress addr{*ResolveService("127.0.0.1", server.port, false), NODE_NONE};
    if (!connman.OpenPeerConnection(addr, /*count_failure=*/false, SlotGrant{}, "", ConnectionType::OUTBOUND_FULL_RELAY, false)) {
        state.SkipWithError("no connection");
        done.release();
        return;
    }
    V1Transport transport{0};
    const int fd{fd_promise.get_future().get()};
    test::RawPeer peer{fd, transport};
    peer.Send(test::NetMsg(NetMsgType::VERSION));
    peer.Receive();
    const std::vector<unsigned char> nonce(8, 1);
    // One untimed round trip, as the echo below makes: neither times its set-up.
    peer.Send(test::NetMsg(NetMsgType::PING, nonce));
    peer.Receive();
    // The timed peer writes a framed ping and reads the framed pong in one
    // piece each, as the echo's client writes and reads its bytes: what is
    // timed beyond the echo is the node, not the test peer's own framing.
    const std::vector<uint8_t> ping{Framed(test::NetMsg(NetMsgType::PING, nonce))};
    const std::vector<uint8_t> pong{Framed(test::NetMsg(NetMsgType::PONG, nonce))};
    for (auto _ : state) {
        LoopbackServer::WriteAll(fd, ping);
        if (LoopbackServer::ReadExactly(fd, pong.size()) != pong) {
            state.SkipWithError("no pong");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
    connman.RaiseInterrupt();
    connman.JoinThreads();
    connman.StopNodes();
    done.release();
}
BENCHMARK(SocketLoopPingPong)->UseRealTime();

void BareSocketEcho(benchmark::State& state)
{
    LoopbackServer server{[](int fd) {
        std::vector<uint8_t> buf(8);
        while (LoopbackServer::ReadExactly(fd, 8).size() == 8) LoopbackServer::WriteAll(fd, buf);
    }};
    const CService service{*ResolveService("127.0.0.1", server.port, false)};
    const auto sock{ConnectDirectly(service, true)};
    if (!sock) {
        state.SkipWithError("no connection");
        return;
    }
    const int fd{sock->Get()};
    const int flags{fcntl(fd, F_GETFL)};
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const std::vector<uint8_t> msg(8, 1);
    LoopbackServer::WriteAll(fd, msg); // untimed: the server thread takes the connection
    LoopbackServer::ReadExactly(fd, 8);
    for (auto _ : state) {
        LoopbackServer::WriteAll(fd, msg);
        benchmark::DoNotOptimize(LoopbackServer::ReadExactly(fd, 8));
    }
    state.SetItemsProcessed(state.iterations() * 2);
    shutdown(fd, SHUT_RDWR);
}
BENCHMARK(BareSocketEcho)->UseRealTime();

} // namespace
