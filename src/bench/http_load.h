#ifndef QUENDAL_BENCH_HTTP_LOAD_H
#define QUENDAL_BENCH_HTTP_LOAD_H

#include <test/util/raw_http_client.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace bench {

/** Keeps range(0) kept-alive connections busy: each round sends request on
 *  every connection, then reads every reply; a reply other than 200 fails
 *  the run. One round before the timed loop settles the connections. Reports requests per second, the figure a load tool gives. */
inline void DriveClients(benchmark::State& state, uint16_t port, const std::string& request)
{
    const auto clients{static_cast<size_t>(state.range(0))};
    std::vector<std::unique_ptr<RawClient>> connections;
    for (size_t i = 0; i < clients; ++i) connections.push_back(std::make_unique<RawClient>(port));
    // One untimed exchange: a short run must not time the connection set-up.
    for (auto& c : connections) c->Send(request);
    for (auto& c : connections) {
        if (c->Read().status != 200) state.SkipWithError("call failed");
    }
    for (auto _ : state) {
        for (auto& c : connections) c->Send(request);
        for (auto& c : connections) {
            if (c->Read().status != 200) state.SkipWithError("call failed");
        }
    }
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * clients), benchmark::Counter::kIsRate);
}

} // namespace bench

#endif // QUENDAL_BENCH_HTTP_LOAD_H
