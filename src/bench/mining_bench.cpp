/*
 * Times getblocktemplate as a caller of the RPC table sees it, once with a template rebuilt for
 * each call and once with a cached one. TemplateFixture assembles a node in dependency order:
 * chainstate, pool, mining interface, then the commands, and finally makes a trial call whose
 * outcome is kept in ok. Both benchmarks check ok before they time anything. They steer the cache
 * through the mock clock and the pool's update counter, and set the process-wide clock back to 0
 * when done.
 */
#include <bench/chainstate_setup.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <coins.h>
#include <consensus/validation.h>
#include <interfaces/mining.h>
#include <kernel/caches.h>
#include <kernel/mempool_options.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <primitives/transaction.h>
#include <rpc/mining.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t POOL_TRANSACTIONS{5'000};

/** A regtest node context at its genesis block with a pool of 5,000
 *  independent transactions and the mining commands; removed at exit. */
struct TemplateFixture {
    const fs::path dir{fs::temp_directory_path() / ("quendal_bench_gbt_" + std::to_string(::getpid()))};
    const std::unique_ptr<const CChainParams> params{CChainParams::ForRegtest({})};
    util::SignalInterrupt interrupt;
    // Declared before node, whose notifications are constructed with it, so it outlives them.
    std::function<bool()> shutdown_request{[] { return true; }};
    node::Warnings warnings;
    node::NodeContext node;
    CRPCTable table;
    // Stays false if the constructor returns early or the trial call fails, and the benchmarks
    // then skip with an error.
    bool ok{false};

    TemplateFixture()
    {
        SelectChainParams(ChainKind::REGTEST);
        // Warmup is state of the whole process, while a fixture is built for each benchmark run,
        // so it is ended only if still on.
        if (InWarmup()) EndWarmup();
        fs::remove_all(dir);
        fs::create_directories(dir / "blocks");
        node.notifications = std::make_unique<node::KernelNotifications>(shutdown_request, node.exit_code, warnings);
        node.chainman = bench::MakeScratchManager(*params, dir, *node.notifications, interrupt);
        // The shifts give 2 MiB, 8 MiB and 64 MiB.
        const kernel::CacheSizes sizes{.block_tree_db = 2 << 20, .coins_db = 8 << 20, .coins = 64 << 20};
        BlockValidationState state;
        // The chain is activated only if loading succeeded. On failure the constructor returns
        // with the pool and mining interface still null, which the resets in the destructor
        // accept.
        if (node::LoadChainstate(*node.chainman, sizes, {}).first != node::ChainstateLoadStatus::Success ||
            !node.chainman->GetActiveChainstate().ActivateBestChain(state)) {
            return;
        }
        {
            MutexLockScope lock{cs_main};
            (void)node.notifications->blockTip(SynchronizationState::POST_INIT, *node.chainman->ActiveTip(), 1.0);
        }
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        // Needs the loaded coins cache as well as the new pool, so it comes after both.
        FillPool();
        node.mining_interface = interfaces::MakeMining(node, /*wait_loaded=*/false);
        AppendMiningRPCCommands(table);
        try {
            // A trial call: an answer without transactions also leaves ok false, so an empty
            // template is not measured by mistake. RPC errors arrive as thrown UniValue objects
            // and are printed below.
            ok = Template().at_key("transactions").element_count() > 0;
        } catch (const UniValue& e) {
            std::fprintf(stderr, "getblocktemplate: %s\n", e.serialize().c_str());
        }
    }
    ~TemplateFixture()
    {
        // Taken down in the reverse order of construction, with the directory removed last. The
        // notifications stay alive until node itself is destroyed.
        node.mining_interface.reset();
        node.mempool.reset();
        node.chainman.reset();
        fs::remove_all(dir);
    }

    void FillPool()
    {
        // Takes cs_main for the coins cache first and the pool's lock second; both are held until
        // the change set is committed.
        MutexLockScope main_lock{cs_main};
        CCoinsViewCache& coins{node.chainman->GetActiveChainstate().CoinsTip()};
        MutexLockScope lock{node.mempool->cs};
        auto changeset{node.mempool->OpenChangeSet()};
        for (uint32_t i = 0; i < POOL_TRANSACTIONS; ++i) {
            CMutableTransaction tx;
            tx.version = 2;
            uint256 id;
            // Two bytes are enough to tell 5,000 transactions apart; a pool of more than 65,536
            // would repeat outpoints.
            id.data()[0] = static_cast<uint8_t>(i);
            id.data()[1] = static_cast<uint8_t>(i >> 8);
            id.data()[31] = 0xcc;
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(id), 0});
            // A coin for each, spendable by the empty input script.
            coins.AddCoin(tx.vin[0].prevout, Coin{CTxOut{20'000, CScript() << OP_TRUE}, 1, false}, false);
            tx.vout.emplace_back(10'000, CScript{} << OP_0 << std::vector<uint8_t>(20, 7));
            // Fees lie between 1,000 and 10,999 and do not repeat among the 5,000: the first three
            // are 1,000, 8,919 and 6,838.
            changeset->StageEntry(MakeTransactionRef(std::move(tx)), 1'000 + static_cast<CAmount>((i * 7919) % 10'000),
                                  1, 1, 0, false, 0, LockPoints{});
        }
        changeset->Commit();
    }

    // Sends a full request through the table, so the timings include dispatch and the building of
    // the JSON result. Errors are thrown to the caller.
    UniValue Template()
    {
        JSONRPCRequest request;
        request.method = "getblocktemplate";
        (void)request.params.parse_json(R"([{"rules":["segwit"]}])");
        request.context = &node;
        return table.Dispatch(request);
    }
};

// A template built anew on every call: the pool counter moves and the clock
// passes the five-second mark each time.
void GetBlockTemplateFresh(benchmark::State& state)
{
    TemplateFixture fixture;
    if (!fixture.ok) return state.SkipWithError("no template with pool transactions");
    int64_t now{1'900'000'000};
    for (auto _ : state) {
        state.PauseTiming();
        fixture.node.mempool->BumpUpdateCounter(1);
        // Six seconds is just past the five-second mark, so the first timed call runs at
        // 1,900,000,006 and the next at 1,900,000,012.
        now += 6;
        SetMockTimeSeconds(now);
        state.ResumeTiming();
        benchmark::DoNotOptimize(fixture.Template());
    }
    // Keeps the mocked time from reaching benchmarks that run later in the same process.
    SetMockTimeSeconds(0);
}

// The cached template, framed again on every call.
void GetBlockTemplateCached(benchmark::State& state)
{
    TemplateFixture fixture;
    if (!fixture.ok) return state.SkipWithError("no template with pool transactions");
    // The clock stands still and the pool is left alone from here on, so the untimed call below
    // prepares the template that the timed calls reuse.
    SetMockTimeSeconds(1'900'000'000);
    (void)fixture.Template();
    for (auto _ : state) benchmark::DoNotOptimize(fixture.Template());
    SetMockTimeSeconds(0);
}

} // namespace

BENCHMARK(GetBlockTemplateFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(GetBlockTemplateCached)->Unit(benchmark::kMillisecond);
