#ifndef QUENDAL_WALLET_SQLITE_H
#define QUENDAL_WALLET_SQLITE_H

#include <wallet/db.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace wallet {

class SQLiteDatabase;

//! Runs the transaction statements of a batch on its database's connection.
class SQliteExecHandler
{
public:
    virtual ~SQliteExecHandler() = default;
    //! The SQLite result code of running statement on database's connection.
    virtual int RunStatement(SQLiteDatabase& database, const std::string& statement);
};

//! A walk over a statement's result rows; Next replaces both streams.
class SQLiteCursor : public DatabaseCursor
{
public:
    sqlite3_stmt* m_step_stmt{nullptr};
    //! Bound to the statement without copying: they live as long as the cursor.
    std::vector<std::byte> m_range_start;
    std::vector<std::byte> m_range_end;
    //! Off for a walk whose caller reads again in key order on a failed step.
    bool m_report_failed_step{true};

    SQLiteCursor() = default;
    SQLiteCursor(std::vector<std::byte> start, std::vector<std::byte> end)
        : m_range_start{std::move(start)}, m_range_end{std::move(end)}
    {
    }
    ~SQLiteCursor() override;
    Status Next(DataStream& key, DataStream& value) override;
};

//! A batch on an SQLite wallet database, used by one thread at a time.
//! Writes outside a transaction take the database's writer slot for one
//! statement; a transaction holds it from TxnBegin to its end.
class SQLiteBatch : public DatabaseBatch
{
public:
    explicit SQLiteBatch(SQLiteDatabase& database);
    ~SQLiteBatch() override;

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) override;
    bool DeleteKey(DataStream&& key) override;
    bool KeyExists(DataStream&& key) override;

    void Close() override;
    bool DeletePrefix(std::span<const std::byte> prefix) override;
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetPrefixCursor(std::span<const std::byte> prefix) override;
    //! In rowid order; a failed step is not logged.
    std::unique_ptr<DatabaseCursor> GetPrefixCursorUnordered(std::span<const std::byte> prefix) override;
    bool TxnBegin() override;
    bool TxnCommit() override;
    bool TxnAbort() override;
    bool HasActiveTxn() override { return m_in_txn; }
    std::string LastWriteError() const override { return m_last_write_error; }

    //! Replaces the handler that runs the transaction statements (tests).
    void SetExecHandler(std::unique_ptr<SQliteExecHandler>&& handler) { m_exec_handler = std::move(handler); }

private:
    void PrepareStatements();
    //! Prepares the record statements afresh when the database's schema has
    //! changed since they were prepared; false after logging why when they
    //! cannot be prepared.
    bool RenewStaleStatements();
    std::unique_ptr<DatabaseCursor> PrefixCursor(std::span<const std::byte> prefix, bool ordered);
    bool ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> blob);
    //! Steps a bound write statement, under the writer slot unless this
    //! batch's transaction holds it already.
    bool StepWrite(sqlite3_stmt* stmt, bool exec);
    //! True when the library has already ended this batch's transaction
    //! (after an I/O, full-disk or busy error); the batch then counts it as
    //! ended and gives the writer slot back.
    bool TxnEndedByLibrary();
    bool EndTxn(const char* statement, const char* failure_warning);

    SQLiteDatabase& m_database;
    std::unique_ptr<SQliteExecHandler> m_exec_handler;
    sqlite3_stmt* m_read_stmt{nullptr};
    sqlite3_stmt* m_insert_stmt{nullptr};
    sqlite3_stmt* m_overwrite_stmt{nullptr};
    sqlite3_stmt* m_erase_stmt{nullptr};
    sqlite3_stmt* m_erase_prefix_stmt{nullptr};
    //! The database's statement generation these statements belong to.
    uint64_t m_statements_generation{0};
    bool m_in_txn{false};
    std::string m_last_write_error;
};

//! One SQLite wallet file, held with an exclusive lock while open. Safe to
//! use from several threads through their own batches.
class SQLiteDatabase : public WalletDatabase
{
public:
    //! Opens (creating when missing) the file; raises std::runtime_error.
    SQLiteDatabase(const fs::path& dir_path, const fs::path& file_path, const DatabaseOptions& options);
    ~SQLiteDatabase() override;

