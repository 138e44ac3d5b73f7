/*
 * Turns a legacy wallet into a descriptor wallet stored in SQLite, in stages that hand their state
 * on through CWallet members and MigrationData. MoveStorageToSQLite copies the raw records into a
 * temporary database, makes it m_database and notes the paths in m_pending_storage.
 * PlaceMigratedStorage consumes that note, so it must run after a successful move; it either puts
 * the database under the wallet's name or drops it with the legacy file. GetDescriptorsForLegacy
 * builds the new managers, and ApplyMigrationData installs them and shares transactions and
 * addresses out among the main, watch-only and solvables wallets. Storage steps can be made to
 * fail one at a time through a test hook.
 */
#include <wallet/migration.h>

#include <logging/logging.h>
#include <script/descriptor.h>
#include <util/check.h>
#include <util/descriptor_budget.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/legacy_spkm.h>
#include <wallet/registry.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletload.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wallet {

namespace migration_testing {
namespace {
// One slot for the whole process: arming a second step replaces the first, and NONE means that no
// step is asked to fail.
StorageStep g_fail_step{StorageStep::NONE};
} // namespace
void FailStorageStep(StorageStep step) { g_fail_step = step; }
} // namespace migration_testing

namespace {

using migration_testing::StorageStep;

//! Whether the test hook asks this step to fail; a failure is reported once.
bool InjectedFailure(StorageStep step)
{
    if (migration_testing::g_fail_step != step) return false;
    // Disarmed before reporting, so a second attempt at the same step runs for real.
    migration_testing::g_fail_step = StorageStep::NONE;
    return true;
}

//! Descriptors for the next open of the migrated database, taken before the
//! step that needs them: a refusal, naming the limit, then comes while the
//! legacy file is unchanged.
bool ReserveMigratedDatabase(const std::string& name, DatabaseOptions& options, bilingual_str& error)
{
    // The reservation moves into a shared pointer in options, so it lasts as long as someone holds
    // that pointer. On refusal options stays as it was and only error is set.
    util::Result<util::DescriptorReservation> room{util::ReserveDescriptors(
        util::WALLET_DATABASE_DESCRIPTORS, tfm::format("the migrated database of wallet \"%s\"", name),
        /*keep_free=*/util::BACKUP_DESCRIPTORS)};
    if (!room) {
        error = util::ResultErrorText(room);
        return false;
    }
    options.descriptors = std::make_shared<util::DescriptorReservation>(std::move(room.value()));
    return true;
}

} // namespace

namespace migration_fs {

// The small file-system layer of the storage move: durable writes need the
// file and the directory entry that names it both on disk.

bool SyncPath(const fs::path& path, bool directory)
{
    // O_DIRECTORY makes the open fail when path is not a directory, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile. Read access is enough for fsync.
    const int fd{::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC)};
    if (fd < 0) return false;
    const bool ok{::fsync(fd) == 0};
    ::close(fd);
    return ok;
}

//! Swaps two directory entries at once: a plain-file wallet becomes the
//! directory of its name without a moment in which the name holds nothing.
bool ExchangePaths(const fs::path& a, const fs::path& b)
{
    // Both paths must exist on one file system. On failure errno is left for the caller, which
    // uses it to tell a missing exchange feature from other errors.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

//! Removes path when it exists; false when it exists and stays.
bool RemoveIfPresent(const fs::path& path)
{
    std::error_code ec;
    // A path that does not exist sets no error and so counts as success. A directory goes only
    // when it is empty; one with content stays and gives false.
    fs::remove(path, ec);
    return !ec;
}

//! The SQLite data file and its journal beside it.
std::vector<fs::path> DatabaseFilesAt(const fs::path& file)
{
    // The suffix is appended to the file name itself, not as a new path component: "wallet.dat"
    // gives "wallet.dat-journal". The order of the result matters, since PlaceMigratedStorage
    // takes element 1 as the journal.
    fs::path journal{file};
    journal += "-journal";
    return {file, journal};
}

//! The canonical form of path as far as it exists, with no trailing separator.
fs::path CanonicalStem(const fs::path& path)
{
    // When resolving fails, the path is only tidied as text. A trailing separator leaves an empty
    // last component, which the loop strips: "/w/alice/" becomes "/w/alice", and only "alice" is
    // returned. The root has no relative part, so the loop ends there and the result is empty.
    std::error_code ec;
    fs::path canonical{fs::weakly_canonical(path, ec)};
    if (ec) canonical = path.lexically_normal();
    while (canonical.has_relative_path() && canonical.filename().empty()) canonical = canonical.parent_path();
    return canonical.filename();
}

bilingual_str Translated(const char* text) { return TranslateToBilingual(TranslatableText{text}); }

bilingual_str DiskWriteError(const std::string& wallet_name)
{
    return FormatBilingual(TranslatableText{"Error: Unable to write data to disk for wallet %s"}, wallet_name);
}

} // namespace migration_fs

