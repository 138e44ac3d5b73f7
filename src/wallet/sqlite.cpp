#include <wallet/sqlite.h>

#include <common/messages.h>
#include <compat/open_files.h>
#include <logging/logging.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <wallet/logname.h>
#include <wallet/unfinished.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {

//! The wallet schema version; the only one accepted.
constexpr int32_t WALLET_SCHEMA_VERSION{0};

std::mutex g_sqlite_users_lock;
int g_sqlite_users{0}; // guarded by g_sqlite_users_lock

void ErrorLogCallback(void* context, int code, const char* msg)
{
    Assert(context == nullptr);
    // A wallet being created or restored has its mark as a second link; the
    // library opens it by one name only, so the warning holds no danger.
    constexpr std::string_view LINKS{"multiple links to file: "};
    const std::string_view text{msg ? msg : ""};
    if (code == SQLITE_WARNING && text.starts_with(LINKS) &&
        IsUnfinishedWallet(fs::PathFromUtf8(std::string{text.substr(LINKS.size())}).parent_path())) {
        return;
    }
    LogWarning("SQLite Error. Code: %d. Message: %s", code, msg);
}

int TraceSqlCallback(unsigned code, void* context, void* param1, void*)
{
    if (code != SQLITE_TRACE_STMT) return 0;
    auto* db{static_cast<const SQLiteDatabase*>(context)};
    auto* stmt{static_cast<sqlite3_stmt*>(param1)};
    // Bound values are shown only for reads: writes carry keys and values,
    // which may be secrets.
    char* expanded{sqlite3_stmt_readonly(stmt) ? sqlite3_expanded_sql(stmt) : nullptr};
    const char* text{expanded ? expanded : sqlite3_sql(stmt)};
    LogTrace(QDLog::WALLETDB, "[%s] SQLite Statement: %s\n", EscapeLogField(db->DataFilePath()), text ? text : "");
    if (expanded) sqlite3_free(expanded);
    return 0;
}

std::runtime_error Failure(util::ConstevalFormatString<1> format, int code)
{
    return std::runtime_error{tfm::format(format, sqlite3_errstr(code))};
}

//! Why the exclusive lock could not be taken: only a lock held elsewhere
//! is blamed on another instance; a damaged file or a failing disk is named.
std::runtime_error LockFailure(int code, const std::string& file)
{
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return std::runtime_error{"SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used "
                                  "by another instance of Zolta Core?\n"};
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return std::runtime_error{tfm::format("SQLiteDatabase: The file '%s' is damaged or is not a wallet database: "
                                              "%s\n", file, sqlite3_errstr(code))};
    default:
        return Failure("SQLiteDatabase: Failed to open database: %s\n", code);
    }
}

void ApplyPragma(sqlite3* db, const std::string& name, const std::string& value, const std::string& error)
{
    const std::string sql{"PRAGMA " + name + " = " + value};
    const int ret{sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)};
    if (ret != SQLITE_OK) {
        throw std::runtime_error{tfm::format("SQLiteDatabase: %s: %s\n", error, sqlite3_errstr(ret))};
    }
}

std::optional<int> QueryPragmaInt(sqlite3* db, const std::string& name, const std::string& description, bilingual_str& error)
{
    sqlite3_stmt* stmt{nullptr};
    const std::string sql{"PRAGMA " + name};
    int ret{sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr)};
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        error = BilingualFromString(tfm::format("SQLiteDatabase: Failed to prepare the statement to fetch %s: %s",
                                                description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    ret = sqlite3_step(stmt);
    std::optional<int> result;
    if (ret == SQLITE_ROW) {
        result = sqlite3_column_int(stmt, 0);
    } else {
        error = BilingualFromString(tfm::format("SQLiteDatabase: Failed to fetch %s: %s", description, sqlite3_errstr(ret)));
    }
    sqlite3_finalize(stmt);
    return result;
}

bool BindBlobToStatement(sqlite3_stmt* stmt, int index, std::span<const std::byte> blob, const std::string& description)
{
    // A null pointer would bind NULL: an empty blob needs a real address.
    static constexpr std::byte EMPTY{};
    const void* data{blob.empty() ? &EMPTY : blob.data()};
    const int ret{sqlite3_bind_blob(stmt, index, data, static_cast<int>(blob.size()), SQLITE_STATIC)};
    if (ret != SQLITE_OK) {
        LogWarning("Unable to bind %s to statement: %s", description, sqlite3_errstr(ret));
        sqlite3_clear_bindings(stmt);
        sqlite3_reset(stmt);
        return false;
    }
    return true;
}

void ResetStatement(sqlite3_stmt* stmt)
{
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
}

std::span<const std::byte> ColumnBytes(sqlite3_stmt* stmt, int col)
{
    const auto* data{static_cast<const std::byte*>(sqlite3_column_blob(stmt, col))};
    const int size{sqlite3_column_bytes(stmt, col)};
    if (data == nullptr || size <= 0) return {};
    return {data, static_cast<size_t>(size)};
}

//! The descriptors a database at `file` holds: those its opener reserved,
//! else its own; raises std::runtime_error when they do not fit.
util::DescriptorReservation DatabaseDescriptors(const DatabaseOptions& options, const std::string& file)
{
    if (options.descriptors && options.descriptors->Count() > 0) return std::move(*options.descriptors);
    util::Result<util::DescriptorReservation> room{
        util::ReserveDescriptors(util::WALLET_DATABASE_DESCRIPTORS, tfm::format("the wallet database %s", file),
                                  /*keep_free=*/util::WALLET_DATABASE_DESCRIPTORS)};
    if (!room) throw std::runtime_error{util::ResultErrorText(room).source_text};
    return std::move(room.value());
}

} // namespace

std::string SQLiteLibraryVersion()
{
    return std::string{sqlite3_libversion()};
}

int SQliteExecHandler::RunStatement(SQLiteDatabase& database, const std::string& statement)
{
    return sqlite3_exec(database.m_db, statement.c_str(), nullptr, nullptr, nullptr);
}

