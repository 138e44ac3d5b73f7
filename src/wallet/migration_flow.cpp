#include <wallet/migration.h>

#include <logging/logging.h>
#include <script/descriptor.h>
#include <util/check.h>
#include <util/descriptor_budget.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/legacy_spkm.h>
#include <wallet/registry.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletload.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <unistd.h>
#include <utility>
#include <vector>

// The migration flow around the conversion: backup, storage move, reload
// and rollback.

namespace wallet {

using namespace migration_fs;

namespace {

//! Copies the wallet, owner-only and durably, to the first free name of
//! "<stem>_<time>.legacy.bak", "<stem>_<time>_1.legacy.bak", ... in dir,
//! never over an existing file: the copy is made under a temporary name and
//! linked to the candidate, which fails when that name is taken. A crash
//! leaves either no backup or a complete one. Returns the name it took.
std::optional<fs::path> MakeDurableBackup(CWallet& wallet, const fs::path& dir, const std::string& stem, int64_t time,
                                          const fs::path& temp)
{
    // Enough for any number of retries within one second.
    constexpr int MAX_COUNTER{1000};
    const auto candidate{[&](int counter) {
        return dir / fs::PathFromUtf8(counter == 0 ? tfm::format("%s_%d.legacy.bak", stem, time)
                                                   : tfm::format("%s_%d_%d.legacy.bak", stem, time, counter));
    }};
    RemoveIfPresent(temp);
    std::optional<fs::path> placed;
    if (wallet.CopyWalletFile(fs::PathToUtf8(temp)) && SyncPath(temp, /*directory=*/false)) {
        for (int counter{0}; counter <= MAX_COUNTER && !placed; ++counter) {
            const fs::path backup_path{candidate(counter)};
            if (::link(temp.c_str(), backup_path.c_str()) == 0) {
                placed = backup_path;
            } else if (errno != EEXIST) {
                wallet.WalletLogPrintf("Cannot place backup file %s: %s\n", fs::PathToUtf8(backup_path),
                                       std::strerror(errno));
                break;
            }
        }
        if (!placed) wallet.WalletLogPrintf("No free name for the backup file beside %s\n", fs::PathToUtf8(candidate(0)));
    }
    RemoveIfPresent(temp);
    if (placed && !SyncPath(dir, /*directory=*/true)) return std::nullopt;
    return placed;
}

//! The files and directories a failed migration removes.
struct CleanupSets {
    std::set<fs::path> files;
    std::set<fs::path> directories;

    void Track(const CWallet& wallet, const std::string& migrated_name)
    {
        for (const fs::path& file : wallet.Database().ListFiles()) files.insert(file);
        if (wallet.GetName() != migrated_name) {
            directories.insert(fs::PathFromUtf8(wallet.Database().DataFilePath()).parent_path());
        }
    }
};

bilingual_str AlreadyDescriptorError() { return Translated("Error: This wallet is already a descriptor wallet"); }

bool InWalletSetting(interfaces::Chain* chain, const std::string& name)
{
    if (!chain) return false;
    const common::SettingsValue value{chain->readRwSetting("wallet")};
    if (!value.is_array()) return false;
    for (const common::SettingsValue& element : value.element_values()) {
        if (element.is_str() && element.get_str() == name) return true;
    }
    return false;
}

} // namespace

bool MigrationMarks::Hold(const std::string& name)
{
    if (m_names.contains(name)) return true;
    if (!m_guards.emplace_back(name).Held()) {
        m_guards.pop_back();
        return false;
    }
    m_names.insert(name);
    return true;
}

namespace {

//! Makes one extra watch-only wallet in the private context and adds its descriptors.
std::shared_ptr<CWallet> MakeExtraWallet(CWallet& wallet, WalletContext& private_context,
                                         const std::vector<std::pair<std::string, int64_t>>& descriptors,
                                         const std::string& suffix, uint64_t flags, bilingual_str& error)
{
    const std::string name{MigratedWalletBaseName(wallet) + suffix};
    DatabaseOptions options;
    options.must_create = true;
    options.wanted_kind = DatabaseKind::SQLITE_FILE;
    if (private_context.args) ApplyDatabaseArgs(*private_context.args, options);
    DatabaseStatus status;
    bilingual_str open_error;
    std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(name, options, status, open_error)};
    if (!database) {
        error = FormatBilingual(TranslatableText{"Wallet file creation failed: %s"}, open_error.source_text);
        return nullptr;
    }
    std::vector<bilingual_str> warnings;
    bilingual_str create_error;
    std::shared_ptr<CWallet> extra{CWallet::CreateNew(private_context, name, std::move(database), flags, create_error, warnings)};
    if (!extra) {
        error = Translated("Error: Failed to create new watchonly wallet");
        if (!create_error.empty()) error = ConcatBilingual(error, ConcatBilingual(BilingualFromString(": "), create_error));
        return nullptr;
    }
    MutexLockScope lock{extra->cs_wallet};
    for (const auto& [text, created_at] : descriptors) {
        FlatSigningProvider keys;
        std::string parse_error;
        std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptorString(text, keys, parse_error, /*require_checksum=*/true)};
        CHECK_NONFATAL(parsed.size() == 1);
        CHECK_NONFATAL(!parsed.at(0)->HasRangedKeys());
        const WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.at(0))}, static_cast<uint64_t>(created_at), 0, 0, 0};
        const auto added{extra->AddWalletDescriptor(desc, keys, /*label=*/"", /*internal=*/false)};
        if (!added) throw std::runtime_error{ResultErrorText(added).source_text};
    }
    return extra;
}

} // namespace

bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& result,
                 MigrationNote* note, MigrationMarks* marks)
{
    std::optional<MigrationData> data{wallet.GetDescriptorsForLegacy(error)};
    if (!data) return false;

    if (!data->watched_descriptors.empty() || !data->solvable_descriptors.empty()) {
        WalletContext private_context;
        private_context.args = context.args;
        uint64_t flags{WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK | WALLET_FLAG_DESCRIPTORS};
        for (uint64_t carried : {WALLET_FLAG_AVOID_REUSE, WALLET_FLAG_KEY_ORIGIN_METADATA}) {
            if (wallet.IsWalletFlagSet(carried)) flags |= carried;
        }
        const auto make{[&](const char* log_line, const std::string& suffix,
                            const std::vector<std::pair<std::string, int64_t>>& descriptors) -> std::shared_ptr<CWallet> {
            wallet.WalletLogPrintf("%s", log_line);
            const std::string name{MigratedWalletBaseName(wallet) + suffix};
            // Held from before the name is noted, listed and made: a wallet
            // created under the name meanwhile would otherwise be removed with a
            // failed migration, or lose its listing to this one's take-back.
            std::optional<LoadGuard> guard;
            if (marks ? !marks->Hold(name) : !guard.emplace(name).Held()) {
                error = LoadGuard::BusyError();
                return nullptr;
            }
            if (note && !note->NoteExtraWallet(name, InWalletSetting(context.chain, name), error)) return nullptr;
            // The start-up list first: a settings file that cannot take the
            // name fails the migration before the wallet is made, and the
            // rollback takes the names of this migration out again.
            LoadOnStartupChange startup{context, name, /*load_on_start=*/true};
            if (startup.Error()) {
                error = *startup.Error();
                return nullptr;
            }
            std::shared_ptr<CWallet> extra{MakeExtraWallet(wallet, private_context, descriptors, suffix, flags, error)};
            if (extra) startup.Keep();
            return extra;
        }};
        if (!data->watched_descriptors.empty()) {
            data->watchonly_wallet = make("Making a new watchonly wallet containing the watched scripts\n", "_watchonly",
                                          data->watched_descriptors);
            result.watchonly_wallet = data->watchonly_wallet;
            if (!data->watchonly_wallet) return false;
        }
        if (!data->solvable_descriptors.empty()) {
            data->solvables_wallet = make("Making a new watchonly wallet containing the unwatched solvable scripts\n",
                                          "_solvables", data->solvable_descriptors);
            result.solvables_wallet = data->solvables_wallet;
            if (!data->solvables_wallet) return false;
        }
    }

    const bool applied{RunWithinTxn(wallet.Database(), "apply migration process", [&](WalletBatch& batch) {
        if (util::Result<void> applied{wallet.ApplyMigrationData(batch, *data)}; !applied) {
            error = ResultErrorText(applied);
            return false;
        }
        wallet.WalletLogPrintf("Wallet migration complete.\n");
        return true;
    })};
    // A transaction that could not begin or commit says nothing itself.
    if (!applied && error.empty()) error = DiskWriteError(wallet.GetName());
    return applied;
}

