// Wallet transactions: adding 1,000 records to a real SQLite wallet beside
// raw SQLite inserts of the same "tx" records, one statement each (anchor:
// SqliteInsertTxRecords); the balance over 10,000 owned outputs with cold and
// warm caches beside a plain sum over the same outputs (anchor: PlainSum10k).

#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <streams.h>
#include <test/util/wallet_test_util.h>
#include <wallet/receive.h>
#include <wallet/walletconstants.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using wallet::CWallet;

// The process id in the path keeps two runs at the same time out of each other's files, and the
// name keeps the benchmarks of one run apart.
fs::path BenchDir(const std::string& name)
{
    return fs::temp_directory_path() / ("quendal_bench_" + name + "_" + std::to_string(getpid()));
}

// Starts from an empty directory, so records left by an aborted run cannot reach the new wallet.
// Key context and chain parameters are set up first, before any key or address is made.
std::unique_ptr<CWallet> MakeWallet(const fs::path& dir, const std::string& name)
{
    bench::EnsureKeyContext();
    SelectChainParams(ChainKind::REGTEST);
    fs::remove_all(dir);
    auto wallet{std::make_unique<CWallet>(
        nullptr, name, std::make_unique<wallet::SQLiteDatabase>(dir, dir / "wallet.dat", wallet::DatabaseOptions{}))};
    // Set before the key managers are added, so the small look-ahead is already in place when they
    // are.
    wallet->m_lookahead_size = 20;
    wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK);
    test::AddDefaultKeyManagers(*wallet, test::MasterKey(3), {OutputType::BECH32});
    return wallet;
}

//! count transactions from nowhere, each paying outputs times to script.
std::vector<CTransactionRef> Payments(size_t count, size_t outputs, const CScript& script)
{
    std::vector<CTransactionRef> txs;
    for (size_t i = 0; i < count; ++i) {
        CMutableTransaction mtx;
        uint256 prev;
        // The index goes into the first two bytes, so each transaction spends a different outpoint
        // and gets its own txid: i = 300 gives 0x2C, 0x01. This holds up to 65,536 transactions.
        // The fixed third byte keeps the hash from being zero at i = 0.
        prev.data()[0] = static_cast<uint8_t>(i);
        prev.data()[1] = static_cast<uint8_t>(i >> 8);
        prev.data()[2] = 0x5A;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
        // Amounts rise by one from 1000, so ten outputs pay 1000 to 1009, together 10,045.
        for (size_t o = 0; o < outputs; ++o) mtx.vout.emplace_back(1000 + static_cast<CAmount>(o), script);
        txs.push_back(MakeTransactionRef(std::move(mtx)));
    }
    return txs;
}

CScript WalletScript(CWallet& wallet)
{
    return ScriptForDestination(*wallet.NewReceiveDestination(OutputType::BECH32, ""));
}

void WalletAddToWallet(benchmark::State& state)
{
    const fs::path dir{BenchDir("addtowallet")};
    auto wallet{MakeWallet(dir, "add")};
    const auto txs{Payments(1000, 2, WalletScript(*wallet))};
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Untimed clean-up: without it, later iterations would find the transactions already
            // in the wallet and time an update instead of an insertion. The ids are copied out
            // first, so mapWallet is not being iterated while RemoveTxs works. In the first
            // iteration the list is empty.
            auto removed{wallet->RemoveTxs([&] {
                std::vector<Txid> ids;
                for (const auto& [txid, wtx] : wallet->mapWallet) ids.push_back(txid);
                return ids;
            }())};
            benchmark::DoNotOptimize(removed);
        }
        state.ResumeTiming();
        for (const auto& tx : txs) benchmark::DoNotOptimize(wallet->AddToWallet(tx, wallet::TxStateInactive{}));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
    // The wallet, and the database it owns, must go before its directory is deleted.
    wallet.reset();
    fs::remove_all(dir);
}

void SqliteInsertTxRecords(benchmark::State& state)
{
    const fs::path dir{BenchDir("rawinsert")};
    fs::remove_all(dir);
    fs::create_directories(dir);
    // This wallet only supplies an address to pay. It lives in a subdirectory because MakeWallet
    // deletes the directory it is given.
    auto wallet{MakeWallet(dir / "w", "raw")};
    const auto txs{Payments(1000, 2, WalletScript(*wallet))};
    std::vector<std::pair<std::vector<std::byte>, std::vector<std::byte>>> records;
    for (const auto& tx : txs) {
        DataStream key, value;
        key << wallet::DBKeys::TX << tx->GetHash();
        value << wallet::CWalletTx{tx, wallet::TxStateInactive{}};
        records.emplace_back(std::vector<std::byte>(key.begin(), key.end()),
                             std::vector<std::byte>(value.begin(), value.end()));
    }
    sqlite3* db{nullptr};
    sqlite3_open((dir / "raw.sqlite").string().c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert{nullptr};
    // Each iteration writes the same keys again; REPLACE lets the later ones overwrite rows where
    // a plain INSERT would hit the primary key.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO main VALUES(?, ?)", -1, &insert, nullptr);
    for (auto _ : state) {
        for (const auto& [key, value] : records) {
            // SQLITE_STATIC makes SQLite use the buffers without copying them, so records must
            // stay unchanged until the step is done.
            sqlite3_bind_blob(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
            // No transaction is open, so SQLite commits each step on its own.
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
    }
    // The statement has to be finalized first, as sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
    wallet.reset();
    fs::remove_all(dir);
}

//! A wallet with 1,000 confirmed transactions of ten owned outputs each.
struct BalanceWallet {
    // Declared before wallet, whose initializer uses it: members are initialized in order of
    // declaration.
    fs::path dir{BenchDir("balance")};
    std::unique_ptr<CWallet> wallet{MakeWallet(dir, "balance")};

    BalanceWallet()
    {
        const auto txs{Payments(1000, 10, WalletScript(*wallet))};
        MutexLockScope lock{wallet->cs_wallet};
        wallet->m_last_block_processed_height = 200;
        for (const auto& tx : txs) {
            wallet::CWalletTx* wtx{wallet->AddToWallet(tx, wallet::TxStateInactive{})};
            // Sets the state on the in-memory record only. Height 100 under a tip of 200 makes
            // each payment 101 blocks deep.
            wtx->m_state = wallet::TxStateConfirmed{uint256::ONE, 100, 1};
        }
    }
    ~BalanceWallet()
    {
        wallet.reset();
        fs::remove_all(dir);
    }
};

void WalletBalance10k(benchmark::State& state, bool cold)
{
    BalanceWallet bw;
    for (auto _ : state) {
        // Clearing the caches is inside the timed loop, so the cold figure includes its cost.
        if (cold) bw.wallet->InvalidateAmountCaches();
        benchmark::DoNotOptimize(wallet::WalletBalance(*bw.wallet, 1, false));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}

void PlainSum10k(benchmark::State& state)
{
    BalanceWallet bw;
    std::vector<CTxOut> outputs;
    // Copied into a vector beforehand, so the timed loop does nothing but add amounts and never
    // walks the wallet's map.
    for (const auto& [outpoint, owned] : bw.wallet->m_own_outputs) outputs.push_back(owned.txout);
    for (auto _ : state) {
        CAmount sum{0};
        for (const CTxOut& txout : outputs) sum += txout.nValue;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}

} // namespace

BENCHMARK(WalletAddToWallet)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteInsertTxRecords)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WalletBalance10k, cold, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WalletBalance10k, warm, false)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainSum10k)->Unit(benchmark::kMicrosecond);