SQLiteDatabase::SQLiteDatabase(const fs::path& dir_path, const fs::path& file_path, const DatabaseOptions& options)
    : m_directory{dir_path}, m_data_file{fs::PathToUtf8(file_path)}, m_no_sync{options.skip_disk_sync},
      m_descriptors{DatabaseDescriptors(options, m_data_file)}
{
    {
        std::lock_guard lock{g_sqlite_users_lock};
        if (++g_sqlite_users == 1) {
            int ret{sqlite3_config(SQLITE_CONFIG_LOG, ErrorLogCallback, nullptr)};
            if (ret != SQLITE_OK) {
                --g_sqlite_users;
                throw Failure("SQLiteDatabase: Failed to setup error log: %s\n", ret);
            }
            ret = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
            if (ret != SQLITE_OK) {
                --g_sqlite_users;
                throw Failure("SQLiteDatabase: Failed to configure serialized threading mode: %s\n", ret);
            }
        }
        const int ret{sqlite3_initialize()};
        if (ret != SQLITE_OK) {
            if (--g_sqlite_users == 0) sqlite3_shutdown();
            throw Failure("SQLiteDatabase: Failed to initialize SQLite: %s\n", ret);
        }
    }
    try {
        Open();
    } catch (const std::runtime_error&) {
        Cleanup();
        throw;
    }
}

SQLiteDatabase::~SQLiteDatabase()
{
    Cleanup();
}

void SQLiteDatabase::Cleanup() noexcept
{
    try {
        CloseConnection();
    } catch (const std::runtime_error& e) {
        // A destructor must not throw; the handle stays open until exit.
        LogWarning("%s", e.what());
    }
    std::lock_guard lock{g_sqlite_users_lock};
    if (--g_sqlite_users == 0) {
        const int ret{sqlite3_shutdown()};
        if (ret != SQLITE_OK) LogWarning("SQLiteDatabase: Failed to shutdown SQLite: %s", sqlite3_errstr(ret));
    }
}

std::vector<fs::path> SQLiteDatabase::ListFiles() const
{
    const fs::path file{fs::PathFromUtf8(m_data_file)};
    fs::path journal{file};
    journal += "-journal";
    return {file, journal};
}

