// Two blocks connected, each followed by another wallet's balance, while a
// wallet loads and scans 3,000 blocks, over a node whose events go through its
// queue as on a running node; beside the same two calls with no load under
// way (anchor: WalletBlockAndBalanceAlone). And the time from the end of a
// load's scan to its answer while blocks arrive at a steady rate, beside the
// same load on a quiet node, in one run (WalletLoadAnswerAfterScan).

#include <bench/bench_chain.h>
#include <bench/wallet_setup.h>
#include <interfaces/chain.h>
#include <test/util/wallet_test_util.h>
#include <util/translation.h>
#include <wallet/receive.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using wallet::CWallet;

constexpr int CHAIN_BLOCKS{3'000};
// Every this many blocks pays the wallets.
constexpr int PAYMENT_PERIOD{100};
constexpr unsigned char SEED{9};

fs::path WalletDir(const std::string& name)
{
    return fs::temp_directory_path() / ("quendal_bench_attach_" + name + "_" + std::to_string(::getpid()));
}

//! A wallet of the SEED scripts that takes every block as its own to scan.
std::shared_ptr<CWallet> MakeWallet(const fs::path& dir, interfaces::Chain* chain)
{
    auto wallet{bench::MakeBechWallet(dir, chain, 20, SEED)};
    wallet->m_birthtime = 0;
    return wallet;
}

//! The chain, and an attached wallet beside the one that loads.
struct AttachSetup {
    std::vector<CScript> scripts{[] {
        const fs::path dir{WalletDir("scripts")};
        auto wallet{MakeWallet(dir, nullptr)};
        std::vector<CScript> scripts;
        {
            MutexLockScope lock{wallet->cs_wallet};
            for (const auto& [script, owners] : wallet->m_script_owner_cache) scripts.push_back(script);
        }
        wallet.reset();
        fs::remove_all(dir);
        return scripts;
    }()};
    bench::BenchChain chain{"wallet_attach", CHAIN_BLOCKS,
                            [this](int height) {
                                if (height % PAYMENT_PERIOD != 0) return CScript() << OP_TRUE;
                                return scripts[static_cast<size_t>(height / PAYMENT_PERIOD) % scripts.size()];
                            },
                            /*queued_events=*/true};
    std::unique_ptr<interfaces::Chain> iface{interfaces::CreateChainInterface(chain.node)};
    const fs::path other_dir{WalletDir("other")};
    std::shared_ptr<CWallet> other;

    bool Start()
    {
        if (!chain.ok) return false;
        other = MakeWallet(other_dir, iface.get());
        bilingual_str error;
        return CWallet::AttachToChain(other, *iface, /*rescan_required=*/true, error);
    }

    ~AttachSetup()
    {
        if (other) other->DetachFromChain();
        other.reset();
        fs::remove_all(other_dir);
    }

    //! What `generatetoaddress 1` and then the other wallet's `getbalance`
    //! do, twice: the other wallet hears of the first block before the
    //! loading one (it subscribed first), of the second only after it.
    bool BlockAndBalance()
    {
        for (int i{0}; i < 2; ++i) {
            if (!chain.ConnectBlockOnTip()) return false;
            other->WaitUntilCaughtUpWithChain();
            MutexLockScope lock{other->cs_wallet};
            benchmark::DoNotOptimize(wallet::WalletBalance(*other).trusted);
        }
        return true;
    }
};

void WalletBlockAndBalanceDuringLoad(benchmark::State& state)
{
    AttachSetup setup;
    if (!setup.Start()) {
        state.SkipWithError("setup failed");
        return;
    }
    const fs::path dir{WalletDir("loading")};
    int64_t outlived{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto loading{MakeWallet(dir, setup.iface.get())};
        std::thread load{[&] {
            bilingual_str error;
            CWallet::AttachToChain(loading, *setup.iface, /*rescan_required=*/true, error);
        }};
        while (!loading->m_scan_running) std::this_thread::sleep_for(std::chrono::microseconds{100});
        state.ResumeTiming();
        const bool ok{setup.BlockAndBalance()};
        state.PauseTiming();
        // The calls count only when they ended while the load still ran.
        if (loading->m_scan_running) ++outlived;
        loading->m_abort_scan = true;
        load.join();
        loading->DetachFromChain();
        loading.reset();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("a block was refused");
            break;
        }
    }
    fs::remove_all(dir);
    state.counters["calls_within_load"] =
        benchmark::Counter(static_cast<double>(outlived) / static_cast<double>(std::max<int64_t>(1, state.iterations())));
}

