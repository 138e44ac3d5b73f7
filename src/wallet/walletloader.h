#ifndef QUENDAL_WALLET_WALLETLOADER_H
#define QUENDAL_WALLET_WALLETLOADER_H

#include <rpc/server.h>

#include <span>

namespace wallet {

struct WalletContext;

//! The wallet's RPC command rows, built once per process.
std::span<const CRPCCommand> WalletRpcCommands();

//! A copy of row whose handler runs row's on a copy of the request whose
//! context points at context, where the wallet commands find it. Both
//! context and row must outlive the copy.
CRPCCommand ForwardingCommand(WalletContext& context, const CRPCCommand& row);

} // namespace wallet

#endif // QUENDAL_WALLET_WALLETLOADER_H