void SQLiteDatabase::Open()
{
    if (m_db == nullptr) {
        CreateDirectoriesIfMissing(m_directory);
        // The library would create the file with the umask's mode; it holds
        // keys, and the journal takes the same mode as the file.
        if (!PrepareOwnerOnlyFile(fs::PathFromUtf8(m_data_file))) {
            throw Failure("SQLiteDatabase: Failed to open database: %s\n", SQLITE_CANTOPEN);
        }
        int ret{sqlite3_open_v2(m_data_file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr)};
        if (ret != SQLITE_OK) {
            sqlite3_close(m_db);
            m_db = nullptr;
            throw Failure("SQLiteDatabase: Failed to open database: %s\n", ret);
        }
        ret = sqlite3_extended_result_codes(m_db, 1);
        if (ret != SQLITE_OK) throw Failure("SQLiteDatabase: Failed to enable extended result codes: %s\n", ret);
        if (LogCategoryEnabled(QDLog::WALLETDB, util::log::Level::Trace)) {
            ret = sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, TraceSqlCallback, this);
            if (ret != SQLITE_OK) LogWarning("Failed to enable SQL tracing for %s", m_data_file);
        }
    }

    if (sqlite3_db_readonly(m_db, "main") != 0) {
        throw std::runtime_error{"SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed"};
    }

    ApplyPragma(m_db, "locking_mode", "exclusive", "Unable to change database locking mode to exclusive");
    int ret{sqlite3_exec(m_db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr)};
    if (ret != SQLITE_OK) throw LockFailure(ret, m_data_file);
    ret = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) throw Failure("SQLiteDatabase: Unable to end exclusive lock transaction: %s\n", ret);

    ApplyPragma(m_db, "fullfsync", "true", "Failed to enable fullfsync");
    // Erased records must not linger: a plain key erased when the wallet is
    // encrypted would otherwise stay readable in a free page of the file, and
    // in the old pages the journal keeps after the transaction that erased it.
    ApplyPragma(m_db, "secure_delete", "true", "Failed to enable secure delete");
    ApplyPragma(m_db, "journal_mode", "TRUNCATE", "Failed to set the journal to be truncated after each transaction");
    if (m_no_sync) {
        LogWarning("SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur.");
        ApplyPragma(m_db, "synchronous", "OFF", "Failed to set synchronous mode to OFF");
    }

    sqlite3_stmt* check_main{nullptr};
    ret = sqlite3_prepare_v2(m_db, "SELECT name FROM sqlite_master WHERE type='table' AND name='main'", -1, &check_main, nullptr);
    if (ret != SQLITE_OK) throw Failure("SQLiteDatabase: Failed to prepare statement to check table existence: %s\n", ret);
    ret = sqlite3_step(check_main);
    if (sqlite3_finalize(check_main) != SQLITE_OK) {
        throw Failure("SQLiteDatabase: Failed to finalize statement checking table existence: %s\n", ret);
    }
    if (ret == SQLITE_DONE) {
        // One transaction: a crash part way leaves a file with no table, which
        // the next open creates again, never a table without the ids that
        // mark the file as a wallet.
        ret = sqlite3_exec(m_db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        if (ret != SQLITE_OK) throw Failure("SQLiteDatabase: Failed to create new database: %s\n", ret);
        try {
            ret = sqlite3_exec(m_db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr, nullptr, nullptr);
            if (ret != SQLITE_OK) throw Failure("SQLiteDatabase: Failed to create new database: %s\n", ret);
            ApplyPragma(m_db, "application_id", tfm::format("%d", static_cast<int32_t>(WalletApplicationId())),
                        "Failed to set the application id");
            ApplyPragma(m_db, "user_version", tfm::format("%d", WALLET_SCHEMA_VERSION), "Failed to set the wallet schema version");
            ret = sqlite3_exec(m_db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
            if (ret != SQLITE_OK) throw Failure("SQLiteDatabase: Failed to create new database: %s\n", ret);
        } catch (const std::runtime_error&) {
            sqlite3_exec(m_db, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
            throw;
        }
    } else if (ret != SQLITE_ROW) {
        throw Failure("SQLiteDatabase: Failed to execute statement to check table existence: %s\n", ret);
    }
}

void SQLiteDatabase::TakeWriterSlot() const
{
    m_writer_slot.acquire();
    m_writer_holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void SQLiteDatabase::GiveBackWriterSlot() const
{
    m_writer_holder.store(std::thread::id{}, std::memory_order_relaxed);
    m_writer_slot.release();
}

bool SQLiteDatabase::Compact()
{
    if (m_db == nullptr) return false;
    // The library cannot rebuild the file inside a transaction, and this
    // thread's own would not end while it waited here.
    if (WriterSlotHeldHere()) {
        LogWarning("Cannot compact %s inside a transaction of the same thread", EscapeLogField(m_data_file));
        return false;
    }
    // Every batch shares the one connection: another batch's open
    // transaction would make the rebuild fail, so it waits for its end.
    TakeWriterSlot();
    char* message{nullptr};
    const int res{sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, &message)};
    // Rebuilding the file changes the schema's version.
    if (res == SQLITE_OK) RenewStatements();
    GiveBackWriterSlot();
    if (res != SQLITE_OK) {
        LogWarning("Unable to compact %s: %s", EscapeLogField(m_data_file), message ? message : sqlite3_errstr(res));
    }
    sqlite3_free(message);
    return res == SQLITE_OK;
}

namespace {

//! The name of the file a backup is written to before it is moved over its
//! destination: the destination's own name with this after it, so that a
//! user who finds one left by a crash can tell what it is.
constexpr char BACKUP_TEMP_SUFFIX[]{".incomplete-backup-"};
//! Random characters that make each such name new.
constexpr char BACKUP_TEMP_RANDOM[]{"XXXXXX"};
//! Links followed from a destination before it counts as a loop.
constexpr int MAX_BACKUP_LINKS{40};
//! What the library adds to a database's name for its journal.
constexpr std::string_view JOURNAL_SUFFIX{"-journal"};
//! Pages copied between looks at whether the copy should stop.
constexpr int BACKUP_STEP_PAGES{256};

std::string Shown(const fs::path& path)
{
    return EscapeLogField(fs::PathToUtf8(path));
}

//! What a file that is not a regular one is, for messages.
std::string KindOf(const fs::file_status& status)
{
    switch (status.type()) {
    case fs::file_type::directory: return "a directory";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::character: return "a character device";
    case fs::file_type::block: return "a block device";
    case fs::file_type::socket: return "a socket";
    default: return "";
    }
}

//! Longest path of a file the library opens: its journal's name, the file's
//! own with "-journal" appended, must fit the library's limit too.
size_t LongestOpenablePath()
{
    const sqlite3_vfs* vfs{sqlite3_vfs_find(nullptr)};
    if (!vfs || vfs->mxPathname <= static_cast<int>(JOURNAL_SUFFIX.size())) return 0;
    return static_cast<size_t>(vfs->mxPathname) - JOURNAL_SUFFIX.size();
}

//! The file a backup to `path` (absolute) is written to: a symbolic link is
//! followed, whether or not its target exists yet, as opening the path
//! would; the directory is made canonical. None, with error saying why,
//! when the path cannot be used.
std::optional<fs::path> ResolveBackupTarget(fs::path path, std::string& error)
{
    std::error_code ec;
    for (int links{0};; ++links) {
        const fs::file_status status{fs::symlink_status(path, ec)};
        if (ec && ec != std::errc::no_such_file_or_directory) {
            error = strprintf("Backup destination %s cannot be read: %s", Shown(path), ec.message());
            return std::nullopt;
        }
        if (!fs::is_symlink(status)) break;
        if (links == MAX_BACKUP_LINKS) {
            error = strprintf("Backup destination %s leads through more than %d symbolic links", Shown(path),
                              MAX_BACKUP_LINKS);
            return std::nullopt;
        }
        const fs::path to{fs::read_symlink(path, ec)};
        if (ec) {
            error = strprintf("Backup destination %s is a link that cannot be read: %s", Shown(path), ec.message());
            return std::nullopt;
        }
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
    const fs::path name{path.filename()};
    if (name.empty() || name == "." || name == "..") {
        error = strprintf("Backup destination %s does not name a file", Shown(path));
        return std::nullopt;
    }
    const fs::path directory{fs::canonical(path.parent_path(), ec)};
    if (ec) {
        error = strprintf("Backup destination %s lies in a directory that cannot be used: %s", Shown(path),
                          ec.message());
        return std::nullopt;
    }
    return directory / name;
}

//! Whether the database `other` holds a record whose key starts with
//! `prefix` that `own` lacks: records that a wallet never loses, so that an
//! earlier copy of the same wallet holds none of them. A database without
//! the records' table holds none. The SQLite result code.
int ForeignKeyOf(sqlite3* other, sqlite3* own, std::span<const std::byte> prefix, bool& foreign)
{
    foreign = false;
    sqlite3_stmt* has_table{nullptr};
    int res{sqlite3_prepare_v2(other, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'main'", -1,
                               &has_table, nullptr)};
    if (res == SQLITE_OK) res = sqlite3_step(has_table);
    sqlite3_finalize(has_table);
    if (res == SQLITE_DONE) return SQLITE_OK;
    if (res != SQLITE_ROW) return res;
    sqlite3_stmt* keys{nullptr};
    sqlite3_stmt* lookup{nullptr};
    res = sqlite3_prepare_v2(other, "SELECT key FROM main WHERE instr(key, ?) = 1", -1, &keys, nullptr);
    if (res == SQLITE_OK) res = sqlite3_prepare_v2(own, "SELECT 1 FROM main WHERE key = ?", -1, &lookup, nullptr);
    if (res == SQLITE_OK) {
        res = sqlite3_bind_blob(keys, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_STATIC);
    }
    while (res == SQLITE_OK && !foreign) {
        res = sqlite3_step(keys);
        if (res == SQLITE_DONE) {
            res = SQLITE_OK;
            break;
        }
        if (res != SQLITE_ROW) break;
        res = sqlite3_bind_blob(lookup, 1, sqlite3_column_blob(keys, 0), sqlite3_column_bytes(keys, 0),
                                SQLITE_TRANSIENT);
        if (res != SQLITE_OK) break;
        res = sqlite3_step(lookup);
        foreign = res == SQLITE_DONE;
        res = res == SQLITE_ROW || res == SQLITE_DONE ? sqlite3_reset(lookup) : res;
    }
    sqlite3_finalize(lookup);
    sqlite3_finalize(keys);
    return res;
}

//! Whether the existing regular file `path` may be replaced by a backup.
//! Never a file this process holds open: an open wallet's file or journal,
//! or the lock file of the data or blocks directory, would be left to the
//! process as a deleted file while the path held the backup. Otherwise an
//! empty file, or an SQLite database no other connection holds that is
//! empty or a wallet's, and no other wallet's (see ForeignKeyOf). When not,
//! error says why.
bool ReplaceableByBackup(const fs::path& path, sqlite3* own, std::span<const std::byte> own_keys, std::string& error)
{
    // Checked before the file is opened here: closing a descriptor of a file
    // drops every lock this process holds on it.
    std::error_code ec;
    const std::optional<compat::FileIdentity> identity{compat::IdentityOf(path, ec)};
    if (!identity) {
        error = strprintf("Backup destination %s cannot be read: %s", Shown(path), ec.message());
        return false;
    }
    const bool held{compat::HeldOpenByThisProcess(*identity, ec)};
    if (ec) {
        error = strprintf("Backup destination %s is left as it is: the files this node holds open cannot be listed "
                          "(%s)", Shown(path), ec.message());
        return false;
    }
    if (held) {
        error = strprintf("Backup destination %s is a file this node holds open (a wallet database, its journal or a "
                          "lock file); it is left as it is", Shown(path));
        return false;
    }
    if (fs::file_size(path, ec) == 0 && !ec) return true;
    char header[16]{};
    if (FILE* file{std::fopen(path.c_str(), "rb")}) {
        const size_t got{std::fread(header, 1, sizeof(header), file)};
        std::fclose(file);
        if (got != sizeof(header) || std::memcmp(header, "SQLite format 3", sizeof(header)) != 0) {
            error = IsBDBFile(path)
                        ? strprintf("Backup destination %s holds a legacy wallet; it is left as it is", Shown(path))
                        : strprintf("Backup destination %s is not a wallet file; it is left as it is", Shown(path));
            return false;
        }
    } else {
        const int err{errno};
        error = strprintf("Backup destination %s cannot be read: %s", Shown(path), std::strerror(err));
        return false;
    }
    sqlite3* db{nullptr};
    int res{sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr)};
    if (res == SQLITE_OK) res = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    bool foreign{false};
    bool other_program{false};
    if (res == SQLITE_OK) {
        // A database that holds anything but lacks the records' table is
        // another program's: a wallet's file always has that table.
        sqlite3_stmt* shape{nullptr};
        res = sqlite3_prepare_v2(db, "SELECT count(*), count(CASE WHEN type = 'table' AND name = 'main' THEN 1 END) "
                                     "FROM sqlite_master", -1, &shape, nullptr);
        if (res == SQLITE_OK) res = sqlite3_step(shape);
        if (res == SQLITE_ROW) {
            other_program = sqlite3_column_int(shape, 0) > 0 && sqlite3_column_int(shape, 1) == 0;
            res = SQLITE_OK;
        }
        sqlite3_finalize(shape);
        if (res == SQLITE_OK && !other_program && !own_keys.empty()) res = ForeignKeyOf(db, own, own_keys, foreign);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    if (res != SQLITE_OK) {
        error = strprintf("Backup destination %s cannot be replaced: %s", Shown(path), sqlite3_errstr(res));
    } else if (other_program) {
        error = strprintf("Backup destination %s is not a wallet file; it is left as it is", Shown(path));
    } else if (foreign) {
        error = strprintf("Backup destination %s holds another wallet; it is left as it is", Shown(path));
    }
    return res == SQLITE_OK && !foreign && !other_program;
}

//! The name of the temporary files of a backup to `target`, up to their
//! random part: the destination's name, cut where the name would leave no
//! room for the rest, the random part and the library's "-journal"
//! included, or the path no room within what the library opens. None when
//! the directory's path alone leaves no room.
std::optional<std::string> BackupTempPrefix(const fs::path& target)
{
    constexpr size_t LONGEST_NAME{255};
    constexpr size_t ADDED{sizeof(BACKUP_TEMP_SUFFIX) - 1 + sizeof(BACKUP_TEMP_RANDOM) - 1};
    const size_t directory{fs::PathToUtf8(target.parent_path() / "").size()};
    const size_t path_limit{LongestOpenablePath()};
    if (directory + ADDED > path_limit) return std::nullopt;
    std::string name{fs::PathToUtf8(target.filename())};
    if (size_t cut{std::min(LONGEST_NAME - ADDED - JOURNAL_SUFFIX.size(), path_limit - directory - ADDED)};
        name.size() > cut) {
        // Never half of a character: the name stays readable text.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name + BACKUP_TEMP_SUFFIX;
}

//! A temporary file not written to for this long is no running backup's.
constexpr auto BACKUP_LEFTOVER_AGE{std::chrono::minutes{10}};

//! Removes what earlier backups to `target` left beside it when a crash cut
//! them: only files of this node's own temporary name for that target,
//! regular files owned by this user that no backup is writing (none of this
//! process holds them, and none has written to them for a while). Anything
//! else is left alone.
void RemoveBackupLeftovers(const fs::path& target)
{
    const std::optional<std::string> made_as{BackupTempPrefix(target)};
    if (!made_as) return;
    const std::string& prefix{*made_as};
    constexpr size_t RANDOM{sizeof(BACKUP_TEMP_RANDOM) - 1};
    std::error_code ec;
    for (fs::directory_iterator it{target.parent_path(), ec}, end; !ec && it != end; it.increment(ec)) {
        std::string name{fs::PathToUtf8(it->path().filename())};
        if (name.ends_with(JOURNAL_SUFFIX)) name.resize(name.size() - JOURNAL_SUFFIX.size());
        if (name.size() != prefix.size() + RANDOM || !name.starts_with(prefix)) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const auto written{std::chrono::system_clock::from_time_t(st.st_mtime)};
        if (written > std::chrono::system_clock::now() - BACKUP_LEFTOVER_AGE) continue;
        const compat::FileIdentity identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        if (compat::HeldOpenByThisProcess(identity, ec) || ec) {
            ec.clear();
            continue;
        }
        if (::unlink(it->path().c_str()) == 0) {
            LogInfo("Removed %s, left by a backup that did not finish", Shown(it->path()));
        }
    }
}

//! Makes the new, empty file a backup to `target` is first written to, in
//! the same directory; none, with error saying why, when it cannot.
std::optional<fs::path> MakeBackupTempFile(const fs::path& target, std::string& error)
{
    const std::optional<std::string> prefix{BackupTempPrefix(target)};
    std::string temp{prefix ? fs::PathToUtf8(target.parent_path() / (*prefix + BACKUP_TEMP_RANDOM)) : std::string{}};
    if (const size_t limit{LongestOpenablePath()}; !prefix) {
        error = strprintf("Backup destination %s lies in a directory whose path is too long: the backup is written to "
                          "a new file there first, and the database library opens paths of at most %u bytes",
                          Shown(target), limit);
        return std::nullopt;
    }
    const int fd{::mkostemp(temp.data(), O_CLOEXEC)};
    if (fd < 0) {
        const int err{errno};
        if (err == EACCES || err == EPERM || err == EROFS) {
            error = strprintf("Cannot create a backup file in %s: %s; the directory must be writable, since the "
                              "backup is written to a new file there and then moved over the destination",
                              Shown(target.parent_path()), std::strerror(err));
        } else {
            error = strprintf("Cannot create a backup file beside %s: %s", Shown(target), std::strerror(err));
        }
        return std::nullopt;
    }
    ::close(fd);
    return fs::PathFromUtf8(temp);
}

bool SyncFile(const fs::path& path, bool directory)
{
    const int fd{::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC)};
    if (fd < 0) return false;
    const bool ok{::fsync(fd) == 0};
    ::close(fd);
    return ok;
}

} // namespace

util::Result<void> SQLiteDatabase::Backup(const std::string& dest, const std::function<bool()>& interrupted,
                                          std::span<const std::byte> own_keys) const
{
    const auto refuse{[](const std::string& why) -> util::Result<void> {
        LogWarning("%s", why);
        return util::Error{BilingualFromString(why)};
    }};
    // The copy is made in a new owner-only file beside the destination and
    // renamed over it once whole, so that a failed backup leaves the
    // destination as it was. The library is only ever given an absolute
    // path of a file made here: never a URI nor a name such as ":memory:".
    std::error_code ec;
    const fs::path absolute{fs::absolute(fs::PathFromUtf8(dest), ec)};
    if (ec || dest.empty()) {
        return refuse(strprintf("Backup destination \"%s\" is not a usable path", EscapeLogField(dest)));
    }
    std::string why;
    const std::optional<fs::path> resolved{ResolveBackupTarget(absolute, why)};
    if (!resolved) return refuse(why);
    // The copy and its journal, and the look at a database already there.
    const util::Result<util::DescriptorReservation> room{util::ReserveDescriptors(
        util::BACKUP_DESCRIPTORS, tfm::format("a backup of wallet database %s", m_data_file))};
    if (!room) return refuse(util::ResultErrorText(room).source_text);
    const fs::path& target{*resolved};
    const fs::file_status status{fs::symlink_status(target, ec)};
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return refuse(strprintf("Backup destination %s cannot be read: %s", Shown(target), ec.message()));
    }
    if (fs::exists(status)) {
        if (!fs::is_regular_file(status)) {
            const std::string kind{KindOf(status)};
            return refuse(kind.empty() ? strprintf("Backup destination %s is not a regular file", Shown(target))
                                       : strprintf("Backup destination %s is %s, not a regular file", Shown(target), kind));
        }
        if (!ReplaceableByBackup(target, m_db, own_keys, why)) return refuse(why);
    }
    RemoveBackupLeftovers(target);
    const std::optional<fs::path> made{MakeBackupTempFile(target, why)};
    if (!made) return refuse(why);
    const fs::path& temp_path{*made};

    sqlite3* db_copy{nullptr};
    int res{sqlite3_open_v2(temp_path.c_str(), &db_copy, SQLITE_OPEN_READWRITE, nullptr)};
    if (res != SQLITE_OK) {
        why = strprintf("Cannot open the backup file %s: %s", Shown(temp_path), sqlite3_errstr(res));
    } else {
        // The one connection sees other batches' uncommitted writes: copy
        // only between transactions.
        TakeWriterSlot();
        sqlite3_backup* backup{sqlite3_backup_init(db_copy, "main", m_db, "main")};
        if (backup == nullptr) {
            why = strprintf("Unable to begin sqlite backup: %s", sqlite3_errmsg(m_db));
        } else {
            // In steps, so that a shutdown need not wait for a large copy.
            do {
                res = sqlite3_backup_step(backup, BACKUP_STEP_PAGES);
            } while ((res == SQLITE_OK || res == SQLITE_BUSY || res == SQLITE_LOCKED) &&
                     !(interrupted && interrupted()));
            if (res != SQLITE_DONE) {
                why = res == SQLITE_OK || res == SQLITE_BUSY || res == SQLITE_LOCKED
                          ? strprintf("The backup to %s was interrupted by a shutdown", Shown(target))
                          : strprintf("Cannot write the backup file %s: %s", Shown(temp_path), sqlite3_errstr(res));
                sqlite3_backup_finish(backup);
            } else if (const int finished{sqlite3_backup_finish(backup)}; finished != SQLITE_OK) {
                why = strprintf("Cannot write the backup file %s: %s", Shown(temp_path), sqlite3_errstr(finished));
            }
        }
        GiveBackWriterSlot();
    }
    if (const int closed{sqlite3_close(db_copy)}; closed != SQLITE_OK && why.empty()) {
        why = strprintf("Cannot close the backup file %s: %s", Shown(temp_path), sqlite3_errstr(closed));
    }
    if (why.empty() && !m_no_sync && !SyncFile(temp_path, /*directory=*/false)) {
        why = strprintf("Cannot write the backup file %s to disk: %s", Shown(temp_path), std::strerror(errno));
    }
    if (why.empty() && ::rename(temp_path.c_str(), target.c_str()) != 0) {
        why = strprintf("Cannot move the backup to %s: %s", Shown(target), std::strerror(errno));
    }
    if (!why.empty()) {
        fs::path journal{temp_path};
        journal += "-journal";
        for (const fs::path& leftover : {temp_path, journal}) fs::remove(leftover, ec);
        return refuse(why);
    }
    if (!m_no_sync) SyncFile(target.parent_path(), /*directory=*/true);
    return {};
}

SQLiteDatabase::Statements SQLiteDatabase::TakeStatements()
{
    {
        std::lock_guard lock{m_pool_mutex};
        if (!m_statement_pool.empty()) {
            const Statements taken{m_statement_pool.back()};
            m_statement_pool.pop_back();
            return taken;
        }
    }
    // Read before preparing: a change of the schema in between then only
    // costs preparing them again.
    Statements made{.generation = StatementGeneration()};
    const std::pair<sqlite3_stmt**, const char*> statements[]{
        {&made.read, "SELECT value FROM main WHERE key = ?"},
        {&made.insert, "INSERT INTO main VALUES(?, ?)"},
        {&made.overwrite, "INSERT or REPLACE into main values(?, ?)"},
        {&made.erase, "DELETE FROM main WHERE key = ?"},
        {&made.erase_prefix, "DELETE FROM main WHERE instr(key, ?) = 1"},
    };
    for (const auto& [stmt, sql] : statements) {
        const int res{sqlite3_prepare_v2(m_db, sql, -1, stmt, nullptr)};
        if (res != SQLITE_OK) {
            for (const auto& [done, unused] : statements) {
                sqlite3_finalize(*done);
                *done = nullptr;
            }
            throw Failure("SQLiteDatabase: Failed to setup SQL statements: %s\n", res);
        }
    }
    return made;
}

namespace {

void FinalizeSet(const SQLiteDatabase::Statements& set)
{
    for (sqlite3_stmt* stmt : {set.read, set.insert, set.overwrite, set.erase, set.erase_prefix}) sqlite3_finalize(stmt);
}

} // namespace

void SQLiteDatabase::ReturnStatements(const Statements& statements)
{
    std::lock_guard lock{m_pool_mutex};
    if (statements.generation != StatementGeneration()) {
        FinalizeSet(statements);
        return;
    }
    m_statement_pool.push_back(statements);
}

void SQLiteDatabase::FinalizePooledStatements()
{
    std::lock_guard lock{m_pool_mutex};
    for (const Statements& set : m_statement_pool) FinalizeSet(set);
    m_statement_pool.clear();
}

void SQLiteDatabase::RenewStatements()
{
    std::lock_guard lock{m_pool_mutex};
    m_statement_generation.fetch_add(1, std::memory_order_acq_rel);
    for (const Statements& set : m_statement_pool) FinalizeSet(set);
    m_statement_pool.clear();
}

void SQLiteDatabase::CloseConnection()
{
    // Statements keep a connection from closing.
    FinalizePooledStatements();
    const int res{sqlite3_close(m_db)};
    if (res != SQLITE_OK) throw Failure("SQLiteDatabase: Failed to close database: %s\n", res);
    m_db = nullptr;
}

std::unique_ptr<DatabaseBatch> SQLiteDatabase::NewBatch()
{
    Assert(m_db != nullptr);
    return std::make_unique<SQLiteBatch>(*this);
}

bool SQLiteDatabase::HasActiveTxn() const
{
    return m_db != nullptr && sqlite3_get_autocommit(m_db) == 0;
}

bool SQLiteDatabase::CheckDatabase(bilingual_str& error, const std::function<bool()>& interrupted)
{
    Assert(m_db != nullptr);
    const std::optional<int> read_id{QueryPragmaInt(m_db, "application_id", "the application id", error)};
    if (!read_id) return false;
    const uint32_t app_id{static_cast<uint32_t>(*read_id)};
    if (app_id != WalletApplicationId()) {
        error = FormatBilingual(TranslatableText{"SQLiteDatabase: Unexpected application id. Expected %u, got %u"},
                                WalletApplicationId(), app_id);
        return false;
    }
    const std::optional<int> version{QueryPragmaInt(m_db, "user_version", "sqlite wallet schema version", error)};
    if (!version) return false;
    if (*version != WALLET_SCHEMA_VERSION) {
        error = FormatBilingual(TranslatableText{"SQLiteDatabase: Unknown sqlite wallet schema version %d. Only version %d is supported"},
                                *version, WALLET_SCHEMA_VERSION);
        return false;
    }

    // A large file takes long to check: a shutdown ends the check, failed.
    struct Interrupt {
        const std::function<bool()>& asked;
        bool raised{false};
    } interrupt{interrupted};
    constexpr int CHECK_STEPS{100000};
    if (interrupted) {
        sqlite3_progress_handler(m_db, CHECK_STEPS, [](void* arg) {
            auto& state{*static_cast<Interrupt*>(arg)};
            state.raised = state.raised || state.asked();
            return state.raised ? 1 : 0;
        }, &interrupt);
    }
    sqlite3_stmt* stmt{nullptr};
    int ret{sqlite3_prepare_v2(m_db, "PRAGMA integrity_check", -1, &stmt, nullptr)};
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        error = FormatBilingual(TranslatableText{"SQLiteDatabase: Failed to prepare statement to verify database: %s"},
                                sqlite3_errstr(ret));
        return false;
    }
    while (true) {
        ret = sqlite3_step(stmt);
        if (ret == SQLITE_DONE) break;
        if (interrupt.raised) {
            error = BilingualFromString(strprintf("The check of %s was interrupted by a shutdown", EscapeLogField(m_data_file)));
            break;
        }
        if (ret != SQLITE_ROW) {
            error = FormatBilingual(TranslatableText{"SQLiteDatabase: Failed to execute statement to verify database: %s"},
                                    sqlite3_errstr(ret));
            break;
        }
        const char* msg{reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))};
        if (msg == nullptr) {
            error = FormatBilingual(TranslatableText{"SQLiteDatabase: Failed to read database verification error: %s"},
                                    sqlite3_errstr(ret));
            break;
        }
        const std::string line{msg};
        if (line == "ok") continue;
        if (error.empty()) {
            error = TranslateToBilingual(TranslatableText{"Failed to verify database"});
            error.source_text += "\n";
            error.localized_text += "\n";
        }
        error.source_text += line + "\n";
        error.localized_text += line + "\n";
    }
    sqlite3_finalize(stmt);
    if (interrupted) sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    return error.empty();
}

