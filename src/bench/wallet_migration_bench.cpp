// Migrating a legacy wallet of 1,000 HD keys and 2,000 transactions: reading
// the legacy file, moving its records into SQLite and converting them into
// descriptor key managers, beside copying the legacy file (anchor:
// MigrateLegacyCopyFile) and loading the migrated wallet's records
// (MigrateLegacyLoadResult).

#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <test/util/legacy_wallet_records.h>
#include <wallet/context.h>
#include <wallet/legacy_spkm.h>
#include <wallet/migrate.h>
#include <wallet/migration.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <unistd.h>

namespace {

using wallet::CWallet;

// Used for both branches of the HD chain, 500 + 500 = 1,000 keys. The transactions go round the
// receive keys only, so 2,000 of them give each key four.
constexpr uint32_t KEYS_PER_BRANCH{500};
constexpr int TX_COUNT{2000};

//! A wallet directory holding the pristine legacy file, and the option store
//! pointing at it.
class MigrationFixture
{
public:
    MigrationFixture()
        : m_dir{fs::temp_directory_path() / ("quendal_bench_migrate_" + std::to_string(getpid()))}
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "wallets");
        // Points the wallet directory setting at the temporary tree, which has to exist by then.
        // The store is shared by the whole process, which is why the destructor takes the entry
        // out again.
        g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
            layers.command_line["walletdir"] = {common::SettingsValue{fs::PathToUtf8(m_dir / "wallets")}};
        });
        // A path worked out before the change would otherwise still be answered from the cache.
        g_option_store.ForgetCachedPaths();
        test::LegacyWalletRecords records;
        records.AddHdChain(50, KEYS_PER_BRANCH, KEYS_PER_BRANCH);
        for (int i = 0; i < TX_COUNT; ++i) {
            // The index wraps at 500: key 0 is paid by transactions 0, 500, 1000 and 1500, with
            // amounts 1000, 1500, 2000 and 2500. No two transactions pay the same amount.
            const CKey& key{records.ReceiveKeys()[i % KEYS_PER_BRANCH]};
            records.AddTx({{ScriptForDestination(WitnessV0KeyHash{key.DerivePubKey()}), 1000 + i}});
        }
        // A constructor has no benchmark state to report to, so the outcome is kept for the
        // callers to ask through Ok().
        m_ok = records.WriteTo(Pristine());
    }
    ~MigrationFixture()
    {
        g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) { layers.command_line.erase("walletdir"); });
        g_option_store.ForgetCachedPaths();
        fs::remove_all(m_dir);
    }

    bool Ok() const { return m_ok; }
    // Kept outside "wallets", so neither Reset() nor a migration touches it and each round can
    // start from the same bytes.
    fs::path Pristine() const { return m_dir / "legacy.dat"; }
    fs::path WalletPath() const { return m_dir / "wallets" / "bench"; }
    //! A fresh legacy wallet directory "bench" holding a copy of the file.
    void Reset() const
    {
        // Clears what an earlier migration left; on the first call there is nothing to remove,
        // which is no error. The copy below needs this, as copy_file fails when its target exists.
        fs::remove_all(WalletPath());
        fs::create_directories(WalletPath());
        fs::copy_file(Pristine(), WalletPath() / "wallet.dat");
    }
    //! Reads the legacy wallet, moves its storage, converts it and puts the
    //! new database in place; false on any failure.
    static bool Migrate(const fs::path& file)
    {
        // The wallet starts on the read-only legacy database and changes to SQLite further down,
        // within the same object.
        auto wallet{std::make_unique<CWallet>(nullptr, "bench", std::make_unique<wallet::BerkeleyRODatabase>(file))};
        {
            // The inner scope ends the batch before the storage is moved, so no batch is still
            // open on the database being replaced.
            wallet::WalletBatch batch{wallet->Database()};
            if (batch.LoadWalletRecords(*wallet) != wallet::DBErrors::LOADED) return false;
        }
        wallet::WalletContext context;
        MutexLockScope lock{wallet->cs_wallet};
        bilingual_str error;
        wallet::MigrationResult result;
        // The order is fixed and each step runs only if the one before succeeded: records into
        // SQLite, conversion into descriptor managers, then the new file put in place.
        return wallet->MoveStorageToSQLite(error) && wallet::DoMigration(*wallet, context, error, result) &&
               wallet->PlaceMigratedStorage(/*remove=*/false, error);
    }

private:
    fs::path m_dir;
    bool m_ok{false};
};

void MigrateLegacy(benchmark::State& state)
{
    MigrationFixture fixture;
    if (!fixture.Ok()) state.SkipWithError("fixture failed");
    for (auto _ : state) {
        state.PauseTiming();
        // A migration uses up its input, so each round needs a fresh legacy copy. It is made with
        // the clock stopped and does not count.
        fixture.Reset();
        state.ResumeTiming();
        if (!MigrationFixture::Migrate(fixture.WalletPath() / "wallet.dat")) state.SkipWithError("migration failed");
    }
}

void MigrateLegacyCopyFile(benchmark::State& state)
{
    MigrationFixture fixture;
    if (!fixture.Ok()) state.SkipWithError("fixture failed");
    // Lies inside the fixture's directory and is deleted with it.
    const fs::path copy{fixture.Pristine().parent_path() / "copy.dat"};
    for (auto _ : state) {
        fs::remove(copy);
        fs::copy_file(fixture.Pristine(), copy);
    }
}

void MigrateLegacyLoadResult(benchmark::State& state)
{
    MigrationFixture fixture;
    fixture.Reset();
    // The one migration happens here, before the loop, so only loading its result is timed. After
    // SkipWithError the loop body does not run at all.
    if (!fixture.Ok() || !MigrationFixture::Migrate(fixture.WalletPath() / "wallet.dat")) state.SkipWithError("migration failed");
    for (auto _ : state) {
        auto wallet{std::make_unique<CWallet>(nullptr, "bench",
                                              std::make_unique<wallet::SQLiteDatabase>(fixture.WalletPath(),
                                                                                       fixture.WalletPath() / "wallet.dat",
                                                                                       wallet::DatabaseOptions{}))};
        wallet::WalletBatch batch{wallet->Database()};
        // A load can report success and still lack transactions, so the map must also hold all
        // 2,000.
        if (batch.LoadWalletRecords(*wallet) != wallet::DBErrors::LOADED || wallet->mapWallet.size() != TX_COUNT) {
            state.SkipWithError("load failed");
        }
    }
}

} // namespace

BENCHMARK(MigrateLegacy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(MigrateLegacyCopyFile)->Unit(benchmark::kMillisecond);
BENCHMARK(MigrateLegacyLoadResult)->Unit(benchmark::kMillisecond)->Iterations(3);
