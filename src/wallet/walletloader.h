#ifndef QUENDAL_WALLET_WALLETLOADER_H
#define QUENDAL_WALLET_WALLETLOADER_H

#include <rpc/server.h>

namespace wallet {

struct WalletContext;

//! A copy of row whose handler runs row's on a copy of the request whose
//! context points at context, where the wallet commands find it. Both
//! context and row must outlive the copy.
CRPCCommand ForwardingCommand(WalletContext& context, const CRPCCommand& row);

} // namespace wallet

#endif // QUENDAL_WALLET_WALLETLOADER_H
