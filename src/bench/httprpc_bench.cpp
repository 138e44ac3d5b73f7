#include <httprpc.h>

#include <bench/chainstate_setup.h>
#include <bench/http_load.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hmac_sha256.h>
#include <httpserver.h>
#include <kernel/notifications_interface.h>
#include <node/context.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <test/util/raw_http_client.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

const std::string LOGIN{"Authorization: Basic " + Base64Encode("bench:pw") + "\r\n"};
const std::string UPTIME{R"({"method":"uptime","id":1})"};

void SetForced(const std::string& name, common::SettingsValue value)
{
    g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) { layers.forced[SettingKey(name)] = value; });
}

void ClearForced(const std::vector<std::string>& names)
{
    g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
        for (const auto& name : names) layers.forced.erase(SettingKey(name));
    });
}

std::string Post(const std::string& body, const std::string& headers)
{
    return "POST / HTTP/1.1\r\nHost: localhost\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// "uptime" through the whole node path: allow list, worker pool, login,
// parsing, the command table and the reply on the event thread. range(0)
// connections, range(1) workers.
void HttpRpcLoopback(benchmark::State& state)
{
    SelectBaseChainParams(ChainKind::REGTEST);
    if (InWarmup()) EndWarmup();
    const uint16_t port{FreeLoopbackPort()};
    g_option_store.OverrideOption("-rpcport", std::to_string(port));
    g_option_store.OverrideOption("-rpcthreads", std::to_string(state.range(1)));
    g_option_store.OverrideOption("-rpcuser", "bench");
    g_option_store.OverrideOption("-rpcpassword", "pw");
    util::SignalInterrupt interrupt;
    if (!InitHTTPServer(interrupt) || !StartHTTPRPC(std::any{})) {
        state.SkipWithError("server did not start");
        return;
    }
    StartHTTPServer();
    bench::DriveClients(state, port, Post(UPTIME, LOGIN));
    InterruptHTTPServer();
    InterruptHTTPRPC();
    StopHTTPRPC();
    StopHTTPServer();
    ClearForced({"-rpcport", "-rpcuser", "-rpcpassword", "-rpcthreads"});
    state.counters["workers"] = static_cast<double>(state.range(1));
}

// What loads the server beside the timed calls, range(0) loops of it.
enum class Load { WRONG_PASSWORDS, CONNECT_ONLY };

// Each loop posts a wrong password as fast as it is answered, again on a new
// connection when the server closes its one.
void PostWrongPasswords(uint16_t port, const std::atomic<bool>& stopping)
{
    const std::string wrong{Post(UPTIME, "Authorization: Basic " + Base64Encode("bench:guess") + "\r\n")};
    while (!stopping) {
        RawClient loop{port};
        while (!stopping && loop.Send(wrong)) {
            const auto reply{loop.Read()};
            if (reply.status == 0 || reply.headers.find("Connection: close") != std::string::npos) break;
        }
    }
}

// Each loop connects, sends nothing, and connects again once the server closes its connection.
void ConnectOnly(uint16_t port, const std::atomic<bool>& stopping)
{
    while (!stopping) {
        RawClient loop{port};
        char byte;
        if (!loop.Connected() || recv(loop.Fd(), &byte, 1, 0) < 0) std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
}

// A correct getblockcount, one call at a time on a kept-alive connection,
// beside range(0) loops of load. With 0 it is the figure to compare with;
// under load the call still gets a connection, and a worker behind the
// loops' short checks only.
void GetBlockCountBeside(benchmark::State& state, Load load, size_t connection_limit)
{
    SelectChainParams(ChainKind::REGTEST);
    if (InWarmup()) EndWarmup();
    const fs::path dir{fs::temp_directory_path() / ("quendal_bench_httprpc_" + std::to_string(::getpid()))};
    node::NodeContext node;
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    const std::unique_ptr<const CChainParams> params{CChainParams::ForRegtest({})};
    if (!bench::LoadScratchChain(node, *params, dir, notifications, interrupt)) {
        state.SkipWithError("no chain");
        return;
    }
    static const bool registered{[] {
        if (std::ranges::count(g_rpc_table.ListCommandNames(), std::string{"getblockcount"}) == 0) {
            AppendBlockchainRPCCommands(g_rpc_table);
        }
        return true;
    }()};
    (void)registered;
    const uint16_t port{FreeLoopbackPort()};
    g_option_store.OverrideOption("-rpcport", std::to_string(port));
    g_option_store.OverrideOption("-rpcuser", "bench");
    g_option_store.OverrideOption("-rpcpassword", "pw");
    SetHTTPConnectionLimit(connection_limit);
    if (!InitHTTPServer(interrupt) || !StartHTTPRPC(std::any{&node})) {
        state.SkipWithError("server did not start");
        SetHTTPConnectionLimit(DEFAULT_HTTP_CONNECTION_LIMIT);
        return;
    }
    StartHTTPServer();
    // The client logged in before the load began: a login not verified
    // before waits its turn among the wrong ones.
    const std::string count{Post(R"({"method":"getblockcount","id":1})", LOGIN)};
    auto client{std::make_unique<RawClient>(port)};
    if (!client->Send(count) || client->Read().status != 200) state.SkipWithError("call failed");
    std::atomic<bool> stopping{false};
    std::vector<std::thread> loops;
    for (int64_t i = 0; i < state.range(0); ++i) {
        loops.emplace_back(load == Load::WRONG_PASSWORDS ? PostWrongPasswords : ConnectOnly, port, std::cref(stopping));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{state.range(0) ? 500 : 0}); // the loops are under way
    for (auto _ : state) {
        if (!client->Send(count) || client->Read().status != 200) {
            // Dropped for room at the limit: a new connection, as a client would open.
            client = std::make_unique<RawClient>(port);
            if (!client->Send(count) || client->Read().status != 200) state.SkipWithError("call failed");
        }
    }
    stopping = true;
    InterruptHTTPServer();
    InterruptHTTPRPC();
    StopHTTPRPC();
    StopHTTPServer();
    for (auto& loop : loops) loop.join();
    SetHTTPConnectionLimit(DEFAULT_HTTP_CONNECTION_LIMIT);
    ClearForced({"-rpcport", "-rpcuser", "-rpcpassword"});
    node.chainman.reset();
    fs::remove_all(dir);
    state.counters["loops"] = static_cast<double>(state.range(0));
}

void HttpRpcGetBlockCountBesideWrongPasswords(benchmark::State& state)
{
    GetBlockCountBeside(state, Load::WRONG_PASSWORDS, DEFAULT_HTTP_CONNECTION_LIMIT);
}

// The RPC connections a node with default options keeps at a limit of 256 open files.
constexpr size_t RPC_CONNECTIONS_AT_256_FILES{24};

void HttpRpcGetBlockCountBesideConnectOnlyLoops(benchmark::State& state)
{
    GetBlockCountBeside(state, Load::CONNECT_ONLY, RPC_CONNECTIONS_AT_256_FILES);
}

const std::string FIXED_BODY{R"({"result":1,"error":null,"id":1})" "\n"};

void AnswerFixed(evhttp_request* req)
{
    evbuffer_add(evhttp_request_get_output_buffer(req), FIXED_BODY.data(), FIXED_BODY.size());
    evhttp_send_reply(req, 200, "OK", nullptr);
}

/** A bare evhttp server on its own event thread, for the anchors below. */
struct BareEvhttp {
    event_base* base;
    evhttp* http;
    uint16_t port{FreeLoopbackPort()};
    std::thread loop;

    BareEvhttp(void (*cb)(evhttp_request*, void*), void* arg)
    {
        evthread_use_pthreads(); // the loop is broken from another thread
        base = event_base_new();
        http = evhttp_new(base);
        evhttp_bind_socket(http, "127.0.0.1", port);
        evhttp_set_gencb(http, cb, arg);
    }
    void Run() { loop = std::thread{[this] { event_base_dispatch(base); }}; }
    ~BareEvhttp()
    {
        event_base_loopbreak(base);
        if (loop.joinable()) loop.join();
        evhttp_free(http);
        event_base_free(base);
    }
};

// Bare evhttp answering a fixed body from its own event thread: what the
// node's server costs on top of libevent.
void HttpEvhttpBaseline(benchmark::State& state)
{
    BareEvhttp server{[](evhttp_request* req, void*) { AnswerFixed(req); }, nullptr};
    server.Run();
    bench::DriveClients(state, server.port, Post(UPTIME, LOGIN));
}

/** The plain form of a worker hand-off: one locked queue and condition
 *  variable, each request answered by a worker that passes the reply back
 *  through a one-shot event on the event thread. */
class PlainHandOff
{
public:
    PlainHandOff(event_base* base, int workers) : m_base{base}
    {
        for (int i = 0; i < workers; ++i) m_workers.emplace_back([this] { Work(); });
    }
    ~PlainHandOff()
    {
        {
            std::lock_guard lock{m_mutex};
            m_stop = true;
        }
        m_cond.notify_all();
        for (auto& w : m_workers) w.join();
    }
    void Push(evhttp_request* req)
    {
        {
            std::lock_guard lock{m_mutex};
            m_queue.push_back(req);
        }
        m_cond.notify_one();
    }

private:
    void Work()
    {
        std::unique_lock lock{m_mutex};
        while (true) {
            m_cond.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) return;
            evhttp_request* req{m_queue.front()};
            m_queue.pop_front();
            lock.unlock();
            event_base_once(m_base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void* r) {
                AnswerFixed(static_cast<evhttp_request*>(r));
            }, req, nullptr);
            lock.lock();
        }
    }

    event_base* m_base;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<evhttp_request*> m_queue;
    bool m_stop{false};
    std::vector<std::thread> m_workers;
};

