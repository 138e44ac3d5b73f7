/*
 * Times the node's chain interface, coin lookup and block-tip signal, each beside the same work
 * done directly, so that the difference is the cost of the layer between. The chain and coin
 * benchmarks share one fixture, which the first of them to run builds; each checks its ok flag
 * before using it. They only look things up in it, so they can run in any order or alone. The two
 * signal benchmarks need no chain, just a default block index entry and a counter.
 */
#include <bench/chainstate_setup.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <interfaces/chain.h>
#include <kernel/caches.h>
#include <kernel/notifications_interface.h>
#include <node/chainstate.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <pow.h>
#include <random/random.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Counts genesis: the loop in AddHeaders starts at 1 and mines 9,999 headers on top of it.
constexpr int INDEX_BLOCKS{10'000};
constexpr int COINS{1'000};

/** A node context over a scratch regression-test chain whose block index
 *  holds 10,000 headers, and whose coins cache holds 1,000 coins; built once
 *  per process, removed at exit. */
struct ChainFixture {
    // The process id keeps two runs at the same time out of each other's directory.
    const fs::path dir{fs::temp_directory_path() / ("quendal_bench_chainiface_" + std::to_string(::getpid()))};
    // The parameters, notifications and interrupt are declared before the node so that they are
    // destroyed after it; the chain manager is set up with all three.
    const std::unique_ptr<const CChainParams> params{CChainParams::ForRegtest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    node::NodeContext node;
    std::unique_ptr<interfaces::Chain> chain;
    // Indexed by height, with genesis at 0.
    std::vector<uint256> hashes;
    std::vector<COutPoint> outpoints;
    bool ok{false};

    ChainFixture()
    {
        // On failure ok stays false and chain stays null, so a benchmark must test ok first.
        if (!bench::LoadScratchChain(node, *params, dir, notifications, interrupt)) return;
        ok = AddHeaders() && AddCoins();
        chain = interfaces::CreateChainInterface(node);
    }
    ~ChainFixture()
    {
        // The interface was created from the node, so it goes first. The chain manager must be
        // gone before its directory is deleted.
        chain.reset();
        node.chainman.reset();
        fs::remove_all(dir);
    }

    // Mines a chain of headers on genesis and hands it over in one call, parents first. If a
    // header is refused the result is false, and AddCoins is not run.
    bool AddHeaders()
    {
        std::vector<CBlockHeader> headers;
        CBlockHeader prev{params->GenesisBlock()};
        hashes.push_back(prev.GetHash());
        for (int i{1}; i < INDEX_BLOCKS; ++i) {
            CBlockHeader h;
            h.nVersion = 4;
            // Each header's time is 300 to 899 seconds after its parent's: i = 1 adds 419 and i =
            // 2 adds 538. Times therefore always rise, which keeps each one above the median of
            // its predecessors.
            h.hashPrevBlock = hashes.back();
            // Irregular times, so that the median really sorts.
            h.nTime = prev.nTime + 300 + (i * 7919) % 600;
            h.nBits = prev.nBits;
            while (!CheckHeaderProofOfWork(h, params->GetConsensus())) ++h.nNonce;
            // Taken only after the nonce search, since the nonce is part of what is hashed. The
            // next header links to this value.
            hashes.push_back(h.GetHash());
            headers.push_back(h);
            prev = h;
        }
        BlockValidationState state;
        return node.chainman->ProcessNewBlockHeaders(headers, true, state);
    }

    bool AddCoins()
    {
        // A deterministic generator gives the same transaction ids, and so the same map order, in
        // every run.
        FastRandomContext rng{/*deterministic=*/true};
        MutexLockScope lock{cs_main};
        CCoinsViewCache& cache{node.chainman->CurrentChainstate().CoinsTip()};
        for (int i{0}; i < COINS; ++i) {
            uint256 id;
            // Four 8-byte words fill the 32 bytes of the id, at offsets 0, 8, 16 and 24.
            for (int word{0}; word < 4; ++word) {
                const uint64_t bits{rng.NextUint64()};
                std::memcpy(id.data() + 8 * word, &bits, 8);
            }
            outpoints.emplace_back(Txid::FromUint256(id), static_cast<uint32_t>(i % 4));
            // The coins go into the cache and are not flushed here, so the lookups measure memory
            // rather than the database.
            cache.AddCoin(outpoints.back(), Coin{CTxOut{1000 + i, CScript() << OP_TRUE}, 1, false}, false);
        }
        return true;
    }
};

ChainFixture& Fixture()
{
    // Built on the first call and destroyed at process exit, so a run that selects only the signal
    // benchmarks never pays for the chain.
    static ChainFixture fixture;
    return fixture;
}

// The chain interface's findBlock for height, time and median time past,
// across the whole index.
void ChainFindBlockMtp(benchmark::State& state)
{
    ChainFixture& f{Fixture()};
    if (!f.ok) return state.SkipWithError("setup failed");
    size_t i{0};
    int height;
    int64_t time, mtp;
    for (auto _ : state) {
        // The call writes height, time and mtp through the references given to FoundBlock. Every
        // hash is in the index, so the result needs no check.
        f.chain->findBlock(f.hashes[i], interfaces::FoundBlock().height(height).time(time).mtpTime(mtp));
        benchmark::DoNotOptimize(mtp);
        // 7919 shares no factor with 10,000, so the walk 0, 7919, 5838 and so on visits every
        // block once before it repeats, in an order that jumps about the index.
        i = (i + 7919) % f.hashes.size();
    }
}

// The same three facts read directly from the index under cs_main.
void ChainFindBlockMtpDirect(benchmark::State& state)
{
    ChainFixture& f{Fixture()};
    if (!f.ok) return state.SkipWithError("setup failed");
    size_t i{0};
    for (auto _ : state) {
        // Taken anew in each round, so that the cost of locking is part of the figure.
        MutexLockScope lock{cs_main};
        // Not null, because each hash belongs to a header the fixture had accepted.
        const CBlockIndex* entry{f.node.chainman->m_blockman.LookupBlockIndex(f.hashes[i])};
        benchmark::DoNotOptimize(entry->nHeight);
        benchmark::DoNotOptimize(entry->GetBlockTime());
        benchmark::DoNotOptimize(entry->MedianTimePast());
        i = (i + 7919) % f.hashes.size();
    }
}

// 1,000 outpoints through node::LookupCoins.
void NodeLookupCoins(benchmark::State& state)
{
    ChainFixture& f{Fixture()};
    if (!f.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        std::map<COutPoint, Coin> coins;
        // Creates an empty Coin per outpoint for the lookup to fill. The map is rebuilt in each
        // round here and in the direct variant, so its cost weighs equally on both.
        for (const COutPoint& outpoint : f.outpoints) coins[outpoint];
        node::LookupCoins(f.node, coins);
        benchmark::DoNotOptimize(coins);
    }
    state.counters["outpoints"] = COINS;
}

// The same outpoints looked up in the coins cache directly.
void NodeLookupCoinsDirect(benchmark::State& state)
{
    ChainFixture& f{Fixture()};
    if (!f.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        std::map<COutPoint, Coin> coins;
        for (const COutPoint& outpoint : f.outpoints) coins[outpoint];
        MutexLockScope lock{cs_main};
        CCoinsViewCache& cache{f.node.chainman->CurrentChainstate().CoinsTip()};
        for (auto& [outpoint, coin] : coins) {
            // A coin that is not found would leave its map entry empty.
            if (auto found{cache.GetCoin(outpoint)}) coin = std::move(*found);
        }
        benchmark::DoNotOptimize(coins);
    }
    state.counters["outpoints"] = COINS;
}

// One NotifyBlockTip emission with 0, 1 and 8 subscribers.
void UiNotifyBlockTip(benchmark::State& state)
{
    CBlockIndex tip;
    // Scoped connections disconnect when the function returns, so each run starts without the
    // subscribers of the one before.
    std::vector<boost::signals2::scoped_connection> slots;
    int64_t seen{0};
    for (int64_t i{0}; i < state.range(0); ++i) {
        slots.emplace_back(NodeUiSignals::ConnectNotifyBlockTip(
            [&seen](SynchronizationState, const CBlockIndex& index, double) { seen += index.nHeight + 1; }));
    }
    for (auto _ : state) {
        NodeUiSignals::NotifyBlockTip(SynchronizationState::POST_INIT, tip, 0.5);
    }
    benchmark::DoNotOptimize(seen);
}

// The same callback called through a plain function object.
void UiNotifyBlockTipPlainCall(benchmark::State& state)
{
    CBlockIndex tip;
    int64_t seen{0};
    // The same body as the subscribers above, held in the signal's own callback type, so the
    // comparison leaves out only the signal's dispatch.
    const NodeUiSignals::BlockTipFn fn{
        [&seen](SynchronizationState, const CBlockIndex& index, double) { seen += index.nHeight + 1; }};
    for (auto _ : state) {
        fn(SynchronizationState::POST_INIT, tip, 0.5);
        // Makes the compiler treat seen as observed, so the additions cannot be merged across
        // rounds.
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(seen);
}

} // namespace

BENCHMARK(ChainFindBlockMtp);
BENCHMARK(ChainFindBlockMtpDirect);
BENCHMARK(NodeLookupCoins);
BENCHMARK(NodeLookupCoinsDirect);
BENCHMARK(UiNotifyBlockTip)->Arg(0)->Arg(1)->Arg(8);
BENCHMARK(UiNotifyBlockTipPlainCall);
