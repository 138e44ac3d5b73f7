#ifndef QUENDAL_WALLET_MIGRATION_H
#define QUENDAL_WALLET_MIGRATION_H

#include <support/allocators/secure.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/walletload.h>

#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wallet {

class CWallet;
struct WalletContext;

//! What a successful migration leaves loaded.
struct MigrationResult {
    std::string wallet_name;
    std::shared_ptr<CWallet> wallet;
    std::shared_ptr<CWallet> watchonly_wallet;
    std::shared_ptr<CWallet> solvables_wallet;
    fs::path backup_path;
};

//! The wallet's name, or "default_wallet" for the unnamed wallet.
std::string MigratedWalletBaseName(const CWallet& wallet);

//! The loading marks of the names a migration works on (the migrated
//! wallet's, each extra wallet's from its making, and those of an earlier
//! migration of the name it settles), held until the migration has ended,
//! whole or taken back: no other call loads, creates, restores or unloads
//! one of them meanwhile, so a rollback never removes a wallet another call
//! holds. Used by the migrating thread alone.
class MigrationMarks
{
public:
    //! Holds name's mark, unless held here already; false when another call
    //! holds it.
    bool Hold(const std::string& name);

private:
    //! LoadGuard is neither copied nor moved: a list keeps each in place.
    std::list<LoadGuard> m_guards;
    std::set<std::string> m_names;
};

//! The durable note, in the wallet directory, of a migration that has begun:
//! written before each step that makes something, removed once the
//! migration is whole or taken back. A migration cut short is settled by
//! the failed call or at the next start: taken back (the legacy file put
//! back from the backup, the extra wallets and their start-up entries
//! gone), or, once its new database took the legacy file's place, kept.
class MigrationNote
{
public:
    //! Notes the migration of wallet_name. Refuses one that runs already; an
    //! earlier one of the name that did not finish is settled first, its
    //! names held in marks (when given, else while it is settled). None with
    //! error set when it cannot be noted.
    static std::unique_ptr<MigrationNote> Begin(WalletContext& context, const std::string& wallet_name,
                                                bilingual_str& error, MigrationMarks* marks = nullptr);
    ~MigrationNote();
    MigrationNote(const MigrationNote&) = delete;
    MigrationNote& operator=(const MigrationNote&) = delete;

    //! Where the backup is written before it takes its name.
    fs::path BackupTemp() const;
    bool NoteBackup(const fs::path& backup, bilingual_str& error);
    //! Notes the extra wallet name before it is made (listed_before: the
    //! start-up list held it already).
    bool NoteExtraWallet(const std::string& name, bool listed_before, bilingual_str& error);
    //! The migration is being taken back: a crash meanwhile must not keep it.
    void NoteTakingBack();
    //! The migration is whole: the note goes.
    void Finish();
    //! The migration failed: what it made goes and the legacy file is back
    //! (the backup is the caller's). The caller holds the marks of the names
    //! noted. False with error when something stays.
    bool TakeBack(WalletContext& context, bilingual_str& error);

private:
    MigrationNote(fs::path path, UniValue note);
    bool Store(bilingual_str& error);

    const fs::path m_path;
    UniValue m_note;
};

//! At start, before the wallets are verified: settles every migration that
//! the wallet directory notes as unfinished; what cannot be settled is a
//! warning.
void SettleUnfinishedMigrations(WalletContext& context);

//! Turns the legacy wallet name into up to three loaded descriptor wallets
//! in context. The legacy file is first copied to a backup that is never
//! overwritten; until the new database is complete and in place the legacy
//! file stays as it was, and any later failure (an exception included) puts
//! the backup back under the name, with no new wallet loaded, on disk or in
//! the start-up setting. The backup stays in every case.
util::Result<MigrationResult> MigrateLegacyToDescriptor(const std::string& wallet_name, const SecureText& passphrase,
                                                        WalletContext& context);
//! The legacy wallet wallet_name opened read-only in private_context (a
//! context of its own without a chain, which outlives the wallet), as the
//! migration by name reads it.
util::Result<std::shared_ptr<CWallet>> OpenLegacyForMigration(WalletContext& private_context,
                                                              const std::string& wallet_name);
//! The same on an opened legacy wallet held by the caller alone, in a
//! context of its own without a chain.
util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> local_wallet,
                                                        const SecureText& passphrase, WalletContext& context);

//! Converts the legacy key data of wallet (cs_wallet held, storage already
//! SQLite): makes the extra watch-only and solvables wallets into result and
//! applies the data in one transaction. False with error set; raises
//! std::runtime_error when a descriptor cannot be added to an extra wallet.
//! Each extra wallet is noted in note, when given, before it is made; its
//! name's mark is held in marks, when given, or else while it is made.
bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& result,
                 MigrationNote* note = nullptr, MigrationMarks* marks = nullptr);

//! The file steps the migration shares.
namespace migration_fs {
//! fsync of a file, or of a directory's entries.
bool SyncPath(const fs::path& path, bool directory);
//! Swaps two directory entries in one step.
bool ExchangePaths(const fs::path& a, const fs::path& b);
//! Removes path when it exists; false when it exists and stays.
bool RemoveIfPresent(const fs::path& path);
//! An SQLite data file and the journal beside it.
std::vector<fs::path> DatabaseFilesAt(const fs::path& file);
//! The last component of path made canonical as far as it exists.
fs::path CanonicalStem(const fs::path& path);
//! A translatable literal as a message.
bilingual_str Translated(const char* text);
//! The records of the wallet could not be written.
bilingual_str DiskWriteError(const std::string& wallet_name);
} // namespace migration_fs

namespace migration_testing {
//! The step of the storage move or its placing at which the next move fails as though the
//! operation had failed there (0: none). Tests only.
enum class StorageStep {
    NONE = 0,
    READ_RECORDS,
    CREATE_DATABASE,
    BEGIN,
    WRITE,
    COMMIT,
    SYNC,
    REOPEN,
    REPLACE,
    PLACED_REOPEN,
};
void FailStorageStep(StorageStep step);
} // namespace migration_testing

} // namespace wallet

#endif // QUENDAL_WALLET_MIGRATION_H
