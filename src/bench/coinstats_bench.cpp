/*
 * Times the statistics over the coin set with two kinds of hash, a serialized one and MuHash. Both
 * runs read a prefix of one list of made-up coins, built on first use ahead of the timed loop and
 * handed over through a cursor, so no database is involved.
 */
#include <coins.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <kernel/coinstats.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/coins_test_util.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t COIN_COUNT{200'000};
// MuHash costs a 3072-bit multiplication per coin; fewer coins keep the run short.
constexpr uint32_t MUHASH_COIN_COUNT{20'000};

using Entry = std::pair<COutPoint, Coin>;

const std::vector<Entry>& Coins()
{
    static const std::vector<Entry> coins{[] {
        std::vector<Entry> out;
        out.reserve(COIN_COUNT);
        for (uint32_t i = 0; i < COIN_COUNT; ++i) {
            uint256 id;
            const uint32_t tx{i / 2};
            // The transaction number goes in big-endian at the end of the id, so the list is in
            // ascending byte order of the ids. Coins 600 and 601 share transaction 300 (0x012c):
            // byte 30 is 0x01, byte 31 is 0x2c, and the output indexes are 0 and 1.
            for (int b = 0; b < 4; ++b) id.data()[31 - b] = static_cast<uint8_t>(tx >> (8 * b));
            std::vector<uint8_t> script(22, static_cast<uint8_t>(i));
            script[0] = 0x00;
            script[1] = 0x14;
            out.emplace_back(COutPoint{Txid::FromUint256(id), i % 2},
                             Coin{CTxOut{static_cast<CAmount>(i) * 1000 + 1, CScript{std::span{script}}}, i / 2000 + 1,
                                  false});
        }
        return out;
    }()};
    return coins;
}

template <typename Hash>
void UtxoStats(benchmark::State& state, uint32_t count)
{
    // The count must not exceed COIN_COUNT, since the span does no bounds check of its own.
    const std::span<const Entry> coins{Coins().data(), count};
    CCoinsView view;
    for (auto _ : state) {
        kernel::CCoinsStats stats;
        // The base view holds no coins; they come from the cursor, which is made anew for each
        // pass.
        benchmark::DoNotOptimize(kernel::ComputeUTXOStats(&view, stats, Hash{}, {}, std::make_unique<ListCoinsCursor>(coins)));
        benchmark::DoNotOptimize(stats.utxo_hash);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void UtxoStatsSerializedHash(benchmark::State& state) { UtxoStats<HashWriter>(state, COIN_COUNT); }
void UtxoStatsMuHash(benchmark::State& state) { UtxoStats<MuHash3072>(state, MUHASH_COIN_COUNT); }

} // namespace

// Coins per second (items_per_second); a million coins take 10^6 / that rate.
BENCHMARK(UtxoStatsSerializedHash)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(UtxoStatsMuHash)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