util::Result<MigrationResult> MigrateLegacyToDescriptor(const std::string& wallet_name, const SecureText& passphrase,
                                                        WalletContext& context)
{
    if (std::shared_ptr<CWallet> loaded{FindLoadedWallet(context, wallet_name)}) {
        CHECK_NONFATAL(loaded->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        return util::Error{AlreadyDescriptorError()};
    }
    fs::path path;
    try {
        util::Result<fs::path> checked{CheckWalletPath(wallet_name)};
        if (!checked) return util::Error{ResultErrorText(checked)};
        path = *checked;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) return util::Error{Translated("Error: Wallet does not exist")};
        if (!IsBDBFile(LegacyDataFilePath(path))) {
            return util::Error{AlreadyDescriptorError()};
        }
    } catch (const fs::filesystem_error& e) {
        return util::Error{BilingualFromString(e.what())};
    }

    WalletContext private_context;
    private_context.args = context.args;
    util::Result<std::shared_ptr<CWallet>> local_wallet{OpenLegacyForMigration(private_context, wallet_name)};
    if (!local_wallet) return util::Error{ResultErrorText(local_wallet)};
    return MigrateLegacyToDescriptor(std::move(*local_wallet), passphrase, context);
}

util::Result<std::shared_ptr<CWallet>> OpenLegacyForMigration(WalletContext& private_context,
                                                              const std::string& wallet_name)
{
    DatabaseOptions options;
    options.must_exist = true;
    options.wanted_kind = DatabaseKind::LEGACY_READ_ONLY;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(wallet_name, options, status, error)};
    if (!database) {
        return util::Error{ConcatBilingual(BilingualFromString("Wallet file verification failed. "), error)};
    }
    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> local_wallet{CWallet::OpenExisting(private_context, wallet_name, std::move(database), error, warnings)};
    if (!local_wallet) return util::Error{ConcatBilingual(BilingualFromString("Wallet loading failed. "), error)};
    return local_wallet;
}

namespace {

//! The migration under its note and marks.
util::Result<MigrationResult> MigrateNoted(std::shared_ptr<CWallet> local_wallet, const SecureText& passphrase,
                                           WalletContext& context, MigrationNote& note, MigrationMarks& marks);

} // namespace

util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> local_wallet,
                                                        const SecureText& passphrase, WalletContext& context)
{
    if (local_wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        return util::Error{AlreadyDescriptorError()};
    }
    // Released only once the migration is whole or taken back, after the note.
    MigrationMarks marks;
    if (!marks.Hold(local_wallet->GetName())) return util::Error{LoadGuard::BusyError()};
    // The file was read before the name was held: another migration of it
    // may have ended meanwhile, and what it made stands in the file's place.
    if (FindLoadedWallet(context, local_wallet->GetName()) ||
        !IsBDBFile(fs::PathFromUtf8(local_wallet->Database().DataFilePath()))) {
        return util::Error{AlreadyDescriptorError()};
    }
    // Room for the migrated wallet before anything is written; each database
    // the migration opens counts its own as well.
    const util::Result<util::DescriptorReservation> room{util::ReserveDescriptors(
        util::WALLET_DATABASE_DESCRIPTORS, tfm::format("the migration of wallet \"%s\"", local_wallet->GetName()),
        /*keep_free=*/util::BACKUP_DESCRIPTORS)};
    if (!room) return util::Error{ResultErrorText(room)};
    bilingual_str error;
    const std::unique_ptr<MigrationNote> note{MigrationNote::Begin(context, local_wallet->GetName(), error, &marks)};
    if (!note) return util::Error{error};
    util::Result<MigrationResult> result{MigrateNoted(std::move(local_wallet), passphrase, context, *note, marks)};
    if (result) {
        note->Finish();
        return result;
    }
    bilingual_str leftover;
    if (!note->TakeBack(context, leftover)) {
        return util::Error{ConcatBilingual(ConcatBilingual(ResultErrorText(result), BilingualFromString("\n")), leftover)};
    }
    return result;
}

