// Loading a whole wallet file as a user's wallet looks: the eight default key
// managers at a look-ahead of 1,000, two of them topped up to 3,000 indexes
// (about 12,000 indexes in all) and 10,000 transactions paying it, read
// through LoadWalletRecords; beside it the anchor of the same file's
// essential reading: SQLite's integrity check and a plain cursor over every
// record. The file is made once per process.

#include <bench/key_context.h>
#include <bench/wallet_setup.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <test/util/wallet_test_util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletconstants.h>
#include <wallet/walletdb.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using wallet::CWallet;

constexpr int TX_COUNT{10000};
constexpr unsigned int USED_RANGE{3000};
constexpr int64_t LOOKAHEAD{1000};

class FullWalletFile
{
public:
    FullWalletFile() : m_dir{fs::temp_directory_path() / ("quendal_bench_loadfull_" + std::to_string(getpid()))}
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        fs::remove_all(m_dir);
        auto w{Open()};
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        test::AddDefaultKeyManagers(*w, test::MasterKey(6), {OUTPUT_TYPES.begin(), OUTPUT_TYPES.end()});
        MutexLockScope lock{w->cs_wallet};
        std::vector<CScript> scripts;
        for (const OutputType type : {OutputType::BECH32, OutputType::BECH32M}) {
            auto& spkm{dynamic_cast<wallet::DescriptorScriptPubKeyMan&>(*w->ActiveScriptPubKeyManFor(type, false))};
            spkm.TopUpKeypool(USED_RANGE);
            for (const CScript& script : spkm.AllScriptPubKeys()) scripts.push_back(script);
        }
        wallet::WalletBatch batch{w->Database()};
        test::WriteConfirmedTxRecords(batch, TX_COUNT, scripts);
    }
    ~FullWalletFile() { fs::remove_all(m_dir); }

    std::unique_ptr<CWallet> Open() const
    {
        wallet::DatabaseOptions options;
        options.skip_disk_sync = true;
        auto w{std::make_unique<CWallet>(nullptr, "loadfull",
                                         std::make_unique<wallet::SQLiteDatabase>(m_dir, File(), options))};
        w->m_lookahead_size = LOOKAHEAD;
        return w;
    }
    fs::path File() const { return m_dir / "wallet.dat"; }
    const fs::path& Dir() const { return m_dir; }

private:
    fs::path m_dir;
};

const FullWalletFile& TheFile()
{
    static const FullWalletFile file;
    return file;
}

void WalletLoadFull10kTx(benchmark::State& state)
{
    const FullWalletFile& file{TheFile()};
    bench::TimeWalletLoads(state, [&] { return file.Open(); }, TX_COUNT);
}

//! Steps stmt to its end; the number of rows.
int StepAll(sqlite3_stmt* stmt, size_t& bytes)
{
    int rows{0};
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, c));
            bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, c));
        }
        ++rows;
    }
    return rows;
}

void WalletLoadFull10kTxAnchor(benchmark::State& state)
{
    const FullWalletFile& file{TheFile()};
    // The SQLite layer sets the library up when its first database opens and
    // shuts it down after the last; one kept open meanwhile keeps its
    // configuration for the bare connections below.
    const fs::path keeper_dir{file.Dir() / "keeper"};
    wallet::DatabaseOptions options;
    options.skip_disk_sync = true;
    const wallet::SQLiteDatabase keeper{keeper_dir, keeper_dir / "wallet.dat", options};
    for (auto _ : state) {
        sqlite3* db{nullptr};
        sqlite3_open_v2(file.File().string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        size_t bytes{0};
        sqlite3_stmt* check{nullptr};
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
        StepAll(check, bytes);
        sqlite3_finalize(check);
        sqlite3_stmt* all{nullptr};
        sqlite3_prepare_v2(db, "SELECT key, value FROM main", -1, &all, nullptr);
        const int rows{StepAll(all, bytes)};
        sqlite3_finalize(all);
        sqlite3_close(db);
        benchmark::DoNotOptimize(bytes);
        if (rows < TX_COUNT) {
            state.SkipWithError("the records were not all read");
            break;
        }
    }
}

} // namespace

BENCHMARK(WalletLoadFull10kTx)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLoadFull10kTxAnchor)->Unit(benchmark::kMillisecond);
