#ifndef QUENDAL_WALLET_LOAD_H
#define QUENDAL_WALLET_LOAD_H

// What the wallet loader runs for the node: checking and loading the
// configured wallets at start-up, starting their periodic work and
// unloading them at shutdown. All four report to the user only through the
// chain's start-up messages, and run on the node's start-up or shutdown thread.

namespace wallet {

struct WalletContext;

//! Checks -walletdir (keeping its canonical path) and opens and closes every
//! configured wallet's database; false after reporting an error.
bool VerifyWallets(WalletContext& context);
//! Loads and registers the configured wallets, skipping missing and
//! legacy-format ones; false after reporting an error.
bool LoadConfiguredWallets(WalletContext& context);
//! Brings the loaded wallets up to date with the pool and schedules the
//! periodic resubmission on the context's scheduler, which must be set.
void StartWallets(WalletContext& context);
//! Unloads every wallet, the last loaded first, leaving the start-up
//! setting alone; returns once each wallet object is gone and no held
//! -walletnotify command is left to start (FinishHandedOverTxNotifyCommands).
void UnloadAllWallets(WalletContext& context);

} // namespace wallet

#endif // QUENDAL_WALLET_LOAD_H
