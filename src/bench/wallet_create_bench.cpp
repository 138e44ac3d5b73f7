// Creating a wallet: a new descriptor wallet with its eight default key
// managers at a look-ahead of 1,000 in a real SQLite file, beside bare SQLite
// inserts of the records that creation writes, in one transaction (anchor:
// SqliteInsertCreationRecords).

#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using wallet::CWallet;

fs::path BenchDir(const std::string& name)
{
    return fs::temp_directory_path() / ("quendal_bench_" + name + "_" + std::to_string(getpid()));
}

//! A new default wallet in dir, without a node; null on failure.
std::shared_ptr<CWallet> CreateDefault(wallet::WalletContext& context, const fs::path& dir)
{
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    return CWallet::CreateNew(context, "bench",
                              std::make_unique<wallet::SQLiteDatabase>(dir, dir / "wallet.dat", wallet::DatabaseOptions{}),
                              wallet::WALLET_FLAG_DESCRIPTORS, error, warnings);
}

struct CreateSetup {
    ArgsManager args;
    wallet::WalletContext context;
    CreateSetup()
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        args.OverrideOption("-keypool", "1000");
        context.args = &args;
    }
};

void WalletCreateDefault(benchmark::State& state)
{
    CreateSetup setup;
    const fs::path dir{BenchDir("createdefault")};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        state.ResumeTiming();
        auto wallet{CreateDefault(setup.context, dir)};
        if (!wallet || wallet->ActiveScriptPubKeyMans().size() != 8) state.SkipWithError("creation failed");
        state.PauseTiming();
        wallet.reset();
        state.ResumeTiming();
    }
    fs::remove_all(dir);
}

void SqliteInsertCreationRecords(benchmark::State& state)
{
    CreateSetup setup;
    const fs::path dir{BenchDir("createrecords")};
    fs::remove_all(dir);
    // The records one creation writes, read back from its file.
    // Kept open to the end: the wallet's database owns the SQLite library's
    // set-up, which must not see the bare connections below start it first.
    auto wallet{CreateDefault(setup.context, dir / "w")};
    if (!wallet) {
        state.SkipWithError("creation failed");
        return;
    }
    std::vector<std::pair<std::vector<std::byte>, std::vector<std::byte>>> records;
    {
        auto batch{wallet->Database().NewBatch()};
        auto cursor{batch->GetNewCursor()};
        DataStream key, value;
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::HAS_RECORD) {
            records.emplace_back(std::vector<std::byte>(key.begin(), key.end()),
                                 std::vector<std::byte>(value.begin(), value.end()));
        }
    }
    const fs::path file{dir / "raw.sqlite"};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(file);
        sqlite3* db{nullptr};
        sqlite3_open(file.string().c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode = TRUNCATE", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert{nullptr};
        sqlite3_prepare_v2(db, "INSERT INTO main VALUES(?, ?)", -1, &insert, nullptr);
        state.ResumeTiming();
        sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        for (const auto& [k, v] : records) {
            sqlite3_bind_blob(insert, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
        state.PauseTiming();
        sqlite3_finalize(insert);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(records.size());
    wallet.reset();
    fs::remove_all(dir);
}

} // namespace

BENCHMARK(WalletCreateDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteInsertCreationRecords)->Unit(benchmark::kMillisecond);
