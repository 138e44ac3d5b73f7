#ifndef QUENDAL_WALLET_RPC_WALLET_H
#define QUENDAL_WALLET_RPC_WALLET_H

#include <rpc/server.h>

#include <span>

class RPCHelpMan;

namespace wallet {

//! The wallet's RPC commands in registration order, built once on first use
//! and kept until the process ends. The handlers find the wallet context in
//! the request's context slot, which the wallet loader's registration fills.
std::span<const CRPCCommand> WalletRpcCommandTable();

// The command builders, one per command, each in the file of its group.
RPCHelpMan backupwallet();
RPCHelpMan restorewallet();
RPCHelpMan encryptwallet();
RPCHelpMan walletlock();
RPCHelpMan walletpassphrase();
RPCHelpMan walletpassphrasechange();

// Addresses, the key pool and labels (addresses.cpp).
RPCHelpMan getnewaddress();
RPCHelpMan getrawchangeaddress();
RPCHelpMan keypoolrefill();
RPCHelpMan walletdisplayaddress();
RPCHelpMan getaddressinfo();
RPCHelpMan setlabel();
RPCHelpMan getaddressesbylabel();
RPCHelpMan listlabels();
RPCHelpMan listaddressgroupings();

// Sending (spend.cpp).
RPCHelpMan sendtoaddress();

} // namespace wallet

#endif // QUENDAL_WALLET_RPC_WALLET_H
