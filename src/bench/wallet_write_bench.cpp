// What a wallet writes while it scans and hands out addresses, each beside
// the essential work: a first scan of 100 paying blocks by a new wallet
// (slow and with block filters) beside reading and checking the blocks (or
// matching their filters) plus storing the same records with one durable
// commit per block; the same scan again, nothing new, beside the reading or
// matching alone; 200 new addresses from one and from 8 threads beside a
// public derivation and one durable commit each.

#include <bench/bench_chain.h>
#include <bench/key_context.h>
#include <bench/wallet_setup.h>
#include <blockfilter.h>
#include <consensus/validation.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <test/util/wallet_test_util.h>
#include <validation.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using wallet::CWallet;

constexpr int PAYING_BLOCKS{100};
constexpr int ADDRESSES{200};
constexpr unsigned char SEED{6};

fs::path Dir(const std::string& name)
{
    return fs::temp_directory_path() / ("quendal_bench_write_" + name + "_" + std::to_string(::getpid()));
}

std::shared_ptr<CWallet> MakeWallet(const fs::path& dir, interfaces::Chain* chain, int64_t lookahead)
{
    return bench::MakeBechWallet(dir, chain, lookahead, SEED);
}

//! Every record of a wallet file.
std::map<std::vector<std::byte>, std::vector<std::byte>> Records(wallet::WalletDatabase& db)
{
    std::map<std::vector<std::byte>, std::vector<std::byte>> records;
    auto batch{db.NewBatch()};
    auto cursor{batch->GetNewCursor()};
    DataStream key, value;
    while (cursor && cursor->Next(key, value) == wallet::DatabaseCursor::Status::HAS_RECORD) {
        records.emplace(std::vector<std::byte>{key.begin(), key.end()}, std::vector<std::byte>{value.begin(), value.end()});
    }
    return records;
}

//! A chain whose blocks 1 to PAYING_BLOCKS each pay the next receiving
//! address of the SEED wallet, with a look-ahead of 20 the scan tops up as
//! it goes; blocks can be scanned with and without block filters.
struct PayingChain {
    std::vector<CScript> scripts{[] {
        const fs::path dir{Dir("scripts")};
        auto wallet{MakeWallet(dir, nullptr, 20)};
        std::vector<CScript> scripts;
        for (int i{0}; i < PAYING_BLOCKS; ++i) {
            scripts.push_back(ScriptForDestination(*wallet->NewReceiveDestination(OutputType::BECH32, "")));
        }
        wallet.reset();
        fs::remove_all(dir);
        return scripts;
    }()};
    bench::BenchChain chain{"wallet_write", PAYING_BLOCKS + 1, [this](int height) {
                                return scripts[static_cast<size_t>(height - 1) % scripts.size()];
                            }};
    std::unique_ptr<interfaces::Chain> iface{interfaces::CreateChainInterface(chain.node)};
    bool filters{false};

    explicit PayingChain(bool with_filters)
    {
        if (!chain.ok || !with_filters) return;
        auto make_chain{[&] { return interfaces::CreateChainInterface(chain.node); }};
        BlockFilterIndex* index{CreateBlockFilterIndex(make_chain, BlockFilterType::Basic, 1 << 20, false, true)
                                    ? FindBlockFilterIndex(BlockFilterType::Basic)
                                    : nullptr};
        if (!index || !index->InitializeIndex() || !index->StartBackgroundSync()) return;
        while (!index->GetIndexSummary().synced) std::this_thread::sleep_for(std::chrono::milliseconds{1});
        filters = true;
    }
    ~PayingChain()
    {
        if (filters) DestroyAllBlockFilterIndexes();
    }
    bool ok(bool with_filters) const { return chain.ok && filters == with_filters; }

    void AtTip(CWallet& wallet)
    {
        const CBlockIndex& tip{chain.Tip()};
        MutexLockScope lock{wallet.cs_wallet};
        wallet.m_last_block_processed_hash = tip.GetBlockHash();
        wallet.m_last_block_processed_height = tip.nHeight;
    }
    bool Scan(CWallet& wallet)
    {
        wallet::WalletRescanReserver reserver{wallet};
        reserver.reserve();
        const auto result{wallet.ScanForWalletTransactions(iface->getBlockHash(0), 0, std::nullopt, reserver, true, false)};
        return result.status == CWallet::ScanResult::SCAN_OK;
    }

