#include <bench/chainstate_setup.h>
#include <chainparams.h>
#include <kernel/notifications_interface.h>
#include <primitives/block.h>
#include <rpc/mining.h>
#include <test/util/mining.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

CChainParams::RegTestOptions Options(bool yespower)
{
    CChainParams::RegTestOptions options;
    if (yespower) options.yespowerHeight = 1;
    return options;
}

/** A regtest chain state at genesis, the next block in the double-SHA-256 era
 *  or, with yespower from height 1, in the yespower era. */
struct GrindSetup {
    const fs::path dir;
    const std::unique_ptr<const CChainParams> params;
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    bool ok{false};

    explicit GrindSetup(bool yespower)
        : dir{fs::temp_directory_path() /
              ("quendal_bench_grind_" + std::to_string(::getpid()) + (yespower ? "_yespower" : "_sha256d"))},
          params{CChainParams::ForRegtest(Options(yespower))}
    {
        fs::remove_all(dir);
        fs::create_directories(dir / "blocks");
        chainman = bench::MakeScratchManager(*params, dir, notifications, interrupt);
        Chainstate& chainstate{chainman->InitializeChainstate(nullptr)};
        {
            MutexLockScope lock{cs_main};
            chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.InitCoinsCache(8 << 20);
        }
        ok = chainman->ProcessNewBlock(std::make_shared<CBlock>(params->GenesisBlock()), true, true, nullptr);
        MutexLockScope lock{cs_main};
        ok = ok && chainman->ActiveChain().Height() == 0;
    }
    ~GrindSetup()
    {
        chainman.reset();
        fs::remove_all(dir);
    }

    /** Block 1 with a target no attempt of the run meets, so that every
     *  attempt of the budget is spent. */
    CBlock Unsolvable() const
    {
        const CBlock& genesis{params->GenesisBlock()};
        CBlock block{test::MakeBlock(genesis.GetHash(), genesis.nTime + 1,
                                     {MakeTransactionRef(test::MakeCoinbase(1, 50 * COIN))}, false)};
        block.nBits = 0x1b00ffff;
        return block;
    }
};

// The mining commands' nonce loop: attempts per second, the counterpart of
// the bare hash benchmarks in the same run.
void GrindBlockLoop(benchmark::State& state, bool yespower, uint64_t tries)
{
    GrindSetup setup{yespower};
    if (!setup.ok) {
        state.SkipWithError("the genesis block did not connect");
        return;
    }
    uint32_t first_nonce{0};
    for (auto _ : state) {
        uint64_t left{tries};
        std::shared_ptr<const CBlock> out;
        // Fresh nonces each time: the yespower check caches headers it has seen.
        CBlock block{setup.Unsolvable()};
        block.nNonce = first_nonce;
        first_nonce += static_cast<uint32_t>(tries);
        benchmark::DoNotOptimize(GrindBlock(*setup.chainman, std::move(block), left, out, false));
        if (out || left != 0) state.SkipWithError("the unsolvable target was met");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tries));
}

void GrindBlockSha256d(benchmark::State& state) { GrindBlockLoop(state, false, 4096); }
void GrindBlockYespower(benchmark::State& state) { GrindBlockLoop(state, true, 16); }

} // namespace

BENCHMARK(GrindBlockSha256d)->Unit(benchmark::kMicrosecond);
BENCHMARK(GrindBlockYespower)->Unit(benchmark::kMillisecond);
