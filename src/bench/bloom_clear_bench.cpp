// Clearing the transaction download manager's rejection filter, which happens
// on every new tip outside initial download: untouched since the last clear
// (the usual case while blocks arrive and no transactions do) and after one add.

#include <common/bloom.h>

#include <benchmark/benchmark.h>

#include <array>

namespace {

void RollingBloomSetClear(benchmark::State& state)
{
    const bool touched{state.range(0) != 0};
    RollingBloomSet set{120'000, 0.000001};
    const std::array<unsigned char, 32> item{1, 2, 3};
    for (auto _ : state) {
        if (touched) set.Add(item);
        set.Clear();
        benchmark::DoNotOptimize(set.Holds(item));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(RollingBloomSetClear)->Arg(0)->Arg(1)->ArgName("touched");

} // namespace
