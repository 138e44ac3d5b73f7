// Loading a wallet file: 10,000 "tx" records read through LoadWalletRecords
// beside a bare SQLite cursor over the same records (anchor:
// SqliteCursor10kTx), and the eight default key managers at a look-ahead of
// 1,000 with the same 10,000 records.

#include <bench/key_context.h>
#include <bench/wallet_setup.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <streams.h>
#include <test/util/wallet_test_util.h>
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

// This count ties the file together: the fixture writes this many records into one wallet file and
// closes it, the benchmarks then read that file over and over, and both the wallet loads and the
// bare cursor are held to the same number. A fixture belongs to one benchmark run, and its
// directory goes when the run ends.
constexpr int TX_COUNT{10000};

//! A closed wallet file with key managers and TX_COUNT transactions paying it.
class LoadFixture
{
public:
    // The key context and the regtest parameters come first because the keys and the address below
    // need them. The local wallet is declared before the lock and the batch, so it is destroyed
    // after them, and the file is closed by the time the constructor returns.
    LoadFixture(const std::string& name, const std::vector<OutputType>& types, int64_t lookahead)
        : m_dir{fs::temp_directory_path() / ("quendal_bench_load_" + name + "_" + std::to_string(getpid()))},
          m_lookahead{lookahead}
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        fs::remove_all(m_dir);
        auto w{Open()};
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        test::AddDefaultKeyManagers(*w, test::MasterKey(5), types);
        MutexLockScope lock{w->cs_wallet};
        // The address is drawn as BECH32, so the type list passed in has to contain that type.
        // This single script is paid by all the records.
        const CScript script{ScriptForDestination(*w->NewReceiveDestination(OutputType::BECH32, ""))};
        wallet::WalletBatch batch{w->Database()};
        test::WriteConfirmedTxRecords(batch, TX_COUNT, {script});
    }
    ~LoadFixture() { fs::remove_all(m_dir); }

    std::unique_ptr<CWallet> Open() const
    {
        wallet::DatabaseOptions options;
        options.skip_disk_sync = true;
        auto w{std::make_unique<CWallet>(nullptr, "load",
                                         std::make_unique<wallet::SQLiteDatabase>(m_dir, m_dir / "wallet.dat", options))};
        // Set on each wallet handed out, so the key managers made in the constructor and the later
        // loads work with the same look-ahead.
        w->m_lookahead_size = m_lookahead;
        return w;
    }
    fs::path File() const { return m_dir / "wallet.dat"; }

private:
    fs::path m_dir;
    int64_t m_lookahead;
};

void RunLoads(benchmark::State& state, const LoadFixture& fixture)
{
    // Each call of the lambda gives a new wallet object over the same file, so no load starts from
    // records already in memory.
    bench::TimeWalletLoads(state, [&] { return fixture.Open(); }, TX_COUNT);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * TX_COUNT);
}

void WalletLoad10kTx(benchmark::State& state)
{
    const LoadFixture fixture{"tx", {OutputType::BECH32}, 20};
    RunLoads(state, fixture);
}

void WalletLoadDefaultManagers1000(benchmark::State& state)
{
    const LoadFixture fixture{"managers", {OUTPUT_TYPES.begin(), OUTPUT_TYPES.end()}, 1000};
    RunLoads(state, fixture);
}

void SqliteCursor10kTx(benchmark::State& state)
{
    const LoadFixture fixture{"cursor", {OutputType::BECH32}, 20};
    // The SQLite layer sets the library up when its first database opens and
    // shuts it down after the last; one kept open meanwhile stops a bare
    // connection from setting it up first without that configuration.
    const fs::path keeper_dir{fixture.File().parent_path() / "keeper"};
    wallet::DatabaseOptions options;
    options.skip_disk_sync = true;
    // The keeper has its own file, apart from the measured one. Declared after the fixture, it
    // closes before the fixture deletes the directory around both.
    const wallet::SQLiteDatabase keeper{keeper_dir, keeper_dir / "wallet.dat", options};
    DataStream start, end;
    start << wallet::DBKeys::TX;
    end << wallet::DBKeys::TX;
    // Turns the copy of the prefix into the first key past it: the last byte of "tx", 'x' (0x78),
    // becomes 'y' (0x79). The half-open range from start to end then takes exactly the keys that
    // begin with the prefix.
    end.data()[end.size() - 1] = std::byte(std::to_integer<uint8_t>(end.data()[end.size() - 1]) + 1);
    for (auto _ : state) {
        sqlite3* db{nullptr};
        sqlite3_open_v2(fixture.File().string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* stmt{nullptr};
        sqlite3_prepare_v2(db, "SELECT key, value FROM main WHERE key >= ? AND key < ?", -1, &stmt, nullptr);
        // SQLITE_STATIC makes SQLite use these buffers without copying them; start and end live
        // outside the loop and so outlast the statement.
        sqlite3_bind_blob(stmt, 1, start.data(), static_cast<int>(start.size()), SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, end.data(), static_cast<int>(end.size()), SQLITE_STATIC);
        int rows{0};
        size_t bytes{0};
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, 0));
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, 1));
            bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, 0) + sqlite3_column_bytes(stmt, 1));
            ++rows;
        }
        // The statement has to go first: sqlite3_close refuses to close a connection that still
        // has one.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        benchmark::DoNotOptimize(bytes);
        // A failed open or prepare also ends here, since stepping then yields no row and the count
        // stays 0.
        if (rows != TX_COUNT) {
            state.SkipWithError("the records were not all read");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * TX_COUNT);
}

} // namespace

BENCHMARK(WalletLoad10kTx)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteCursor10kTx)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLoadDefaultManagers1000)->Unit(benchmark::kMillisecond)->Iterations(3);