    //! The essential read: each block read and checked (as verifychain at
    //! level 0), or, with filters, each block's filter matched against the
    //! wallet's scripts (as scanblocks).
    bool ReadAll(const GolombRiceFilter::ElementSet& elements)
    {
        std::vector<const CBlockIndex*> entries;
        {
            MutexLockScope lock{cs_main};
            const CChain& active{chain.node.chainman->ActiveChain()};
            for (int h{0}; h <= active.Height(); ++h) entries.push_back(active[h]);
        }
        for (const CBlockIndex* entry : entries) {
            if (filters) {
                if (!iface->blockFilterMatchesAnyOf(BlockFilterType::Basic, entry->GetBlockHash(), elements)) return false;
                continue;
            }
            CBlock block;
            BlockValidationState state;
            if (!chain.node.chainman->m_blockman.ReadBlock(block, *entry)) return false;
            if (!CheckBlock(block, state, chain.node.chainman->GetConsensus())) return false;
        }
        return true;
    }
};

GolombRiceFilter::ElementSet Elements(const CWallet& wallet)
{
    GolombRiceFilter::ElementSet elements;
    MutexLockScope lock{wallet.cs_wallet};
    for (const auto& [script, owners] : wallet.m_script_owner_cache) elements.emplace(script.begin(), script.end());
    return elements;
}

//! A fresh wallet scans the paying chain (found: first scan) or scans it a
//! second time (nothing new).
void WalletScanPaying(benchmark::State& state, bool filters, bool again)
{
    PayingChain setup{filters};
    if (!setup.ok(filters)) {
        state.SkipWithError("setup failed");
        return;
    }
    const fs::path dir{Dir(std::string{filters ? "fast" : "slow"} + (again ? "_again" : ""))};
    std::shared_ptr<CWallet> wallet;
    for (auto _ : state) {
        if (!again || !wallet) {
            state.PauseTiming();
            wallet.reset();
            wallet = MakeWallet(dir, setup.iface.get(), 20);
            setup.AtTip(*wallet);
            if (again && !setup.Scan(*wallet)) state.SkipWithError("first scan failed");
            state.ResumeTiming();
        }
        if (!setup.Scan(*wallet)) state.SkipWithError("scan failed");
    }
    if (wallet->mapWallet.size() != static_cast<size_t>(PAYING_BLOCKS)) state.SkipWithError("wallet missed payments");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (PAYING_BLOCKS + 1));
    wallet.reset();
    fs::remove_all(dir);
}

