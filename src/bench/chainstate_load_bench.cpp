/*
 * Times loading a stored chain at start-up and accepting a batch of headers into a fresh index.
 * Both create real chainstate managers over scratch directories, and only one manager may have a
 * directory open at a time. Set-up and teardown are therefore ordered around the manager's
 * lifetime and, within the loops, mostly kept out of the timing.
 */
#include <bench/bench_chain.h>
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

#include <bench/headers_setup.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using bench::BenchDir;
using bench::EasedMainParams;
using bench::HEADERS;
using bench::Load;
using bench::MakeManager;
using bench::MineHeaders;

// Counts the genesis block, so 9,999 blocks are mined and the tip ends at height 9,999.
constexpr int INDEX_BLOCKS{10'000};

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
        // This manager lives only in the inner block: it has to be gone before the timed loop
        // opens the same directory.
        auto chainman{bench::MakeScratchManager(*params, dir.path, notifications, interrupt)};
        BlockValidationState result;
        // Activation connects the genesis block, which gives the mining loop below a tip to build
        // on.
        if (!Load(*chainman) || !chainman->GetActiveChainstate().ActivateBestChain(result)) {
            state.SkipWithError("setup failed");
            return;
        }
        for (int i = 0; i < INDEX_BLOCKS - 1; ++i) {
            const auto block{bench::BlockOn(*chainman->ActiveTip(), *chainman)};
            if (!chainman->ProcessNewBlock(block, true, true, nullptr)) {
                state.SkipWithError("setup failed");
                return;
            }
        }
        MutexLockScope lock{cs_main};
        // Writes the chain state out before the manager goes, since the timed loads can see only
        // what is on disk.
        if (!chainman->GetActiveChainstate().ForceFlushStateToDisk()) {
            state.SkipWithError("flush failed");
            return;
        }
    }
    for (auto _ : state) {
        auto chainman{bench::MakeScratchManager(*params, dir.path, notifications, interrupt)};
        // The height check catches a load that succeeds but stops short of the full chain.
        if (!Load(*chainman) || chainman->ActiveHeight() != INDEX_BLOCKS - 1) state.SkipWithError("load failed");
        state.PauseTiming();
        // Left to the end of the loop body, the destructor would run on the clock. The reset also
        // frees the directory for the next round.
        chainman.reset();
        state.ResumeTiming();
    }
    state.counters["entries"] = INDEX_BLOCKS;
}

// One headers message of 2,000 headers accepted into the block index of a
// freshly loaded node: each checked for its target, its proof of work, its
// time and version, then entered into the index.
void AcceptHeaders2000(benchmark::State& state, bool yespower)
{
    const EasedMainParams params{yespower};
    // Mined once, ahead of the loop, so the search for valid headers is not measured.
    const std::vector<CBlockHeader> headers{MineHeaders(params)};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    for (auto _ : state) {
        state.PauseTiming();
        // Every round needs an empty index: headers accepted in an earlier round would already be
        // known, and the checks would not be measured again.
        auto dir{std::make_unique<BenchDir>(yespower ? "headers_yespower" : "headers_sha256")};
        auto chainman{bench::MakeScratchManager(params, dir->path, notifications, interrupt)};
        if (!Load(*chainman)) state.SkipWithError("load failed");
        state.ResumeTiming();
        BlockValidationState result;
        if (!chainman->ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, result)) {
            state.SkipWithError(result.Describe().c_str());
        }
        state.PauseTiming();
        // The manager goes before the directory that holds its open files.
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
// A fixed count of one replaces the library's own choice, so this figure is a single batch and not
// an average over rounds.
BENCHMARK(AcceptHeaders2000Yespower)->Unit(benchmark::kMillisecond)->Iterations(1);
