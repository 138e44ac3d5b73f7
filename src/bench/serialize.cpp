#include <serialize.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

// Write a vector of 1,000,000 64-bit integers into a memory stream and read it back.
static void SerializeVectorOfUint64RoundTrip(benchmark::State& state)
{
    std::vector<uint64_t> values(1'000'000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = i * 0x9E3779B97F4A7C15ULL;
    DataStream stream;
    std::vector<uint64_t> back;
    // One untimed round trip allocates and touches the buffers of both ends,
    // so that every timed one does the same work.
    stream << values;
    stream >> back;
    for (auto _ : state) {
        stream << values;
        stream >> back;
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(values.size() * sizeof(uint64_t)));
}
BENCHMARK(SerializeVectorOfUint64RoundTrip)->Unit(benchmark::kMicrosecond);

// Write and read back 1,000 CompactSize values spread over all four forms.
static void SerializeCompactSizeRoundTrip(benchmark::State& state)
{
    std::vector<uint64_t> values;
    for (uint64_t i = 0; i < 1000; ++i) {
        const uint64_t forms[] = {i % 253, 253 + i * 61, 0x10000 + i * 4'000'003, 0x100000000ULL + i * 0x1234567890ULL};
        values.push_back(forms[i % 4]);
    }
    DataStream stream;
    stream.reserve(9 * values.size());
    for (auto _ : state) {
        for (uint64_t v : values) EmitCompactSize(stream, v);
        uint64_t sum = 0;
        for (size_t i = 0; i < values.size(); ++i) sum += ReadCompactSize(stream, false);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(SerializeCompactSizeRoundTrip);