    void Open() override;
    //! Waits for the writer slot, so that another batch's open transaction
    //! ends first; false at once when this thread's own batch holds it.
    bool Compact() override;
    //! A consistent copy: waits for any open transaction to end first, so
    //! the calling thread must not hold one itself. Written to a new file in
    //! the destination's directory (a link is followed) and moved over the
    //! destination; never over a file this process holds open. Asks
    //! interrupted between steps of the copy. False after logging why.
    using WalletDatabase::Backup;
    util::Result<void> Backup(const std::string& dest, const std::function<bool()>& interrupted,
                              std::span<const std::byte> own_keys) const override;
    //! Raises std::runtime_error when the library refuses to close (a batch
    //! or cursor is still alive).
    void CloseConnection() override;
    std::string DataFilePath() const override { return m_data_file; }
    std::vector<fs::path> ListFiles() const override;
    std::string Format() const override { return "sqlite"; }
    std::unique_ptr<DatabaseBatch> NewBatch() override;

    //! Whether the connection is inside a transaction.
    bool HasActiveTxn() const;
    //! Checks the application id, the schema version and the file's
    //! integrity; false with error set on any problem. The integrity check
    //! ends, failed, once interrupted (when given) answers true.
    bool CheckDatabase(bilingual_str& error, const std::function<bool()>& interrupted = {});

    //! The record statements of one batch; reused by later batches of the
    //! same connection, since preparing them costs more than most writes.
    struct Statements {
        sqlite3_stmt* read{nullptr};
        sqlite3_stmt* insert{nullptr};
        sqlite3_stmt* overwrite{nullptr};
        sqlite3_stmt* erase{nullptr};
        sqlite3_stmt* erase_prefix{nullptr};
        //! `StatementGeneration` when the statements were prepared.
        uint64_t generation{0};
    };
    //! A set of statements from the pool, or newly prepared; raises
    //! std::runtime_error.
    Statements TakeStatements();
    //! Gives a batch's reset statements back to the pool; finalizes them
    //! instead when the schema has changed since they were prepared.
    void ReturnStatements(const Statements& statements);
    //! Counts the changes of the schema (a rebuild of the file changes it):
    //! a statement prepared before the last one would fail once, logging a
    //! schema error, before the library prepared it again by itself.
    uint64_t StatementGeneration() const { return m_statement_generation.load(std::memory_order_acquire); }

    const fs::path m_directory;
    const std::string m_data_file;
    //! One writer at a time: one statement or one whole transaction.
    mutable std::binary_semaphore m_writer_slot{1};
    sqlite3* m_db{nullptr};

    //! Wait for and take, or give back, `m_writer_slot`, noting which thread
    //! holds it.
    void TakeWriterSlot() const;
    void GiveBackWriterSlot() const;
    //! Whether the calling thread holds `m_writer_slot`: waiting for it
    //! again would never end.
    bool WriterSlotHeldHere() const { return m_writer_holder.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    void Cleanup() noexcept;
    void FinalizePooledStatements();
    //! After a change of the schema: drops the pooled statements and marks
    //! those that batches hold as stale.
    void RenewStatements();

    const bool m_no_sync;
    //! The file and its journal, counted against the node's budget while
    //! this object lives.
    util::DescriptorReservation m_descriptors;
    std::mutex m_pool_mutex;
    std::vector<Statements> m_statement_pool;
    std::atomic<uint64_t> m_statement_generation{0};
    //! Only the holder sets its own id, so a thread that reads its own id
    //! holds the slot.
    mutable std::atomic<std::thread::id> m_writer_holder{};
};

std::unique_ptr<SQLiteDatabase> OpenSQLiteWallet(const fs::path& path, const DatabaseOptions& options,
                                                 DatabaseStatus& status, bilingual_str& error);

std::string SQLiteLibraryVersion();

} // namespace wallet

#endif // QUENDAL_WALLET_SQLITE_H