//! Stores records in a wallet-like SQLite file (same settings as a wallet
//! file), one durable commit per group.
class RawStore
{
public:
    explicit RawStore(const fs::path& dir) : m_db{dir, dir / "wallet.dat", wallet::DatabaseOptions{}}
    {
        sqlite3_prepare_v2(m_db.m_db, "INSERT or REPLACE into main values(?, ?)", -1, &m_stmt, nullptr);
    }
    ~RawStore() { sqlite3_finalize(m_stmt); }
    bool Commit(const std::vector<std::pair<std::vector<std::byte>, std::vector<std::byte>>>& records)
    {
        bool ok{sqlite3_exec(m_db.m_db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK};
        for (const auto& [key, value] : records) {
            sqlite3_bind_blob(m_stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(m_stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
            ok &= sqlite3_step(m_stmt) == SQLITE_DONE;
            sqlite3_reset(m_stmt);
        }
        return sqlite3_exec(m_db.m_db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    }

private:
    wallet::SQLiteDatabase m_db;
    sqlite3_stmt* m_stmt{nullptr};
};

//! The anchor: the essential read of every block, plus (first scan) the
//! records the wallet's first scan adds or changes, stored in one durable
//! commit per paying block.
void ReadAndStorePaying(benchmark::State& state, bool filters, bool store)
{
    PayingChain setup{filters};
    if (!setup.ok(filters)) {
        state.SkipWithError("setup failed");
        return;
    }
    // The records a first scan stores, split into one group per paying block.
    const fs::path wdir{Dir(filters ? "anchor_wallet_fast" : "anchor_wallet_slow")};
    auto wallet{MakeWallet(wdir, setup.iface.get(), 20)};
    setup.AtTip(*wallet);
    const auto before{Records(wallet->Database())};
    if (!setup.Scan(*wallet)) state.SkipWithError("scan failed");
    const auto elements{Elements(*wallet)};
    std::vector<std::pair<std::vector<std::byte>, std::vector<std::byte>>> stored;
    for (const auto& [key, value] : Records(wallet->Database())) {
        const auto it{before.find(key)};
        if (it == before.end() || it->second != value) stored.emplace_back(key, value);
    }
    wallet.reset();
    fs::remove_all(wdir);
    std::vector<std::vector<std::pair<std::vector<std::byte>, std::vector<std::byte>>>> per_block(PAYING_BLOCKS);
    for (size_t i{0}; i < stored.size(); ++i) per_block[i * PAYING_BLOCKS / stored.size()].push_back(stored[i]);

    const fs::path dir{Dir(filters ? "anchor_fast" : "anchor_slow")};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        std::optional<RawStore> raw;
        if (store) raw.emplace(dir);
        state.ResumeTiming();
        if (!setup.ReadAll(elements)) state.SkipWithError("read failed");
        if (store) {
            for (const auto& records : per_block) {
                if (!raw->Commit(records)) state.SkipWithError("store failed");
            }
        }
        state.PauseTiming();
        raw.reset();
        state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(stored.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (PAYING_BLOCKS + 1));
    fs::remove_all(dir);
}

//! 200 new receiving addresses of a fresh wallet, drawn by threads threads.
void WalletNewAddresses(benchmark::State& state, int threads)
{
    const fs::path dir{Dir("addresses_" + std::to_string(threads))};
    for (auto _ : state) {
        state.PauseTiming();
        auto wallet{MakeWallet(dir, nullptr, 1000)};
        state.ResumeTiming();
        std::vector<std::thread> pool;
        std::atomic<bool> failed{false};
        for (int t{0}; t < threads; ++t) {
            pool.emplace_back([&] {
                for (int i{0}; i < ADDRESSES / threads; ++i) {
                    if (!wallet->NewReceiveDestination(OutputType::BECH32, "")) failed = true;
                }
            });
        }
        for (auto& thread : pool) thread.join();
        if (failed) state.SkipWithError("no address");
        state.PauseTiming();
        wallet.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ADDRESSES);
    fs::remove_all(dir);
}

//! The anchor: the address at each index derived from the account's public
//! key and encoded (as deriveaddresses), plus one durable commit of a record
//! the size of the address-book entry; the threads share the one file.
void DeriveAndCommitAddresses(benchmark::State& state, int threads)
{
    bench::EnsureKeyContext();
    SelectChainParams(ChainKind::REGTEST);
    const fs::path dir{Dir("derive_" + std::to_string(threads))};
    CExtPrivKey master{test::MasterKey(SEED)};
    CExtPubKey account;
    CExtPrivKey step{master};
    for (uint32_t n : {84u | 0x80000000u, 1u | 0x80000000u, 0x80000000u, 0u}) {
        CExtPrivKey child;
        step.DeriveChild(child, n);
        step = child;
    }
    account = step.ToPublic();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        RawStore raw{dir};
        std::mutex store_mutex;
        state.ResumeTiming();
        std::vector<std::thread> pool;
        std::atomic<bool> failed{false};
        for (int t{0}; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int i{0}; i < ADDRESSES / threads; ++i) {
                    const uint32_t index{static_cast<uint32_t>(t * (ADDRESSES / threads) + i)};
                    CExtPubKey child;
                    if (!account.DeriveChild(child, index)) failed = true;
                    const std::string address{FormatAddress(WitnessV0KeyHash{child.pubkey.GetID()})};
                    DataStream key;
                    key << std::string{"name"} << address;
                    std::vector<std::byte> value(2);
                    std::lock_guard lock{store_mutex};
                    if (!raw.Commit({{std::vector<std::byte>{key.begin(), key.end()}, value}})) failed = true;
                }
            });
        }
        for (auto& thread : pool) thread.join();
        if (failed) state.SkipWithError("derivation or store failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ADDRESSES);
    fs::remove_all(dir);
}

} // namespace

BENCHMARK_CAPTURE(WalletScanPaying, first_slow, false, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReadAndStorePaying, first_slow, false, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(WalletScanPaying, first_filters, true, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReadAndStorePaying, first_filters, true, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(WalletScanPaying, again_slow, false, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReadAndStorePaying, again_slow, false, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(WalletScanPaying, again_filters, true, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReadAndStorePaying, again_filters, true, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(WalletNewAddresses, one_client, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DeriveAndCommitAddresses, one_client, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(WalletNewAddresses, eight_clients, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DeriveAndCommitAddresses, eight_clients, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