using namespace migration_fs;

std::string MigratedWalletBaseName(const CWallet& wallet)
{
    // The default wallet's name is empty; the substitute keeps the result from ever being empty.
    return wallet.GetName().empty() ? "default_wallet" : wallet.GetName();
}

// On success m_database is the new database, still open at its temporary path, and the legacy file
// is untouched until PlaceMigratedStorage runs. Each false return leaves m_database and
// m_pending_storage as they were.
bool CWallet::MoveStorageToSQLite(bilingual_str& error)
{
    WalletLogPrintf("Migrating wallet storage database from BerkeleyDB to SQLite.\n");
    if (m_database->Format() == "sqlite") {
        error = Translated("Error: This wallet already uses SQLite");
        return false;
    }

    // The records are copied out in full, so the batch and cursor can be closed at the end of the
    // inner scope, before the database they read from is replaced.
    std::vector<std::pair<SerializeData, SerializeData>> records;
    {
        std::unique_ptr<DatabaseBatch> batch{m_database->NewBatch()};
        std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
        if (!cursor) {
            error = Translated("Error: Unable to begin reading all records in the database");
            return false;
        }
        DatabaseCursor::Status status;
        while (true) {
            // Fresh streams for each record: the legacy cursor appends to what it is given, so
            // reused streams would glue the second record onto the first.
            DataStream key, value;
            status = cursor->Next(key, value);
            if (status != DatabaseCursor::Status::HAS_RECORD) break;
            records.emplace_back(SerializeData{key.begin(), key.end()}, SerializeData{value.begin(), value.end()});
        }
        // The loop ends both at the last record and on a read failure. Only the status tells them
        // apart, and a partial copy must not pass for the whole wallet.
        if (status == DatabaseCursor::Status::STEP_FAILED || InjectedFailure(StorageStep::READ_RECORDS)) {
            error = Translated("Error: Unable to read all records in the database");
            return false;
        }
    }

    // The new database is written completely under a temporary name beside
    // its place and committed; only then does it take the legacy file's
    // place by one rename, so the name always holds one whole wallet.
    const fs::path legacy_file{fs::PathFromUtf8(m_database->DataFilePath())};
    const fs::path target{ResolveWalletDir() / fs::PathFromUtf8(GetName())};
    std::error_code ec;
    // The link itself is examined, not what it points to, and an error raises nothing: a link or a
    // missing target counts as not a plain file.
    const bool plain_file{fs::is_regular_file(fs::symlink_status(target, ec))};
    fs::path temp_dir, temp_file;
    if (plain_file) {
        // The temporary path lies beside the target so that the later move is a plain rename. A
        // plain-file wallet /w/alice gets the directory /w/.alice.migrating; a directory wallet
        // /w/alice gets the file /w/alice/wallet.dat.migrating.
        temp_dir = target.parent_path() / ("." + fs::PathToUtf8(target.filename()) + ".migrating");
        temp_file = SQLiteDataFilePath(temp_dir);
    } else {
        temp_dir = target;
        temp_file = target / "wallet.dat.migrating";
    }
    // The files go first, because the directory can be removed only when empty. For a directory
    // wallet temp_dir is the wallet's own directory, so it is left alone.
    const auto remove_temp{[&] {
        for (const fs::path& file : DatabaseFilesAt(temp_file)) RemoveIfPresent(file);
        if (plain_file) {
            std::error_code ignored;
            fs::remove(temp_dir, ignored);
        }
    }};
    // Returns false in every case so that callers can clean up, set the error and leave in one
    // statement.
    const auto fail_write{[&](const char* text) {
        WalletLogPrintf("Migration: %s; the legacy wallet file is unchanged\n", text);
        error = Translated("Error: Unable to write the new wallet database; the legacy wallet is unchanged");
        remove_temp();
        return false;
    }};
    // A temporary database left by an interrupted migration is ours to replace.
    remove_temp();
    DatabaseOptions create_options;
    create_options.must_create = true;
    create_options.wanted_kind = DatabaseKind::SQLITE_FILE;
    // Nothing has been created yet, so a refusal here needs no cleanup. The second reservation
    // further down does.
    if (!ReserveMigratedDatabase(GetName(), create_options, error)) return false;
    try {
        if (plain_file) fs::create_directory(temp_dir);
        const DatabaseOptions& options{create_options};
        if (InjectedFailure(StorageStep::CREATE_DATABASE)) return fail_write("cannot create the database");
        auto database{std::make_unique<SQLiteDatabase>(temp_dir, temp_file, options)};
        {
            std::unique_ptr<DatabaseBatch> batch{database->NewBatch()};
            // One transaction spans all records, so the file holds either all of them or none. The
            // injected failure stands left of the ||, so the real call is skipped when a test asks
            // for a failure.
            if (InjectedFailure(StorageStep::BEGIN) || !batch->TxnBegin()) return fail_write("cannot begin a transaction");
            for (const auto& [key, value] : records) {
                if (InjectedFailure(StorageStep::WRITE) ||
                    !batch->WriteKey(DataStream{key}, DataStream{value}, /*overwrite=*/true)) {
                    batch->TxnAbort();
                    return fail_write("cannot write a record");
                }
            }
            if (InjectedFailure(StorageStep::COMMIT) || !batch->TxnCommit()) return fail_write("cannot commit");
        }
        // Closed before the file is synced and opened a second time; the batch using it has
        // already ended with its scope.
        database.reset();
    } catch (const std::exception& e) {
        WalletLogPrintf("Migration: %s\n", e.what());
        return fail_write("cannot create the database");
    }
    // The file's content is synced first, then the directory holding its name. For a plain-file
    // wallet, the entry of temp_dir itself is synced only after placement, with the parent
    // directory.
    if (InjectedFailure(StorageStep::SYNC) || !SyncPath(temp_file, false) || !SyncPath(temp_dir, true)) {
        return fail_write("cannot sync the database");
    }
    DatabaseOptions options;
    options.must_exist = true;
    options.wanted_kind = DatabaseKind::SQLITE_FILE;
    if (!ReserveMigratedDatabase(GetName(), options, error)) {
        remove_temp();
        return false;
    }
    std::unique_ptr<WalletDatabase> database;
    try {
        // An injected failure leaves database null, which takes the same way out as an exception
        // from the constructor.
        if (!InjectedFailure(StorageStep::REOPEN)) database = std::make_unique<SQLiteDatabase>(temp_dir, temp_file, options);
    } catch (const std::exception& e) {
        WalletLogPrintf("Migration: %s\n", e.what());
    }
    if (!database) return fail_write("cannot open the new database");
    // The legacy database object held the records in memory only.
    m_database = std::move(database);
    // The paths are kept because they can no longer be asked for: m_database now reports the
    // temporary file, not the legacy one.
    m_pending_storage = PendingStorage{.target = target, .legacy_file = legacy_file, .temp_dir = temp_dir,
                                       .temp_file = temp_file, .plain_file = plain_file};
    return true;
}

