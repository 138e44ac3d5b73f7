/*
 * Times the fee estimator in two situations: taking in a full block, and answering a query once it
 * has history. Both feed it synthetic transactions from Arrival, first as mempool arrivals through
 * processTransaction and then as confirmed ones through processBlock, with heights that only rise.
 */
#include <kernel/mempool_entry.h>
#include <policy/fees.h>
#include <primitives/transaction.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Names a path that nothing here creates, so the estimator finds no saved history to load.
fs::path NoFile() { return fs::temp_directory_path() / ("quendal_bench_no_fees_" + std::to_string(::getpid())); }

NewMempoolTransactionInfo Arrival(uint32_t n, CAmount fee, uint32_t height)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = n;
    // n sets both the lock time and the spent output index, so different n give different
    // transaction ids.
    tx.vin.emplace_back(COutPoint{Txid{}, n}, CScript{});
    tx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    NewMempoolTransactionInfo info;
    info.m_tx = MakeTransactionRef(std::move(tx));
    info.m_base_fee = fee;
    info.m_virtual_size = 200;
    info.m_arrival_height = height;
    info.m_chain_current = true;
    info.m_no_pool_parents = true;
    return info;
}

// One block confirming 3,000 tracked transactions that arrived one block earlier.
void FeeEstimatorProcessBlock3000(benchmark::State& state)
{
    CBlockPolicyEstimator estimator{NoFile(), false};
    unsigned int height{1};
    uint32_t next{0};
    // An empty block comes first, so that the estimator has already seen height 1 when
    // transactions arrive at that height.
    estimator.processBlock({}, height);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<RemovedMempoolTransactionInfo> block;
        for (int i = 0; i < 3000; ++i) {
            // Fees run from 200 to 2,160 in 50 steps; at 200 vbytes that is 1 to 10.8 satoshis per
            // vbyte, with 60 transactions at each rate.
            const auto info{Arrival(next++, 200 + (i % 50) * 40, height)};
            estimator.processTransaction(info);
            block.push_back({info.m_tx, info.m_base_fee, info.m_virtual_size, info.m_arrival_height});
        }
        state.ResumeTiming();
        // Raises the height before the call, so the block lies one above the arrivals it confirms.
        estimator.processBlock(block, ++height);
    }
    state.SetItemsProcessed(state.iterations() * 3000);
}

// A smart query after 300 blocks of history at several fee rates.
void FeeEstimatorSmartQuery(benchmark::State& state)
{
    CBlockPolicyEstimator estimator{NoFile(), false};
    std::vector<RemovedMempoolTransactionInfo> pending;
    uint32_t next{0};
    for (unsigned int height = 1; height <= 300; ++height) {
        // Confirms what the previous height left pending; at height 1 the list is still empty.
        estimator.processBlock(pending, height);
        pending.clear();
        for (int i = 0; i < 40; ++i) {
            const auto info{Arrival(next++, 200 + (i % 8) * 300, height)};
            estimator.processTransaction(info);
            // Rates 3 to 7 confirm in the next block, 25 of every 40 transactions. The three
            // cheapest, with fees of 200, 500 and 800, never do, which gives the estimator
            // failures to weigh.
            if (i % 8 > 2) pending.push_back({info.m_tx, info.m_base_fee, info.m_virtual_size, info.m_arrival_height});
        }
    }
    FeeEstimateDetail detail;
    for (auto _ : state) {
        benchmark::DoNotOptimize(estimator.QuerySmartFee(static_cast<int>(state.range(0)), &detail, false));
    }
}

} // namespace

BENCHMARK(FeeEstimatorProcessBlock3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(FeeEstimatorSmartQuery)->Arg(6)->Arg(144)->Unit(benchmark::kMicrosecond);
