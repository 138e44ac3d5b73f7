/*
 * Times filling one large batch and committing it to disk, with database creation, closing and
 * file removal kept off the clock.
 */
#include <dbwrapper.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// One batch of 1,000,000 32-byte keys, written to a fresh on-disk database.
void DBWrapperBatchWriteMillionKeys(benchmark::State& state)
{
    // The process id keeps concurrent runs out of each other's directory.
    const fs::path path{fs::temp_directory_path() / ("quendal_bench_db_" + std::to_string(::getpid()))};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(path);
        {
            CDBWrapper db{DBParams{.db_path = path, .cache_size_bytes = 64 << 20, .in_memory = false, .wipe_existing = true,
                                   .obfuscate_values = true, .compact_on_open = false}};
            CDBBatch batch{db};
            state.ResumeTiming();
            std::array<unsigned char, 32> key{};
            for (uint32_t i = 0; i < 1'000'000; ++i) {
                // On a little-endian machine the keys do not arrive in sorted order: 256 starts 00
                // 01 and sorts before 1, which starts 01 00.
                std::memcpy(key.data(), &i, sizeof(i));
                batch.PutValue(key, uint32_t{i});
            }
            db.WriteBatch(batch);
            // Stops the clock before the scope ends, so destroying the batch and closing the
            // database are not timed.
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    fs::remove_all(path);
    state.counters["keys/s"] = benchmark::Counter(1e6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(DBWrapperBatchWriteMillionKeys)->Unit(benchmark::kMillisecond)->Iterations(1);