namespace {

util::Result<MigrationResult> MigrateNoted(std::shared_ptr<CWallet> local_wallet, const SecureText& passphrase,
                                           WalletContext& context, MigrationNote& note, MigrationMarks& marks)
{
    MigrationResult result;
    const std::string wallet_name{local_wallet->GetName()};

    const fs::path wallet_dir{ResolveWalletDir()};
    const std::string stem{wallet_name.empty() ? std::string{"default_wallet"}
                                               : fs::PathToUtf8(CanonicalStem(wallet_dir / fs::PathFromUtf8(wallet_name)))};
    const std::optional<fs::path> backup_path{
        MakeDurableBackup(*local_wallet, wallet_dir, stem, NodeClock::Current(), note.BackupTemp())};
    if (!backup_path) {
        return util::Error{Translated("Error: Unable to make a backup of your wallet")};
    }
    result.backup_path = *backup_path;
    // A migration that fails leaves the legacy file as it was (or puts it
    // back from the backup): the backup would only be one more copy of the
    // keys per attempt. It stays when it may be the only copy left.
    struct BackupOfAttempt {
        const fs::path& path;
        bool keep{false};
        ~BackupOfAttempt()
        {
            if (!keep && RemoveIfPresent(path)) SyncPath(path.parent_path(), /*directory=*/true);
        }
    } backup_of_attempt{*backup_path};
    {
        bilingual_str note_error;
        if (!note.NoteBackup(*backup_path, note_error)) return util::Error{note_error};
    }

    if (local_wallet->IsLockedWithMasterKey() && !local_wallet->UnlockWallet(passphrase)) {
        if (passphrase.find('\0') == SecureText::npos) {
            return util::Error{BilingualFromString("Error: Wallet decryption failed, the wallet passphrase was not "
                                                   "provided or was incorrect.")};
        }
        return util::Error{BilingualFromString(
            "Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a "
            "null character (ie - a zero byte). If this passphrase was set with a version of this software prior to "
            "25.0, please try again with only the characters up to — but not including — the first null character.")};
    }

    // Names of the extra wallets that the start-up setting did not hold yet:
    // a rollback takes them out again.
    const std::string base_name{MigratedWalletBaseName(*local_wallet)};
    std::vector<std::string> new_setting_names;
    for (const char* suffix : {"_watchonly", "_solvables"}) {
        if (!InWalletSetting(context.chain, base_name + suffix)) new_setting_names.push_back(base_name + suffix);
    }

    bilingual_str error;
    bool success{false};
    bool empty_local_wallet{false};
    CleanupSets cleanup;
    const fs::path legacy_file{fs::PathFromUtf8(local_wallet->Database().DataFilePath())};
    const fs::path new_data_file{SQLiteDataFilePath(ResolveWalletDir() / fs::PathFromUtf8(wallet_name))};
    // Whether the legacy file has given way to the new database: failures
    // before that change nothing and need no rollback.
    const auto legacy_replaced{[&] { return !IsBDBFile(legacy_file); }};
    // The new database is converted under its temporary name and takes the
    // legacy file's place only once the conversion committed; a failure or
    // crash before then leaves the legacy file as it was.
    std::optional<fs::path> temp_dir;
    try {
        MutexLockScope lock{local_wallet->cs_wallet};
        if (!local_wallet->MoveStorageToSQLite(error)) {
            backup_of_attempt.keep = legacy_replaced();
            return util::Error{error};
        }
        if (local_wallet->m_pending_storage && local_wallet->m_pending_storage->plain_file) {
            temp_dir = local_wallet->m_pending_storage->temp_dir;
        }
        if (HasLegacyTypeRecords(*local_wallet)) {
            success = DoMigration(*local_wallet, context, error, result, &note, &marks);
            empty_local_wallet = local_wallet->m_spk_managers.empty();
        } else {
            local_wallet->SetWalletFlagAndStore(WALLET_FLAG_DESCRIPTORS);
            success = true;
        }
        if (success) success = local_wallet->PlaceMigratedStorage(/*remove=*/empty_local_wallet, error);
    } catch (const std::exception& e) {
        error = BilingualFromString(e.what());
        success = false;
    }
    // Only a new database is ever removed, never the legacy file.
    const bool track_local{local_wallet && local_wallet->Database().Format() == "sqlite"};
    if (legacy_replaced()) {
        for (const fs::path& file : DatabaseFilesAt(new_data_file)) cleanup.files.insert(file);
    }
    if (temp_dir) cleanup.directories.insert(*temp_dir);

    // The names this migration began to load in context: only a wallet of
    // these that is loaded can be its own; another of the name is the user's.
    std::set<std::string> reloading;
    if (success) {
        try {
            // An empty migrated wallet's files are gone already.
            if (empty_local_wallet) AwaitWalletRelease(std::move(local_wallet));
            LogInfo("Loading new wallets after migration...\n");
            for (std::shared_ptr<CWallet>* slot : {&local_wallet, &result.watchonly_wallet, &result.solvables_wallet}) {
                if (!*slot) continue;
                cleanup.Track(**slot, wallet_name);
                CHECK_NONFATAL(slot->use_count() == 1);
                const std::string name{(*slot)->GetName()};
                AwaitWalletRelease(std::move(*slot));
                DatabaseOptions options;
                options.must_exist = true;
                if (context.args) ApplyDatabaseArgs(*context.args, options);
                DatabaseStatus status;
                bilingual_str load_error;
                std::vector<bilingual_str> warnings;
                reloading.insert(name);
                // The marks hold the name: no other call can load it between the release and this load.
                *slot = OpenWalletUnguarded(context, name, std::nullopt, options, status, load_error, warnings);
                if (!*slot) {
                    LogError("Failed to load wallet '%s' after migration. Rolling back migration to preserve "
                             "consistency. Error cause: %s\n",
                             name, load_error.source_text);
                    error = load_error;
                    success = false;
                    break;
                }
                if (!result.wallet) {
                    result.wallet = std::move(*slot);
                    result.wallet_name = result.wallet->GetName();
                }
            }
        } catch (const std::exception& e) {
            error = BilingualFromString(e.what());
            success = false;
        }
    }

    if (!success) {
        if (legacy_replaced()) note.NoteTakingBack();
        // Every wallet of this migration goes, loaded ones (the result's too) first.
        const CWallet* const local_wallet_ptr{local_wallet.get()};
        std::vector<std::shared_ptr<CWallet>> held;
        for (std::shared_ptr<CWallet>* slot : {&result.wallet, &local_wallet, &result.watchonly_wallet, &result.solvables_wallet}) {
            if (*slot) held.push_back(std::move(*slot));
        }
        result = MigrationResult{};
        // Only a name whose wallet this migration made was listed by it; one
        // made by another call meanwhile keeps its listing.
        std::set<std::string> made_names{reloading};
        for (const std::shared_ptr<CWallet>& wallet : held) {
            made_names.insert(wallet->GetName());
            if (wallet.get() != local_wallet_ptr || track_local) cleanup.Track(*wallet, wallet_name);
        }
        std::vector<bool> registered;
        {
            const std::vector<std::shared_ptr<CWallet>> loaded{ListLoadedWallets(context)};
            // A load that raised may have left its wallet registered without handing it out.
            for (const std::shared_ptr<CWallet>& wallet : loaded) {
                const std::string& name{wallet->GetName()};
                if (reloading.contains(name) && std::find(held.begin(), held.end(), wallet) == held.end()) {
                    held.push_back(wallet);
                    cleanup.Track(*wallet, wallet_name);
                }
            }
            for (const std::shared_ptr<CWallet>& wallet : held) {
                registered.push_back(std::find(loaded.begin(), loaded.end(), wallet) != loaded.end());
            }
        }
        for (size_t i = 0; i < held.size(); ++i) {
            std::shared_ptr<CWallet>& wallet{held[i]};
            if (registered[i]) {
                // The start-up setting is put back below as it was, so the
                // legacy wallet's own entry stays.
                if (!UnregisterWallet(context, wallet, std::nullopt)) {
                    backup_of_attempt.keep = true;
                    return util::Error{ConcatBilingual(error, Translated("\nUnable to cleanup failed migration"))};
                }
                AwaitWalletRelease(std::move(wallet));
            } else {
                CHECK_NONFATAL(wallet.use_count() == 1);
                AwaitWalletRelease(std::move(wallet));
            }
        }
        if (context.chain) {
            for (const std::string& name : new_setting_names) {
                if (made_names.contains(name)) RemoveWalletSetting(*context.chain, name);
            }
        }
        try {
            for (const fs::path& file : cleanup.files) fs::remove(file);
            for (const fs::path& dir : cleanup.directories) fs::remove(dir);
        } catch (const fs::filesystem_error& e) {
            // The restore below then finds the name taken and says so.
            error = ConcatBilingual(error, BilingualFromString(tfm::format("\n%s", e.what())));
        }
        if (!legacy_replaced()) return util::Error{error};
        DatabaseStatus status;
        bilingual_str restore_error;
        std::vector<bilingual_str> warnings;
        RestoreWalletUnguarded(context, *backup_path, wallet_name, std::nullopt, status, restore_error, warnings,
                               /*load_after_restore=*/false, /*allow_unnamed=*/true);
        if (!restore_error.empty()) {
            backup_of_attempt.keep = true;
            error = ConcatBilingual(ConcatBilingual(error, restore_error), Translated("\nUnable to restore backup of wallet."));
        }
        return util::Error{error};
    }
    result.backup_path = *backup_path;
    backup_of_attempt.keep = true;
    return result;
}

} // namespace

} // namespace wallet
