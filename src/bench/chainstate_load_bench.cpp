#include <bench/chainstate_setup.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/caches.h>
#include <kernel/notifications_interface.h>
#include <node/chainstate.h>
#include <pow.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr int INDEX_BLOCKS{10'000};
constexpr size_t HEADERS{2'000};
//! The easiest target a compact form gives without exceeding 256 bits: nearly every hash meets it.
constexpr uint32_t EASIEST_BITS{0x2100ffff};

/** A scratch data directory, removed again with the object. */
struct BenchDir {
    const fs::path path;
    explicit BenchDir(const std::string& name)
        : path{fs::temp_directory_path() / ("quendal_bench_" + name + "_" + std::to_string(::getpid()))}
    {
        fs::remove_all(path);
        fs::create_directories(path / "blocks");
    }
    ~BenchDir() { fs::remove_all(path); }
};


bool Load(ChainstateManager& chainman)
{
    const kernel::CacheSizes sizes{.block_tree_db = 2 << 20, .coins_db = 8 << 20, .coins = 64 << 20};
    return node::LoadChainstate(chainman, sizes, {}).first == node::ChainstateLoadStatus::Success;
}

/** An empty block on tip, solved on the regression-test network. */
std::shared_ptr<CBlock> EmptyBlockOn(const CBlockIndex& tip, const ChainstateManager& chainman)
{
    const int height{tip.nHeight + 1};
    CMutableTransaction coinbase;
    // The height push needs a second push to reach the smallest coinbase script size.
    coinbase.vin.emplace_back(COutPoint{}, CScript() << height << std::vector<uint8_t>{0x51, 0x51});
    coinbase.vout.emplace_back(BlockSubsidyAtHeight(height, chainman.GetConsensus()), CScript() << OP_TRUE);
    auto block{std::make_shared<CBlock>()};
    block->nVersion = 4;
    block->hashPrevBlock = tip.GetBlockHash();
    block->nTime = tip.nTimestamp + 600;
    block->nBits = tip.nBits;
    block->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    BuildCoinbaseWitnessCommitment(*block, &tip, chainman);
    block->hashMerkleRoot = ComputeBlockMerkleRoot(*block);
    while (!CheckHeaderProofOfWork(*block, chainman.GetConsensus())) ++block->nNonce;
    return block;
}

// Start-up over a data directory whose index holds 10,000 stored and
// connected blocks: the manager is created, the block index loaded, the
// coins opened and the tip loaded, as node start-up does before it verifies.
void LoadBlockIndex10000(benchmark::State& state)
{
    const BenchDir dir{"load_index"};
    const auto params{CChainParams::ForRegtest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    {
        auto chainman{bench::MakeScratchManager(*params, dir.path, notifications, interrupt)};
        BlockValidationState result;
        if (!Load(*chainman) || !chainman->GetActiveChainstate().ActivateBestChain(result)) {
            state.SkipWithError("setup failed");
            return;
        }
        for (int i = 0; i < INDEX_BLOCKS - 1; ++i) {
            const auto block{EmptyBlockOn(*chainman->ActiveTip(), *chainman)};
            if (!chainman->ProcessNewBlock(block, true, true, nullptr)) {
                state.SkipWithError("setup failed");
                return;
            }
        }
        MutexLockScope lock{cs_main};
        chainman->GetActiveChainstate().ForceFlushStateToDisk();
    }
    for (auto _ : state) {
        auto chainman{bench::MakeScratchManager(*params, dir.path, notifications, interrupt)};
        if (!Load(*chainman) || chainman->ActiveHeight() != INDEX_BLOCKS - 1) state.SkipWithError("load failed");
        state.PauseTiming();
        chainman.reset();
        state.ResumeTiming();
    }
    state.counters["entries"] = INDEX_BLOCKS;
}

/** The main network's rules with the easiest limit and a genesis block at
 *  it, ASERT and the rtt rule from height 1, and yespower from height 1
 *  or never; so that headers under them can be made here. */
class EasedMainParams : public CChainParams
{
public:
    explicit EasedMainParams(bool yespower) : CChainParams{*CChainParams::ForMain()}
    {
        consensus.powLimit = uint256{"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
        consensus.powAllowMinDifficulty = false;
        consensus.asertActivationHeight = 1;
        consensus.rttActivationHeight = 1;
        consensus.yespowerActivationHeight = yespower ? 1 : Consensus::NEVER_ACTIVE_HEIGHT;
        consensus.yespowerAnchorBits = EASIEST_BITS;
        consensus.pinnedBlockHashes.clear();
        const uint32_t start{static_cast<uint32_t>(NodeClock::Current() - 600 * (HEADERS + 10))};
        genesis = CreateGenesisBlock(start, 0, EASIEST_BITS, 1, 50 * COIN);
        while (!CheckHashAgainstTarget(genesis.GetHash(), genesis.nBits, consensus)) ++genesis.nNonce;
        consensus.hashGenesisBlock = genesis.GetHash();
    }
};

/** HEADERS headers on the genesis block, each with the target the rules
 *  require and meeting it by the proof of work of its height. The proofs are
 *  checked on all threads, since a yespower hash takes milliseconds. */
std::vector<CBlockHeader> MineHeaders(const CChainParams& params)
{
    const Consensus::Params& consensus{params.GetConsensus()};
    std::vector<CBlockHeader> headers(HEADERS);
    std::vector<std::unique_ptr<CBlockIndex>> entries;
    std::vector<uint256> hashes(HEADERS + 1);
    hashes[0] = params.GenesisBlock().GetHash();
    entries.push_back(std::make_unique<CBlockIndex>(params.GenesisBlock()));
    entries[0]->phashBlock = &hashes[0];

    size_t from{0};
    while (from < HEADERS) {
        // Chain the headers from `from` on, assuming their nonces pass.
        entries.resize(from + 1);
        for (size_t i = from; i < HEADERS; ++i) {
            CBlockHeader& h{headers[i]};
            h.nVersion = 4;
            h.hashPrevBlock = hashes[i];
            h.nTime = entries[i]->nTimestamp + 600;
            if (i > from) h.nNonce = 0;
            h.nBits = NextWorkRequired(entries[i].get(), &h, consensus);
            hashes[i + 1] = h.GetHash();
            auto entry{std::make_unique<CBlockIndex>(h)};
            entry->phashBlock = &hashes[i + 1];
            entry->pprev = entries[i].get();
            entry->nHeight = static_cast<int>(i + 1);
            entry->LinkSkip();
            entries.push_back(std::move(entry));
        }
        std::atomic<size_t> next{from};
        std::atomic<size_t> first_bad{HEADERS};
        std::vector<std::thread> workers;
        const unsigned threads{std::clamp(std::thread::hardware_concurrency(), 1u, 8u)};
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (size_t i = next++; i < HEADERS; i = next++) {
                    if (!CheckHeaderProofOfWorkAtHeight(headers[i], static_cast<int>(i + 1), consensus)) {
                        size_t bad{first_bad};
                        while (i < bad && !first_bad.compare_exchange_weak(bad, i)) {}
                    }
                }
            });
        }
        for (auto& w : workers) w.join();
        from = first_bad;
        if (from < HEADERS) ++headers[from].nNonce;
    }
    return headers;
}

