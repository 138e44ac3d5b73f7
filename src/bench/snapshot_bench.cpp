/*
 * Measures how fast a node that knows only headers takes in a snapshot of a million coins. A
 * source chain is mined, filled with extra coins and dumped once, and the hash and counts of that
 * dump become the snapshot entry in the target's chain parameters. Each round then sets up a new
 * target node with the timer paused, feeds it the genesis block and the headers, and times the
 * activation alone. Both sides share the source's notifications and interrupt objects.
 */
#include <bench/chainstate_setup.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <node/utxo_snapshot.h>
#include <primitives/block.h>
#include <rpc/blockchain_internal.h>
#include <streams.h>
#include <test/util/mining.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int BASE_HEIGHT{10};
constexpr uint64_t COINS{1'000'000};

/** The regression-test network with one snapshot entry: the one the source
 *  chain below dumps. */
class SnapshotParams : public CChainParams
{
public:
    // Copies the base parameters and replaces their whole list of snapshot entries, leaving the
    // given one as the only snapshot known.
    SnapshotParams(const CChainParams& base, const AssumeutxoEntry& entry) : CChainParams{base}
    {
        assumeutxoEntries = {entry};
    }
};

/** A chain of BASE_HEIGHT blocks whose coins database holds a million more
 *  coins, dumped to a snapshot file; the headers a target node needs. */
struct SnapshotSource {
    // The process id keeps benchmarks running at the same time out of each other's files. This
    // member must stay ahead of file, whose initializer uses it.
    const fs::path dir{fs::temp_directory_path() / ("quendal_bench_snapshot_" + std::to_string(::getpid()))};
    const std::unique_ptr<const CChainParams> params{CChainParams::ForRegtest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::vector<CBlockHeader> headers;
    fs::path file{dir / "utxo.dat"};
    AssumeutxoEntry entry{};
    // Stays false when the constructor returns early, which is how the benchmark learns that the
    // chain was not built.
    bool ok{false};

    SnapshotSource()
    {
        fs::remove_all(dir);
        fs::create_directories(dir / "source" / "blocks");
        // Local to the constructor, so the source node is gone before any target is loaded; only
        // the dump, the headers and the entry are kept.
        auto chainman{bench::MakeScratchManager(*params, dir / "source", notifications, interrupt)};
        Chainstate& chainstate{chainman->InitializeChainstate(nullptr)};
        {
            MutexLockScope lock{cs_main};
            chainstate.InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/false);
            chainstate.InitCoinsCache(512 << 20);
        }
        if (!chainman->ProcessNewBlock(std::make_shared<CBlock>(params->GenesisBlock()), true, true, nullptr)) return;
        uint256 prev{params->GenesisBlock().GetHash()};
        for (int height = 1; height <= BASE_HEIGHT; ++height) {
            const CAmount subsidy{BlockSubsidyAtHeight(height, params->GetConsensus())};
            // Block times rise by one second per height, so each is later than the median of those
            // before it, as consensus requires.
            auto block{std::make_shared<CBlock>(test::MakeBlock(
                prev, params->GenesisBlock().nTime + height, {MakeTransactionRef(test::MakeCoinbase(height, subsidy))},
                false))};
            // Solving changes the header, so it comes before the block is submitted and before its
            // hash is taken as the next block's parent.
            test::SolveHeader(*block, params->GetConsensus());
            if (!chainman->ProcessNewBlock(block, true, true, nullptr)) return;
            // Only the header part of the block is stored. Genesis is not in the list, as each
            // target processes that block itself.
            headers.push_back(*block);
            prev = block->GetHash();
        }
        {
            MutexLockScope lock{cs_main};
            // An accepted block need not have become the tip, so the height is checked before the
            // dump relies on it.
            if (chainstate.m_chain.Height() != BASE_HEIGHT) return;
            const CScript script{CScript() << OP_0 << std::vector<uint8_t>(20, 0x42)};
            for (uint64_t i = 0; i < COINS; ++i) {
                uint256 id;
                // The counter fills the first eight bytes, lowest first, so every id is different:
                // coin 258 starts 02 01. The last byte is the same for all.
                for (int b = 0; b < 8; ++b) id.data()[b] = static_cast<uint8_t>(i >> (8 * b));
                id.data()[31] = 0x5a;
                // These coins go straight into the cache, and no block creates them. Output
                // indexes cycle through 0, 1 and 2, and amounts run from 1000 to 5999.
                chainstate.CoinsTip().AddCoin(COutPoint{Txid::FromUint256(id), static_cast<uint32_t>(i % 3)},
                                              Coin{CTxOut{1000 + static_cast<CAmount>(i % 5000), script}, 1, false},
                                              false);
            }
            // The lock taken above is held through preparation and writing, so the coins cannot
            // change between the computed hash and the dump.
            const UTXOSnapshotPreparation prepared{PrepareUTXOSnapshot(chainstate, {})};
            const fs::path temp{file.string() + ".incomplete"};
            WriteUTXOSnapshot(chainstate, *prepared.cursor, prepared.stats, *prepared.base,
                              AutoFile{std::fopen(temp.c_str(), "wb")}, file, temp, {});
            // The final name appears only once the dump has been written under the temporary one.
            fs::rename(temp, file);
            // The expected hash comes from the dump's own statistics, so it covers the added coins
            // as well as the ten coinbases.
            entry = AssumeutxoEntry{.height = BASE_HEIGHT,
                                    .hash_serialized = prepared.stats.utxo_hash,
                                    .m_chain_tx_count = prepared.base->m_chain_tx_count,
                                    .blockhash = prepared.base->GetBlockHash()};
        }
        ok = true;
    }

