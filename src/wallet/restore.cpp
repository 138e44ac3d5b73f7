#include <wallet/walletload.h>

#include <common/args.h>
#include <logging/logging.h>
#include <util/fs_helpers.h>
#include <util/sync.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/wallet.h>

#include <cstdio>
#include <exception>
#include <system_error>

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
    std::vector<fs::path> made_directories;
    fs::path wallet_file;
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
        CopyFileOwnerOnly(backup_file, wallet_file, /*exclusive=*/true, &file_created);
        if (load_after_restore) {
            wallet = OpenWallet(context, name, load_on_start, options, status, error, warnings);
        }
    } catch (const std::exception& e) {
        if (!error.empty()) error = ConcatBilingual(error, BilingualFromString("\n"));
        error = ConcatBilingual(error, BilingualFromString(tfm::format("Unexpected exception: %s", e.what())));
    }
    // A failed restore takes back exactly what it made; nothing here raises.
    if (!wallet && (load_after_restore || !error.empty())) {
        if (file_created) {
            std::error_code ec;
            fs::remove(wallet_file, ec);
            if (ec) LogWarning("Could not remove %s: %s", fs::PathToUtf8(wallet_file), ec.message());
        }
        RemoveEmptyDirectories(made_directories);
    }
    return wallet;
}

bool CWallet::CopyWalletFile(const std::string& destination)
{
    {
        MutexLockScope lock{cs_wallet};
        SaveBestBlock();
    }
    // The database writes the copy into a new owner-only file and moves it
    // over the destination only once whole: a refused backup leaves an
    // existing file, its mode included, as it was.
    return Database().Backup(destination);
}

} // namespace wallet
