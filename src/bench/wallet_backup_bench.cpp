// backupwallet of a wallet holding 10,000 transactions beside a plain SQLite
// online backup of a file holding the same records.

#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <test/util/wallet_test_util.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include <unistd.h>

namespace {

using wallet::CWallet;

constexpr uint32_t TRANSACTIONS{10'000};

fs::path BenchPath(const std::string& name)
{
    return fs::temp_directory_path() / ("quendal_bench_" + name + "_" + std::to_string(getpid()));
}

//! A descriptor wallet over a real SQLite file with 10,000 transactions of
//! one input and two outputs each.
class TenThousandTxWallet
{
public:
    TenThousandTxWallet() : m_dir{BenchPath("backup")}
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        wallet = std::make_unique<CWallet>(
            nullptr, "backup",
            std::make_unique<wallet::SQLiteDatabase>(m_dir / "w", m_dir / "w" / "wallet.dat", wallet::DatabaseOptions{}));
        wallet->m_lookahead_size = 20;
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK);
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(5));
        wallet::WalletBatch batch{wallet->Database()};
        batch.TxnBegin();
        for (uint32_t i = 0; i < TRANSACTIONS; ++i) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), i});
            mtx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(107, 1);
            mtx.vout.emplace_back(1000 + i, CScript() << std::vector<unsigned char>(32, 2) << OP_CHECKSIG);
            mtx.vout.emplace_back(2000 + i, CScript() << std::vector<unsigned char>(20, 3));
            wallet::CWalletTx wtx{MakeTransactionRef(std::move(mtx)), wallet::TxStateInactive{}};
            wtx.order_pos = i;
            wtx.time_received = 1700000000 + i;
            batch.WriteTxRecord(wtx);
        }
        batch.TxnCommit();
    }
    ~TenThousandTxWallet()
    {
        wallet.reset();
        fs::remove_all(m_dir);
    }
    fs::path Dir() const { return m_dir; }

    std::unique_ptr<CWallet> wallet;

private:
    fs::path m_dir;
};

void WalletBackup10000Tx(benchmark::State& state)
{
    TenThousandTxWallet bw;
    const fs::path dest{bw.Dir() / "copy.dat"};
    for (auto _ : state) {
        if (!bw.wallet->CopyWalletFile(fs::PathToUtf8(dest))) state.SkipWithError("backup failed");
        state.PauseTiming();
        fs::remove(dest);
        state.ResumeTiming();
    }
}
BENCHMARK(WalletBackup10000Tx)->Unit(benchmark::kMillisecond);

//! The anchor: the same records copied by SQLite's online backup between
//! two plain connections.
void SqliteBackup10000Tx(benchmark::State& state)
{
    TenThousandTxWallet bw;
    const fs::path dir{bw.Dir()};
    // A plain copy of the wallet's file, outside the wallet's exclusive lock; the
    // wallet stays open, as the library's set-up ends with the last wallet database.
    if (!bw.wallet->CopyWalletFile(fs::PathToUtf8(dir / "source.dat"))) {
        state.SkipWithError("copy failed");
        return;
    }
    sqlite3* from{nullptr};
    sqlite3_open(fs::PathToUtf8(dir / "source.dat").c_str(), &from);
    const fs::path dest{dir / "copy.dat"};
    for (auto _ : state) {
        sqlite3* to{nullptr};
        sqlite3_open(fs::PathToUtf8(dest).c_str(), &to);
        sqlite3_backup* backup{sqlite3_backup_init(to, "main", from, "main")};
        if (!backup || sqlite3_backup_step(backup, -1) != SQLITE_DONE) state.SkipWithError("backup failed");
        sqlite3_backup_finish(backup);
        sqlite3_close(to);
        state.PauseTiming();
        fs::remove(dest);
        state.ResumeTiming();
    }
    sqlite3_close(from);
}
BENCHMARK(SqliteBackup10000Tx)->Unit(benchmark::kMillisecond);

} // namespace
