#include <rpc/server.h>

#include <benchmark/benchmark.h>

namespace {

void EnsureWarmupEnded()
{
    if (InWarmup()) EndWarmup();
}

JSONRPCRequest Call(const char* method)
{
    JSONRPCRequest request;
    request.method = method;
    return request;
}

// One call through the command table: warm-up check, lookup, active-command
// record, a fresh method description, argument checks and the body.
void RpcDispatchUptime(benchmark::State& state)
{
    EnsureWarmupEnded();
    const JSONRPCRequest request{Call("uptime")};
    for (auto _ : state) benchmark::DoNotOptimize(g_rpc_table.Dispatch(request));
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The overview that "help" renders from every command's description.
void RpcHelpAllCommands(benchmark::State& state)
{
    EnsureWarmupEnded();
    const JSONRPCRequest request{Call("help")};
    for (auto _ : state) benchmark::DoNotOptimize(g_rpc_table.Dispatch(request));
}

} // namespace

BENCHMARK(RpcDispatchUptime);
BENCHMARK(RpcHelpAllCommands);
