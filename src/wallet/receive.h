#ifndef QUENDAL_WALLET_RECEIVE_H
#define QUENDAL_WALLET_RECEIVE_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <map>
#include <set>

namespace wallet {

//! One output of a wallet transaction as the listings show it.
struct OutputEntry {
    //! CNoDestination for a script without an address.
    AddressDestination destination;
    CAmount amount{0};
    int32_t vout{0};
};

//! The wallet's spendable money, split by how sure it is.
struct BalanceTotals {
    CAmount trusted{0};
    CAmount untrusted_pending{0};
    CAmount immature{0};
};

// Amounts are checked against the money range; one outside it raises
// std::runtime_error naming the operation, and no partial sum is returned.

//! The owned value tx spends.
CAmount GetDebit(const CWallet& wallet, const CTransaction& tx);
//! The value of txout when the wallet owns it. Takes cs_wallet.
CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout);
CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx);
//! An owned script without a labelled address-book entry. Caller holds cs_wallet.
bool IsChangeScript(const CWallet& wallet, const CScript& script);
bool IsChangeOutput(const CWallet& wallet, const CTxOut& txout);
//! Takes cs_wallet.
CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx);

// Cached per record until its caches are reset; callers hold cs_wallet.
CAmount CachedTxDebit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse);
//! 0 while the record is an immature coinbase.
CAmount CachedTxCredit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse);
CAmount CachedTxChange(const CWallet& wallet, const CWalletTx& wtx);
bool CachedTxFromMe(const CWallet& wallet, const CWalletTx& wtx);

//! in spends an owned output of a wallet transaction. Caller holds cs_wallet.
bool InputOwned(const CWallet& wallet, const CTxIn& in);
//! Takes cs_wallet.
bool AllInputsOwned(const CWallet& wallet, const CTransaction& tx);

//! Whether an unconfirmed record may be spent as if confirmed: our own pool
//! transaction spending only trusted owned outputs. trusted carries the
//! txids found trusted across calls. Caller holds cs_wallet.
bool IsTxTrusted(const CWallet& wallet, const CWalletTx& wtx, std::set<Txid>& trusted);
//! Takes cs_wallet.
bool IsTxTrusted(const CWallet& wallet, const CWalletTx& wtx);

//! Unspent owned outputs by trust; with avoid_reuse set on a wallet that
//! avoids reuse, outputs to used destinations are left out. Takes cs_wallet.
BalanceTotals WalletBalance(const CWallet& wallet, int min_depth = 0, bool avoid_reuse = true);
//! Trusted, mature owned value per destination (spent outputs count 0). Takes cs_wallet.
std::map<AddressDestination, CAmount> AddressBalances(const CWallet& wallet);
//! Destinations linked by being spent together or with change. Caller holds cs_wallet.
std::set<std::set<AddressDestination>> AddressGroupings(const CWallet& wallet);

} // namespace wallet

#endif // QUENDAL_WALLET_RECEIVE_H