// One headers message of 2,000 headers accepted into the block index of a
// freshly loaded node: each checked for its target, its proof of work, its
// time and version, then entered into the index.
void AcceptHeaders2000(benchmark::State& state, bool yespower)
{
    const EasedMainParams params{yespower};
    const std::vector<CBlockHeader> headers{MineHeaders(params)};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir{std::make_unique<BenchDir>(yespower ? "headers_yespower" : "headers_sha256")};
        auto chainman{bench::MakeScratchManager(params, dir->path, notifications, interrupt)};
        if (!Load(*chainman)) state.SkipWithError("load failed");
        state.ResumeTiming();
        BlockValidationState result;
        if (!chainman->ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, result)) {
            state.SkipWithError(result.Describe().c_str());
        }
        state.PauseTiming();
        chainman.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * HEADERS));
}

void AcceptHeaders2000Sha256(benchmark::State& state) { AcceptHeaders2000(state, false); }
void AcceptHeaders2000Yespower(benchmark::State& state) { AcceptHeaders2000(state, true); }

} // namespace

BENCHMARK(LoadBlockIndex10000)->Unit(benchmark::kMillisecond);
BENCHMARK(AcceptHeaders2000Sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(AcceptHeaders2000Yespower)->Unit(benchmark::kMillisecond)->Iterations(1);
