#include <wallet/sqlite.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <compat/files.h>
#include <test/util/args_test_util.h>
#include <test/util/wallet_db_test_util.h>
#include <util/descriptor_budget.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wallet;
using test::BytesOf;
using test::Stream;
using Bytes = std::vector<uint8_t>;

namespace {

class SQLiteWalletTest : public ::testing::Test
{
protected:
    ScratchDirectory m_dir{"sqlite_wallet"};
    fs::path m_wallet{m_dir.path() / "w"};

    void SetUp() override { SelectChainParams(ChainKind::REGTEST); }

    std::unique_ptr<SQLiteDatabase> Open(DatabaseOptions options = {}, DatabaseStatus* status_out = nullptr,
                                         bilingual_str* error_out = nullptr)
    {
        DatabaseStatus status{DatabaseStatus::OK};
        bilingual_str error;
        auto db{OpenSQLiteWallet(m_wallet, options, status, error)};
        if (!status_out && !db) ADD_FAILURE() << error.source_text;
        if (status_out) *status_out = status;
        if (error_out) *error_out = error;
        return db;
    }

    fs::path File() const { return m_wallet / "wallet.dat"; }
};

//! Runs SQL on a plain connection while no wallet is open. The library is
//! shut down again after it, as the wallet configures it before starting it.
void RawExec(const fs::path& file, const std::string& sql)
{
    sqlite3* db{nullptr};
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    sqlite3_shutdown();
}

int PragmaInt(sqlite3* db, const char* sql)
{
    sqlite3_stmt* stmt{nullptr};
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    const int value{sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1};
    sqlite3_finalize(stmt);
    return value;
}

Bytes ReadFileBytes(const fs::path& file, size_t offset, size_t n)
{
    std::ifstream in{file, std::ios::binary};
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes out(n);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    return out;
}

std::map<Bytes, Bytes> AllRecords(DatabaseBatch& batch)
{
    std::map<Bytes, Bytes> out;
    auto cursor{batch.GetNewCursor()};
    DataStream k, v;
    while (cursor->Next(k, v) == DatabaseCursor::Status::HAS_RECORD) out[BytesOf(k)] = BytesOf(v);
    return out;
}

} // namespace

