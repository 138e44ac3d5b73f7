#ifndef QUENDAL_WALLET_WALLETLOAD_H
#define QUENDAL_WALLET_WALLETLOAD_H

#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

class CWallet;
struct WalletContext;

// Creating, opening and restoring wallets by name. Each runs on the
// caller's thread, returns the open, registered wallet or null, and reports
// through status, error and warnings; warnings never stop it. load_on_start
// is applied to the start-up list first: when the settings file cannot take
// it the call fails before it makes or opens anything, and a call that fails
// later puts the list back.

//! Makes a new descriptor wallet called name in the wallet directory (the
//! options' creation flags must hold the descriptor flag) and registers
//! it. The data file carries its creation mark until the wallet is whole;
//! what a cut creation or restore of the name left is removed first. A
//! creation that fails removes the files and directories it made;
//! std::runtime_error from an inner step passes to the caller after that.
std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name,
                                      std::optional<bool> load_on_start, DatabaseOptions& options,
                                      DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings);

//! Opens the existing wallet name; fails with "Wallet already loading."
//! while another thread loads the same name.
std::shared_ptr<CWallet> OpenWallet(WalletContext& context, const std::string& name,
                                    std::optional<bool> load_on_start, const DatabaseOptions& options,
                                    DatabaseStatus& status, bilingual_str& error,
                                    std::vector<bilingual_str>& warnings);
//! A last step of an open before the wallet is registered: an error fails
//! the open.
using BeforePublish = std::function<std::optional<bilingual_str>()>;
//! OpenWallet without the guard against a concurrent load of the same name.
std::shared_ptr<CWallet> OpenWalletUnguarded(WalletContext& context, const std::string& name,
                                             std::optional<bool> load_on_start, const DatabaseOptions& options,
                                             DatabaseStatus& status, bilingual_str& error,
                                             std::vector<bilingual_str>& warnings,
                                             const BeforePublish& before_publish = {});

//! Holds a wallet name, and the directory it leads to, as being loaded (or
//! created, or restored) in this process for its lifetime, whatever ends the
//! call.
class LoadGuard
{
public:
    explicit LoadGuard(const std::string& name);
    ~LoadGuard();
    LoadGuard(const LoadGuard&) = delete;
    LoadGuard& operator=(const LoadGuard&) = delete;

    //! False when another call held the name already.
    bool Held() const { return m_held; }
    //! What a call turned away for want of the name answers.
    static bilingual_str BusyError() { return BilingualFromString("Wallet already loading."); }

private:
    const std::string m_name;
    //! The resolved wallet directory: another spelling of the name reaches it too.
    const fs::path m_path;
    bool m_held;
};

//! The database of wallet name, opened or created as options ask; status 1
//! (bad path) when CheckWalletPath refuses the name.
std::unique_ptr<WalletDatabase> OpenWalletDatabase(const std::string& name, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error);

//! The absolute path of wallet name under the wallet directory, when a
//! wallet may live there. Raises fs::filesystem_error when the entry's kind
//! cannot be read or the wallet directory is gone.
util::Result<fs::path> CheckWalletPath(const std::string& name);

//! Copies backup_file into a new wallet directory name and, with
//! load_after_restore, opens it; a shutdown then stops the copy. Fails with
//! "Wallet already loading." while another call holds the name. The copy
//! carries its restore mark until it is loaded; what a cut creation or
//! restore of the name left is removed first. A failed restore removes the
//! files and the directories it made. Never raises: file-system errors
//! become part of error. Without load_after_restore success is an empty
//! error.
std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file, const std::string& name,
                                       std::optional<bool> load_on_start, DatabaseStatus& status,
                                       bilingual_str& error, std::vector<bilingual_str>& warnings,
                                       bool load_after_restore = true, bool allow_unnamed = false);
//! RestoreWallet for a caller that holds the name's LoadGuard already (a
//! migration putting back the wallet it replaced).
std::shared_ptr<CWallet> RestoreWalletUnguarded(WalletContext& context, const fs::path& backup_file,
                                                const std::string& name, std::optional<bool> load_on_start,
                                                DatabaseStatus& status, bilingual_str& error,
                                                std::vector<bilingual_str>& warnings, bool load_after_restore,
                                                bool allow_unnamed);

//! Reserves in options the descriptors the database of wallet name will
//! hold, unless its caller has; the error naming the limit when they do not
//! fit. Called before anything of the wallet is written.
std::optional<bilingual_str> ReserveWalletDescriptors(const std::string& name, DatabaseOptions& options);

//! Why name cannot name a wallet file, or nothing when it can: a NUL byte
//! would end the file name there, so the wallet would live somewhere else.
std::optional<bilingual_str> WalletNameError(const std::string& name);

//! name joined to the wallet directory (an absolute name as it is, the
//! empty name the directory itself). Raises fs::filesystem_error when the
//! wallet directory is gone.
fs::path JoinWalletPath(const std::string& name);

//! The directories from path up to (not including) its first existing
//! ancestor, deepest first: what creating path would make.
std::vector<fs::path> MissingDirectories(const fs::path& path);
//! Removes the directories in order while each is empty; stops at the first
//! that is not (or cannot be removed). Never raises.
void RemoveEmptyDirectories(const std::vector<fs::path>& directories);

} // namespace wallet

#endif // QUENDAL_WALLET_WALLETLOAD_H