SQLiteBatch::SQLiteBatch(SQLiteDatabase& database)
    : m_database{database}, m_exec_handler{std::make_unique<SQliteExecHandler>()}
{
    Assert(m_database.m_db != nullptr);
    PrepareStatements();
}

SQLiteBatch::~SQLiteBatch()
{
    try {
        Close();
    } catch (const std::exception& e) {
        LogWarning("%s", e.what());
    }
    m_exec_handler.reset();
}

void SQLiteBatch::PrepareStatements()
{
    const SQLiteDatabase::Statements taken{m_database.TakeStatements()};
    m_read_stmt = taken.read;
    m_insert_stmt = taken.insert;
    m_overwrite_stmt = taken.overwrite;
    m_erase_stmt = taken.erase;
    m_erase_prefix_stmt = taken.erase_prefix;
    m_statements_generation = taken.generation;
}

bool SQLiteBatch::RenewStaleStatements()
{
    if (m_read_stmt != nullptr && m_statements_generation == m_database.StatementGeneration()) return true;
    if (m_read_stmt != nullptr) {
        m_database.ReturnStatements({m_read_stmt, m_insert_stmt, m_overwrite_stmt, m_erase_stmt, m_erase_prefix_stmt,
                                     m_statements_generation});
        m_read_stmt = m_insert_stmt = m_overwrite_stmt = m_erase_stmt = m_erase_prefix_stmt = nullptr;
    }
    try {
        PrepareStatements();
    } catch (const std::runtime_error& e) {
        LogWarning("%s", e.what());
        return false;
    }
    return true;
}

