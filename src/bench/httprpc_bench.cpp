#include <httprpc.h>

#include <bench/http_load.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hmac_sha256.h>
#include <httpserver.h>
#include <rpc/server.h>
#include <test/util/raw_http_client.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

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
// parsing, the command table and the reply on the event thread.
void HttpRpcLoopback(benchmark::State& state)
{
    SelectBaseChainParams(ChainKind::REGTEST);
    if (InWarmup()) EndWarmup();
    const uint16_t port{FreeLoopbackPort()};
    g_option_store.OverrideOption("-rpcport", std::to_string(port));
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
    ClearForced({"-rpcport", "-rpcuser", "-rpcpassword"});
}

// Bare evhttp answering a fixed body from its own event thread: what the
// node's server costs on top of libevent.
void HttpEvhttpBaseline(benchmark::State& state)
{
    evthread_use_pthreads(); // the loop is broken from this thread
    event_base* base{event_base_new()};
    evhttp* http{evhttp_new(base)};
    const uint16_t port{FreeLoopbackPort()};
    evhttp_bind_socket(http, "127.0.0.1", port);
    evhttp_set_gencb(http, [](evhttp_request* req, void*) {
        static const std::string body{R"({"result":1,"error":null,"id":1})" "\n"};
        evbuffer_add(evhttp_request_get_output_buffer(req), body.data(), body.size());
        evhttp_send_reply(req, 200, "OK", nullptr);
    }, nullptr);
    std::thread loop{[base] { event_base_dispatch(base); }};
    bench::DriveClients(state, port, Post(UPTIME, LOGIN));
    event_base_loopbreak(base);
    loop.join();
    evhttp_free(http);
    event_base_free(base);
}

std::string RpcAuthEntry(const std::string& user, const std::string& salt, const std::string& password)
{
    unsigned char mac[HMACSHA256::OUTPUT_SIZE];
    HMACSHA256{reinterpret_cast<const unsigned char*>(salt.data()), salt.size()}
        .Write(reinterpret_cast<const unsigned char*>(password.data()), password.size())
        .Finalize(mac);
    return user + ":" + salt + "$" + BytesToHex(std::span<const uint8_t>{mac});
}

// One login check against as many -rpcauth entries: the work is the same
// for every entry, whichever user logs in.
void RpcAuthCheck(benchmark::State& state)
{
    common::SettingsValue entries{UniValue::VARR};
    for (int64_t i = 0; i < state.range(0); ++i) {
        entries.append(RpcAuthEntry("user" + std::to_string(i), "salt" + std::to_string(i), "pw"));
    }
    SetForced("-rpcauth", entries);
    SetForced("-rpccookiefile", common::SettingsValue{false});
    if (!InitRPCAuthentication()) state.SkipWithError("bad options");
    const std::string header{"Basic " + Base64Encode("user" + std::to_string(state.range(0) - 1) + ":pw")};
    std::string user;
    for (auto _ : state) benchmark::DoNotOptimize(CheckAuthorizationHeader(header, user));
    ClearForced({"-rpcauth", "-rpccookiefile"});
}

} // namespace

BENCHMARK(HttpRpcLoopback)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(HttpEvhttpBaseline)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(RpcAuthCheck)->Arg(1)->Arg(20);
