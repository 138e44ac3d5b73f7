// The wallet's storage: "tx" record writes in one transaction beside the
// same bytes through a bare prepared INSERT, a prefix walk beside the bare range
// SELECT, point reads, and opening a legacy file beside reading its bytes.

#include <chainparams.h>
#include <chainparamsbase.h>
#include <test/util/legacy_wallet_file.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using wallet::DatabaseOptions;
using wallet::SQLiteDatabase;

// Measures the wallet's SQLite storage and its legacy file reader, each beside a bare version of
// the same work. BenchDir gives a benchmark a scratch directory named after the process id,
// emptied on entry and removed on exit; NewWallet and FilledWallet open databases inside it. The
// write benchmarks start each pass from an empty database, while the read benchmarks fill one
// database up front and reuse it for each pass. The two legacy benchmarks share one generated
// file. Opening, filling and closing a database stay outside the timed sections.
class BenchDir
{
public:
    explicit BenchDir(const std::string& name)
        : m_path{fs::temp_directory_path() / ("quendal_bench_" + name + "_" + std::to_string(getpid()))}
    {
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~BenchDir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

std::unique_ptr<SQLiteDatabase> NewWallet(const fs::path& dir)
{
    SelectChainParams(ChainKind::REGTEST);
    // Drops the database of the previous pass, so a caller that reuses a directory has to destroy
    // its old SQLiteDatabase first, as the write benchmarks do with db.reset().
    fs::remove_all(dir);
    return std::make_unique<SQLiteDatabase>(dir, dir / "wallet.dat", DatabaseOptions{});
}

//! Key i of a record type: the type string and a 32-byte id, as "tx" keys are.
std::vector<std::byte> Key(char type, uint32_t i)
{
    // 34 bytes are one length byte, one type character and the 32-byte id, of which the first four
    // bytes hold i and the rest stay zero.
    std::vector<std::byte> key(34, std::byte{0});
    key[0] = std::byte{1};
    key[1] = std::byte(type);
    // Big-endian, so that SQLite's bytewise blob order is also numeric order within a type: i =
    // 258 is stored as 00 01 at shifts 24 and 16 reversed into 00 00 01 02.
    for (int b = 0; b < 4; ++b) key[2 + b] = std::byte(i >> (24 - 8 * b));
    return key;
}

constexpr int RECORDS{10'000};
// Record value for FilledWallet, which stores just the first 100 of these bytes.
const std::vector<std::byte> VALUE(300, std::byte{0x5a});

//! 10,000 wallet transactions whose "tx" values are about 300 bytes.
std::vector<wallet::CWalletTx> SampleTxs()
{
    std::vector<wallet::CWalletTx> txs;
    for (uint32_t i = 0; i < RECORDS; ++i) {
        CMutableTransaction mtx;
        // The outpoint index is i, which makes each transaction, and so each txid and record key,
        // different. Equal keys would collide in the table and the row count would fall short of
        // RECORDS.
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), i});
        mtx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(107, 1);
        mtx.vout.emplace_back(1000 + i, CScript() << std::vector<unsigned char>(32, 2) << OP_CHECKSIG);
        mtx.vout.emplace_back(2000 + i, CScript() << std::vector<unsigned char>(20, 3));
        wallet::CWalletTx wtx{MakeTransactionRef(std::move(mtx)), wallet::TxStateInactive{}};
        wtx.order_pos = i;
        wtx.time_received = 1700000000 + i;
        txs.push_back(std::move(wtx));
    }
    return txs;
}

//! The keys and values WriteTxRecord stores for the sample transactions.
std::vector<std::pair<std::vector<std::byte>, std::vector<std::byte>>> SampleTxRecords()
{
    std::vector<std::pair<std::vector<std::byte>, std::vector<std::byte>>> out;
    for (const auto& wtx : SampleTxs()) {
        DataStream key, value;
        // The string is serialised with its length in front, so a key is 1 + 2 + 32 = 35 bytes.
        key << std::string{"tx"} << wtx.GetHash().ToUint256();
        value << wtx;
        out.emplace_back(std::vector<std::byte>{key.begin(), key.end()}, std::vector<std::byte>{value.begin(), value.end()});
    }
    return out;
}

