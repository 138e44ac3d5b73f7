#include <bench/bench_chain.h>
#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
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

/** A chain whose last block holds `spends` one-input transactions, each
 *  spending a P2WSH output of a fan-out transaction in the block before with
 *  a witness, beside a synced transaction index and spender index. */
struct LookupChain {
    explicit LookupChain(int spends, int blocks = 102) : chain{"lookup_" + std::to_string(spends), blocks}
    {
        if (!chain.ok) return;
        ChainstateManager& chainman{*chain.node.chainman};
        const std::vector<unsigned char> witness_script{OP_TRUE};
        uint256 program;
        SHA256Hasher().Write(witness_script.data(), witness_script.size()).Finalize(program.data());
        const CScript p2wsh{CScript() << OP_0 << std::vector<unsigned char>{program.begin(), program.end()}};

        CBlock first;
        {
            MutexLockScope lock{cs_main};
            const CBlockIndex* entry{chainman.ActiveChain()[1]};
            if (!chainman.m_blockman.ReadBlock(first, *entry)) return;
        }
        CMutableTransaction fan;
        fan.vin.emplace_back(COutPoint{first.vtx[0]->GetHash(), 0});
        const CAmount each{first.vtx[0]->vout[0].nValue / spends};
        for (int i{0}; i < spends; ++i) fan.vout.emplace_back(each, p2wsh);
        const CTransactionRef fan_tx{MakeTransactionRef(std::move(fan))};
        std::vector<CTransactionRef> txs;
        for (int i{0}; i < spends; ++i) {
            CMutableTransaction spend;
            spend.vin.emplace_back(COutPoint{fan_tx->GetHash(), static_cast<uint32_t>(i)});
            spend.vin[0].scriptWitness.stack.push_back(witness_script);
            spend.vout.emplace_back(each, CScript() << OP_TRUE);
            txs.push_back(MakeTransactionRef(std::move(spend)));
        }
        for (const auto& block_txs : {std::vector<CTransactionRef>{fan_tx}, txs}) {
            std::shared_ptr<CBlock> block;
            {
                MutexLockScope lock{cs_main};
                block = bench::BlockOn(*chainman.ActiveTip(), chainman, CScript() << OP_TRUE, block_txs);
            }
            if (!chainman.ProcessNewBlock(block, true, true, nullptr)) return;
            last = block;
        }
        fan_txid = fan_tx->GetHash();
        txindex = std::make_unique<TxIndex>(interfaces::CreateChainInterface(chain.node), 8 << 20, true, true);
        spenderindex =
            std::make_unique<TxoSpenderIndex>(interfaces::CreateChainInterface(chain.node), 8 << 20, true, true);
        for (BaseIndex* index : {static_cast<BaseIndex*>(txindex.get()), static_cast<BaseIndex*>(spenderindex.get())}) {
            if (!index->InitializeIndex() || !index->StartBackgroundSync()) return;
            while (!index->GetIndexSummary().synced) std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        ok = true;
    }
    ~LookupChain()
    {
        if (txindex) txindex->Stop();
        if (spenderindex) spenderindex->Stop();
    }

    bench::BenchChain chain;
    std::shared_ptr<CBlock> last;
    Txid fan_txid;
    std::unique_ptr<TxIndex> txindex;
    std::unique_ptr<TxoSpenderIndex> spenderindex;
    bool ok{false};
};

// -txindex look-ups of the spends of a block of range(0) spends, one after
// another through the block; look-ups per second in items_per_second. The
// index's catch-up has read each block whole once, as a node's first
// look-up in a block does.
void TxIndexFindTxInBlockOfSpends(benchmark::State& state)
{
    LookupChain data{static_cast<int>(state.range(0))};
    if (!data.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    size_t next{1};
    for (auto _ : state) {
        const auto found{data.txindex->FindTx(data.last->vtx[next]->GetHash())};
        if (!found || !*found) state.SkipWithError("not found");
        next = next + 1 < data.last->vtx.size() ? next + 1 : 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same for -txospenderindex look-ups of the outputs those spends spend.
void TxoSpenderIndexFindSpenderInBlockOfSpends(benchmark::State& state)
{
    LookupChain data{static_cast<int>(state.range(0))};
    if (!data.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    uint32_t next{0};
    const auto spends{static_cast<uint32_t>(state.range(0))};
    for (auto _ : state) {
        const auto found{data.spenderindex->FindSpender(COutPoint{data.fan_txid, next})};
        if (!found || !*found) state.SkipWithError("no spender");
        next = (next + 1) % spends;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A -txindex look-up whose entry names a block off the active chain, below a
// tip at height range(0): the block at the position is found without a walk
// of the chain.
void TxIndexFindTxOffTheActiveChain(benchmark::State& state)
{
    LookupChain data{2, static_cast<int>(state.range(0)) - 2};
    if (!data.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    ChainstateManager& chainman{*data.chain.node.chainman};
    // A block beside the one at height 2, stored and never connected.
    std::shared_ptr<CBlock> stale;
    {
        MutexLockScope lock{cs_main};
        stale = bench::BlockOn(*chainman.ActiveChain()[1], chainman, CScript() << OP_TRUE << OP_TRUE);
    }
    if (!chainman.ProcessNewBlock(stale, true, true, nullptr)) {
        state.SkipWithError("stale block refused");
        return;
    }
    FlatFilePos pos;
    {
        MutexLockScope lock{cs_main};
        pos = chainman.m_blockman.LookupBlockIndex(stale->GetHash())->GetBlockPos();
    }
    const Txid txid{stale->vtx[0]->GetHash()};
    data.txindex->WriteBlockPositions({{txid, TxFilePos{pos, 1}}});
    for (auto _ : state) benchmark::DoNotOptimize(data.txindex->FindTx(txid));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(BuildBasicFilter2000Tx)->Unit(benchmark::kMillisecond);
BENCHMARK(MatchBasicFilter1000Scripts)->Unit(benchmark::kMicrosecond);
BENCHMARK(GolombRiceEncode10000)->Unit(benchmark::kMillisecond);
BENCHMARK(GolombRiceDecode10000)->Unit(benchmark::kMillisecond);
BENCHMARK(SyncTxIndex1000Blocks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(TxIndexFindTxInBlockOfSpends)->Arg(15'000)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TxoSpenderIndexFindSpenderInBlockOfSpends)->Arg(15'000)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TxIndexFindTxOffTheActiveChain)->Arg(20'000)->Unit(benchmark::kMicrosecond)->UseRealTime();