TEST_F(SQLiteWalletTest, NewFileCarriesSchemaNetworkIdAndVersion)
{
    const mode_t old_mask{umask(0)};
    for (const auto& [chain, id, bytes] : {std::tuple{ChainKind::REGTEST, -88099366, Bytes{0xfa, 0xbf, 0xb5, 0xda}},
                                           std::tuple{ChainKind::MAIN, 1413567054, Bytes{}}}) {
        SelectChainParams(chain);
        fs::remove_all(m_wallet);
        {
            auto db{Open()};
            ASSERT_TRUE(db);
            auto batch{db->NewBatch()};
            EXPECT_TRUE(batch->WriteKey(Stream("k"), Stream("v")));
            EXPECT_EQ(PragmaInt(db->m_db, "PRAGMA application_id"), id);
            EXPECT_EQ(PragmaInt(db->m_db, "PRAGMA user_version"), 0);
            EXPECT_EQ(PragmaInt(db->m_db, "PRAGMA synchronous"), 2);
        }
        if (!bytes.empty()) {
            EXPECT_EQ(ReadFileBytes(File(), 68, 4), bytes);
        }
        sqlite3* raw{nullptr};
        ASSERT_EQ(sqlite3_open(File().c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* stmt{nullptr};
        sqlite3_prepare_v2(raw, "SELECT sql FROM sqlite_master", -1, &stmt, nullptr);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                     "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
        sqlite3_shutdown();
        // Created with umask 0, still only for the owner: it holds keys.
        for (const fs::path& f : std::vector{File(), fs::path{File().string() + "-journal"}}) {
            struct stat st{};
            if (stat(f.c_str(), &st) == 0) {
                EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
            }
        }
    }
    umask(old_mask);
}

TEST_F(SQLiteWalletTest, JournalAndBackupAreOwnerOnly)
{
    const mode_t old_mask{umask(0)};
    {
        auto db{Open()};
        ASSERT_TRUE(db);
        auto batch{db->NewBatch()};
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(batch->WriteKey(Stream("k"), Stream("v")));
        struct stat st{};
        ASSERT_EQ(stat((File().string() + "-journal").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_TRUE(batch->TxnCommit());
        EXPECT_TRUE(db->Backup(fs::PathToUtf8(m_dir.path() / "backup.dat")));
        ASSERT_EQ(stat((m_dir.path() / "backup.dat").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    umask(old_mask);
}

TEST_F(SQLiteWalletTest, CheckDatabaseRejectsOtherNetworkVersionAndDamage)
{
    {
        auto db{Open()};
        ASSERT_TRUE(db);
        auto batch{db->NewBatch()};
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(batch->WriteKey(Stream("key" + std::to_string(i)), Stream(std::string(200, 'v'))));
    }
    const std::string fresh{m_dir.path() / "fresh.dat"};
    fs::copy_file(File(), fresh);
    struct Case {
        std::function<void()> damage;
        std::string error;
    } cases[]{
        {[&] { SelectChainParams(ChainKind::MAIN); }, "SQLiteDatabase: Unexpected application id. Expected 1413567054, got 4206867930"},
        {[&] { RawExec(File(), "PRAGMA user_version = 1"); },
         "SQLiteDatabase: Unknown sqlite wallet schema version 1. Only version 0 is supported"},
        {[&] {
             // Scramble the cell pointers of a page deep inside the table.
             std::fstream f{File(), std::ios::in | std::ios::out | std::ios::binary};
             f.seekp(4096 * 5 + 8);
             const std::string junk(16, '\xee');
             f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         },
         "Failed to verify database\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fs::copy_file(fresh, File(), fs::copy_options::overwrite_existing);
        SelectChainParams(ChainKind::REGTEST);
        c.damage();
        DatabaseStatus status;
        bilingual_str error;
        EXPECT_FALSE(Open({}, &status, &error));
        EXPECT_EQ(status, DatabaseStatus::VERIFY_FAILED);
        EXPECT_EQ(error.source_text.substr(0, c.error.size()), c.error);
        if (c.error.starts_with("Failed to verify")) {
            // One line per problem, each ending in a line break.
            EXPECT_GT(error.source_text.size(), c.error.size());
            EXPECT_EQ(error.source_text.back(), '\n');
        }
        DatabaseOptions unchecked;
        unchecked.check_integrity = false;
        if (c.error.starts_with("Failed to verify")) {
            EXPECT_TRUE(Open(unchecked, &status));
        }
    }
}

TEST_F(SQLiteWalletTest, SecondOpenFailsUntilTheFirstCloses)
{
    const std::string locked{"SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by "
                             "another instance of Zolta Core?\n"};
    auto first{Open()};
    ASSERT_TRUE(first);
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(Open({}, &status, &error));
    EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
    EXPECT_EQ(error.source_text, locked);
    // Another process, through its own library instance.
    const pid_t child{fork()};
    ASSERT_GE(child, 0);
    if (child == 0) {
        DatabaseStatus s;
        bilingual_str e;
        auto db{OpenSQLiteWallet(m_wallet, {}, s, e)};
        std::_Exit(db == nullptr && s == DatabaseStatus::LOAD_FAILED && e.source_text == locked ? 0 : 1);
    }
    int wstatus{0};
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    first.reset();
    EXPECT_TRUE(Open());
}

TEST_F(SQLiteWalletTest, UnsafeSyncLogsItsWarningAndSwitchesSyncOff)
{
    const std::string log{test::LogOfChild(m_dir.path() / "debug.log", false, [&] {
        DatabaseOptions options;
        options.skip_disk_sync = true;
        auto db{Open(options)};
        if (!db || PragmaInt(db->m_db, "PRAGMA synchronous") != 0) std::_Exit(1);
    })};
    EXPECT_NE(log.find("SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur."),
              std::string::npos);
}

TEST_F(SQLiteWalletTest, RecordOperations)
{
    auto db{Open()};
    ASSERT_TRUE(db);
    auto batch{db->NewBatch()};
    EXPECT_TRUE(batch->WriteKey(Stream("a"), Stream("1")));
    EXPECT_FALSE(batch->WriteKey(Stream("a"), Stream("2"), /*overwrite=*/false));
    DataStream value{Stream("stale")};
    EXPECT_TRUE(batch->ReadKey(Stream("a"), value));
    EXPECT_EQ(BytesOf(value), Bytes{'1'});
    EXPECT_TRUE(batch->WriteKey(Stream("a"), Stream("3")));
    EXPECT_TRUE(batch->ReadKey(Stream("a"), value));
    EXPECT_EQ(BytesOf(value), Bytes{'3'});
    EXPECT_FALSE(batch->ReadKey(Stream("missing"), value));
    EXPECT_TRUE(batch->DeleteKey(Stream("missing")));
    // Zero-length keys and values are blobs, not NULL.
    EXPECT_TRUE(batch->WriteKey(DataStream{}, DataStream{}));
    EXPECT_TRUE(batch->KeyExists(DataStream{}));
    EXPECT_TRUE(batch->WriteKey(Stream("empty"), DataStream{}));
    EXPECT_TRUE(batch->ReadKey(Stream("empty"), value));
    EXPECT_TRUE(value.empty());
    EXPECT_TRUE(batch->WriteKey(Stream("ab"), Stream("x")));
    EXPECT_TRUE(batch->WriteKey(Stream("b"), Stream("y")));
    const std::string prefix{"a"};
    EXPECT_TRUE(batch->DeletePrefix(std::as_bytes(std::span{prefix})));
    const std::map<Bytes, Bytes> left{{Bytes{}, Bytes{}}, {Bytes{'b'}, Bytes{'y'}}, {Bytes{'e', 'm', 'p', 't', 'y'}, Bytes{}}};
    EXPECT_EQ(AllRecords(*batch), left);
    EXPECT_TRUE(batch->DeleteKey(Stream("b")));
    EXPECT_FALSE(batch->KeyExists(Stream("b")));
    EXPECT_EQ(db->ListFiles().at(1).filename(), "wallet.dat-journal");
    EXPECT_TRUE(db->Compact());
}

// The end bound drops trailing 0xff bytes and increments the last one left,
// so a key such as 02 never falls in the range of the prefix 01 ff.
TEST_F(SQLiteWalletTest, PrefixCursorMatchesStartsWith)
{
    const std::vector<Bytes> keys{{},           {0x00},       {0x01},       {0x01, 0x00}, {0x01, 0xfe},     {0x01, 0xff},
                                  {0x01, 0xff, 0x05}, {0x01, 0xff, 0xff}, {0x01, 0xff, 0xff, 0x00}, {0x02}, {0x02, 0x00},
                                  {0xfe, 0xff}, {0xff},       {0xff, 0x00}, {0xff, 0xff},     {0xff, 0xff, 0x01}};
    const std::vector<Bytes> prefixes{{}, {0x01}, {0x01, 0xfe}, {0x01, 0xff}, {0x01, 0xff, 0xff}, {0xff}, {0xff, 0xff}, {0x02}, {0x03}};
    auto db{Open()};
    ASSERT_TRUE(db);
    auto batch{db->NewBatch()};
    // Written in reverse, so that the table's own order is not the keys'.
    for (auto k{keys.rbegin()}; k != keys.rend(); ++k) ASSERT_TRUE(batch->WriteKey(Stream(*k), Stream("v")));
    for (const Bytes& prefix : prefixes) {
        SCOPED_TRACE(testing::PrintToString(prefix));
        std::vector<Bytes> expected;
        for (const Bytes& k : keys) {
            if (k.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), k.begin())) expected.push_back(k);
        }
        std::vector<Bytes> got;
        auto cursor{batch->GetPrefixCursor(std::as_bytes(std::span{prefix}))};
        ASSERT_TRUE(cursor);
        DataStream k, v;
        while (cursor->Next(k, v) == DatabaseCursor::Status::HAS_RECORD) got.push_back(BytesOf(k));
        EXPECT_EQ(got, expected);

        // The walk in the table's order: the same records, in any order.
        std::vector<Bytes> unordered;
        auto table_walk{batch->GetPrefixCursorUnordered(std::as_bytes(std::span{prefix}))};
        ASSERT_TRUE(table_walk);
        while (table_walk->Next(k, v) == DatabaseCursor::Status::HAS_RECORD) unordered.push_back(BytesOf(k));
        std::sort(unordered.begin(), unordered.end());
        EXPECT_EQ(unordered, expected);
    }
}

TEST_F(SQLiteWalletTest, SecondTxnBeginWaitsAndDroppedBatchRollsBack)
{
    const std::string log{test::LogOfChild(m_dir.path() / "debug.log", false, [&] {
        auto db{Open()};
        auto first{db->NewBatch()};
        if (!first->TxnBegin() || !first->WriteKey(Stream("t1"), Stream("1"))) std::_Exit(1);
        std::atomic<bool> began{false};
        std::thread other{[&] {
            auto second{db->NewBatch()};
            if (!second->TxnBegin()) std::_Exit(2);
            began = true;
            second->WriteKey(Stream("t2"), Stream("2"));
            second->TxnCommit();
        }};
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
        if (began) std::_Exit(3);
        first.reset(); // rolls t1 back and lets the other transaction in
        other.join();
        auto check{db->NewBatch()};
        if (check->KeyExists(Stream("t1")) || !check->KeyExists(Stream("t2"))) std::_Exit(4);
    })};
    EXPECT_NE(log.find("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted"),
              std::string::npos);
}

// The connection shows another batch's uncommitted writes: a backup taken
// during a transaction must wait for its end.
TEST_F(SQLiteWalletTest, BackupDuringATransactionHoldsAllOrNone)
{
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit);
        fs::remove_all(m_wallet);
        const fs::path backup{m_dir.path() / (commit ? "commit.dat" : "abort.dat")};
        {
            auto db{Open()};
            ASSERT_TRUE(db);
            auto writer{db->NewBatch()};
            ASSERT_TRUE(writer->TxnBegin());
            std::atomic<bool> done{false};
            std::thread copier{[&] {
                EXPECT_TRUE(db->Backup(fs::PathToUtf8(backup)));
                done = true;
            }};
            for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer->WriteKey(Stream("k" + std::to_string(i)), Stream("v")));
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
            EXPECT_FALSE(done);
            ASSERT_TRUE(commit ? writer->TxnCommit() : writer->TxnAbort());
            copier.join();
        }
        fs::remove_all(m_wallet);
        fs::create_directories(m_wallet);
        fs::copy_file(backup, File());
        auto copy{Open()};
        ASSERT_TRUE(copy);
        auto batch{copy->NewBatch()};
        EXPECT_EQ(AllRecords(*batch).size(), commit ? 1000u : 0u);
    }
}

namespace {

class FailingExec : public SQliteExecHandler
{
public:
    std::string m_fail;
    int RunStatement(SQLiteDatabase& database, const std::string& statement) override
    {
        if (statement == m_fail) return SQLITE_ERROR;
        return SQliteExecHandler::RunStatement(database, statement);
    }
};

} // namespace

TEST_F(SQLiteWalletTest, FailedTransactionStatements)
{
    auto db{Open()};
    ASSERT_TRUE(db);
    auto batch{db->NewBatch()};
    auto* exec{new FailingExec};
    static_cast<SQLiteBatch&>(*batch).SetExecHandler(std::unique_ptr<SQliteExecHandler>{exec});
    exec->m_fail = "BEGIN TRANSACTION";
    EXPECT_FALSE(batch->TxnBegin());
    EXPECT_FALSE(batch->HasActiveTxn());
    exec->m_fail = "COMMIT TRANSACTION";
    ASSERT_TRUE(batch->TxnBegin());
    EXPECT_TRUE(batch->WriteKey(Stream("k"), Stream("v")));
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_TRUE(batch->HasActiveTxn());
    EXPECT_TRUE(batch->TxnAbort());
    EXPECT_FALSE(batch->KeyExists(Stream("k")));
    // The failed begin gave the slot back: another batch may write.
    auto other{db->NewBatch()};
    EXPECT_TRUE(other->WriteKey(Stream("k2"), Stream("v")));
    // The library refuses to close under live statements; once the batches
    // are gone the connection closes and opens again.
    EXPECT_THROW(db->CloseConnection(), std::runtime_error);
    batch.reset();
    other.reset();
    db->CloseConnection();
    db->Open();
    EXPECT_TRUE(db->NewBatch()->KeyExists(Stream("k2")));
}

// A full disk inside a transaction: the library may end the transaction
// itself. The batch reports false, stays alive and writes nothing more; a
// reopen shows the last commit.
TEST_F(SQLiteWalletTest, FullDiskInsideATransaction)
{
    {
        auto db{Open()};
        ASSERT_TRUE(db);
        auto batch{db->NewBatch()};
        ASSERT_TRUE(batch->WriteKey(Stream("committed"), Stream("yes")));
        const int pages{PragmaInt(db->m_db, "PRAGMA page_count")};
        ASSERT_EQ(sqlite3_exec(db->m_db, ("PRAGMA max_page_count = " + std::to_string(pages + 3)).c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_TRUE(batch->TxnBegin());
        bool failed{false};
        int i{0};
        for (; i < 1000 && !failed; ++i) failed = !batch->WriteKey(Stream("k" + std::to_string(i)), Stream(std::string(3000, 'x')));
        EXPECT_TRUE(failed);
        // When the library ended the transaction the batch knows it already.
        if (!db->HasActiveTxn()) {
            EXPECT_FALSE(batch->HasActiveTxn());
        }
        // Whether the library dropped the transaction or not, nothing
        // written inside it may reach the file.
        batch->TxnAbort();
        EXPECT_FALSE(batch->HasActiveTxn());
        EXPECT_FALSE(batch->TxnCommit());
        EXPECT_TRUE(batch->WriteKey(Stream("after"), Stream("1")));
    }
    auto db{Open()};
    ASSERT_TRUE(db);
    auto batch{db->NewBatch()};
    const auto records{AllRecords(*batch)};
    EXPECT_EQ(records.size(), 2u);
    EXPECT_TRUE(records.contains(Bytes{'c', 'o', 'm', 'm', 'i', 't', 't', 'e', 'd'}));
}

TEST_F(SQLiteWalletTest, TraceLogShowsNoWrittenKeysOrValues)
{
    const std::string log{test::LogOfChild(m_dir.path() / "debug.log", true, [&] {
        auto db{Open()};
        auto batch{db->NewBatch()};
        batch->WriteKey(Stream("SECRETKEY"), Stream("SECRETVALUE"));
        batch->WriteKey(Stream("SECRETKEY"), Stream("SECRETVALUE2"), false);
        DataStream v;
        batch->ReadKey(Stream("public"), v);
        batch->DeleteKey(Stream("SECRETKEY"));
    })};
    EXPECT_NE(log.find("SQLite Statement: INSERT or REPLACE into main values(?, ?)"), std::string::npos) << log;
    EXPECT_NE(log.find("SQLite Statement: SELECT value FROM main WHERE key = x'7075626c6963'"), std::string::npos) << log;
    for (const char* secret : {"SECRET", "534543524554", "534543524554"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A child writing whole transactions is killed at random points: every
// reopen passes the check and holds whole transactions only.
TEST_F(SQLiteWalletTest, KilledWriterLeavesWholeTransactions)
{
    std::mt19937 rng{47};
    constexpr int PER_TXN{20};
    int last_count{0};
    for (int round = 0; round < 30; ++round) {
        const pid_t child{fork()};
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto db{Open()};
            if (!db) std::_Exit(1);
            auto batch{db->NewBatch()};
            for (int txn = 0;; ++txn) {
                if (!batch->TxnBegin()) std::_Exit(2);
                const std::string tag{std::to_string(getpid()) + "-" + std::to_string(txn)};
                for (int i = 0; i < PER_TXN; ++i) batch->WriteKey(Stream(tag + "-" + std::to_string(i)), Stream(std::string(100 + i * 10, 'v')));
                if (!batch->TxnCommit()) std::_Exit(3);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds{2000 + rng() % 30000});
        kill(child, SIGKILL);
        int wstatus{0};
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        ASSERT_TRUE(WIFSIGNALED(wstatus)) << "round " << round;
        DatabaseStatus status;
        bilingual_str error;
        auto db{Open({}, &status, &error)};
        ASSERT_TRUE(db) << error.source_text;
        auto batch{db->NewBatch()};
        std::map<std::string, int> per_txn;
        for (const auto& [k, v] : AllRecords(*batch)) {
            const std::string key{k.begin(), k.end()};
            ++per_txn[key.substr(0, key.rfind('-'))];
        }
        int count{0};
        for (const auto& [txn, n] : per_txn) {
            EXPECT_EQ(n, PER_TXN) << txn;
            count += n;
        }
        EXPECT_GE(count, last_count);
        last_count = count;
    }
    EXPECT_GT(last_count, 0);
}

namespace {

// The child's write budget: each write, truncation or sync to a file uses
// one; the call that finds it spent ends the process before it happens.
std::atomic<int> g_io_budget{0};

template <typename R, typename... A>
struct CrashingCall {
    static inline R (*real)(A...){nullptr};
    static R Call(A... args)
    {
        if (g_io_budget.fetch_sub(1) <= 0) std::_Exit(42);
        return real(args...);
    }
};

//! Makes the library's own file I/O end the process at the budget-th write.
//! The library is shut down again, so the wallet configures it as usual; its
//! file layer keeps the replaced calls.
void CrashAfterWrites(int budget)
{
    g_io_budget = budget;
    sqlite3_vfs* vfs{sqlite3_vfs_find(nullptr)};
    const auto replace{[&]<typename Call>(const char* name, Call) {
        sqlite3_syscall_ptr real{vfs->xGetSystemCall(vfs, name)};
        if (real == nullptr) return;
        Call::real = reinterpret_cast<decltype(Call::real)>(real);
        vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(&Call::Call));
    }};
    replace("write", CrashingCall<ssize_t, int, const void*, size_t>{});
    replace("pwrite", CrashingCall<ssize_t, int, const void*, size_t, off_t>{});
    replace("pwrite64", CrashingCall<ssize_t, int, const void*, size_t, off_t>{});
    replace("ftruncate", CrashingCall<int, int, off_t>{});
    replace("fsync", CrashingCall<int, int>{});
    replace("fdatasync", CrashingCall<int, int>{});
    sqlite3_shutdown();
}

} // namespace

// A new wallet file dies at every write of its creation in turn: whatever is
// left opens as a wallet, never as a file of another kind.
TEST_F(SQLiteWalletTest, CreationKilledAtAnyWriteLeavesAFileThatOpens)
{
    int crashes{0};
    for (int budget = 0;; ++budget) {
        SCOPED_TRACE(budget);
        fs::remove_all(m_wallet);
        const pid_t child{fork()};
        ASSERT_GE(child, 0);
        if (child == 0) {
            CrashAfterWrites(budget);
            std::_Exit(Open() ? 0 : 1);
        }
        int wstatus{0};
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        ASSERT_TRUE(WIFEXITED(wstatus));
        const int code{WEXITSTATUS(wstatus)};
        ASSERT_TRUE(code == 0 || code == 42) << code;
        DatabaseStatus status;
        bilingual_str error;
        auto db{Open({}, &status, &error)};
        ASSERT_TRUE(db) << error.source_text;
        EXPECT_TRUE(db->NewBatch()->WriteKey(Stream("k"), Stream("v")));
        if (code == 0) break;
        ++crashes;
    }
    EXPECT_GT(crashes, 3);
}

// The library refuses to close under live statements; the destructor logs
// that instead of throwing out of itself.
TEST_F(SQLiteWalletTest, CloseFailureInTheDestructorIsLogged)
{
    const std::string log{test::LogOfChild(m_dir.path() / "debug.log", false, [&] {
        auto db{Open()};
        if (!db) std::_Exit(1);
        [[maybe_unused]] DatabaseBatch* leaked{db->NewBatch().release()};
        db.reset();
    })};
    EXPECT_NE(log.find("SQLiteDatabase: Failed to close database: "), std::string::npos) << log;
}

namespace {

//! Marks where a child's own log lines begin: the child's logger first
//! writes what this process buffered before it.
constexpr const char* CHILD_BEGINS{"--- the child's own lines ---"};

std::string ChildLines(const std::string& log)
{
    const size_t at{log.rfind(CHILD_BEGINS)};
    return at == std::string::npos ? std::string{} : log.substr(at);
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n{0};
    for (size_t at{text.find(part)}; at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool IsWalletCopy(const fs::path& file)
{
    return fs::is_regular_file(fs::symlink_status(file)) && ReadFileBytes(file, 0, 15) == BytesOf(Stream("SQLite format 3"));
}

//! A directory below `base` whose path is exactly `length` bytes long.
fs::path DirectoryOfLength(const fs::path& base, size_t length)
{
    std::string path{fs::PathToUtf8(base)};
    while (path.size() < length) {
        const size_t left{length - path.size() - 1};
        path += "/" + std::string(left > 200 ? 100 : left, 'd');
    }
    fs::create_directories(fs::PathFromUtf8(path));
    return fs::PathFromUtf8(path);
}

//! Takes from this process, when it runs as root, the power to write where
//! the file modes forbid it, as an ordinary user lacks it.
bool DropPermissionOverride()
{
    if (::geteuid() != 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

} // namespace

// Replacing an open file would leave this process on a deleted one while
// the path held the backup: the journal of an open wallet, a held lock file
// (as the data directory's), any other open file. Each stays as it was.
TEST_F(SQLiteWalletTest, BackupNeverReplacesAFileThisProcessHoldsOpen)
{
    const fs::path journal{File().string() + "-journal"};
    const fs::path lock_file{m_dir.Write(".lock", "")};
    const fs::path open_file{m_dir.Write("open.dat", "")};
    const fs::path closed_file{m_dir.Write("closed.dat", "")};
    const std::string log{ChildLines(test::LogOfChild(m_dir.path() / "debug.log", false, [&] {
        LogInfo("%s", CHILD_BEGINS);
        auto db{Open()};
        if (!db || !db->NewBatch()->WriteKey(Stream("k"), Stream("v")) || !fs::exists(journal)) std::_Exit(1);
        ExclusiveFileLock lock{lock_file};
        if (!lock.TryAcquire()) std::_Exit(2);
        const int fd{::open(open_file.c_str(), O_RDONLY | O_CLOEXEC)};
        if (fd < 0) std::_Exit(3);
        for (const fs::path& held : {journal, lock_file, open_file}) {
            if (db->Backup(fs::PathToUtf8(held))) std::_Exit(4);
        }
        // An empty file nobody holds is still replaced.
        if (!db->Backup(fs::PathToUtf8(closed_file))) std::_Exit(5);
        ::close(fd);
    }))};
    EXPECT_EQ(Count(log, "is a file this node holds open (a wallet database, its journal or a lock file); it is left as it is"), 3u)
        << log;
    for (const fs::path& held : {journal, lock_file, open_file}) {
        EXPECT_TRUE(fs::is_regular_file(held)) << held;
        EXPECT_EQ(fs::file_size(held), 0u) << held;
    }
    EXPECT_TRUE(IsWalletCopy(closed_file));
}

// A link is followed whether or not its target exists yet, as opening the
// path would: the copy lands at the target and the link stays.
TEST_F(SQLiteWalletTest, BackupFollowsLinksAndRefusesThoseThatLeadNowhere)
{
    auto db{Open()};
    ASSERT_TRUE(db);
    const fs::path dir{m_dir.path()};
    fs::create_symlink("target.dat", dir / "dangling");
    fs::create_symlink("dangling", dir / "chain");
    fs::create_symlink(dir / "absent_dir" / "x.dat", dir / "into_missing");
    fs::create_symlink("loop_b", dir / "loop_a");
    fs::create_symlink("loop_a", dir / "loop_b");

    ASSERT_TRUE(db->Backup(fs::PathToUtf8(dir / "chain")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "chain")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "dangling")));
    EXPECT_TRUE(IsWalletCopy(dir / "target.dat"));
    // Through the link, now to an existing backup, again.
    EXPECT_TRUE(db->Backup(fs::PathToUtf8(dir / "dangling")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "dangling")));

    for (const char* refused : {"into_missing", "loop_a"}) {
        EXPECT_FALSE(db->Backup(fs::PathToUtf8(dir / refused))) << refused;
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / refused))) << refused;
    }
    EXPECT_FALSE(fs::exists(dir / "absent_dir"));
}

// A name as long as a file name may be is backed up to; a directory whose
// path is longer than the library opens is refused with the limit in the
// log, never silently.
TEST_F(SQLiteWalletTest, BackupNamesUpToTheLimitsAndALogLineBeyond)
{
    const fs::path long_name{m_dir.path() / std::string(255, 'n')};
    const std::string log{ChildLines(test::LogOfChild(m_dir.path() / "debug.log", false, [&] {
        LogInfo("%s", CHILD_BEGINS);
        auto db{Open()};
        if (!db) std::_Exit(1);
        for (size_t name_length : {249, 250, 255}) {
            if (!db->Backup(fs::PathToUtf8(m_dir.path() / std::string(name_length, 'n')))) std::_Exit(2);
        }
        // Long names in a long directory: destinations of 700 bytes.
        const fs::path deep{DirectoryOfLength(m_dir.path() / "deep", 440)};
        if (!db->Backup(fs::PathToUtf8(deep / std::string(255, 'm')))) std::_Exit(3);
        for (size_t length{464}; length <= 504; ++length) {
            db->Backup(fs::PathToUtf8(DirectoryOfLength(m_dir.path() / ("at" + std::to_string(length)), length) / "w.dat"));
        }
    }))};
    EXPECT_TRUE(IsWalletCopy(long_name));
    size_t failed{0};
    for (size_t length{464}; length <= 504; ++length) {
        const fs::path dir{DirectoryOfLength(m_dir.path() / ("at" + std::to_string(length)), length)};
        if (!IsWalletCopy(dir / "w.dat")) ++failed;
        EXPECT_EQ(std::distance(fs::directory_iterator{dir}, fs::directory_iterator{}), IsWalletCopy(dir / "w.dat") ? 1 : 0)
            << "nothing left beside a refused backup";
    }
    EXPECT_GT(failed, 0u);
    EXPECT_LT(failed, 41u);
    EXPECT_EQ(Count(log, "the database library opens paths of at most"), failed) << log;
}

// The copy is written to a new file beside the destination: a directory the
// node may not write to fails even where the file itself is writable, and
// the log says what is needed.
TEST_F(SQLiteWalletTest, BackupIntoAnUnwritableDirectorySaysItMustBeWritable)
{
    const fs::path dir{m_dir.path() / "read_only"};
    fs::create_directories(dir);
    const fs::path existing{m_dir.Write("read_only/old.dat", "")};
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string log{test::LogOfChild(m_dir.path() / "debug.log", false, [&] {
        auto db{Open()};
        if (!db || !DropPermissionOverride()) std::_Exit(1);
        if (db->Backup(fs::PathToUtf8(existing))) std::_Exit(3);
    })};
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_NE(log.find("; the directory must be writable, since the backup is written to a new file there and then moved "
                       "over the destination"),
              std::string::npos)
        << log;
    EXPECT_EQ(fs::file_size(existing), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator{dir}, fs::directory_iterator{}), 1);
}

// Files this user may not read or write, as an ordinary login meets them:
// a wallet file it cannot read says so on opening and stays listed, and a
// wallet made in a directory it cannot write says which and why, in plain
// words (no library text such as "filesystem error:").
TEST_F(SQLiteWalletTest, UnreadableFilesAndUnwritableDirectoriesSayWhy)
{
    Open().reset();
    const fs::path locked_dir{m_dir.path() / "locked"};
    fs::create_directories(locked_dir);
    fs::permissions(File(), fs::perms::none);
    fs::permissions(locked_dir, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string log{test::LogOfChild(m_dir.path() / "debug.log", false, [&] {
        if (!DropPermissionOverride()) std::_Exit(1);
        DatabaseOptions existing;
        existing.must_exist = true;
        DatabaseStatus status{DatabaseStatus::OK};
        bilingual_str error;
        if (MakeDatabase(m_wallet, existing, status, error)) std::_Exit(2);
        if (error.source_text != "Failed to access database file '" + fs::PathToUtf8(File()) +
                                     "': Permission denied (13)") {
            std::_Exit(3);
        }
        const auto listed{ListDatabases(m_dir.path())};
        if (listed != std::vector<std::pair<fs::path, std::string>>{{"w", UNREADABLE_WALLET_FORMAT}}) std::_Exit(4);
        DatabaseOptions created;
        created.must_create = true;
        if (MakeDatabase(locked_dir / "new", created, status, error)) std::_Exit(5);
        if (error.source_text.find("Permission denied") == std::string::npos ||
            error.source_text.find(fs::PathToUtf8(locked_dir / "new")) == std::string::npos ||
            error.source_text.find("filesystem error") != std::string::npos) {
            LogInfo("made: %s", error.source_text);
            std::_Exit(6);
        }
    })};
    fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(locked_dir, fs::perms::owner_all);
    EXPECT_EQ(log.find("made:"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(locked_dir / "new"));
}

// Rebuilding the file changes the schema under statements prepared before,
// pooled or held by a live batch; they are prepared afresh instead of
// failing once with a logged schema error. A real error is still logged.
TEST_F(SQLiteWalletTest, CompactPreparesTheRecordStatementsAfresh)
{
    const std::string log{ChildLines(test::LogOfChild(m_dir.path() / "debug.log", false, [&] {
        LogInfo("%s", CHILD_BEGINS);
        auto db{Open()};
        if (!db) std::_Exit(1);
        auto live{db->NewBatch()};
        if (!live->WriteKey(Stream("a"), Stream("1"))) std::_Exit(2);
        db->NewBatch()->WriteKey(Stream("b"), Stream("2")); // its statements go back to the pool
        if (!db->Compact()) std::_Exit(3);
        DataStream value;
        auto fresh{db->NewBatch()};
        if (!fresh->WriteKey(Stream("c"), Stream("3")) || !fresh->ReadKey(Stream("a"), value)) std::_Exit(4);
        if (!live->WriteKey(Stream("d"), Stream("4")) || !live->ReadKey(Stream("b"), value)) std::_Exit(5);
        const std::string prefix{"d"};
        if (!live->KeyExists(Stream("c")) || !live->DeleteKey(Stream("c")) ||
            !fresh->DeletePrefix(std::as_bytes(std::span{prefix}))) {
            std::_Exit(6);
        }
        if (live->WriteKey(Stream("a"), Stream("again"), /*overwrite=*/false)) std::_Exit(7);
    }))};
    EXPECT_EQ(log.find("database schema has changed"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "SQLite Error. Code: "), 1u) << log;
    EXPECT_EQ(Count(log, "UNIQUE constraint failed"), 1u) << log;
}

namespace {

bool FileHolds(const fs::path& file, const std::string& needle)
{
    std::ifstream in{file, std::ios::binary};
    const std::string content{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    return content.find(needle) != std::string::npos;
}

} // namespace

// Free space may hold the bytes of erased records (a file written by another
// program, or before erasing wiped them): rebuilding the file drops them.
// With another batch's transaction open it waits for its end instead of
// failing; in this thread's own transaction, or while another batch's walk
// is under way, it fails, and the writer slot is free again afterwards.
TEST_F(SQLiteWalletTest, CompactWaitsForAnOpenTransactionAndDropsErasedBytes)
{
    const std::string secret{"plain-key-3f9b1e7c"};
    ASSERT_TRUE(Open());
    // Long enough to spill into pages of its own, which writes to the
    // table's first page leave alone.
    RawExec(File(), "PRAGMA secure_delete = false; INSERT INTO main VALUES(x'01', zeroblob(5000) || CAST('" + secret +
                        "' AS BLOB)); DELETE FROM main;");
    ASSERT_TRUE(FileHolds(File(), secret));

    auto db{Open()};
    ASSERT_TRUE(db);
    auto writer{db->NewBatch()};
    ASSERT_TRUE(writer->TxnBegin());
    ASSERT_TRUE(writer->WriteKey(Stream("k"), Stream("v")));
    EXPECT_FALSE(db->Compact());
    std::atomic<bool> done{false};
    bool compacted{false};
    std::thread compactor{[&] {
        compacted = db->Compact();
        done = true;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_FALSE(done);
    ASSERT_TRUE(writer->TxnCommit());
    compactor.join();
    EXPECT_TRUE(compacted);
    for (const fs::path& file : db->ListFiles()) EXPECT_FALSE(FileHolds(file, secret)) << file;
    DataStream value;
    EXPECT_TRUE(writer->ReadKey(Stream("k"), value));

    auto walker{db->NewBatch()};
    auto cursor{walker->GetNewCursor()};
    DataStream key;
    ASSERT_EQ(cursor->Next(key, value), DatabaseCursor::Status::HAS_RECORD);
    EXPECT_FALSE(db->Compact());
    cursor.reset();
    EXPECT_TRUE(writer->WriteKey(Stream("after"), Stream("1")));
    EXPECT_TRUE(db->Compact());
}

TEST_F(SQLiteWalletTest, OpensAndBackupsKeepToTheDescriptorBudget)
{
    // Room for one database and the backup it leaves room for.
    util::SetRunTimeDescriptorBudget(2 * util::WALLET_DATABASE_DESCRIPTORS, 256);
    struct Unset {
        ~Unset() { util::SetRunTimeDescriptorBudget(-1, 0); }
    } unset;
    const int held{util::RunTimeDescriptorsHeld()};
    auto first{Open()};
    ASSERT_TRUE(first);
    EXPECT_EQ(util::RunTimeDescriptorsHeld(), held + util::WALLET_DATABASE_DESCRIPTORS);
    const fs::path other{m_dir.path() / "other"};
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(OpenSQLiteWallet(other, {}, status, error));
    EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
    EXPECT_NE(error.source_text.find("limit of 256 open files"), std::string::npos) << error.source_text;
    // Refused before the library made anything.
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(first->Backup(fs::PathToUtf8(m_dir.path() / "copy.dat"), {}, {}));
    // A reservation made by the opener is taken over, not counted twice.
    first.reset();
    DatabaseOptions options;
    util::Result<util::DescriptorReservation> room{util::ReserveDescriptors(util::WALLET_DATABASE_DESCRIPTORS, "w")};
    ASSERT_TRUE(room);
    options.descriptors = std::make_shared<util::DescriptorReservation>(std::move(room.value()));
    auto second{Open(options)};
    ASSERT_TRUE(second);
    EXPECT_EQ(util::RunTimeDescriptorsHeld(), held + util::WALLET_DATABASE_DESCRIPTORS);
    second.reset();
    EXPECT_EQ(util::RunTimeDescriptorsHeld(), held);
}
