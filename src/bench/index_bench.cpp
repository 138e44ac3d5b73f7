#include <bench/bench_chain.h>
#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <crypto/common.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <kernel/caches.h>
#include <kernel/notifications_interface.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <pow.h>
#include <primitives/block.h>
#include <random/random.h>
#include <script/script.h>
#include <undo.h>
#include <util/scheduler.h>
#include <util/signalinterrupt.h>
#include <util/task_runner.h>
#include <validation.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr int FILTER_BLOCK_TXS{2'000};
constexpr int MATCH_QUERIES{1'000};
constexpr int CODED_ELEMENTS{10'000};
constexpr int TXINDEX_BLOCKS{1'000};

uint256 Random256(FastRandomContext& rng)
{
    uint256 value;
    for (int i{0}; i < 4; ++i) WriteLE64(value.data() + 8 * i, rng.NextUint64());
    return value;
}

CScript RandomScript(FastRandomContext& rng)
{
    std::vector<unsigned char> program(20);
    for (auto& b : program) b = static_cast<unsigned char>(rng.NextUint64());
    return CScript() << OP_0 << program;
}

/** A block of FILTER_BLOCK_TXS transactions, each with one input and two
 *  outputs, with the undo data of the inputs. */
struct FilterBlock {
    CBlock block;
    CBlockUndo undo;

    FilterBlock()
    {
        FastRandomContext rng{/*deterministic=*/true};
        for (int i{0}; i < FILTER_BLOCK_TXS; ++i) {
            CMutableTransaction tx;
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(Random256(rng)), 0});
            tx.vout.emplace_back(1000, RandomScript(rng));
            tx.vout.emplace_back(2000, RandomScript(rng));
            block.vtx.push_back(MakeTransactionRef(std::move(tx)));
            if (i > 0) undo.vtxundo.emplace_back().vprevout.emplace_back(CTxOut{3000, RandomScript(rng)}, 1, false);
        }
    }
};

void BuildBasicFilter2000Tx(benchmark::State& state)
{
    const FilterBlock data;
    for (auto _ : state) {
        const BlockFilter filter{BlockFilterType::Basic, data.block, data.undo};
        benchmark::DoNotOptimize(filter.GetEncodedFilter().data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * FILTER_BLOCK_TXS);
}

void MatchBasicFilter1000Scripts(benchmark::State& state)
{
    const FilterBlock data;
    const BlockFilter filter{BlockFilterType::Basic, data.block, data.undo};
    FastRandomContext rng{/*deterministic=*/true};
    GolombRiceFilter::ElementSet queries;
    while (queries.size() < MATCH_QUERIES) {
        const CScript script{RandomScript(rng)};
        queries.emplace(script.begin(), script.end());
    }
    for (auto _ : state) benchmark::DoNotOptimize(filter.GetFilter().MatchAnyElement(queries));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * MATCH_QUERIES);
}

GolombRiceFilter::ElementSet CodedElements()
{
    FastRandomContext rng{/*deterministic=*/true};
    GolombRiceFilter::ElementSet elements;
    while (elements.size() < CODED_ELEMENTS) {
        const uint256 value{Random256(rng)};
        elements.emplace(value.begin(), value.end());
    }
    return elements;
}

constexpr GolombRiceParams CODED_PARAMS{.sip_key0 = 1, .sip_key1 = 2, .rice_p = BASIC_RICE_P, .range_m = BASIC_RANGE_M};

void GolombRiceEncode10000(benchmark::State& state)
{
    const GolombRiceFilter::ElementSet elements{CodedElements()};
    for (auto _ : state) benchmark::DoNotOptimize(GolombRiceFilter(CODED_PARAMS, elements).GetEncoded().data());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CODED_ELEMENTS);
}

void GolombRiceDecode10000(benchmark::State& state)
{
    const GolombRiceFilter filter{CODED_PARAMS, CodedElements()};
    for (auto _ : state) benchmark::DoNotOptimize(GolombRiceFilter(CODED_PARAMS, filter.GetEncoded(), false).GetN());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CODED_ELEMENTS);
}

// The transaction index's sync thread from genesis to the tip of a
// 1,000-block chain; blocks per second in items_per_second.
void SyncTxIndex1000Blocks(benchmark::State& state)
{
    bench::BenchChain chain{"index", TXINDEX_BLOCKS};
    if (!chain.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        TxIndex index{interfaces::CreateChainInterface(chain.node), 1 << 20, false, /*wipe=*/true};
        if (!index.InitializeIndex() || !index.StartBackgroundSync()) {
            state.SkipWithError("index start failed");
            return;
        }
        while (!index.GetIndexSummary().synced) std::this_thread::sleep_for(std::chrono::microseconds{100});
        index.Stop();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * TXINDEX_BLOCKS);
}

} // namespace

BENCHMARK(BuildBasicFilter2000Tx)->Unit(benchmark::kMillisecond);
BENCHMARK(MatchBasicFilter1000Scripts)->Unit(benchmark::kMicrosecond);
BENCHMARK(GolombRiceEncode10000)->Unit(benchmark::kMillisecond);
BENCHMARK(GolombRiceDecode10000)->Unit(benchmark::kMillisecond);
BENCHMARK(SyncTxIndex1000Blocks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