// Bare evhttp with the plain hand-off to range(1) workers: the floor for
// the node's event thread to worker and back.
void HttpEvhttpPoolBaseline(benchmark::State& state)
{
    BareEvhttp server{nullptr, nullptr};
    PlainHandOff pool{server.base, static_cast<int>(state.range(1))};
    evhttp_set_gencb(server.http, [](evhttp_request* req, void* p) { static_cast<PlainHandOff*>(p)->Push(req); }, &pool);
    server.Run();
    bench::DriveClients(state, server.port, Post(UPTIME, LOGIN));
    event_base_loopbreak(server.base);
    server.loop.join();
    state.counters["workers"] = static_cast<double>(state.range(1));
}

std::string RpcAuthEntry(const std::string& user, const std::string& salt, const std::string& password)
{
    unsigned char mac[HMACSHA256::OUTPUT_SIZE];
    HMACSHA256{reinterpret_cast<const unsigned char*>(salt.data()), salt.size()}
        .Write(reinterpret_cast<const unsigned char*>(password.data()), password.size())
        .Finalize(mac);
    return user + ":" + salt + "$" + BytesToHex(std::span<const uint8_t>{mac});
}

// One full login check against as many -rpcauth entries (what a value not
// verified before costs): the work is the same for every entry, whichever
// user logs in.
void RpcAuthCheck(benchmark::State& state)
{
    common::SettingsValue entries{UniValue::VARR};
    for (int64_t i = 0; i < state.range(0); ++i) {
        entries.append(RpcAuthEntry("user" + std::to_string(i), "salt" + std::to_string(i), "pw"));
    }
    SetForced("-rpcauth", entries);
    SetForced("-rpccookiefile", common::SettingsValue{false});
    if (!InitRPCAuthentication()) state.SkipWithError("bad options");
    const std::string user{"user" + std::to_string(state.range(0) - 1)};
    for (auto _ : state) benchmark::DoNotOptimize(MatchUserCredentials(user, "pw"));
    ClearForced({"-rpcauth", "-rpccookiefile"});
}

} // namespace

// Connections and workers: the default 16 workers at 1, 16 and 64 connections,
// then 4 workers.
void HttpLoadArgs(benchmark::internal::Benchmark* b)
{
    for (const auto& [clients, workers] : {std::pair{1, 16}, {16, 16}, {64, 16}, {16, 4}, {64, 4}}) b->Args({clients, workers});
}

BENCHMARK(HttpRpcLoopback)->Apply(HttpLoadArgs)->UseRealTime();
BENCHMARK(HttpEvhttpPoolBaseline)->Apply(HttpLoadArgs)->UseRealTime();
BENCHMARK(HttpEvhttpBaseline)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(RpcAuthCheck)->Arg(1)->Arg(20);
BENCHMARK(HttpRpcGetBlockCountBesideWrongPasswords)->Arg(0)->Arg(300)->UseRealTime();
BENCHMARK(HttpRpcGetBlockCountBesideConnectOnlyLoops)->Arg(0)->Arg(100)->UseRealTime();