void SQLiteBatch::Close()
{
    bool force_conn_refresh{false};
    if (m_in_txn && m_database.m_db != nullptr) {
        if (TxnAbort() || !m_in_txn) {
            LogWarning("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted");
        } else {
            LogWarning("SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection..");
            force_conn_refresh = true;
        }
    }

    if (!force_conn_refresh && m_read_stmt != nullptr && m_database.m_db != nullptr) {
        m_database.ReturnStatements({m_read_stmt, m_insert_stmt, m_overwrite_stmt, m_erase_stmt, m_erase_prefix_stmt,
                                     m_statements_generation});
        m_read_stmt = m_insert_stmt = m_overwrite_stmt = m_erase_stmt = m_erase_prefix_stmt = nullptr;
    }
    const std::pair<sqlite3_stmt**, const char*> statements[]{
        {&m_read_stmt, "read"},
        {&m_insert_stmt, "insert"},
        {&m_overwrite_stmt, "overwrite"},
        {&m_erase_stmt, "delete"},
        {&m_erase_prefix_stmt, "delete prefix"},
    };
    for (const auto& [stmt, name] : statements) {
        if (*stmt == nullptr) continue;
        const int res{sqlite3_finalize(*stmt)};
        if (res != SQLITE_OK) {
            LogWarning("SQLiteBatch: Batch closed but could not finalize %s statement: %s", name, sqlite3_errstr(res));
        }
        *stmt = nullptr;
    }

    if (force_conn_refresh) {
        // Closing the connection discards the half-finished transaction.
        m_database.CloseConnection();
        m_in_txn = false;
        m_database.GiveBackWriterSlot();
        try {
            m_database.Open();
        } catch (const std::runtime_error&) {
            m_database.CloseConnection();
            throw;
        }
    }
}

