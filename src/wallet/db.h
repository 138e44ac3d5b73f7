#ifndef QUENDAL_WALLET_DB_H
#define QUENDAL_WALLET_DB_H

#include <compat/open_files.h>
#include <serialize.h>
#include <streams.h>
#include <support/allocators/secure.h>
#include <util/descriptor_budget.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;

namespace wallet {

//! The back end a wallet database is kept in.
enum class DatabaseKind {
    SQLITE_FILE = 0,
    LEGACY_READ_ONLY = 1,
};

//! How MakeDatabase opens or creates a database.
struct DatabaseOptions {
    bool must_exist{false};
    bool must_create{false};
    std::optional<DatabaseKind> wanted_kind;
    uint64_t new_wallet_flags{0};
    SecureText new_wallet_passphrase;
    bool check_integrity{true};
    bool skip_disk_sync{false};
    //! Opens a wallet whose creation or restore mark is there: for the
    //! restore that made it.
    bool open_unfinished{false};
    //! Asked during the integrity check; true ends it, failed.
    std::function<bool()> interrupted;
    //! Descriptors the caller reserved for the database before it wrote
    //! anything; the database takes them over, or reserves its own.
    std::shared_ptr<util::DescriptorReservation> descriptors;
};

//! The result of loading a wallet's records; a larger value is worse.
enum class DBErrors : int {
    LOADED = 0,
    RESCAN_REQUIRED = 1,
    REWRITE_REQUIRED = 2,
    SIGNER_SUPPORT_MISSING = 3,
    RECOVERABLE_ERROR = 4,
    NEWER_VERSION = 5,
    UNKNOWN_DESCRIPTOR_FOUND = 6,
    LOAD_REFUSED = 7,
    LEGACY_ENTRY_IN_DESCRIPTOR_WALLET = 8,
    LEGACY_FORMAT = 9,
    CORRUPTED = 10,
    //! Sound, but its ranges are more than this machine's memory holds
    //! beside the wallets already loaded.
    TOO_LARGE = 11,
    //! Corrupted: encrypted private keys without a master key that could
    //! decrypt them.
    MASTER_KEY_MISSING = 12,
};

//! Outcome of opening, creating, loading or restoring a wallet. The values
//! are fixed: the command layer maps them to its error codes.
enum class DatabaseStatus {
    OK = 0,
    BAD_PATH = 1,
    BAD_FORMAT = 2,
    LEGACY_UNSUPPORTED = 3,
    ALREADY_OPEN = 4,
    ALREADY_PRESENT = 5,
    NOT_PRESENT = 6,
    CREATE_FAILED = 7,
    LOAD_FAILED = 8,
    VERIFY_FAILED = 9,
    ENCRYPT_FAILED = 10,
    BACKUP_INVALID = 11,
    NAME_EMPTY = 12,
    NAME_INVALID = 13,
};

//! A walk over records in key order. Owned by its caller, used by one
//! thread at a time; it must not outlive the batch's database.
class DatabaseCursor
{
public:
    enum class Status {
        STEP_FAILED = 0,
        HAS_RECORD = 1,
        AT_END = 2,
    };

    virtual ~DatabaseCursor() = default;
    DatabaseCursor() = default;
    DatabaseCursor(const DatabaseCursor&) = delete;
    DatabaseCursor& operator=(const DatabaseCursor&) = delete;

    //! Delivers the next record into key and value (how the streams are
    //! filled is the back end's: SQLite replaces, the legacy reader appends).
    virtual Status Next(DataStream& key, DataStream& value) = 0;
};

//! A unit of work on one database, used by one thread at a time. Several
//! batches of one database may live on different threads.
class DatabaseBatch
{
public:
    //! True with the value replacing value's content when key exists; false
    //! when it does not or on error.
    virtual bool ReadKey(DataStream&& key, DataStream& value) = 0;
    //! Stores the pair; with overwrite false an existing key fails the write.
    virtual bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) = 0;
    virtual bool DeleteKey(DataStream&& key) = 0;
    virtual bool KeyExists(DataStream&& key) = 0;

    virtual ~DatabaseBatch() = default;
    DatabaseBatch() = default;
    DatabaseBatch(const DatabaseBatch&) = delete;
    DatabaseBatch& operator=(const DatabaseBatch&) = delete;

