#ifndef QUENDAL_WALLET_WALLETUTIL_H
#define QUENDAL_WALLET_WALLETUTIL_H

#include <key.h>
#include <outputtype.h>
#include <util/fs.h>
#include <wallet/walletdb.h>

namespace wallet {

//! The directory that holds the wallets: -walletdir when set (empty when
//! it names no existing directory), else "wallets" under the network's data
//! directory when that is a directory, else the data directory itself.
//! Reads the global option store on every call; raises fs::filesystem_error
//! when a path's status cannot be queried for a reason other than absence.
fs::path ResolveWalletDir();

//! The standard single-key descriptor of type over xpub on the selected
//! network's BIP44-style path: receiving chain, or change when internal.
//! Created now, with an empty range and cache. type must not be UNKNOWN.
WalletDescriptor MakeDefaultDescriptor(const CExtPubKey& xpub, OutputType type, bool internal);

} // namespace wallet

#endif // QUENDAL_WALLET_WALLETUTIL_H
