#include <coins.h>
#include <dbwrapper.h>
#include <streams.h>
#include <txdb.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t COIN_COUNT{1'000'000};

COutPoint BenchOutPoint(uint32_t i)
{
    uint256 id;
    for (int b = 0; b < 4; ++b) id.data()[b] = static_cast<uint8_t>(i >> (8 * b));
    id.data()[31] = 0x5a;
    return COutPoint{Txid::FromUint256(id), i % 3};
}

// A pay-to-witness-key-hash output: 22 bytes, stored raw in a coin record.
Coin BenchCoin(uint32_t i)
{
    std::vector<uint8_t> script(22, static_cast<uint8_t>(i));
    script[0] = 0x00;
    script[1] = 0x14;
    return Coin{CTxOut{static_cast<CAmount>(i) * 1000 + 1, CScript{std::span{script}}}, i / 2000 + 1, false};
}

/** Bytes written as they are, so a raw batch holds exactly a coin record's bytes. */
struct RawBytes {
    std::vector<std::byte> bytes;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::span{bytes});
    }
};

RawBytes Bytes(const auto& obj)
{
    DataStream s;
    s << obj;
    return {{s.begin(), s.end()}};
}

RawBytes CoinKeyBytes(const COutPoint& outpoint)
{
    DataStream s;
    s << uint8_t{'C'} << outpoint.hash;
    EmitVarInt(s, outpoint.n);
    return {{s.begin(), s.end()}};
}

DBParams BenchParams(const fs::path& path)
{
    return {.db_path = path, .cache_size_bytes = 64 << 20, .in_memory = false, .wipe_existing = true,
            .obfuscate_values = true, .compact_on_open = false};
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Adds 1,000,000 coins to a cache over the on-disk coins database and writes
// them down keeping them cached (Sync), then spends them all and flushes the
// erasures. The same run writes the same keys and value bytes through the
// wrapper in batches of the same size, so cache_overhead is the cost of the
// add-and-write path over a raw write of the same records.
void CoinsCacheAddSpendFlushMillion(benchmark::State& state)
{
    const fs::path root{fs::temp_directory_path() / ("quendal_bench_coins_" + std::to_string(::getpid()))};
    const CoinsViewOptions options{};
    double add{0}, write{0}, spend_flush{0}, raw{0};
    for (auto _ : state) {
        fs::remove_all(root);
        std::vector<std::pair<COutPoint, Coin>> coins;
        coins.reserve(COIN_COUNT);
        for (uint32_t i = 0; i < COIN_COUNT; ++i) coins.emplace_back(BenchOutPoint(i), BenchCoin(i));
        {
            CCoinsViewDB db{BenchParams(root / "chainstate"), options};
            CCoinsViewCache cache{&db};
            const auto t0{std::chrono::steady_clock::now()};
            for (auto& [outpoint, coin] : coins) cache.AddCoin(outpoint, std::move(coin), false);
            cache.SetBestBlock(uint256{uint8_t{1}});
            const auto t_added{std::chrono::steady_clock::now()};
            cache.Sync();
            const auto t1{std::chrono::steady_clock::now()};
            for (const auto& [outpoint, coin] : coins) cache.SpendCoin(outpoint);
            cache.SetBestBlock(uint256{uint8_t{2}});
            cache.Flush();
            const auto t2{std::chrono::steady_clock::now()};
            add += Seconds(t_added - t0);
            write += Seconds(t1 - t_added);
            spend_flush += Seconds(t2 - t1);
        }
        {
            std::vector<std::pair<RawBytes, RawBytes>> records;
            records.reserve(COIN_COUNT);
            for (uint32_t i = 0; i < COIN_COUNT; ++i) records.emplace_back(CoinKeyBytes(BenchOutPoint(i)), Bytes(BenchCoin(i)));
            CDBWrapper db{BenchParams(root / "raw")};
            const auto t0{std::chrono::steady_clock::now()};
            CDBBatch batch{db};
            for (const auto& [key, value] : records) {
                batch.PutValue(key, value);
                if (batch.SizeEstimate() > options.batch_write_bytes) {
                    db.WriteBatch(batch);
                    batch.Reset();
                }
            }
            db.WriteBatch(batch);
            raw += Seconds(std::chrono::steady_clock::now() - t0);
        }
    }
    fs::remove_all(root);
    const double n{static_cast<double>(state.iterations())};
    state.counters["add_s"] = add / n;
    state.counters["write_s"] = write / n;
    state.counters["spend_flush_s"] = spend_flush / n;
    state.counters["raw_write_s"] = raw / n;
    // Adding and writing down through the cache, against the raw write.
    state.counters["cache_overhead"] = (add + write) / raw;
}

} // namespace

BENCHMARK(CoinsCacheAddSpendFlushMillion)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