bool SQLiteBatch::TxnEndedByLibrary()
{
    if (!m_in_txn || m_database.HasActiveTxn()) return false;
    LogWarning("SQLiteBatch: The transaction was ended by the database after an error");
    m_in_txn = false;
    m_database.GiveBackWriterSlot();
    return true;
}

bool SQLiteBatch::ReadKey(DataStream&& key, DataStream& value)
{
    if (m_database.m_db == nullptr) return false;
    if (!RenewStaleStatements()) return false;
    if (!BindBlobToStatement(m_read_stmt, 1, key.UnreadSpan(), "key")) return false;
    const int res{sqlite3_step(m_read_stmt)};
    if (res != SQLITE_ROW) {
        if (res != SQLITE_DONE) LogWarning("Unable to execute read statement: %s", sqlite3_errstr(res));
        ResetStatement(m_read_stmt);
        return false;
    }
    value.clear();
    value.write(ColumnBytes(m_read_stmt, 0));
    ResetStatement(m_read_stmt);
    return true;
}

bool SQLiteBatch::WriteKey(DataStream&& key, DataStream&& value, bool overwrite)
{
    if (m_database.m_db == nullptr) return false;
    if (!RenewStaleStatements()) return false;
    // Writing on after the library dropped the transaction would commit
    // each statement on its own: half a transaction on disk.
    if (TxnEndedByLibrary()) return false;
    sqlite3_stmt* stmt{overwrite ? m_overwrite_stmt : m_insert_stmt};
    if (!BindBlobToStatement(stmt, 1, key.UnreadSpan(), "key")) return false;
    if (!BindBlobToStatement(stmt, 2, value.UnreadSpan(), "value")) return false;
    return StepWrite(stmt, /*exec=*/false);
}

