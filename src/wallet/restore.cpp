#include <wallet/walletload.h>

#include <common/args.h>
#include <common/messages.h>
#include <interfaces/chain.h>
#include <util/fs_helpers.h>
#include <util/sync.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/logname.h>
#include <wallet/unfinished.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>
#include <wallet/walletdb.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace wallet {

namespace {

//! Whether path exists; raises the file-system error for "exists" when that
//! cannot be found out.
bool PathExists(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status st{fs::status(path, ec)};
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", path, ec);
    return fs::exists(st);
}

//! Whether name may be restored; the error and status when not.
bool RestoreNameAllowed(const std::string& name, bool allow_unnamed, DatabaseStatus& status, bilingual_str& error)
{
    if (!allow_unnamed && name.empty()) {
        error = BilingualFromString("Wallet name cannot be empty");
        status = DatabaseStatus::NAME_EMPTY;
        return false;
    }
    if (auto invalid{WalletNameError(name)}) {
        error = std::move(*invalid);
        status = DatabaseStatus::NAME_INVALID;
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file, const std::string& name,
                                       std::optional<bool> load_on_start, DatabaseStatus& status,
                                       bilingual_str& error, std::vector<bilingual_str>& warnings,
                                       bool load_after_restore, bool allow_unnamed)
{
    if (!RestoreNameAllowed(name, allow_unnamed, status, error)) return nullptr;
    // Whether it loads the copy or not, a restore writes the wallet's files:
    // no load, creation or other restore of the name may run meanwhile, and
    // this one removes what a cut one left.
    const LoadGuard guard{name};
    if (!guard.Held()) {
        error = LoadGuard::BusyError();
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
    return RestoreWalletUnguarded(context, backup_file, name, load_on_start, status, error, warnings,
                                  load_after_restore, allow_unnamed);
}

std::shared_ptr<CWallet> RestoreWalletUnguarded(WalletContext& context, const fs::path& backup_file,
                                                const std::string& name, std::optional<bool> load_on_start,
                                                DatabaseStatus& status, bilingual_str& error,
                                                std::vector<bilingual_str>& warnings, bool load_after_restore,
                                                bool allow_unnamed)
{
    if (!RestoreNameAllowed(name, allow_unnamed, status, error)) return nullptr;
    DatabaseOptions options;
    ApplyDatabaseArgs(context.args ? *context.args : g_option_store, options);
    options.must_exist = true;
    // The copy holds what the loaded wallet will: refused before it is made.
    if (auto refused{ReserveWalletDescriptors(name, options)}) {
        error = std::move(*refused);
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }

    std::shared_ptr<CWallet> wallet;
    // What this restore made, noted before each step so that a step failing
    // part way is undone too.
    bool file_created{false};
    bool temp_created{false};
    std::vector<fs::path> made_directories;
    fs::path wallet_file;
    fs::path temp_file;
    try {
        const fs::path wallet_path{JoinWalletPath(name)};
        wallet_file = wallet_path / "wallet.dat";
        if (!PathExists(backup_file)) {
            error = BilingualFromString("Backup file does not exist");
            status = DatabaseStatus::BACKUP_INVALID;
            return nullptr;
        }
        // A FIFO would hold the copy for good, and a directory or device is
        // no backup: refused before anything is made for the wallet.
        if (const RegularFile source{OpenRegularFile(backup_file)}; source.file) {
            std::fclose(source.file);
        } else {
            error = BilingualFromString(
                tfm::format("Backup file %s cannot be read: %s", fs::PathToUtf8(backup_file), source.reason));
            status = DatabaseStatus::BACKUP_INVALID;
            return nullptr;
        }
        if (const util::Result<void> removed{RemoveUnfinishedWallet(wallet_path)}; !removed) {
            error = util::ResultErrorText(removed);
            status = DatabaseStatus::ALREADY_PRESENT;
            return nullptr;
        }
        if (PathExists(wallet_path)) {
            std::error_code ec;
            const fs::file_status st{fs::status(wallet_path, ec)};
            if (ec) throw fs::filesystem_error("status", wallet_path, ec);
            if (!fs::is_directory(st)) {
                error = BilingualFromString(tfm::format("Failed to restore wallet. Database file exists '%s'.",
                                                        fs::PathToUtf8(wallet_path)));
                status = DatabaseStatus::ALREADY_PRESENT;
                return nullptr;
            }
            if (PathExists(wallet_file)) {
                error = BilingualFromString(tfm::format("Failed to restore wallet. Database file exists in '%s'.",
                                                        fs::PathToUtf8(wallet_file)));
                status = DatabaseStatus::ALREADY_PRESENT;
                return nullptr;
            }
        } else {
            made_directories = MissingDirectories(wallet_path);
            if (!fs::create_directories(wallet_path)) {
                error = BilingualFromString(
                    tfm::format("Failed to restore database path '%s'.", fs::PathToUtf8(wallet_path)));
                status = DatabaseStatus::ALREADY_PRESENT;
                return nullptr;
            }
        }
        // The copy is made under the restore mark, and keeps it until the
        // wallet is loaded: what a cut restore left is then told apart.
        temp_file = RestoreMarkPath(wallet_path);
        // A large backup takes a while: a shutdown meanwhile stops the copy;
        // not when it puts back the wallet a failed migration replaced.
        CopyFileOwnerOnly(backup_file, temp_file, /*exclusive=*/true, &temp_created, [&] {
            return load_after_restore && context.chain && context.chain->shutdownRequested();
        });
        const bool marked{LinkMarkedFile(temp_file, wallet_file)};
        temp_created = marked;
        file_created = true;
        const auto finish{[&]() -> std::optional<bilingual_str> {
            try {
                if (marked) RemoveMark(temp_file, made_directories);
                temp_created = false;
                return std::nullopt;
            } catch (const fs::filesystem_error& e) {
                return common::PathAccessError(e);
            }
        }};
        if (load_after_restore) {
            options.open_unfinished = marked;
            wallet = OpenWalletUnguarded(context, name, load_on_start, options, status, error, warnings, finish);
        } else if (auto refused{finish()}) {
            error = std::move(*refused);
            status = DatabaseStatus::LOAD_FAILED;
        }
    } catch (const CopyInterrupted&) {
        error = BilingualFromString("Restoring the wallet stopped: the node is shutting down");
        status = DatabaseStatus::LOAD_FAILED;
    } catch (const std::exception& e) {
        if (!error.empty()) error = ConcatBilingual(error, BilingualFromString("\n"));
        error = ConcatBilingual(error, BilingualFromString(tfm::format("Unexpected exception: %s", e.what())));
    }
    // A failed restore takes back exactly what it made; nothing here raises.
    if (!wallet && (load_after_restore || !error.empty())) {
        if (file_created) {
            RemoveMadeFiles(wallet_file, temp_created ? temp_file : fs::path{});
        } else if (temp_created) {
            RemoveMadeFiles(fs::path{}, temp_file);
        }
        RemoveEmptyDirectories(made_directories);
    }
    return wallet;
}

util::Result<void> CWallet::BackupWalletFile(const std::string& destination)
{
    {
        MutexLockScope lock{cs_wallet};
        SaveBestBlock();
    }
    // The database writes the copy into a new owner-only file and moves it
    // over the destination only once whole: a refused backup leaves an
    // existing file, its mode included, as it was. A wallet never drops a
    // descriptor, so a file holding one this wallet lacks is another's.
    const DataStream own_keys{RecordPrefix(DBKeys::WALLETDESCRIPTOR)};
    util::Result<void> done{Database().Backup(destination, [this] { return StopRequested(); }, own_keys.UnreadSpan())};
    if (done) {
        std::error_code ec;
        const fs::path written{fs::absolute(fs::PathFromUtf8(destination), ec)};
        WalletLogPrintf("Backed up to %s",
                        EscapeLogField(fs::PathToUtf8(ec ? fs::PathFromUtf8(destination) : written)));
    }
    return done;
}

bool CWallet::CopyWalletFile(const std::string& destination) { return bool{BackupWalletFile(destination)}; }

} // namespace wallet
