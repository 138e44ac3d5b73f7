#include <wallet/walletload.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <logging/logging.h>
#include <util/fs_helpers.h>
#include <util/sync.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/migration.h>
#include <wallet/wallet.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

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

//! What a restore copies the backup to, beside the wallet's file, before it
//! moves it into place: a crash during the copy leaves this name, never a
//! wallet.dat that is not whole.
constexpr char RESTORE_TEMP_NAME[]{"wallet.dat.incomplete-restore"};

//! Removes the file an earlier restore left at path when it was cut: a
//! regular file of that name, nothing else. Raises the file-system error.
void RemoveRestoreLeftover(const fs::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw fs::filesystem_error("status", path, std::error_code{errno, std::generic_category()});
    }
    const int err{S_ISREG(st.st_mode) ? (::unlink(path.c_str()) == 0 ? 0 : errno) : EEXIST};
    if (err != 0) throw fs::filesystem_error("remove", path, std::error_code{err, std::generic_category()});
    LogInfo("Removed %s, left by a restore that did not finish", fs::PathToUtf8(path));
}

//! Gives the whole copy at from the name to, which must not exist, and
//! stores the change of the directory. Raises the file-system error.
void MoveIntoPlace(const fs::path& from, const fs::path& to)
{
    int err{::link(from.c_str(), to.c_str()) == 0 ? 0 : errno};
    if (err == 0) {
        ::unlink(from.c_str());
    } else if (err != EEXIST) {
        // A file system without hard links: the name was checked free above.
        struct stat st{};
        if (::lstat(to.c_str(), &st) == 0) {
            err = EEXIST;
        } else {
            err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        }
    }
    if (err != 0) throw fs::filesystem_error("rename", from, to, std::error_code{err, std::generic_category()});
    if (!migration_fs::SyncPath(to.parent_path(), /*directory=*/true)) {
        throw fs::filesystem_error("fsync", to.parent_path(), std::error_code{errno, std::generic_category()});
    }
}

} // namespace

std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file, const std::string& name,
                                       std::optional<bool> load_on_start, DatabaseStatus& status,
                                       bilingual_str& error, std::vector<bilingual_str>& warnings,
                                       bool load_after_restore, bool allow_unnamed)
{
    if (!allow_unnamed && name.empty()) {
        error = BilingualFromString("Wallet name cannot be empty");
        status = DatabaseStatus::NAME_EMPTY;
        return nullptr;
    }
    if (auto invalid{WalletNameError(name)}) {
        error = std::move(*invalid);
        status = DatabaseStatus::NAME_INVALID;
        return nullptr;
    }
    DatabaseOptions options;
    ApplyDatabaseArgs(context.args ? *context.args : g_option_store, options);
    options.must_exist = true;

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
        temp_file = wallet_path / RESTORE_TEMP_NAME;
        RemoveRestoreLeftover(temp_file);
        // A large backup takes a while: a shutdown meanwhile stops the copy;
        // not when it puts back the wallet a failed migration replaced.
        CopyFileOwnerOnly(backup_file, temp_file, /*exclusive=*/true, &temp_created, [&] {
            return load_after_restore && context.chain && context.chain->shutdownRequested();
        });
        MoveIntoPlace(temp_file, wallet_file);
        temp_created = false;
        file_created = true;
        if (load_after_restore) {
            wallet = OpenWallet(context, name, load_on_start, options, status, error, warnings);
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
        for (const auto& [made, path] : {std::pair{file_created, wallet_file}, std::pair{temp_created, temp_file}}) {
            if (!made) continue;
            std::error_code ec;
            fs::remove(path, ec);
            if (ec) LogWarning("Could not remove %s: %s", fs::PathToUtf8(path), ec.message());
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
    // existing file, its mode included, as it was.
    return Database().Backup(destination, [this] { return StopRequested(); });
}

bool CWallet::CopyWalletFile(const std::string& destination) { return bool{BackupWalletFile(destination)}; }

} // namespace wallet
