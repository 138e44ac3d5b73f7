/*
 * Measures a CTxMemPool being filled, trimmed and listed in mining order. The fill and trim
 * benchmarks use unrelated transactions from IndependentTransactions, which Fill commits to the
 * pool in one change set per call. The ordering benchmarks use MixedClusterPool, whose related
 * transactions and repeated fees give the sort more to decide. The pool's cs lock is taken before
 * a change set is opened and is held until after the commit. Entries are staged directly with
 * made-up fees, and the outputs spent by the independent transactions and cluster roots are not
 * created here.
 */
#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <txmempool.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

//! count independent one-input, one-output transactions, each with its own fee.
std::vector<CTransactionRef> IndependentTransactions(uint32_t count, uint32_t first = 0)
{
    // A caller that builds several batches for one pool must move first on by count each time, or
    // the batches would contain the same transactions.
    std::vector<CTransactionRef> txs;
    for (uint32_t i = first; i < first + count; ++i) {
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back();
        uint256 id;
        // Spreads i over four bytes, lowest first, so that different values give different
        // outpoints: 258 becomes 2, 1, 0, 0. No two transactions of a batch then spend the same
        // output.
        id.data()[0] = static_cast<uint8_t>(i);
        id.data()[1] = static_cast<uint8_t>(i >> 8);
        id.data()[2] = static_cast<uint8_t>(i >> 16);
        id.data()[3] = static_cast<uint8_t>(i >> 24);
        id.data()[31] = 0xbb;
        tx.vin[0].prevout = COutPoint{Txid::FromUint256(id), 0};
        tx.vout.emplace_back(10000, CScript{} << OP_0 << std::vector<uint8_t>(20, 7));
        txs.push_back(MakeTransactionRef(std::move(tx)));
    }
    return txs;
}

void Fill(CTxMemPool& pool, const std::vector<CTransactionRef>& txs)
{
    // Declared before the change set, so it is released only after the change set has been
    // destroyed.
    MutexLockScope lock{pool.cs};
    auto changeset{pool.OpenChangeSet()};
    for (size_t i = 0; i < txs.size(); ++i) {
        // Fees run from 100 to 10,099 in scattered order: 100, 8,019, 5,938 for the first three.
        // As 7919 and 10000 share no factor, a fee recurs only after 10,000 positions; a batch of
        // 20,000 holds each fee twice.
        changeset->StageEntry(txs[i], 100 + static_cast<CAmount>((i * 7919) % 10000), 1, 1, 0, false, 0, LockPoints{});
    }
    changeset->Commit();
}

//! Evicts half of a full pool of range(0) transactions, chunk by chunk.
void MempoolTrimHalfBench(benchmark::State& state)
{
    const auto txs{IndependentTransactions(static_cast<uint32_t>(state.range(0)))};
    for (auto _ : state) {
        state.PauseTiming();
        bilingual_str error;
        auto pool{std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error)};
        Fill(*pool, txs);
        // The target is half of the memory in use, not half of the transaction count.
        const int64_t half{static_cast<int64_t>(pool->DynamicMemoryUsage() / 2)};
        state.ResumeTiming();
        // Declared after the pool, so the mutex is unlocked before the pool that owns it is
        // destroyed at the end of the iteration.
        MutexLockScope lock{pool->cs};
        pool->TrimToSize(half);
        benchmark::DoNotOptimize(pool->size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) / 2);
}

