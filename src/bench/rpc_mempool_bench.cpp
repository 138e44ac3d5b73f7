/*
 * Times turning mempool contents into JSON, once as a listing of the whole pool and once for a
 * single entry. Both use FilledPool, which stages parent and child pairs in one change set and
 * commits them together, outside the timed loops.
 */
#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <rpc/mempool.h>
#include <txmempool.h>
#include <univalue/univalue.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

//! A pool of count transactions: pairs of a parent and its child, so that
//! entries have relatives and shared chunks.
std::unique_ptr<CTxMemPool> FilledPool(uint32_t count)
{
    bilingual_str error;
    auto pool{std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error)};
    MutexLockScope lock{pool->cs};
    auto changeset{pool->OpenChangeSet()};
    // Each turn adds two transactions, so 10,000 makes 5,000 pairs. An odd count is rounded down.
    for (uint32_t i = 0; i < count / 2; ++i) {
        CMutableTransaction parent;
        parent.version = 2;
        uint256 id;
        // Three index bytes keep the spent outpoints distinct for up to 2^24 pairs.
        id.data()[0] = static_cast<uint8_t>(i);
        id.data()[1] = static_cast<uint8_t>(i >> 8);
        id.data()[2] = static_cast<uint8_t>(i >> 16);
        id.data()[31] = 0xbb;
        parent.vin.emplace_back(COutPoint{Txid::FromUint256(id), 0});
        parent.vout.emplace_back(10000, CScript{} << OP_0 << std::vector<uint8_t>(20, 7));
        // The parent has to be finished first, as the child spends it by its hash.
        const CTransactionRef parent_ref{MakeTransactionRef(std::move(parent))};
        CMutableTransaction child;
        child.version = 2;
        child.vin.emplace_back(COutPoint{parent_ref->GetHash(), 0});
        child.vout.emplace_back(9000, CScript{} << OP_0 << std::vector<uint8_t>(20, 7));
        // The two multipliers make the better payer vary. Pair 1 has fees of 8,019 and 4,829, so
        // the parent stands by itself; pair 2 has 5,938 and 9,558, so the child lifts its parent
        // into a shared chunk.
        changeset->StageEntry(parent_ref, 100 + (i * 7919) % 10000, 1, 1, 0, false, 0, LockPoints{});
        changeset->StageEntry(MakeTransactionRef(std::move(child)), 100 + (i * 104729) % 10000, 1, 1, 0, false, 0,
                              LockPoints{});
    }
    changeset->Commit();
    return pool;
}

//! getrawmempool true: one entry object per pool transaction, in mining order.
void MempoolListingVerbose(benchmark::State& state)
{
    const auto pool{FilledPool(static_cast<uint32_t>(state.range(0)))};
    for (auto _ : state) benchmark::DoNotOptimize(MempoolListingToJSON(*pool, /*verbose=*/true, /*with_sequence=*/false));
    // Counts entries rather than listings, so the rate can be compared between pool sizes.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

//! One entry object, of a child with its parent in the pool.
void MempoolEntryToJSONBench(benchmark::State& state)
{
    const auto pool{FilledPool(1000)};
    MutexLockScope lock{pool->cs};
    // Parents come before their children in mining order and every parent here has a child, so the
    // last entry must be a child. The lock is held throughout because the reference points into
    // the pool.
    const CTxMemPoolEntry& entry{*pool->EntriesInMiningOrder().back()};
    for (auto _ : state) {
        UniValue obj{UniValue::VOBJ};
        MempoolEntryToJSON(*pool, obj, entry);
        benchmark::DoNotOptimize(obj);
    }
}

} // namespace

BENCHMARK(MempoolListingVerbose)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolEntryToJSONBench)->Name("MempoolEntryToJSON")->Unit(benchmark::kMicrosecond);