bool SQLiteBatch::ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> blob)
{
    if (m_database.m_db == nullptr) return false;
    if (TxnEndedByLibrary()) return false;
    if (!BindBlobToStatement(stmt, 1, blob, "key")) return false;
    return StepWrite(stmt, /*exec=*/true);
}

bool SQLiteBatch::StepWrite(sqlite3_stmt* stmt, bool exec)
{
    const bool take_slot{!m_in_txn};
    if (take_slot) {
        m_database.FlushSubmittedWrites();
        m_database.TakeWriterSlot();
    }
    const int res{sqlite3_step(stmt)};
    ResetStatement(stmt);
    if (res != SQLITE_DONE) {
        m_last_write_error = sqlite3_errstr(res);
        if (exec) {
            LogWarning("Unable to execute exec statement: %s", sqlite3_errstr(res));
        } else {
            LogWarning("Unable to execute write statement: %s", sqlite3_errstr(res));
        }
    }
    if (take_slot) m_database.GiveBackWriterSlot();
    if (res != SQLITE_DONE) TxnEndedByLibrary();
    return res == SQLITE_DONE;
}

bool SQLiteBatch::DeleteKey(DataStream&& key)
{
    if (m_database.m_db == nullptr || !RenewStaleStatements()) return false;
    return ExecStatement(m_erase_stmt, key.UnreadSpan());
}

bool SQLiteBatch::DeletePrefix(std::span<const std::byte> prefix)
{
    if (m_database.m_db == nullptr || !RenewStaleStatements()) return false;
    return ExecStatement(m_erase_prefix_stmt, prefix);
}

