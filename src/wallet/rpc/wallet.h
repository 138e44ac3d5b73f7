#ifndef QUENDAL_WALLET_RPC_WALLET_H
#define QUENDAL_WALLET_RPC_WALLET_H

#include <rpc/server.h>

#include <span>

namespace wallet {

//! The wallet's RPC commands in registration order, built once on first use
//! and kept until the process ends. The handlers find the wallet context in
//! the request's context slot, which the wallet loader's registration fills.
std::span<const CRPCCommand> WalletRpcCommandTable();

} // namespace wallet

#endif // QUENDAL_WALLET_RPC_WALLET_H