    //! Ends the batch: an open transaction is rolled back.
    virtual void Close() = 0;
    //! Removes every key that begins with prefix.
    virtual bool DeletePrefix(std::span<const std::byte> prefix) = 0;
    //! All records in key order; none on failure.
    virtual std::unique_ptr<DatabaseCursor> GetNewCursor() = 0;
    //! The records whose key begins with prefix, in key order; none on failure.
    virtual std::unique_ptr<DatabaseCursor> GetPrefixCursor(std::span<const std::byte> prefix) = 0;
    //! The same records in whatever order the back end reads fastest; none
    //! on failure. For a caller that orders them itself and, on a failed
    //! step, reads again with GetPrefixCursor, which reports the failure:
    //! this walk may report it to nobody. Back ends without a faster order
    //! walk in key order.
    virtual std::unique_ptr<DatabaseCursor> GetPrefixCursorUnordered(std::span<const std::byte> prefix)
    {
        return GetPrefixCursor(prefix);
    }
    virtual bool TxnBegin() = 0;
    virtual bool TxnCommit() = 0;
    virtual bool TxnAbort() = 0;
    virtual bool HasActiveTxn() = 0;
    //! Why the last write, begin or end of a transaction of this batch
    //! failed, as the back end words it; empty when none failed.
    virtual std::string LastWriteError() const { return {}; }