    // The source is a static object, so this runs at process exit and also removes target
    // directories left by a round that failed.
    ~SnapshotSource() { fs::remove_all(dir); }
};

// Activates the snapshot in a fresh node that knows the headers only: reading,
// checking and storing a million coins, then hashing them against the entry.
void LoadSnapshot1M(benchmark::State& state)
{
    static SnapshotSource source;
    if (!source.ok) {
        state.SkipWithError("the snapshot source chain could not be built");
        return;
    }
    const SnapshotParams params{*source.params, source.entry};
    int run{0};
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target_dir{source.dir / ("target" + std::to_string(run++))};
        fs::create_directories(target_dir / "blocks");
        auto chainman{bench::MakeScratchManager(params, target_dir, source.notifications, source.interrupt)};
        Chainstate& chainstate{chainman->InitializeChainstate(nullptr)};
        {
            MutexLockScope lock{cs_main};
            chainstate.InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/false);
            chainstate.InitCoinsCache(512 << 20);
        }
        BlockValidationState block_state;
        // The snapshot's base block must be known as a header before activation, so the headers go
        // in first; the blocks after genesis are never given to the target.
        if (!chainman->ProcessNewBlock(std::make_shared<CBlock>(params.GenesisBlock()), true, true, nullptr) ||
            !chainman->ProcessNewBlockHeaders(source.headers, true, block_state)) {
            state.SkipWithError("the target node did not take the headers");
            return;
        }
        AutoFile file{std::fopen(source.file.c_str(), "rb")};
        node::SnapshotMetadata metadata{params.MessageStart()};
        // Reading the metadata leaves the file at the start of the coins, where activation goes
        // on.
        file >> metadata;
        state.ResumeTiming();
        const auto activated{chainman->ActivateSnapshot(file, metadata, /*in_memory=*/false)};
        state.PauseTiming();
        if (!activated) {
            const std::string error{util::ResultErrorText(activated).source_text};
            state.SkipWithError(error.c_str());
            return;
        }
        // The manager has databases open in the target directory, so it is destroyed before the
        // directory is removed.
        chainman.reset();
        fs::remove_all(target_dir);
        // The timer has to be running again here, because the next round begins by pausing it.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(COINS));
}

} // namespace

BENCHMARK(LoadSnapshot1M)->Iterations(1)->Unit(benchmark::kMillisecond);
