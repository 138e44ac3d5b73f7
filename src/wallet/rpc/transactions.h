#ifndef QUENDAL_WALLET_RPC_TRANSACTIONS_H
#define QUENDAL_WALLET_RPC_TRANSACTIONS_H

// The JSON of wallet transactions shared by the history commands. Callers
// hold the wallet's cs_wallet.

#include <addresstype.h>
#include <consensus/amount.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <optional>
#include <string>
#include <vector>

namespace wallet {

class CWallet;
class CWalletTx;

//! Adds the transaction's state, ids, conflicts, times, replaceability and
//! stored key-value strings to entry.
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry);

//! Appends the transaction's "send" entries (only without a label filter)
//! and, at a depth of at least min_depth, its received entries.
void AppendTransactionEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool long_form,
                              std::vector<UniValue>& out, const std::optional<std::string>& filter_label,
                              bool include_change = false);
void AppendTransactionEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool long_form,
                              UniValue& out, const std::optional<std::string>& filter_label,
                              bool include_change = false);

//! "address" of dest when it has an address form.
void AppendAddressField(UniValue& entry, const AddressDestination& dest);

//! The documentation of what WalletTxToJSON writes.
std::vector<RPCResult> WalletTxResultDocs();

//! The received-by listing of params, per address or per label.
UniValue ListReceived(const CWallet& wallet, const UniValue& params, bool by_label, bool include_immature_coinbase);

//! The total received by params' address or label in counted transactions.
CAmount TotalReceived(const CWallet& wallet, const UniValue& params, bool by_label);

} // namespace wallet

#endif // QUENDAL_WALLET_RPC_TRANSACTIONS_H