void WalletBlockAndBalanceAlone(benchmark::State& state)
{
    AttachSetup setup;
    if (!setup.Start()) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        if (!setup.BlockAndBalance()) {
            state.SkipWithError("a block was refused");
            break;
        }
    }
}

//! A load's attach over setup's chain, with a block connected every period
//! from the start of its scan until it answers (none when period is zero):
//! the milliseconds from the end of the scan to the answer, and the blocks
//! connected meanwhile; nothing when the attach failed.
std::optional<std::pair<double, int>> TimeLoadAnswer(AttachSetup& setup, const fs::path& dir,
                                                     std::chrono::microseconds period)
{
    using Clock = std::chrono::steady_clock;
    auto loading{MakeWallet(dir, setup.iface.get())};
    std::atomic<Clock::rep> scan_end{0};
    const auto connection{loading->NotifyProgress.connect([&](const std::string&, int percent) {
        if (percent == 100) scan_end = Clock::now().time_since_epoch().count();
    })};
    std::atomic<bool> answered{false};
    std::atomic<int> blocks{0};
    bool attached{false};
    Clock::time_point answer;
    std::thread load{[&] {
        bilingual_str error;
        attached = CWallet::AttachToChain(loading, *setup.iface, /*rescan_required=*/true, error);
        answer = Clock::now();
        answered = true;
    }};
    while (!loading->m_scan_running && !answered) std::this_thread::sleep_for(std::chrono::microseconds{50});
    auto next{Clock::now()};
    while (period.count() > 0 && !answered) {
        if (!setup.chain.ConnectBlockOnTip()) break;
        ++blocks;
        next += period;
        std::this_thread::sleep_until(next);
    }
    load.join();
    connection.disconnect();
    const int during{blocks};
    if (attached) loading->WaitUntilCaughtUpWithChain();
    loading->DetachFromChain();
    loading.reset();
    fs::remove_all(dir);
    if (!attached || scan_end == 0) return std::nullopt;
    const Clock::time_point end{Clock::duration{scan_end.load()}};
    return std::pair{std::chrono::duration<double, std::milli>(answer - end).count(), during};
}

void WalletLoadAnswerAfterScan(benchmark::State& state)
{
    AttachSetup setup;
    if (!setup.Start()) {
        state.SkipWithError("setup failed");
        return;
    }
    const fs::path dir{WalletDir("answer")};
    double quiet_ms{0};
    double busy_ms{0};
    int blocks{0};
    for (auto _ : state) {
        const auto quiet{TimeLoadAnswer(setup, dir, std::chrono::microseconds{0})};
        // A block every 2 ms: faster than a node of the main network gets
        // them while it syncs.
        const auto busy{TimeLoadAnswer(setup, dir, std::chrono::microseconds{2000})};
        if (!quiet || !busy) {
            state.SkipWithError("a load failed");
            break;
        }
        quiet_ms += quiet->first;
        busy_ms += busy->first;
        blocks += busy->second;
    }
    const double runs{static_cast<double>(std::max<int64_t>(1, state.iterations()))};
    state.counters["quiet_ms"] = quiet_ms / runs;
    state.counters["arriving_ms"] = busy_ms / runs;
    state.counters["blocks_during_load"] = blocks / runs;
}

} // namespace

BENCHMARK(WalletLoadAnswerAfterScan)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletBlockAndBalanceDuringLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletBlockAndBalanceAlone)->Unit(benchmark::kMillisecond);
