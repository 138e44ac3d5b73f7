// Following the chain: a 2,000-transaction block with 10 wallet transactions
// connected to a wallet of 8,000 scripts, beside deserialising the block and
// hashing its txids (anchor: DeserializeAndHashBlock2000Tx); rescans of
// 2,000 regtest blocks, slow and with block filters, beside reading the
// blocks alone (anchor: ReadBlocks2000).

#include <bench/bench_chain.h>
#include <bench/key_context.h>
#include <bench/wallet_setup.h>
#include <crypto/common.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <random/random.h>
#include <streams.h>
#include <test/util/wallet_test_util.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using wallet::CWallet;

// The values below fix the shape of two setups. One block of 2,000 transactions is connected again
// and again to a wallet rewound to the tip before it, while a chain of 2,000 blocks is rescanned
// by a wallet that forgets its finds before each round. In both, the wallet's scripts are read out
// first and payments to them planted at known places, so the number of transactions found can be
// checked at the end.
constexpr int BLOCK_TXS{2'000};
constexpr int BLOCK_WALLET_TXS{10};
constexpr int WALLET_SCRIPTS{8'000};
constexpr int SCAN_BLOCKS{2'000};
// Every this many blocks of the scanned chain pays the wallet.
constexpr int SCAN_PAYMENT_PERIOD{100};
// Shared by all wallets here: the throwaway wallet that supplies the scripts of the scanned chain
// and the wallet that later rescans it derive the same keys.
constexpr unsigned char SEED{5};

fs::path WalletDir(const std::string& name)
{
    return fs::temp_directory_path() / ("quendal_bench_wallet_" + name + "_" + std::to_string(::getpid()));
}

std::shared_ptr<CWallet> MakeWallet(const fs::path& dir, interfaces::Chain* chain, int64_t lookahead)
{
    return bench::MakeBechWallet(dir, chain, lookahead, SEED);
}

// Returns copies taken under the wallet's lock, so the list stays usable after the wallet is
// destroyed, as ScanChain needs.
std::vector<CScript> WalletScripts(const CWallet& wallet)
{
    std::vector<CScript> scripts;
    MutexLockScope lock{wallet.cs_wallet};
    for (const auto& [script, owners] : wallet.m_script_owner_cache) scripts.push_back(script);
    return scripts;
}

//! Forgets every wallet transaction, so that the next round finds them anew.
void ForgetTransactions(CWallet& wallet)
{
    // The ids are copied out first because removal changes the map being walked. The lock is let
    // go before RemoveTxs is called.
    std::vector<Txid> txids;
    {
        MutexLockScope lock{wallet.cs_wallet};
        for (const auto& [txid, wtx] : wallet.mapWallet) txids.push_back(txid);
    }
    if (!txids.empty()) benchmark::DoNotOptimize(wallet.RemoveTxs(txids));
}

// Hash and height change together under the lock. Setting them back to the tip lets the same
// following block be connected once more.
void SetLastProcessed(CWallet& wallet, const CBlockIndex& block)
{
    MutexLockScope lock{wallet.cs_wallet};
    wallet.m_last_block_processed_hash = block.GetBlockHash();
    wallet.m_last_block_processed_height = block.nHeight;
}

//! BLOCK_TXS transactions after a coinbase-like first one, each spending
//! an unknown output into two outputs; BLOCK_WALLET_TXS of them, spread over
//! the block, pay one output to a wallet script.
CBlock PaymentBlock(const uint256& prev, const std::vector<CScript>& wallet_scripts)
{
    // A fixed seed gives the same sequence at each call, so runs work on equal data.
    FastRandomContext rng{/*deterministic=*/true};
    const auto random_script{[&] {
        std::vector<unsigned char> program(20);
        for (auto& b : program) b = static_cast<unsigned char>(rng.NextUint64());
        // OP_0 with a 20-byte program has the form of a P2WPKH output, so these look like ordinary
        // payments to strangers.
        return CScript() << OP_0 << program;
    }};
    CBlock block;
    block.hashPrevBlock = prev;
    for (int i{0}; i < BLOCK_TXS; ++i) {
        CMutableTransaction tx;
        uint256 spent;
        // Four 8-byte words fill the 32 bytes of the id.
        for (int w{0}; w < 4; ++w) WriteLE64(spent.data() + 8 * w, rng.NextUint64());
        // The first transaction gets the null outpoint that marks a coinbase. It counts among the
        // 2,000, as the loop starts at 0.
        tx.vin.emplace_back(i == 0 ? COutPoint{} : COutPoint{Txid::FromUint256(spent), 0});
        const int period{BLOCK_TXS / BLOCK_WALLET_TXS};
        // The period is 2,000 / 10 = 200 and the hit lies in its middle: 100, 300, up to 1,900,
        // ten in all. Index 0 is never one of them.
        const bool pays_wallet{i % period == period / 2};
        // With 8,000 scripts the remainder is i itself, so the payments reach scripts far apart;
        // with a single script it is 0 each time. The list must not be empty, or at() throws.
        tx.vout.emplace_back(1000, pays_wallet ? wallet_scripts.at(static_cast<size_t>(i) % wallet_scripts.size())
                                               : random_script());
        tx.vout.emplace_back(2000, random_script());
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return block;
}

void WalletBlockConnected(benchmark::State& state)
{
    bench::BenchChain chain{"wallet_connect", 1};
    const auto iface{interfaces::CreateChainInterface(chain.node)};
    const fs::path dir{WalletDir("connect")};
    // Passes 4,000 as the look-ahead; the check below then insists on at least 8,000 scripts over
    // all key managers.
    auto wallet{MakeWallet(dir, iface.get(), WALLET_SCRIPTS / 2)};
    const auto scripts{WalletScripts(*wallet)};
    if (!chain.ok || scripts.size() < static_cast<size_t>(WALLET_SCRIPTS)) {
        state.SkipWithError("setup failed");
        return;
    }
    const CBlockIndex& tip{chain.Tip()};
    const CBlock block{PaymentBlock(tip.GetBlockHash(), scripts)};
    const uint256 hash{block.GetHash()};
    interfaces::BlockInfo info{hash};
    // The info only points at the block and its previous hash, so both have to outlive each call
    // that receives it.
    info.prev_hash = &block.hashPrevBlock;
    info.height = tip.nHeight + 1;
    info.data = &block;
    info.chain_time_max = static_cast<unsigned>(NodeClock::Current());
    // Once beforehand: the payments to far-ahead scripts top the key pools
    // up, which is key derivation and not what is measured here.
    SetLastProcessed(*wallet, tip);
    wallet->blockConnected(kernel::ChainstateRole{}, info);
    for (auto _ : state) {
        state.PauseTiming();
        // Forgetting comes at the start of a round, not at its end, so the last round's finds are
        // still there for the check after the loop.
        ForgetTransactions(*wallet);
        SetLastProcessed(*wallet, tip);
        state.ResumeTiming();
        wallet->blockConnected(kernel::ChainstateRole{}, info);
    }
    // Each planted payment is a transaction of its own, so exactly 10 are expected.
    if (wallet->mapWallet.size() != static_cast<size_t>(BLOCK_WALLET_TXS)) state.SkipWithError("wallet missed payments");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BLOCK_TXS);
    // Closes the database before its directory is deleted, and ends the wallet while the chain
    // interface it was given still exists.
    wallet.reset();
    fs::remove_all(dir);
}

void DeserializeAndHashBlock2000Tx(benchmark::State& state)
{
    std::vector<CScript> scripts{CScript() << OP_TRUE};
    DataStream stream;
    // No chain is involved, so any previous hash will do. The block has the same number of
    // transactions and outputs as the one connected to the wallet.
    stream << TX_WITH_WITNESS(PaymentBlock(uint256::ONE, scripts));
    for (auto _ : state) {
        CBlock block;
        // Reads through a view and leaves the stream unconsumed, so each round parses the same
        // bytes.
        SpanReader reader{std::span<const std::byte>{stream}};
        reader >> TX_WITH_WITNESS(block);
        // The Merkle root is built from the txids of all transactions, so none of the hashing can
        // be left out.
        benchmark::DoNotOptimize(ComputeBlockMerkleRoot(block));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BLOCK_TXS);
}

//! A chain of SCAN_BLOCKS blocks, every SCAN_PAYMENT_PERIOD-th paying a
//! script of the SEED wallets.
struct ScanChain {
    // Member order matters: the scripts must be ready before the chain is built, as its callback
    // picks from them, and the interface needs the finished chain's node. Destruction runs the
    // other way round.
    std::vector<CScript> scripts{[] {
        const fs::path dir{WalletDir("scripts")};
        auto wallet{MakeWallet(dir, nullptr, 20)};
        auto scripts{WalletScripts(*wallet)};
        wallet.reset();
        fs::remove_all(dir);
        return scripts;
    }()};
    bench::BenchChain chain{"wallet_scan", SCAN_BLOCKS, [this](int height) {
                                // Heights 100, 200, up to 2,000 pay the wallet, 20 blocks in all.
                                // Height 100 takes script 1, height 200 script 2, wrapping round
                                // at the end of the list; the other blocks pay a bare OP_TRUE.
                                if (height % SCAN_PAYMENT_PERIOD != 0) return CScript() << OP_TRUE;
                                return scripts[static_cast<size_t>(height / SCAN_PAYMENT_PERIOD) % scripts.size()];
                            }};
    std::unique_ptr<interfaces::Chain> iface{interfaces::CreateChainInterface(chain.node)};
};

void WalletRescan2000(benchmark::State& state, bool filters)
{
    ScanChain setup;
    if (!setup.chain.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    if (filters) {
        auto make_chain{[&] { return interfaces::CreateChainInterface(setup.chain.node); }};
        // Creation only reports success, so the index is looked up afterwards; a null pointer
        // stands for failure of either step.
        BlockFilterIndex* index{CreateBlockFilterIndex(make_chain, BlockFilterType::Basic, 1 << 20, false, true)
                                    ? FindBlockFilterIndex(BlockFilterType::Basic)
                                    : nullptr};
        if (!index || !index->InitializeIndex() || !index->StartBackgroundSync()) {
            state.SkipWithError("filter index start failed");
            // The index is registered outside this function, so it has to be removed by hand on
            // this path too, before the chain it reads from goes away.
            DestroyAllBlockFilterIndexes();
            return;
        }
        while (!index->GetIndexSummary().synced) std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    const fs::path dir{WalletDir(filters ? "rescan_fast" : "rescan_slow")};
    auto wallet{MakeWallet(dir, setup.iface.get(), 20)};
    const CBlockIndex& tip{setup.chain.Tip()};
    // Places the wallet at the tip, while the scan is told to begin at genesis regardless.
    SetLastProcessed(*wallet, tip);
    const uint256 genesis{setup.iface->getBlockHash(0)};
    for (auto _ : state) {
        state.PauseTiming();
        ForgetTransactions(*wallet);
        state.ResumeTiming();
        // Each round makes its own reserver and reserves before scanning, since the scan takes it
        // as an argument.
        wallet::WalletRescanReserver reserver{*wallet};
        reserver.reserve();
        const auto result{wallet->ScanForWalletTransactions(genesis, 0, std::nullopt, reserver, true, false)};
        if (result.status != CWallet::ScanResult::SCAN_OK) state.SkipWithError("rescan failed");
    }
    // One transaction per paying block: 2,000 / 100 = 20. This holds for both variants, so a
    // filter that passed over a paying block would show up here.
    if (wallet->mapWallet.size() != static_cast<size_t>(tip.nHeight / SCAN_PAYMENT_PERIOD)) {
        state.SkipWithError("wallet missed payments");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * SCAN_BLOCKS);
    wallet.reset();
    fs::remove_all(dir);
    if (filters) DestroyAllBlockFilterIndexes();
}

void ReadBlocks2000(benchmark::State& state)
{
    ScanChain setup;
    if (!setup.chain.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    std::vector<const CBlockIndex*> entries;
    {
        // The block entries are gathered once under cs_main, so the timed loop neither takes that
        // lock nor looks up heights. Height 0 is included, as the rescan starts there as well.
        MutexLockScope lock{cs_main};
        const CChain& active{setup.chain.node.chainman->ActiveChain()};
        for (int h{0}; h <= active.Height(); ++h) entries.push_back(active[h]);
    }
    const auto& blockman{setup.chain.node.chainman->m_blockman};
    for (auto _ : state) {
        for (const CBlockIndex* entry : entries) {
            // A new block for each read, so none reuses the memory of the one before.
            CBlock block;
            if (!blockman.ReadBlock(block, *entry)) state.SkipWithError("read failed");
            benchmark::DoNotOptimize(block.vtx.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * SCAN_BLOCKS);
}

} // namespace

BENCHMARK(WalletBlockConnected)->Unit(benchmark::kMillisecond);
BENCHMARK(DeserializeAndHashBlock2000Tx)->Unit(benchmark::kMillisecond);
// The captured value becomes the filters argument, so one function gives two rows, "slow" and
// "filters", over chains built alike.
BENCHMARK_CAPTURE(WalletRescan2000, slow, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WalletRescan2000, filters, true)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBlocks2000)->Unit(benchmark::kMillisecond);
