/*
 * Times the choice of one peer to disconnect from 125 random but reproducible candidates.
 */
#include <node/eviction.h>
#include <random/random.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// A full node's worth of inbound peers in a few network groups.
void SelectNodeToEvict125(benchmark::State& state)
{
    // Deterministic mode, so each run measures the same peers.
    FastRandomContext rng{true};
    std::vector<NodeEvictionCandidate> peers;
    for (int64_t id = 0; id < 125; ++id) {
        // Braced initializers are evaluated left to right, which fixes the order of the random
        // draws; reordering fields changes the peer set.
        peers.push_back(NodeEvictionCandidate{
            id, static_cast<int64_t>(rng.UniformBelow(uint64_t{100000})), static_cast<int64_t>(rng.UniformBelow(uint64_t{500000})),
            static_cast<int64_t>(rng.UniformBelow(uint64_t{1000})), static_cast<int64_t>(rng.UniformBelow(uint64_t{1000})),
            rng.UniformBelow(uint64_t{2}) == 1, rng.UniformBelow(uint64_t{4}) != 0, false, rng.UniformBelow(uint64_t{20}),
            false, false, rng.UniformBelow(uint64_t{10}) == 0 ? NET_ONION : NET_IPV4, false, ConnectionType{0}});
    }
    for (auto _ : state) {
        // Works on a fresh copy so the original list stays intact; the copying is part of the
        // time.
        benchmark::DoNotOptimize(SelectNodeToEvict(std::vector<NodeEvictionCandidate>{peers}));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(SelectNodeToEvict125);

} // namespace
