#ifndef QUENDAL_WALLET_REGISTRY_H
#define QUENDAL_WALLET_REGISTRY_H

#include <interfaces/wallet.h>
#include <util/translation.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace interfaces {
class Chain;
class Handler;
} // namespace interfaces

namespace wallet {

class CWallet;
struct WalletContext;

// The loaded wallets of a context. These take the context's wallets_mutex
// and must not be called with a wallet's cs_wallet held, nor from a load
// callback.

//! Adds wallet and connects its key managers' signals; false when it is
//! listed already.
bool RegisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet);
//! Saves the wallet's best block, detaches it from the chain, removes it
//! from the list, tells its holders to let go (NotifyUnload) and applies
//! load_on_start to the start-up setting. False when it was not listed
//! (the save and the detach have happened all the same).
bool UnregisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet,
                      std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings);
bool UnregisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet,
                      std::optional<bool> load_on_start);
std::vector<std::shared_ptr<CWallet>> ListLoadedWallets(WalletContext& context);
//! The first listed wallet of exactly that name (the empty name is the unnamed wallet).
std::shared_ptr<CWallet> FindLoadedWallet(WalletContext& context, const std::string& name);
//! count = the number listed; the wallet when it is the only one.
std::shared_ptr<CWallet> SoleLoadedWallet(WalletContext& context, size_t& count);
//! Calls fn with every wallet announced from now on, until the handler goes.
std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, interfaces::WalletLoadedFn fn);
//! Hands each load callback a wrapper of its own; what a callback raises
//! passes to the caller.
void AnnounceLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet);

// The read-write setting "wallet": the names loaded at start-up.

//! Adds (true) or removes (false) name; nothing without a value. A failed
//! settings write becomes a warning.
void ApplyLoadOnStartup(interfaces::Chain& chain, const std::string& name, std::optional<bool> load_on_start,
                        std::vector<bilingual_str>& warnings);
//! A change of the start-up list made before the call it belongs to, so
//! that a settings file that cannot be written fails the call before it
//! changes anything else. Taken back when it goes unless Keep was called.
class LoadOnStartupChange
{
public:
    //! Adds (true) or removes (false) name; nothing without a value or a
    //! chain. On failure Error() says which file could not be written, and
    //! the list, in the node and in the file, is as it was.
    LoadOnStartupChange(WalletContext& context, const std::string& name, std::optional<bool> load_on_start);
    ~LoadOnStartupChange();
    LoadOnStartupChange(const LoadOnStartupChange&) = delete;
    LoadOnStartupChange& operator=(const LoadOnStartupChange&) = delete;

    const std::optional<bilingual_str>& Error() const { return m_error; }
    //! The call succeeded: the change stays.
    void Keep() { m_changed = false; }

private:
    interfaces::Chain* m_chain{nullptr};
    const std::string m_name;
    bool m_add{false};
    //! Whether the list was written and must be put back.
    bool m_changed{false};
    //! No list was set: an empty one would count as -wallet given.
    bool m_list_was_unset{false};
    std::optional<bilingual_str> m_error;
};

//! False when the settings file could not be written.
bool AddWalletSetting(interfaces::Chain& chain, const std::string& name);
//! With drop_empty a list left empty goes, as if it had never been set.
bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& name, bool drop_empty = false);

//! The deleter of every shared wallet: logs, destroys, and wakes a thread
//! awaiting this wallet's release.
void DisposeWallet(CWallet* wallet);
//! Drops the caller's reference and returns once the wallet object is
//! destroyed, so that its files are closed. Must not be called while
//! holding another reference to the same wallet.
void AwaitWalletRelease(std::shared_ptr<CWallet>&& wallet);

} // namespace wallet

#endif // QUENDAL_WALLET_REGISTRY_H
