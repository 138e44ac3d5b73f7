/*
 * Times drawing 32 bytes from the strong and the fast generator, and drawing plain and bounded
 * integers from a deterministic FastRandomContext.
 */
#include <random/random.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

namespace {

void StrongRandom32(benchmark::State& state)
{
    std::array<unsigned char, 32> buf;
    InitRandomness(); // keep the one-off start-up seeding out of the figures
    for (auto _ : state) {
        StrongRandomBytes(buf);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(StrongRandom32);

void FastRandom32(benchmark::State& state)
{
    std::array<unsigned char, 32> buf;
    InitRandomness();
    for (auto _ : state) {
        RandomBytes(buf);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(FastRandom32);

void FastRandomContextNextUint64(benchmark::State& state)
{
    FastRandomContext ctx(true);
    uint64_t acc = 0;
    // The draws are summed and the sum is used after the loop, so none of them can be optimized
    // away while the loop itself stays free of other work.
    for (auto _ : state) acc += ctx.NextUint64();
    benchmark::DoNotOptimize(acc);
}
BENCHMARK(FastRandomContextNextUint64);

void FastRandomContextUniformBelow(benchmark::State& state)
{
    FastRandomContext ctx(true);
    uint64_t acc = 0;
    for (auto _ : state) acc += ctx.UniformBelow(uint32_t{1000});
    benchmark::DoNotOptimize(acc);
}
BENCHMARK(FastRandomContextUniformBelow);

} // namespace
