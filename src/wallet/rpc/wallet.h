#ifndef QUENDAL_WALLET_RPC_WALLET_H
#define QUENDAL_WALLET_RPC_WALLET_H

#include <rpc/server.h>

#include <span>

class RPCHelpMan;
class UniValue;

namespace wallet {

class CWallet;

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
// coins.cpp
RPCHelpMan getbalance();
RPCHelpMan getbalances();
RPCHelpMan listlockunspent();
RPCHelpMan listunspent();
RPCHelpMan lockunspent();
// simulate.cpp
RPCHelpMan simulaterawtransaction();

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

// Message signing (signmessage.cpp).
RPCHelpMan signmessage();

// Descriptors (descriptors.cpp).
RPCHelpMan importdescriptors();
RPCHelpMan listdescriptors();
RPCHelpMan gethdkeys();
RPCHelpMan createwalletdescriptor();
//! The creation time of an import request: a number, or now for "now";
//! -3 when missing or of another kind.
int64_t ParseImportTimestamp(const UniValue& request, int64_t now);
//! Applies one import request; the caller holds cs_wallet. Errors of the
//! request are its result's "error"; other failures propagate.
UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& request, int64_t timestamp);

// Transaction history, abandoning and rescanning (transactions.cpp).
RPCHelpMan gettransaction();
RPCHelpMan listtransactions();
RPCHelpMan listsinceblock();
RPCHelpMan listreceivedbyaddress();
RPCHelpMan listreceivedbylabel();
RPCHelpMan getreceivedbyaddress();
RPCHelpMan getreceivedbylabel();
RPCHelpMan abandontransaction();
RPCHelpMan rescanblockchain();
RPCHelpMan abortrescan();

// Pruned funds (prunedfunds.cpp).
RPCHelpMan importprunedfunds();
RPCHelpMan removeprunedfunds();

// Sending (spend.cpp).
RPCHelpMan sendtoaddress();
RPCHelpMan sendmany();
RPCHelpMan send();
RPCHelpMan sendall();
RPCHelpMan fundrawtransaction();
RPCHelpMan walletcreatefundedpsbt();
RPCHelpMan signrawtransactionwithwallet();
RPCHelpMan walletprocesspsbt();
RPCHelpMan bumpfee();
RPCHelpMan psbtbumpfee();

} // namespace wallet

#endif // QUENDAL_WALLET_RPC_WALLET_H
