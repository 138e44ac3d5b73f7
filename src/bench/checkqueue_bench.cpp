/*
 * Times the script check queue on a batch of 1,000 signed inputs, with the checks rebuilt in each
 * iteration because the queue takes them by move.
 */
#include <checkqueue.h>

#include <crypto/sha256.h>
#include <script/scriptcheck.h>
#include <script/sigcache.h>
#include <test/util/p2wpkh_spend.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

constexpr unsigned int INPUTS{1000};

// Verifies a batch of P2WPKH inputs through the queue with the given total
// number of threads (the master included). Signatures are not stored, so
// every check really verifies.
void CheckQueueP2WPKH(benchmark::State& state)
{
    SelectSHA256Implementation();
    const int threads{static_cast<int>(state.range(0))};
    static const test::P2wpkhSpend spend{INPUTS};
    SignatureCache cache{DEFAULT_SIGNATURE_CACHE_BYTES};
    // The calling thread is counted among the threads, so one less is asked for as workers: an
    // argument of 4 asks for 3, and 1 asks for none.
    CCheckQueue<CScriptCheck> queue{128, ScriptCheckWorkerCount(threads - 1)};
    const script_verify_flags flags{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS};
    for (auto _ : state) {
        std::vector<CScriptCheck> checks;
        checks.reserve(INPUTS);
        for (uint32_t i = 0; i < INPUTS; ++i) checks.emplace_back(spend.spent[i], spend.tx, cache, i, flags, false, &spend.txdata);
        CheckQueueSession<CScriptCheck> session{queue};
        session.Add(std::move(checks));
        // Finish hands back a failure, so a true value here means that a check did not pass.
        if (session.Finish()) state.SkipWithError("verification failed");
    }
    state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * INPUTS, benchmark::Counter::kIsRate);
}

// hardware_concurrency may return 0 when the count is unknown, which the lower bound turns into 1.
// The upper bound adds the calling thread to the worker limit.
int AllHardwareThreads() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, MAX_SCRIPTCHECK_THREADS + 1); }

} // namespace

BENCHMARK(CheckQueueP2WPKH)->Arg(1)->Arg(4)->Arg(AllHardwareThreads())->UseRealTime()->Unit(benchmark::kMillisecond);