    //! Decodes the value stored under key; false when it is missing or does
    //! not decode.
    template <typename K, typename T>
    bool ReadValue(const K& key, T& value)
    {
        DataStream ssValue{};
        if (!ReadKey(KeyStream(key), ssValue)) return false;
        try {
            ssValue >> value;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    template <typename K, typename T>
    bool WriteValue(const K& key, const T& value, bool overwrite = true)
    {
        DataStream ssValue{};
        ssValue.reserve(10000);
        ssValue << value;
        return WriteKey(KeyStream(key), std::move(ssValue), overwrite);
    }

    template <typename K>
    bool EraseValue(const K& key)
    {
        return DeleteKey(KeyStream(key));
    }

    template <typename K>
    bool HasValue(const K& key)
    {
        return KeyExists(KeyStream(key));
    }

private:
    template <typename K>
    static DataStream KeyStream(const K& key)
    {
        DataStream ssKey{};
        ssKey.reserve(1000);
        ssKey << key;
        return ssKey;
    }
};

//! One record change handed to the database to be stored with others.
struct PendingWrite {
    enum class Kind { WRITE, INSERT, ERASE, ERASE_PREFIX };
    Kind kind{Kind::WRITE};
    //! The key, or the prefix of ERASE_PREFIX.
    DataStream key;
    DataStream value;
};

//! One open wallet database, owned by its wallet (or by a migration).
class WalletDatabase
{
public:
    WalletDatabase() = default;
    virtual ~WalletDatabase() = default;
    WalletDatabase(const WalletDatabase&) = delete;
    WalletDatabase& operator=(const WalletDatabase&) = delete;

    //! Opens the file when not open yet; raises std::runtime_error on failure.
    virtual void Open() = 0;
    //! Rewrites the database to reclaim space; false on failure.
    virtual bool Compact() = 0;
    //! Writes a complete copy to dest (UTF-8 path); on failure the error
    //! names the file and says why. A long copy ends, failed, once
    //! interrupted (when given) answers true. An existing database at dest
    //! holding a record whose key starts with own_keys that this one lacks
    //! holds another wallet, and is left as it is (no such look when empty).
    virtual util::Result<void> Backup(const std::string& dest, const std::function<bool()>& interrupted,
                                      std::span<const std::byte> own_keys) const = 0;
    //! Backup without an interruption; whether it succeeded.
    bool Backup(const std::string& dest) const { return bool{Backup(dest, {}, {})}; }
    virtual void CloseConnection() = 0;
    //! The main data file as UTF-8 text, for messages.
    virtual std::string DataFilePath() const = 0;
    //! Every file that belongs to the database.
    virtual std::vector<fs::path> ListFiles() const = 0;
    //! "sqlite" or "bdb_ro".
    virtual std::string Format() const = 0;
    virtual std::unique_ptr<DatabaseBatch> NewBatch() = 0;

    //! Hands over writes to be stored in one transaction, in order after
    //! every group handed over before; returns the ticket to wait for.
    //! Groups that wait at the same time share one commit.
    uint64_t SubmitWrites(std::vector<PendingWrite>&& writes);
    //! Waits until the group of ticket has been stored or refused; whether
    //! it was stored. Each ticket is waited for once. When it was refused,
    //! failure (if given) receives the database's reason, if it gave one.
    bool WaitForWrites(uint64_t ticket, std::string* failure = nullptr);
    //! Stores every group handed over so far. Called before any other write,
    //! so that no record can be overwritten by an older group.
    void FlushSubmittedWrites();

private:
    //! Stores the queued groups as the one thread doing so; lock is held on
    //! entry and exit, not while storing.
    void StoreSubmitted(std::unique_lock<std::mutex>& lock);

    std::mutex m_submit_mutex;
    std::condition_variable m_submit_cv;
    std::vector<std::pair<uint64_t, std::vector<PendingWrite>>> m_submitted;
    std::map<uint64_t, bool> m_submit_results;
    //! The database's reason for each refused group that it gave one for.
    std::map<uint64_t, std::string> m_submit_failures;
    uint64_t m_next_ticket{1};
    uint64_t m_stored_ticket{0};
    bool m_storing{false};
};

//! Opens (or creates) the wallet database at path as options ask. On
//! failure returns null with status and error set; never raises for the
//! conditions it checks.
std::unique_ptr<WalletDatabase> MakeDatabase(const fs::path& path, const DatabaseOptions& options,
                                             DatabaseStatus& status, bilingual_str& error);

//! path itself when it names a regular file, else path/"wallet.dat".
//! Raises fs::filesystem_error ("status") when path cannot be examined.
fs::path LegacyDataFilePath(const fs::path& path);
//! path/"wallet.dat".
fs::path SQLiteDataFilePath(const fs::path& path);
//! The identity of the data file of the wallet at path (its SQLite file,
//! else its legacy one), so that two spellings of one wallet compare equal;
//! none when neither file can be looked at.
std::optional<compat::FileIdentity> WalletDataFileIdentity(const fs::path& path);

//! Whether the file looks like a legacy B-tree data file.
bool IsBDBFile(const fs::path& path);
//! Whether the file is an SQLite database of the selected network.
bool IsSQLiteFile(const fs::path& path);

//! The format ListDatabases gives a wallet whose file is there but cannot be read.
inline constexpr char UNREADABLE_WALLET_FORMAT[]{"unreadable"};

//! Wallets found under wallet_dir: (path relative to it, "bdb", "sqlite" or
//! UNREADABLE_WALLET_FORMAT). Never fails: bad entries are skipped with a
//! warning.
std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir);

//! Why the file at `file`, which is there, cannot be read: a symbolic link
//! to nothing, or the reason an open for reading fails ("Permission denied
//! (13)"). Nothing when it opens, is absent or is not a regular file.
std::optional<std::string> UnreadableFileReason(const fs::path& file);

//! Sets skip_disk_sync from -unsafesqlitesync (the field's value as default).
void ApplyDatabaseArgs(const ArgsManager& args, DatabaseOptions& options);

//! Logs the linked SQLite library's version.
void LogDBInfo();

//! The network's message-start bytes read most significant byte first: the
//! SQLite application id of its wallet files.
uint32_t WalletApplicationId();

//! Creates path as an empty owner-only (0600) file when it is missing, so
//! that a library opening it afterwards never creates it with the umask's
//! mode; an existing file is left as it is. False when it cannot be created.
bool PrepareOwnerOnlyFile(const fs::path& path);

//! Copies src to dest, which is owner-only (0600) from its creation and
//! flushed to disk. With exclusive an existing dest fails the copy; without,
//! it is truncated. created, when given, is set as soon as this call has
//! made dest, so that a caller can remove a copy that fails part way.
//! Raises fs::filesystem_error ("copy_file") with the system's error, and
//! CopyInterrupted when interrupted, asked between chunks, says to stop.
void CopyFileOwnerOnly(const fs::path& src, const fs::path& dest, bool exclusive, bool* created = nullptr,
                       const std::function<bool()>& interrupted = {});

//! A copy stopped because its caller asked it to; dest holds part of src.
class CopyInterrupted : public std::runtime_error
{
public:
    CopyInterrupted() : std::runtime_error{"the copy was stopped"} {}
};

} // namespace wallet

#endif // QUENDAL_WALLET_DB_H