bool SQLiteBatch::KeyExists(DataStream&& key)
{
    if (m_database.m_db == nullptr) return false;
    if (!RenewStaleStatements()) return false;
    if (!BindBlobToStatement(m_read_stmt, 1, key.UnreadSpan(), "key")) return false;
    const int res{sqlite3_step(m_read_stmt)};
    ResetStatement(m_read_stmt);
    return res == SQLITE_ROW;
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewCursor()
{
    if (m_database.m_db == nullptr) return nullptr;
    auto cursor{std::make_unique<SQLiteCursor>()};
    const int res{sqlite3_prepare_v2(m_database.m_db, "SELECT key, value FROM main", -1, &cursor->m_step_stmt, nullptr)};
    if (res != SQLITE_OK) {
        throw std::runtime_error{tfm::format("%s: Failed to setup cursor SQL statement: %s\n", "GetNewCursor", sqlite3_errstr(res))};
    }
    return cursor;
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetPrefixCursor(std::span<const std::byte> prefix)
{
    return PrefixCursor(prefix, /*ordered=*/true);
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetPrefixCursorUnordered(std::span<const std::byte> prefix)
{
    return PrefixCursor(prefix, /*ordered=*/false);
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::PrefixCursor(std::span<const std::byte> prefix, bool ordered)
{
    if (m_database.m_db == nullptr) return nullptr;
    // The first key past the prefix's range: drop trailing 0xff bytes and
    // increment the last one left. Turning them into 0x00 instead would let
    // a shorter key such as 02 (for 01 ff) into the range.
    std::vector<std::byte> start{prefix.begin(), prefix.end()};
    std::vector<std::byte> end{start};
    while (!end.empty() && end.back() == std::byte{0xff}) end.pop_back();
    if (!end.empty()) end.back() = std::byte(std::to_integer<uint8_t>(end.back()) + 1);

    auto cursor{std::make_unique<SQLiteCursor>(std::move(start), std::move(end))};
    // Scanning the table in its own order saves looking each row up from
    // the key index, which costs more than the rows of other types skipped.
    const char* sql;
    if (ordered) {
        sql = cursor->m_range_end.empty() ? "SELECT key, value FROM main WHERE key >= ?"
                                          : "SELECT key, value FROM main WHERE key >= ? AND key < ?";
    } else {
        sql = cursor->m_range_end.empty() ? "SELECT key, value FROM main NOT INDEXED WHERE key >= ?"
                                          : "SELECT key, value FROM main NOT INDEXED WHERE key >= ? AND key < ?";
        cursor->m_report_failed_step = false;
    }
    const int res{sqlite3_prepare_v2(m_database.m_db, sql, -1, &cursor->m_step_stmt, nullptr)};
    if (res != SQLITE_OK) throw Failure("SQLiteDatabase: Failed to setup cursor SQL statement: %s\n", res);
    if (!BindBlobToStatement(cursor->m_step_stmt, 1, cursor->m_range_start, "prefix_start")) return nullptr;
    if (!cursor->m_range_end.empty() && !BindBlobToStatement(cursor->m_step_stmt, 2, cursor->m_range_end, "prefix_end")) {
        return nullptr;
    }
    return cursor;
}

SQLiteCursor::~SQLiteCursor()
{
    if (m_step_stmt == nullptr) return; // preparing it failed
    sqlite3_clear_bindings(m_step_stmt);
    sqlite3_reset(m_step_stmt);
    const int res{sqlite3_finalize(m_step_stmt)};
    if (res != SQLITE_OK) LogWarning("Cursor closed but could not finalize cursor statement: %s", sqlite3_errstr(res));
}

DatabaseCursor::Status SQLiteCursor::Next(DataStream& key, DataStream& value)
{
    const int res{sqlite3_step(m_step_stmt)};
    if (res == SQLITE_DONE) return Status::AT_END;
    if (res != SQLITE_ROW) {
        if (m_report_failed_step) LogWarning("Unable to execute cursor step: %s", sqlite3_errstr(res));
        return Status::STEP_FAILED;
    }
    key.clear();
    value.clear();
    key.write(ColumnBytes(m_step_stmt, 0));
    value.write(ColumnBytes(m_step_stmt, 1));
    return Status::HAS_RECORD;
}

bool SQLiteBatch::TxnBegin()
{
    if (m_database.m_db == nullptr || m_in_txn) return false;
    m_database.FlushSubmittedWrites();
    m_database.TakeWriterSlot();
    Assert(!m_database.HasActiveTxn());
    Assert(m_exec_handler != nullptr);
    const int res{m_exec_handler->RunStatement(m_database, "BEGIN TRANSACTION")};
    if (res != SQLITE_OK) {
        m_last_write_error = sqlite3_errstr(res);
        LogWarning("SQLiteBatch: Failed to begin the transaction");
        m_database.GiveBackWriterSlot();
        return false;
    }
    m_in_txn = true;
    return true;
}

bool SQLiteBatch::EndTxn(const char* statement, const char* failure_warning)
{
    if (m_database.m_db == nullptr || !m_in_txn) return false;
    Assert(m_exec_handler != nullptr);
    if (TxnEndedByLibrary()) return false;
    const int res{m_exec_handler->RunStatement(m_database, statement)};
    if (res != SQLITE_OK) {
        m_last_write_error = sqlite3_errstr(res);
        LogWarning("%s", failure_warning);
        // A failed commit may still have ended the transaction.
        TxnEndedByLibrary();
        return false;
    }
    m_in_txn = false;
    m_database.GiveBackWriterSlot();
    return true;
}

bool SQLiteBatch::TxnCommit()
{
    return EndTxn("COMMIT TRANSACTION", "SQLiteBatch: Failed to commit the transaction");
}

bool SQLiteBatch::TxnAbort()
{
    return EndTxn("ROLLBACK TRANSACTION", "SQLiteBatch: Failed to abort the transaction");
}

std::unique_ptr<SQLiteDatabase> OpenSQLiteWallet(const fs::path& path, const DatabaseOptions& options,
                                                 DatabaseStatus& status, bilingual_str& error)
{
    try {
        const fs::path data_file{SQLiteDataFilePath(path)};
        auto db{std::make_unique<SQLiteDatabase>(data_file.parent_path(), data_file, options)};
        if (options.check_integrity && !db->CheckDatabase(error, options.interrupted)) {
            status = DatabaseStatus::VERIFY_FAILED;
            return nullptr;
        }
        status = DatabaseStatus::OK;
        return db;
    } catch (const fs::filesystem_error& e) {
        status = DatabaseStatus::LOAD_FAILED;
        error = common::PathAccessError(e);
        return nullptr;
    } catch (const std::runtime_error& e) {
        status = DatabaseStatus::LOAD_FAILED;
        error = BilingualFromString(e.what());
        return nullptr;
    }
}

} // namespace wallet