// Timed from BEGIN to COMMIT. Creating the database, preparing the statement and closing both
// happen while the timer is paused, and the records are serialised before the loop, so none of
// that counts.
void SqliteRawInsert(benchmark::State& state)
{
    BenchDir dir{"raw_insert"};
    const auto records{SampleTxRecords()};
    for (auto _ : state) {
        state.PauseTiming();
        auto db{NewWallet(dir.path() / "w")};
        sqlite3_stmt* stmt{nullptr};
        sqlite3_prepare_v2(db->m_db, "INSERT INTO main VALUES(?, ?)", -1, &stmt, nullptr);
        state.ResumeTiming();
        sqlite3_exec(db->m_db, "BEGIN", nullptr, nullptr, nullptr);
        for (const auto& [key, value] : records) {
            // SQLITE_STATIC makes SQLite use the caller's buffer without copying it. The bytes
            // must stay put until the step is done, which holds because records outlives the loop.
            sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
            if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
            // A stepped statement has to be reset before new values can be bound to it; without
            // this the next bind would be refused.
            sqlite3_reset(stmt);
        }
        sqlite3_exec(db->m_db, "COMMIT", nullptr, nullptr, nullptr);
        state.PauseTiming();
        // The statement belongs to the connection, so it goes before the database is closed.
        sqlite3_finalize(stmt);
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * RECORDS);
}
BENCHMARK(SqliteRawInsert)->Unit(benchmark::kMillisecond);

void WalletBatchWriteTx(benchmark::State& state)
{
    BenchDir dir{"batch_write_tx"};
    const auto txs{SampleTxs()};
    // The serialised size of the first transaction is reported as a counter, to show how many
    // value bytes one write carries.
    DataStream size;
    size << txs[0];
    state.counters["value_bytes"] = static_cast<double>(size.size());
    for (auto _ : state) {
        state.PauseTiming();
        auto db{NewWallet(dir.path() / "w")};
        auto batch{std::make_unique<wallet::WalletBatch>(*db)};
        state.ResumeTiming();
        batch->TxnBegin();
        for (const auto& wtx : txs) {
            if (!batch->WriteTxRecord(wtx)) state.SkipWithError("write failed");
        }
        batch->TxnCommit();
        state.PauseTiming();
        // The batch was made on *db, so it is destroyed first.
        batch.reset();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * RECORDS);
}
BENCHMARK(WalletBatchWriteTx)->Unit(benchmark::kMillisecond);

//! 100,000 records of ten types; type 'e' holds 10,000 of them.
std::unique_ptr<SQLiteDatabase> FilledWallet(const fs::path& dir)
{
    auto db{NewWallet(dir)};
    auto batch{db->NewBatch()};
    batch->TxnBegin();
    for (char type = 'a'; type < 'a' + 10; ++type) {
        // All the records go into one transaction. Types 'a' to 'j' with 10,000 ids each give the
        // 100,000 rows, and every key is distinct because type and id are both part of it.
        for (uint32_t i = 0; i < 10'000; ++i) batch->WriteKey(DataStream{Key(type, i)}, DataStream{std::span{VALUE}.first(100)});
    }
    batch->TxnCommit();
    return db;
}

void WalletPrefixCursorWalk(benchmark::State& state)
{
    BenchDir dir{"prefix_walk"};
    auto db{FilledWallet(dir.path() / "w")};
    auto batch{db->NewBatch()};
    const std::vector<std::byte> prefix{std::byte{1}, std::byte{'e'}};
    for (auto _ : state) {
        // The cursor is opened anew on each pass, so the time includes opening it as well as the
        // walk.
        auto cursor{batch->GetPrefixCursor(prefix)};
        DataStream key, value;
        int n{0};
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::HAS_RECORD) ++n;
        // The loop above stops on any status other than HAS_RECORD, a failure included, so the
        // count is what tells a full walk from one that broke off.
        if (n != 10'000) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10'000);
}
BENCHMARK(WalletPrefixCursorWalk)->Unit(benchmark::kMicrosecond);

void SqliteRawRangeSelect(benchmark::State& state)
{
    BenchDir dir{"raw_range"};
    auto db{FilledWallet(dir.path() / "w")};
    const std::vector<std::byte> start{std::byte{1}, std::byte{'e'}};
    // Exclusive upper bound. In bytewise order 01 66 comes after every blob that begins with 01
    // 65, whatever follows, so the range holds exactly the keys of type 'e'.
    const std::vector<std::byte> end{std::byte{1}, std::byte{'f'}};
    for (auto _ : state) {
        sqlite3_stmt* stmt{nullptr};
        sqlite3_prepare_v2(db->m_db, "SELECT key, value FROM main WHERE key >= ? AND key < ?", -1, &stmt, nullptr);
        sqlite3_bind_blob(stmt, 1, start.data(), 2, SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, end.data(), 2, SQLITE_STATIC);
        int n{0};
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // Both columns are fetched, so that the bare walk also reaches the key and value bytes
            // of each row and does not merely step over them.
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, 0));
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, 1));
            ++n;
        }
        sqlite3_finalize(stmt);
        if (n != 10'000) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10'000);
}
BENCHMARK(SqliteRawRangeSelect)->Unit(benchmark::kMicrosecond);

