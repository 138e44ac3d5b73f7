#ifndef QUENDAL_WALLET_CONTEXT_H
#define QUENDAL_WALLET_CONTEXT_H

#include <interfaces/wallet.h>
#include <util/sync.h>

#include <list>
#include <memory>
#include <vector>

class ArgsManager;
class CScheduler;

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CWallet;

/** What every wallet-level operation shares: the node's chain interface,
 *  scheduler and option store (not owned), and the registry of loaded
 *  wallets with the callbacks run for each newly loaded one. One per
 *  process, owned by the wallet loader.
 *
 *  wallets_mutex guards wallets and load_callbacks. The callbacks run with
 *  it held, so they must not call an operation that takes it. It is taken
 *  before a wallet's cs_wallet and never while cs_wallet is held. */
struct WalletContext {
    interfaces::Chain* chain{nullptr};
    CScheduler* scheduler{nullptr};
    ArgsManager* args{nullptr};
    Mutex wallets_mutex;
    //! In registration order, no wallet twice.
    std::vector<std::shared_ptr<CWallet>> wallets;
    //! A list, so that an entry stays put while others come and go.
    std::list<interfaces::WalletLoadedFn> load_callbacks;

    WalletContext();
    //! Drops the callbacks, then the wallets: the loader has unloaded them by then.
    ~WalletContext();
    WalletContext(const WalletContext&) = delete;
    WalletContext& operator=(const WalletContext&) = delete;
};

} // namespace wallet

#endif // QUENDAL_WALLET_CONTEXT_H