// With remove set, the temporary database and the legacy file are both deleted and m_database
// stays closed. Otherwise the new database takes the wallet's name and is reopened there. A false
// return from that last open comes after the replacement, while the earlier ones come before the
// new database holds the name.
bool CWallet::PlaceMigratedStorage(bool remove, bilingual_str& error)
{
    // A copy, since m_pending_storage is reset below while the paths are still needed. The Assert
    // enforces that MoveStorageToSQLite succeeded first.
    const PendingStorage pending{*Assert(m_pending_storage)};
    // SQLite names its journal after the path it opened: the database is
    // closed before it is renamed and opened again at its place.
    m_database->CloseConnection();
    const auto discard_temp{[&] {
        for (const fs::path& file : DatabaseFilesAt(pending.temp_file)) RemoveIfPresent(file);
        if (pending.plain_file) {
            std::error_code ignored;
            fs::remove(pending.temp_dir, ignored);
        }
    }};
    if (remove) {
        discard_temp();
        RemoveIfPresent(pending.legacy_file);
        // Makes the removal of the legacy file's name durable. A directory wallet keeps its
        // directory, now without these files.
        SyncPath(pending.legacy_file.parent_path(), true);
        m_pending_storage.reset();
        return true;
    }
    // The database at its place is opened while this one's descriptors are
    // still held: room for it is had before the legacy file is replaced.
    DatabaseOptions options;
    options.must_exist = true;
    options.wanted_kind = DatabaseKind::SQLITE_FILE;
    if (!ReserveMigratedDatabase(GetName(), options, error)) {
        discard_temp();
        m_pending_storage.reset();
        return false;
    }
    // Element 1 is the journal. The closed database no longer needs it, and it would otherwise
    // travel into place with the directory or stay behind beside the renamed file.
    RemoveIfPresent(DatabaseFilesAt(pending.temp_file)[1]);
    bool replaced{false};
    if (!InjectedFailure(StorageStep::REPLACE)) {
        if (pending.plain_file) {
            // Afterwards temp_dir names the legacy file, which the backup holds.
            replaced = ExchangePaths(pending.temp_dir, pending.target);
            if (replaced) {
                RemoveIfPresent(pending.temp_dir);
            } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
                // A file system without exchange: the file moves aside, then
                // the directory into place.
                fs::path aside{pending.temp_dir};
                // Gives /w/.alice.migrating.legacy for the wallet /w/alice. Unlike the exchange,
                // this way has a moment between the two renames in which the wallet's name is
                // free.
                aside += ".legacy";
                if (::rename(pending.target.c_str(), aside.c_str()) == 0) {
                    replaced = ::rename(pending.temp_dir.c_str(), pending.target.c_str()) == 0;
                    if (replaced) {
                        // The legacy file is deleted only once the directory holds the name; if
                        // the second rename fails, the first is undone instead.
                        RemoveIfPresent(aside);
                    } else {
                        (void)::rename(aside.c_str(), pending.target.c_str());
                    }
                }
            }
        } else {
            // A rename onto an existing file replaces it in one step, so the legacy file needs no
            // removal of its own.
            replaced = ::rename(pending.temp_file.c_str(), pending.legacy_file.c_str()) == 0;
        }
    }
    if (!replaced) {
        WalletLogPrintf("Migration: cannot move the database into place; the legacy wallet file is unchanged\n");
        error = Translated("Error: Unable to write the new wallet database; the legacy wallet is unchanged");
        discard_temp();
        m_pending_storage.reset();
        return false;
    }
    // For a plain file the changed entries are in the parent directory; for a directory wallet
    // they are inside the target, hence the second sync.
    SyncPath(pending.target.parent_path(), true);
    if (!pending.plain_file) SyncPath(pending.target, true);
    m_pending_storage.reset();

    DatabaseStatus status;
    bilingual_str open_error;
    std::unique_ptr<WalletDatabase> database;
    // Opened by the wallet's path rather than the temporary one. Until this succeeds, m_database
    // is still the closed object for the temporary path.
    if (!InjectedFailure(StorageStep::PLACED_REOPEN)) database = MakeDatabase(pending.target, options, status, open_error);
    if (!database) {
        error = ConcatBilingual(Translated("Error: Unable to open the new wallet database. "), open_error);
        return false;
    }
    m_database = std::move(database);
    return true;
}