void WalletBatchReadKey(benchmark::State& state)
{
    BenchDir dir{"read_key"};
    auto db{FilledWallet(dir.path() / "w")};
    auto batch{db->NewBatch()};
    uint32_t i{0};
    DataStream value;
    for (auto _ : state) {
        // Scatters the reads over the table instead of going in key order: 0, 13, 2960, 253 and so
        // on. The remainder keeps i below 10,000, so the key exists among the type 'c' records,
        // and the product stays under 80 million, well within 32 bits.
        i = (i * 7919 + 13) % 10'000;
        if (!batch->ReadKey(DataStream{Key('c', i)}, value)) state.SkipWithError("missing key");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(WalletBatchReadKey);

//! A built legacy file of about 20 MB: 60,000 records, some with overflow values.
const fs::path& LegacyFile()
{
    // Both are function statics: the file is built on the first call and later calls return the
    // same path. The directory is declared first, so it is destroyed last, when the process exits.
    static BenchDir dir{"legacy"};
    static const fs::path file{[] {
        std::vector<test::LegacyItem> items;
        for (uint32_t i = 0; i < 60'000; ++i) {
            test::Bytes key{0x03, 'k', 'e', 'y', uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
            // Keys and values alternate in the item list, key first. Every twentieth value has
            // 3,000 bytes and the others 200, so the values come to 3,000 x 3,000 + 57,000 x 200 =
            // 20.4 million bytes.
            items.push_back({key});
            items.push_back({test::Bytes(i % 20 == 0 ? 3000 : 200, uint8_t(i))});
        }
        const fs::path f{dir.path() / "wallet.dat"};
        test::WriteBytes(f, test::BuildLegacyFile(items).image);
        return f;
    }()};
    return file;
}

void LegacyReaderOpen(benchmark::State& state)
{
    const fs::path& file{LegacyFile()};
    for (auto _ : state) {
        wallet::BerkeleyRODatabase db{file};
        benchmark::DoNotOptimize(db.Entries().size());
    }
    // Passes times file size gives a byte rate that can be set against the one LegacyFileFread
    // reports for the same file.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(LegacyReaderOpen)->Unit(benchmark::kMillisecond);

void LegacyFileFread(benchmark::State& state)
{
    const fs::path& file{LegacyFile()};
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        FILE* f{std::fopen(file.c_str(), "rb")};
        size_t total{0};
        // Reads in 64 KiB pieces. A short last piece is still added, and the zero return after it
        // ends the loop.
        for (size_t got; (got = std::fread(buf.data(), 1, buf.size(), f)) > 0;) total += got;
        std::fclose(f);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(LegacyFileFread)->Unit(benchmark::kMillisecond);

} // namespace