//! A pool filled to its default 300 MB limit is trimmed to half of it.
void MempoolTrimFull300MB(benchmark::State& state)
{
    constexpr int64_t FULL{300'000'000};
    constexpr uint32_t BATCH{20'000};
    int64_t evicted{0};
    for (auto _ : state) {
        state.PauseTiming();
        bilingual_str error;
        auto pool{std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error)};
        uint32_t next{0};
        // Usage is checked between batches, so the pool can end up above the limit by part of a
        // batch.
        while (static_cast<int64_t>(pool->DynamicMemoryUsage()) < FULL) {
            auto txs{IndependentTransactions(BATCH, next)};
            Fill(*pool, txs);
            // The first batch uses numbers 0 to 19,999, the next 20,000 to 39,999, which keeps
            // their outpoints apart.
            next += BATCH;
        }
        const size_t before{pool->size()};
        state.ResumeTiming();
        {
            // The inner scope releases the lock before pool.reset() below destroys the mutex.
            MutexLockScope lock{pool->cs};
            pool->TrimToSize(FULL / 2);
        }
        state.PauseTiming();
        // Counts what was really evicted, since the number that must go depends on memory use.
        evicted += static_cast<int64_t>(before - pool->size());
        state.counters["pool_txs"] = static_cast<double>(before);
        // Destroyed while the timer is paused, to keep the teardown out of the result.
        pool.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(evicted);
}

//! Stages and commits range(0) independent transactions in one change set.
void MempoolAddBench(benchmark::State& state)
{
    // Built once for all iterations. The timed part covers constructing the pool, filling it and
    // destroying it.
    const auto txs{IndependentTransactions(static_cast<uint32_t>(state.range(0)))};
    for (auto _ : state) {
        bilingual_str error;
        CTxMemPool pool{kernel::MemPoolOptions{}, error};
        Fill(pool, txs);
        benchmark::DoNotOptimize(pool.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/** A pool of about count transactions in clusters of mixed shapes: single
 *  transactions, parent and child, chains of five and a parent with three
 *  children. Fees come from a few values, so that many chunks of different
 *  clusters share a fee rate and are ordered by their tie-breaks. */
std::unique_ptr<CTxMemPool> MixedClusterPool(uint32_t count)
{
    bilingual_str error;
    auto pool{std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error)};
    MutexLockScope lock{pool->cs};
    auto changeset{pool->OpenChangeSet()};
    const auto spend{[](const COutPoint& prevout, uint32_t outputs) {
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(prevout);
        for (uint32_t n = 0; n < outputs; ++n) tx.vout.emplace_back(1000, CScript{} << OP_0 << std::vector<uint8_t>(20, 7));
        return MakeTransactionRef(std::move(tx));
    }};
    uint32_t staged{0};
    // The count is tested between clusters, so a cluster is never cut short and the pool may
    // exceed count by up to four. Four consecutive clusters hold 1 + 2 + 5 + 4 = 12 transactions;
    // a count of 5,000 is met exactly, by 416 such rounds and clusters of 1, 2 and 5.
    for (uint32_t cluster = 0; staged < count; ++cluster) {
        uint256 id;
        for (int b = 0; b < 4; ++b) id.data()[b] = static_cast<uint8_t>(cluster >> (8 * b));
        id.data()[31] = 0xcc;
        const uint32_t shape{cluster % 4};
        const uint32_t size{shape == 0 ? 1u : shape == 1 ? 2u : shape == 2 ? 5u : 4u};
        CTransactionRef root{spend(COutPoint{Txid::FromUint256(id), 0}, shape == 3 ? 3 : 1)};
        std::vector<CTransactionRef> members{root};
        for (uint32_t k = 1; k < size; ++k) {
            // In shape 3 child k spends output k - 1 of the root, so the three children are
            // siblings. In the other shapes each member spends output 0 of the one before, which
            // forms a chain. The reference into members is used before push_back can reallocate
            // the vector.
            const CTransactionRef& parent{shape == 3 ? root : members.back()};
            members.push_back(spend(COutPoint{parent->GetHash(), shape == 3 ? k - 1 : 0}, 1));
        }
        for (const CTransactionRef& tx : members) {
            // Fees repeat in the order 1,000, 4,000, 3,000, 2,000 across cluster borders. Members
            // are staged parents first.
            changeset->StageEntry(tx, 1000 * (1 + (staged * 7) % 4), 1, 1, 0, false, 0, LockPoints{});
            ++staged;
        }
    }
    changeset->Commit();
    // Only the pointer moves to the caller; the pool stays where it is, so the lock above still
    // unlocks a live mutex.
    return pool;
}

//! Lists a pool of range(0) transactions in mixed clusters in mining order.
void MempoolMiningOrderListing(benchmark::State& state)
{
    const auto pool{MixedClusterPool(static_cast<uint32_t>(state.range(0)))};
    // Held across the whole loop, so taking the lock is not part of the timing.
    MutexLockScope lock{pool->cs};
    for (auto _ : state) benchmark::DoNotOptimize(pool->EntriesInMiningOrder());
    state.SetItemsProcessed(state.iterations() * pool->size());
}

//! Orders 1000 of a mixed pool's transactions, named by wtxid, as an
//! inventory trickle does.
void MempoolInventoryOrder(benchmark::State& state)
{
    const auto pool{MixedClusterPool(static_cast<uint32_t>(state.range(0)))};
    MutexLockScope lock{pool->cs};
    std::vector<Wtxid> wtxids;
    const auto& list{pool->WtxidList()};
    // Steps evenly through the list: 5,000 entries give a step of 5 and positions 0, 5, up to
    // 4,995. The minimum of 1 keeps the loop moving when the list has fewer than 1,000 entries.
    for (size_t i = 0; i < list.size() && wtxids.size() < 1000; i += std::max<size_t>(1, list.size() / 1000)) {
        wtxids.push_back(list[i].first);
    }
    for (auto _ : state) {
        // Rebuilt in each iteration because the sort reorders it; the lookups by wtxid are thus
        // timed together with the sort.
        std::vector<const CTxMemPoolEntry*> entries;
        entries.reserve(wtxids.size());
        for (const Wtxid& wtxid : wtxids) entries.push_back(pool->FindByWtxid(wtxid));
        pool->SortInMiningOrder(entries);
        benchmark::DoNotOptimize(entries);
    }
    state.SetItemsProcessed(state.iterations() * wtxids.size());
}

} // namespace

BENCHMARK(MempoolMiningOrderListing)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(MempoolInventoryOrder)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(MempoolTrimHalfBench)->Arg(2000)->Unit(benchmark::kMillisecond);
// A single iteration, so that the long untimed fill is not repeated.
BENCHMARK(MempoolTrimFull300MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolAddBench)->Arg(2000)->Unit(benchmark::kMillisecond);
