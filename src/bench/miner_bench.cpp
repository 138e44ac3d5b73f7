/*
 * Compares building a complete block template with running the pool's block builder alone. Both
 * benchmarks draw on one TemplateSetup, which Setup constructs on first use and keeps until the
 * program exits, so they work on the same 50,000 transactions and its cost stays outside the timed
 * loops. The setup brings up the chainstate first, then stages the pool in a single change set.
 * The second benchmark repeats the selection loop by hand: start the builder, include or skip each
 * chunk, then stop it.
 */
#include <bench/chainstate_setup.h>
#include <chainparams.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <node/miner.h>
#include <primitives/transaction.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr uint32_t POOL_SIZE{50'000};

/** A regtest chain at genesis over a scratch directory with an in-memory
 *  coins database, and a pool of 50,000 transactions: singles, and
 *  parent-child pairs whose child lifts a cheap parent. */
struct TemplateSetup {
    // The process id keeps benchmark programs that run at the same time out of each other's
    // directory.
    const fs::path dir{fs::temp_directory_path() / ("quendal_bench_miner_" + std::to_string(::getpid()))};
    const std::unique_ptr<const CChainParams> params{CChainParams::ForRegtest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    // Declared after the parameters, notifications and interrupt it is made from, so that it is
    // destroyed before them.
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<CTxMemPool> pool;

    TemplateSetup()
    {
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(dir);
        fs::create_directories(dir / "blocks");
        chainman = bench::MakeScratchManager(*params, dir, notifications, interrupt);
        Chainstate& chainstate{chainman->InitializeChainstate(nullptr)};
        {
            // The scope ends before ProcessNewBlock, which is called without cs_main held here.
            MutexLockScope lock{cs_main};
            chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.InitCoinsCache(8 << 20);
        }
        chainman->ProcessNewBlock(std::make_shared<CBlock>(params->GenesisBlock()), true, true, nullptr);

        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        MutexLockScope lock{pool->cs};
        auto changeset{pool->OpenChangeSet()};
        CTransactionRef parent;
        for (uint32_t i = 0; i < POOL_SIZE; ++i) {
            CMutableTransaction tx;
            tx.version = 2;
            // Of each four transactions the second spends output 0 of the first, and the other two
            // stand alone. That makes 12,500 pairs and 25,000 singles. Since i = 0 is no child,
            // parent is set before it is first read.
            const bool child{i % 4 == 1};
            uint256 id;
            id.data()[0] = static_cast<uint8_t>(i);
            id.data()[1] = static_cast<uint8_t>(i >> 8);
            id.data()[2] = static_cast<uint8_t>(i >> 16);
            id.data()[31] = 0xbb;
            tx.vin.emplace_back(child ? COutPoint{parent->GetHash(), 0} : COutPoint{Txid::FromUint256(id), 0}, CScript{});
            tx.vout.emplace_back(10000, CScript{} << OP_0 << std::vector<uint8_t>(20, 7));
            auto ref{MakeTransactionRef(std::move(tx))};
            // A child pays 20,000 and the others between 100 and 10,099. For example, transaction
            // 4 pays 1,776 and its child 5 pays 20,000, so the pair together offers far more than
            // the parent alone.
            const CAmount fee{child ? 20'000 : 100 + static_cast<CAmount>((i * 7919) % 10000)};
            changeset->StageEntry(ref, fee, 1, 1, 0, false, 4, LockPoints{});
            parent = ref;
        }
        changeset->LinkStagedEntries();
        changeset->Commit();
    }

    ~TemplateSetup()
    {
        // The pool and the chainstate manager go first, so the directory is removed only after its
        // users are gone.
        pool.reset();
        chainman.reset();
        fs::remove_all(dir);
    }
};

TemplateSetup& Setup()
{
    static TemplateSetup setup;
    return setup;
}

// A whole template: chunk selection, coinbase and commitment; the validity
// test is off because the pool's inputs are made up.
void BlockTemplateFromPool50k(benchmark::State& state)
{
    TemplateSetup& setup{Setup()};
    node::AssemblerOptions options;
    options.check_validity = false;
    options.coinbase_extra_zero_push = true;
    size_t txs{0};
    for (auto _ : state) {
        auto block_template{
            node::BlockAssembler{setup.chainman->GetActiveChainstate(), setup.pool.get(), options}.CreateNewBlock()};
        // Overwritten in each iteration; the counter reports the last template, coinbase included.
        txs = block_template->block.vtx.size();
        benchmark::DoNotOptimize(block_template);
    }
    state.counters["block_txs"] = static_cast<double>(txs);
}

// The graph's block builder alone over the same pool, with the same fit rule.
void GraphBlockBuilderPool50k(benchmark::State& state)
{
    TemplateSetup& setup{Setup()};
    CTxMemPool& pool{*setup.pool};
    std::vector<const CTxMemPoolEntry*> entries;
    for (auto _ : state) {
        MutexLockScope lock{pool.cs};
        pool.StartBlockBuilder();
        // Starts at 8,000 instead of 0, so the chunks together can add at most 3,991,999 before
        // the limit.
        int64_t weight{8000};
        int failures{0};
        // An empty entries vector ends the loop, so it must be cleared before each further chunk
        // is fetched.
        for (FeeFraction chunk{pool.NextBuilderChunk(entries)}; !entries.empty();
             entries.clear(), chunk = pool.NextBuilderChunk(entries)) {
            // The comparison is strict: a chunk that would bring the total to exactly 4,000,000 is
            // skipped.
            if (weight + chunk.size < 4'000'000) {
                pool.IncludeBuilderChunk();
                weight += chunk.size;
                failures = 0;
            } else {
                pool.SkipBuilderChunk();
                // Gives up early only after more than 1,000 skips in a row and with the weight
                // above 3,996,000. An included chunk resets the run of skips.
                if (++failures > 1000 && weight + 4000 > 4'000'000) break;
            }
        }
        pool.StopBlockBuilder();
        benchmark::DoNotOptimize(weight);
    }
}

} // namespace

BENCHMARK(BlockTemplateFromPool50k)->Unit(benchmark::kMillisecond);
BENCHMARK(GraphBlockBuilderPool50k)->Unit(benchmark::kMillisecond);