// Changes nothing in the wallet's members itself. A missing legacy manager is reported as an
// internal bug, while a reason given by the manager is passed on word for word and takes
// precedence over the general passphrase hint.
std::optional<MigrationData> CWallet::GetDescriptorsForLegacy(bilingual_str& error) const
{
    LegacyDataSPKM* legacy{FindLegacyDataSPKM()};
    if (!legacy) {
        error = BilingualFromString(
            FormatInternalBugReport("Error: Legacy wallet data missing", std::source_location::current()));
        return std::nullopt;
    }
    std::string refusal;
    std::optional<MigrationData> data{legacy->MigrateToDescriptor(&refusal)};
    if (!data && !refusal.empty()) {
        error = BilingualFromString(refusal);
        return std::nullopt;
    }
    if (!data) {
        error = Translated("Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the "
                           "wallet's passphrase if it is encrypted.");
        return std::nullopt;
    }
    return data;
}

// Changes to this wallet go through local_wallet_batch, whose transaction belongs to the caller
// and is not committed here. The extra wallets get transactions of their own, which are committed
// here. The managers in data are moved out, so data cannot be applied twice.
util::Result<void> CWallet::ApplyMigrationData(WalletBatch& local_wallet_batch, MigrationData& data)
{
    LegacyDataSPKM* legacy{FindLegacyDataSPKM()};
    if (!legacy) {
        return util::Error{BilingualFromString(
            FormatInternalBugReport("Error: Legacy wallet data missing", std::source_location::current()))};
    }
    // Must be worked out before descriptor_managers is cleared below; afterwards a wallet with
    // descriptors but no master key would look as if it had nothing to spend.
    const bool has_spendables{!data.descriptor_managers.empty() || data.master_ext_key.key.IsValid()};

    // Addresses whose book entries may be dropped without a new home, where others would end the
    // migration with an error. Scripts with no address form are skipped, as the book cannot list
    // them.
    std::set<AddressDestination> not_migrated_dests;
    for (const CScript& script : legacy->UnownedWatchScripts()) {
        AddressDestination dest;
        if (ScriptToDestination(script, dest)) not_migrated_dests.insert(dest);
    }

    for (auto& desc_spkm : data.descriptor_managers) {
        // The id is taken first because the manager is moved away below. An id already present
        // ends the migration rather than replacing a manager.
        const uint256 id{desc_spkm->ManagerId()};
        if (m_spk_managers.contains(id)) {
            return util::Error{Translated("Error: Duplicate descriptors created during migration. Your wallet may be corrupted.")};
        }
        StoreScriptPubKeyMan(id, std::move(desc_spkm));
    }
    data.descriptor_managers.clear();

    // The legacy manager erases its own records, so this has to come before it is taken out of
    // m_spk_managers.
    if (!legacy->EraseLegacyRecords(local_wallet_batch)) {
        return util::Error{Translated("Error: cannot remove legacy wallet records")};
    }
    // The owner cache names the legacy manager too; only the new ones may stay.
    const ScriptPubKeyMan* legacy_ptr{legacy};
    // An entry naming the legacy manager and a new one keeps the new one; an entry naming the
    // legacy manager alone disappears. Taking the next iterator from erase keeps the walk valid.
    for (auto it = m_script_owner_cache.begin(); it != m_script_owner_cache.end();) {
        std::erase(it->second, legacy_ptr);
        it = it->second.empty() ? m_script_owner_cache.erase(it) : std::next(it);
    }
    m_spk_managers.erase(legacy->ManagerId());
    legacy = nullptr;
    m_external_spk_managers.clear();
    m_internal_spk_managers.clear();

    // Written through the same batch as the erasure of the legacy records, so both reach the disk
    // in one commit.
    SetWalletFlagWithDB(local_wallet_batch, WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);

    // A wallet with nothing to spend, or with private keys disabled, gets no new descriptors.
    // Without a valid master key, as when only descriptor managers were produced, the new ones
    // come from a random key.
    if (has_spendables && !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        if (data.master_ext_key.key.IsValid()) {
            SetupDescriptorsFromMasterKey(local_wallet_batch, data.master_ext_key);
        } else {
            SetupDescriptorsFromRandomKey(local_wallet_batch);
        }
    }

    CBlockLocator best_block;
    if (!local_wallet_batch.ReadBestBlockLocator(best_block)) {
        return util::Error{Translated("Error: Unable to read wallet's best block locator record")};
    }

    // Rebuilt with the new managers in place, before the transaction loop below asks which
    // transactions are this wallet's.
    m_own_outputs.clear();
    RefreshAllOwnOutputs();

    // Declared outside the block because the transaction stays open through the copying below. An
    // early error return leaves it uncommitted.
    std::unique_ptr<WalletBatch> watchonly_batch;
    if (data.watchonly_wallet) {
        CWallet& watchonly{*data.watchonly_wallet};
        watchonly_batch = std::make_unique<WalletBatch>(watchonly.Database());
        if (!watchonly_batch->TxnBegin()) {
            return util::Error{FormatBilingual(TranslatableText{"Error: database transaction cannot be executed for wallet %s"},
                                               watchonly.GetName())};
        }
        MutexLockScope lock{watchonly.cs_wallet};
        // Copied transactions keep their order positions, so the counter must come along: with a
        // counter of 5 here, copies at 1 and 3 stay there and the next new transaction gets 5. The
        // solvables wallet receives no transactions and needs only the best block.
        watchonly.m_next_order_pos = m_next_order_pos;
        if (!watchonly_batch->WriteOrderPosNext(watchonly.m_next_order_pos) || !watchonly_batch->WriteBestBlock(best_block)) {
            return util::Error{Translated("Error: Unable to write watchonly wallet best block locator record")};
        }
    }
    std::unique_ptr<WalletBatch> solvables_batch;
    if (data.solvables_wallet) {
        CWallet& solvables{*data.solvables_wallet};
        solvables_batch = std::make_unique<WalletBatch>(solvables.Database());
        if (!solvables_batch->TxnBegin()) {
            return util::Error{FormatBilingual(TranslatableText{"Error: database transaction cannot be executed for wallet %s"},
                                               solvables.GetName())};
        }
        if (!solvables_batch->WriteBestBlock(best_block)) {
            return util::Error{Translated("Error: Unable to write solvable wallet best block locator record")};
        }
    }

    std::vector<Txid> txids_to_delete;
    for (const auto& [pos, wtx_ptr] : m_tx_order) {
        const CWalletTx& wtx{*wtx_ptr};
        // Four cases follow. A transaction of this wallet alone stays; one of both wallets is
        // copied and stays; one of the watch-only wallet alone is copied and queued for removal;
        // one of neither stops the migration.
        const bool is_mine{TxPaysWallet(*wtx.tx) || TxSpendsFromWallet(*wtx.tx)};
        if (data.watchonly_wallet) {
            CWallet& watchonly{*data.watchonly_wallet};
            MutexLockScope lock{watchonly.cs_wallet};
            if (watchonly.TxPaysWallet(*wtx.tx) || watchonly.TxSpendsFromWallet(*wtx.tx)) {
                const Txid txid{wtx.GetHash()};
                const bool added{watchonly.LoadWalletTx(txid, [&](CWalletTx& copy, bool inserted) {
                    // A transaction the watch-only wallet already holds is not overwritten.
                    if (!inserted) return false;
                    copy.tx = wtx.tx;
                    copy.mapValue = wtx.mapValue;
                    copy.vOrderForm = wtx.vOrderForm;
                    copy.time_received = wtx.time_received;
                    copy.time_smart = wtx.time_smart;
                    copy.order_pos = wtx.order_pos;
                    copy.m_state = wtx.m_state;
                    copy.mempool_conflicts = wtx.mempool_conflicts;
                    copy.truc_child = wtx.truc_child;
                    return true;
                })};
                if (!added) {
                    return util::Error{FormatBilingual(TranslatableText{"Error: Could not add watchonly tx %s to watchonly wallet"},
                                                       txid.ToHexString())};
                }
                const CWalletTx* copy{watchonly.FindWalletTx(txid)};
                if (!copy) throw std::runtime_error{FormatInternalBugReport("watch-only copy missing", std::source_location::current())};
                // Done after each copy, not once at the end, so that a later transaction spending
                // these outputs is recognised as the watch-only wallet's.
                watchonly.RefreshOwnOutputs(*copy);
                if (!watchonly_batch->WriteTxRecord(*copy)) return util::Error{DiskWriteError(watchonly.GetName())};
                if (!is_mine) txids_to_delete.push_back(txid);
                continue;
            }
        }
        if (!is_mine) {
            return util::Error{FormatBilingual(
                TranslatableText{"Error: Transaction %s in wallet cannot be identified to belong to migrated wallets"},
                wtx.GetHash().ToHexString())};
        }
    }
    if (!txids_to_delete.empty()) {
        // Removed in one go after the loop, so the order map is not changed while it is being
        // walked.
        if (util::Result<void> removed{RemoveTxs(local_wallet_batch, txids_to_delete)}; !removed) {
            return util::Error{ConcatBilingual(Translated("Error: Could not delete watchonly transactions. "),
                                               ResultErrorText(removed))};
        }
    }

    // Plain pointers: data and the two batch variables above keep ownership. The watch-only wallet
    // comes first, so it wins an address that both wallets claim.
    std::vector<std::pair<CWallet*, WalletBatch*>> extra_wallets;
    if (data.watchonly_wallet) extra_wallets.emplace_back(data.watchonly_wallet.get(), watchonly_batch.get());
    if (data.solvables_wallet) extra_wallets.emplace_back(data.solvables_wallet.get(), solvables_batch.get());

    std::vector<AddressDestination> dests_to_delete;
    for (const auto& [dest, entry] : m_address_book) {
        // Only a receiving address that this wallet no longer owns moves, and it goes to the first
        // extra wallet that owns it. Every other entry, such as a payee's label, is copied to each
        // extra wallet and also stays here.
        const bool must_move{entry.purpose == AddressPurpose::RECEIVE && !IsMineDestination(dest)};
        bool copied{false};
        for (auto& [extra, batch] : extra_wallets) {
            MutexLockScope lock{extra->cs_wallet};
            if (must_move && !extra->IsMineDestination(dest)) continue;
            extra->m_address_book[dest] = entry;
            if (!extra->WriteAddressBookEntry(*batch, dest, entry)) return util::Error{DiskWriteError(extra->GetName())};
            copied = true;
            if (must_move) {
                dests_to_delete.push_back(dest);
                break;
            }
        }
        if (must_move && !copied) {
            // No extra wallet owns the address. That is accepted only for the watch scripts
            // collected at the start; such an entry is deleted without a copy.
            if (!not_migrated_dests.contains(dest)) {
                return util::Error{Translated("Error: Address book data in wallet cannot be identified to belong to migrated wallets")};
            }
            dests_to_delete.push_back(dest);
        }
    }

    // The copies are committed while this wallet's transaction is still open, so they are on disk
    // before the removal of the originals can be. The reverse order could lose records if a commit
    // failed.
    for (auto& [extra, batch] : extra_wallets) {
        if (!batch->TxnCommit()) {
            return util::Error{DiskWriteError(extra->GetName())};
        }
    }

    for (const AddressDestination& dest : dests_to_delete) {
        if (!DelAddressBookWithDB(local_wallet_batch, dest)) {
            return util::Error{Translated("Error: Unable to remove watchonly address book data")};
        }
    }

    // The removals above reach memory only when the transaction commits, so
    // what they remove does not count as left behind.
    if (!has_spendables) {
        for (const auto& [dest, entry] : m_address_book) {
            if (std::find(dests_to_delete.begin(), dests_to_delete.end(), dest) == dests_to_delete.end()) {
                return util::Error{Translated("Error: Not all address book records were migrated")};
            }
        }
        // With nothing spendable left, a transaction counts as migrated only if the loop above
        // queued it for removal, which means that the watch-only wallet has a copy and this wallet
        // has no claim to it.
        for (const auto& [txid, wtx] : mapWallet) {
            if (std::find(txids_to_delete.begin(), txids_to_delete.end(), txid) == txids_to_delete.end()) {
                return util::Error{Translated("Error: Not all transaction records were migrated")};
            }
        }
    }
    return {};
}

} // namespace wallet
