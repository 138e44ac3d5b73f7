// The descriptor scans and derivations behind scantxoutset, scanblocks and
// deriveaddresses.
#include <bench/key_context.h>
#include <blockfilter.h>
#include <chainparamsbase.h>
#include <coins.h>
#include <primitives/block.h>
#include <rpc/blockchain_scan.h>
#include <rpc/output_script.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <txdb.h>
#include <undo.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t COIN_COUNT{1'000'000};
// Equal to COIN_COUNT / 1000, so each watched script is paid by exactly one coin.
constexpr uint32_t SCRIPT_COUNT{1'000};
constexpr uint32_t FILTER_COUNT{10'000};

// Builds the 22 bytes of a version 0 key-hash output: OP_0, a push of 20 bytes, and a hash whose
// first four bytes are i, lowest byte first. For i = 258 the hash starts 02 01 00 00. Different
// values of i therefore give different scripts.
CScript WitnessKeyHashScript(uint32_t i)
{
    std::vector<uint8_t> script(22, 0);
    script[1] = 0x14;
    for (int b = 0; b < 4; ++b) script[2 + b] = static_cast<uint8_t>(i >> (8 * b));
    return CScript{std::span{script}};
}

/** An in-memory coins database of a million witness key-hash coins, one in
 *  a thousand paying to one of the watched scripts. */
struct CoinsFixture {
    CCoinsViewDB db{DBParams{.db_path = "bench_scan_coins", .cache_size_bytes = 64 << 20, .in_memory = true},
                    CoinsViewOptions{}};
    ScriptSet needles;

    CoinsFixture()
    {
        for (uint32_t i = 0; i < SCRIPT_COUNT; ++i) needles.insert(WitnessKeyHashScript(i));
        CCoinsViewCache cache{&db};
        for (uint32_t i = 0; i < COIN_COUNT; ++i) {
            uint256 id;
            for (int b = 0; b < 4; ++b) id.data()[b] = static_cast<uint8_t>(i >> (8 * b));
            // Coin 5000 pays to watched script 5, while coin 5001 gets script 6001. Unwatched
            // coins start at script 1001, past the watched range of 0 to 999, so no coin matches
            // by accident.
            const uint32_t script{i % 1000 == 0 ? i / 1000 : SCRIPT_COUNT + i};
            // Heights run from 1 to 500, with 2000 coins at each.
            cache.AddCoin(COutPoint{Txid::FromUint256(id), 0},
                          Coin{CTxOut{1000, WitnessKeyHashScript(script)}, 1 + i / 2000, false}, false);
        }
        cache.SetBestBlock(uint256{uint8_t{1}});
        // The cursors read the database, not this cache, so the coins must be flushed before any
        // walk can find them.
        cache.Flush();
        // One walk first, so that neither timed walk pays for a cold cache alone.
        for (const auto cursor{db.Cursor()}; cursor->Valid(); cursor->Next()) {
        }
    }
};

CoinsFixture& Coins()
{
    // Built on the first call and then shared. The benchmark asks for it ahead of its loop, which
    // keeps the build out of the timing.
    static CoinsFixture fixture;
    return fixture;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Coins per second of the scan's walk (items_per_second) and, in the same
// run, of a walk that only reads every record (plain_walk_coins_per_s).
void ScanTxOutSet(benchmark::State& state)
{
    CoinsFixture& fixture{Coins()};
    double plain{0};
    for (auto _ : state) {
        std::atomic<int> progress{0};
        const std::atomic<bool> abort{false};
        int64_t count{0};
        std::map<COutPoint, Coin> found;
        // A walk uses its cursor up, so each round opens a new one.
        const auto cursor{fixture.db.Cursor()};
        // Exactly 1000 coins must be found; a scan that stops early or returns another number is
        // reported as an error instead of a speed.
        if (!FindCoinsByScript(progress, abort, count, *cursor, fixture.needles, found, [] {}) ||
            found.size() != COIN_COUNT / 1000) {
            state.SkipWithError("scan");
        }
        // The plain walk is kept out of the benchmark's own time and measured by a separate clock,
        // so the two rates stay independent.
        state.PauseTiming();
        const auto t0{std::chrono::steady_clock::now()};
        for (const auto walk{fixture.db.Cursor()}; walk->Valid(); walk->Next()) {
            COutPoint key;
            Coin coin;
            if (!walk->GetKey(key) || !walk->GetValue(coin)) state.SkipWithError("walk");
            benchmark::DoNotOptimize(coin);
        }
        plain += Seconds(std::chrono::steady_clock::now() - t0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * COIN_COUNT);
    state.counters["plain_walk_coins_per_s"] = static_cast<double>(state.iterations()) * COIN_COUNT / plain;
}
BENCHMARK(ScanTxOutSet)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

/** Basic filters of 10,000 blocks of 20 outputs each, and a scan set of
 *  100 scripts of which one is in the last block. */
struct FilterFixture {
    std::vector<BlockFilter> filters;
    GolombRiceFilter::ElementSet needles;

    FilterFixture()
    {
        filters.reserve(FILTER_COUNT);
        for (uint32_t height = 0; height < FILTER_COUNT; ++height) {
            CMutableTransaction tx;
            tx.vin.emplace_back();
            // Every output gets a script of its own: block 3, output 4 pays to script 1,000,064.
            // The numbers start at 1,000,000, clear of the needles 0 to 98.
            for (uint32_t k = 0; k < 20; ++k) tx.vout.emplace_back(1000, WitnessKeyHashScript(1'000'000 + height * 20 + k));
            CBlock block;
            // The other header fields are the same in every block, so the nonce is what gives each
            // its own hash. Basic filters take their hashing key from the block hash.
            block.nNonce = height;
            block.vtx.push_back(MakeTransactionRef(tx));
            // A basic filter also covers the scripts of spent outputs, which come from the undo
            // data. It is empty here, so a filter holds the block's 20 output scripts alone.
            filters.emplace_back(BlockFilterType::Basic, block, CBlockUndo{});
        }
        for (uint32_t i = 0; i < 99; ++i) {
            const CScript script{WitnessKeyHashScript(i)};
            needles.emplace(script.begin(), script.end());
        }
        // This is script 1,199,980, the first output of block 9,999. It brings the set to 100 and
        // is the one needle really present.
        const CScript last{WitnessKeyHashScript(1'000'000 + (FILTER_COUNT - 1) * 20)};
        needles.emplace(last.begin(), last.end());
    }
};

// The matching of scanblocks over one chunk's worth of filters.
void ScanBlocks10k(benchmark::State& state)
{
    static const FilterFixture fixture;
    for (auto _ : state) {
        size_t matches{0};
        for (const BlockFilter& filter : fixture.filters) matches += filter.GetFilter().MatchAnyElement(fixture.needles);
        // Such filters can give false matches but never miss an element they hold. The number of
        // matches may thus exceed one, but zero means that the matching failed.
        if (matches == 0) state.SkipWithError("no match");
        benchmark::DoNotOptimize(matches);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * FILTER_COUNT);
}
BENCHMARK(ScanBlocks10k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void DeriveAddresses1000(benchmark::State& state)
{
    bench::EnsureKeyContext();
    static std::once_flag once;
    // The xpub prefix belongs to main net keys, so the chain is selected before the descriptor is
    // parsed.
    std::call_once(once, [] { SelectChainParams(ChainKind::MAIN); });
    FlatSigningProvider keys;
    std::string error;
    const auto descriptors{ParseDescriptorString(
        "wpkh(xpub6ERApfZwUNrhLCkDtcHTcxd75RbzS1ed54G1LkBUHQVHQKqhMkhgbmJbZRkrgZw4koxb5JaHWkY4ALHY2grBGRjaDMzQLcgJvLJuZZvRcEL"
        "/0/*)",
        keys, error)};
    // This descriptor has a single path and stands for one descriptor; a failed parse ends the
    // benchmark with the parser's error text.
    if (descriptors.size() != 1) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Indexes 0 to 999 take the place of the descriptor's final wildcard, giving the 1000
    // addresses counted below.
    for (auto _ : state) benchmark::DoNotOptimize(DeriveAddressList(*descriptors[0], 0, 999, keys, [] {}));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(DeriveAddresses1000)->Unit(benchmark::kMillisecond);

} // namespace
